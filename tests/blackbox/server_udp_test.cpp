// zan-server as a game and an operator meet it: the built binary on a loopback port that the system
// chooses, real UDP sockets on 127.0.0.1 and [::1], its banner, verbose lines, stop summary and exit
// codes. Every wire byte is written out here literally, independent of the server's own headers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "byte_strings.h"
#include "process.h"
#include "scratch_dir.h"
#include "udp_socket.h"

namespace {

const std::string kServer = program_under_test("ZAN_SERVER_EXE", ZAN_SERVER_EXE);
constexpr int kReplyMs = 3000;    // longest wait for an expected datagram or line
constexpr int kStartMs = 10000;   // longest wait for the banner

const char kUsage[] =
    "usage: zan-server [options]\n"
    "  --listen <addr>:<port>   where to listen (default 127.0.0.1:7100; 0.0.0.0:7100 or [::]:7100 for\n"
    "                           every interface; port 0: any free one, printed)\n"
    "  --manifest <file>        a signed update manifest to hand out (zan-sign; at most 1218 bytes);\n"
    "                           read again when the file changes (and on SIGHUP)\n"
    "  --public-key <hex>       hand the manifest out only while its signature verifies with this key\n"
    "                           (64 hexadecimal digits, from zan-sign public); otherwise keep the last good one\n"
    "  --no-relay               no relay: games that cannot reach each other directly fail\n"
    "  --relay-rate <bytes/s>   the relay's limit per game (default 65536)\n"
    "  --max-waiting <n>        rooms and quick-match requests at once (default 256)\n"
    "  --max-pairs <n>          pairs at once, two games each (default 256)\n"
    "  --wait-timeout <s>       a waiting game silent that long is forgotten (default 10)\n"
    "  --pair-timeout <s>       a pair with no traffic that long is forgotten (default 30)\n"
    "  --max-sources <n>        sources (IPv4 addresses, IPv6 /64s) the limits below remember (default 65536)\n"
    "  --source-joins <n>       failed JOIN_ROOMs (no such room) a second from one source (default 5)\n"
    "  --source-waiting <n>     rooms and quick-match requests one source may hold at once (default 32)\n"
    "  --source-entries <n>     rooms and quick-match requests a second one source may start (default 10)\n"
    "  --source-pairs <n>       pairs one source may make a minute (default 30)\n"
    "  --source-pairs-held <n>  sides of pairs one source may hold at once (default 64)\n"
    "  --source-errors <n>      ERROR replies a second to one source (default 10); 0 for any of these: no limit\n"
    "  --no-source-limits       none of the limits per source\n"
    "  --reply-budget <bytes/s> ERROR replies a second from the whole server, to all sources (default\n"
    "                           1000000; 0: no budget)\n"
    "  --metrics <addr>:<port>  HTTP for monitors there: /metrics (Prometheus), /healthz (default off)\n"
    "  --instance <k>/<n>       instance k (0 to n-1) of a fleet of n (1 to 1024, default 0/1): opens\n"
    "                           rooms only with codes of its own share; --source-joins is divided by n\n"
    "  --verbose                a line per event on stderr (addresses, names, codes)\n"
    "  --version                the program's name and version\n";
const char kListenWants[] = "zan-server: --listen wants <numeric addr>:<port> or [<IPv6>]:<port>\n";
const char kMetricsWants[] = "zan-server: --metrics wants <numeric addr>:<port> or [<IPv6>]:<port>\n";
const std::string kOutOfRange = "zan-server: a limit is out of range: ";

bool under_launcher() {
    const char* l = std::getenv("ZAN_LAUNCHER");
    return l && *l;
}

// The signal a test stops the server with. Under Wine (the launcher of the Windows build) SIGTERM ends
// the process without calling its handler, as on Windows, where the system never raises SIGTERM: there
// the stop summary is checked with SIGINT, and SIGTERM is left out.
int stop_signal(int sig) { return sig == SIGTERM && under_launcher() ? SIGINT : sig; }

Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
uint32_t get32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
Bytes slice(const Bytes& b, size_t at, size_t n) { return Bytes(b.begin() + long(at), b.begin() + long(at + n)); }
std::string hex32(uint32_t v) {
    char s[9];
    std::snprintf(s, sizeof s, "%08x", v);
    return s;
}

// A request of type 1 to 4: header, token, build id (u32, u64), local endpoint, room code, name,
// 76 reserved bytes; 160 in all.
Bytes request(uint8_t type, uint32_t token, const Bytes& local_ep = zeros(20), const std::string& code = "",
              const std::string& name = "player", uint32_t build_lo = 1, uint8_t build_hi = 2) {
    Bytes code_field = text(code), name_field = text(name);
    code_field.resize(8, 0);
    name_field.resize(32, 0);
    return cat({text("ZQRP"), {type, 1, 0, 0}, le32(token), le32(build_lo), {build_hi, 0, 0, 0, 0, 0, 0, 0},
                local_ep, code_field, name_field, zeros(76)});
}

// A header and token with the given version, padded with zeros to len bytes.
Bytes message(uint8_t type, uint8_t version, uint32_t token, size_t len) {
    Bytes m = cat({text("ZQRP"), {type, version, 0, 0}, le32(token)});
    m.resize(len, 0);
    return m;
}

// A game: one UDP socket on a loopback address.
class Game {
public:
    explicit Game(int family) : family_(family), sock_(family) { EXPECT_TRUE(sock_.bound()); }

    uint16_t port() const { return sock_.port(); }
    // "127.0.0.1:port" or "[::1]:port", as the server writes addresses.
    std::string shown() const {
        return (family_ == AF_INET ? "127.0.0.1:" : "[::1]:") + std::to_string(port());
    }
    // The Endpoint record of this game's address as the server sees it.
    Bytes endpoint() const {
        if (family_ == AF_INET) return cat({{4, 0}, le16(port()), {127, 0, 0, 1}, zeros(12)});
        return cat({{6, 0}, le16(port()), zeros(15), {1}});
    }

    void send(const Bytes& d, const sockaddr_storage& to, socklen_t to_len) const {
        ASSERT_EQ(ssize_t(d.size()), sock_.send_to(d, reinterpret_cast<const sockaddr*>(&to), to_len));
    }
    // The next datagram within timeout_ms; false when none came.
    bool receive(Bytes* out, int timeout_ms = kReplyMs) const { return sock_.receive(out, timeout_ms); }

private:
    int family_;
    UdpSocket sock_;
};

// The server under test, started with --listen <loopback>:0 and the given options; its port read from
// the banner. The destructor ends it (by its process id) if a test stopped early.
class Server {
public:
    bool start(int family, std::vector<std::string> options) {
        family_ = family;
        std::vector<std::string> argv = {kServer, "--listen", family == AF_INET ? "127.0.0.1:0" : "[::1]:0"};
        argv.insert(argv.end(), options.begin(), options.end());
        if (!start_child(argv, &child_)) return false;
        if (!read_line(child_.out_fd, &banner_, kStartMs)) return false;
        static const std::regex shape(
            R"(zan-server: listening on (127\.0\.0\.1|\[::1\]):(\d+) \(relay (on|off), manifest (yes|none)\))");
        std::smatch m;
        if (!std::regex_match(banner_, m, shape)) return false;
        const int port = std::stoi(m[2]);
        if (port == 0) return false;
        for (const std::string& o : options) {
            if (o != "--metrics") continue;
            // The second line tells where the metrics listener took its port.
            static const std::regex metrics_shape(R"(zan-server: metrics on http://(127\.0\.0\.1|\[::1\]):(\d+)/metrics)");
            if (!read_line(child_.out_fd, &metrics_line_, kStartMs)) return false;
            if (!std::regex_match(metrics_line_, m, metrics_shape)) return false;
            metrics_base_ = "http://" + m[1].str() + ":" + m[2].str();
        }
        std::memset(&addr_, 0, sizeof addr_);
        if (family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&addr_);
            a->sin_family = AF_INET;
            a->sin_port = htons(uint16_t(port));
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len_ = sizeof(sockaddr_in);
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&addr_);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(uint16_t(port));
            a->sin6_addr = in6addr_loopback;
            len_ = sizeof(sockaddr_in6);
        }
        return true;
    }
    ~Server() { close_child(&child_); }

    const std::string& banner() const { return banner_; }
    // "http://127.0.0.1:<port>" of the metrics listener, when --metrics was given.
    const std::string& metrics_base() const { return metrics_base_; }
    void signal(int sig) const { signal_child(child_, sig); }
    void send(const Game& g, const Bytes& d) const { g.send(d, addr_, len_); }
    // The next line on the server's standard error ("" when none came in time).
    std::string err_line() {
        std::string line;
        return read_line(child_.err_fd, &line, kReplyMs) ? line : std::string();
    }
    // Sends sig, then gives the stop summary line and the exit status. The signal handlers are
    // installed after the banner, so a test exchanges a datagram with the server before it stops it.
    std::string stop(int sig, int* status) {
        signal_child(child_, stop_signal(sig));
        std::string line;
        if (!read_line(child_.out_fd, &line, kStartMs)) line.clear();
        *status = wait_child(&child_, kStartMs);
        return line;
    }

private:
    Child child_;
    int family_ = AF_INET;
    std::string banner_;
    std::string metrics_line_, metrics_base_;
    sockaddr_storage addr_{};
    socklen_t len_ = 0;
};

std::string summary(int pairs, int relayed, int refused) {
    return "zan-server: stopped: " + std::to_string(pairs) + " pairs made, " + std::to_string(relayed) +
           " bytes relayed, " + std::to_string(refused) + " requests refused";
}

class ServerUdp : public ::testing::TestWithParam<int> {
protected:
    int family() const { return GetParam(); }
};

std::string family_name(const ::testing::TestParamInfo<int>& info) {
    return info.param == AF_INET ? "IPv4" : "IPv6";
}

// The ERROR for a refused request, every byte.
Bytes error_reply(uint32_t token, uint8_t code, const std::string& message) {
    Bytes t = text(message);
    t.resize(64, 0);
    return cat({text("ZQRP"), {0x12, 1, 0, 0}, le32(token), {code, 0, 0, 0}, t});
}

TEST_P(ServerUdp, TwoGamesPairThroughARoomAndRelayBothWays) {
    Server server;
    ASSERT_TRUE(server.start(family(), {"--verbose"})) << server.banner();
    EXPECT_NE(std::string::npos, server.banner().find("(relay on, manifest none)"));
    Game a(family()), b(family());
    const Bytes a_local = cat({{4, 0, 0x10, 0x27, 192, 168, 0, 10}, zeros(12)});
    const Bytes b_local = cat({{6, 0, 0x11, 0x27}, Bytes(16, 0xfe)});

    server.send(a, request(1, 0xA1A1A1A1, a_local, "", "alice"));
    Bytes wait;
    ASSERT_TRUE(a.receive(&wait));
    ASSERT_EQ(44u, wait.size());
    EXPECT_EQ(cat({text("ZQRP"), {0x10, 1, 0, 0}, {0xA1, 0xA1, 0xA1, 0xA1}}), slice(wait, 0, 12));
    const std::string code(wait.begin() + 12, wait.begin() + 18);
    EXPECT_EQ(std::string::npos, code.find_first_not_of("ABCDEFGHJKLMNPQRSTUVWXYZ23456789"));
    EXPECT_EQ(cat({{0, 0}, {1, 0, 0, 0}, a.endpoint()}), slice(wait, 18, 26));
    EXPECT_EQ("zan-server: room " + code + " opened", server.err_line());

    std::string typed = code;
    for (char& c : typed) c = char(std::tolower(static_cast<unsigned char>(c)));
    server.send(b, request(2, 0xB2, b_local, typed, "bob"));
    Bytes ma, mb;
    ASSERT_TRUE(a.receive(&ma));
    ASSERT_TRUE(b.receive(&mb));
    ASSERT_EQ(100u, ma.size());
    ASSERT_EQ(100u, mb.size());
    const uint32_t session = get32(ma, 16);
    EXPECT_NE(0u, session);
    Bytes name_bob = text("bob"), name_alice = text("alice");
    name_bob.resize(32, 0);
    name_alice.resize(32, 0);
    EXPECT_EQ(cat({text("ZQRP"), {0x11, 1, 0, 0}, {0xA1, 0xA1, 0xA1, 0xA1}, {0, 1, 0, 0}, le32(session),
                   b.endpoint(), b_local, name_bob, text(code), {0, 0}}),
              ma);
    EXPECT_EQ(cat({text("ZQRP"), {0x11, 1, 0, 0}, {0xB2, 0, 0, 0}, {1, 1, 0, 0}, le32(session), a.endpoint(),
                   a_local, name_alice, text(code), {0, 0}}),
              mb);
    EXPECT_EQ("zan-server: paired " + a.shown() + " and " + b.shown() + " (session " + hex32(session) +
                  ", room " + code + ")",
              server.err_line());

    const Bytes hello = text("hello");
    const Bytes back = text("hi back!");
    Bytes got;
    server.send(a, hello);
    ASSERT_TRUE(b.receive(&got));
    EXPECT_EQ(hello, got);
    server.send(b, back);
    ASSERT_TRUE(a.receive(&got));
    EXPECT_EQ(back, got);

    server.send(a, request(4, 0xA1A1A1A1));
    EXPECT_EQ("zan-server: pair " + hex32(session) + " ended (left): relayed 5 / 8 bytes, dropped 0 / 0",
              server.err_line());

    int status = -1;
    EXPECT_EQ(summary(1, 13, 0), server.stop(SIGTERM, &status));
    EXPECT_EQ(0, status);
}

TEST_P(ServerUdp, TwoGamesPairByQuickMatchAndRelayBothWays) {
    Server server;
    ASSERT_TRUE(server.start(family(), {"--verbose"})) << server.banner();
    Game a(family()), b(family()), c(family());

    server.send(a, request(3, 0x0A));
    Bytes wait;
    ASSERT_TRUE(a.receive(&wait));
    EXPECT_EQ(cat({text("ZQRP"), {0x10, 1, 0, 0}, {0x0A, 0, 0, 0}, zeros(8), {1, 0, 0, 0}, a.endpoint()}), wait);

    server.send(b, request(3, 0x0B));
    Bytes ma, mb;
    ASSERT_TRUE(a.receive(&ma));
    ASSERT_TRUE(b.receive(&mb));
    ASSERT_EQ(100u, ma.size());
    ASSERT_EQ(100u, mb.size());
    const uint32_t session = get32(ma, 16);
    EXPECT_EQ(session, get32(mb, 16));
    EXPECT_EQ(Bytes({0, 1, 0, 0}), slice(ma, 12, 4));
    EXPECT_EQ(Bytes({1, 1, 0, 0}), slice(mb, 12, 4));
    EXPECT_EQ(b.endpoint(), slice(ma, 20, 20));
    EXPECT_EQ(a.endpoint(), slice(mb, 20, 20));
    EXPECT_EQ(zeros(8), slice(ma, 92, 8));
    EXPECT_EQ("zan-server: paired " + a.shown() + " and " + b.shown() + " (session " + hex32(session) +
                  ", quick match)",
              server.err_line());

    const Bytes big(100, 0x5A);
    const Bytes short_magic = cat({text("ZQRP"), {1, 1, 0, 0, 9, 9, 9}});   // 11 bytes: a game datagram
    Bytes got;
    server.send(a, big);
    ASSERT_TRUE(b.receive(&got));
    EXPECT_EQ(big, got);
    server.send(b, short_magic);
    ASSERT_TRUE(a.receive(&got));
    EXPECT_EQ(short_magic, got);

    // Two refusals by the loop itself: another protocol version, and no manifest to hand out.
    server.send(c, message(3, 2, 0x0C, 12));
    ASSERT_TRUE(c.receive(&got));
    EXPECT_EQ(error_reply(0x0C, 5, "another matchmaking protocol version"), got);
    server.send(c, message(5, 1, 0, 1232));
    ASSERT_TRUE(c.receive(&got));
    EXPECT_EQ(error_reply(0, 6, "this server has no update manifest"), got);

    int status = -1;
    EXPECT_EQ(summary(1, 111, 2), server.stop(SIGINT, &status));
    EXPECT_EQ(0, status);
}

TEST_P(ServerUdp, GarbageIsIgnoredAndTheProbeAfterItAnswered) {
    Server server;
    ASSERT_TRUE(server.start(family(), {"--verbose"})) << server.banner();
    Game g(family());
    Bytes noise(500);
    for (size_t i = 0; i < noise.size(); i++) noise[i] = uint8_t(i * 37 + 11);
    const Bytes garbage[] = {
        {},                                        // empty
        message(1, 2, 0x51, 1401),                 // a version error, but too long
        cat({text("ZQRP"), {1, 2, 0, 0, 1, 2, 3}}),  // 11 bytes with the magic
        noise,                                     // from no pair
        message(5, 1, 0x52, 1231),                 // GET_MANIFEST one byte short
        [] { Bytes r = request(1, 0x53); r.pop_back(); return r; }(),   // OPEN_ROOM of 159 bytes
        request(1, 0),                             // token 0
        request(4, 0x54),                          // LEAVE from nobody
    };
    for (const Bytes& d : garbage) server.send(g, d);
    server.send(g, message(1, 2, 0x7E57, 12));
    Bytes got;
    ASSERT_TRUE(g.receive(&got));
    EXPECT_EQ(error_reply(0x7E57, 5, "another matchmaking protocol version"), got);
    EXPECT_FALSE(g.receive(&got, 200));

    int status = -1;
    EXPECT_EQ(summary(0, 0, 1), server.stop(SIGTERM, &status));
    EXPECT_EQ(0, status);
    EXPECT_EQ("", server.err_line());   // nothing said about any of it, even in verbose mode
}

INSTANTIATE_TEST_SUITE_P(Loopback, ServerUdp, ::testing::Values(AF_INET, AF_INET6), family_name);

// A fresh folder with manifest files of 0, 1218 and 1219 bytes, a zan-sign secret-key file, a folder
// and a FIFO; removed with all that a test wrote into it.
class ServerFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(scratch_.made());
        manifest_.resize(1219);
        for (size_t i = 0; i < manifest_.size(); i++) manifest_[i] = uint8_t(i * 29 + 5);
        write("m0", Bytes());
        write("m1218", Bytes(manifest_.begin(), manifest_.begin() + 1218));
        write("m1219", manifest_);
        write("studio.key", text("c0ffee00" + std::string(48, '7') + "DEADBEEF\n"));
        ASSERT_EQ(0, mkdir(path("folder").c_str(), 0700));
        ASSERT_EQ(0, mkfifo(path("fifo").c_str(), 0600));
    }
    void write(const char* name, const Bytes& b) {
        FILE* f = std::fopen((dir_ + "/" + name).c_str(), "wb");
        ASSERT_NE(nullptr, f);
        if (!b.empty()) std::fwrite(b.data(), 1, b.size(), f);
        std::fclose(f);
    }
    // Puts new bytes in place of the file `name` at once, as an operator's deploy does: a temporary
    // file beside it, renamed over it.
    void replace(const char* name, const Bytes& b) {
        write("replacement.tmp", b);
        ASSERT_EQ(0, std::rename(path("replacement.tmp").c_str(), path(name).c_str()));
    }
    std::string path(const char* name) const { return dir_ + "/" + name; }
    ScratchDir scratch_{"zan-server"};
    std::string dir_ = scratch_.path();
    Bytes manifest_;
};

struct StartCase {
    const char* what;
    std::vector<std::string> args;   // "@" stands for the folder of manifest files
    int status;
    std::string out, err;
    bool posix_only = false;   // Wine binds a UDP socket to an address that no interface has
};

TEST_F(ServerFiles, StartUpFailuresTable) {
    const std::string absent_err = "zan-server: cannot read @/absent: No such file or directory\n";
    // What the system calls the error of binding an address that no interface here has.
    const std::string no_such_address = under_launcher() ? "Winsock error 10049" : std::strerror(EADDRNOTAVAIL);
    const StartCase cases[] = {
        {"--help", {"--help"}, 0, kUsage, ""},
        {"-h ends the reading", {"-h", "--bogus"}, 0, kUsage, ""},
        {"--version", {"--version"}, 0, std::string("zan-server ") + ZAN_VERSION + "\n", ""},
        {"--version ends the reading", {"--no-relay", "--version", "--max-pairs", "0"}, 0,
         std::string("zan-server ") + ZAN_VERSION + "\n", ""},
        {"-help is unknown", {"-help"}, 2, "", "zan-server: unknown option -help\n" + std::string(kUsage)},
        {"-H is unknown", {"-H"}, 2, "", "zan-server: unknown option -H\n" + std::string(kUsage)},
        {"--HELP is unknown", {"--HELP"}, 2, "", "zan-server: unknown option --HELP\n" + std::string(kUsage)},
        {"an unknown option comes before --help", {"--bogus", "--help"}, 2, "",
         "zan-server: unknown option --bogus\n" + std::string(kUsage)},
        {"--listen without value", {"--listen"}, 2, "", "zan-server: --listen wants a value\n" + std::string(kUsage)},
        {"max-waiting 1", {"--max-waiting", "1"}, 2, "", kOutOfRange + "--max-waiting must be from 2 to 100000\n"},
        {"max-pairs 0", {"--max-pairs", "0"}, 2, "", kOutOfRange + "--max-pairs must be from 1 to 100000\n"},
        {"relay-rate 1023", {"--relay-rate", "1023"}, 2, "", kOutOfRange + "--relay-rate must be at least 1024\n"},
        {"wait-timeout 0", {"--wait-timeout", "0"}, 2, "", kOutOfRange + "--wait-timeout must be from 1 to 4294967295\n"},
        {"pair-timeout without digits", {"--pair-timeout", "x"}, 2, "",
         kOutOfRange + "--pair-timeout must be from 1 to 4294967295\n"},
        {"range before manifest", {"--manifest", "@/absent", "--max-pairs", "0"}, 2, "",
         kOutOfRange + "--max-pairs must be from 1 to 100000\n"},
        {"missing manifest", {"--manifest", "@/absent"}, 2, "", absent_err},
        {"a public key that is no key", {"--public-key", "a5a14a48"}, 2, "",
         "zan-server: --public-key wants 64 hexadecimal digits (what zan-sign public prints)\n"},
        {"an unsigned manifest under a public key",
         {"--manifest", "@/m1218", "--public-key", std::string(64, '0')}, 2, "",
         "zan-server: @/m1218: no signature line: refused\n"},
        {"manifest of 1219 bytes", {"--manifest", "@/m1219"}, 2, "", "zan-server: @/m1219: larger than 1218 bytes\n"},
        {"a secret-key file as the manifest", {"--manifest", "@/studio.key"}, 2, "",
         "zan-server: @/studio.key: a zan-sign secret-key file, not a manifest: refused\n"},
        {"a folder as the manifest", {"--manifest", "@/folder"}, 2, "",
         "zan-server: cannot read @/folder: not a regular file\n"},
        {"a FIFO as the manifest: refused, not waited on", {"--manifest", "@/fifo"}, 2, "",
         "zan-server: cannot read @/fifo: not a regular file\n"},
        {"a device as the manifest", {"--manifest", "/dev/null"}, 2, "",
         "zan-server: cannot read /dev/null: not a regular file\n"},
        {"manifest before --listen", {"--listen", "--help", "--manifest", "@/absent"}, 2, "", absent_err},
        {"--help as the address, after manifest and tables",
         {"--manifest", "@/m1218", "--listen", "--help"}, 2, "", kListenWants},
        {"a name", {"--listen", "localhost:7100"}, 2, "", kListenWants},
        {"no colon", {"--listen", "7100"}, 2, "", kListenWants},
        {"no port", {"--listen", "[::1]"}, 2, "", kListenWants},
        {"host of 256 characters", {"--listen", std::string(256, '1') + ":7100"}, 2, "", kListenWants},
        {"port 99999", {"--listen", "127.0.0.1:99999"}, 2, "", kListenWants},
        {"port 65536", {"--listen", "[::1]:65536"}, 2, "", kListenWants},
        {"text after the brackets", {"--listen", "[::1]x:0"}, 2, "", kListenWants},
        {"an address of no interface here", {"--listen", "192.0.2.1:7100"}, 2, "",
         "zan-server: cannot listen on 192.0.2.1:7100: " + no_such_address + "\n", true},
        {"--metrics without value", {"--metrics"}, 2, "", "zan-server: --metrics wants a value\n" + std::string(kUsage)},
        {"--metrics with a name", {"--metrics", "localhost:9100"}, 2, "", kMetricsWants},
        {"--metrics port 70000", {"--metrics", "127.0.0.1:70000"}, 2, "", kMetricsWants},
        {"--metrics on an address of no interface here", {"--metrics", "192.0.2.1:9100"}, 2, "",
         "zan-server: cannot listen on 192.0.2.1:9100: " + no_such_address + "\n"},
    };
    auto fill = [&](std::string s) {
        for (size_t at; (at = s.find('@')) != std::string::npos;) s.replace(at, 1, dir_);
        return s;
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.posix_only && under_launcher()) continue;
        std::vector<std::string> argv = {kServer};
        if (!c.args.empty() && c.args[0] != "--listen") {
            argv.insert(argv.end(), {"--listen", "127.0.0.1:0"});   // a failure after start-up frees its port
        }
        for (const std::string& a : c.args) argv.push_back(fill(a));
        const RunResult r = run_program(argv, nullptr, 10000);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ(fill(c.err), r.err);
    }
}

TEST_F(ServerFiles, LargestManifestIsHandedOutWhole) {
    Server server;
    ASSERT_TRUE(server.start(AF_INET, {"--manifest", path("m1218")})) << server.banner();
    EXPECT_NE(std::string::npos, server.banner().find("(relay on, manifest yes)"));
    Game g(AF_INET);
    Bytes got;
    server.send(g, message(5, 1, 0x31, 1231));   // too short for the reply: ignored
    server.send(g, message(5, 1, 0x32, 1232));
    ASSERT_TRUE(g.receive(&got));
    EXPECT_EQ(cat({text("ZQRP"), {0x13, 1, 0, 0}, {0x32, 0, 0, 0}, {0xC2, 0x04},
                   Bytes(manifest_.begin(), manifest_.begin() + 1218)}),
              got);
    int status = -1;
    EXPECT_EQ(summary(0, 0, 0), server.stop(SIGTERM, &status));
    EXPECT_EQ(0, status);
}

TEST_F(ServerFiles, EmptyManifestIsNone) {
    Server server;
    ASSERT_TRUE(server.start(AF_INET6, {"--manifest", path("m0"), "--no-relay"})) << server.banner();
    EXPECT_NE(std::string::npos, server.banner().find("(relay off, manifest none)"));
    Game g(AF_INET6);
    Bytes got;
    server.send(g, message(5, 1, 0x33, 1400));
    ASSERT_TRUE(g.receive(&got));
    EXPECT_EQ(error_reply(0x33, 6, "this server has no update manifest"), got);
    int status = -1;
    EXPECT_EQ(summary(0, 0, 1), server.stop(SIGINT, &status));
    EXPECT_EQ(0, status);
}

// Asks for the manifest every 100 ms until the reply holds `want` (at most about 3 s). True once it does.
bool manifest_becomes(Server& server, const Game& g, const Bytes& want) {
    const Bytes reply = cat({text("ZQRP"), {0x13, 1, 0, 0}, le32(0x4d), le16(uint16_t(want.size())), want});
    for (int i = 0; i < 30; i++) {
        server.send(g, message(5, 1, 0x4d, 1232));
        Bytes got;
        if (g.receive(&got, 500) && got == reply) return true;
        usleep(100 * 1000);
    }
    return false;
}

// The next line on the server's standard error that contains `part`, among at most ten.
bool err_line_with(Server& server, const std::string& part, std::string* line) {
    for (int i = 0; i < 10; i++) {
        *line = server.err_line();
        if (line->empty()) return false;
        if (line->find(part) != std::string::npos) return true;
    }
    return false;
}

TEST_F(ServerFiles, AManifestReplacedOnDiskIsServedWithNoGameLost) {
    write("live", text("manifest one\n"));
    Server server;
    ASSERT_TRUE(server.start(AF_INET, {"--manifest", path("live"), "--verbose"})) << server.banner();
    Game a(AF_INET), b(AF_INET), host(AF_INET), guest(AF_INET), asker(AF_INET);
    Bytes got;
    ASSERT_TRUE(manifest_becomes(server, asker, text("manifest one\n")));
    // A pair, and a room that waits.
    server.send(a, request(3, 0x0A));
    ASSERT_TRUE(a.receive(&got));
    server.send(b, request(3, 0x0B));
    ASSERT_TRUE(a.receive(&got));
    ASSERT_TRUE(b.receive(&got));
    server.send(host, request(1, 0x0C));
    ASSERT_TRUE(host.receive(&got));
    const std::string code(got.begin() + 12, got.begin() + 18);

    // A secret-key file put in its place is refused, once, and the manifest held stays.
    replace("live", text(std::string(64, 'a') + "\n"));
    std::string line;
    ASSERT_TRUE(err_line_with(server, "secret-key", &line));
    EXPECT_EQ("zan-server: " + path("live") + ": a zan-sign secret-key file, not a manifest: refused"
              " (the manifest held stays)", line);
    ASSERT_TRUE(manifest_becomes(server, asker, text("manifest one\n")));

    // A good one is taken at once.
    const Bytes two = Bytes(manifest_.begin(), manifest_.begin() + 1218);
    replace("live", two);
    ASSERT_TRUE(manifest_becomes(server, asker, two));
    ASSERT_TRUE(err_line_with(server, "reloaded", &line));
    EXPECT_EQ("zan-server: manifest " + path("live") + " reloaded: 1218 bytes", line);

    // The pair still relays, and the room can still be joined.
    server.send(a, text("still here"));
    ASSERT_TRUE(b.receive(&got));
    EXPECT_EQ(text("still here"), got);
    server.send(guest, request(2, 0x0D, zeros(20), code));
    ASSERT_TRUE(host.receive(&got));
    EXPECT_EQ(100u, got.size());
    ASSERT_TRUE(guest.receive(&got));
    EXPECT_EQ(100u, got.size());
    int status = -1;
    EXPECT_EQ(summary(2, 10, 0), server.stop(SIGTERM, &status));
    EXPECT_EQ(0, status);
}

// New bytes of the same size with the old modification time pass the check unseen; SIGHUP asks
// for them anyway. (POSIX only: Windows has no such signal.)
TEST_F(ServerFiles, TheReloadSignalReadsAFileWhoseStampDidNotChange) {
    if (under_launcher()) GTEST_SKIP() << "no SIGHUP on Windows";
    write("live", text("version A\n"));
    struct stat before;
    ASSERT_EQ(0, stat(path("live").c_str(), &before));
    Server server;
    ASSERT_TRUE(server.start(AF_INET6, {"--manifest", path("live")})) << server.banner();
    Game g(AF_INET6);
    ASSERT_TRUE(manifest_becomes(server, g, text("version A\n")));
    // Made aside with the old time and renamed over the file, so that no tick sees it half done.
    write("next", text("version B\n"));
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path("next").c_str(), times, 0));
    ASSERT_EQ(0, std::rename(path("next").c_str(), path("live").c_str()));
    usleep(1200 * 1000);   // two ticks at least
    ASSERT_TRUE(manifest_becomes(server, g, text("version A\n")));
    server.signal(SIGHUP);
    EXPECT_TRUE(manifest_becomes(server, g, text("version B\n")));
    int status = -1;
    EXPECT_EQ(summary(0, 0, 0), server.stop(SIGTERM, &status));
    EXPECT_EQ(0, status);
    EXPECT_EQ("", server.err_line());   // not verbose: a good reload says nothing
}

// SIGHUP asks for a reload; without a manifest there is nothing to read, and the server serves on
// (the signal's default action would end it).
TEST(ServerSignals, AReloadSignalWithoutAManifestChangesNothing) {
    if (under_launcher()) GTEST_SKIP() << "no SIGHUP on Windows";
    Server server;
    ASSERT_TRUE(server.start(AF_INET, {})) << server.banner();
    Game g(AF_INET);
    Bytes got;
    server.send(g, message(0, 0, 0x51, 12));   // answered: the handlers are in place
    ASSERT_TRUE(g.receive(&got));
    server.signal(SIGHUP);
    server.send(g, message(0, 0, 0x52, 12));
    ASSERT_TRUE(g.receive(&got));
    EXPECT_EQ(error_reply(0x52, 5, "another matchmaking protocol version"), got);
    int status = -1;
    EXPECT_EQ(summary(0, 0, 2), server.stop(SIGTERM, &status));
    EXPECT_EQ(0, status);
    EXPECT_EQ("", server.err_line());
}

struct BannerCase {
    const char* what;
    std::vector<std::string> args;
    std::string prefix;   // the banner up to the chosen port
    std::string rest;     // after the port
    int family;
    int sig;
};

TEST(ServerBanner, ShowsTheBoundAddressAndStopsOnEitherSignal) {
    const BannerCase cases[] = {
        {"IPv4, port 0", {"--listen", "127.0.0.1:0"}, "zan-server: listening on 127.0.0.1:",
         " (relay on, manifest none)", AF_INET, SIGTERM},
        {"bare IPv6 in brackets", {"--listen", "::1:0", "--no-relay"}, "zan-server: listening on [::1]:",
         " (relay off, manifest none)", AF_INET6, SIGINT},
        {"bracketed IPv6", {"--listen", "[::1]:0"}, "zan-server: listening on [::1]:", " (relay on, manifest none)",
         AF_INET6, SIGTERM},
    };
    for (const BannerCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = {kServer};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Child child;
        ASSERT_TRUE(start_child(argv, &child));
        std::string banner;
        ASSERT_TRUE(read_line(child.out_fd, &banner, kStartMs));
        ASSERT_EQ(c.prefix, banner.substr(0, c.prefix.size()));
        const size_t end = banner.find(' ', c.prefix.size());
        ASSERT_NE(std::string::npos, end);
        const int port = std::stoi(banner.substr(c.prefix.size(), end - c.prefix.size()));
        EXPECT_GT(port, 0);
        EXPECT_EQ(c.rest, banner.substr(end));

        // The port shown is the one that answers.
        Game g(c.family);
        sockaddr_storage to{};
        socklen_t to_len;
        if (c.family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&to);
            a->sin_family = AF_INET;
            a->sin_port = htons(uint16_t(port));
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to_len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&to);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(uint16_t(port));
            a->sin6_addr = in6addr_loopback;
            to_len = sizeof *a;
        }
        g.send(message(9, 3, 1, 12), to, to_len);
        Bytes got;
        EXPECT_TRUE(g.receive(&got));

        signal_child(child, stop_signal(c.sig));
        std::string line;
        EXPECT_TRUE(read_line(child.out_fd, &line, kStartMs));
        EXPECT_EQ(summary(0, 0, 1), line);
        EXPECT_EQ(0, wait_child(&child, kStartMs));
        EXPECT_EQ("", read_all(child.err_fd, 100));
        close_child(&child);
    }
}

TEST(ServerBanner, DefaultsListenOnTheLoopbackPort7100) {
    Child child;
    ASSERT_TRUE(start_child({kServer}, &child));
    std::string banner;
    if (!read_line(child.out_fd, &banner, kStartMs)) {
        const int status = wait_child(&child, kStartMs);
        const std::string err = read_all(child.err_fd, 100);
        close_child(&child);
        if (status == 2 && err.find("cannot listen on 127.0.0.1:7100") != std::string::npos) {
            GTEST_SKIP() << "port 7100 is in use on this machine: " << err;
        }
        FAIL() << "no banner; exit " << status << ", stderr: " << err;
    }
    EXPECT_EQ("zan-server: listening on 127.0.0.1:7100 (relay on, manifest none)", banner);
    // The handlers exist once the loop runs: an answered probe shows that it does.
    Game g(AF_INET);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(7100);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_storage to_any{};
    std::memcpy(&to_any, &to, sizeof to);
    g.send(message(1, 2, 1, 12), to_any, sizeof to);
    Bytes got;
    EXPECT_TRUE(g.receive(&got));
    signal_child(child, stop_signal(SIGTERM));
    std::string line;
    EXPECT_TRUE(read_line(child.out_fd, &line, kStartMs));
    EXPECT_EQ(summary(0, 0, 1), line);
    EXPECT_EQ(0, wait_child(&child, kStartMs));
    close_child(&child);
}

// ---- The metrics listener, through real clients: curl and promtool.

bool have_tool(const char* name) { return run_tool({"sh", "-c", std::string("command -v ") + name}).status == 0; }

struct Http {
    int status = 0;
    std::string body;
};

// curl with the given arguments before the URL; the status from its last output line.
Http curl(const std::vector<std::string>& args, const std::string& url) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "8", "-o", "-", "-w", "\n%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(url);
    const RunResult r = run_tool(argv, 10000);
    Http h;
    const size_t nl = r.out.rfind('\n');
    if (r.status != 0 || nl == std::string::npos) return h;
    h.status = std::atoi(r.out.c_str() + nl + 1);
    h.body = r.out.substr(0, nl);
    return h;
}

// The value of one series ("name" or "name{label=\"value\"}") in an exposition text, or -1.
long long series(const std::string& body, const std::string& name) {
    const std::string at = "\n" + name + " ";
    const size_t p = ("\n" + body).find(at);
    if (p == std::string::npos) return -1;
    return std::atoll(body.c_str() + p + at.size() - 1);
}

class ServerMetrics : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_tool("curl")) GTEST_SKIP() << "curl is missing (Debian package curl)";
    }
};

TEST_F(ServerMetrics, AScrapeCountsWhatHappenedAndPassesPromtool) {
    Server server;
    ASSERT_TRUE(server.start(AF_INET, {"--metrics", "127.0.0.1:0", "--max-waiting", "50", "--max-pairs", "7"}))
        << server.banner();
    Game a(AF_INET), b(AF_INET), c(AF_INET), d(AF_INET);
    Bytes got;
    server.send(a, request(1, 0xA));                     // a room
    ASSERT_TRUE(a.receive(&got));
    const std::string code(got.begin() + 12, got.begin() + 18);
    server.send(b, request(2, 0xB, zeros(20), code));    // joined: a pair
    ASSERT_TRUE(a.receive(&got));
    ASSERT_TRUE(b.receive(&got));
    server.send(a, text("hello"));                       // relayed
    ASSERT_TRUE(b.receive(&got));
    server.send(c, request(2, 0xC, zeros(20), "ZZZZZZ"));   // no such room
    ASSERT_TRUE(c.receive(&got));
    server.send(c, message(3, 2, 0xC, 12));              // another version
    ASSERT_TRUE(c.receive(&got));
    server.send(c, message(5, 1, 0xC, 1232));            // no manifest
    ASSERT_TRUE(c.receive(&got));
    server.send(d, request(3, 0xD));                     // a quick match that waits
    ASSERT_TRUE(d.receive(&got));
    // Dropped without a word, each for its own reason.
    server.send(c, {});
    server.send(c, Bytes(1401, 1));
    server.send(c, text("noise from nobody"));
    server.send(c, request(1, 0));
    server.send(c, [] { Bytes r = request(1, 0xE); r.pop_back(); return r; }());
    server.send(c, message(5, 1, 0xF, 1231));
    server.send(a, request(4, 0xA));                     // the pair ends: left
    server.send(c, message(9, 2, 0x10, 12));             // a last answered probe: all the above is done
    ASSERT_TRUE(c.receive(&got));

    const Http h = curl({}, server.metrics_base() + "/metrics");
    ASSERT_EQ(200, h.status) << h.body;
    const struct {
        std::string name;
        long long value;
    } expected[] = {
        {"zan_requests_total{type=\"open_room\"}", 3},
        {"zan_requests_total{type=\"join_room\"}", 2},
        {"zan_requests_total{type=\"quick_match\"}", 1},
        {"zan_requests_total{type=\"leave\"}", 1},
        {"zan_requests_total{type=\"get_manifest\"}", 2},
        {"zan_requests_total{type=\"other\"}", 0},
        {"zan_refused_total{code=\"no_room\"}", 1},
        {"zan_refused_total{code=\"bad_request\"}", 2},
        {"zan_refused_total{code=\"no_manifest\"}", 1},
        {"zan_refused_total{code=\"full\"}", 0},
        {"zan_refused_total{code=\"other_build\"}", 0},
        {"zan_pairs_made_total", 1},
        {"zan_pairs_ended_total{reason=\"left\"}", 1},
        {"zan_pairs_ended_total{reason=\"new_game\"}", 0},
        {"zan_pairs_ended_total{reason=\"idle\"}", 0},
        {"zan_waiting_expired_total", 0},
        {"zan_relayed_datagrams_total", 1},
        {"zan_relayed_bytes_total", 5},
        {"zan_rate_dropped_datagrams_total", 0},
        {"zan_rate_dropped_bytes_total", 0},
        {"zan_ignored_datagrams_total{reason=\"empty\"}", 1},
        {"zan_ignored_datagrams_total{reason=\"too_long\"}", 1},
        {"zan_ignored_datagrams_total{reason=\"no_pair\"}", 1},
        {"zan_ignored_datagrams_total{reason=\"relay_off\"}", 0},
        {"zan_ignored_datagrams_total{reason=\"zero_token\"}", 1},
        {"zan_ignored_datagrams_total{reason=\"short_request\"}", 2},
        {"zan_source_limit_drops_total{limit=\"failed_joins\"}", 0},
        {"zan_source_limit_drops_total{limit=\"errors\"}", 0},
        {"zan_waiting_entries{kind=\"room\"}", 0},
        {"zan_waiting_entries{kind=\"quick_match\"}", 1},
        {"zan_pairs", 0},
        {"zan_waiting_capacity", 50},
        {"zan_pairs_capacity", 7},
        {"zan_manifest_bytes", 0},
        {std::string("zan_build_info{version=\"") + ZAN_VERSION + "\"}", 1},
    };
    for (const auto& e : expected) EXPECT_EQ(e.value, series(h.body, e.name)) << e.name;
    // Only refusals count as refused in the summary, whatever the metrics list besides.
    int status = -1;
    EXPECT_EQ(summary(1, 5, 4), server.stop(SIGTERM, &status));

    if (!have_tool("promtool")) GTEST_SKIP() << "promtool is missing (Debian package prometheus)";
    char tmpl[] = "/tmp/zan-metrics-XXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ssize_t(h.body.size()), ::write(fd, h.body.data(), h.body.size()));
    close(fd);
    const RunResult lint = run_tool({"sh", "-c", std::string("promtool check metrics < ") + tmpl});
    std::remove(tmpl);
    EXPECT_EQ(0, lint.status) << lint.out << lint.err;
    EXPECT_EQ("", lint.out + lint.err);
}

TEST_F(ServerMetrics, PathsAndMethodsTable) {
    Server server;
    ASSERT_TRUE(server.start(AF_INET6, {"--metrics", "[::1]:0"})) << server.banner();
    const struct {
        const char* what;
        std::vector<std::string> args;
        const char* path;
        int status;
        const char* body;   // nullptr: not looked at
    } cases[] = {
        {"health", {}, "/healthz", 200, "ok\n"},
        {"health over HTTP/1.0", {"--http1.0"}, "/healthz", 200, "ok\n"},
        {"metrics with a query", {}, "/metrics?x=1", 200, nullptr},
        {"HEAD of the metrics", {"--head"}, "/metrics", 200, nullptr},
        {"the root", {}, "/", 404, "not found\n"},
        {"a longer name", {}, "/metricsx", 404, "not found\n"},
        {"POST", {"-X", "POST", "-d", "x=1"}, "/metrics", 405, "method not allowed\n"},
        {"DELETE", {"-X", "DELETE"}, "/healthz", 405, "method not allowed\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Http h = curl(c.args, server.metrics_base() + c.path);
        EXPECT_EQ(c.status, h.status);
        if (c.body) {
            EXPECT_EQ(c.body, h.body);
        }
    }
    int status = -1;
    server.stop(SIGINT, &status);
    EXPECT_EQ(0, status);
}

// A TCP connection to the metrics listener, with nothing sent unless the test says so.
class RawConnection {
public:
    explicit RawConnection(const std::string& base) {
        const size_t colon = base.rfind(':');
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(std::atoi(base.c_str() + colon + 1)));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawConnection() { close(fd_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    bool connected() const { return connected_; }
    void send(const std::string& s) const { ASSERT_EQ(ssize_t(s.size()), ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL)); }
    // Everything the server sends until it closes the connection, within timeout_ms; false when it
    // is still open then.
    bool closed_by_server(int timeout_ms, std::string* got) const {
        for (int waited = 0; waited < timeout_ms; waited += 50) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return true;
            got->append(buf, size_t(n));
        }
        return false;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// Silent, slow and over-long clients lose their slots within seconds; meanwhile the games are served
// as ever, and a proper request gets its answer once a slot is free.
TEST_F(ServerMetrics, SilentAndSlowClientsAreClosedAndNeverHoldUpTheGames) {
    Server server;
    ASSERT_TRUE(server.start(AF_INET, {"--metrics", "127.0.0.1:0"})) << server.banner();
    std::vector<std::unique_ptr<RawConnection>> silent;
    for (int i = 0; i < 10; i++) {   // more than one source may hold at once
        silent.push_back(std::make_unique<RawConnection>(server.metrics_base()));
        ASSERT_TRUE(silent.back()->connected());
    }
    RawConnection slow(server.metrics_base());
    slow.send("GET /metr");
    Game g(AF_INET);
    Bytes got;
    server.send(g, message(1, 2, 0x77, 12));
    ASSERT_TRUE(g.receive(&got, 1000)) << "the loop must answer while metrics clients stall";

    std::string said;
    for (auto& c : silent) {
        EXPECT_TRUE(c->closed_by_server(8000, &said));
        EXPECT_EQ("", said);
    }
    EXPECT_TRUE(slow.closed_by_server(8000, &said));
    EXPECT_EQ("", said);
    const Http h = curl({}, server.metrics_base() + "/healthz");
    EXPECT_EQ(200, h.status);
    RawConnection huge(server.metrics_base());
    huge.send("GET /metrics HTTP/1.1\r\nX-Long: " + std::string(3000, 'x'));
    said.clear();
    EXPECT_TRUE(huge.closed_by_server(4000, &said));
    EXPECT_EQ(0u, said.find("HTTP/1.1 431 ")) << said;
    int status = -1;
    server.stop(SIGTERM, &status);
    EXPECT_EQ(0, status);
}

}  // namespace
