// The counters as the handlers keep them, at time stamps set by hand: every way a pair ends, expiries,
// the rate limit's drops, the relay switched off, refusals by code, and the gauges in step with the
// tables. Then the metrics listener's replies, straight from request heads: which status each request
// gets, that every reply's length header tells the truth, and that the exposition text refuses a
// buffer it does not fit instead of cutting it. The real listener is driven by curl in the black-box
// tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "metrics.h"
#include "table_fixture.h"

using namespace zan::protocol;

namespace {

// A game as these tests play it.
struct Player {
    PeerAddress addr;
    uint32_t token;
    uint32_t build;
};

void send_request(uint8_t type, const Player& g, const char* code = "") {
    uint8_t r[REQUEST_LEN] = {};
    std::memcpy(r, MAGIC, 4);
    r[AT_TYPE] = type;
    r[AT_VERSION] = PROTOCOL_VERSION;
    put32(r + AT_TOKEN, g.token);
    put32(r + REQ_AT_BUILD_LO, g.build);
    std::memcpy(r + REQ_AT_ROOM_CODE, code, std::strlen(code));
    handle_request(r, REQUEST_LEN, g.addr);
}

bool send_datagram(const Player& g, int n) {
    uint8_t data[1400] = {};
    const size_t before = fake_sent.size();
    relay_datagram(data, n, g.addr);
    return fake_sent.size() == before + 1;
}

// The room code of the last WAITING sent.
std::string last_code() { return text_at(fake_sent.back().bytes, WAIT_AT_CODE, CODE_LEN); }

class Counters : public TablesFixture {};

TEST_F(Counters, EveryEndingDropAndRefusalIsCountedAndTheGaugesFollowTheTables) {
    const Player a = {v4("10.1.0.1", 1), 1, 7}, b = {v4("10.1.0.2", 2), 2, 7}, c = {v4("10.1.0.3", 3), 3, 8},
                 d = {v4("10.1.0.4", 4), 4, 7};
    sOpt.relay_rate = 1024;

    send_request(QUICK_MATCH, a);
    send_request(OPEN_ROOM, b);
    const std::string code = last_code();
    EXPECT_EQ(1u, sMetrics.waiting_quick);
    EXPECT_EQ(1u, sMetrics.waiting_rooms);
    send_request(JOIN_ROOM, c, code.c_str());   // another build
    send_request(JOIN_ROOM, c, "QQQQQQ");       // no such room
    EXPECT_EQ(1u, sMetrics.refused[ERR_OTHER_BUILD]);
    EXPECT_EQ(1u, sMetrics.refused[ERR_NO_ROOM]);

    send_request(QUICK_MATCH, d);   // pairs with a
    EXPECT_EQ(0u, sMetrics.waiting_quick);
    EXPECT_EQ(1u, sMetrics.pairs);
    EXPECT_TRUE(send_datagram(a, 1000));    // the bucket starts full: 1024 bytes
    EXPECT_FALSE(send_datagram(a, 1000));   // at the same instant: over the rate
    EXPECT_EQ(1u, sMetrics.relayed_datagrams);
    EXPECT_EQ(1u, sMetrics.rate_dropped_datagrams);
    EXPECT_EQ(1000u, sMetrics.rate_dropped_bytes);

    const Player a_again = {a.addr, 99, 7};   // a restarted game at a's address
    send_request(QUICK_MATCH, a_again);
    EXPECT_EQ(1u, sMetrics.pairs_ended[PAIR_END_NEW_GAME]);
    EXPECT_EQ(0u, sMetrics.pairs);
    EXPECT_EQ(1u, sMetrics.waiting_quick);
    EXPECT_FALSE(send_datagram(d, 10));   // d's pair is gone
    EXPECT_EQ(1u, sMetrics.ignored[IGNORED_NO_PAIR]);

    // Silent for longer than the wait time-out: the room and the quick match go.
    fake_now = 11 * NS_PER_S;
    expire_waiters(fake_now);
    EXPECT_EQ(2u, sMetrics.waiters_expired);
    EXPECT_EQ(0u, sMetrics.waiting_quick);
    EXPECT_EQ(0u, sMetrics.waiting_rooms);

    // A pair without traffic for longer than the pair time-out, and one that its game leaves.
    send_request(QUICK_MATCH, a);
    send_request(QUICK_MATCH, b);
    send_request(QUICK_MATCH, {v4("10.1.0.5", 5), 5, 9});
    send_request(QUICK_MATCH, {v4("10.1.0.6", 6), 6, 9});
    EXPECT_EQ(2u, sMetrics.pairs);
    send_request(LEAVE, b);
    EXPECT_EQ(1u, sMetrics.pairs_ended[PAIR_END_LEFT]);
    expire_pairs(fake_now + 31 * NS_PER_S);
    EXPECT_EQ(1u, sMetrics.pairs_ended[PAIR_END_IDLE]);
    EXPECT_EQ(0u, sMetrics.pairs);

    // A pair made without the relay drops its datagrams; a full pair table refuses.
    sOpt.relay = 0;
    send_request(QUICK_MATCH, a);
    send_request(QUICK_MATCH, b);
    EXPECT_FALSE(send_datagram(a, 10));
    EXPECT_EQ(1u, sMetrics.ignored[IGNORED_RELAY_OFF]);
    sOpt.max_pairs = 1;
    send_request(QUICK_MATCH, c);
    send_request(QUICK_MATCH, {v4("10.1.0.7", 7), 7, 8});
    EXPECT_EQ(1u, sMetrics.refused[ERR_FULL]);
    EXPECT_EQ(1u, sMetrics.pairs);
    EXPECT_EQ(1u, sMetrics.waiting_quick);   // c waits on
    EXPECT_EQ(sStatRefused,
              sMetrics.refused[ERR_OTHER_BUILD] + sMetrics.refused[ERR_NO_ROOM] + sMetrics.refused[ERR_FULL]);
}

struct Reply {
    std::string status_line, head, body;
};

Reply answer(const std::string& request) {
    static char out[HTTP_REPLY_MAX];
    const int n =
        http_reply(reinterpret_cast<const uint8_t*>(request.data()), int(request.size()), out, int(sizeof out), 0);
    Reply r;
    const std::string all(out, size_t(n > 0 ? n : 0));
    const size_t line_end = all.find("\r\n");
    const size_t head_end = all.find("\r\n\r\n");
    if (line_end == std::string::npos || head_end == std::string::npos) return r;
    r.status_line = all.substr(0, line_end);
    r.head = all.substr(0, head_end + 2);
    r.body = all.substr(head_end + 4);
    return r;
}

long content_length(const std::string& head) {
    const std::string key = "\r\nContent-Length: ";
    const size_t at = head.find(key);
    return at == std::string::npos ? -1 : std::atol(head.c_str() + at + key.size());
}

std::string metrics_now() {
    static char text[HTTP_REPLY_MAX];
    const int n = metrics_text(text, int(sizeof text), 0);
    return n < 0 ? std::string() : std::string(text, size_t(n));
}

struct HttpCase {
    const char* what;
    std::string request;
    const char* status_line;
    bool has_body;
};

const HttpCase kRequests[] = {
    {"metrics", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", true},
    {"metrics over HTTP/1.0, bare line feeds", "GET /metrics HTTP/1.0\n\n", "HTTP/1.1 200 OK", true},
    {"metrics with a query", "GET /metrics?name[]=x HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", true},
    {"HEAD of the metrics", "HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", false},
    {"health", "GET /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", true},
    {"HEAD of the health", "HEAD /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", false},
    {"the root", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", true},
    {"a longer path", "GET /healthzz HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", true},
    {"a shorter path", "GET /metric HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", true},
    {"HEAD of another path", "HEAD /x HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", false},
    {"POST", "POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", true},
    {"methods have case", "get /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", true},
    {"a longer method", "GETS /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", true},
    {"no version", "GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
    {"HTTP/2", "GET /metrics HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
    {"two spaces", "GET  /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
    {"no method", " /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
    {"nothing but the blank line", "\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
};

TEST(MetricsHttp, StatusOfEachRequest) {
    for (const HttpCase& c : kRequests) {
        SCOPED_TRACE(c.what);
        const Reply r = answer(c.request);
        EXPECT_EQ(c.status_line, r.status_line);
        EXPECT_NE(std::string::npos, r.head.find("\r\nConnection: close\r\n"));
        if (c.has_body) {
            EXPECT_EQ(long(r.body.size()), content_length(r.head));
            EXPECT_FALSE(r.body.empty());
        } else {
            EXPECT_EQ("", r.body);
            EXPECT_GT(content_length(r.head), 0);   // the length that GET would have had
        }
        if (std::string(c.status_line).find("405") != std::string::npos) {
            EXPECT_NE(std::string::npos, r.head.find("\r\nAllow: GET, HEAD\r\n"));
        }
    }
}

TEST(MetricsHttp, TheMetricsReplyIsTheExpositionTextAsPrometheusAsksForIt) {
    sMetrics.relayed_datagrams = 12345;
    const Reply r = answer("GET /metrics HTTP/1.1\r\n\r\n");
    EXPECT_NE(std::string::npos, r.head.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"));
    EXPECT_EQ(metrics_now(), r.body);
    EXPECT_NE(std::string::npos, r.body.find("\nzan_relayed_datagrams_total 12345\n"));
    EXPECT_EQ("ok\n", answer("GET /healthz HTTP/1.1\r\n\r\n").body);
    sMetrics = {};
}

TEST(MetricsText, ABufferTooSmallIsRefusedNotCut) {
    const std::string whole = metrics_now();
    ASSERT_FALSE(whole.empty());
    static char text[HTTP_REPLY_MAX];
    EXPECT_EQ(int(whole.size()), metrics_text(text, int(whole.size()) + 1, 0));   // room for snprintf's NUL
    EXPECT_EQ(-1, metrics_text(text, int(whole.size()), 0));
    EXPECT_EQ(-1, metrics_text(text, 40, 0));
}

// Which connection makes room for a new one, at time stamps set by hand: a reply already out goes
// first, then the one silent longest, then the one that sent least; slots not eligible (another
// source's, when one source is at its share) and free slots never.
TEST(MetricsConnections, TheOneThatSentLeastForLongestMakesRoom) {
    constexpr uint64_t S = 1'000'000'000;
    const struct {
        const char* what;
        std::vector<ConnLoad> conns;
        int chosen;
    } cases[] = {
        {"the silent longest",
         {{CONN_READING, 5 * S, 10, true}, {CONN_READING, 2 * S, 10, true}, {CONN_WRITING, 4 * S, 30, true}},
         1},
        {"equally silent: the one that sent least",
         {{CONN_READING, 2 * S, 9, true}, {CONN_READING, 2 * S, 0, true}, {CONN_READING, 2 * S, 3, true}},
         1},
        {"all alike: the first", {{CONN_READING, 2 * S, 0, true}, {CONN_READING, 2 * S, 0, true}}, 0},
        {"a slow reader of its reply is silent too",
         {{CONN_READING, 6 * S, 1, true}, {CONN_WRITING, 3 * S, 40, true}},
         1},
        {"a reply that is out goes before any silence",
         {{CONN_READING, 1 * S, 0, true}, {CONN_DRAINING, 9 * S, 40, true}, {CONN_DRAINING, 8 * S, 40, true}},
         2},
        {"only the eligible",
         {{CONN_READING, 1 * S, 0, false}, {CONN_DRAINING, 1 * S, 0, false}, {CONN_READING, 7 * S, 50, true}},
         2},
        {"free slots never", {{CONN_FREE, 0, 0, true}, {CONN_READING, 3 * S, 5, true}}, 1},
        {"none eligible", {{CONN_READING, 1 * S, 0, false}, {CONN_FREE, 0, 0, true}}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.chosen, conn_to_close(c.conns.data(), int(c.conns.size())));
    }
}

}   // namespace
