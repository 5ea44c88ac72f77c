// Fair shares of a table under pressure, through the handlers at time stamps set by hand: who may
// take one of the last free entries, whose entry a newcomer to a full table takes the place of (the
// source that holds the most, its oldest entry; ties), what the game that lost its entry gets at its
// next repeat, and the same for pairs, whose victim is the least recently active pair of the source
// that holds the most sides, and the count from which a table is under pressure, the same for the
// address cookies. Then the quick matches held back from the partner search: a source paired too
// often, and one that holds more than its share of a pair table under pressure.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "loop.h"
#include "source_limits.h"
#include "table_fixture.h"

using namespace zan::protocol;

namespace {

constexpr uint64_t kT0 = 1000 * NS_PER_S;
constexpr uint64_t kMs = 1'000'000;

// A game: one port of one of a few sources, 10.0.0.<source> (or 2001:db8:<source>:: for IPv6).
struct Game {
    PeerAddress addr;
    uint32_t token;
};
Game game(int source, int port, bool ipv6 = false) {
    const std::string n = std::to_string(source);
    const PeerAddress a =
        ipv6 ? v6(("2001:db8:" + n + "::1").c_str(), uint16_t(port)) : v4(("10.0.0." + n).c_str(), uint16_t(port));
    return Game{a, uint32_t(1000 * source + port)};
}

class FairShare : public TablesFixture {
protected:
    void SetUp() override {
        TablesFixture::SetUp();
        resize(10, 5);
        // The other limits per source out of the way: the shares alone decide here.
        sOpt.limits = DEFAULT_SOURCE_LIMITS;
        sOpt.limits.table = 1024;
        sOpt.limits.waiting = sOpt.limits.entries = sOpt.limits.pairs = sOpt.limits.pairs_held = 0;
        ASSERT_EQ(0, alloc_sources());
        fake_now = kT0;
    }
    void TearDown() override {
        free_sources();
        TablesFixture::TearDown();
    }
    // A fresh start for the next case of a table.
    void restart() {
        clear_tables();
        ASSERT_EQ(0, alloc_sources());
        sMetrics = {};
        fake_now = kT0;
    }

    // One request from g a millisecond after the last; the kind of the answer to g (ERROR * 256 +
    // code for an ERROR, -1 for none) and, for a WAITING with a code, the code.
    static int ask(uint8_t type, const Game& g, const std::string& code = "", std::string* got = nullptr) {
        fake_now += kMs;
        fake_sent.clear();
        RequestFields f;
        f.code = code;
        const Bytes r = request_bytes(type, g.token, f);
        handle_datagram(r.data(), int(r.size()), g.addr.addr, g.addr.addr_len);
        for (const FakeSend& s : fake_sent) {
            if (!sent_to(s, g.addr)) continue;
            if (got != nullptr && s.bytes[AT_TYPE] == WAITING) *got = text_at(s.bytes, WAIT_AT_CODE, CODE_LEN);
            return s.bytes[AT_TYPE] == ERROR ? ERROR * 256 + s.bytes[ERR_AT_CODE] : s.bytes[AT_TYPE];
        }
        return -1;
    }
    static int open(const Game& g) { return ask(OPEN_ROOM, g); }
    static bool waits(const Game& g) { return waiter_find_own(g.token, g.addr) != nullptr; }
    static bool paired(const Game& g) {
        int side = 0;
        return find_pair(g.addr.value, &side) != nullptr;
    }
    // Rooms from `count` ports of the source, ports first_port onwards.
    static void open_rooms(int source, int count, int first_port = 1, bool ipv6 = false) {
        for (int p = first_port; p < first_port + count; p++) ASSERT_EQ(WAITING, open(game(source, p, ipv6)));
    }
    // A pair of two games: a opens a room, b joins it.
    static void pair_of(const Game& a, const Game& b) {
        std::string code;
        ASSERT_EQ(WAITING, ask(OPEN_ROOM, a, "", &code));
        ASSERT_EQ(MATCHED, ask(JOIN_ROOM, b, code));
    }
};

// The last free entries of a table under pressure (at least 9 of 10 taken) go only to a source that
// then holds no more than its share: 10 divided by the sources holding entries, its own counted.
TEST_F(FairShare, UnderPressureOnlyASourceBelowItsShareTakesAFreeEntry) {
    const struct {
        const char* what;
        int a, b;    // rooms held by sources 1 and 2
        int asker;   // the source that opens one more
        int reply;
    } kCases[] = {
        {"one below its share of 5", 4, 5, 1, WAITING},
        {"at its share of 5", 4, 5, 2, ERROR * 256 + ERR_FULL},
        {"a newcomer, whose share is 10 / 3", 4, 5, 3, WAITING},
        {"over its share, but no pressure yet (8 of 10)", 7, 1, 1, WAITING},
        {"at its share of 10, the only source", 9, 0, 1, WAITING},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        restart();
        open_rooms(1, c.a);
        open_rooms(2, c.b);
        const uint64_t refused = sLimitDrops.fair_share;
        EXPECT_EQ(c.reply, open(game(c.asker, 100)));
        EXPECT_EQ(c.reply == WAITING ? refused : refused + 1, sLimitDrops.fair_share);
        EXPECT_EQ(0u, sMetrics.waiters_evicted);   // a free entry was there: nobody loses one
    }
}

// A full table: a newcomer within its share takes the place of the oldest entry of the source that
// holds the most; among sources that hold as much, the smaller key (IPv4 before IPv6, then the lower
// address). Nobody loses an entry when the newcomer would be over its share.
TEST_F(FairShare, ANewcomerToAFullTableTakesThePlaceOfTheOldestEntryOfTheLargestSource) {
    const struct {
        const char* what;
        int a, b;   // rooms held by sources 1 and 2 (source 1 IPv6 where said)
        bool a_ipv6;
        int asker;
        int loser;   // the source that gives up a room, 0 for none
        int reply;
    } kCases[] = {
        {"the larger source gives one up", 6, 4, false, 3, 1, WAITING},
        {"the larger source, the second", 4, 6, false, 3, 2, WAITING},
        {"a tie goes to the lower address", 5, 5, false, 3, 1, WAITING},
        {"a tie goes to IPv4 before IPv6", 5, 5, true, 3, 2, WAITING},
        {"an asker at its share gets nothing", 5, 5, false, 2, 0, ERROR * 256 + ERR_FULL},
        {"an asker with one below the other", 4, 6, false, 1, 2, WAITING},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        restart();
        // The larger first: once the table is under pressure, no source may go past its share.
        if (c.a >= c.b) open_rooms(1, c.a, 1, c.a_ipv6);
        open_rooms(2, c.b);
        if (c.a < c.b) open_rooms(1, c.a, 1, c.a_ipv6);
        EXPECT_EQ(c.reply, open(game(c.asker, 100)));
        EXPECT_EQ(c.loser != 0 ? 1u : 0u, sMetrics.waiters_evicted);
        EXPECT_EQ(10, waiters_in_use());
        if (c.loser == 0) continue;
        const bool loser_ipv6 = c.loser == 1 && c.a_ipv6;
        EXPECT_FALSE(waits(game(c.loser, 1, loser_ipv6))) << "the oldest room stays";
        for (int p = 2; p <= (c.loser == 1 ? c.a : c.b); p++) EXPECT_TRUE(waits(game(c.loser, p, loser_ipv6))) << p;
    }
}

// When more sources hold entries than the table has, each holds one and the share is 0: a newcomer
// takes nobody's place (else each newcomer would throw out another one-entry game in turn).
TEST_F(FairShare, NoEntryChangesHandsWhenEverySourceHoldsOne) {
    for (int s = 1; s <= 10; s++) ASSERT_EQ(WAITING, open(game(s, 1)));
    EXPECT_EQ(ERROR * 256 + ERR_FULL, open(game(11, 1)));
    EXPECT_EQ(0u, sMetrics.waiters_evicted);
    for (int s = 1; s <= 10; s++) EXPECT_TRUE(waits(game(s, 1))) << s;
}

// A game with a studio ticket holds its entry as its player, whatever its address: behind one address,
// each player has a share of its own, while the address's games without tickets share one.
TEST_F(FairShare, PlayersBehindOneAddressEachHaveTheirOwnShare) {
    open_rooms(1, 5);   // 10.0.0.1's own five rooms
    const auto player_room = [](int n) {
        uint8_t id[PLAYER_ID_LEN] = {'p', uint8_t('0' + n)};
        const SourceRef player = player_source_ref(id);
        fake_now += kMs;
        return waiter_take({OPEN_ROOM, game(1, 100 + n).addr, uint32_t(100 + n), 1, 1, int64_t(fake_now), &player});
    };
    for (int n = 0; n < 4; n++) ASSERT_NE(nullptr, player_room(n)) << n;
    // 9 of 10 taken: the address and four players hold entries, 10 / 6 for a newcomer.
    EXPECT_EQ(ERROR * 256 + ERR_FULL, open(game(1, 50)));   // the address: 6 > 10 / 5
    EXPECT_NE(nullptr, player_room(4));                     // a fifth player: 1 <= 10 / 6
    EXPECT_EQ(6, sources_holding(WAITING_TABLE));
}

// The game whose entry went learns it at its next repeat: ERR_FULL while the table is under pressure
// and its source holds its share, not a new entry taken silently; once the pressure is gone, its
// repeat is served as any new request. A quick-match request and a room alike.
TEST_F(FairShare, TheGameThatLostItsEntryGetsErrFullAtItsNextRepeat) {
    for (const uint8_t type : {OPEN_ROOM, QUICK_MATCH}) {
        SCOPED_TRACE(int(type));
        restart();
        // Source 1: nine entries of the request's type (quick-match entries of nine builds, so that
        // none pairs); source 2 one room.
        for (int p = 1; p <= 9; p++) {
            RequestFields f;
            f.build = {uint32_t(p), 1};
            const Game g = game(1, p);
            const Bytes r = request_bytes(type, g.token, f);
            fake_now += kMs;
            handle_request(r.data(), int(r.size()), g.addr);
        }
        ASSERT_EQ(9, waiters_in_use());
        ASSERT_EQ(WAITING, open(game(2, 1)));
        ASSERT_EQ(WAITING, open(game(3, 1)));   // source 3 takes the place of source 1's first
        EXPECT_FALSE(waits(game(1, 1)));
        RequestFields f;
        f.build = {1, 1};
        const Bytes repeat = request_bytes(type, game(1, 1).token, f);
        fake_sent.clear();
        handle_datagram(repeat.data(), int(repeat.size()), game(1, 1).addr.addr, game(1, 1).addr.addr_len);
        ASSERT_EQ(1u, fake_sent.size());
        EXPECT_EQ(ERROR, fake_sent[0].bytes[AT_TYPE]);
        EXPECT_EQ(ERR_FULL, fake_sent[0].bytes[ERR_AT_CODE]);
        EXPECT_FALSE(waits(game(1, 1)));
        // Two entries go: 8 of 10 taken is no pressure, and the repeat takes an entry again.
        ask(LEAVE, game(2, 1));
        ask(LEAVE, game(3, 1));
        fake_sent.clear();
        handle_datagram(repeat.data(), int(repeat.size()), game(1, 1).addr.addr, game(1, 1).addr.addr_len);
        ASSERT_EQ(1u, fake_sent.size());
        EXPECT_EQ(WAITING, fake_sent[0].bytes[AT_TYPE]);
        EXPECT_TRUE(waits(game(1, 1)));
    }
}

// A full pair table: a new pair within both sides' shares ends the pair of the source that holds the
// most sides whose side has gone longest without activity. A pair of two sources within their share
// is never the one, however idle; a pair that relays keeps itself safe; the ended pair's games hear
// of it at their next request, as after a time-out.
TEST_F(FairShare, ANewPairEndsTheLeastRecentlyActivePairOfTheLargestSource) {
    sOpt.max_waiting = 10;
    const Game h1 = game(7, 1), h2 = game(8, 1);
    pair_of(h1, h2);   // the oldest pair, idle from now on: its sources hold one side each
    for (int k = 0; k < 4; k++) pair_of(game(1, 2 * k + 1), game(1, 2 * k + 2));   // source 1: 8 of 10 sides
    ASSERT_EQ(5, pairs_in_use());
    // Source 1's first pair relays, its second does nothing: the second is now its least active.
    fake_now += kMs;
    const uint8_t data[20] = {1};
    relay_datagram(data, int(sizeof data), game(1, 1).addr);
    ASSERT_EQ(1u, sMetrics.relayed_datagrams);

    pair_of(game(3, 1), game(4, 1));   // two newcomers: 10 sides / 5 sources = 2 each
    EXPECT_EQ(1u, sMetrics.pairs_ended[PAIR_END_EVICTED]);
    EXPECT_EQ(5, pairs_in_use());
    EXPECT_TRUE(paired(h1) && paired(h2));
    EXPECT_TRUE(paired(game(1, 1)));
    EXPECT_FALSE(paired(game(1, 3)));
    EXPECT_FALSE(paired(game(1, 4)));
    EXPECT_TRUE(paired(game(1, 5)));
    // A request of an ended pair's game is a new game's: the probe of an unknown type is told so.
    const Bytes probe = request_bytes(9, game(1, 3).token);
    fake_sent.clear();
    handle_request(probe.data(), int(probe.size()), game(1, 3).addr);
    ASSERT_EQ(1u, fake_sent.size());
    EXPECT_EQ(ERROR, fake_sent[0].bytes[AT_TYPE]);
    EXPECT_EQ(ERR_BAD_REQUEST, fake_sent[0].bytes[ERR_AT_CODE]);
}

// Under pressure (9 of 10 pairs) a pair is made only if each side's source then holds no more than
// its share of the 20 sides: a pair of one source counts twice for it.
TEST_F(FairShare, UnderPressureAPairNeedsBothSidesWithinTheirShare) {
    resize(20, 10);
    ASSERT_EQ(0, alloc_sources());
    for (int k = 0; k < 8; k++) pair_of(game(1, 2 * k + 1), game(1, 2 * k + 2));   // 16 sides
    pair_of(game(2, 1), game(3, 1));
    ASSERT_EQ(9, pairs_in_use());
    std::string code;
    // Source 1 with a newcomer: 4 sources share 20 sides, 5 each; source 1 would hold 17.
    ASSERT_EQ(WAITING, ask(OPEN_ROOM, game(4, 1), "", &code));
    EXPECT_EQ(ERROR * 256 + ERR_FULL, ask(JOIN_ROOM, game(1, 50), code));
    EXPECT_EQ(1u, sLimitDrops.fair_share);
    // Two newcomers: 5 sources, 4 sides each.
    EXPECT_EQ(MATCHED, ask(JOIN_ROOM, game(5, 1), code));
    EXPECT_EQ(10, pairs_in_use());
    EXPECT_EQ(0u, sMetrics.pairs_ended[PAIR_END_EVICTED]);
}

// The fair shares and the address cookies of --cookies pressure see a table under pressure from the
// same count on: the first count that is at least 90% of its size, rounded up where that is not a
// whole number. One below it, the asker (source 1, far over its share once the rule applies) still
// gets its entry and no cookie is asked for; at it, both apply.
TEST_F(FairShare, SharesAndCookiesSeeThePressureFromTheSameCount) {
    const struct {
        TableId table;
        int32_t size;
        int from;   // the first count of taken entries under pressure
    } kCases[] = {
        {WAITING_TABLE, 10, 9}, {WAITING_TABLE, 15, 14}, {WAITING_TABLE, 11, 10}, {WAITING_TABLE, 2, 2},
        {PAIR_TABLE, 10, 9},    {PAIR_TABLE, 15, 14},    {PAIR_TABLE, 1, 1},
    };
    for (const auto& c : kCases) {
        for (const int taken : {c.from - 1, c.from}) {
            SCOPED_TRACE((c.table == WAITING_TABLE ? "waiting " : "pairs ") + std::to_string(taken) + " of " +
                         std::to_string(c.size));
            const bool pressure = taken == c.from;
            // The other table far from its own pressure.
            if (c.table == WAITING_TABLE) resize(c.size, 40);
            if (c.table == PAIR_TABLE) resize(40, c.size);
            restart();
            // Source 2 holds one entry (a room, or a pair with source 3), source 1 the rest.
            if (c.table == WAITING_TABLE) {
                if (taken > 0) {
                    ASSERT_EQ(WAITING, open(game(2, 1)));
                }
                open_rooms(1, taken - 1);
            } else {
                if (taken > 0) pair_of(game(2, 1), game(3, 1));
                for (int k = 0; k < taken - 1; k++) pair_of(game(1, 2 * k + 1), game(1, 2 * k + 2));
            }
            ASSERT_EQ(taken, c.table == WAITING_TABLE ? waiters_in_use() : pairs_in_use());

            sOpt.cookies = COOKIES_PRESSURE;
            EXPECT_EQ(pressure ? 1 : 0, cookies_required(fake_now));
            sOpt.cookies = COOKIES_NEVER;
            const int full = ERROR * 256 + ERR_FULL;
            if (c.table == WAITING_TABLE) {
                EXPECT_EQ(pressure ? full : WAITING, open(game(1, 100)));
            } else {
                std::string code;
                ASSERT_EQ(WAITING, ask(OPEN_ROOM, game(1, 100), "", &code));
                EXPECT_EQ(pressure ? full : MATCHED, ask(JOIN_ROOM, game(1, 101), code));
            }
            EXPECT_EQ(pressure ? 1u : 0u, sLimitDrops.fair_share);
        }
    }
}

// ---- Quick matches held back

class QuickBackOff : public FairShare {
protected:
    // A quick match (of build 1 unless said) from g, a millisecond after the last; the answer's kind
    // and, for a MATCHED, the other game's address in *with.
    static int quick(const Game& g, uint32_t token = 0, PeerAddress* with = nullptr, uint32_t build = 1) {
        fake_now += kMs;
        fake_sent.clear();
        RequestFields f;
        f.build = {build, 1};
        const Bytes r = request_bytes(QUICK_MATCH, token != 0 ? token : g.token, f);
        handle_datagram(r.data(), int(r.size()), g.addr.addr, g.addr.addr_len);
        for (const FakeSend& s : fake_sent) {
            if (!sent_to(s, g.addr)) continue;
            if (with != nullptr && s.bytes[AT_TYPE] == MATCHED) {
                for (const FakeSend& o : fake_sent) {
                    if (!sent_to(o, g.addr)) *with = PeerAddress{o.to, o.to_len, peer_of(o.to, o.to_len)};
                }
            }
            return s.bytes[AT_TYPE] == ERROR ? ERROR * 256 + s.bytes[ERR_AT_CODE] : s.bytes[AT_TYPE];
        }
        return -1;
    }
    static uint32_t position_of_last_wait() { return get32(fake_sent.back().bytes.data() + WAIT_AT_POSITION); }
};

// One port of source 1 queues again after each pairing with a new token, and so meets every newcomer
// first: three pairs (the default share a minute) and then its entry is held back, still queued
// (WAITING, counted in the positions) but neither found by newcomers, who meet each other, nor seeking
// itself. It comes back exactly when its bucket has room for one more pair (a pair's 20 s after the
// first of the three), at the back of the queue.
TEST_F(QuickBackOff, ASourcePairedTooOftenWaitsOutOfThePartnerSearch) {
    const Game capturer = game(1, 1);
    uint32_t token = 100;
    uint64_t first_pair_at = 0;
    for (int h = 0; h < 3; h++) {
        ASSERT_EQ(WAITING, quick(capturer, ++token));
        PeerAddress with{};
        ASSERT_EQ(MATCHED, quick(game(10 + h, 1), 0, &with)) << h;
        EXPECT_TRUE(peer_eq(with.value, capturer.addr.value)) << h;
        if (h == 0) first_pair_at = fake_now;
    }
    ASSERT_EQ(WAITING, quick(capturer, ++token));
    EXPECT_EQ(1u, sLimitDrops.quick_pairs);
    EXPECT_EQ(1u, sMetrics.held_back);
    const Game h4 = game(20, 1), h5 = game(21, 1), h6 = game(22, 1);
    ASSERT_EQ(WAITING, quick(h4));
    EXPECT_EQ(2u, position_of_last_wait());   // behind the held-back entry, which is queued still
    PeerAddress with{};
    ASSERT_EQ(MATCHED, quick(h5, 0, &with));
    EXPECT_TRUE(peer_eq(with.value, h4.addr.value));
    ASSERT_EQ(WAITING, quick(h6));
    // Its own repeats seek nobody, however long h6 has waited.
    EXPECT_EQ(WAITING, quick(capturer, token));
    EXPECT_EQ(1u, position_of_last_wait());
    fake_now = first_pair_at + 20 * NS_PER_S - 2 * kMs;
    EXPECT_EQ(WAITING, quick(capturer, token));   // a millisecond before the bucket has room
    EXPECT_EQ(1u, sMetrics.held_back);
    ASSERT_EQ(MATCHED, quick(capturer, token, &with));   // back, at the back, and h6 comes first
    EXPECT_TRUE(peer_eq(with.value, h6.addr.value));
    EXPECT_EQ(0u, sMetrics.held_back);
    EXPECT_EQ(1u, sLimitDrops.quick_pairs);
}

// A held-back entry that comes back goes to the back of the queue: a game queued meanwhile (of
// another build here, so that they do not pair) is now ahead of it. And with the limit off (0),
// nobody is held back however often it is paired.
TEST_F(QuickBackOff, ComingBackQueuesAtTheBackAndZeroSwitchesItOff) {
    const Game capturer = game(1, 1), other_build = game(30, 1);
    for (int h = 0; h < 3; h++) {
        ASSERT_EQ(WAITING, quick(capturer, 100 + uint32_t(h)));
        ASSERT_EQ(MATCHED, quick(game(10 + h, 1)));
    }
    ASSERT_EQ(WAITING, quick(capturer, 200));
    ASSERT_EQ(WAITING, quick(other_build, 0, nullptr, 2));
    EXPECT_EQ(2u, position_of_last_wait());
    fake_now += 21 * NS_PER_S;
    ASSERT_EQ(WAITING, quick(other_build, 0, nullptr, 2));
    EXPECT_EQ(2u, position_of_last_wait());   // the held-back entry is still ahead
    ASSERT_EQ(WAITING, quick(capturer, 200));
    EXPECT_EQ(2u, position_of_last_wait());   // back in the search, behind the other build's game
    EXPECT_EQ(0u, sMetrics.held_back);
    ASSERT_EQ(WAITING, quick(other_build, 0, nullptr, 2));
    EXPECT_EQ(1u, position_of_last_wait());

    restart();
    sOpt.limits.quick_pairs = 0;
    ASSERT_EQ(0, alloc_sources());
    for (int h = 0; h < 10; h++) {
        ASSERT_EQ(WAITING, quick(capturer, 300 + uint32_t(h)));
        PeerAddress with{};
        ASSERT_EQ(MATCHED, quick(game(10 + h, 1), 0, &with)) << h;
        EXPECT_TRUE(peer_eq(with.value, capturer.addr.value)) << h;
    }
    EXPECT_EQ(0u, sLimitDrops.quick_pairs);
}

// Under pressure, a source that holds more than its share of the pair table could not be paired:
// its quick match at the head of the queue would have every newcomer refused (the pair) in turn. It
// is held back instead, and the newcomers pair with each other.
TEST_F(QuickBackOff, ASourceOverItsShareOfPairsDoesNotBlockTheQueue) {
    resize(20, 10);
    ASSERT_EQ(0, alloc_sources());
    for (int k = 0; k < 8; k++) pair_of(game(1, 2 * k + 1), game(1, 2 * k + 2));   // 16 of 20 sides
    pair_of(game(2, 1), game(3, 1));                                               // 9 pairs of 10
    ASSERT_EQ(WAITING, quick(game(1, 50)));
    EXPECT_EQ(1u, sMetrics.held_back);
    EXPECT_EQ(1u, sLimitDrops.fair_share);
    const Game d = game(4, 1), e = game(5, 1);
    ASSERT_EQ(WAITING, quick(d));
    PeerAddress with{};
    ASSERT_EQ(MATCHED, quick(e, 0, &with));
    EXPECT_TRUE(peer_eq(with.value, d.addr.value));
    EXPECT_EQ(0u, sLimitDrops.quick_pairs);
}

}   // namespace
