// The per-source limits with time stamps set by hand: each limit at its boundary, its refill, the
// grouping of addresses into sources, forgetting when the table is full of sources, the switches,
// the verbose line's pace, and the server's own addresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "fake_sys.h"
#include "loop.h"
#include "own_address.h"
#include "source_limits.h"
#include "table_fixture.h"

using namespace zan::protocol;

namespace {

SourceRef src(const PeerAddress& a) { return source_ref(a.value); }

class Limits : public TablesFixture {
protected:
    void SetUp() override {
        TablesFixture::SetUp();
        sOpt.limits = DEFAULT_SOURCE_LIMITS;
        sOpt.limits.table = 1024;
        ASSERT_EQ(0, alloc_sources());
        sReplyBudget = {};
    }
    void TearDown() override {
        free_sources();
        TablesFixture::TearDown();
    }
    // Restarts the table with the options as the test has set them.
    void restart() { ASSERT_EQ(0, alloc_sources()); }

    // Failed joins: how many in a row the source may have at t before a JOIN_ROOM is dropped.
    static int failed_joins_allowed(const PeerAddress& a, uint64_t t, int most = 1000) {
        int n = 0;
        while (n < most && limit_join(src(a), t)) {
            limit_join_failed(src(a), t);
            n++;
        }
        return n;
    }
    static int errors_allowed(const PeerAddress& a, uint64_t t, int most = 1000) {
        int n = 0;
        while (n < most && limit_error(src(a), t)) n++;
        return n;
    }
    static int takes_allowed(const PeerAddress& a, uint64_t t, int most = 1000) {
        int n = 0;
        while (n < most && limit_take_waiting(src(a), t)) n++;
        return n;
    }
    static int pairs_allowed(const PeerAddress& a, const PeerAddress& b, uint64_t t, int most = 1000) {
        int n = 0;
        while (n < most && limit_pair(src(a), t)) {
            limit_pair_made(src(a), src(b), t);
            n++;
        }
        return n;
    }
};

constexpr uint64_t kT0 = 1000 * NS_PER_S;   // any time stamp well after the clock's start
constexpr uint64_t kMs = 1'000'000;

// Buckets: the burst at one instant, what a wait just short of one event's cost brings (nothing),
// what exactly that cost brings (one), and what a long pause brings (the burst, not more).
TEST_F(Limits, FailedJoinsBurstThenRefill) {
    const PeerAddress a = v4("10.0.0.1", 5000);
    EXPECT_EQ(20, failed_joins_allowed(a, kT0));
    EXPECT_EQ(1u, sLimitDrops.failed_joins);
    EXPECT_EQ(0, failed_joins_allowed(a, kT0 + 200 * kMs - 1));
    EXPECT_EQ(1, failed_joins_allowed(a, kT0 + 200 * kMs));
    EXPECT_EQ(20, failed_joins_allowed(a, kT0 + 3600 * NS_PER_S));
    // Joins that find their room cost nothing: the check alone does not charge.
    for (int i = 0; i < 100; i++) EXPECT_EQ(1, limit_join(src(a), kT0 + 7200 * NS_PER_S));
}

TEST_F(Limits, ErrorsBurstThenRefill) {
    const PeerAddress a = v4("10.0.0.1", 5000);
    EXPECT_EQ(20, errors_allowed(a, kT0));
    EXPECT_EQ(1u, sLimitDrops.errors);
    EXPECT_EQ(0, errors_allowed(a, kT0 + 100 * kMs - 1));
    EXPECT_EQ(1, errors_allowed(a, kT0 + 100 * kMs));
    EXPECT_EQ(10, errors_allowed(a, kT0 + 1100 * kMs));
    EXPECT_EQ(20, errors_allowed(a, kT0 + 60 * NS_PER_S));
}

// The whole server's budget for ERRORs: one second's worth at once, then what the time since earns,
// exactly (10 ms for an 80-byte ERROR at 8000 bytes a second); a clock that seems to go back earns
// nothing; 0 is no budget.
TEST_F(Limits, ReplyBudgetBurstThenRefill) {
    sOpt.reply_budget = 8000;
    auto allowed = [](uint64_t t) {
        int n = 0;
        while (n < 10000 && limit_reply_budget(ERROR_LEN, t)) n++;
        return n;
    };
    EXPECT_EQ(100, allowed(kT0));
    EXPECT_EQ(1u, sLimitDrops.reply_budget);
    EXPECT_EQ(0, allowed(kT0 + 10 * kMs - 1));
    EXPECT_EQ(1, allowed(kT0 + 10 * kMs));
    EXPECT_EQ(0, allowed(kT0 + 5 * kMs));
    EXPECT_EQ(50, allowed(kT0 + 510 * kMs));
    EXPECT_EQ(100, allowed(kT0 + 3600 * NS_PER_S));
    sOpt.reply_budget = 0;
    EXPECT_EQ(10000, allowed(kT0 + 3600 * NS_PER_S));
}

TEST_F(Limits, PairsAMinute) {
    const PeerAddress a = v4("10.0.0.1", 5000), b = v4("10.0.0.2", 5000);
    EXPECT_EQ(30, pairs_allowed(a, b, kT0));
    // Both sides paid: b, which was only ever the other side, has nothing left either.
    EXPECT_EQ(0, limit_pair(src(b), kT0));
    EXPECT_EQ(0, pairs_allowed(a, b, kT0 + 2 * NS_PER_S - 1));
    EXPECT_EQ(1, pairs_allowed(a, b, kT0 + 2 * NS_PER_S));
    // With no pair left this minute, the source cannot take a waiting entry either.
    EXPECT_EQ(0, takes_allowed(a, kT0 + 2 * NS_PER_S));
    EXPECT_EQ(30, pairs_allowed(a, b, kT0 + 62 * NS_PER_S));   // full again a minute after the last
}

// Sides of pairs held at once: 64 by default, a pair of two of the source's own ports holds two;
// at the share neither a new pair nor a waiting entry is allowed, and a released pair gives it back.
TEST_F(Limits, PairSidesHeldAtOnce) {
    const PeerAddress a = v4("10.0.0.1", 5000), a2 = v4("10.0.0.1", 5001);
    sOpt.limits.pairs = 0;   // the rate out of the way
    restart();
    for (uint16_t i = 0; i < 31; i++) {
        const PeerAddress other = v4("10.0.1.1", uint16_t(6000 + i));
        limit_hold_pair(src(a), src(other), kT0);
    }
    for (int i = 0; i < 16; i++) limit_hold_pair(src(a), src(a2), kT0);   // 31 + 32 sides
    EXPECT_EQ(1, limit_pair(src(a), kT0));
    EXPECT_EQ(1, takes_allowed(a, kT0, 1));
    limit_hold_pair(src(a), src(a2), kT0);   // 65
    EXPECT_EQ(0, limit_pair(src(a), kT0));
    EXPECT_EQ(0, takes_allowed(a, kT0));
    EXPECT_EQ(2u, sLimitDrops.sides);
    limit_release_pair(src(a), src(a2));   // 63
    EXPECT_EQ(1, limit_pair(src(a), kT0));
    const PeerAddress b = v4("10.0.0.2", 5000);
    EXPECT_EQ(1, limit_pair(src(b), kT0));   // another source is not touched
}

// The side that waited pays without being asked; an empty bucket goes at most one pair into debt.
TEST_F(Limits, PairsChargedUnaskedGoOnlyOnePairIntoDebt) {
    const PeerAddress waiter = v4("10.0.0.1", 5000);
    for (int i = 0; i < 500; i++) {
        const PeerAddress other = v4("10.0.1.1", uint16_t(6000 + i));
        limit_pair_made(src(waiter), src(other), kT0);
    }
    EXPECT_EQ(0, limit_pair(src(waiter), kT0 + 4 * NS_PER_S - 1));
    EXPECT_EQ(1, limit_pair(src(waiter), kT0 + 4 * NS_PER_S));
}

// Entries taken a second, whether or not they are still held: a new game every time (each giving
// its entry back) runs out after the burst of 40 and gets one more per 100 ms.
TEST_F(Limits, WaitingEntriesTakenASecond) {
    const PeerAddress a = v4("10.0.0.1", 5000);
    auto churn = [&](uint64_t t) {
        int n = 0;
        while (n < 1000 && limit_take_waiting(src(a), t)) {
            limit_release_waiting(src(a));
            n++;
        }
        return n;
    };
    EXPECT_EQ(40, churn(kT0));
    EXPECT_EQ(1u, sLimitDrops.entries);
    EXPECT_EQ(0, churn(kT0 + 100 * kMs - 1));
    EXPECT_EQ(1, churn(kT0 + 100 * kMs));
    EXPECT_EQ(40, churn(kT0 + 60 * NS_PER_S));
}

TEST_F(Limits, WaitingEntriesHeldAtOnce) {
    const PeerAddress a = v4("10.0.0.1", 5000), other = v4("10.0.0.2", 5000);
    EXPECT_EQ(32, takes_allowed(a, kT0));
    EXPECT_EQ(1u, sLimitDrops.waiting);
    EXPECT_EQ(32, takes_allowed(other, kT0));   // another source is not touched
    // Time does not help: only a release does.
    EXPECT_EQ(0, takes_allowed(a, kT0 + 3600 * NS_PER_S));
    limit_release_waiting(src(a));
    EXPECT_EQ(1, takes_allowed(a, kT0 + 3600 * NS_PER_S));
    for (int i = 0; i < 40; i++) limit_release_waiting(src(a));   // more releases than takes
    EXPECT_EQ(32, takes_allowed(a, kT0 + 3600 * NS_PER_S));
}

// Which addresses are one source: IPv4 by address (any port, also mapped into IPv6), IPv6 by /64.
TEST_F(Limits, SourcesAreIPv4AddressesAndIPv6Slash64s) {
    struct Case {
        const char* what;
        PeerAddress first, second;
        bool same;
    };
    const Case kCases[] = {
        {"IPv4, other port", v4("192.0.2.7", 1000), v4("192.0.2.7", 2000), true},
        {"IPv4, next address", v4("192.0.2.7", 1000), v4("192.0.2.8", 1000), false},
        {"IPv4 mapped into IPv6", v4("192.0.2.7", 1000), v6("::ffff:192.0.2.7", 3000), true},
        {"IPv6, same /64", v6("2001:db8:1:2::1", 1000), v6("2001:db8:1:2:ffff:ffff:ffff:fffe", 9), true},
        {"IPv6, next /64", v6("2001:db8:1:2::1", 1000), v6("2001:db8:1:3::1", 1000), false},
        {"IPv6 /64 of zeros is not every IPv4 address", v6("::5", 1000), v6("::ffff:192.0.2.8", 1000), false},
        {"IPv4 against IPv6 with the same bits", v4("0.0.0.1", 1000), v6("::1", 1000), false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        restart();
        EXPECT_EQ(32, takes_allowed(c.first, kT0));
        EXPECT_EQ(c.same ? 0 : 32, takes_allowed(c.second, kT0));
    }
}

// An entry is held by the source that its request named, which need not be its address's own (a
// ticket's player is one): taking, pairing and releasing count for that source alone, and the pair
// made from a waiting entry puts the side on the entry's source, not on its address's.
TEST_F(Limits, EntriesAreHeldByTheSourceTheyWereTakenFor) {
    const PeerAddress a = v4("10.0.0.1", 5000), b = v4("10.0.0.2", 5000), named = v4("10.9.9.9", 1);
    const SourceRef other = src(named);
    fake_now = kT0;
    WaiterKey key{QUICK_MATCH, a, 1, 1, 1, int64_t(kT0), &other};
    Waiter* w = waiter_take(key);
    ASSERT_NE(nullptr, w);
    ASSERT_NE(nullptr, limit_find(named.value));
    EXPECT_EQ(1u, limit_find(named.value)->waiting);
    EXPECT_TRUE(limit_find(a.value) == nullptr || limit_find(a.value)->waiting == 0);

    RequestFields f;
    f.build = {1, 1};
    const Bytes req = request_bytes(QUICK_MATCH, 2, f);
    Datagram d = received(req.data(), int(req.size()), b);
    make_pair(*w, d);
    ASSERT_EQ(1, pairs_in_use());
    EXPECT_EQ(0u, limit_find(named.value)->waiting);
    EXPECT_EQ(1u, limit_find(named.value)->sides);
    EXPECT_EQ(1u, limit_find(b.value)->sides);
    EXPECT_TRUE(limit_find(a.value) == nullptr || limit_find(a.value)->sides == 0);
    pair_release(sPair[0]);
    EXPECT_EQ(0u, limit_find(named.value)->sides);
    EXPECT_EQ(0u, limit_find(b.value)->sides);
}

// A table of 1024 sources facing a hundred thousand: every newcomer gets a record, so nobody is
// refused for want of one; a source that holds waiting entries keeps its record (and its count)
// against newcomers that hold nothing; a limited source that falls silent is forgotten, and then
// starts again with full buckets.
TEST_F(Limits, TableFullOfSources) {
    const PeerAddress holder = v4("10.0.0.1", 5000), limited = v4("10.0.0.2", 5000);
    EXPECT_EQ(32, takes_allowed(holder, kT0));
    EXPECT_EQ(20, failed_joins_allowed(limited, kT0));
    for (uint32_t i = 0; i < 100000; i++) {
        PeerAddress p = v4("10.0.0.0", 5000);
        sockaddr_in a;
        std::memcpy(&a, &p.addr, sizeof a);
        a.sin_addr.s_addr = htonl(0x0b000000u + i);   // 11.0.0.0 onwards
        std::memcpy(&p.addr, &a, sizeof a);
        p.value = peer_of(p.addr, p.addr_len);
        ASSERT_EQ(1, limit_join(src(p), kT0 + 1 + i)) << i;
        limit_join_failed(src(p), kT0 + 1 + i);
    }
    const uint64_t later = kT0 + 200000;   // far less than one failed join's refill
    EXPECT_EQ(0, takes_allowed(holder, later));
    EXPECT_EQ(20, failed_joins_allowed(limited, later));
}

// Every limit has its own switch, and one switch for them all leaves no table at all.
TEST_F(Limits, EachLimitSwitchesOff) {
    const PeerAddress a = v4("10.0.0.1", 5000), c = v4("10.0.0.3", 5000), d = v4("10.0.0.4", 5000);
    struct Case {
        const char* what;
        uint32_t SourceLimits::*field;
        int joins, errors, takes, pairs;   // allowed in a row at one instant (1000: no limit)
    };
    const Case kCases[] = {
        {"failed joins off", &SourceLimits::failed_joins, 1000, 20, 32, 30},
        {"waiting off", &SourceLimits::waiting, 20, 20, 40, 30},   // then the entries' burst holds
        {"entries off", &SourceLimits::entries, 20, 20, 32, 30},
        {"pairs off", &SourceLimits::pairs, 20, 20, 32, 1000},
        {"errors off", &SourceLimits::errors, 20, 1000, 32, 30},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.what);
        sOpt.limits = DEFAULT_SOURCE_LIMITS;
        sOpt.limits.*k.field = 0;
        restart();
        EXPECT_EQ(k.joins, failed_joins_allowed(a, kT0));
        EXPECT_EQ(k.errors, errors_allowed(a, kT0));
        EXPECT_EQ(k.takes, takes_allowed(a, kT0));
        EXPECT_EQ(k.pairs, pairs_allowed(c, d, kT0));
    }
    sOpt.limits = DEFAULT_SOURCE_LIMITS;
    sOpt.limits.on = 0;
    restart();
    EXPECT_EQ(nullptr, sSources);
    EXPECT_EQ(1000, failed_joins_allowed(a, kT0));
    EXPECT_EQ(1000, errors_allowed(a, kT0));
    EXPECT_EQ(1000, takes_allowed(a, kT0));
    EXPECT_EQ(1000, pairs_allowed(c, d, kT0));
}

// One line when a source is first limited, none for its further drops within the minute, one
// again after it; another source has a minute of its own. The drops are all counted.
TEST_F(Limits, OneVerboseLinePerSourceAMinute) {
    sOpt.verbose = 1;
    const PeerAddress a = v6("2001:db8:1:2::99", 5000), b = v4("10.0.0.2", 5000);
    testing::internal::CaptureStderr();
    errors_allowed(a, kT0);
    for (int i = 0; i < 50; i++) limit_error(src(a), kT0 + uint64_t(i) * NS_PER_S / 100);
    errors_allowed(b, kT0 + 1);
    errors_allowed(a, kT0 + 60 * NS_PER_S - 1);
    const std::string first = testing::internal::GetCapturedStderr();
    EXPECT_EQ(
        "zan-server: source 2001:db8:1:2::/64 limited (ERROR replies); more of its drops are counted, not shown, for a minute\n"
        "zan-server: source 10.0.0.2 limited (ERROR replies); more of its drops are counted, not shown, for a minute\n",
        first);
    EXPECT_EQ(1u + 50u - 4u + 1u + 1u, sLimitDrops.errors);   // 4 of the 50 refilled in time and went out
    testing::internal::CaptureStderr();
    errors_allowed(a, kT0 + 61 * NS_PER_S);
    errors_allowed(a, kT0 + 61 * NS_PER_S);
    const std::string second = testing::internal::GetCapturedStderr();
    EXPECT_EQ(1, std::count(second.begin(), second.end(), '\n'));
}

// The quiet minute after a line ends exactly a minute later: a drop at that very time stamp has a
// line again.
TEST_F(Limits, TheQuietMinuteEndsExactlyAMinuteAfterTheLine) {
    sOpt.verbose = 1;
    const PeerAddress a = v4("10.0.0.3", 5000);
    testing::internal::CaptureStderr();
    EXPECT_EQ(20, errors_allowed(a, kT0));                   // the 21st is dropped at kT0: a line
    EXPECT_EQ(20, errors_allowed(a, kT0 + 60 * NS_PER_S));   // the bucket is full again; the 21st: a line
    const std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_EQ(2, std::count(lines.begin(), lines.end(), '\n')) << lines;
}

// ---- The limits in the handlers: requests through handle_datagram, as the loop hands them over.

std::vector<uint8_t> make_request(uint8_t type, uint32_t token, uint32_t build, const std::string& code = "") {
    std::vector<uint8_t> r(REQUEST_LEN, 0);
    std::memcpy(r.data(), MAGIC, 4);
    r[AT_TYPE] = type;
    r[AT_VERSION] = PROTOCOL_VERSION;
    put32(r.data() + AT_TOKEN, token);
    put32(r.data() + REQ_AT_BUILD_LO, build);
    std::memcpy(r.data() + REQ_AT_ROOM_CODE, code.data(), std::min<size_t>(code.size(), 8));
    return r;
}

class LimitsInHandlers : public Limits {
protected:
    // One datagram from `from` at fake_now; what the server sent in answer.
    static std::vector<FakeSend> send(const std::vector<uint8_t>& d, const PeerAddress& from) {
        fake_sent.clear();
        handle_datagram(d.data(), int(d.size()), from.addr, from.addr_len);
        return fake_sent;
    }
    static std::vector<FakeSend> request(uint8_t type, uint32_t token, const PeerAddress& from, uint32_t build = 1,
                                         const std::string& code = "") {
        return send(make_request(type, token, build, code), from);
    }
    static int reply(const std::vector<FakeSend>& out) {
        if (out.empty()) return -1;
        const FakeSend& r = out.back();
        return r.bytes[AT_TYPE] == ERROR ? ERROR * 256 + r.bytes[ERR_AT_CODE] : r.bytes[AT_TYPE];
    }
};

// Past the burst a JOIN_ROOM gets no reply at all, not even for a code that exists; another source
// is still told "no room"; once the bucket refills the source is answered again.
TEST_F(LimitsInHandlers, FailedJoinsDropJoinsWithoutReply) {
    const PeerAddress guesser = v4("10.0.0.66", 5000), host = v4("10.0.0.1", 5000), other = v4("10.0.0.2", 5000);
    fake_now = kT0;
    const std::vector<FakeSend> opened = request(OPEN_ROOM, 1, host);
    ASSERT_EQ(WAITING, reply(opened));
    const std::string code = text_at(opened[0].bytes, WAIT_AT_CODE, CODE_LEN);
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(ERROR * 256 + ERR_NO_ROOM, reply(request(JOIN_ROOM, 100, guesser, 1, "IIIIII")));
    EXPECT_EQ(-1, reply(request(JOIN_ROOM, 100, guesser, 1, "IIIIII")));
    EXPECT_EQ(-1, reply(request(JOIN_ROOM, 100, guesser, 1, code)));
    EXPECT_EQ(ERROR * 256 + ERR_NO_ROOM, reply(request(JOIN_ROOM, 7, other, 1, "IIIIII")));
    fake_now = kT0 + 200 * kMs;
    EXPECT_EQ(MATCHED, reply(request(JOIN_ROOM, 100, guesser, 1, code)));
    EXPECT_EQ(2u, sLimitDrops.failed_joins);
}

// Every way out of the waiting table gives the source its share back: expiry, pairing (for both
// games), LEAVE, and giving up a room for another request. A missed one would shut the source out.
TEST_F(LimitsInHandlers, EveryReleaseGivesTheShareBack) {
    sOpt.limits.waiting = 2;
    const PeerAddress a = v4("10.0.0.1", 5000), a2 = v4("10.0.0.1", 5001), a3 = v4("10.0.0.1", 5002);
    const PeerAddress b = v4("10.0.0.2", 5000);
    enum Way { EXPIRY, JOINED, LEFT, OTHER_REQUEST };
    const struct {
        const char* what;
        Way way;
    } kCases[] = {
        {"expiry", EXPIRY},
        {"paired by a join", JOINED},
        {"LEAVE", LEFT},
        {"another request", OTHER_REQUEST},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        clear_tables();
        restart();
        fake_now = kT0;
        const std::vector<FakeSend> room = request(OPEN_ROOM, 1, a);
        ASSERT_EQ(WAITING, reply(room));
        ASSERT_EQ(WAITING, reply(request(OPEN_ROOM, 2, a2)));
        EXPECT_EQ(ERROR * 256 + ERR_FULL, reply(request(OPEN_ROOM, 3, a3)));
        switch (c.way) {
        case EXPIRY:
            expire_waiters(fake_now + 11 * NS_PER_S);
            break;
        case JOINED:
            EXPECT_EQ(MATCHED, reply(request(JOIN_ROOM, 9, b, 1, text_at(room[0].bytes, WAIT_AT_CODE, CODE_LEN))));
            break;
        case LEFT:
            request(LEAVE, 1, a);
            break;
        case OTHER_REQUEST:
            request(JOIN_ROOM, 1, a, 1, "IIIIII");
            break;
        }
        EXPECT_EQ(WAITING, reply(request(OPEN_ROOM, 4, a3)));
    }
}

// Every way a pair ends gives both sources their sides back: LEAVE, the idle time-out, and a new
// game at one of its addresses.
TEST_F(LimitsInHandlers, EveryPairEndGivesTheSidesBack) {
    sOpt.limits.pairs_held = 2;
    sOpt.limits.pairs = 0;
    const PeerAddress a1 = v4("10.0.0.1", 5001), a2 = v4("10.0.0.1", 5002), a3 = v4("10.0.0.1", 5003);
    const PeerAddress b = v4("10.0.0.2", 5000), c = v4("10.0.0.3", 5000);
    enum Way { LEFT, IDLE, NEW_GAME };
    const struct {
        const char* what;
        Way way;
    } kCases[] = {{"LEAVE", LEFT}, {"idle", IDLE}, {"a new game at the address", NEW_GAME}};
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.what);
        clear_tables();   // through the tables' own release, which keeps their indexes in step
        restart();
        fake_now = kT0;
        ASSERT_EQ(WAITING, reply(request(QUICK_MATCH, 1, a1, 1)));
        ASSERT_EQ(MATCHED, reply(request(QUICK_MATCH, 1, b, 1)));
        ASSERT_EQ(WAITING, reply(request(QUICK_MATCH, 1, a2, 2)));
        ASSERT_EQ(MATCHED, reply(request(QUICK_MATCH, 1, c, 2)));
        EXPECT_EQ(ERROR * 256 + ERR_FULL, reply(request(QUICK_MATCH, 1, a3, 3)));
        switch (k.way) {
        case LEFT:
            request(LEAVE, 1, b);
            break;
        case IDLE:
            expire_pairs(fake_now + 31 * NS_PER_S);
            break;
        case NEW_GAME:
            request(OPEN_ROOM, 9, c);
            break;   // the pair ends; the new game's room is on c
        }
        EXPECT_EQ(WAITING, reply(request(QUICK_MATCH, 1, a3, 3)));
    }
}

// Ports of one address pair with each other: each pair costs the address two of its 30 a minute;
// the 16th is refused at its first request, while another address still pairs.
TEST_F(LimitsInHandlers, PairsOfOneAddressRunOut) {
    sOpt.max_pairs = 4;
    sOpt.limits.quick_pairs = 0;   // the quick matches' own limit out of the way
    restart();
    fake_now = kT0;
    int made = 0;
    for (uint16_t i = 0; i < 40; i++) {
        const PeerAddress p = v4("10.0.0.66", uint16_t(6000 + 2 * i)), q = v4("10.0.0.66", uint16_t(6001 + 2 * i));
        if (reply(request(QUICK_MATCH, 1, p, 100 + i)) != WAITING) continue;
        if (reply(request(QUICK_MATCH, 2, q, 100 + i)) == MATCHED) made++;
        request(LEAVE, 1, p);   // the pair table stays free: only the limit can stop it
    }
    EXPECT_EQ(15, made);
    EXPECT_EQ(WAITING, reply(request(QUICK_MATCH, 1, v4("10.0.0.1", 1), 7)));
    EXPECT_EQ(MATCHED, reply(request(QUICK_MATCH, 1, v4("10.0.0.2", 1), 7)));
}

// Two requests of one address with different tokens are two sides of the same address: never a pair.
TEST_F(LimitsInHandlers, NeverOneAddressOnBothSides) {
    const PeerAddress a = v4("10.0.0.1", 5000);
    fake_now = kT0;
    EXPECT_EQ(WAITING, reply(request(QUICK_MATCH, 1, a, 5)));
    EXPECT_NE(MATCHED, reply(request(QUICK_MATCH, 2, a, 5)));
    EXPECT_EQ(0, pairs_in_use());
    EXPECT_EQ(0u, sStatPairs);
}

// The version ERROR: a burst of 20 per source, then one per 100 ms; only what went out counts as
// refused. Datagrams from the server's own address get nothing and change nothing.
TEST_F(LimitsInHandlers, VersionErrorsAndOwnAddress) {
    const PeerAddress prober = v4("10.0.0.66", 5000), honest = v4("10.0.0.1", 5000);
    std::vector<uint8_t> probe = {'Z', 'Q', 'R', 'P', 1, 2, 0, 0, 1, 0, 0, 0};
    fake_now = kT0;
    int answered = 0;
    for (int i = 0; i < 100; i++) answered += send(probe, prober).empty() ? 0 : 1;
    EXPECT_EQ(20, answered);
    EXPECT_EQ(20u, sStatRefused);
    EXPECT_EQ(1u, send(probe, honest).size());
    fake_now = kT0 + 100 * kMs;
    EXPECT_EQ(1u, send(probe, prober).size());

    const PeerAddress self = v4("127.0.0.1", 7100);
    set_own_addresses(self.addr, nullptr, 0);
    EXPECT_TRUE(send(probe, self).empty());
    EXPECT_TRUE(request(QUICK_MATCH, 1, self, 5).empty());
    EXPECT_EQ(0, waiters_in_use());
    EXPECT_EQ(2u, sLimitDrops.own_address);
    sockaddr_storage none{};
    set_own_addresses(none, nullptr, 0);
}

// Version probes from 300 sources at once, each within its own limit: the server sends as many ERRORs
// as its budget holds (100 of 80 bytes in 8000) and no more; only those count as refused.
TEST_F(LimitsInHandlers, ErrorsOverManySourcesMeetTheServersBudget) {
    sOpt.reply_budget = 8000;
    std::vector<uint8_t> probe = {'Z', 'Q', 'R', 'P', 1, 2, 0, 0, 1, 0, 0, 0};
    fake_now = kT0;
    int answered = 0;
    for (int i = 0; i < 300; i++) {
        const std::string ip = "10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
        answered += send(probe, v4(ip.c_str(), 5000)).empty() ? 0 : 1;
    }
    EXPECT_EQ(100, answered);
    EXPECT_EQ(100u, sStatRefused);
    EXPECT_EQ(200u, sLimitDrops.reply_budget);
    EXPECT_EQ(0u, sLimitDrops.errors);
}

// The server's own addresses: the bound address with the server's port, and with a wildcard bind
// every host address and every loopback address with that port; the unspecified address always.
TEST(OwnAddress, Table) {
    const PeerAddress bound4 = v4("127.0.0.1", 7100), any4 = v4("0.0.0.0", 7100), any6 = v6("::", 7100);
    sockaddr_storage host[2];
    const PeerAddress h1 = v4("192.0.2.10", 0), h2 = v6("2001:db8::5", 0);
    host[0] = h1.addr;
    host[1] = h2.addr;
    struct Case {
        const char* what;
        const PeerAddress* bound;
        PeerAddress from;
        int own;
    };
    const Case kCases[] = {
        {"the bound address", &bound4, v4("127.0.0.1", 7100), 1},
        {"the bound address, other port", &bound4, v4("127.0.0.1", 7101), 0},
        {"another loopback address, specific bind", &bound4, v4("127.0.0.2", 7100), 0},
        {"the bound address mapped into IPv6", &bound4, v6("::ffff:127.0.0.1", 7100), 1},
        {"unspecified address", &bound4, v4("0.0.0.0", 7100), 1},
        {"wildcard: a host address", &any4, v4("192.0.2.10", 7100), 1},
        {"wildcard: a host address, other port", &any4, v4("192.0.2.10", 7000), 0},
        {"wildcard: not a host address", &any4, v4("192.0.2.11", 7100), 0},
        {"wildcard: any loopback address", &any4, v4("127.9.8.7", 7100), 1},
        {"IPv6 wildcard: IPv6 host address", &any6, v6("2001:db8::5", 7100), 1},
        {"IPv6 wildcard: IPv4 host address, mapped", &any6, v6("::ffff:192.0.2.10", 7100), 1},
        {"IPv6 wildcard: ::1", &any6, v6("::1", 7100), 1},
        {"IPv6 wildcard: ::", &any6, v6("::", 7100), 1},
        {"IPv6 wildcard: a stranger", &any6, v6("2001:db8::6", 7100), 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        set_own_addresses(c.bound->addr, host, 2);
        EXPECT_EQ(c.own, is_own_address(c.from.value));
    }
    sockaddr_storage none{};
    set_own_addresses(none, nullptr, 0);   // as in the unit tests: no socket, nothing is own
    const PeerAddress zero = v4("0.0.0.0", 0);
    EXPECT_EQ(0, is_own_address(zero.value));
}

// A datagram whose source is the address it was sent to, with the server's port, is the server's
// own, whatever addresses the host had at start; the destination comes without a port.
TEST(OwnAddress, FromItsOwnDestination) {
    const PeerAddress any4 = v4("0.0.0.0", 7100), any6 = v6("::", 7100);
    const PeerAddress dest4 = v4("198.51.100.7", 0), dest6 = v6("2001:db8::7", 0);
    struct Case {
        const char* what;
        const PeerAddress* bound;
        PeerAddress from;
        const PeerAddress* dest;   // nullptr: the platform could not tell
        int own;
    };
    const Case kCases[] = {
        {"from the destination, server's port", &any4, v4("198.51.100.7", 7100), &dest4, 1},
        {"from the destination, other port", &any4, v4("198.51.100.7", 7101), &dest4, 0},
        {"from another address", &any4, v4("198.51.100.8", 7100), &dest4, 0},
        {"destination unknown", &any4, v4("198.51.100.7", 7100), nullptr, 0},
        {"IPv6", &any6, v6("2001:db8::7", 7100), &dest6, 1},
        {"IPv4 mapped on a dual-stack socket", &any6, v6("::ffff:198.51.100.7", 7100), &dest4, 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        set_own_addresses(c.bound->addr, nullptr, 0);
        EXPECT_EQ(c.own, is_own_destination(c.from.value, c.dest ? c.dest->value : Peer{}));
    }
    sockaddr_storage none{};
    set_own_addresses(none, nullptr, 0);
}

}   // namespace
