// zan-server's metrics listener, through real clients: curl and promtool.
#include "metrics_siege.h"
#include "server_blackbox.h"

namespace {

// The check goes through a shell because "command -v" is a shell builtin, not a program that could
// be run directly. The name is spliced in unquoted, so pass plain tool names.
bool have_tool(const char* name) { return run_tool({"sh", "-c", std::string("command -v ") + name}).status == 0; }

// A status of 0 stands for "no usable answer", which no real HTTP reply carries, so a test
// comparing with 200 or 404 also catches a failed curl.
struct Http {
    int status = 0;
    std::string body;
};

// curl with the given arguments before the URL; the status from its last output line.
Http curl(const std::vector<std::string>& args, const std::string& url) {
    // The -w text puts a newline and the status code after the body. A body "ok\n" arrives as
    // "ok\n\n200", so cutting at the last newline gives status 200 and leaves the body's own
    // newline in place.
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "8", "-o", "-", "-w", "\n%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(url);
    const RunResult r = run_tool(argv, 10000);
    Http h;
    const size_t nl = r.out.rfind('\n');
    // Without curl's fail option, a 404 or 405 still exits with 0, so a non-zero exit here means
    // that the transfer itself failed, for example by running into the time limit.
    if (r.status != 0 || nl == std::string::npos) return h;
    h.status = std::atoi(r.out.c_str() + nl + 1);
    h.body = r.out.substr(0, nl);
    return h;
}

class ServerMetrics : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_tool("curl")) GTEST_SKIP() << "curl is missing (Debian package curl)";
    }
};

// Sends a known mix of datagrams, scrapes once, and compares exact counts. Adding or removing one
// datagram changes the expected table and often the stop summary too.
TEST_F(ServerMetrics, AScrapeCountsWhatHappenedAndPassesPromtool) {
    Server server;
    // Port 0 lets the system choose a free port, so metrics_base() has to be asked for the
    // address. The limits 50 and 7 come back below as the two capacity gauges.
    ASSERT_TRUE(server.start(AF_INET, {"--metrics", "127.0.0.1:0", "--max-waiting", "50", "--max-pairs", "7"}))
        << server.banner();
    Game a(AF_INET), b(AF_INET), c(AF_INET), d(AF_INET);
    Bytes got;
    server.send(a, request(1, 0xA));   // a room
    ASSERT_TRUE(a.receive(&got));
    // The room code is the six characters at bytes 12 to 17 of the reply. The server picks it, so
    // the join below has to copy it from here.
    const std::string code(got.begin() + 12, got.begin() + 18);
    server.send(b, request(2, 0xB, zeros(20), code));   // joined: a pair
    // Both pairing replies must be taken off the sockets now; otherwise b's next receive would
    // return its pairing reply instead of the relayed "hello".
    ASSERT_TRUE(a.receive(&got));
    ASSERT_TRUE(b.receive(&got));
    server.send(a, text("hello"));   // relayed
    ASSERT_TRUE(b.receive(&got));
    server.send(c, request(2, 0xC, zeros(20), "ZZZZZZ"));   // no such room
    ASSERT_TRUE(c.receive(&got));
    server.send(c, message(3, 2, 0xC, 12));   // another version
    ASSERT_TRUE(c.receive(&got));
    server.send(c, message(5, 1, 0xC, 1232));   // no manifest
    ASSERT_TRUE(c.receive(&got));
    // By now a and b are paired and nobody else is waiting, so d stays in the waiting table and
    // shows up in its gauges.
    server.send(d, request(3, 0xD));   // a quick match that waits
    ASSERT_TRUE(d.receive(&got));
    // Dropped without a word, each for its own reason.
    server.send(c, {});
    server.send(c, Bytes(1401, 1));
    server.send(c, text("noise from nobody"));
    server.send(c, request(1, 0));
    // One byte short of a full OPEN_ROOM. It still counts under open_room, which makes 3 with the
    // real one and the zero-token one, and also as a short_request.
    server.send(c, [] {
        Bytes r = request(1, 0xE);
        r.pop_back();
        return r;
    }());
    // One byte below the 1232 that got an answer above, so this is the second short_request and
    // the second get_manifest.
    server.send(c, message(5, 1, 0xF, 1231));
    server.send(a, request(4, 0xA));           // the pair ends: left
    // This probe is counted as well: with the earlier version error it makes bad_request 2. Its
    // type 9 leaves "other" at 0, because a wrong version is refused without being counted under a
    // type.
    server.send(c, message(9, 2, 0x10, 12));   // a last answered probe: all the above is done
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
        {"zan_pairs_ended_total{reason=\"evicted\"}", 0},
        {"zan_waiting_expired_total", 0},
        {"zan_waiting_evicted_total", 0},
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
        {"zan_source_limit_drops_total{limit=\"fair_share\"}", 0},
        {"zan_sources_holding{table=\"waiting\"}", 1},   // d's quick match
        {"zan_sources_holding{table=\"pairs\"}", 0},
        {"zan_waiting_entries{kind=\"room\"}", 0},
        {"zan_waiting_entries{kind=\"quick_match\"}", 1},
        {"zan_pairs", 0},
        {"zan_waiting_capacity", 50},
        {"zan_pairs_capacity", 7},
        {"zan_manifest_bytes", 0},
        {std::string("zan_build_info{version=\"") + ZAN_VERSION + "\"}", 1},
    };
    // EXPECT rather than ASSERT, so one run reports all the counters that differ, each with its
    // name.
    for (const auto& e : expected) EXPECT_EQ(e.value, metric_value(h.body, e.name)) << e.name;
    // Only refusals count as refused in the summary, whatever the metrics list besides.
    int status = -1;
    // One pair, the 5 bytes of "hello", and 4 refusals: one no_room, two bad_request and one
    // no_manifest. The six ignored datagrams are not among them.
    EXPECT_EQ(summary(1, 5, 4), server.stop(SIGTERM, &status));

    // The skip comes after the counter checks, so they run even without promtool, and a failure
    // among them still fails the test.
    if (!have_tool("promtool")) GTEST_SKIP() << "promtool is missing (Debian package prometheus)";
    // mkstemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zan-metrics-XXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ssize_t(h.body.size()), ::write(fd, h.body.data(), h.body.size()));
    close(fd);
    const RunResult lint = run_tool({"sh", "-c", std::string("promtool check metrics < ") + tmpl});
    std::remove(tmpl);
    EXPECT_EQ(0, lint.status) << lint.out << lint.err;
    // A remark from promtool fails the test even when its exit status is 0.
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
        // With --head curl prints the response headers as its output, so that case has no body to
        // compare.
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
    // Just the port is taken from the base, the digits after the last colon. The address is fixed
    // to IPv4 loopback, so the server under test must listen on 127.0.0.1.
    explicit RawConnection(const std::string& base) {
        const size_t colon = base.rfind(':');
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(std::atoi(base.c_str() + colon + 1)));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        // The kernel can complete a connection before the server accepts it, so success here does
        // not show that the server has given it a slot.
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawConnection() { close(fd_); }
    // The object owns its descriptor; a copy would close the same number twice.
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    bool connected() const { return connected_; }
    void send(const std::string& s) const {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test program. A failed ASSERT leaves just this method, not the
        // calling test.
        ASSERT_EQ(ssize_t(s.size()), ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL));
    }
    // Everything the server sends until it closes the connection, within timeout_ms; false when it
    // is still open then.
    bool closed_by_server(int timeout_ms, std::string* got) const {
        // Each round counts as 50 ms even when data arrives sooner, so timeout_ms is an upper
        // bound on the polling: 8000 allows 160 rounds.
        for (int waited = 0; waited < timeout_ms; waited += 50) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            // Zero is an orderly close and a negative result an error such as a reset; both count
            // as closed.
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
    // Connections can be neither copied nor moved, so the vector holds pointers to them.
    std::vector<std::unique_ptr<RawConnection>> silent;
    for (int i = 0; i < 10; i++) {   // more than one source may hold at once
        silent.push_back(std::make_unique<RawConnection>(server.metrics_base()));
        ASSERT_TRUE(silent.back()->connected());
    }
    RawConnection slow(server.metrics_base());
    // The request line is never finished, so the server has nothing it could answer yet.
    slow.send("GET /metr");
    Game g(AF_INET);
    Bytes got;
    server.send(g, message(1, 2, 0x77, 12));
    ASSERT_TRUE(g.receive(&got, 1000)) << "the loop must answer while metrics clients stall";

    std::string said;
    for (auto& c : silent) {
        // The connections age together while the first is waited for, so the later waits are
        // usually short. The empty text shows that they are closed without any HTTP reply.
        EXPECT_TRUE(c->closed_by_server(8000, &said));
        EXPECT_EQ("", said);
    }
    EXPECT_TRUE(slow.closed_by_server(8000, &said));
    EXPECT_EQ("", said);
    const Http h = curl({}, server.metrics_base() + "/healthz");
    EXPECT_EQ(200, h.status);
    RawConnection huge(server.metrics_base());
    // No blank line ends these headers, so the 431 must come from their length and not from a
    // completed request.
    huge.send("GET /metrics HTTP/1.1\r\nX-Long: " + std::string(3000, 'x'));
    said.clear();
    EXPECT_TRUE(huge.closed_by_server(4000, &said));
    EXPECT_EQ(0u, said.find("HTTP/1.1 431 ")) << said;
    int status = -1;
    server.stop(SIGTERM, &status);
    EXPECT_EQ(0, status);
}

}   // namespace
