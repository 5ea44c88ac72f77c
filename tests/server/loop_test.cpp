// The loop against the fake platform: how each received datagram is classified and answered or
// handed on, the bounded drain, the tick, and the stop flag under a load that never lets up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cookies.h"
#include "fake_sys.h"
#include "table_fixture.h"
#include "loop.h"
#include "options.h"
#include "pairs.h"
#include "waiting.h"
#include "replies.h"

using namespace zan::protocol;

namespace {

const PeerAddress kA = v4("10.0.0.1", 5001);
const PeerAddress kB = v4("10.0.0.2", 5002);

Bytes message(uint8_t type, uint8_t version, uint32_t token, int len, bool other_magic = false) {
    return message_bytes(type, version, token, len, other_magic);
}

// A request of type 1 to 4 (or another type), REQUEST_LEN bytes unless told otherwise.
Bytes request(uint8_t type, uint32_t token, int len = REQUEST_LEN) {
    RequestFields f;
    f.len = len;
    return request_bytes(type, token, f);
}

class Loop : public TablesFixture {
protected:
    void SetUp() override {
        TablesFixture::SetUp();
        sManifestLen = 0;
        sStop.store(0);
        fake_now = 100 * NS_PER_S;
    }
    void TearDown() override {
        TablesFixture::TearDown();
        sManifestLen = 0;
        sStop.store(0);
        fake_reset();
    }
    static void handle(const Bytes& d, const PeerAddress& from = kA) {
        handle_datagram(d.data(), int(d.size()), from.addr, from.addr_len);
    }
    static void queue(const Bytes& d, const PeerAddress& from = kA) {
        FakeRecv r;
        r.bytes = d;
        r.from = from.addr;
        r.from_len = from.addr_len;
        fake_inbox.push_back(std::move(r));
    }
    // Pairs A (side 0) and B (side 1) by quick match; clears the record of sends.
    static void pair_a_and_b() {
        handle(request(QUICK_MATCH, 1), kA);
        handle(request(QUICK_MATCH, 2), kB);
        ASSERT_EQ(1u, sStatPairs);
        fake_sent.clear();
    }
};

// What a datagram from A (no pair, nothing waiting) gets back: nothing, or an ERROR.
struct ClassCase {
    const char* what;
    Bytes datagram;
    int error_code;   // 0: no reply at all
    uint32_t token;
    const char* text;
};

TEST_F(Loop, ClassificationTable) {
    const char* kVersion = "another matchmaking protocol version";
    const char* kNoManifest = "this server has no update manifest";
    const ClassCase cases[] = {
        {"empty", {}, 0, 0, nullptr},
        {"1401 bytes, otherwise a version error", message(1, 2, 5, 1401), 0, 0, nullptr},
        {"1400 bytes are handled", message(1, 2, 5, 1400), ERR_BAD_REQUEST, 5, kVersion},
        {"12 bytes with version 2", message(1, 2, 0x01020304, 12), ERR_BAD_REQUEST, 0x01020304, kVersion},
        {"version error with token 0", message(1, 2, 0, 12), ERR_BAD_REQUEST, 0, kVersion},
        {"version 0 with an undefined type", message(9, 0, 6, 12), ERR_BAD_REQUEST, 6, kVersion},
        {"GET_MANIFEST of version 2", message(GET_MANIFEST, 2, 8, 1232), ERR_BAD_REQUEST, 8, kVersion},
        {"11 bytes with the magic: a game datagram", message(1, 2, 0, 11), 0, 0, nullptr},
        {"4 bytes, just the magic", message(0, 0, 0, 4), 0, 0, nullptr},
        {"12 bytes with another magic: a game datagram", message(1, 2, 3, 12, true), 0, 0, nullptr},
        {"GET_MANIFEST of 1231 bytes", message(GET_MANIFEST, 1, 9, 1231), 0, 0, nullptr},
        {"GET_MANIFEST without a manifest", message(GET_MANIFEST, 1, 9, 1232), ERR_NO_MANIFEST, 9, kNoManifest},
        {"GET_MANIFEST with token 0", message(GET_MANIFEST, 1, 0, 1400), ERR_NO_MANIFEST, 0, kNoManifest},
        {"OPEN_ROOM of 159 bytes reaches handle_request", request(OPEN_ROOM, 4, 159), 0, 0, nullptr},
        {"12-byte request of version 1", message(OPEN_ROOM, 1, 4, 12), 0, 0, nullptr},
        {"type 9 of version 1 reaches handle_request", request(9, 4), ERR_BAD_REQUEST, 4, "unknown request"},
    };
    for (const ClassCase& c : cases) {
        SCOPED_TRACE(c.what);
        fake_sent.clear();
        sStatRefused = 0;
        handle(c.datagram);
        if (c.error_code == 0) {
            EXPECT_EQ(0u, fake_sent.size());
            EXPECT_EQ(0u, sStatRefused);
            continue;
        }
        ASSERT_EQ(1u, fake_sent.size());
        const Bytes& r = fake_sent[0].bytes;
        ASSERT_EQ(size_t(ERROR_LEN), r.size());
        EXPECT_EQ(ERROR, r[AT_TYPE]);
        EXPECT_EQ(c.token, get32(r.data() + AT_TOKEN));
        EXPECT_EQ(c.error_code, r[ERR_AT_CODE]);
        EXPECT_STREQ(c.text, reinterpret_cast<const char*>(r.data() + ERR_AT_TEXT));
        EXPECT_EQ(1u, sStatRefused);
        EXPECT_EQ(kA.addr_len, fake_sent[0].to_len);
        EXPECT_TRUE(sent_to(fake_sent[0], kA));
    }
}

TEST_F(Loop, OpenRoomReachesHandleRequest) {
    handle(request(OPEN_ROOM, 4));
    ASSERT_EQ(1u, fake_sent.size());
    EXPECT_EQ(size_t(WAITING_LEN), fake_sent[0].bytes.size());
    EXPECT_EQ(WAITING, fake_sent[0].bytes[AT_TYPE]);
    EXPECT_EQ(1, waiters_in_use());
}

TEST_F(Loop, LargestManifestIsSentWholeAndNotCounted) {
    for (int i = 0; i < MANIFEST_MAX; i++) sManifest[i] = uint8_t(255 - i);
    sManifestLen = MANIFEST_MAX;
    handle(message(GET_MANIFEST, 1, 0xCAFE, 1232));
    ASSERT_EQ(1u, fake_sent.size());
    const Bytes& r = fake_sent[0].bytes;
    ASSERT_EQ(1232u, r.size());
    EXPECT_EQ(Bytes({'Z', 'Q', 'R', 'P', 0x13, 1, 0, 0, 0xFE, 0xCA, 0, 0, 0xC2, 0x04}),
              Bytes(r.begin(), r.begin() + 14));
    EXPECT_EQ(0, std::memcmp(sManifest, r.data() + 14, MANIFEST_MAX));
    EXPECT_EQ(0u, sStatRefused);
}

TEST_F(Loop, GameDatagramsOfAPairAreRelayedAndProtocolMessagesAreNot) {
    pair_a_and_b();
    const Bytes short_magic = message(1, 2, 0, 11);   // 11 bytes starting with "ZQRP"
    const Bytes other_magic = message(1, 2, 3, 12, true);
    const Bytes longest(1400, 0x42);
    for (const Bytes* d : {&short_magic, &other_magic, &longest}) {
        fake_sent.clear();
        handle(*d, kA);
        ASSERT_EQ(1u, fake_sent.size());
        EXPECT_EQ(*d, fake_sent[0].bytes);
        EXPECT_TRUE(sent_to(fake_sent[0], kB));
    }
    EXPECT_EQ(11u + 12u + 1400u, sStatRelayed);

    fake_sent.clear();
    handle(Bytes(1401, 0x42), kA);      // too long: dropped unseen
    handle(message(9, 1, 1, 12), kA);   // a protocol message, too short for a request
    EXPECT_EQ(0u, fake_sent.size());
    handle(request(9, 1), kA);   // the pair's own game: MATCHED again
    ASSERT_EQ(1u, fake_sent.size());
    EXPECT_EQ(MATCHED, fake_sent[0].bytes[AT_TYPE]);
    EXPECT_EQ(11u + 12u + 1400u, sStatRelayed);
}

TEST_F(Loop, DrainHandlesTheQueueInOrderUntilItIsEmpty) {
    for (uint32_t token = 1; token <= 3; token++) queue(message(1, 2, token, 12));
    EXPECT_EQ(3, drain());
    ASSERT_EQ(3u, fake_sent.size());
    for (uint32_t token = 1; token <= 3; token++) EXPECT_EQ(token, get32(fake_sent[token - 1].bytes.data() + AT_TOKEN));
    EXPECT_EQ(0, drain());
}

TEST_F(Loop, DrainStopsAfterItsCountBound) {
    for (int i = 0; i < DRAIN_MAX + 10; i++) queue(message(1, 2, uint32_t(i), 12));
    EXPECT_EQ(DRAIN_MAX, drain());
    EXPECT_EQ(10u, fake_inbox.size());
    EXPECT_EQ(10, drain());
    EXPECT_EQ(uint64_t(DRAIN_MAX + 10), sStatRefused);   // nothing lost across the cut
}

TEST_F(Loop, DrainStopsAfterItsTimeBound) {
    for (int i = 0; i < 1000; i++) queue(message(1, 2, uint32_t(i), 12));
    fake_on_recv = [] { fake_now += 1'000'000; };   // each datagram takes 1 ms
    const int received = drain();
    EXPECT_EQ(DRAIN_CLOCK_EVERY, received);   // the first look at the clock ends it
    EXPECT_EQ(size_t(1000 - received), fake_inbox.size());
}

// What a receive reports instead of datagrams: a skipped receive lets the drain go on, and counts
// as a receive; a failure of the socket ends it, and the next drain takes what is queued.
TEST_F(Loop, DrainSkipsAReceiveWithoutADatagramAndEndsOnAFailure) {
    const struct {
        const char* what;
        int outcome;
        int first_drain;
    } cases[] = {{"skipped", RECV_SKIP, 4}, {"failed", RECV_FAILED, 0}, {"nothing now", RECV_NOTHING, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake_sent.clear();
        for (uint32_t token = 1; token <= 3; token++) queue(message(1, 2, token, 12));
        fake_recv_outcomes.push_back(c.outcome);
        EXPECT_EQ(c.first_drain, drain());
        EXPECT_EQ(c.first_drain == 0 ? 3 : 0, drain());
        EXPECT_EQ(3u, fake_sent.size());   // each version probe answered once
    }
}

// The time bound holds the drain only once strictly more than DRAIN_MAX_NS have passed at a look at
// the clock: a first batch that took exactly the bound goes on to a second one.
TEST_F(Loop, DrainTimeBoundIsStrictlyMore) {
    const struct {
        const char* what;
        uint64_t first_batch_ns;   // how long the first DRAIN_CLOCK_EVERY datagrams take
        int received;
    } cases[] = {
        {"exactly the bound: on", DRAIN_MAX_NS, 2 * DRAIN_CLOCK_EVERY},
        {"one nanosecond more: the end", DRAIN_MAX_NS + 1, DRAIN_CLOCK_EVERY},
    };
    static_assert(DRAIN_MAX_NS % DRAIN_CLOCK_EVERY == 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake_inbox.clear();
        for (int i = 0; i < 1000; i++) queue(message(1, 2, uint32_t(i), 12));
        int handed = 0;
        fake_on_recv = [&] {
            // Each datagram takes its share of the first batch; those after it take the whole bound.
            fake_now += handed < DRAIN_CLOCK_EVERY ? DRAIN_MAX_NS / DRAIN_CLOCK_EVERY : DRAIN_MAX_NS;
            if (++handed == DRAIN_CLOCK_EVERY) fake_now += c.first_batch_ns - DRAIN_MAX_NS;
        };
        EXPECT_EQ(c.received, drain());
        fake_on_recv = nullptr;
    }
}

// What the drain tells the load watch, under pressure: the system's count of lost datagrams with the
// batch it came in (so the request that brings the news already proves itself), a run of drains cut
// short by their bounds, and ERRORs that the reply budget held back.
TEST_F(Loop, DrainTellsTheLoadWatchWhatItSaw) {
    sOpt.cookies = COOKIES_PRESSURE;
    queue(request(OPEN_ROOM, 1), kA);
    EXPECT_EQ(1, drain());
    EXPECT_EQ(WAITING, fake_sent.back().bytes[AT_TYPE]);
    fake_lost = 40;   // 40 lost before the next datagram was queued
    queue(request(OPEN_ROOM, 2), kB);
    EXPECT_EQ(1, drain());
    EXPECT_EQ(COOKIE, fake_sent.back().bytes[AT_TYPE]);
    EXPECT_EQ(40u, sMetrics.receive_queue_drops);
    EXPECT_EQ(0u, sMetrics.drains_cut);
    EXPECT_EQ(1u, sMetrics.load_episodes);

    // Drains that each end at their time bound, 64 datagrams of 1 ms: the second ends 128 ms after the
    // first began, a new episode once the first has passed.
    fake_now += LOAD_HOLD_NS + 1;
    EXPECT_EQ(0, load_dropping(fake_now));
    for (int i = 0; i < 3 * DRAIN_CLOCK_EVERY; i++) queue(message(0x30, 1, 9, 12), kA);   // unknown type: no reply
    fake_on_recv = [] { fake_now += 1'000'000; };
    EXPECT_EQ(DRAIN_CLOCK_EVERY, drain());
    EXPECT_EQ(0, load_dropping(fake_now));
    EXPECT_EQ(DRAIN_CLOCK_EVERY, drain());
    EXPECT_EQ(1, load_dropping(fake_now));
    EXPECT_EQ(2u, sMetrics.drains_cut);
    EXPECT_EQ(2u, sMetrics.load_episodes);

    // Version probes from many addresses under a budget of 12 ERRORs: the 13th is held back.
    fake_on_recv = nullptr;
    fake_inbox.clear();
    fake_now += LOAD_HOLD_NS + 1;
    sOpt.reply_budget = 1024;
    sReplyBudget = {};
    for (int i = 0; i < 13; i++) queue(message(1, 2, 7, 12), v4(("10.2.0." + std::to_string(i + 1)).c_str(), 9));
    EXPECT_EQ(13, drain());
    EXPECT_EQ(1u, sLimitDrops.reply_budget);
    EXPECT_EQ(1, load_dropping(fake_now));
    EXPECT_EQ(3u, sMetrics.load_episodes);
}

TEST_F(Loop, TickOnlyWhenStrictlyMoreThanHalfASecondHasPassed) {
    handle(request(OPEN_ROOM, 4));   // last heard at 100 s
    uint64_t last = fake_now;
    fake_now += TICK_NS;
    tick_if_due(&last);
    EXPECT_EQ(fake_now - TICK_NS, last);   // exactly half a second is not enough
    fake_now += 1;
    tick_if_due(&last);
    EXPECT_EQ(fake_now, last);
    EXPECT_EQ(1, waiters_in_use());   // not yet silent for 10 s

    fake_now += 10 * NS_PER_S;
    tick_if_due(&last);
    EXPECT_EQ(0, waiters_in_use());
}

TEST_F(Loop, TickExpiresWaitersAndPairs) {
    pair_a_and_b();   // last activity at 100 s
    handle(request(OPEN_ROOM, 5), v4("10.0.0.3", 5003));
    ASSERT_EQ(1, waiters_in_use());
    ASSERT_EQ(1, pairs_in_use());
    uint64_t last = 0;
    fake_now += 30 * NS_PER_S;   // exactly the pair time-out
    tick_if_due(&last);
    EXPECT_EQ(0, waiters_in_use());
    EXPECT_EQ(1, pairs_in_use());
    fake_now += 1;
    last = 0;
    tick_if_due(&last);
    EXPECT_EQ(0, pairs_in_use());
}

TEST_F(Loop, FirstTurnTicks) {
    uint64_t last = 0;
    loop_turn(&last);
    EXPECT_EQ(fake_now, last);
}

// A load that never lets up: every datagram received queues another one.
class EndlessLoad : public Loop {
protected:
    void SetUp() override {
        Loop::SetUp();
        queue(message(1, 2, 1, 12), kB);
        fake_on_recv = [this] {
            received_++;
            if (received_ < kGiveUp) queue(message(1, 2, 1, 12), kB);   // a safety net, never reached when sound
        };
    }
    static constexpr int kGiveUp = 20 * DRAIN_MAX;
    int received_ = 0;
};

TEST_F(EndlessLoad, SilentGamesAreStillForgotten) {
    handle(request(OPEN_ROOM, 4));
    uint64_t last = fake_now;
    fake_now += 11 * NS_PER_S;
    loop_turn(&last);
    EXPECT_LT(received_, kGiveUp);
    EXPECT_EQ(fake_now, last);
    EXPECT_EQ(0, waiters_in_use());
    EXPECT_FALSE(fake_inbox.empty());
}

TEST_F(EndlessLoad, StopFlagIsAnswered) {
    fake_on_recv = [this] {
        received_++;
        if (received_ == 100) on_signal(15);   // the signal arrives during a drain
        if (received_ < kGiveUp) queue(message(1, 2, 1, 12), kB);
    };
    run_loop();
    EXPECT_EQ(1, sStop.load());
    EXPECT_EQ(DRAIN_MAX, received_);   // the drain in progress ended at its bound
    EXPECT_FALSE(fake_inbox.empty());
}

}   // namespace
