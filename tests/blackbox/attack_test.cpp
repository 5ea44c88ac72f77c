// zan-server under attack, scaled down: one hostile socket (or a few, on one address) and honest games
// on other loopback addresses, against the built binary. Each attack runs with the limits per source
// and, where that shows what they change, without them (--no-source-limits): the honest games are
// served and the hostile source gets only what its limits allow. Forged source addresses need a raw
// socket (root); those tests skip without one. Every datagram goes to a server started here, on
// 127.0.0.1; the servers are ended by their process ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <fstream>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "forger.h"
#include "metrics_siege.h"
#include "process.h"
#include "scratch_dir.h"
#include "udp_socket.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

const std::string kServer = program_under_test("ZAN_SERVER_EXE", ZAN_SERVER_EXE);
const std::string kSign = program_under_test("ZAN_SIGN_EXE", ZAN_SIGN_EXE);
constexpr int kReplyMs = 3000;   // longest wait for an expected reply
constexpr int kQuietMs = 300;    // how long silence must last to count as no reply
constexpr int kStartMs = 10000;

constexpr uint8_t OPEN_ROOM = 1, JOIN_ROOM = 2, QUICK_MATCH = 3;
constexpr uint8_t WAITING = 0x10, MATCHED = 0x11, ERROR = 0x12;
constexpr uint8_t ERR_NO_ROOM = 1, ERR_FULL = 4, ERR_BAD_REQUEST = 5;

uint32_t ip4(int a, int b, int c, int d) {
    return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d);
}
const uint32_t kHostile = ip4(127, 0, 0, 66), kHonestA = ip4(127, 0, 0, 1), kHonestB = ip4(127, 0, 0, 2);

void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
uint32_t get32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// A request of type 1 to 4, 160 bytes: header, token, build, local endpoint, code, name, reserved.
Bytes request(uint8_t type, uint32_t token, uint32_t build, const std::string& code = "") {
    Bytes r(160, 0);
    const uint8_t head[8] = {'Z', 'Q', 'R', 'P', type, 1, 0, 0};
    std::memcpy(r.data(), head, sizeof head);
    put32(r, 8, token);
    put32(r, 12, build);
    std::memcpy(r.data() + 44, code.data(), std::min<size_t>(code.size(), 8));
    std::memcpy(r.data() + 52, "player", 6);
    return r;
}

// The 12-byte probe of a game that speaks another protocol version.
Bytes probe(uint32_t token) {
    Bytes p = {'Z', 'Q', 'R', 'P', 1, 2, 0, 0, 0, 0, 0, 0};
    put32(p, 8, token);
    return p;
}

// A UDP socket on a loopback address of its own.
class Sock {
public:
    explicit Sock(uint32_t ip) : ip_(ip), sock_(AF_INET, ip) {
        EXPECT_TRUE(sock_.bound()) << std::strerror(sock_.errno_at_bind());
        sock_.set_receive_buffer(1 << 20);   // room for every reply of a flood
    }

    uint32_t ip() const { return ip_; }
    uint16_t port() const { return sock_.port(); }

    void send(const Bytes& d, uint16_t to_port) const {
        EXPECT_EQ(ssize_t(d.size()), sock_.send_to_loopback(d, to_port));
    }
    // The next datagram within timeout_ms; false when none came.
    bool receive(Bytes* out, int timeout_ms = kReplyMs) const { return sock_.receive(out, timeout_ms); }
    // Every datagram until none has come for kQuietMs (at most `most`).
    std::vector<Bytes> drain(size_t most = 100000) const {
        std::vector<Bytes> all;
        Bytes d;
        while (all.size() < most && receive(&d, kQuietMs)) all.push_back(d);
        return all;
    }

private:
    uint32_t ip_;
    UdpSocket sock_;
};

// The type of a reply, and for an ERROR its code: ERROR * 256 + code.
int kind(const Bytes& d) {
    if (d.size() < 13) return -1;
    return d[4] == ERROR ? ERROR * 256 + d[12] : d[4];
}
size_t count_kind(const std::vector<Bytes>& all, int k) {
    size_t n = 0;
    for (const Bytes& d : all) n += kind(d) == k ? 1u : 0u;
    return n;
}
// The IPv4 address in a MATCHED's public endpoint of the other game (host order).
uint32_t matched_ip(const Bytes& m) {
    return uint32_t(m[24]) << 24 | uint32_t(m[25]) << 16 | uint32_t(m[26]) << 8 | uint32_t(m[27]);
}

bool under_launcher() {
    const char* l = std::getenv("ZAN_LAUNCHER");
    return l && *l;
}

// The server under test on 127.0.0.1 and a port the system picks. The destructor ends it by its id.
class Server {
public:
    bool start(std::vector<std::string> options) {
        std::vector<std::string> argv = {kServer, "--listen", "127.0.0.1:0"};
        argv.insert(argv.end(), options.begin(), options.end());
        if (!start_child(argv, &child_)) return false;
        if (!read_line(child_.out_fd, &banner_, kStartMs)) return false;
        static const std::regex shape(R"(zan-server: listening on 127\.0\.0\.1:(\d+) .*)");
        std::smatch m;
        if (!std::regex_match(banner_, m, shape)) return false;
        port_ = uint16_t(std::stoi(m[1]));
        if (std::find(options.begin(), options.end(), "--metrics") != options.end()) {
            std::string line;
            static const std::regex metrics(R"(zan-server: metrics on http://127\.0\.0\.1:(\d+)/metrics)");
            if (!read_line(child_.out_fd, &line, kStartMs) || !std::regex_match(line, m, metrics)) return false;
            metrics_port_ = uint16_t(std::stoi(m[1]));
        }
        return port_ != 0;
    }
    ~Server() { close_child(&child_); }
    uint16_t port() const { return port_; }
    uint16_t metrics_port() const { return metrics_port_; }
    const std::string& banner() const { return banner_; }
    // Stops the server (SIGINT under a launcher, where SIGTERM skips the handler) and gives its summary.
    std::string stop() {
        signal_child(child_, under_launcher() ? SIGINT : SIGTERM);
        std::string line;
        if (!read_line(child_.out_fd, &line, kStartMs)) line.clear();
        EXPECT_EQ(0, wait_child(&child_, kStartMs));
        return line;
    }
    // Everything the server wrote on standard error; after stop().
    std::string err() { return read_all(child_.err_fd, kStartMs); }
    // Sends the server a signal (SIGSTOP, SIGCONT), by its process id.
    void signal(int sig) const { signal_child(child_, sig); }

private:
    Child child_;
    std::string banner_;
    uint16_t port_ = 0;
    uint16_t metrics_port_ = 0;
};

// Seconds since a time point.
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Mode {
    const char* what;
    bool limits;
};
const Mode kModes[] = {{"with the limits", true}, {"without the limits", false}};

std::vector<std::string> with(bool limits, std::vector<std::string> options) {
    if (!limits) options.push_back("--no-source-limits");
    return options;
}

// Room codes guessed from one address: past a burst of 20 failed joins, JOIN_ROOMs are dropped
// without a reply until the bucket refills (5 a second); an honest game still joins its friend's room.
TEST(Attack, GuessingRoomCodes) {
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.what);
        Server server;
        ASSERT_TRUE(server.start(with(mode.limits, {}))) << server.banner();
        Sock hostile(kHostile), host(kHonestA), friend_(kHonestB);

        constexpr int kGuesses = 200;
        const auto start = Clock::now();
        for (int i = 0; i < kGuesses; i++)
            hostile.send(request(JOIN_ROOM, 1000 + uint32_t(i), 7, "IIIIII"), server.port());
        const std::vector<Bytes> replies = hostile.drain();
        const double elapsed = since(start);
        const size_t no_room = count_kind(replies, ERROR * 256 + ERR_NO_ROOM);
        if (mode.limits) {
            EXPECT_GE(no_room, 20u);
            EXPECT_LE(double(no_room), 20 + 5 * elapsed + 1) << "in " << elapsed << " s";
        } else {
            EXPECT_GE(no_room, size_t(kGuesses) / 2);   // all, but for what loopback's queues drop
        }

        // The honest games: a room, a mistyped code, then the right one.
        host.send(request(OPEN_ROOM, 1, 7), server.port());
        Bytes wait;
        ASSERT_TRUE(host.receive(&wait));
        ASSERT_EQ(WAITING, kind(wait));
        const std::string code(wait.begin() + 12, wait.begin() + 18);
        friend_.send(request(JOIN_ROOM, 2, 7, "IIIIII"), server.port());
        Bytes reply;
        ASSERT_TRUE(friend_.receive(&reply));
        EXPECT_EQ(ERROR * 256 + ERR_NO_ROOM, kind(reply));
        friend_.send(request(JOIN_ROOM, 2, 7, code), server.port());
        ASSERT_TRUE(friend_.receive(&reply));
        EXPECT_EQ(MATCHED, kind(reply));

        // The bucket refills: after a pause the hostile source is answered again.
        if (mode.limits) {
            usleep(600000);
            hostile.send(request(JOIN_ROOM, 5000, 7, "IIIIII"), server.port());
            ASSERT_TRUE(hostile.receive(&reply));
            EXPECT_EQ(ERROR * 256 + ERR_NO_ROOM, kind(reply));
        }
        server.stop();
    }
}

// Ports of one address fill the waiting table with rooms: the address holds 32 at the most, and an
// honest game still opens its room.
TEST(Attack, FillingTheWaitingTable) {
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.what);
        Server server;
        // Without cookies: what the limits per source alone do (the cookies have tests of their own).
        ASSERT_TRUE(server.start(with(mode.limits, {"--max-waiting", "40", "--cookies", "never"}))) << server.banner();
        Sock honest(kHonestA);
        std::vector<std::unique_ptr<Sock>> ports;
        size_t rooms = 0;
        for (uint32_t t = 1; t <= 40; t++) {
            ports.push_back(std::make_unique<Sock>(kHostile));
            ports.back()->send(request(OPEN_ROOM, t, 7), server.port());
            Bytes r;
            if (ports.back()->receive(&r, kQuietMs) && kind(r) == WAITING) rooms++;
        }
        EXPECT_EQ(mode.limits ? 32u : 40u, rooms);
        honest.send(request(OPEN_ROOM, 1, 7), server.port());
        Bytes reply;
        ASSERT_TRUE(honest.receive(&reply));
        EXPECT_EQ(mode.limits ? WAITING : ERROR * 256 + ERR_FULL, kind(reply));
        server.stop();
    }
}

// One port starts a new game with every datagram, each new token giving up the last one's room: it
// gets 40 rooms and then 10 a second, the rest ERR_FULL (or nothing, past the ERRORs' limit), so
// that its flood costs the server little; an honest game still opens its room.
TEST(Attack, ChurningNewGames) {
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.what);
        Server server;
        ASSERT_TRUE(server.start(with(mode.limits, {}))) << server.banner();
        Sock hostile(kHostile), honest(kHonestA);
        constexpr int kGames = 200;
        const auto start = Clock::now();
        for (uint32_t t = 1; t <= uint32_t(kGames); t++) hostile.send(request(OPEN_ROOM, t, 7), server.port());
        const std::vector<Bytes> replies = hostile.drain();
        const double elapsed = since(start);
        const size_t rooms = count_kind(replies, WAITING);
        if (mode.limits) {
            EXPECT_GE(rooms, 40u);
            EXPECT_LE(double(rooms), 40 + 10 * elapsed + 1) << "in " << elapsed << " s";
        } else {
            EXPECT_GE(rooms, size_t(kGames) / 2);   // all, but for what loopback's queues drop
        }
        honest.send(request(OPEN_ROOM, 1, 7), server.port());
        Bytes r;
        ASSERT_TRUE(honest.receive(&r));
        EXPECT_EQ(WAITING, kind(r));
        server.stop();
    }
}

// Ports of one address pair with each other until the pair table is full: the source holds at most
// its 64 sides of pairs (each of these pairs holds two), and an honest pair is still made. The rate
// of pairs a minute, of quick-match pairs and of entries a second are set out of the way here (tests
// of their own below).
TEST(Attack, FillingThePairTable) {
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.what);
        Server server;
        ASSERT_TRUE(server.start(with(mode.limits, {"--max-pairs", "40", "--source-pairs", "100000", "--source-entries",
                                                    "100000", "--source-quick-pairs", "0", "--cookies", "never"})))
            << server.banner();
        std::vector<std::unique_ptr<Sock>> ports;
        size_t matched = 0;
        for (uint32_t i = 0; i < 40; i++) {
            ports.push_back(std::make_unique<Sock>(kHostile));
            ports.push_back(std::make_unique<Sock>(kHostile));
            ports[2 * i]->send(request(QUICK_MATCH, 1, 100 + i), server.port());
            Bytes r;
            if (!ports[2 * i]->receive(&r, kQuietMs) || kind(r) != WAITING) continue;
            ports[2 * i + 1]->send(request(QUICK_MATCH, 2, 100 + i), server.port());
            if (ports[2 * i + 1]->receive(&r, kQuietMs) && kind(r) == MATCHED) matched++;
        }
        EXPECT_EQ(mode.limits ? 32u : 40u, matched);
        Sock a(kHonestA), b(kHonestB);
        a.send(request(QUICK_MATCH, 1, 9), server.port());
        Bytes r;
        ASSERT_TRUE(a.receive(&r));
        EXPECT_EQ(WAITING, kind(r));
        b.send(request(QUICK_MATCH, 2, 9), server.port());
        ASSERT_TRUE(b.receive(&r));
        EXPECT_EQ(mode.limits ? MATCHED : ERROR * 256 + ERR_FULL, kind(r));
        server.stop();
    }
}

// One port keeps a quick-match request queued, again after each pairing, to meet every player who
// comes: it meets as many as its pairs a minute allow (5 here), and the players after them meet
// each other.
TEST(Attack, CapturingQuickMatch) {
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.what);
        Server server;
        ASSERT_TRUE(server.start(with(mode.limits, {"--source-pairs", "5"}))) << server.banner();
        Sock hostile(kHostile);
        constexpr uint32_t kBuild = 77;
        constexpr int kPlayers = 20;
        std::vector<std::unique_ptr<Sock>> players;
        int captured = 0, met_each_other = 0, waiting = 0;
        uint32_t token = 1;
        for (int i = 0; i < kPlayers; i++) {
            // The hostile port queues again, with a new token, and reads what it got.
            hostile.send(request(QUICK_MATCH, token++, kBuild), server.port());
            Bytes r;
            hostile.receive(&r, kQuietMs);
            players.push_back(std::make_unique<Sock>(ip4(127, 0, 1, 1 + i)));
            players.back()->send(request(QUICK_MATCH, 1, kBuild), server.port());
            ASSERT_TRUE(players.back()->receive(&r));
            if (kind(r) == WAITING) {
                waiting++;
            } else if (kind(r) == MATCHED && matched_ip(r) == kHostile) {
                captured++;
                hostile.receive(&r, kQuietMs);   // its own MATCHED
            } else if (kind(r) == MATCHED) {
                met_each_other++;
            }
        }
        if (mode.limits) {
            EXPECT_LE(captured, 6);
            EXPECT_GE(met_each_other, (kPlayers - 6) / 2 - 1);
        } else {
            EXPECT_EQ(kPlayers, captured);
        }
        // Every player met someone, or waits for the next one (who then meets it): one at the most is left.
        EXPECT_EQ(kPlayers, captured + waiting + met_each_other);
        EXPECT_LE(waiting - met_each_other, 1);
        server.stop();
    }
}

// Version probes of 12 bytes, each answered by an 80-byte ERROR: one source gets a burst of 20 and
// then 10 a second; a probe from another address is still answered. In verbose mode the limited
// source gets one line, and the stop another with what was held back.
TEST(Attack, ReflectingVersionErrors) {
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.what);
        Server server;
        ASSERT_TRUE(server.start(with(mode.limits, {"--verbose"}))) << server.banner();
        Sock hostile(kHostile), honest(kHonestA);
        constexpr int kProbes = 300;
        const auto start = Clock::now();
        for (int i = 0; i < kProbes; i++) hostile.send(probe(uint32_t(i)), server.port());
        const std::vector<Bytes> replies = hostile.drain();
        const double elapsed = since(start);
        const size_t errors = count_kind(replies, ERROR * 256 + ERR_BAD_REQUEST);
        if (mode.limits) {
            EXPECT_GE(errors, 20u);
            EXPECT_LE(double(errors), 20 + 10 * elapsed + 1) << "in " << elapsed << " s";
        } else {
            EXPECT_GE(errors, size_t(kProbes) / 2);   // all, but for what loopback's queues drop
        }
        honest.send(probe(7), server.port());
        Bytes r;
        ASSERT_TRUE(honest.receive(&r));
        EXPECT_EQ(80u, r.size());
        EXPECT_EQ(ERROR * 256 + ERR_BAD_REQUEST, kind(r));
        server.stop();
        const std::string err = server.err();
        const std::string noted = "zan-server: source 127.0.0.66 limited (ERROR replies)";
        if (mode.limits) {
            EXPECT_EQ(err.find(noted), err.rfind(noted)) << err;   // once
            EXPECT_NE(std::string::npos, err.find(noted)) << err;
            // All the probes that reached the server and got no ERROR (loopback may drop a few on the way).
            std::smatch m;
            ASSERT_TRUE(std::regex_search(err, m, std::regex("held back (\\d+) ERRORs"))) << err;
            EXPECT_LE(std::stoul(m[1]), size_t(kProbes) - errors);
            EXPECT_GE(std::stoul(m[1]), size_t(kProbes) / 2 - errors);
        } else {
            EXPECT_EQ(std::string::npos, err.find("limit")) << err;
        }
    }
}

// Version probes from 400 addresses, three each, so that no limit per source holds any back: the
// server's budget for ERRORs (here 8000 bytes a second, 100 ERRORs) bounds what all of them get
// together, and the stop summary's verbose line counts what it held back.
TEST(Attack, ReflectingVersionErrorsOverManyAddresses) {
    Server server;
    ASSERT_TRUE(server.start({"--reply-budget", "8000", "--verbose"})) << server.banner();
    std::vector<std::unique_ptr<Sock>> victims;
    for (int i = 0; i < 400; i++) victims.push_back(std::make_unique<Sock>(ip4(127, 3, i / 250, i % 250 + 1)));
    const auto start = Clock::now();
    int sent = 0;
    for (int round = 0; round < 3; round++) {
        for (const auto& v : victims) {
            v->send(probe(uint32_t(round)), server.port());
            if (++sent % 50 == 0) usleep(2000);   // paced, so that the server's queue drops none
        }
    }
    const double elapsed = since(start);
    usleep(200000);
    const std::string summary = server.stop();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(summary, m, std::regex(R"((\d+) requests refused)"))) << summary;
    const double refused = std::stod(m[1]);
    EXPECT_GE(refused, 90);
    EXPECT_LE(refused, 100 + 100 * (elapsed + 0.2) + 1) << "in " << elapsed << " s";
    const std::string err = server.err();
    ASSERT_TRUE(std::regex_search(err, m, std::regex(R"((\d+) ERRORs over the server's reply budget)"))) << err;
    // Every probe that reached the server was answered or held back; under Wine its socket drops more
    // of the burst on the way.
    EXPECT_GE(std::stod(m[1]) + refused, 1200 * (under_launcher() ? 0.4 : 0.9));
}

// ---- The manifest file swapped under the server.

// A folder with the studio's key (zan-sign keygen), two manifests it signed and an Ed25519 private
// key in PEM, as openssl genpkey writes one.
class StudioFiles {
public:
    StudioFiles() {
        if (!dir_.made()) return;
        const RunResult k = run_program({kSign, "keygen", path("studio.key")});
        const RunResult p = run_program({kSign, "public", path("studio.key")});
        EXPECT_EQ(0, k.status) << k.err;
        EXPECT_EQ(0, p.status) << p.err;
        public_key_ = p.out.substr(0, p.out.find('\n'));
        one_ = sign("one", "version 1\nurl https://example.com/game-1.zip\n");
        two_ = sign("two", "version 2\nurl https://example.com/game-2.zip\nnotes a longer body\n");
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        FILE* f = std::fopen(path("openssl.pem").c_str(), "wb");
        ok_ = key && f && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
              public_key_.size() == 64 && !one_.empty() && !two_.empty();
        if (f) std::fclose(f);
        EVP_PKEY_free(key);
    }
    bool ok() const { return ok_; }
    std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
    const std::string& public_key() const { return public_key_; }
    const Bytes& one() const { return one_; }
    const Bytes& two() const { return two_; }
    // Points the link `name` at target in one step, as a deploy that swaps links does.
    void link(const std::string& name, const std::string& target) const {
        const std::string tmp = path(name + ".new");
        std::remove(tmp.c_str());
        ASSERT_EQ(0, symlink(target.c_str(), tmp.c_str())) << std::strerror(errno);
        ASSERT_EQ(0, std::rename(tmp.c_str(), path(name).c_str())) << std::strerror(errno);
    }

private:
    Bytes sign(const std::string& name, const std::string& body) const {
        std::ofstream(path(name + ".txt"), std::ios::binary) << body;
        const RunResult r =
            run_program({kSign, "sign", path("studio.key"), path(name + ".txt"), path(name + ".signed")});
        EXPECT_EQ(0, r.status) << r.err;
        std::ifstream in(path(name + ".signed"), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ScratchDir dir_{"zan-attack"};
    std::string public_key_;
    Bytes one_, two_;
    bool ok_ = false;
};

// The MANIFEST reply that hands out these bytes.
Bytes manifest_reply(uint32_t token, const Bytes& m) {
    Bytes r = {'Z', 'Q', 'R', 'P', 0x13, 1, 0, 0, 0, 0, 0, 0, uint8_t(m.size()), uint8_t(m.size() >> 8)};
    put32(r, 8, token);
    r.insert(r.end(), m.begin(), m.end());
    return r;
}

// Asks for the manifest every 20 ms for ms milliseconds; the replies that were not `want`, and the
// count of those that were into *good.
size_t manifest_replies_other_than(const Sock& asker, uint16_t port, const Bytes& want, int ms, size_t* good) {
    Bytes ask(1232, 0);
    const uint8_t head[8] = {'Z', 'Q', 'R', 'P', 5, 1, 0, 0};
    std::memcpy(ask.data(), head, sizeof head);
    size_t other = 0;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (uint32_t token = 1; Clock::now() < end; token++) {
        put32(ask, 8, token);
        asker.send(ask, port);
        Bytes r;
        if (asker.receive(&r, 500)) {
            if (r == manifest_reply(token, want)) {
                (*good)++;
            } else {
                other++;
            }
        }
        usleep(20000);
    }
    return other;
}

// With --public-key the server hands out only a manifest that verifies: a link turned to a PEM
// private key or to the server's own /proc/self/cmdline, and a file rewritten in place while the
// server reads it, are refused with a line each while every MANIFEST reply holds the last good
// manifest, byte for byte; the next manifest the studio signed is taken.
TEST(Attack, SwappingTheManifestFile) {
    StudioFiles files;
    ASSERT_TRUE(files.ok());
    files.link("live", files.path("one.signed"));
    Server server;
    ASSERT_TRUE(server.start({"--manifest", files.path("live"), "--public-key", files.public_key()}))
        << server.banner();
    Sock asker(kHonestA);
    size_t good = 0;
    constexpr int kWatchMs = 1500;   // three ticks at least: each looks at the file
    EXPECT_EQ(0u, manifest_replies_other_than(asker, server.port(), files.one(), 300, &good));
    ASSERT_GT(good, 0u);

    files.link("live", files.path("openssl.pem"));
    EXPECT_EQ(0u, manifest_replies_other_than(asker, server.port(), files.one(), kWatchMs, &good));
    if (!under_launcher()) {   // the server's own command line, as Linux shows it to the process
        files.link("live", "/proc/self/cmdline");
        EXPECT_EQ(0u, manifest_replies_other_than(asker, server.port(), files.one(), kWatchMs, &good));
    }

    // A file rewritten in place: emptied, then half of the new manifest, then the rest.
    const std::string inplace = files.path("inplace");
    std::ofstream(inplace, std::ios::binary)
        .write(reinterpret_cast<const char*>(files.one().data()), std::streamsize(files.one().size()));
    files.link("live", inplace);
    EXPECT_EQ(0u, manifest_replies_other_than(asker, server.port(), files.one(), 700, &good));
    {
        std::ofstream out(inplace, std::ios::binary | std::ios::trunc);
        out.flush();
        EXPECT_EQ(0u, manifest_replies_other_than(asker, server.port(), files.one(), 700, &good));
        const std::streamsize half = std::streamsize(files.two().size() / 2);
        out.write(reinterpret_cast<const char*>(files.two().data()), half);
        out.flush();
        EXPECT_EQ(0u, manifest_replies_other_than(asker, server.port(), files.one(), kWatchMs, &good));
        out.write(reinterpret_cast<const char*>(files.two().data()) + half, std::streamsize(files.two().size()) - half);
    }
    // The whole new manifest is taken at the next look.
    size_t new_good = 0;
    manifest_replies_other_than(asker, server.port(), files.two(), 1200, &new_good);
    EXPECT_GT(new_good, 0u);
    EXPECT_EQ(0u, manifest_replies_other_than(asker, server.port(), files.two(), 300, &new_good));
    server.stop();
    const std::string err = server.err();
    for (const char* why : {"a zan-sign secret-key file, not a manifest: refused", "no signature line: refused",
                            "without 128 hexadecimal digits: refused"}) {
        EXPECT_NE(std::string::npos, err.find(why)) << err;
    }
    EXPECT_EQ(std::string::npos, err.find("BEGIN")) << err;   // no byte of the key said
}

// ---- The metrics listener held by others

// 200 slowloris connections from 200 addresses, each sending a byte of a head that never ends every
// half second and opened again whenever the server closes it, and a flood of new connections that
// send nothing: a monitor's health check is answered within a second, 15 times of 15, and the games'
// datagrams are answered as ever. (The benchmark bench_metrics runs it at 10,000 connections a second.)
TEST(Attack, HoldingTheMetricsListener) {
    // Under Wine every socket call goes through the wine server, which hundreds of connections a
    // second swamp whatever the program does: the timing then measures Wine.
    if (under_launcher()) GTEST_SKIP() << "a timed connection flood measures Wine's socket layer, not the server";
    Server server;
    ASSERT_TRUE(server.start({"--metrics", "127.0.0.1:0"})) << server.banner();
    SiegePlan plan;
    plan.port = server.metrics_port();
    plan.slowloris = 200;
    plan.flood_per_second = 2000;
    Siege siege(plan);
    for (int i = 0; i < 100 && siege.slowloris_open() < plan.slowloris; i++) usleep(20000);
    usleep(500000);   // past the first idle closes: the attackers open again as fast as they are closed
    Sock game(kHonestA);
    for (int i = 0; i < 15; i++) {
        SCOPED_TRACE(i);
        const HealthProbe h = probe_health(server.metrics_port(), 1000);
        EXPECT_TRUE(h.ok) << h.failure << " after " << h.seconds << " s";
        game.send(probe(uint32_t(i)), server.port());
        Bytes r;
        EXPECT_TRUE(game.receive(&r, 1000));
        EXPECT_EQ(ERROR * 256 + ERR_BAD_REQUEST, kind(r));
        usleep(150000);
    }
    const SiegeCounts counts = siege.counts();
    EXPECT_GE(counts.slowloris_opened, uint64_t(plan.slowloris));
    EXPECT_GT(counts.flood_opened, 1000u);
    server.stop();
}

// ---- Forged source addresses, through a raw socket.

// A request forged with the server's own address is never taken: a quick-match request of the same
// build that comes next waits alone instead of being paired with the server itself.
TEST(Attack, ForgedRequestFromTheServersOwnAddress) {
    Forger forger;
    if (!forger.ready()) GTEST_SKIP() << "no raw socket (needs CAP_NET_RAW): forged sources not tried";
    Server server;
    ASSERT_TRUE(server.start({"--verbose"})) << server.banner();
    EXPECT_TRUE(forger.send(kHonestA, server.port(), server.port(), request(QUICK_MATCH, 1, 55)))
        << std::strerror(errno);
    Sock hostile(kHostile);
    hostile.send(request(QUICK_MATCH, 2, 55), server.port());
    Bytes r;
    ASSERT_TRUE(hostile.receive(&r));
    EXPECT_EQ(WAITING, kind(r));
    EXPECT_EQ(1u, get32(r, 20));   // first in the queue: nothing else of its build waits
    EXPECT_EQ("zan-server: stopped: 0 pairs made, 0 bytes relayed, 0 requests refused", server.stop());
}

// Two servers, each sent forged quick-match requests that would pair the other server's address with
// itself, and then one forged game datagram: no pair is made, so nothing is relayed and no loop starts.
TEST(Attack, ForgedRelayLoopBetweenTwoServers) {
    Forger forger;
    if (!forger.ready()) GTEST_SKIP() << "no raw socket (needs CAP_NET_RAW): forged sources not tried";
    Server x, y;
    ASSERT_TRUE(x.start({})) << x.banner();
    ASSERT_TRUE(y.start({})) << y.banner();
    for (uint32_t token = 1; token <= 2; token++) {
        EXPECT_TRUE(forger.send(kHonestA, y.port(), x.port(), request(QUICK_MATCH, token, 66))) << std::strerror(errno);
        EXPECT_TRUE(forger.send(kHonestA, x.port(), y.port(), request(QUICK_MATCH, token, 66))) << std::strerror(errno);
    }
    const Bytes game(100, 'g');
    EXPECT_TRUE(forger.send(kHonestA, y.port(), x.port(), game)) << std::strerror(errno);
    usleep(300000);
    // A probe through each server shows it is still serving, and then its summary.
    Sock honest(kHonestB);
    Bytes r;
    honest.send(probe(1), x.port());
    EXPECT_TRUE(honest.receive(&r));
    honest.send(probe(1), y.port());
    EXPECT_TRUE(honest.receive(&r));
    const std::string sx = x.stop(), sy = y.stop();
    EXPECT_NE(std::string::npos, sx.find(": 0 pairs made, 0 bytes relayed")) << sx;
    EXPECT_NE(std::string::npos, sy.find(": 0 pairs made, 0 bytes relayed")) << sy;
}

// What one server relayed, from its metrics.
struct Relayed {
    long long datagrams = -1, bytes = -1;
    bool operator==(const Relayed&) const = default;
};
Relayed relayed_by(const Server& s) {
    const std::string text = metrics_text_of(s.metrics_port(), kReplyMs);
    return {metric_value(text, "zan_relayed_datagrams_total"), metric_value(text, "zan_relayed_bytes_total")};
}

// Polls the series of each server every 20 ms until it has the value, at most ms; whether it came.
bool each_reaches(const std::vector<Server*>& servers, const std::string& series, long long value, int ms) {
    for (int waited = 0; waited <= ms; waited += 20) {
        bool all = true;
        for (const Server* s : servers)
            all = all && metric_value(metrics_text_of(s->metrics_port(), kReplyMs), series) == value;
        if (all) return true;
        usleep(20000);
    }
    return false;
}

// Six forged quick-match requests pair each of three servers' addresses with the other two at the
// third (X pairs Y and Z, Y pairs Z and X, Z pairs X and Y), and one forged game datagram from Y
// starts it round: X to Z, Z to Y, Y to X, as fast as loopback carries it. Each hop costs the
// relaying server's bucket (65536 bytes, refilled at 65536 a second) the datagram's length, and at
// least the 28 bytes of its IPv4 and UDP headers, so the loop dies once a bucket runs dry: after
// some 2,300 hops a server for 1-byte datagrams (counted in bytes alone, they would never drain it),
// some 46 for 1400-byte ones. Under never and pressure the loop runs and dies within seconds; under
// always the forged requests get only COOKIEs (which a server ignores) and make no pair at all.
// The rate ends a loop only while each server hops faster than its bucket refills (2,340 hops a
// second for 1-byte datagrams, 47 for 1400-byte ones): under Wine the servers hop some 1,400 times a
// second, and a 1-byte loop lives on within the rate, which is all that is checked there.
TEST(Attack, ForgedRelayLoopsAmongThreeServersDieUnderEveryMode) {
    Forger forger;
    if (!forger.ready()) GTEST_SKIP() << "no raw socket (needs CAP_NET_RAW): forged sources not tried";
    constexpr long long kBucket = 65536, kHeaders = 28;
    for (const char* mode : {"never", "pressure", "always"}) {
        for (const size_t size : {size_t(1), size_t(1400)}) {
            SCOPED_TRACE(std::string(mode) + ", datagrams of " + std::to_string(size) + " bytes");
            const bool pairs = std::strcmp(mode, "always") != 0;
            Server x, y, z;
            for (Server* s : {&x, &y, &z}) ASSERT_TRUE(s->start({"--cookies", mode, "--metrics", "127.0.0.1:0"}));
            const std::vector<Server*> ring = {&x, &y, &z};
            for (int at = 0; at < 3; at++) {
                const uint16_t to = ring[size_t(at)]->port();
                const uint16_t first = ring[size_t(at + 1) % 3]->port(), second = ring[size_t(at + 2) % 3]->port();
                EXPECT_TRUE(forger.send(kHonestA, first, to, request(QUICK_MATCH, 1, 99))) << std::strerror(errno);
                EXPECT_TRUE(forger.send(kHonestA, second, to, request(QUICK_MATCH, 2, 99))) << std::strerror(errno);
            }
            // Each server has made its pair, or sent its two COOKIEs, before the loop is started.
            ASSERT_TRUE(pairs ? each_reaches(ring, "zan_pairs", 1, 3000)
                              : each_reaches(ring, "zan_cookies_sent_total", 2, 3000));
            const auto start = Clock::now();
            EXPECT_TRUE(forger.send(kHonestA, y.port(), x.port(), Bytes(size, '!'))) << std::strerror(errno);
            // Dead once no server has relayed anything for 100 ms; given 3 s at most.
            std::vector<Relayed> last(3), now(3);
            bool died = false;
            for (int poll = 0; poll < 30 && !died; poll++) {
                usleep(100000);
                for (size_t i = 0; i < 3; i++) now[i] = relayed_by(*ring[i]);
                died = poll > 0 && now == last;
                last = now;
            }
            const double seconds = since(start);
            EXPECT_TRUE(died || under_launcher()) << "still relaying after " << seconds << " s";
            long long total = 0;
            std::string figures;
            for (size_t i = 0; i < 3; i++) {
                SCOPED_TRACE("server " + std::string(1, char('X' + i)));
                EXPECT_EQ(now[i].datagrams * (long long)size, now[i].bytes);
                // The bucket, and what it refilled while the loop lived.
                const long long cost = now[i].datagrams * std::max<long long>((long long)size, kHeaders);
                EXPECT_LE(cost, kBucket + kBucket * (1 + (long long)seconds));
                total += now[i].datagrams;
                figures += " " + std::to_string(now[i].datagrams) + "/" + std::to_string(now[i].bytes);
            }
            std::printf(
                "relay loop, --cookies %s, %zu-byte datagrams: datagrams/bytes relayed by X, Y, Z:%s; "
                "%s %.1f s\n",
                mode, size, figures.c_str(), died ? "dead within" : "still relaying after", seconds);
            if (pairs) {
                // The loop went round until a bucket ran dry: most of one bucket's hops at each server.
                EXPECT_GT(total, 3 * (kBucket / std::max<long long>((long long)size, kHeaders)) / 2);
            } else {
                EXPECT_EQ(0, total);
            }
            for (Server* s : ring) {
                const std::string summary = s->stop();
                EXPECT_NE(std::string::npos, summary.find(pairs ? ": 1 pairs made" : ": 0 pairs made")) << summary;
            }
        }
    }
}

// ---- Address cookies

constexpr uint8_t COOKIE = 0x14;

// Sends the request and gives the reply, as a game that speaks cookies does: a COOKIE is answered
// with the request again, the cookie in its last 16 bytes. False when no reply came.
bool ask(const Sock& s, Bytes req, uint16_t port, Bytes* reply) {
    s.send(req, port);
    if (!s.receive(reply)) return false;
    if (kind(*reply) != COOKIE) return true;
    EXPECT_EQ(28u, reply->size());
    std::copy(reply->begin() + 12, reply->begin() + 28, req.begin() + 144);
    s.send(req, port);
    return s.receive(reply);
}

// Under pressure, one address floods the waiting table with rooms without answering cookies (no
// limits per source): it gets rooms until the table is 90% full and from then on only COOKIEs, no
// larger than its requests; an honest game from another address answers its COOKIE and waits.
TEST(Attack, CookiesUnderPressureKeepRoomForHonestGames) {
    Server server;
    ASSERT_TRUE(server.start({"--max-waiting", "40", "--no-source-limits"})) << server.banner();
    Sock hostile(kHostile);
    std::vector<std::unique_ptr<Sock>> ports;
    size_t rooms = 0, cookies = 0;
    for (uint32_t t = 1; t <= 60; t++) {
        ports.push_back(std::make_unique<Sock>(kHostile));
        ports.back()->send(request(OPEN_ROOM, t, 7), server.port());
        Bytes r;
        if (!ports.back()->receive(&r, kQuietMs)) continue;
        rooms += kind(r) == WAITING ? 1u : 0u;
        cookies += kind(r) == COOKIE ? 1u : 0u;
        EXPECT_LE(r.size(), 160u);
    }
    EXPECT_EQ(36u, rooms);   // 90% of 40
    EXPECT_EQ(24u, cookies);
    Sock honest(kHonestA);
    Bytes reply;
    ASSERT_TRUE(ask(honest, request(OPEN_ROOM, 1, 7), server.port(), &reply));
    EXPECT_EQ(WAITING, kind(reply));
    server.stop();
}

// The size of receive queue that a socket gets by default (/proc/sys/net/core/rmem_default), or -1.
long receive_queue_default() {
    std::ifstream in("/proc/sys/net/core/rmem_default");
    long v = -1;
    return in >> v ? v : -1;
}

// Under pressure (the default), a server whose receive queue overflows asks for cookies: it is held
// still (SIGSTOP) while a burst of game datagrams from nobody fills its queue and overflows it; once
// it goes on, the next request brings the system's count of the lost ones and gets a COOKIE, as does
// every request after it, and /metrics shows the drops and the state.
TEST(Attack, CookiesUnderPressureWhileTheReceiveQueueOverflows) {
    if (under_launcher()) GTEST_SKIP() << "the Windows layer cannot see its receive queue overflow";
    const long queue = receive_queue_default();
    if (queue <= 0 || queue > 32 * 1024 * 1024) GTEST_SKIP() << "receive queues of " << queue << " bytes here";
    const long burst = queue / 1400 + 2000;   // a 1400-byte datagram takes more than 1400 bytes of queue
    Server server;
    ASSERT_TRUE(server.start({"--metrics", "127.0.0.1:0"})) << server.banner();
    Sock honest(kHonestA), flood(kHostile), late(kHonestB);
    Bytes r;
    honest.send(request(OPEN_ROOM, 1, 7), server.port());
    ASSERT_TRUE(honest.receive(&r));
    EXPECT_EQ(WAITING, kind(r));
    const auto series = [&](const char* name) {
        return metric_value(metrics_text_of(server.metrics_port(), kReplyMs), name);
    };
    EXPECT_EQ(0, series("zan_cookies_required"));

    server.signal(SIGSTOP);
    const Bytes game(1400, 'x');
    for (long i = 0; i < burst; i++) flood.send(game, server.port());
    server.signal(SIGCONT);
    late.send(request(QUICK_MATCH, 2, 7), server.port());
    ASSERT_TRUE(late.receive(&r));
    EXPECT_EQ(COOKIE, kind(r));
    ASSERT_TRUE(ask(late, request(QUICK_MATCH, 2, 7), server.port(), &r));
    EXPECT_EQ(WAITING, kind(r));
    honest.send(request(OPEN_ROOM, 1, 7), server.port());   // the room's repeat must prove itself too
    ASSERT_TRUE(honest.receive(&r));
    EXPECT_EQ(COOKIE, kind(r));

    const std::string text = metrics_text_of(server.metrics_port(), kReplyMs);
    EXPECT_GE(metric_value(text, "zan_receive_queue_drops_total"), 2000) << text;
    EXPECT_LT(metric_value(text, "zan_receive_queue_drops_total"), burst) << text;
    EXPECT_EQ(1, metric_value(text, "zan_load_dropping"));
    EXPECT_EQ(1, metric_value(text, "zan_cookies_required"));
    EXPECT_EQ(1, metric_value(text, "zan_load_episodes_total"));
    server.stop();
}

// With --cookies always, forged requests get nothing but COOKIEs, no larger than themselves, sent to
// the forged address: a forged QUICK_MATCH from a bystander takes no entry (an honest quick-matcher
// waits alone, first in the queue), a forged QUICK_MATCH from a paired game's address ends nothing,
// and the version probe gets no 80-byte ERROR.
TEST(Attack, ForgedRequestsGetOnlyCookiesWithCookiesAlways) {
    Forger forger;
    if (!forger.ready()) GTEST_SKIP() << "no raw socket (needs CAP_NET_RAW): forged sources not tried";
    Server server;
    ASSERT_TRUE(server.start({"--cookies", "always", "--metrics", "127.0.0.1:0"})) << server.banner();
    Sock bystander(ip4(127, 0, 0, 77)), a(kHonestA), b(kHonestB);
    EXPECT_TRUE(forger.send(bystander.ip(), bystander.port(), server.port(), request(QUICK_MATCH, 5, 42)))
        << std::strerror(errno);
    Bytes r;
    ASSERT_TRUE(bystander.receive(&r));
    EXPECT_EQ(COOKIE, kind(r));
    EXPECT_EQ(28u, r.size());
    // An honest pair: the first waits alone, so the forged request took nothing.
    ASSERT_TRUE(ask(a, request(QUICK_MATCH, 1, 42), server.port(), &r));
    ASSERT_EQ(WAITING, kind(r));
    EXPECT_EQ(1u, get32(r, 20));
    ASSERT_TRUE(ask(b, request(QUICK_MATCH, 2, 42), server.port(), &r));
    ASSERT_EQ(MATCHED, kind(r));
    ASSERT_TRUE(a.receive(&r));
    ASSERT_EQ(MATCHED, kind(r));
    // A forged request from a's address with another token: a COOKIE to a, and the pair stays.
    EXPECT_TRUE(forger.send(a.ip(), a.port(), server.port(), request(QUICK_MATCH, 99, 42))) << std::strerror(errno);
    ASSERT_TRUE(a.receive(&r));
    EXPECT_EQ(COOKIE, kind(r));
    a.send(Bytes(20, 'g'), server.port());
    ASSERT_TRUE(b.receive(&r));
    EXPECT_EQ(Bytes(20, 'g'), r);
    // The probe: no reply larger than itself.
    EXPECT_TRUE(forger.send(bystander.ip(), bystander.port(), server.port(), probe(3))) << std::strerror(errno);
    EXPECT_FALSE(bystander.receive(&r, kQuietMs));
    const HealthProbe h = probe_health(server.metrics_port(), 2000);   // monitors use /healthz instead
    EXPECT_TRUE(h.ok) << h.failure;
    EXPECT_NE(std::string::npos, server.stop().find(": 1 pairs made"));
}

// ---- Many addresses together: the fair shares of full tables, and quick matches held back

// Games from 64 loopback addresses, 127.0.2.1 to 127.0.2.64, fill both tables of a server of 128
// waiting entries and 128 pairs, answering its cookies (the tables are under pressure, so it asks):
// each address makes two pairs of its own ports and opens two rooms, all that its fair share of each
// table allows. An honest game from a new address still opens a room and its friend joins it, each
// in the place of one of 127.0.2.1's (the lowest of the equals); when the attackers repeat, that room
// gets ERR_FULL and the games of that pair are in no pair any more, the rest as before. As the
// server was without fair shares (they come with the limits per source), the honest room is refused.
TEST(Attack, ManyAddressesHoldingBothTables) {
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.what);
        Server server;
        ASSERT_TRUE(server.start(with(mode.limits, {"--max-waiting", "128", "--max-pairs", "128", "--cookies",
                                                    "pressure", "--metrics", "127.0.0.1:0"})))
            << server.banner();
        struct Attacker {
            std::unique_ptr<Sock> sock;
            uint32_t token;
            uint8_t type;
            std::string code;
        };
        std::vector<Attacker> rooms, paired;
        Bytes r;
        const auto start = Clock::now();
        for (int a = 1; a <= 64; a++) {
            const uint32_t ip = ip4(127, 0, 2, a);
            for (uint32_t k = 0; k < 4; k++) {
                const uint32_t token = uint32_t(a) * 100 + k;
                Attacker host{std::make_unique<Sock>(ip), token, OPEN_ROOM, ""};
                ASSERT_TRUE(ask(*host.sock, request(OPEN_ROOM, token, 7), server.port(), &r));
                ASSERT_EQ(WAITING, kind(r)) << a << " " << k;
                if (k >= 2) {
                    rooms.push_back(std::move(host));
                    continue;
                }
                Attacker guest{std::make_unique<Sock>(ip), token + 50, JOIN_ROOM,
                               std::string(r.begin() + 12, r.begin() + 18)};
                ASSERT_TRUE(ask(*guest.sock, request(JOIN_ROOM, guest.token, 7, guest.code), server.port(), &r));
                ASSERT_EQ(MATCHED, kind(r)) << a << " " << k;
                ASSERT_TRUE(host.sock->receive(&r));   // the room's own MATCHED
                paired.push_back(std::move(host));
                paired.push_back(std::move(guest));
            }
        }
        const double fill_s = since(start);
        RecordProperty("fill_seconds", std::to_string(fill_s));
        std::string text = metrics_text_of(server.metrics_port(), kReplyMs);
        ASSERT_EQ(128, metric_value(text, "zan_pairs")) << text;
        ASSERT_EQ(128, metric_value(text, "zan_waiting_entries{kind=\"room\"}")) << text;
        EXPECT_GT(metric_value(text, "zan_cookies_sent_total"), 0) << text;   // under pressure, they proved theirs

        Sock host(kHonestA), guest(kHonestB);
        ASSERT_TRUE(ask(host, request(OPEN_ROOM, 1, 7), server.port(), &r));
        if (!mode.limits) {
            EXPECT_EQ(ERROR * 256 + ERR_FULL, kind(r));
            server.stop();
            continue;
        }
        ASSERT_EQ(WAITING, kind(r));
        const std::string code(r.begin() + 12, r.begin() + 18);
        // The attackers keep it up: every room repeats. The one that gave way gets ERR_FULL (its
        // address holds its share, 128 / 65, while the honest room waits) and takes nothing.
        size_t waiting = 0, full = 0, matched = 0, gone = 0;
        for (const Attacker& g : rooms) {
            ASSERT_TRUE(ask(*g.sock, request(OPEN_ROOM, g.token, 7), server.port(), &r));
            waiting += kind(r) == WAITING ? 1u : 0u;
            full += kind(r) == ERROR * 256 + ERR_FULL ? 1u : 0u;
        }
        EXPECT_EQ(127u, waiting);
        EXPECT_EQ(1u, full);
        text = metrics_text_of(server.metrics_port(), kReplyMs);
        EXPECT_EQ(65, metric_value(text, "zan_sources_holding{table=\"waiting\"}")) << text;

        // The friend joins, in the place of the least active pair of 127.0.2.1; then every paired
        // attacker asks after its pair, and the two of that pair are told that it has ended.
        ASSERT_TRUE(ask(guest, request(JOIN_ROOM, 2, 7, code), server.port(), &r));
        EXPECT_EQ(MATCHED, kind(r));
        ASSERT_TRUE(host.receive(&r));
        EXPECT_EQ(MATCHED, kind(r));
        for (const Attacker& g : paired) {
            ASSERT_TRUE(ask(*g.sock, request(9, g.token, 7), server.port(), &r));
            matched += kind(r) == MATCHED ? 1u : 0u;
            gone += kind(r) == ERROR * 256 + ERR_BAD_REQUEST ? 1u : 0u;   // "unknown request": no pair
        }
        EXPECT_EQ(254u, matched);
        EXPECT_EQ(2u, gone);
        text = metrics_text_of(server.metrics_port(), kReplyMs);
        EXPECT_EQ(1, metric_value(text, "zan_waiting_evicted_total")) << text;
        EXPECT_EQ(1, metric_value(text, "zan_pairs_ended_total{reason=\"evicted\"}")) << text;
        server.stop();
    }
}

// An attacker with 16 loopback addresses keeps a quick match queued: the moment its waiting game is
// paired it queues again from the next of its addresses, in turn, so that every honest player who
// comes meets it first (and one that waits meets it as it queues). 160 honest players come one after
// another, each from an address of its own. With the quick-match back-off (the default) each attacking
// address is paired three times and then waits out of the partner search: the honest players mostly
// meet each other. Without it (--source-quick-pairs 0), as before, the attacker meets every one.
TEST(Attack, CapturingQuickMatchFromManyAddresses) {
    const struct {
        const char* what;
        bool back_off;
    } kCases[] = {{"with the back-off", true}, {"without it", false}};
    constexpr int kAttackers = 16, kPlayers = 160;
    constexpr uint32_t kBuild = 78;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Server server;
        std::vector<std::string> options = {"--metrics", "127.0.0.1:0"};
        if (!c.back_off) options.insert(options.end(), {"--source-quick-pairs", "0"});
        ASSERT_TRUE(server.start(options)) << server.banner();
        std::vector<std::unique_ptr<Sock>> attackers;
        for (int a = 0; a < kAttackers; a++) attackers.push_back(std::make_unique<Sock>(ip4(127, 0, 3, 1 + a)));
        const auto is_attacker = [](uint32_t ip) { return (ip >> 8) == (ip4(127, 0, 3, 0) >> 8); };
        uint32_t token = 1000;
        int next = 0, captured = 0, honest_pairs = 0;
        bool honest_waits = false;
        Bytes r;
        // The attacker queues from its next address until one of its games waits: a game that meets
        // the waiting honest player captures it, and the attacker queues again.
        const auto attacker_queues = [&] {
            for (int tries = 0; tries < kAttackers; tries++) {
                const Sock& a = *attackers[size_t(next++ % kAttackers)];
                a.send(request(QUICK_MATCH, ++token, kBuild), server.port());
                if (!a.receive(&r)) return false;
                if (kind(r) == WAITING) return true;
                if (kind(r) != MATCHED || is_attacker(matched_ip(r))) return false;
                captured++;
                honest_waits = false;
            }
            return true;
        };
        ASSERT_TRUE(attacker_queues());
        std::vector<std::unique_ptr<Sock>> players;
        for (int i = 0; i < kPlayers; i++) {
            players.push_back(std::make_unique<Sock>(ip4(127, 0, 4 + i / 200, 1 + i % 200)));
            players.back()->send(request(QUICK_MATCH, 1, kBuild), server.port());
            ASSERT_TRUE(players.back()->receive(&r)) << i;
            if (kind(r) == WAITING) {
                honest_waits = true;
                continue;
            }
            ASSERT_EQ(MATCHED, kind(r)) << i;
            const uint32_t with = matched_ip(r);
            if (!is_attacker(with)) {
                honest_pairs++;
                honest_waits = false;
                continue;
            }
            captured++;
            ASSERT_TRUE(attackers[(with & 0xff) - 1]->receive(&r));   // the attacker's own MATCHED
            ASSERT_TRUE(attacker_queues()) << i;
        }
        RecordProperty(c.back_off ? "captured_with_back_off" : "captured_without", captured);
        if (c.back_off) {
            EXPECT_LE(captured, 3 * kAttackers);
            EXPECT_GE(2 * honest_pairs, kPlayers - 3 * kAttackers - 1);
            const std::string text = metrics_text_of(server.metrics_port(), kReplyMs);
            EXPECT_EQ(3, metric_value(text, "zan_source_quick_pairs_per_minute")) << text;
            EXPECT_EQ(1, metric_value(text, "zan_quick_match_held_back")) << text;   // the attacker's last
            EXPECT_EQ(1, metric_value(text, "zan_source_limit_drops_total{limit=\"quick_pairs\"}")) << text;
        } else {
            EXPECT_EQ(kPlayers, captured);
        }
        // Every honest player was captured or met another, but for one that may wait for the next.
        EXPECT_EQ(kPlayers, captured + 2 * honest_pairs + (honest_waits ? 1 : 0));
        server.stop();
    }
}

}   // namespace
