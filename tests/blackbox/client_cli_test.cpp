// zan-client as a script or an operator meets it: the built program against the built zan-server on
// a loopback port the system chooses (127.0.0.1 and [::1]), with its printed lines, standard input,
// messages and exit codes. The manifests are made with the built zan-sign.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <memory>
#include <netinet/in.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "forger.h"
#include "process.h"
#include "scratch_dir.h"
#include "udp_socket.h"

namespace {

const std::string kServer = program_under_test("ZAN_SERVER_EXE", ZAN_SERVER_EXE);
const std::string kClient = program_under_test("ZAN_CLIENT_EXE", ZAN_CLIENT_EXE);
const std::string kSign = program_under_test("ZAN_SIGN_EXE", ZAN_SIGN_EXE);
constexpr int kLineMs = 8000;   // longest wait for a line that should come (Wine starts slowly)

bool under_launcher() {
    const char* l = std::getenv("ZAN_LAUNCHER");
    return l && *l;
}

// zan-server on a loopback address and a free port, with --verbose so that its pair lines can be read,
// and with --cookies always, so that every request of the kit proves its address first.
class Server {
public:
    // port: "0" for any free one, or the port of a server that stopped, to take its place.
    Server(const std::string& host, std::vector<std::string> extra = {}, const std::string& port = "0") : host_(host) {
        std::vector<std::string> argv = {kServer, "--listen", host + ":" + port, "--verbose", "--cookies", "always"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        if (!start_child(argv, &c_)) return;
        std::string banner;
        if (!read_line(c_.out_fd, &banner, 20000)) return;
        std::smatch m;
        if (std::regex_search(banner, m, std::regex(R"(:(\d+) \()"))) address_ = host + ":" + m[1].str();
    }
    ~Server() { stop(); }
    // Ends the server now (once; the destructor does it otherwise).
    void stop() {
        if (stopped_) return;
        stopped_ = true;
        signal_child(c_, under_launcher() ? SIGINT : SIGTERM);
        wait_child(&c_, 5000);
        close_child(&c_);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    const std::string& address() const { return address_; }   // "127.0.0.1:port" or "[::1]:port"
    std::string port() const { return address_.substr(address_.rfind(':') + 1); }
    // Ends the server as a crash would (kill -9): no summary, nothing told to anyone.
    void crash() {
        signal_child(c_, SIGKILL);
        wait_child(&c_, 5000);
    }
    // The next verbose line that matches re, within ms.
    bool line_matching(const std::string& re, std::smatch* m, std::string* line, int ms = kLineMs) {
        for (int i = 0; i < 100; i++) {
            if (!read_line(c_.err_fd, line, ms)) return false;
            if (std::regex_search(*line, *m, std::regex(re))) return true;
        }
        return false;
    }

private:
    std::string host_, address_;
    Child c_;
    bool stopped_ = false;
};

// One zan-client with a pipe for its standard input.
class Client {
public:
    explicit Client(std::vector<std::string> args) {
        std::signal(SIGPIPE, SIG_IGN);   // a client that has ended fails the write, not the test program
        args.insert(args.begin(), kClient);
        started_ = start_child(args, &c_, nullptr, true);
    }
    ~Client() { close_child(&c_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool started() const { return started_; }
    std::string line(int ms = kLineMs) {
        std::string l;
        return read_line(c_.out_fd, &l, ms) ? l : std::string("(no line)");
    }
    void say(const std::string& text) {
        const std::string l = text + "\n";
        ASSERT_EQ(ssize_t(l.size()), write(c_.in_fd, l.data(), l.size()));
    }
    std::string err_line(int ms = kLineMs) {
        std::string l;
        return read_line(c_.err_fd, &l, ms) ? l : std::string("(no line)");
    }
    void end_input() { close_input(&c_); }
    int exit_code(int ms = 10000) { return wait_child(&c_, ms); }
    std::string rest_of_stderr(int ms = 200) { return read_all(c_.err_fd, ms); }
    void kill_it() { signal_child(c_, SIGKILL); }

private:
    Child c_;
    bool started_ = false;
};

RunResult client(std::vector<std::string> args, int timeout_ms = 20000) {
    args.insert(args.begin(), kClient);
    return run_program(args, nullptr, timeout_ms);
}

const char* kHosts[] = {"127.0.0.1", "[::1]"};

TEST(ClientCli, ProbeUpOnBothFamilies) {
    for (const char* host : kHosts) {
        SCOPED_TRACE(host);
        Server s(host, {"--cookies", "pressure"});   // under always the probe's ERROR is not sent
        ASSERT_FALSE(s.address().empty());
        const RunResult r = client({"--server", s.address(), "probe"});
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("up\n", r.out);
        EXPECT_EQ("", r.err);
    }
}

TEST(ClientCli, ProbeDownWhenNothingAnswers) {
    std::string gone_address;
    {
        Server s("127.0.0.1");   // a port that was just free: nothing answers there once it stops
        gone_address = s.address();
    }
    ASSERT_FALSE(gone_address.empty());
    const RunResult r = client({"--server", gone_address, "--timeout", "1", "probe"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("zan-client: no answer from " + gone_address + " within 1 s\n", r.err);
    const RunResult m = client({"--server", gone_address, "--timeout", "1", "manifest", std::string(64, 'a')});
    EXPECT_EQ(1, m.status);
    EXPECT_EQ("zan-client: no manifest from " + gone_address + " within 1 s\n", m.err);
}

// A server that stops while games wait on it: each waiting zan-client ends within its --timeout with
// one line that names the server, and exit 1, whether it waits in a room or in the queue.
TEST(ClientCli, WaitingOnAServerThatStopsEndsWithinTheTimeout) {
    Server s("127.0.0.1");
    ASSERT_FALSE(s.address().empty());
    Client room({"--server", s.address(), "--timeout", "1", "open"});
    ASSERT_EQ(0u, room.line().rfind("code ", 0));
    Client queue({"--server", s.address(), "--timeout", "1", "quick"});
    EXPECT_EQ("zan-client: waiting, place 1 in the queue", queue.err_line());
    s.stop();
    for (Client* c : {&room, &queue}) {
        EXPECT_EQ(1, c->exit_code(8000));   // about a second after its last answered repeat
        EXPECT_EQ("zan-client: no answer from " + s.address() + " within 1 s\n", c->rest_of_stderr());
    }
}

// A room on each family: the code, the direct path to the address the partner really has (as the
// server saw it), lines both ways, and the end of standard input on one side.
TEST(ClientCli, RoomConnectsDirectAndCarriesLines) {
    for (const char* host : kHosts) {
        SCOPED_TRACE(host);
        Server s(host);
        ASSERT_FALSE(s.address().empty());
        Client a({"--server", s.address(), "--name", "alice", "open"});
        ASSERT_TRUE(a.started());
        const std::string code_line = a.line();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(code_line, m, std::regex("code ([A-HJ-NP-Z2-9]{6})"))) << code_line;
        std::string code = m[1].str();
        for (char& ch : code) ch = char(std::tolower(ch));   // typed in small letters
        Client b({"--server", s.address(), "--name", "bob", "join", code});
        std::string pair_line;
        ASSERT_TRUE(s.line_matching(R"(paired (\S+) and (\S+) \(session)", &m, &pair_line));
        const std::string addr_a = m[1].str(), addr_b = m[2].str();
        EXPECT_EQ("connected direct " + addr_b, a.line());
        EXPECT_EQ("connected direct " + addr_a, b.line());

        a.say("hello from alice");
        EXPECT_EQ("recv hello from alice", b.line());
        b.say("hi alice");
        b.say("");
        b.say("two words");
        EXPECT_EQ("recv hi alice", a.line());
        EXPECT_EQ("recv ", a.line());
        EXPECT_EQ("recv two words", a.line());

        a.end_input();   // alice goes one second later and tells bob
        EXPECT_EQ(0, a.exit_code());
        EXPECT_EQ("gone", b.line());
        EXPECT_EQ(3, b.exit_code());
        ASSERT_TRUE(s.line_matching(R"(pair \S+ ended \(left\))", &m, &pair_line));
    }
}

TEST(ClientCli, ForcedRelayCarriesLinesThroughTheServer) {
    Server s("127.0.0.1");
    ASSERT_FALSE(s.address().empty());
    Client a({"--server", s.address(), "--force-relay", "open"});
    const std::string code_line = a.line();
    ASSERT_EQ(0u, code_line.rfind("code ", 0)) << code_line;
    Client b({"--server", s.address(), "--force-relay", "join", code_line.substr(5)});
    EXPECT_EQ("connected relay", a.line());
    EXPECT_EQ("connected relay", b.line());
    b.say("through the relay");
    EXPECT_EQ("recv through the relay", a.line());
    a.say("and back");
    EXPECT_EQ("recv and back", b.line());
    b.end_input();
    EXPECT_EQ(0, b.exit_code());
    EXPECT_EQ("gone", a.line());
    EXPECT_EQ(3, a.exit_code());
    std::smatch m;
    std::string line;
    ASSERT_TRUE(s.line_matching(R"(ended \(left\): relayed (\d+) / (\d+) bytes)", &m, &line));
    EXPECT_GT(std::stoul(m[1].str()), 8u) << line;   // the lines went through the server
    EXPECT_GT(std::stoul(m[2].str()), 8u) << line;
}

TEST(ClientCli, QuickMatchPairsOnlyTheSameBuild) {
    for (const char* host : kHosts) {
        SCOPED_TRACE(host);
        Server s(host);
        ASSERT_FALSE(s.address().empty());
        // Both are queued, in this order, before the third comes, so that it has a choice to make.
        Client a({"--server", s.address(), "--build", "5", "quick"});
        EXPECT_EQ("zan-client: waiting, place 1 in the queue", a.err_line());
        Client other({"--server", s.address(), "--build", "6", "quick"});
        EXPECT_EQ("zan-client: waiting, place 2 in the queue", other.err_line());
        Client c({"--server", s.address(), "--build", "5", "quick"});
        EXPECT_EQ(0u, a.line().rfind("connected direct ", 0));
        EXPECT_EQ(0u, c.line().rfind("connected direct ", 0));
        EXPECT_EQ("(no line)", other.line(500));   // build 6 still waits
        other.kill_it();
    }
}

struct RefusalCase {
    const char* what;
    std::vector<std::string> opener;   // after --server; empty: no room
    std::vector<std::string> joiner;   // the arguments after the code
    std::string code;                  // "" for the opened room's code
    std::string message;
};

TEST(ClientCli, RefusalsPrintTheServersCodeAndTextAndExit1) {
    const RefusalCase cases[] = {
        {"a code that names no room", {}, {}, "ZZZZZZ", "zan-client: server error 1: no room has that code\n"},
        {"another build",
         {"--build", "5", "open"},
         {"--build", "6"},
         "",
         "zan-client: server error 3: the room's game is another build of the program (both need the \n"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.what);
        Server s("127.0.0.1");
        ASSERT_FALSE(s.address().empty());
        std::string code = c.code;
        std::unique_ptr<Client> opener;
        if (!c.opener.empty()) {
            std::vector<std::string> args = {"--server", s.address()};
            args.insert(args.end(), c.opener.begin(), c.opener.end());
            opener = std::make_unique<Client>(args);
            code = opener->line().substr(5);
        }
        std::vector<std::string> args = {"--server", s.address()};
        args.insert(args.end(), c.joiner.begin(), c.joiner.end());
        args.push_back("join");
        args.push_back(code);
        const RunResult r = client(args);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(c.message, r.err);
    }
}

// --ticket's digits, in either case, go out as the 52 bytes at 92..143 of each kind of request that
// takes an entry; without it those bytes are zero. The test's own socket plays the server.
TEST(ClientCli, TicketGoesOutInEachRequestThatTakesAnEntry) {
    UdpSocket server(AF_INET);
    ASSERT_TRUE(server.bound());
    std::string hex;
    std::vector<uint8_t> ticket;
    for (int i = 0; i < 52; i++) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", 0xc0 ^ i);
        hex += two;
        ticket.push_back(uint8_t(0xc0 ^ i));
    }
    const std::string address = "127.0.0.1:" + std::to_string(server.port());
    const struct {
        std::vector<std::string> command;
        bool with_ticket;
        uint8_t type;
    } cases[] = {
        {{"open"}, true, 1},
        {{"join", "ABCDEF"}, true, 2},
        {{"quick"}, true, 3},
        {{"quick"}, false, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command[0] + (c.with_ticket ? " with a ticket" : " without"));
        std::vector<std::string> args = {"--server", address, "--timeout", "1"};
        if (c.with_ticket) args.insert(args.end(), {"--ticket", hex});
        args.insert(args.end(), c.command.begin(), c.command.end());
        Client client(args);
        ASSERT_TRUE(client.started());
        std::vector<uint8_t> request;
        ASSERT_TRUE(server.receive(&request, kLineMs));
        ASSERT_EQ(160u, request.size());
        EXPECT_EQ(c.type, request[4]);
        EXPECT_EQ(c.with_ticket ? ticket : std::vector<uint8_t>(52, 0),
                  std::vector<uint8_t>(request.begin() + 92, request.begin() + 144));
        EXPECT_EQ(1, client.exit_code()) << "no answer within --timeout";
        while (server.receive(&request, 100)) {}   // its repeats
    }
}

// A server run with --ticket-key: a pairing without a ticket, or with one for another build, is
// refused with code 7; two players with tickets that zan-sign made for their build pair as ever.
TEST(ClientCli, AServerWithTicketKeysPairsOnlyPlayersWithTickets) {
    ScratchDir scratch("zan-client-tickets");
    ASSERT_TRUE(scratch.made());
    const std::string dir = scratch.path();
    ASSERT_EQ(0, run_program({kSign, "ticket-key", "tickets.key"}, dir.c_str()).status);
    auto ticket = [&](const std::string& player, const std::string& build) {
        const RunResult r = run_program({kSign, "ticket", "tickets.key", player, build, "600"}, dir.c_str());
        EXPECT_EQ(0, r.status) << r.err;
        return r.out.substr(0, 104);
    };
    const std::string alice = ticket("alice", "5"), bob = ticket("bob", "5"), other_build = ticket("carol", "6");
    Server s("127.0.0.1", {"--ticket-key", dir + "/tickets.key"});
    ASSERT_FALSE(s.address().empty());

    const std::string refused = "zan-client: server error 7: ticket refused\n";
    const struct {
        const char* what;
        std::vector<std::string> args;
    } refusals[] = {
        {"no ticket", {"--build", "5", "open"}},
        {"a ticket for build 6 in build 5", {"--build", "5", "--ticket", other_build, "quick"}},
        {"a ticket with a changed digit",
         {"--build", "5", "--ticket", (alice[0] == '0' ? "1" : "0") + alice.substr(1), "open"}},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"--server", s.address()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = client(args);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(refused, r.err);
    }

    Client a({"--server", s.address(), "--build", "5", "--ticket", alice, "open"});
    ASSERT_TRUE(a.started());
    const std::string code_line = a.line();
    ASSERT_EQ(0u, code_line.rfind("code ", 0)) << code_line << a.rest_of_stderr();
    Client b({"--server", s.address(), "--build", "5", "--ticket", bob, "join", code_line.substr(5)});
    EXPECT_EQ(0u, a.line().rfind("connected ", 0));
    EXPECT_EQ(0u, b.line().rfind("connected ", 0));
    a.say("with tickets");
    EXPECT_EQ("recv with tickets", b.line());
    a.end_input();
    EXPECT_EQ(0, a.exit_code());
    EXPECT_EQ("gone", b.line());
}

// The library asks again later on ERR_FULL; zan-client, which scripts run, reports it as the refusal it is.
TEST(ClientCli, AFullServerIsARefusal) {
    Server s("127.0.0.1", {"--max-waiting", "2"});
    ASSERT_FALSE(s.address().empty());
    Client first({"--server", s.address(), "open"}), second({"--server", s.address(), "open"});
    ASSERT_EQ(0u, first.line().rfind("code ", 0));
    ASSERT_EQ(0u, second.line().rfind("code ", 0));
    const RunResult r = client({"--server", s.address(), "open"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("zan-client: server error 4: the server is full\n", r.err);
    first.kill_it();
    second.kill_it();
}

TEST(ClientCli, KilledPartnerIsGoneAfterTheTimeout) {
    Server s("127.0.0.1");
    ASSERT_FALSE(s.address().empty());
    Client a({"--server", s.address(), "--timeout", "1", "open"});
    const std::string code_line = a.line();
    ASSERT_EQ(0u, code_line.rfind("code ", 0)) << code_line;
    Client b({"--server", s.address(), "join", code_line.substr(5)});
    ASSERT_EQ(0u, a.line().rfind("connected ", 0));
    ASSERT_EQ(0u, b.line().rfind("connected ", 0));
    b.kill_it();   // no goodbye: only silence tells
    EXPECT_EQ("gone", a.line());
    EXPECT_EQ(3, a.exit_code());
}

uint16_t port_of(const std::string& address) { return uint16_t(std::stoul(address.substr(address.rfind(':') + 1))); }

// Datagrams forged with the partner's address and with the server's, once alone and then as a flood
// of 100,000 a second for two seconds: none reaches the game, the pair stays on its direct path, and
// the partner's own lines still arrive.
TEST(ClientCli, ForgedFramesNeverReachTheGameAndAFloodDoesNotMoveThePath) {
    // Under Wine the game's every receive goes through the wine server, which a flood of 100,000
    // datagrams a second swamps whatever the kit does: its keepalives then starve and the path moves.
    if (under_launcher()) GTEST_SKIP() << "a timed flood of 100,000 datagrams a second measures Wine's socket layer";
    Forger forger;   // a third host on the path's edge
    if (!forger.ready()) GTEST_SKIP() << "no raw socket (needs CAP_NET_RAW): forged sources not tried";
    Server s("127.0.0.1");
    ASSERT_FALSE(s.address().empty());
    Client alice({"--server", s.address(), "open"});
    const std::string code_line = alice.line();
    ASSERT_EQ(0u, code_line.rfind("code ", 0)) << code_line;
    Client bob({"--server", s.address(), "join", code_line.substr(5)});
    const std::string to_bob = alice.line(), to_alice = bob.line();
    ASSERT_EQ(0u, to_bob.rfind("connected direct 127.0.0.1:", 0)) << to_bob;
    ASSERT_EQ(0u, to_alice.rfind("connected direct 127.0.0.1:", 0)) << to_alice;
    const uint16_t bob_port = port_of(to_bob), alice_port = port_of(to_alice), server_port = port_of(s.address());
    bob.say("first");
    ASSERT_EQ("recv first", alice.line());   // both sides have agreed on tags by now

    // What an older kit would have taken: its DATA frame, and a DATA-like tagged frame with a made-up tag.
    const std::string plain = std::string("\x01") + "INJECTED-as-bob";
    const std::string relayed = std::string("\x01") + "INJECTED-as-relay";
    const std::string made_up = std::string("\x05\0\0\0\0", 5) + "INJECTED-tagged" + std::string(8, '\x42');
    ASSERT_TRUE(forger.send(INADDR_LOOPBACK, bob_port, alice_port, plain));
    ASSERT_TRUE(forger.send(INADDR_LOOPBACK, server_port, alice_port, relayed));
    ASSERT_TRUE(forger.send(INADDR_LOOPBACK, bob_port, alice_port, made_up));
    const auto start = std::chrono::steady_clock::now();
    long sent = 0;
    for (int second = 0; second < 2; second++) {   // 100,000 a second, paced per millisecond
        for (int ms = 0; ms < 1000; ms++) {
            for (int i = 0; i < 100; i++, sent++) {
                const std::string& d = i % 3 == 0 ? plain : i % 3 == 1 ? relayed : made_up;
                forger.send(INADDR_LOOPBACK, i % 3 == 1 ? server_port : bob_port, alice_port, d);
            }
            std::this_thread::sleep_until(start + std::chrono::milliseconds(second * 1000 + ms + 1));
        }
    }
    // Datagrams are unreliable: the flood may still fill alice's receive buffer when bob's first line
    // comes, so bob says it again until it gets through (the flood has stopped; a live path carries it).
    std::string got;
    for (int i = 0; i < 10 && got != "recv after the flood"; i++) {
        bob.say("after the flood");
        got = alice.line(1000);
    }
    EXPECT_EQ("recv after the flood", got);
    for (std::string more = alice.line(300); more == "recv after the flood";) more = alice.line(300);
    bob.end_input();
    EXPECT_EQ(0, bob.exit_code());
    EXPECT_EQ("gone", alice.line());
    EXPECT_EQ(3, alice.exit_code());
    const std::string err = alice.rest_of_stderr();
    EXPECT_EQ(std::string::npos, err.find("relay")) << err;   // the path never moved
    EXPECT_GT(sent, 150000);
}

// Says numbered lines on one side, one every 200 ms, until the other side prints one of them; the
// milliseconds that took, or -1 after ms.
int ms_until_heard(Client& from, Client& to, const std::string& tag, int ms) {
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < ms / 200; k++) {
        from.say(tag + " " + std::to_string(k));
        const std::string l = to.line(200);
        if (l.rfind("recv " + tag + " ", 0) == 0) {
            return int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                           .count());
        }
        if (l == "gone") return -1;
    }
    return -1;
}

// The server is killed mid-game and started again on its port: the pair on a direct path never
// stops, the relayed pair comes back on the new server with the same session, and nobody is gone.
TEST(ClientCli, ServerRestartEndsNoPair) {
    auto s = std::make_unique<Server>("127.0.0.1");
    ASSERT_FALSE(s->address().empty());
    const std::string address = s->address(), port = s->port();
    std::smatch m;
    std::string line;

    Client a({"--server", address, "open"});
    const std::string code_a = a.line();
    ASSERT_EQ(0u, code_a.rfind("code ", 0)) << code_a;
    Client b({"--server", address, "join", code_a.substr(5)});
    ASSERT_EQ(0u, a.line().rfind("connected direct ", 0));
    ASSERT_EQ(0u, b.line().rfind("connected direct ", 0));

    Client c({"--server", address, "--force-relay", "open"});
    const std::string code_c = c.line();
    ASSERT_EQ(0u, code_c.rfind("code ", 0)) << code_c;
    Client d({"--server", address, "--force-relay", "join", code_c.substr(5)});
    ASSERT_TRUE(s->line_matching(R"(paired \S+ and \S+ \(session ([0-9a-f]{8}), room )" + code_c.substr(5), &m, &line));
    const std::string relayed_session = m[1].str();
    ASSERT_EQ("connected relay", c.line());
    ASSERT_EQ("connected relay", d.line());
    ASSERT_GE(ms_until_heard(c, d, "before", 2000), 0);

    s->crash();
    s.reset();
    // Within 3 s, as a service manager restarts a crashed server: long enough for the relayed pair to
    // notice that the relay went silent.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_GE(ms_until_heard(a, b, "direct", 1000), 0) << "the direct path does not need the server";
    s = std::make_unique<Server>("127.0.0.1", std::vector<std::string>{}, port);
    ASSERT_EQ(address, s->address());

    const int back = ms_until_heard(c, d, "relay", 10000);
    EXPECT_GE(back, 0) << "the relayed pair never carried a line again";
    EXPECT_LE(back, 6000) << "the relayed pair took " << back << " ms to come back";
    EXPECT_GE(ms_until_heard(d, c, "answer", 2000), 0);
    EXPECT_TRUE(s->line_matching(R"(resumed \S+ and \S+ \(session )" + relayed_session, &m, &line));
    EXPECT_GE(ms_until_heard(b, a, "still", 1000), 0) << "the direct pair, all along";

    for (Client* x : {&a, &b, &c, &d}) x->end_input();
    for (Client* x : {&a, &b, &c, &d}) {
        EXPECT_EQ(0, x->exit_code());
        std::string rest;
        for (std::string l = x->line(100); l != "(no line)"; l = x->line(100)) rest += l + "\n";
        EXPECT_EQ(std::string::npos, rest.find("gone")) << rest;
        const std::string err = x->rest_of_stderr();
        EXPECT_EQ(std::string::npos, err.find("gone")) << err;
        if (x == &c || x == &d) {
            EXPECT_NE(std::string::npos, err.find("holds the pair again")) << err;
        }
    }
}

// A folder of its own with a key and a signed manifest made by zan-sign.
class Signed : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(scratch_.made());
        const RunResult k = run_program({kSign, "keygen", "studio.key"}, dir.c_str());
        ASSERT_EQ(0, k.status) << k.err;
        key = k.out.substr(0, 64);
        std::ofstream(dir + "/manifest.txt") << body;
        const RunResult sg = run_program({kSign, "sign", "studio.key", "manifest.txt", "manifest.signed"}, dir.c_str());
        ASSERT_EQ(0, sg.status) << sg.err;
    }
    std::string file(const char* name) const { return dir + "/" + name; }

    ScratchDir scratch_{"zan-client-test"};
    std::string dir = scratch_.path(), key;
    const std::string body = "version 1.4.2\nurl https://updates.example.invalid/1.4.2\n";
};

TEST_F(Signed, ManifestGoodTamperedWrongKeyAndNone) {
    {
        std::ifstream in(file("manifest.signed"), std::ios::binary);
        std::string signed_text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        signed_text[8] ^= 0x01;   // one bit of the body
        std::ofstream(file("tampered.signed"), std::ios::binary) << signed_text;
    }
    std::string wrong_key = key;
    wrong_key[0] = wrong_key[0] == '0' ? '1' : '0';
    struct Case {
        const char* what;
        const char* manifest;   // nullptr: the server has none
        std::string key;
        int status;
        std::string out, err;
    };
    const Case cases[] = {
        {"signed", "manifest.signed", key, 0, body, ""},
        {"a body bit changed", "tampered.signed", key, 1, "", "zan-client: the manifest's signature does not verify\n"},
        {"another key", "manifest.signed", wrong_key, 1, "", "zan-client: the manifest's signature does not verify\n"},
        {"no manifest", nullptr, key, 1, "", "zan-client: server error 6: this server has no update manifest\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> extra;
        if (c.manifest) extra = {"--manifest", file(c.manifest)};
        Server s("[::1]", extra);
        ASSERT_FALSE(s.address().empty());
        // A manifest that fails its check is told at the answer time (--timeout), not at once.
        const RunResult r = client({"--server", s.address(), "--timeout", "1", "manifest", c.key});
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ(c.err, r.err);
    }
}

#ifdef ZAN_EXAMPLE_EXE
// The example game: two copies pair by quick match and hear each other's positions.
TEST(ClientCli, ExampleGameExchangesPositions) {
    const std::string example = program_under_test("ZAN_EXAMPLE_EXE", ZAN_EXAMPLE_EXE);
    Server s("127.0.0.1");
    ASSERT_FALSE(s.address().empty());
    Child a, b;
    ASSERT_TRUE(start_child({example, s.address(), "quick", "1"}, &a));
    ASSERT_TRUE(start_child({example, s.address(), "quick", "1"}, &b));
    const std::string out_a = read_all(a.out_fd, 15000), out_b = read_all(b.out_fd, 15000);
    EXPECT_EQ(0, wait_child(&a, 5000));
    EXPECT_EQ(0, wait_child(&b, 5000));
    close_child(&a);
    close_child(&b);
    for (const std::string& out : {out_a, out_b}) {
        EXPECT_NE(std::string::npos, out.find("path: direct to 127.0.0.1:")) << out;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(done: \d+ positions sent, (\d+) heard)"))) << out;
        EXPECT_GE(std::stoi(m[1].str()), 10) << out;   // about 20 in the second they play
    }
}

// Its output goes to a pipe here, as to a log or a script: the room code must be there at once, for
// the friend to type, not when the buffer fills; so must the pairing, before the first report.
TEST(ClientCli, ExampleGameShowsItsRoomCodeAtOnce) {
    const std::string example = program_under_test("ZAN_EXAMPLE_EXE", ZAN_EXAMPLE_EXE);
    Server s("127.0.0.1");
    ASSERT_FALSE(s.address().empty());
    Child a, b;
    struct Ends {   // the copies started here end with the test, whichever way it ends
        Child *a, *b;
        ~Ends() {
            close_child(a);
            close_child(b);
        }
    } ends{&a, &b};
    ASSERT_TRUE(start_child({example, s.address(), "open", "1"}, &a));
    std::string line;
    ASSERT_TRUE(read_line(a.out_fd, &line, 5000)) << "no line from the example within 5 s";
    if (!line.empty() && line.back() == '\r') line.pop_back();   // a C program's text output on Windows
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, std::regex("room code ([A-Z0-9]{6})"))) << line;
    ASSERT_TRUE(start_child({example, s.address(), "join", m[1].str(), "1"}, &b));
    ASSERT_TRUE(read_line(b.out_fd, &line, 5000));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    EXPECT_EQ("paired with pair_positions", line);
    EXPECT_EQ(0, wait_child(&a, 15000));
    EXPECT_EQ(0, wait_child(&b, 15000));
}
#endif

// The health check that README gives an operator, run as written against a real server: the tools
// it names must be ones the packages install, and it must say "up".
TEST(ClientCli, TheReadmeHealthCheckAnswers) {
    std::ifstream in(ZAN_README, std::ios::binary);
    std::string check;
    for (std::string line; std::getline(in, line);)
        if (line.find("zan-client --server 127.0.0.1:7100") != std::string::npos &&
            line.find("probe") != std::string::npos)
            check = line;
    ASSERT_FALSE(check.empty()) << "README has no health check with zan-client's probe";
    std::istringstream words(check);
    std::vector<std::string> argv;
    for (std::string w; words >> w;) argv.push_back(w);
    ASSERT_EQ("zan-client", argv.at(0)) << check;
    // A server as README starts it, with its defaults, on a port of its own.
    Child server;
    ASSERT_TRUE(start_child({kServer, "--listen", "127.0.0.1:0"}, &server));
    std::string banner;
    ASSERT_TRUE(read_line(server.out_fd, &banner, 10000));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(banner, m, std::regex(R"(listening on (127\.0\.0\.1:\d+))"))) << banner;
    argv.erase(argv.begin());
    for (std::string& w : argv)
        if (w == "127.0.0.1:7100") w = m[1].str();
    const RunResult r = client(argv);
    EXPECT_EQ(0, r.status) << check << "\n" << r.err;
    EXPECT_EQ("up\n", r.out);
    close_child(&server);
}

// Every usage error names what is wrong in its first line, then shows the usage; exit 2.
TEST(ClientCli, UsageErrorsExit2) {
    const std::string kNoTicket = "--ticket wants the 104 hexadecimal digits of a ticket (zan-sign ticket)";
    const struct {
        std::vector<std::string> args;
        std::string why;
    } cases[] = {
        {{}, "--server HOST:PORT is needed"},
        {{"probe"}, "--server HOST:PORT is needed"},
        {{"--server", "127.0.0.1:7100"}, "a command is needed"},
        {{"--server", "127.0.0.1", "probe"}, "--server wants HOST:PORT"},
        {{"--server", "127.0.0.1:99999", "probe"}, "--server 127.0.0.1:99999: the port is out of range (1 to 65535)"},
        {{"--server", "::1:7100", "probe"}, "--server ::1:7100: an IPv6 address goes in brackets, [ADDRESS]:PORT"},
        {{"--server", "127.0.0.1:7100", "dance"}, "unknown command"},
        {{"--server", "127.0.0.1:7100", "join"}, "the command needs its argument"},
        {{"--server", "127.0.0.1:7100", "join", "ABCDEFGH"}, ""},
        {{"--server", "127.0.0.1:7100", "open", "extra"}, "too many arguments"},
        {{"--server", "127.0.0.1:7100", "--build", "x", "quick"},
         "--build wants a whole number from 0 to 18446744073709551615"},
        {{"--server", "127.0.0.1:7100", "--build", "-1", "quick"},
         "--build wants a whole number from 0 to 18446744073709551615"},
        {{"--server", "127.0.0.1:7100", "--timeout", "0", "quick"}, "--timeout wants seconds from 0.001 to 86400"},
        {{"--server", "127.0.0.1:7100", "--timeout", "5s", "quick"}, "--timeout wants seconds from 0.001 to 86400"},
        {{"--server", "127.0.0.1:7100", "--relay-after", "-1", "quick"},
         "--relay-after wants seconds from 0.001 to 86400"},
        {{"--server", "127.0.0.1:7100", "--bogus", "quick"}, "unknown option --bogus"},
        {{"--serv", "127.0.0.1:7100", "quick"}, "unknown option --serv"},
        {{"--server", "127.0.0.1:7100", "manifest", std::string(63, 'a')}, ""},
        {{"--server", "127.0.0.1:7100", "manifest", std::string(64, 'g')}, ""},
        {{"--server", "127.0.0.1:7100", "--name"}, "--name wants a value"},
        {{"--server", "127.0.0.1:7100", "--ticket"}, "--ticket wants a value"},
        {{"--server", "127.0.0.1:7100", "--ticket", std::string(103, 'a'), "quick"}, kNoTicket},
        {{"--server", "127.0.0.1:7100", "--ticket", std::string(105, 'a'), "quick"}, kNoTicket},
        {{"--server", "127.0.0.1:7100", "--ticket", std::string(103, 'a') + "g", "quick"}, kNoTicket},
        {{"--server", "127.0.0.1:7100", "--ticket", std::string(102, 'a') + " a", "quick"}, kNoTicket},
        {{"--server", "127.0.0.1:7100", "--ticket", "", "open"}, kNoTicket},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        const RunResult r = client(c.args);
        EXPECT_EQ(2, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(0u, r.err.rfind("zan-client: ", 0)) << r.err;
        if (!c.why.empty()) {
            EXPECT_EQ(0u, r.err.rfind("zan-client: " + c.why + "\n", 0)) << r.err;
        }
        EXPECT_NE(std::string::npos, r.err.find("usage: zan-client --server HOST:PORT"));
    }
}

}   // namespace
