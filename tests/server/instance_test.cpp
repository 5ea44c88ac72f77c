// A server as instance K of a fleet of N (--instance K/N): the codes it opens lie in its own slots,
// each of them equally likely and from one draw; a JOIN_ROOM for another instance's code is told
// ERR_NO_ROOM and counted as misrouted; and a source's failed joins are divided among the fleet.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/slots.h"
#include "source_limits.h"
#include "table_fixture.h"

using namespace zan::protocol;

namespace {

const PeerAddress kA = v4("10.0.0.1", 5001);
const PeerAddress kB = v4("10.0.0.2", 5002);

class Instance : public TablesFixture {
protected:
    void TearDown() override {
        free_sources();
        TablesFixture::TearDown();
    }
    std::vector<FakeSend> request(uint8_t type, uint32_t token, const PeerAddress& from, const std::string& code = "") {
        fake_sent.clear();
        RequestFields f;
        f.code = code;
        const std::vector<uint8_t> r = request_bytes(type, token, f);
        handle_request(r.data(), int(r.size()), from);
        return fake_sent;
    }
    std::string open(uint32_t token, const PeerAddress& from) {
        const std::vector<FakeSend> out = request(OPEN_ROOM, token, from);
        if (out.size() != 1 || out[0].bytes[AT_TYPE] != WAITING) return "";
        return text_at(out[0].bytes, WAIT_AT_CODE, CODE_LEN);
    }
    // The eight bytes of one draw: v (little-endian), then the four characters' bytes.
    static void script(uint32_t v, std::vector<uint8_t> chars = {0, 1, 2, 3}) {
        for (int i = 0; i < 4; i++) fake_random.push_back(uint8_t(v >> (8 * i)));
        fake_random.insert(fake_random.end(), chars.begin(), chars.end());
    }
    static void be(uint32_t k, uint32_t n) {
        sOpt.instance = k;
        sOpt.instances = n;
    }
};

// Slot = the instance's first slot + v mod its count, from the first four bytes; the other
// characters from the low five bits of the next four.
TEST_F(Instance, CodesComeFromTheInstancesOwnSlots) {
    const struct {
        const char* what;
        uint32_t k, n, v;
        const char* code;
    } cases[] = {
        {"3 of 8: its first slot, 384", 3, 8, 0, "NAABCD"},
        {"3 of 8: its last slot, 511", 3, 8, 127, "R9ABCD"},
        {"3 of 8: v wraps round its 128 slots", 3, 8, 128 + 5, "NFABCD"},
        {"1023 of 1024: slot 1023 alone", 1023, 1024, 77, "99ABCD"},
        {"1 of 3: slots 341 to 681", 1, 3, 340, "XKABCD"},
        {"0 of 2: the first half", 0, 2, 511, "R9ABCD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clear_tables();
        be(c.k, c.n);
        fake_random.clear();
        script(c.v);
        EXPECT_EQ(open(9, kA), c.code);
        EXPECT_TRUE(fake_random.empty()) << "one draw of eight bytes";
    }
}

// v in the uneven tail of 2^32 would favour the first slots: it is drawn again, eight fresh bytes.
TEST_F(Instance, TheUnevenTailIsDrawnAgain) {
    be(1, 3);                               // 341 slots; 2^32 mod 341 = 4
    script(UINT32_MAX);                     // one of the four values of the tail
    script(UINT32_MAX - 4, {4, 5, 6, 7});   // the last value of whole rounds: the last slot, 681
    EXPECT_EQ(open(9, kA), "XKEFGH");
    EXPECT_TRUE(fake_random.empty());
}

TEST_F(Instance, ACodeInUseIsDrawnAgain) {
    be(2, 4);   // slots 512 to 767
    script(0);
    script(0);
    script(1);
    EXPECT_EQ(open(1, kA), "SAABCD");
    EXPECT_EQ(open(2, kB), "SBABCD");
    EXPECT_TRUE(fake_random.empty());
}

// The only instance draws six bytes, one a character, as a server alone always has.
TEST_F(Instance, ZeroOfOneDrawsAsAServerAlone) {
    be(0, 1);
    fake_random = {0x20, 0xFF, 0x07, 0x48, 0x89, 0x17};
    EXPECT_EQ(open(7, kA), "A9HJKZ");
    EXPECT_TRUE(fake_random.empty());
}

TEST_F(Instance, AJoinForAnotherInstancesCodeIsMisrouted) {
    be(3, 8);
    sOpt.verbose = 1;
    const struct {
        const char* what;
        const char* code;
        uint64_t misrouted;
        const char* line;
    } cases[] = {
        {"instance 2's slot", "MAAAAA", 1, "zan-server: a JOIN_ROOM for MAAAAA, a code of instance 2 of 8\n"},
        {"instance 4's slot, small letters", "saaaaa", 1,
         "zan-server: a JOIN_ROOM for SAAAAA, a code of instance 4 of 8\n"},
        {"its own slot, no such room", "NAAAAA", 0, ""},
        {"no code at all", "I0I0I0", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sMetrics.misrouted = 0;
        testing::internal::CaptureStderr();
        const std::vector<FakeSend> out = request(JOIN_ROOM, 5, kB, c.code);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].bytes[AT_TYPE], ERROR);
        EXPECT_EQ(out[0].bytes[ERR_AT_CODE], ERR_NO_ROOM);
        EXPECT_EQ(sMetrics.misrouted, c.misrouted);
    }
}

// 8 failed joins a second on one server are 2 on each of 4 instances, in bursts of 8; never below 1.
TEST_F(Instance, FailedJoinsAreDividedAmongTheFleet) {
    const struct { uint32_t joins, n, answered; } cases[] = {{8, 1, 32}, {8, 4, 8}, {8, 16, 4}, {5, 1024, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.joins) + " over " + std::to_string(c.n));
        free_sources();
        sOpt.limits = DEFAULT_SOURCE_LIMITS;
        sOpt.limits.failed_joins = c.joins;
        sOpt.limits.errors = 0;   // every refusal sent, so that only the join limit counts
        be(0, c.n);
        ASSERT_EQ(alloc_sources(), 0);
        uint32_t answered = 0;
        for (int i = 0; i < 40; i++) answered += request(JOIN_ROOM, 5, kB, "NOROOM").empty() ? 0u : 1u;
        EXPECT_EQ(answered, c.answered);
    }
}

}   // namespace

namespace {

// A draining server: no new room or quick match, the next repeat of a queued quick match gives it
// up, open rooms stay joinable and repeatable, and once nothing is left the loop may stop.
class Draining : public Instance {
protected:
    void TearDown() override {
        sDrain.store(0);
        Instance::TearDown();
    }
};

TEST_F(Draining, RefusesNewWorkAndKeepsWhatItHas) {
    const PeerAddress kC = v4("10.0.0.3", 5003), kD = v4("10.0.0.4", 5004);
    const std::string code = open(1, kA);
    ASSERT_EQ(code.size(), 6u);
    ASSERT_EQ(request(QUICK_MATCH, 2, kB).at(0).bytes[AT_TYPE], WAITING);
    EXPECT_EQ(drain_done(), 0) << "not draining";
    sDrain.store(1);
    EXPECT_EQ(drain_done(), 0);
    const struct {
        const char* what;
        uint8_t type;
        uint32_t token;
        PeerAddress from;
        std::string code;
        uint8_t reply;
        uint8_t error;
    } steps[] = {
        {"a new room", OPEN_ROOM, 3, kC, "", ERROR, ERR_FULL},
        {"a new quick match", QUICK_MATCH, 4, kD, "", ERROR, ERR_FULL},
        {"the open room's repeat", OPEN_ROOM, 1, kA, "", WAITING, 0},
        {"the queued quick match's repeat", QUICK_MATCH, 2, kB, "", ERROR, ERR_FULL},
        {"... which gave up its place", QUICK_MATCH, 2, kB, "", ERROR, ERR_FULL},
        {"a join of the open room", JOIN_ROOM, 5, kC, code, MATCHED, 0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        const std::vector<FakeSend> out = request(s.type, s.token, s.from, s.code);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back().bytes[AT_TYPE], s.reply);
        if (s.reply == ERROR) {
            EXPECT_EQ(out.back().bytes[ERR_AT_CODE], s.error);
        }
    }
    EXPECT_EQ(waiters_in_use(), 0);
    EXPECT_EQ(pairs_in_use(), 1);
    EXPECT_EQ(drain_done(), 0) << "a pair is left";
    request(LEAVE, 5, kC);
    EXPECT_EQ(pairs_in_use(), 0);
    EXPECT_EQ(drain_done(), 1);
}

TEST(DrainRequest, PostOnTheMetricsListenerAlone) {
    sDrain.store(0);
    const struct {
        const char* head;
        const char* status;
        int draining;
    } cases[] = {
        {"GET /drain HTTP/1.1\r\n\r\n", "HTTP/1.1 405", 0},
        {"HEAD /drain HTTP/1.0\r\n\r\n", "HTTP/1.1 405", 0},
        {"POST /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405", 0},
        {"POST /drainage HTTP/1.1\r\n\r\n", "HTTP/1.1 404", 0},
        {"POST /drain HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 200", 1},
        {"POST /drain?now HTTP/1.0\r\n\r\n", "HTTP/1.1 200", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        sDrain.store(0);
        char out[HTTP_REPLY_MAX];
        const int n =
            http_reply(reinterpret_cast<const uint8_t*>(c.head), int(std::strlen(c.head)), out, sizeof out, 0);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(out, size_t(n)).substr(0, 12), c.status);
        EXPECT_EQ(sDrain.load(), c.draining);
        static char text[HTTP_REPLY_MAX];
        const int len = metrics_text(text, sizeof text, 0);
        ASSERT_GT(len, 0);
        EXPECT_NE(std::string(text, size_t(len)).find(std::string("\nzan_draining ") + char('0' + c.draining) + "\n"),
                  std::string::npos);
    }
    sDrain.store(0);
}

}   // namespace
