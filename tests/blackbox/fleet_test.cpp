// Many instances over real UDP on loopback: a server drained by SIGUSR1 or POST /drain refuses new
// work, lets its open room be joined and its pair play to the end, then exits 0 with its summary;
// and two zan-clients given only the bootstrap server and the public key pair through a fleet of 8
// instances, for rooms and for quick match, each through the instance its directory names.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "scratch_dir.h"
#include "udp_socket.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kStartMs = 10000;
constexpr int kReplyMs = 2000;

// The programs under test: this build's, or another build's named by the environment (the .exe files).
const std::string kServer = program_under_test("ZAN_SERVER_EXE", ZAN_SERVER_EXE);
const std::string kSign = program_under_test("ZAN_SIGN_EXE", ZAN_SIGN_EXE);
const std::string kClient = program_under_test("ZAN_CLIENT_EXE", ZAN_CLIENT_EXE);

void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// A request of type 1 to 4 (160 bytes) of build 7, with a room code for JOIN_ROOM.
Bytes request(uint8_t type, uint32_t token, const std::string& code = "") {
    Bytes r(160, 0);
    std::memcpy(r.data(), "ZQRP", 4);
    r[4] = type;
    r[5] = 1;
    put32(r, 8, token);
    put32(r, 12, 7);
    std::memcpy(r.data() + 44, code.data(), std::min<size_t>(code.size(), 7));
    return r;
}

// A zan-server of its own, on 127.0.0.1 with a port the system picks, its metrics too when asked.
class Instance {
public:
    bool start(std::vector<std::string> options, bool metrics = false) {
        std::vector<std::string> argv = {kServer, "--listen", "127.0.0.1:0", "--no-source-limits"};
        if (metrics) argv.insert(argv.end(), {"--metrics", "127.0.0.1:0"});
        argv.insert(argv.end(), options.begin(), options.end());
        if (!start_child(argv, &child_)) return false;
        std::string line;
        std::smatch m;
        if (!read_line(child_.out_fd, &line, kStartMs)) return false;
        static const std::regex banner(R"(zan-server: listening on 127\.0\.0\.1:(\d+) .*)");
        if (!std::regex_match(line, m, banner)) return false;
        port_ = uint16_t(std::stoi(m[1]));
        if (metrics) {
            static const std::regex at(R"(zan-server: metrics on (http://127\.0\.0\.1:\d+)/metrics)");
            if (!read_line(child_.out_fd, &line, kStartMs) || !std::regex_match(line, m, at)) return false;
            metrics_ = m[1];
        }
        std::memset(&addr_, 0, sizeof addr_);
        addr_.sin_family = AF_INET;
        addr_.sin_port = htons(port_);
        addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return true;
    }
    ~Instance() { close_child(&child_); }
    uint16_t port() const { return port_; }
    const std::string& metrics() const { return metrics_; }
    const Child& child() const { return child_; }
    Child* child_ptr() { return &child_; }
    // Sends d from the game's socket and gives the reply's type (and its error code), 0 when none.
    int ask(const UdpSocket& game, const Bytes& d, int* error = nullptr) const {
        game.send_to(d, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_);
        Bytes r;
        if (!game.receive(&r, kReplyMs) || r.size() < 13) return 0;
        if (error) *error = r[12];
        return r[4];
    }
    void send(const UdpSocket& game, const Bytes& d) const {
        game.send_to(d, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_);
    }

private:
    Child child_;
    uint16_t port_ = 0;
    std::string metrics_;
    sockaddr_in addr_{};
};

constexpr int WAITING = 0x10, MATCHED = 0x11, ERROR = 0x12, ERR_FULL = 4;

std::string curl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"curl", "-s", "--max-time", "5"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_tool(argv).out;
}

// Everything a draining server keeps, and what it refuses, until it has nothing left and exits 0.
void drain_and_watch(Instance& s, const std::function<void()>& start_drain) {
    UdpSocket opener(AF_INET), queued(AF_INET), a(AF_INET), b(AF_INET), late(AF_INET), joiner(AF_INET);
    // A room with its opener waiting, a quick match queued, a pair (a, b) through a room, relaying.
    Bytes w;
    s.send(opener, request(1, 11));
    ASSERT_TRUE(opener.receive(&w, kReplyMs));
    ASSERT_EQ(w[4], WAITING);
    const std::string code(reinterpret_cast<const char*>(w.data() + 12), 6);
    ASSERT_EQ(s.ask(queued, request(3, 12)), WAITING);
    Bytes wa;
    s.send(a, request(1, 13));
    ASSERT_TRUE(a.receive(&wa, kReplyMs));
    const std::string pair_code(reinterpret_cast<const char*>(wa.data() + 12), 6);
    ASSERT_EQ(s.ask(b, request(2, 14, pair_code)), MATCHED);
    Bytes m;
    ASSERT_TRUE(a.receive(&m, kReplyMs));
    ASSERT_EQ(m[4], MATCHED);

    start_drain();
    std::string metrics;
    for (int i = 0; i < 50 && metrics.find("\nzan_draining 1\n") == std::string::npos; i++) {
        metrics = curl({s.metrics() + "/metrics"});
    }
    EXPECT_NE(metrics.find("\nzan_draining 1\n"), std::string::npos) << metrics;
    EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", s.metrics() + "/healthz"}), "200")
        << "healthy while draining";

    int error = 0;
    EXPECT_EQ(s.ask(late, request(1, 15), &error), ERROR) << "a new room";
    EXPECT_EQ(error, ERR_FULL);
    EXPECT_EQ(s.ask(late, request(3, 16), &error), ERROR) << "a new quick match";
    EXPECT_EQ(error, ERR_FULL);
    EXPECT_EQ(s.ask(queued, request(3, 12), &error), ERROR) << "the queued quick match's repeat";
    EXPECT_EQ(error, ERR_FULL);
    EXPECT_EQ(s.ask(opener, request(1, 11)), WAITING) << "the open room stays";
    // The pair plays on through the relay.
    const Bytes game = {0x01, 'h', 'i'};
    for (int i = 0; i < 3; i++) {
        s.send(a, game);
        Bytes got;
        ASSERT_TRUE(b.receive(&got, kReplyMs)) << "relayed while draining";
        EXPECT_EQ(got, game);
    }
    // The room is joined; then both pairs end, and the server stops by itself.
    ASSERT_EQ(s.ask(joiner, request(2, 17, code)), MATCHED) << "the open room is joined";
    s.send(a, request(4, 13));
    s.send(joiner, request(4, 17));
    std::string line;
    ASSERT_TRUE(read_line(s.child().out_fd, &line, kStartMs));
    EXPECT_EQ(line.rfind("zan-server: stopped: 2 pairs made, ", 0), 0u) << line;
    EXPECT_EQ(wait_child(s.child_ptr(), kStartMs), 0);
}

TEST(Drain, BySignalLosesNoGameThenExits) {
    if (std::getenv("ZAN_LAUNCHER") != nullptr) GTEST_SKIP() << "no SIGUSR1 on Windows: POST /drain serves there";
    Instance s;
    ASSERT_TRUE(s.start({}, true));
    drain_and_watch(s, [&] { signal_child(s.child(), SIGUSR1); });
}

TEST(Drain, ByPostOnTheMetricsListener) {
    Instance s;
    ASSERT_TRUE(s.start({}, true));
    drain_and_watch(s, [&] {
        EXPECT_EQ(curl({"-X", "GET", "-o", "/dev/null", "-w", "%{http_code}", s.metrics() + "/drain"}), "405");
        EXPECT_EQ(curl({"-X", "POST", s.metrics() + "/drain"}), "draining\n");
    });
}

// zan-server --drain: asks another server to drain and returns only once that server has exited.
TEST(Drain, FromAnotherProcessWaitsForTheEnd) {
    Instance s;
    ASSERT_TRUE(s.start({}, true));
    UdpSocket a(AF_INET), b(AF_INET);
    Bytes w;
    s.send(a, request(1, 21));
    ASSERT_TRUE(a.receive(&w, kReplyMs));
    ASSERT_EQ(s.ask(b, request(2, 22, std::string(reinterpret_cast<const char*>(w.data() + 12), 6))), MATCHED);
    const std::string listener = s.metrics().substr(std::strlen("http://"));
    Child d;
    ASSERT_TRUE(start_child({kServer, "--drain", listener}, &d));
    std::string line;
    ASSERT_TRUE(read_line(d.out_fd, &line, kStartMs));
    EXPECT_EQ(line, "zan-server: " + listener + " is draining");
    EXPECT_EQ(wait_child(&d, 1500), -1) << "still waiting while a pair plays";
    close_child(&d);
    ASSERT_TRUE(start_child({kServer, "--drain", listener}, &d));   // a second ask is answered too
    ASSERT_TRUE(read_line(d.out_fd, &line, kStartMs));
    s.send(a, request(4, 21));   // the pair ends: the server stops, and so does the waiting drain
    ASSERT_TRUE(read_line(d.out_fd, &line, kStartMs));
    EXPECT_EQ(line, "zan-server: " + listener + " drained");
    EXPECT_EQ(wait_child(&d, kStartMs), 0);
    close_child(&d);
    EXPECT_EQ(wait_child(s.child_ptr(), kStartMs), 0);

    // Nothing listens there now; and an address that is no address.
    const RunResult gone = run_program({kServer, "--drain", listener});
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.err.rfind("zan-server: cannot reach " + listener + ": ", 0), 0u) << gone.err;
    const RunResult bad = run_program({kServer, "--drain", "localhost:9100"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "zan-server: --drain wants <numeric addr>:<port> or [<IPv6>]:<port> of a metrics listener\n");
}

// ---- A fleet of 8 through zan-client --key -----------------------------------------------------------

class Fleet : public ::testing::Test {
protected:
    static constexpr int N = 8;
    void SetUp() override {
        if (std::getenv("ZAN_LAUNCHER") != nullptr) {
            GTEST_SKIP() << "eight servers and their clients under Wine: the native run covers the routing";
        }
        ASSERT_TRUE(dir_.made());
        const std::string key = dir_.path() + "/studio.key";
        const RunResult k = run_program({kSign, "keygen", key});
        ASSERT_EQ(k.status, 0) << k.err;
        public_key_ = k.out.substr(0, 64);
        // The bootstrap starts with a manifest that lists no one yet, and reloads it once the ports are known.
        sign("build 7\n");
        for (int i = N - 1; i >= 0; i--) {
            std::vector<std::string> opts = {"--instance", std::to_string(i) + "/" + std::to_string(N)};
            if (i == 0) opts.insert(opts.end(), {"--manifest", dir_.path() + "/manifest.signed"});
            ASSERT_TRUE(servers_[i].start(opts)) << i;
        }
        std::string body = "build 7\nzan.epoch 1\n";
        for (int i = 0; i < N; i++) body += "zan.host 127.0.0.1 " + std::to_string(servers_[i].port()) + " 1\n";
        sign(body);
        // The bootstrap hands the new file out from its next tick on.
        for (int tries = 0; tries < 50; tries++) {
            const RunResult m = run_program({kClient, "--server", bootstrap(), "manifest", public_key_});
            if (m.status == 0 && m.out == body) return;
            usleep(100000);
        }
        FAIL() << "the bootstrap does not hand out the fleet's manifest";
    }
    void sign(const std::string& body) {
        const std::string in = dir_.path() + "/manifest.txt", out = dir_.path() + "/manifest.signed";
        std::ofstream(in, std::ios::binary) << body;
        const RunResult r = run_program({kSign, "sign", dir_.path() + "/studio.key", in, out + ".new"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::rename((out + ".new").c_str(), out.c_str());
    }
    std::string bootstrap() const { return "127.0.0.1:" + std::to_string(servers_[0].port()); }
    std::string instance_text(int k) const { return "instance 127.0.0.1:" + std::to_string(servers_[k].port()); }
    int index_of(const std::string& line) const {
        for (int k = 0; k < N; k++) {
            if (line == instance_text(k)) return k;
        }
        return -1;
    }
    bool client(const std::vector<std::string>& words, Child* c) {
        std::vector<std::string> argv = {kClient,   "--server", bootstrap(), "--key", public_key_,
                                         "--build", "7",        "--timeout", "5"};
        argv.insert(argv.end(), words.begin(), words.end());
        return start_child(argv, c, nullptr, true);
    }
    // Both games connected and talking: a line from each reaches the other; then both leave.
    static void talk_and_leave(Child* a, Child* b) {
        std::string la, lb;
        ASSERT_TRUE(read_line(a->out_fd, &la, kStartMs));
        ASSERT_TRUE(read_line(b->out_fd, &lb, kStartMs));
        EXPECT_EQ(la.rfind("connected ", 0), 0u) << la;
        EXPECT_EQ(lb.rfind("connected ", 0), 0u) << lb;
        ASSERT_EQ(write(a->in_fd, "ping\n", 5), 5);
        ASSERT_TRUE(read_line(b->out_fd, &lb, kStartMs));
        EXPECT_EQ(lb, "recv ping");
        close_input(a);
        close_input(b);
        EXPECT_EQ(wait_child(a, kStartMs), 0);
        EXPECT_EQ(wait_child(b, kStartMs), 0);
    }

    ScratchDir dir_{"zan-fleet"};
    std::string public_key_;
    Instance servers_[N];
};

constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

TEST_F(Fleet, RoomsGoToTheInstanceThatOwnsTheirCode) {
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        Child a, b;
        ASSERT_TRUE(client({"open"}, &a));
        std::string instance, code;
        ASSERT_TRUE(read_line(a.out_fd, &instance, kStartMs));
        ASSERT_TRUE(read_line(a.out_fd, &code, kStartMs));
        ASSERT_EQ(code.rfind("code ", 0), 0u) << code;
        code = code.substr(5);
        const int k = index_of(instance);
        ASSERT_GE(k, 0) << instance;
        // The code lies in the opening instance's slots.
        const int slot =
            int(std::strchr(kAlphabet, code[0]) - kAlphabet) * 32 + int(std::strchr(kAlphabet, code[1]) - kAlphabet);
        EXPECT_EQ(((slot + 1) * N - 1) / 1024, k) << code;
        std::string lower = code;
        for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        ASSERT_TRUE(client({"join", lower}, &b));
        std::string joined;
        ASSERT_TRUE(read_line(b.out_fd, &joined, kStartMs));
        EXPECT_EQ(joined, instance) << "the join went to the room's instance";
        talk_and_leave(&a, &b);
    }
}

TEST_F(Fleet, QuickMatchesMeetAtTheInstanceOfTheirBuildsHash) {
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        Child a, b;
        ASSERT_TRUE(client({"quick"}, &a));
        std::string ia, ib;
        ASSERT_TRUE(read_line(a.out_fd, &ia, kStartMs));
        ASSERT_TRUE(client({"quick"}, &b));
        ASSERT_TRUE(read_line(b.out_fd, &ib, kStartMs));
        EXPECT_GE(index_of(ia), 0) << ia;
        EXPECT_EQ(ia, ib) << "one build, one bucket: one instance";
        talk_and_leave(&a, &b);
    }
}

}   // namespace
