// Address cookies through the datagram path at time stamps set by hand: the COOKIE that a request
// without proof gets and what it leaves alone, the cookie's life of one to two periods and its tie to
// the address and port, the three modes (pressure asks from 90% of a table on, waiting entries of
// every kind counted, and while the server drops for load: each sign of that at its edge, and the
// hold), and under always no reply larger than its request for an address that has not proved itself.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cookies.h"
#include "loop.h"
#include "metrics.h"
#include "table_fixture.h"

using namespace zan::protocol;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kT0 = 1000 * COOKIE_PERIOD_NS;   // the start of a period

class Cookies : public TablesFixture {
protected:
    void SetUp() override {
        TablesFixture::SetUp();
        fake_now = kT0;
    }
    // One datagram from `from`; what the server sent.
    static std::vector<FakeSend> send(const Bytes& d, const PeerAddress& from) {
        fake_sent.clear();
        handle_datagram(d.data(), int(d.size()), from.addr, from.addr_len);
        return fake_sent;
    }
    // A request with the cookie (none: zeros).
    static Bytes with_cookie(uint8_t type, uint32_t token, const Bytes& cookie = Bytes(COOKIE_BYTES, 0)) {
        Bytes r = request_bytes(type, token);
        std::copy(cookie.begin(), cookie.end(), r.begin() + REQ_AT_COOKIE);
        return r;
    }
    // The cookie of a COOKIE reply, checked for its shape and token.
    static Bytes cookie_of(const std::vector<FakeSend>& out, uint32_t token) {
        EXPECT_EQ(1u, out.size());
        if (out.size() != 1) return {};
        uint32_t t = 0;
        uint8_t c[COOKIE_BYTES];
        EXPECT_EQ(0, parse_cookie(out[0].bytes.data(), int(out[0].bytes.size()), &t, c));
        EXPECT_EQ(token, t);
        return Bytes(c, c + COOKIE_BYTES);
    }
    static int type_of(const std::vector<FakeSend>& out) { return out.empty() ? -1 : out.back().bytes[AT_TYPE]; }
};

const PeerAddress kA = v4("10.0.0.1", 5001);

// Under always, a request without a cookie gets a COOKIE of 28 bytes and changes nothing; repeated
// with it, it is served.
TEST_F(Cookies, ARequestWithoutProofGetsACookieAndTakesNothing) {
    sOpt.cookies = COOKIES_ALWAYS;
    const std::vector<FakeSend> out = send(with_cookie(OPEN_ROOM, 7), kA);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(size_t(COOKIE_LEN), out[0].bytes.size());
    EXPECT_TRUE(sent_to(out[0], kA));
    const Bytes cookie = cookie_of(out, 7);
    EXPECT_EQ(0, waiters_in_use());
    EXPECT_EQ(1u, sMetrics.cookies_sent);
    EXPECT_EQ(WAITING, type_of(send(with_cookie(OPEN_ROOM, 7, cookie), kA)));
    EXPECT_EQ(1, waiters_in_use());
    // A LEAVE needs the cookie too: without it the room stays.
    EXPECT_EQ(COOKIE, type_of(send(with_cookie(LEAVE, 7), kA)));
    EXPECT_EQ(1, waiters_in_use());
    EXPECT_TRUE(send(with_cookie(LEAVE, 7, cookie), kA).empty());
    EXPECT_EQ(0, waiters_in_use());
}

// A cookie is good in its period and the next, then no more; it is good only for its own address
// and port, and a cookie with one bit changed is no cookie.
TEST_F(Cookies, ACookieHoldsForItsAddressAndTwoPeriods) {
    sOpt.cookies = COOKIES_ALWAYS;
    const Bytes cookie = cookie_of(send(with_cookie(QUICK_MATCH, 3), kA), 3);
    Bytes flipped = cookie;
    flipped[5] ^= 0x10;
    const struct {
        const char* what;
        PeerAddress from;
        Bytes cookie;
        uint64_t at;
        bool good;
    } cases[] = {
        {"the same period", kA, cookie, kT0 + COOKIE_PERIOD_NS - 1, true},
        {"the next period", kA, cookie, kT0 + 2 * COOKIE_PERIOD_NS - 1, true},
        {"one bit changed", kA, flipped, kT0 + 2 * COOKIE_PERIOD_NS - 1, false},
        {"another port", v4("10.0.0.1", 5002), cookie, kT0 + 2 * COOKIE_PERIOD_NS - 1, false},
        {"another address", v4("10.0.0.9", 5001), cookie, kT0 + 2 * COOKIE_PERIOD_NS - 1, false},
        {"the period after the next", kA, cookie, kT0 + 2 * COOKIE_PERIOD_NS, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake_now = c.at;
        EXPECT_EQ(c.good ? WAITING : COOKIE, type_of(send(with_cookie(QUICK_MATCH, 3, c.cookie), c.from)));
    }
}

// pressure asks for proof only from 90% of the waiting table on (9 of 10 entries); never does not ask.
TEST_F(Cookies, PressureAsksFromNinetyPercentNeverDoesNot) {
    resize(10, 4);
    for (const int mode : {COOKIES_PRESSURE, COOKIES_NEVER}) {
        SCOPED_TRACE(mode);
        clear_tables();
        sOpt.cookies = mode;
        for (int i = 0; i < 9; i++) {
            const std::string ip = "10.1.0." + std::to_string(i + 1);
            ASSERT_EQ(WAITING, type_of(send(with_cookie(OPEN_ROOM, 10 + uint32_t(i)), v4(ip.c_str(), 4000))));
        }
        const std::vector<FakeSend> out = send(with_cookie(OPEN_ROOM, 99), kA);
        if (mode == COOKIES_NEVER) {
            EXPECT_EQ(WAITING, type_of(out));
            continue;
        }
        const Bytes cookie = cookie_of(out, 99);
        EXPECT_EQ(9, waiters_in_use());
        EXPECT_EQ(WAITING, type_of(send(with_cookie(OPEN_ROOM, 99, cookie), kA)));
    }
}

// Every kind of waiting entry fills the waiting table for the pressure: rooms, quick matches and the
// RESUME_PAIR asks that wait for their partner alike.
TEST_F(Cookies, PressureCountsEveryKindOfWaitingEntry) {
    resize(10, 4);
    sOpt.cookies = COOKIES_PRESSURE;
    for (const uint32_t kind : {OPEN_ROOM, QUICK_MATCH, RESUME_PAIR}) {
        SCOPED_TRACE(kind);
        clear_tables();
        for (int i = 0; i < 9; i++) {
            EXPECT_EQ(0, cookies_required(kT0)) << i << " of 10";
            const std::string ip = "10.2.0." + std::to_string(i + 1);
            ASSERT_NE(nullptr, waiter_take({kind, v4(ip.c_str(), 4000), 20 + uint32_t(i), 1, 1, int64_t(kT0)}));
        }
        EXPECT_EQ(1, cookies_required(kT0));   // 9 of 10
    }
}

// Under always the 12-byte version probe gets no 80-byte ERROR; under pressure it is answered. A
// GET_MANIFEST, larger than its reply, is answered under always too.
TEST_F(Cookies, UnderAlwaysNoReplyLargerThanItsRequestGoesToAnUnprovenAddress) {
    const Bytes probe = {'Z', 'Q', 'R', 'P', 0, 0, 0, 0, 1, 0, 0, 0};
    sOpt.cookies = COOKIES_ALWAYS;
    EXPECT_TRUE(send(probe, kA).empty());
    EXPECT_EQ(1u, sMetrics.ignored[IGNORED_UNPROVEN]);
    EXPECT_EQ(ERROR, type_of(send(message_bytes(GET_MANIFEST, 1, 5, GET_MANIFEST_MIN), kA)));
    sOpt.cookies = COOKIES_PRESSURE;
    EXPECT_EQ(ERROR, type_of(send(probe, kA)));
}

// Probes that get nothing under always spend nothing: neither their sources' ERROR limits nor the
// server's budget, which the ERROR of a request as large as its reply still finds whole.
TEST_F(Cookies, UnansweredProbesSpendNoBudget) {
    const Bytes probe = {'Z', 'Q', 'R', 'P', 0, 0, 0, 0, 1, 0, 0, 0};
    sOpt.cookies = COOKIES_ALWAYS;
    sOpt.reply_budget = 8000;   // a second of it holds 100 ERRORs
    for (int i = 0; i < 300; i++) {
        const std::string ip = "10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
        ASSERT_TRUE(send(probe, v4(ip.c_str(), 5000)).empty());
    }
    EXPECT_EQ(300u, sMetrics.ignored[IGNORED_UNPROVEN]);
    EXPECT_EQ(0u, sMetrics.limit_drops.reply_budget);
    EXPECT_EQ(ERROR, type_of(send(message_bytes(GET_MANIFEST, 1, 5, GET_MANIFEST_MIN), kA)));
}

// ---- Dropping for load, at time stamps set by hand

// One thing the load watch is told: a receive batch, a drain's end, or ERRORs the reply budget held
// back (seen at the next drain's end).
struct LoadEvent {
    enum Kind { BATCH, DRAIN, BUDGET } kind;
    uint64_t t;           // the batch's time stamp, or the drain's end
    int n = 1;            // BATCH: datagrams read; BUDGET: ERRORs held back
    uint32_t lost = 0;    // BATCH: the system's count, as the newest datagram reported it
    bool cut = false;     // DRAIN: ended at a bound
    uint64_t start = 0;   // DRAIN: its start
};

void play(const std::vector<LoadEvent>& events) {
    for (const LoadEvent& e : events) {
        if (e.kind == LoadEvent::BATCH) load_batch(e.n, e.lost, e.t);
        if (e.kind == LoadEvent::DRAIN) load_drain_end(e.cut, e.start, e.t);
        if (e.kind == LoadEvent::BUDGET) sMetrics.limit_drops.reply_budget += uint64_t(e.n);
    }
}

LoadEvent batch(uint64_t t, int n, uint32_t lost) { return {LoadEvent::BATCH, t, n, lost}; }
LoadEvent drain_end(uint64_t start, uint64_t end, bool cut) { return {LoadEvent::DRAIN, end, 0, 0, cut, start}; }
LoadEvent budget(int n) { return {LoadEvent::BUDGET, 0, n}; }

constexpr uint64_t kMs = 1'000'000;

// Each sign of load at its edge, and what falls just short of one: the system's lost datagrams (at
// least 16 in a window of one second, and at least 1 in 100 of what reached the socket), drains cut
// short for 100 ms in a row, and the reply budget spent. A sign holds for exactly 10 s more.
TEST_F(Cookies, EachSignOfLoadAtItsEdge) {
    const struct {
        const char* what;
        std::vector<LoadEvent> events;
        uint64_t sign;   // the sign's time stamp; 0: none
    } cases[] = {
        {"16 lost of 1600 that reached the socket", {batch(kT0, 1583, 0), batch(kT0 + 1, 1, 16)}, kT0 + 1},
        {"16 lost of 1601: under 1 in 100", {batch(kT0, 1584, 0), batch(kT0 + 1, 1, 16)}, 0},
        {"15 lost: too few", {batch(kT0, 1, 15)}, 0},
        {"16 lost within one window",
         {batch(kT0, 1, 8), batch(kT0 + LOAD_WINDOW_NS - 1, 1, 16)},
         kT0 + LOAD_WINDOW_NS - 1},
        {"16 lost over two windows", {batch(kT0, 1, 8), batch(kT0 + LOAD_WINDOW_NS, 1, 16)}, 0},
        {"a count behind the last is old news", {batch(kT0, 1, 10), batch(kT0 + 1, 1, 5), batch(kT0 + 2, 1, 15)}, 0},
        {"drains cut for 100 ms",
         {drain_end(kT0, kT0 + 5 * kMs, true), drain_end(kT0 + 5 * kMs, kT0 + 95 * kMs, true),
          drain_end(kT0 + 95 * kMs, kT0 + 100 * kMs, true)},
         kT0 + 100 * kMs},
        {"drains cut for 100 ms less 1 ns",
         {drain_end(kT0, kT0 + 5 * kMs, true), drain_end(kT0 + 5 * kMs, kT0 + 100 * kMs - 1, true)},
         0},
        {"an emptied queue between them",
         {drain_end(kT0, kT0 + 60 * kMs, true), drain_end(kT0 + 60 * kMs, kT0 + 60 * kMs, false),
          drain_end(kT0 + 60 * kMs, kT0 + 120 * kMs, true)},
         0},
        {"one ERROR over the reply budget", {budget(1), drain_end(kT0, kT0 + 3, false)}, kT0 + 3},
        {"the reply budget unspent", {drain_end(kT0, kT0 + 3, false), drain_end(kT0 + 3, kT0 + 4, false)}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cookies_reset();
        sMetrics = {};
        play(c.events);
        if (c.sign == 0) {
            EXPECT_EQ(0, load_dropping(kT0 + 200 * kMs));
            EXPECT_EQ(0u, sMetrics.load_episodes);
            continue;
        }
        EXPECT_EQ(1, load_dropping(c.sign));
        EXPECT_EQ(1, load_dropping(c.sign + LOAD_HOLD_NS));       // exactly the hold: still dropping
        EXPECT_EQ(0, load_dropping(c.sign + LOAD_HOLD_NS + 1));   // strictly more: over
        EXPECT_EQ(1u, sMetrics.load_episodes);
    }
}

// The system's count is taken modulo 2^32: it may wrap, and one behind the last adds nothing.
TEST_F(Cookies, TheSystemsLostCountIsTakenModulo2To32) {
    const uint32_t counts[] = {10, 5, 15, 0x80000000u, 0xfffffff0u, 0x10};
    uint64_t t = kT0;
    for (const uint32_t c : counts) load_batch(1, c, t += LOAD_WINDOW_NS);
    EXPECT_EQ((uint64_t(1) << 32) + 0x10, sMetrics.receive_queue_drops);
}

// Under pressure, a sign of load makes every request prove its address until the hold has passed;
// another sign within the hold extends it without a new episode; never and always do not look.
TEST_F(Cookies, UnderPressureDroppingForLoadAsksForCookiesUntilTheHoldEnds) {
    sOpt.cookies = COOKIES_PRESSURE;
    EXPECT_EQ(WAITING, type_of(send(with_cookie(OPEN_ROOM, 1), kA)));
    load_batch(1, 16, kT0);   // 16 lost of 17: a sign
    fake_now = kT0 + 1;
    const Bytes cookie = cookie_of(send(with_cookie(QUICK_MATCH, 2), v4("10.0.0.2", 5002)), 2);
    EXPECT_EQ(WAITING, type_of(send(with_cookie(QUICK_MATCH, 2, cookie), v4("10.0.0.2", 5002))));
    EXPECT_EQ(2, waiters_in_use());   // the room, and the quick match once proved

    const auto gauges = [](uint64_t t) {
        static char text[HTTP_REPLY_MAX];
        const int n = metrics_text(text, int(sizeof text), t);
        const std::string s(text, size_t(n > 0 ? n : 0));
        return std::string(1, s[s.find("\nzan_load_dropping ") + 19]) + s[s.find("\nzan_cookies_required ") + 22];
    };
    EXPECT_EQ("11", gauges(kT0 + LOAD_HOLD_NS));
    EXPECT_EQ("00", gauges(kT0 + LOAD_HOLD_NS + 1));

    // A second sign within the hold: the same episode, held on from the new sign.
    load_drain_end(true, kT0 + 5 * NS_PER_S, kT0 + 5 * NS_PER_S + LOAD_BACKLOG_NS);
    const uint64_t second = kT0 + 5 * NS_PER_S + LOAD_BACKLOG_NS;
    EXPECT_EQ(1u, sMetrics.load_episodes);
    for (const int mode : {COOKIES_PRESSURE, COOKIES_NEVER, COOKIES_ALWAYS}) {
        SCOPED_TRACE(mode);
        sOpt.cookies = mode;
        fake_now = second + LOAD_HOLD_NS;
        EXPECT_EQ(mode == COOKIES_NEVER ? WAITING : COOKIE,
                  type_of(send(with_cookie(OPEN_ROOM, 3), v4("10.0.0.3", 1))));
        fake_now = second + LOAD_HOLD_NS + 1;
        EXPECT_EQ(mode == COOKIES_ALWAYS ? COOKIE : WAITING,
                  type_of(send(with_cookie(OPEN_ROOM, 4), v4("10.0.0.4", 1))));
    }
    // A sign after the hold is a new episode.
    load_batch(1, 32, second + LOAD_HOLD_NS + 2);
    EXPECT_EQ(2u, sMetrics.load_episodes);
    EXPECT_EQ(32u, sMetrics.receive_queue_drops);
}

// SipHash-2-4 against its paper's worked example (key 00..0f, message 00..0e) and the empty message.
TEST(CookiesMac, SipHashOfThePapersExample) {
    uint8_t key[16], msg[15];
    for (int i = 0; i < 16; i++) key[i] = uint8_t(i);
    for (int i = 0; i < 15; i++) msg[i] = uint8_t(i);
    EXPECT_EQ(0xa129ca6149be45e5ull, siphash24(key, msg, 15));
    EXPECT_EQ(0x726fdb47dd0e0e31ull, siphash24(key, msg, 0));
}

TEST(CookiesMode, TheThreeNames) {
    EXPECT_EQ(COOKIES_NEVER, cookies_mode("never"));
    EXPECT_EQ(COOKIES_PRESSURE, cookies_mode("pressure"));
    EXPECT_EQ(COOKIES_ALWAYS, cookies_mode("always"));
    EXPECT_EQ(-1, cookies_mode("Always"));
    EXPECT_EQ(-1, cookies_mode(""));
}

}   // namespace
