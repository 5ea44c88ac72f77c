// The tables' way in and out and their lookups, driven directly with explicit created times: the
// first free entry in table order, the quick-match position and partner, and a long random run of
// takes, releases and lookups (players' entries among them) in which the indexed tables must answer
// exactly as the linear reference does.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "linear_tables.h"
#include "server_support.h"
#include "tables.h"

using namespace zan::protocol;

namespace {

// Runs each case on the indexed tables and on the reference: both must give the same results.
class Tables : public ::testing::TestWithParam<Twin> {
protected:
    void SetUp() override {
        sOpt = DEFAULT_OPTIONS;
        sOpt.max_waiting = 8;
        sOpt.max_pairs = 3;
        ASSERT_EQ(0, twin_start());
        fake_reset();
        twin_use(GetParam());
    }
    void TearDown() override {
        if (GetParam() == Twin::INDEXED) {
            EXPECT_EQ(nullptr, tables_index_fault());
        }
        twin_stop();
        sOpt = DEFAULT_OPTIONS;
    }
    static int32_t at(const Waiter* w) { return w == nullptr ? -1 : int32_t(w - sWait); }
    static int32_t at(const Pair* p) { return p == nullptr ? -1 : int32_t(p - sPair); }
    static Waiter* quick(const PeerAddress& who, uint32_t token, Build b, int64_t created) {
        return waiter_take({QUICK_MATCH, who, token, b.lo, b.hi, created});
    }
};

PeerAddress game(int n) { return v4("10.1.0.1", uint16_t(4000 + n)); }

TEST_P(Tables, TheFirstFreeEntryIsTakenInTableOrder) {
    Waiter* w[8];
    for (int i = 0; i < 8; i++) {
        w[i] = waiter_take({OPEN_ROOM, game(i), uint32_t(i + 1), 1, 1, 10});
        ASSERT_EQ(i, at(w[i]));
        EXPECT_EQ(1u, w[i]->in_use);
    }
    EXPECT_EQ(nullptr, waiter_take({OPEN_ROOM, game(9), 9, 1, 1, 10}));
    waiter_release(*w[5]);
    waiter_release(*w[2]);
    for (size_t b = 0; b < sizeof(Waiter); b++) ASSERT_EQ(0, reinterpret_cast<const uint8_t*>(&sWait[2])[b]);
    EXPECT_EQ(2, at(waiter_take({QUICK_MATCH, game(10), 10, 1, 1, 11})));
    EXPECT_EQ(5, at(waiter_take({QUICK_MATCH, game(11), 11, 1, 1, 11})));

    Pair* p0 = pair_take(game(20), game(21));
    Pair* p1 = pair_take(game(22), game(23));
    ASSERT_EQ(0, at(p0));
    ASSERT_EQ(1, at(p1));
    EXPECT_EQ(2, at(pair_take(game(24), game(25))));
    EXPECT_EQ(nullptr, pair_take(game(26), game(27)));
    pair_release(*p0);
    EXPECT_EQ(0, at(pair_take(game(28), game(29))));
}

// The tables are walked up to the options' sizes, not to what was allocated: with a smaller size
// set afterwards (as a test may), the entry at that size and those after it are never taken.
TEST_P(Tables, NoEntryAtOrPastTheOptionSizesIsTaken) {
    ASSERT_EQ(0, at(waiter_take({OPEN_ROOM, game(0), 1, 1, 1, 10})));
    ASSERT_EQ(1, at(waiter_take({OPEN_ROOM, game(1), 2, 1, 1, 10})));
    ASSERT_EQ(0, at(pair_take(game(10), game(11))));
    sOpt.max_waiting = 2;
    sOpt.max_pairs = 1;
    EXPECT_EQ(nullptr, waiter_take({OPEN_ROOM, game(2), 3, 1, 1, 10}));   // entry 2 is free but past the size
    EXPECT_EQ(nullptr, pair_take(game(12), game(13)));
    sOpt.max_waiting = 8;
    sOpt.max_pairs = 3;
    EXPECT_EQ(2, at(waiter_take({OPEN_ROOM, game(2), 3, 1, 1, 10})));
    EXPECT_EQ(1, at(pair_take(game(12), game(13))));
}

// The position counts the other quick-match entries of any build created strictly earlier: those
// created at the same instant do not count (a "<=" there would count them).
struct PositionCase {
    const char* what;
    std::vector<int64_t> others;   // created times of the other entries, builds alternating
    int64_t own;
    uint32_t position;
};

TEST_P(Tables, QueuePositionCountsOnlyStrictlyEarlierEntries) {
    const PositionCase cases[] = {
        {"alone", {}, 10, 1},
        {"one earlier", {5}, 10, 2},
        {"same instant does not count", {10}, 10, 1},
        {"later does not count", {11}, 10, 1},
        {"mixed", {10, 3, 10, 15, 9, 10, 2}, 10, 4},
        {"all earlier", {1, 2, 3, 4, 5, 6, 7}, 8, 8},
    };
    const Build builds[2] = {{1, 1}, {2, 2}};
    for (const PositionCase& c : cases) {
        SCOPED_TRACE(c.what);
        int n = 0;
        for (int64_t t : c.others) {
            ASSERT_NE(nullptr, quick(game(n), uint32_t(n + 1), builds[n % 2], t));
            n++;
        }
        Waiter* own = quick(game(99), 99, {3, 3}, c.own);
        ASSERT_NE(nullptr, own);
        uint32_t position = 0;
        EXPECT_EQ(nullptr, queue_partner(*own, 0, &position));   // build 3 has no one else
        EXPECT_EQ(c.position, position);
        for (int i = 0; i < sOpt.max_waiting; i++) {
            if (sWait[i].in_use) waiter_release(sWait[i]);
        }
    }
}

// The partner is the same-build entry created earliest, the first in table order among equals, never
// the entry itself and never a room.
TEST_P(Tables, PartnerIsTheEarliestSameBuildEntryFirstInTableOrder) {
    const Build b1 = {1, 1}, b2 = {1, 2};
    Waiter* late = quick(game(0), 1, b1, 30);                // entry 0
    Waiter* tie1 = quick(game(1), 2, b1, 20);                // entry 1
    Waiter* tie2 = quick(game(2), 3, b1, 20);                // entry 2
    quick(game(3), 4, b2, 5);                                // entry 3: another build (second part only)
    waiter_take({OPEN_ROOM, game(4), 5, b1.lo, b1.hi, 1});   // entry 4: a room is no partner
    uint32_t position = 0;
    EXPECT_EQ(tie1, queue_partner(*late, 0, &position));
    EXPECT_EQ(4u, position);   // 20, 20 and 5 are earlier than 30
    EXPECT_EQ(tie2, queue_partner(*tie1, 0, &position));
    EXPECT_EQ(2u, position);
    EXPECT_EQ(tie1, queue_partner(*tie2, 0, &position));
    waiter_release(*tie1);
    Waiter* again = quick(game(5), 6, b1, 20);   // takes entry 1 again, created with tie2
    ASSERT_EQ(1, at(again));
    EXPECT_EQ(again, queue_partner(*late, 0, &position));   // table order breaks the tie
    EXPECT_EQ(tie2, queue_partner(*again, 0, &position));
}

// What a full table gives up: of the sources that hold the most, the one with the lower key; of its
// waiting entries the one created first (the first in table order among equals), wherever it sits;
// of its pair sides the one that has gone longest without activity, which pair_touch renews (also to
// an earlier time). A pair of two ports of one source holds two of its sides.
TEST_P(Tables, VictimsAreTheOldestUnitsOfTheSourceThatHoldsTheMost) {
    const PeerAddress a1 = v4("10.0.0.1", 1), a2 = v4("10.0.0.1", 2), a3 = v4("10.0.0.1", 3), a4 = v4("10.0.0.1", 4);
    const PeerAddress b1 = v4("10.0.0.2", 1);
    const SourceKey a = source_key(source_ref(a1.value)), b = source_key(source_ref(b1.value));
    int side = -1;
    EXPECT_EQ(nullptr, sTables->waiter_victim());
    EXPECT_EQ(nullptr, sTables->pair_victim(&side));

    Waiter* a_late = waiter_take({OPEN_ROOM, a1, 1, 1, 1, 50});   // entry 0
    waiter_take({OPEN_ROOM, b1, 2, 1, 1, 5});                     // entry 1, older, but of the higher address
    EXPECT_EQ(a_late, sTables->waiter_victim());
    Waiter* a_early = waiter_take({OPEN_ROOM, a2, 3, 1, 1, 10});   // entry 2
    Waiter* a_tie = waiter_take({QUICK_MATCH, a3, 4, 1, 1, 10});   // entry 3, created with entry 2
    EXPECT_EQ(a_early, sTables->waiter_victim());
    EXPECT_EQ(3, sTables->held(WAITING_TABLE, a));
    EXPECT_EQ(1, sTables->held(WAITING_TABLE, b));
    EXPECT_EQ(2, sTables->holders(WAITING_TABLE));
    waiter_release(*a_early);
    EXPECT_EQ(a_tie, sTables->waiter_victim());

    fake_now = 100;
    Pair* p0 = pair_take(a1, b1);
    EXPECT_EQ(p0, sTables->pair_victim(&side));
    EXPECT_EQ(0, side);   // a tie of one side each: the lower address
    fake_now = 200;
    Pair* p1 = pair_take(a2, a3);
    EXPECT_EQ(3, sTables->held(PAIR_TABLE, a));
    EXPECT_EQ(p0, sTables->pair_victim(&side));
    pair_touch(*p0, 300);
    EXPECT_EQ(p1, sTables->pair_victim(&side));
    EXPECT_EQ(0, side);
    pair_touch(*p1, 300);   // all at 300: the first pair's side first
    EXPECT_EQ(p0, sTables->pair_victim(&side));
    pair_touch(*p1, 250);
    EXPECT_EQ(p1, sTables->pair_victim(&side));
    pair_release(*p1);
    Pair* p2 = pair_take(b1, a4);   // made at 200: older than p0's 300
    EXPECT_EQ(2, sTables->held(PAIR_TABLE, a));
    EXPECT_EQ(2, sTables->held(PAIR_TABLE, b));
    EXPECT_EQ(p2, sTables->pair_victim(&side));
    EXPECT_EQ(1, side);
    pair_release(*p0);
    pair_release(*p2);
    EXPECT_EQ(0, sTables->holders(PAIR_TABLE));
    EXPECT_EQ(nullptr, sTables->pair_victim(&side));
}

TEST_P(Tables, LookupsByAddressCodeAndToken) {
    Waiter* a = waiter_take({OPEN_ROOM, v6("2001:db8::1", 7, 0, 0), 1, 1, 1, 10});
    waiter_set_code(*a, "ABCDEF\0");
    EXPECT_EQ(a, room_find("ABCDEF\0"));
    EXPECT_EQ(nullptr, room_find("ABCDEG\0"));
    EXPECT_EQ(nullptr, room_find("ABCDE\0\0"));
    const char tail[CODE_LEN] = {'A', 'B', 'C', 'D', 'E', 'F', 0, 'x'};   // after the NUL nothing counts
    EXPECT_EQ(a, room_find(tail));

    const PeerAddress other_scope = v6("2001:db8::1", 7, 5, 9);   // the same peer
    EXPECT_EQ(a, waiter_find_own(1, other_scope));
    EXPECT_EQ(nullptr, waiter_find_own(2, other_scope));
    EXPECT_EQ(a, waiter_find_other(2, other_scope));
    EXPECT_EQ(nullptr, waiter_find_other(1, other_scope));
    EXPECT_EQ(nullptr, waiter_find_own(1, v6("2001:db8::1", 8)));
    EXPECT_EQ(nullptr, waiter_find_own(1, v4("10.0.0.1", 7)));

    Pair* p = pair_take(v4("10.0.0.1", 7), other_scope);
    int side = -1;
    EXPECT_EQ(p, find_pair(v6("2001:db8::1", 7).value, &side));
    EXPECT_EQ(1, side);
    EXPECT_EQ(p, find_pair(v4("10.0.0.1", 7).value, &side));
    EXPECT_EQ(0, side);
    EXPECT_EQ(nullptr, find_pair(peer_of(v4("10.0.0.1", 7).addr, int(sizeof(sockaddr_in)) - 1), &side));   // too short
    // An address on two pairs (the tables allow it, though the handlers never make it): the first pair.
    Pair* q = pair_take(v4("10.0.0.9", 9), v4("10.0.0.1", 7));
    EXPECT_EQ(p, find_pair(v4("10.0.0.1", 7).value, &side));
    pair_release(*p);
    EXPECT_EQ(q, find_pair(v4("10.0.0.1", 7).value, &side));
    EXPECT_EQ(1, side);
}

// tables_alloc makes tables of exactly the options' sizes, all zero and all free: as many entries
// can be taken as the options say, and not one more.
TEST(TablesAlloc, EveryEntryOfTheOptionSizesIsFreeAndZero) {
    sOpt = DEFAULT_OPTIONS;
    const struct { int32_t waiting, pairs; } sizes[] = {{2, 1}, {3, 2}, {65, 130}, {4097, 64}};
    for (const auto& z : sizes) {
        SCOPED_TRACE(z.waiting);
        sOpt.max_waiting = z.waiting;
        sOpt.max_pairs = z.pairs;
        ASSERT_EQ(0, tables_alloc());
        const uint8_t* w = reinterpret_cast<const uint8_t*>(sWait);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(sPair);
        for (size_t i = 0; i < size_t(z.waiting) * sizeof(Waiter); i++) ASSERT_EQ(0, w[i]) << "waiting byte " << i;
        for (size_t i = 0; i < size_t(z.pairs) * sizeof(Pair); i++) ASSERT_EQ(0, p[i]) << "pair byte " << i;
        for (int32_t i = 0; i < z.waiting; i++) {
            ASSERT_EQ(&sWait[i], waiter_take({OPEN_ROOM, game(i), 1, 1, 1, 5}));
        }
        EXPECT_EQ(nullptr, waiter_take({OPEN_ROOM, game(-1), 1, 1, 1, 5}));
        // Released entries come back lowest first, across the words and levels of the free set.
        if (z.waiting > 64) {
            const int32_t back[] = {z.waiting - 1, z.waiting - 2, z.waiting / 2, 0};   // descending, distinct
            for (int32_t i : back) waiter_release(sWait[i]);
            for (int k = 3; k >= 0; k--) EXPECT_EQ(&sWait[back[k]], waiter_take({OPEN_ROOM, game(k), 1, 1, 1, 6}));
            EXPECT_EQ(nullptr, waiter_take({OPEN_ROOM, game(-1), 1, 1, 1, 6}));
        }
        for (int32_t i = 0; i < z.pairs; i++) ASSERT_EQ(&sPair[i], pair_take(game(2 * i), game(2 * i + 1)));
        EXPECT_EQ(nullptr, pair_take(game(-1), game(-2)));
        EXPECT_EQ(nullptr, tables_index_fault());
        tables_free();
    }
    sOpt = DEFAULT_OPTIONS;
}

// tables_reset, after a case that filled every index (rooms, quick matches of several builds created
// out of order, pairs), leaves what tables_alloc leaves, in the same blocks while the sizes stay:
// every byte zero, nothing of the last case found, every entry free again in table order. With other
// sizes it makes tables of those.
TEST(TablesReset, LeavesWhatAllocLeaves) {
    sOpt = DEFAULT_OPTIONS;
    sOpt.max_waiting = 4;
    sOpt.max_pairs = 2;
    ASSERT_EQ(0, tables_alloc());
    const struct { int32_t waiting, pairs; } sizes[] = {{4, 2}, {4, 2}, {65, 3}, {65, 3}, {2, 1}};
    const auto code_of = [](int32_t i, char out[CODE_LEN]) {
        std::memset(out, 0, CODE_LEN);
        std::memcpy(out, "ABCD", 4);
        out[4] = char('A' + i / 26);
        out[5] = char('A' + i % 26);
    };
    int32_t last_waiting = 0, last_pairs = 0;
    for (const auto& z : sizes) {
        SCOPED_TRACE(z.waiting);
        const Waiter* old_wait = sWait;
        const Pair* old_pair = sPair;
        const bool same = z.waiting == sOpt.max_waiting && z.pairs == sOpt.max_pairs;
        sOpt.max_waiting = z.waiting;
        sOpt.max_pairs = z.pairs;
        ASSERT_EQ(0, tables_reset());
        if (same) {
            EXPECT_EQ(old_wait, sWait);
            EXPECT_EQ(old_pair, sPair);
        }
        const uint8_t* w = reinterpret_cast<const uint8_t*>(sWait);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(sPair);
        for (size_t i = 0; i < size_t(z.waiting) * sizeof(Waiter); i++) ASSERT_EQ(0, w[i]) << "waiting byte " << i;
        for (size_t i = 0; i < size_t(z.pairs) * sizeof(Pair); i++) ASSERT_EQ(0, p[i]) << "pair byte " << i;
        EXPECT_EQ(nullptr, tables_index_fault());
        for (int32_t i = 0; i < last_waiting; i++) {
            char code[CODE_LEN];
            code_of(i, code);
            EXPECT_EQ(nullptr, room_find(code));
            EXPECT_EQ(nullptr, waiter_find_own(uint32_t(i + 1), game(i)));
        }
        int side = 0;
        for (int32_t i = 0; i < 2 * last_pairs; i++) EXPECT_EQ(nullptr, find_pair(game(100 + i).value, &side));

        for (int32_t i = 0; i < z.waiting; i++) {
            const uint32_t kind = i % 2 == 0 ? OPEN_ROOM : QUICK_MATCH;
            Waiter* e = waiter_take({kind, game(i), uint32_t(i + 1), uint32_t(i % 3), 1, 1000 - i});
            ASSERT_EQ(&sWait[i], e);
            if (kind == OPEN_ROOM) {
                char code[CODE_LEN];
                code_of(i, code);
                waiter_set_code(*e, code);
                EXPECT_EQ(e, room_find(code));
            }
        }
        EXPECT_EQ(nullptr, waiter_take({OPEN_ROOM, game(-1), 1, 1, 1, 5}));
        for (int32_t i = 0; i < z.pairs; i++) ASSERT_EQ(&sPair[i], pair_take(game(100 + 2 * i), game(101 + 2 * i)));
        EXPECT_EQ(nullptr, pair_take(game(-1), game(-2)));
        EXPECT_EQ(nullptr, tables_index_fault());
        last_waiting = z.waiting;
        last_pairs = z.pairs;
    }
    tables_free();
    sOpt = DEFAULT_OPTIONS;
}

INSTANTIATE_TEST_SUITE_P(Both, Tables, ::testing::Values(Twin::INDEXED, Twin::REFERENCE),
                         [](const ::testing::TestParamInfo<Twin>& p) {
                             return std::string(p.param == Twin::INDEXED ? "Indexed" : "Reference");
                         });

// A long run of random operations on large tables, applied to both copies: every result and, at the
// end of each step, both tables byte for byte must agree. Created times and activity mostly grow,
// with ties and now and then one from the past (which the indexes must also order). The addresses
// fall into a dozen sources, so that holdings, ties among them and victims change all the time.
TEST(TablesAgainstReference, RandomOperationsGiveTheSameResults) {
    sOpt = DEFAULT_OPTIONS;
    sOpt.max_waiting = 300;
    sOpt.max_pairs = 100;
    ASSERT_EQ(0, twin_start());
    std::mt19937 rng(12345);
    auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
    const int kAddrs = 500;
    auto addr = [&](uint32_t k) {
        const std::string host = std::to_string(k % 4);
        return k % 3 == 0 ? v6(("2001:db8:0:" + host + "::5").c_str(), uint16_t(k))
                          : v4(("10.2." + host + "." + std::to_string(k % 2)).c_str(), uint16_t(k));
    };
    int64_t clock = 1000;
    for (int step = 0; step < 20000; step++) {
        SCOPED_TRACE(step);
        const uint32_t op = pick(15);
        const uint32_t k = pick(kAddrs), k2 = pick(kAddrs);
        const uint32_t token = 1 + pick(3);
        const Build b = {1 + pick(4), 7};
        const uint32_t r = pick(100);
        clock += r < 70 ? 1 : r < 95 ? 0 : -int64_t(pick(50));
        char code[CODE_LEN] = {};
        for (int i = 0; i < 2; i++) code[i] = CODE_ALPHABET[pick(4)];
        const int32_t wi = int32_t(pick(uint32_t(sOpt.max_waiting)));
        const int32_t pi = int32_t(pick(uint32_t(sOpt.max_pairs)));

        int32_t got[2];
        uint32_t pos[2] = {0, 0};
        int side[2] = {-1, -1};
        // One take in three is a player's (a ticket's), of a few players, whose entries the player
        // lookup finds.
        SourceRef player{};
        player.family = SOURCE_PLAYER;
        player.bits = 0x9e3779b97f4a7c15u * (1 + pick(20));
        const bool by_player = pick(3) == 0;
        for (int t = 0; t < 2; t++) {
            twin_use(t == 0 ? Twin::INDEXED : Twin::REFERENCE);
            got[t] = -2;
            switch (op) {
            case 0:
            case 1: {
                WaiterKey key{op == 0 ? OPEN_ROOM : QUICK_MATCH, addr(k), token, b.lo, b.hi, clock};
                if (by_player) key.source = &player;
                Waiter* w = waiter_take(key);
                if (w && op == 0 && room_find(code) == nullptr) waiter_set_code(*w, code);
                got[t] = w ? int32_t(w - sWait) : -1;
                break;
            }
            case 2:
                if (sWait[wi].in_use) waiter_release(sWait[wi]);
                break;
            case 3: {
                Waiter* w = waiter_find_own(token, addr(k));
                got[t] = w ? int32_t(w - sWait) : -1;
                break;
            }
            case 4: {
                Waiter* w = waiter_find_other(token, addr(k));
                got[t] = w ? int32_t(w - sWait) : -1;
                break;
            }
            case 5: {
                Waiter* w = by_player ? waiter_find_player(source_key(player)) : room_find(code);
                got[t] = w ? int32_t(w - sWait) : -1;
                break;
            }
            case 6:
                if (sWait[wi].in_use && sWait[wi].kind == QUICK_MATCH) {
                    Waiter* w = queue_partner(sWait[wi], uint64_t(clock), &pos[t]);
                    got[t] = w ? int32_t(w - sWait) : -1;
                }
                break;
            case 7: {
                Pair* p = pair_take(addr(k), addr(k2));
                got[t] = p ? int32_t(p - sPair) : -1;
                break;
            }
            case 8:
                if (sPair[pi].in_use) pair_release(sPair[pi]);
                break;
            case 10: {
                const TableId table = k2 % 2 == 0 ? WAITING_TABLE : PAIR_TABLE;
                const SourceKey key = source_key(source_ref(addr(k).value));
                got[t] = sTables->held(table, key) * 1000 + sTables->holders(table);
                pos[t] = uint32_t(sTables->used(table));
                break;
            }
            case 11: {
                const Waiter* w = sTables->waiter_victim();
                Pair* p = sTables->pair_victim(&side[t]);
                got[t] = (w ? int32_t(w - sWait) : -1) * 1000 + (p ? int32_t(p - sPair) : -1);
                break;
            }
            case 12:
                if (sPair[pi].in_use) pair_touch(sPair[pi], clock);
                break;
            case 13:   // out of the partner search, and back in at the end of the queue
                if (sWait[wi].in_use && sWait[wi].kind == QUICK_MATCH && !sWait[wi].held_back) {
                    sTables->waiter_hold_back(sWait[wi], &sLimitDrops.quick_pairs);
                }
                break;
            case 14:
                if (sWait[wi].in_use && sWait[wi].held_back) sTables->waiter_requeue(sWait[wi], clock);
                break;
            default: {
                const PeerAddress a = addr(k);
                Pair* p = find_pair(a.value, &side[t]);
                got[t] = p ? int32_t(p - sPair) : -1;
                break;
            }
            }
        }
        ASSERT_EQ(got[0], got[1]) << "operation " << op;
        ASSERT_EQ(pos[0], pos[1]) << "operation " << op;
        ASSERT_EQ(side[0], side[1]) << "operation " << op;
        ASSERT_EQ(nullptr, twin_difference());
        twin_use(Twin::INDEXED);
        if (step % 97 == 0) {
            ASSERT_EQ(nullptr, tables_index_fault());
        }
    }
    twin_use(Twin::INDEXED);
    EXPECT_EQ(nullptr, tables_index_fault());
    twin_stop();
    sOpt = DEFAULT_OPTIONS;
}

}   // namespace
