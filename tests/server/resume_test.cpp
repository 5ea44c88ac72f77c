// RESUME_PAIR driven through handle_request and expire_waiters at time stamps set by hand: the two
// asks of a pair that a restart lost make it again with its session and sides; asks that are not of
// one pair wait apart; repeats, expiry, full tables, bad asks and the limit on sessions tried.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "source_limits.h"
#include "table_fixture.h"

using namespace zan::protocol;

namespace {

constexpr uint32_t kSession = 0x0a1b2c3d;
constexpr Build kBuild = {7, 0x77};
const PeerAddress kA = v4("10.0.0.1", 5001);
const PeerAddress kB = v6("2001:db8::2", 5002);
const PeerAddress kC = v4("10.0.0.3", 5003);

struct Ask {
    uint32_t token;
    PeerAddress from;
    uint32_t session = kSession;
    uint8_t side = 0;
    std::string code = "KM7QX2";
    Build build = kBuild;
    std::string name = "tester";
};

class ResumeTable : public TablesFixture {
protected:
    std::vector<FakeSend> ask(const Ask& a) {
        RequestFields f;
        f.build = a.build;
        f.code = a.code;
        f.name = a.name;
        Bytes r = request_bytes(RESUME_PAIR, a.token, f);
        put32(r.data() + RES_AT_SESSION, a.session);
        r[RES_AT_SIDE] = a.side;
        fake_sent.clear();
        handle_request(r.data(), int(r.size()), a.from);
        return fake_sent;
    }
    void open_room_at(const PeerAddress& from) {
        Bytes r = request_bytes(OPEN_ROOM, 11, {});
        handle_request(r.data(), int(r.size()), from);
    }
    static int waiting_asks() {
        int n = 0;
        for (int i = 0; i < sOpt.max_waiting; i++) n += sWait[i].in_use && sWait[i].kind == RESUME_PAIR ? 1 : 0;
        return n;
    }
};

void expect_waiting(const std::vector<FakeSend>& out, const PeerAddress& to, uint32_t token, const std::string& code) {
    ASSERT_EQ(1u, out.size());
    const Bytes& b = out[0].bytes;
    ASSERT_EQ(size_t(WAITING_LEN), b.size());
    EXPECT_EQ(WAITING, b[AT_TYPE]);
    EXPECT_EQ(token, get32(b.data() + AT_TOKEN));
    EXPECT_EQ(code, text_at(b, WAIT_AT_CODE, CODE_LEN));
    EXPECT_EQ(1u, get32(b.data() + WAIT_AT_POSITION));
    EXPECT_TRUE(sent_to(out[0], to));
}

void expect_full(const std::vector<FakeSend>& out, const PeerAddress& to, uint32_t token) {
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(ERROR, out[0].bytes[AT_TYPE]);
    EXPECT_EQ(ERR_FULL, out[0].bytes[ERR_AT_CODE]);
    EXPECT_EQ(token, get32(out[0].bytes.data() + AT_TOKEN));
    EXPECT_TRUE(sent_to(out[0], to));
}

// Whichever side asks first, the pair comes back as it was: side 0 hears first, each game gets its
// own ask's token and side, the session and code of the asks, and the other's address and name.
TEST_F(ResumeTable, TwoAsksOfOnePairMakeItAgain) {
    for (uint8_t first_side : {uint8_t(0), uint8_t(1)}) {
        SCOPED_TRACE(int(first_side));
        clear_tables();
        sMetrics = {};
        sStatPairs = 0;
        fake_now = 50 * NS_PER_S;
        expect_waiting(ask({11, kA, kSession, first_side, "KM7QX2", kBuild, "ada"}), kA, 11, "KM7QX2");
        EXPECT_EQ(1, waiting_asks());
        fake_now += NS_PER_S;
        const std::vector<FakeSend> out = ask({22, kB, kSession, uint8_t(1 - first_side), "KM7QX2", kBuild, "bo"});
        ASSERT_EQ(2u, out.size());
        EXPECT_EQ(0, waiting_asks());
        ASSERT_EQ(1, pairs_in_use());
        for (int side = 0; side < 2; side++) {
            SCOPED_TRACE(side);
            const bool is_a = side == first_side;
            const Bytes& b = out[size_t(side)].bytes;
            MatchedReply m{};
            ASSERT_EQ(0, parse_match(b.data(), int(b.size()), &m));
            EXPECT_TRUE(sent_to(out[size_t(side)], is_a ? kA : kB));
            EXPECT_EQ(is_a ? 11u : 22u, m.token);
            EXPECT_EQ(side, m.side);
            EXPECT_EQ(kSession, m.session);
            EXPECT_EQ(1, m.relay);
            EXPECT_STREQ(is_a ? "bo" : "ada", m.player_name);
            EXPECT_STREQ("KM7QX2", m.room_code);
            EXPECT_EQ(is_a ? 6 : 4, m.public_ep.b[EP_AT_FAMILY]);   // the other game, as seen now
        }
        EXPECT_EQ(1u, sMetrics.pairs_resumed);
        EXPECT_EQ(1u, sStatPairs) << "a pair made again is one of the pairs made";

        // The relay works again, and each side's repeat gets its MATCHED.
        fake_sent.clear();
        const uint8_t g[3] = {1, 2, 3};
        relay_datagram(g, 3, kA);
        ASSERT_EQ(1u, fake_sent.size());
        EXPECT_TRUE(sent_to(fake_sent[0], kB));
        const std::vector<FakeSend> again = ask({22, kB, kSession, uint8_t(1 - first_side)});
        ASSERT_EQ(1u, again.size());
        EXPECT_EQ(MATCHED, again[0].bytes[AT_TYPE]);
    }
}

// Two asks are of one pair only with the same session, build and code, and the two sides.
TEST_F(ResumeTable, AsksThatAreNotOfOnePairWaitApart) {
    struct Case {
        const char* what;
        Ask second;
    };
    const Case cases[] = {
        {"another session", {22, kB, kSession + 1, 1}},
        {"the same side", {22, kB, kSession, 0}},
        {"another build", {22, kB, kSession, 1, "KM7QX2", {7, 0x78}}},
        {"another code", {22, kB, kSession, 1, "KM7QX3"}},
        {"no code: a quick match's pair", {22, kB, kSession, 1, ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clear_tables();
        expect_waiting(ask({11, kA, kSession, 0}), kA, 11, "KM7QX2");
        expect_waiting(ask(c.second), kB, 22, c.second.code);
        EXPECT_EQ(2, waiting_asks());
        EXPECT_EQ(0, pairs_in_use());
    }
}

// A repeated ask renews its entry; an ask silent for longer than the wait time-out is forgotten like
// any waiting game, and a later ask of the other side then waits alone.
TEST_F(ResumeTable, RepeatRenewsAndSilenceExpires) {
    fake_now = 1 * NS_PER_S;
    expect_waiting(ask({11, kA}), kA, 11, "KM7QX2");
    fake_now = 9 * NS_PER_S;
    expect_waiting(ask({11, kA}), kA, 11, "KM7QX2");
    EXPECT_EQ(1, waiting_asks());
    expire_waiters(19 * NS_PER_S);   // silent for exactly the time-out
    EXPECT_EQ(1, waiting_asks());
    expire_waiters(19 * NS_PER_S + 1);
    EXPECT_EQ(0, waiting_asks());
    fake_now = 20 * NS_PER_S;
    expect_waiting(ask({22, kB, kSession, 1}), kB, 22, "KM7QX2");
    EXPECT_EQ(0, pairs_in_use());

    // The same game asking for another pair gives the first ask up.
    expect_waiting(ask({22, kB, kSession + 5, 1}), kB, 22, "KM7QX2");
    EXPECT_EQ(1, waiting_asks());
}

// An ask without a session, with a side other than 0 and 1, or with a code that no MATCHED carries
// names no pair: dropped, nothing changes.
TEST_F(ResumeTable, AskThatNamesNoPairIsDropped) {
    open_room_at(kA);
    struct Case {
        const char* what;
        Ask ask;
    };
    const Case bad[] = {
        {"session 0", {11, kA, 0, 0}},
        {"side 2", {11, kA, kSession, 2}},
        {"side 255", {11, kA, kSession, 255}},
        {"a code in small letters", {11, kA, kSession, 0, "km7qx2"}},
        {"a code of five characters", {11, kA, kSession, 0, "KM7QX"}},
        {"a code of seven characters", {11, kA, kSession, 0, "KM7QX2A"}},
        {"a code with an O", {11, kA, kSession, 0, "KM7QXO"}},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(ask(c.ask).empty());
        EXPECT_EQ(1, waiters_in_use()) << "the room at that address stays";
    }
    EXPECT_EQ(std::size(bad), sMetrics.ignored[IGNORED_BAD_RESUME]);
}

// Full tables refuse as a join is refused, and the ask that waits stays for a later try.
TEST_F(ResumeTable, FullTablesRefuseTheNewcomer) {
    resize(2, 1);
    const PeerAddress kD = v4("10.0.0.4", 5004);
    expect_waiting(ask({11, kA, kSession + 1, 0}), kA, 11, "KM7QX2");
    expect_waiting(ask({12, kC, kSession + 1, 1, "AAAAAA"}), kC, 12, "AAAAAA");
    expect_full(ask({13, kB, kSession, 0}), kB, 13);   // no waiting entry left
    EXPECT_EQ(2, waiting_asks());

    clear_tables();   // one pair entry, taken by another pair
    expect_waiting(ask({11, kA, kSession + 1, 0}), kA, 11, "KM7QX2");
    ASSERT_EQ(2u, ask({12, kC, kSession + 1, 1}).size());
    expect_waiting(ask({13, kB, kSession, 0}), kB, 13, "KM7QX2");
    expect_full(ask({14, kD, kSession, 1}), kD, 14);
    EXPECT_EQ(1, waiting_asks());
    EXPECT_EQ(1, pairs_in_use());
    pair_release(sPair[0]);
    EXPECT_EQ(2u, ask({14, kD, kSession, 1}).size()) << "the next try, once a pair is free";
}

// The limit on sessions tried: a source that tries new sessions past its bucket gets no reply and
// changes nothing, a game's repeat of its own ask is free, and the bucket refills at its rate.
TEST_F(ResumeTable, SourceTriesSessionsAtItsRateOnly) {
    resize(64, 4);
    sOpt.limits = DEFAULT_SOURCE_LIMITS;
    sOpt.limits.table = 1024;
    sOpt.limits.entries = 0;   // the other limits out of the way
    sOpt.limits.errors = 0;
    ASSERT_EQ(0, alloc_sources());
    const uint32_t burst = 4 * DEFAULT_SOURCE_LIMITS.resumes;
    fake_now = 100 * NS_PER_S;
    uint32_t tried = 0;
    for (uint32_t k = 1; k <= burst + 5 && !ask({11, kA, k, 0}).empty(); k++) tried++;
    EXPECT_EQ(burst, tried);
    EXPECT_EQ(1u, sLimitDrops.resumes);
    const Waiter before = sWait[0];
    EXPECT_TRUE(ask({11, kA, 999, 0}).empty());
    EXPECT_EQ(0, std::memcmp(&before, &sWait[0], sizeof before)) << "a dropped ask changes nothing";
    expect_waiting(ask({11, kA, burst, 0}), kA, 11, "KM7QX2");   // its own ask again: free
    const PeerAddress other_port = v4("10.0.0.1", 6000);         // the same source
    EXPECT_TRUE(ask({12, other_port, 5000, 1}).empty());
    expect_waiting(ask({13, kB, 1000, 0}), kB, 13, "KM7QX2");   // another source is not limited
    fake_now += NS_PER_S / DEFAULT_SOURCE_LIMITS.resumes;       // one try's worth later
    expect_waiting(ask({12, other_port, 5000, 1}), other_port, 12, "KM7QX2");
    EXPECT_TRUE(ask({12, other_port, 5001, 1}).empty());
    free_sources();
}

}   // namespace
