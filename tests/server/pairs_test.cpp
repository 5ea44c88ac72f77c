// The pair table driven through handle_request, relay_datagram and expire_pairs at time stamps set
// by hand: MATCHED contents, repeats, endings, the full table, the relay and its token bucket, expiry.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "table_fixture.h"

using namespace zan::protocol;

namespace {

constexpr Build kBuild1 = {1, 0x1111};

// A game as the tests play it: where it sends from, its token, build, name and local endpoint.
struct Game {
    PeerAddress addr;
    uint32_t token;
    std::string name = "tester";
    std::array<uint8_t, ENDPOINT_LEN> local_ep = {};
};

std::vector<uint8_t> make_request(uint8_t type, const Game& g, const std::string& code = "") {
    RequestFields f;
    f.build = kBuild1;
    f.code = code;
    f.name = g.name;
    std::memcpy(f.local_ep.b, g.local_ep.data(), ENDPOINT_LEN);
    return request_bytes(type, g.token, f);
}

const Game kA = {v4("10.0.0.1", 5001), 11};
const Game kB = {v4("10.0.0.2", 5002), 22};
const Game kC = {v4("10.0.0.3", 5003), 33};
const Game kD = {v4("10.0.0.4", 5004), 44};

class PairTable : public TablesFixture {
protected:
    // One request from g; returns what the server sent in answer.
    std::vector<FakeSend> request(uint8_t type, const Game& g, const std::string& code = "") {
        fake_sent.clear();
        std::vector<uint8_t> r = make_request(type, g, code);
        handle_request(r.data(), int(r.size()), g.addr);
        return fake_sent;
    }

    // Pairs a (side 0) and b (side 1) by quick match at the current fake_now; returns the pair.
    Pair* pair_up(const Game& a = kA, const Game& b = kB) {
        request(QUICK_MATCH, a);
        request(QUICK_MATCH, b);
        int side = 0;
        return find_pair(a.addr.value, &side);
    }

    // One game datagram of n bytes from g; true when it was forwarded.
    bool relay(const Game& g, int n) {
        uint8_t data[1400];
        for (int i = 0; i < n; i++) data[i] = uint8_t(i * 7 + n);
        const size_t before = fake_sent.size();
        relay_datagram(data, n, g.addr);
        return fake_sent.size() == before + 1;
    }
};

void append(std::vector<uint8_t>& v, std::initializer_list<uint8_t> bytes) { v.insert(v.end(), bytes); }
void append_text(std::vector<uint8_t>& v, const char* text, size_t width) {
    std::vector<uint8_t> field(width, 0);
    std::memcpy(field.data(), text, std::strlen(text));
    v.insert(v.end(), field.begin(), field.end());
}

// Both MATCHED of a room pairing, byte for byte: the game that waited hears first; both carry the
// same session; each carries the other's addresses and cleaned name and its own side.
TEST_F(PairTable, MatchedOfARoomPairingByteForByte) {
    Game a = kA;
    a.name = "alice";
    a.local_ep = {4, 0, 0x39, 0x30, 192, 168, 1, 20};   // 192.168.1.20:12345, as the game saw itself
    Game b = {v6("2001:db8::2", 6000), 0xA1B2C3D4};
    b.name = "bo\tb";
    b.local_ep = {6, 0, 0x71, 0x17, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    fake_random = {0, 1, 2, 3, 4,    5,                   // the room code ABCDEF
                   0, 0, 0, 0, 0x3d, 0x2c, 0x1b, 0x0a};   // a zero session is drawn again
    request(OPEN_ROOM, a);
    sOpt.verbose = 1;
    testing::internal::CaptureStderr();
    std::vector<FakeSend> out = request(JOIN_ROOM, b, "ABCDEF");
    EXPECT_EQ("zan-server: paired 10.0.0.1:5001 and [2001:db8::2]:6000 (session 0a1b2c3d, room ABCDEF)\n",
              testing::internal::GetCapturedStderr());
    ASSERT_EQ(2u, out.size());

    std::vector<uint8_t> to_a;
    append(to_a, {'Z', 'Q', 'R', 'P', 0x11, 1, 0, 0, 11, 0, 0, 0, 0, 1, 0, 0, 0x3d, 0x2c, 0x1b, 0x0a});
    append(to_a, {6, 0, 0x70, 0x17, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});
    append(to_a, {6, 0, 0x71, 0x17, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9});
    append_text(to_a, "bo?b", NAME_LEN);
    append_text(to_a, "ABCDEF", CODE_LEN);
    EXPECT_EQ(to_a, out[0].bytes);
    EXPECT_TRUE(sent_to(out[0], a.addr));

    std::vector<uint8_t> to_b;
    append(to_b, {'Z', 'Q', 'R', 'P', 0x11, 1, 0, 0, 0xd4, 0xc3, 0xb2, 0xa1, 1, 1, 0, 0, 0x3d, 0x2c, 0x1b, 0x0a});
    append(to_b, {4, 0, 0x89, 0x13, 10, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    append(to_b, {4, 0, 0x39, 0x30, 192, 168, 1, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    append_text(to_b, "alice", NAME_LEN);
    append_text(to_b, "ABCDEF", CODE_LEN);
    EXPECT_EQ(to_b, out[1].bytes);
    EXPECT_TRUE(sent_to(out[1], b.addr));

    EXPECT_EQ(1u, sStatPairs);
    EXPECT_EQ(0, waiters_in_use());
    EXPECT_TRUE(fake_random.empty());
}

TEST_F(PairTable, QuickMatchPairingHasNoRoomCode) {
    fake_random = {0x3d, 0x2c, 0x1b, 0x0a};
    request(QUICK_MATCH, kA);
    sOpt.verbose = 1;
    testing::internal::CaptureStderr();
    std::vector<FakeSend> out = request(QUICK_MATCH, kB);
    EXPECT_EQ("zan-server: paired 10.0.0.1:5001 and 10.0.0.2:5002 (session 0a1b2c3d, quick match)\n",
              testing::internal::GetCapturedStderr());
    ASSERT_EQ(2u, out.size());
    for (int side = 0; side < 2; side++) {
        SCOPED_TRACE(side);
        const std::vector<uint8_t>& m = out[size_t(side)].bytes;
        ASSERT_EQ(size_t(MATCHED_LEN), m.size());
        EXPECT_EQ(std::vector<uint8_t>(CODE_LEN, 0), std::vector<uint8_t>(m.begin() + MATCH_AT_CODE, m.end()));
        EXPECT_EQ(side, m[MATCH_AT_SIDE]);
        EXPECT_EQ(1, m[MATCH_AT_RELAY]);
        EXPECT_EQ(0x0a1b2c3du, get32(m.data() + MATCH_AT_SESSION));
    }
    EXPECT_TRUE(sent_to(out[0], kA.addr));
    EXPECT_TRUE(sent_to(out[1], kB.addr));
}

// A paired game that asks again, with any type but LEAVE, gets the same MATCHED and renews the pair.
TEST_F(PairTable, RepeatedRequestsGetTheSameMatchedAgain) {
    fake_now = 1000;
    request(QUICK_MATCH, kA);
    const std::vector<FakeSend> first = request(QUICK_MATCH, kB);
    ASSERT_EQ(2u, first.size());
    const uint8_t types[] = {OPEN_ROOM, JOIN_ROOM, QUICK_MATCH, 9, 0};
    for (uint8_t type : types) {
        for (int side = 0; side < 2; side++) {
            SCOPED_TRACE(std::to_string(type) + " from side " + std::to_string(side));
            fake_now += NS_PER_S;
            std::vector<FakeSend> again = request(type, side == 0 ? kA : kB, "ABCDEF");
            ASSERT_EQ(1u, again.size());
            EXPECT_EQ(first[size_t(side)].bytes, again[0].bytes);
            EXPECT_TRUE(sent_to(again[0], side == 0 ? kA.addr : kB.addr));
            EXPECT_EQ(int64_t(fake_now), sPair[0].last_activity);
        }
    }
    EXPECT_EQ(1, pairs_in_use());
    EXPECT_EQ(0, waiters_in_use());
    EXPECT_EQ(1u, sStatPairs);
    EXPECT_EQ(0u, sStatRefused);
}

TEST_F(PairTable, LeaveFromEitherSideEndsThePairSilently) {
    for (int side = 0; side < 2; side++) {
        SCOPED_TRACE(side);
        fake_reset();
        fake_random = {0x3d, 0x2c, 0x1b, 0x0a};
        ASSERT_NE(nullptr, pair_up());
        const Game& leaver = side == 0 ? kA : kB;
        const Game& other = side == 0 ? kB : kA;
        sOpt.verbose = 1;
        testing::internal::CaptureStderr();
        EXPECT_TRUE(request(LEAVE, leaver).empty());
        EXPECT_EQ("zan-server: pair 0a1b2c3d ended (left): relayed 0 / 0 bytes, dropped 0 / 0\n",
                  testing::internal::GetCapturedStderr());
        sOpt.verbose = 0;
        EXPECT_EQ(0, pairs_in_use());
        // The other game is not told; its next request finds no pair and queues it anew.
        std::vector<FakeSend> out = request(QUICK_MATCH, other);
        ASSERT_EQ(1u, out.size());
        EXPECT_EQ(WAITING, out[0].bytes[AT_TYPE]);
        EXPECT_EQ(1u, get32(out[0].bytes.data() + WAIT_AT_POSITION));
        request(LEAVE, other);
    }
}

TEST_F(PairTable, NewTokenAtAPairedAddressEndsThePairAndIsHandledAsNew) {
    fake_random = {0x3d, 0x2c, 0x1b, 0x0a};
    ASSERT_NE(nullptr, pair_up());
    Game newcomer = kA;
    newcomer.token = 99;
    sOpt.verbose = 1;
    testing::internal::CaptureStderr();
    std::vector<FakeSend> out = request(OPEN_ROOM, newcomer);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(
        "zan-server: pair 0a1b2c3d ended (a new game at that address): relayed 0 / 0 bytes, dropped 0 / 0\n"
        "zan-server: room ABCDEF opened\n",
        err);
    EXPECT_EQ(0, pairs_in_use());
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(WAITING, out[0].bytes[AT_TYPE]);
    EXPECT_EQ(99u, get32(out[0].bytes.data() + AT_TOKEN));
    EXPECT_EQ(1, waiters_in_use());
}

TEST_F(PairTable, FullPairTableRefusesTheNewcomer) {
    resize(sOpt.max_waiting, 1);
    ASSERT_NE(nullptr, pair_up(kA, kB));
    const char* full = "the server is full";

    // JOIN_ROOM: the room stays open.
    Game opener = {v4("10.0.0.5", 5005), 55};
    request(OPEN_ROOM, opener);
    ASSERT_EQ(1, waiters_in_use());
    const std::string code(sWait[0].room_code);
    std::vector<FakeSend> out = request(JOIN_ROOM, kC, code);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(ERROR, out[0].bytes[AT_TYPE]);
    EXPECT_EQ(ERR_FULL, out[0].bytes[ERR_AT_CODE]);
    EXPECT_EQ(std::string(full), reinterpret_cast<const char*>(out[0].bytes.data() + ERR_AT_TEXT));
    EXPECT_TRUE(sent_to(out[0], kC.addr));
    ASSERT_EQ(1, waiters_in_use());
    EXPECT_EQ(code, sWait[0].room_code);
    request(LEAVE, opener);

    // QUICK_MATCH: the partner keeps waiting, the newcomer's own entry is gone.
    request(QUICK_MATCH, kC);
    out = request(QUICK_MATCH, kD);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(ERR_FULL, out[0].bytes[ERR_AT_CODE]);
    EXPECT_EQ(kD.token, get32(out[0].bytes.data() + AT_TOKEN));
    ASSERT_EQ(1, waiters_in_use());
    EXPECT_EQ(kC.token, sWait[0].token);
    EXPECT_EQ(2u, sStatRefused);
    EXPECT_EQ(1u, sStatPairs);

    // Once a pair is free, the waiting partner pairs with the newcomer's next request.
    request(LEAVE, kA);
    out = request(QUICK_MATCH, kD);
    ASSERT_EQ(2u, out.size());
    EXPECT_TRUE(sent_to(out[0], kC.addr));
    EXPECT_TRUE(sent_to(out[1], kD.addr));
}

TEST_F(PairTable, RelayForwardsUnchangedToTheOtherSide) {
    ASSERT_NE(nullptr, pair_up());
    fake_sent.clear();
    const uint8_t data[5] = {'Z', 'Q', 'R', 'P', 7};
    relay_datagram(data, 5, kA.addr);
    ASSERT_EQ(1u, fake_sent.size());
    EXPECT_EQ(std::vector<uint8_t>(data, data + 5), fake_sent[0].bytes);
    EXPECT_TRUE(sent_to(fake_sent[0], kB.addr));
    EXPECT_TRUE(relay(kB, 1400));
    EXPECT_TRUE(sent_to(fake_sent[1], kA.addr));
    EXPECT_EQ(5u, sPair[0].relayed[0]);
    EXPECT_EQ(1400u, sPair[0].relayed[1]);
    EXPECT_EQ(1405u, sStatRelayed);

    EXPECT_FALSE(relay(kC, 100));   // a stranger: dropped, not counted
    EXPECT_EQ(1405u, sStatRelayed);
    EXPECT_EQ(0u, sPair[0].dropped[0] + sPair[0].dropped[1]);
}

// A send the system refuses is lost, but it was relayed as far as the counts and the credit go.
TEST_F(PairTable, FailedForwardStillCounts) {
    Pair* p = pair_up();
    ASSERT_NE(nullptr, p);
    fake_send_fails = true;
    relay(kA, 300);
    EXPECT_EQ(300u, p->relayed[0]);
    EXPECT_EQ(300u, sStatRelayed);
    EXPECT_EQ(int64_t(sOpt.relay_rate) - 300, p->credit[0]);
}

TEST_F(PairTable, WithoutRelayNothingIsForwardedOrCountedAndThePairGoesIdle) {
    sOpt.relay = 0;
    fake_now = 5 * NS_PER_S;
    request(QUICK_MATCH, kA);
    std::vector<FakeSend> out = request(QUICK_MATCH, kB);
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ(0, out[0].bytes[MATCH_AT_RELAY]);
    EXPECT_EQ(0, out[1].bytes[MATCH_AT_RELAY]);
    const int64_t made = int64_t(fake_now);
    fake_sent.clear();
    for (int i = 0; i < 20; i++) {
        fake_now += NS_PER_S;
        EXPECT_FALSE(relay(i % 2 ? kA : kB, 100));
    }
    EXPECT_TRUE(fake_sent.empty());
    EXPECT_EQ(0u, sStatRelayed);
    EXPECT_EQ(0u, sPair[0].relayed[0] + sPair[0].relayed[1] + sPair[0].dropped[0] + sPair[0].dropped[1]);
    EXPECT_EQ(made, sPair[0].last_activity);
    sOpt.verbose = 1;
    testing::internal::CaptureStderr();
    expire_pairs(uint64_t(made) + 30 * NS_PER_S + 1);
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("ended (idle)"));
    EXPECT_EQ(0, pairs_in_use());
}

// Right after pairing a side may send as many bytes as the rate at once; the first datagram that
// does not fit is dropped whole and counted, and the credit it found is kept for a shorter one.
TEST_F(PairTable, BurstUpToTheRateThenTheFirstMisfitIsDropped) {
    Pair* p = pair_up();
    ASSERT_NE(nullptr, p);
    fake_sent.clear();
    for (int i = 0; i < 46; i++) ASSERT_TRUE(relay(kA, 1400)) << i;   // 64400 of 65536
    EXPECT_FALSE(relay(kA, 1400));                                    // 65800 would pass the rate
    EXPECT_EQ(1400u, p->dropped[0]);
    EXPECT_FALSE(relay(kA, 1137));
    EXPECT_TRUE(relay(kA, 1136));   // exactly what is left
    EXPECT_FALSE(relay(kA, 1));
    EXPECT_EQ(65536u, p->relayed[0]);
    EXPECT_EQ(1400u + 1137u + 1u, p->dropped[0]);
    EXPECT_EQ(65536u, sStatRelayed);
    EXPECT_TRUE(relay(kB, 1400));   // the other side has its own bucket
    EXPECT_EQ(65536u + 1400u, sStatRelayed);
}

// 1400 bytes at 65536 bytes/s take 21,362,304.6875 ns to earn: one nanosecond short of
// 21,362,305 is not enough. The earlier, refused top-up must not cost the fraction it earned.
TEST_F(PairTable, RefillOverTimeInWholeBytes) {
    Pair* p = pair_up();
    ASSERT_NE(nullptr, p);
    const uint64_t t0 = fake_now;
    for (int i = 0; i < 46; i++) relay(kA, 1400);
    ASSERT_TRUE(relay(kA, 1136));
    ASSERT_EQ(0, p->credit[0]);
    fake_now = t0 + 21'362'304;
    EXPECT_FALSE(relay(kA, 1400));
    EXPECT_EQ(1399, p->credit[0]);
    fake_now = t0 + 21'362'305;
    EXPECT_TRUE(relay(kA, 1400));
    EXPECT_EQ(0, p->credit[0]);
    fake_now = t0 + 500'000'000;   // the time since the last whole byte, in whole bytes
    EXPECT_TRUE(relay(kA, 1));     // which costs what its headers cost
    EXPECT_EQ(int64_t(500'000'000 - 21'362'305) * 65536 / int64_t(NS_PER_S) - RELAY_HEADERS_V4, p->credit[0]);
}

// A datagram costs at least what its IPv4 or IPv6 and UDP headers cost: a flood of 1-byte datagrams
// (a loop between servers, say) drains the bucket after rate / 28 of them, not after rate.
TEST_F(PairTable, TinyDatagramsPayForTheirHeaders) {
    const struct {
        const char* what;
        const char* a;
        const char* b;
        int family;
        int headers;
    } cases[] = {
        {"IPv4", "10.9.0.1", "10.9.0.2", AF_INET, 28},
        {"IPv4 mapped into IPv6", "::ffff:10.9.0.1", "::ffff:10.9.0.2", AF_INET6, 28},
        {"IPv6", "2001:db8::1", "2001:db8::2", AF_INET6, 48},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake_reset();
        clear_tables();
        const Game a = {c.family == AF_INET ? v4(c.a, 4000) : v6(c.a, 4000), 1};
        const Game b = {c.family == AF_INET ? v4(c.b, 4001) : v6(c.b, 4001), 2};
        Pair* p = pair_up(a, b);
        ASSERT_NE(nullptr, p);
        int sent = 0;
        while (relay(a, 1) && sent < 100000) sent++;
        EXPECT_EQ(65536 / c.headers, sent);
        EXPECT_EQ(uint64_t(sent), p->relayed[0]);
        EXPECT_EQ(65536 % c.headers, p->credit[0]);
        EXPECT_EQ(c.headers, relay_cost(c.headers, a.addr.value));
        EXPECT_EQ(c.headers + 1, relay_cost(c.headers + 1, a.addr.value));   // larger: its bytes alone
    }
}

// A full bucket keeps no time back: a pause longer than needed to fill it gives one burst of the
// rate, never more, and right after that burst the side earns only what the time since gives.
TEST_F(PairTable, FullBucketSavesNothingUpBeyondTheCap) {
    Pair* p = pair_up();
    ASSERT_NE(nullptr, p);
    const uint64_t t0 = fake_now;
    const uint64_t pauses[] = {500'000'000, 5 * NS_PER_S, 4000 * NS_PER_S};
    uint64_t t = t0;
    uint64_t relayed = 0;
    for (uint64_t pause : pauses) {
        SCOPED_TRACE(pause);
        t += pause;
        fake_now = t;
        int sent = 0;
        while (relay(kA, 1024) && sent < 1000) sent++;
        EXPECT_EQ(64, sent);   // 65536 bytes
        relayed += 64 * 1024;
        fake_now = t + 1'000'000;   // a millisecond later: 65 bytes
        EXPECT_FALSE(relay(kA, 66));
        EXPECT_TRUE(relay(kA, 65));
        relayed += 65;
        t = fake_now;
    }
    EXPECT_EQ(relayed, p->relayed[0]);
}

TEST_F(PairTable, RateBelow1400NeverRelaysA1400ByteDatagram) {
    const uint32_t rates[] = {1024, 1399};
    for (uint32_t rate : rates) {
        SCOPED_TRACE(rate);
        fake_reset();
        clear_tables();
        sStatRelayed = 0;
        sOpt.relay_rate = rate;
        Pair* p = pair_up();
        ASSERT_NE(nullptr, p);
        for (int i = 0; i < 50; i++) {
            fake_now += std::uint64_t(i % 5 + 1) * NS_PER_S;
            EXPECT_FALSE(relay(kA, 1400));
        }
        EXPECT_EQ(50u * 1400u, p->dropped[0]);
        EXPECT_EQ(0u, p->relayed[0]);
        EXPECT_TRUE(relay(kA, int(rate)));   // the whole rate fits once the bucket is full
        EXPECT_EQ(uint64_t(rate), sStatRelayed);
    }
}

// A side whose datagrams come closer together than 10^9 / rate ns still earns its rate: the fraction
// of a byte that each gap earns is kept. Over the run it gets the first burst plus rate bytes per
// second, short of that by less than one datagram and the rounding of the top-ups, and never more.
struct GapCase {
    const char* what;
    uint64_t gap_ns;
    uint64_t seconds;
};
const GapCase kGaps[] = {
    {"every 10 us for 10 s (each gap earns 0.66 bytes)", 10'000, 10},
    {"every 1 ms for 100 s (each gap earns 65.5 bytes)", 1'000'000, 100},
    {"every 15258 ns for 10 s (just under one byte)", 15'258, 10},
};

TEST_F(PairTable, ShortGapsBetweenDatagramsStillEarnTheRate) {
    for (const GapCase& c : kGaps) {
        SCOPED_TRACE(c.what);
        fake_reset();
        sStatRelayed = 0;
        clear_tables();
        Pair* p = pair_up();
        ASSERT_NE(nullptr, p);
        const uint64_t t0 = fake_now;
        const uint64_t n = c.seconds * NS_PER_S / c.gap_ns;
        uint64_t forwarded = 0;
        for (uint64_t i = 1; i <= n; i++) {
            fake_now = t0 + i * c.gap_ns;
            if (relay(kA, 100)) forwarded++;
            if (fake_sent.size() > 4096) fake_sent.clear();
        }
        const uint64_t rate = sOpt.relay_rate;
        const uint64_t most = rate + (n * c.gap_ns) * rate / NS_PER_S;
        EXPECT_LE(p->relayed[0], most);
        EXPECT_GE(p->relayed[0], most - 100 - most / 10000);
        EXPECT_EQ(forwarded * 100, p->relayed[0]);
        EXPECT_EQ(n * 100, p->relayed[0] + p->dropped[0]);
        EXPECT_EQ(p->relayed[0], sStatRelayed);
    }
}

// What renews a pair's idle clock: its making, forwarded datagrams and repeated requests; dropped
// datagrams do not.
struct IdleCase {
    const char* what;
    int action;   // 0 nothing, 1 forwarded datagram, 2 dropped datagram, 3 repeated request
    bool renews;
};
const IdleCase kIdle[] = {
    {"silence", 0, false},
    {"forwarded datagram", 1, true},
    {"dropped datagram", 2, false},
    {"repeated request", 3, true},
};

TEST_F(PairTable, IdleExpiryStrictlyAfterThePairTimeout) {
    sOpt.relay_rate = 1024;   // so that a 1400-byte datagram is always dropped
    for (const IdleCase& c : kIdle) {
        SCOPED_TRACE(c.what);
        clear_tables();
        fake_now = 100 * NS_PER_S;
        Pair* p = pair_up();
        ASSERT_NE(nullptr, p);
        const uint64_t made = fake_now;
        fake_now = made + 20 * NS_PER_S;
        if (c.action == 1) {
            ASSERT_TRUE(relay(kA, 100));
        } else if (c.action == 2) {
            ASSERT_FALSE(relay(kB, 1400));
        } else if (c.action == 3) {
            ASSERT_EQ(1u, request(QUICK_MATCH, kB).size());
        }
        const uint64_t last = c.renews ? fake_now : made;
        expire_pairs(last + 30 * NS_PER_S);
        EXPECT_EQ(1, pairs_in_use());
        expire_pairs(last + 30 * NS_PER_S + 1);
        EXPECT_EQ(0, pairs_in_use());
    }
}

TEST_F(PairTable, EndLineCountsSide0BeforeSide1) {
    sOpt.relay_rate = 1024;
    fake_random = {0x3d, 0x2c, 0x1b, 0x0a};
    ASSERT_NE(nullptr, pair_up());
    relay(kA, 100);
    relay(kB, 50);
    relay(kB, 1000);   // 974 left: dropped
    relay(kA, 1400);   // never fits
    sOpt.verbose = 1;
    testing::internal::CaptureStderr();
    expire_pairs(fake_now + 30 * NS_PER_S + 1);
    EXPECT_EQ("zan-server: pair 0a1b2c3d ended (idle): relayed 100 / 50 bytes, dropped 1400 / 1000\n",
              testing::internal::GetCapturedStderr());
}

TEST_F(PairTable, ExpiryEndsOnlyTheIdlePairs) {
    fake_now = 0;
    pair_up(kA, kB);
    fake_now = 10 * NS_PER_S;
    pair_up(kC, kD);
    expire_pairs(35 * NS_PER_S);
    EXPECT_EQ(1, pairs_in_use());
    int side = 0;
    EXPECT_NE(nullptr, find_pair(kD.addr.value, &side));
    EXPECT_EQ(1, side);
    EXPECT_EQ(2u, sStatPairs);
}

using PairTableDeathTest = PairTable;

TEST_F(PairTableDeathTest, NoRandomnessForASessionEndsTheServer) {
    request(QUICK_MATCH, kA);
    fake_random_fails = true;
    EXPECT_EXIT(request(QUICK_MATCH, kB), testing::ExitedWithCode(1),
                "^zan-server: no randomness \\(BCryptGenRandom\\)\n$");
}

}   // namespace
