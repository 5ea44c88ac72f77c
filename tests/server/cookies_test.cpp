// Address cookies through the datagram path at time stamps set by hand: the COOKIE that a request
// without proof gets and what it leaves alone, the cookie's life of one to two periods and its tie to
// the address and port, the three modes (pressure asks only from 90% of a table), and under always
// no reply larger than its request for an address that has not proved itself.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cookies.h"
#include "loop.h"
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
