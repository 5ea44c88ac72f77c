// The metrics listener's replies, straight from request heads: which status each request gets, that
// every reply's length header tells the truth, and that the exposition text refuses a buffer it does
// not fit instead of cutting it. The real listener is driven by curl in the black-box tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "metrics.h"

namespace {

struct Reply {
    std::string status_line, head, body;
};

Reply answer(const std::string& request) {
    static char out[HTTP_REPLY_MAX];
    const int n = http_reply(reinterpret_cast<const uint8_t*>(request.data()), int(request.size()), out, int(sizeof out));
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
    const int n = metrics_text(text, int(sizeof text));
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
    EXPECT_EQ(int(whole.size()), metrics_text(text, int(whole.size()) + 1));   // room for snprintf's NUL
    EXPECT_EQ(-1, metrics_text(text, int(whole.size())));
    EXPECT_EQ(-1, metrics_text(text, 40));
}

}  // namespace
