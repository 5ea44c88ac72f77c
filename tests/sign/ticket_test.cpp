// The ticket encoder: the 52 bytes of known tickets, written out (the MACs computed with Python's
// hmac module and hashlib.sha512 as the independent reference), the build under the MAC, the
// decimal arguments' edges, and the wall clock of the platform layer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "hex.h"
#include "platform/sys.h"
#include "ticket.h"

namespace {

std::string hex_of(const uint8_t* b, size_t n) {
    std::string s(2 * n + 1, '\0');
    hex(b, n, s.data());
    s.pop_back();
    return s;
}

struct TicketCase {
    const char* what;
    uint32_t key_id;
    uint64_t expires;
    std::string player;   // before its NUL padding
    uint64_t build;
    uint8_t secret_byte;   // every byte of the secret; 0xff: the bytes 00 01 ... 1f
    const char* ticket;    // key id, expiry, player id, MAC
};

const TicketCase kTickets[] = {
    {"a player of five letters, build 7", 0x1f2e3d4c, 1800003600, "alice", 7, 0xff,
     "4c3d2e1f"
     "10e0496b00000000"
     "616c69636500000000000000000000000000000000000000"
     "fa21aee21b0288f59995e009f346d284"},
    {"the same for build 8: only the MAC differs", 0x1f2e3d4c, 1800003600, "alice", 8, 0xff,
     "4c3d2e1f"
     "10e0496b00000000"
     "616c69636500000000000000000000000000000000000000"
     "92d472861f5665e010ad740cc6d69be0"},
    {"24-byte player id, build_hi 1 and build_lo 5", 0xffffffff, 2115360000, std::string(24, 'x'),
     (uint64_t(1) << 32) + 5, 0xa5,
     "ffffffff"
     "00d5157e00000000"
     "787878787878787878787878787878787878787878787878"
     "aa08a302636b6ea89b7dcd92156f483b"},
    {"one byte of player id, the largest build, a zero secret", 1, 1, "\xff", UINT64_MAX, 0,
     "01000000"
     "0100000000000000"
     "ff0000000000000000000000000000000000000000000000"
     "caa61397fb3a03cdd27f67e2312382d4"},
};

TEST(Ticket, KnownTicketsByteForByte) {
    for (const TicketCase& c : kTickets) {
        SCOPED_TRACE(c.what);
        TicketFields f = {};
        f.key_id = c.key_id;
        f.expires = c.expires;
        std::memcpy(f.player_id, c.player.data(), c.player.size());
        f.build = c.build;
        uint8_t secret[TICKET_SECRET_LEN];
        for (size_t i = 0; i < TICKET_SECRET_LEN; i++) secret[i] = c.secret_byte == 0xff ? uint8_t(i) : c.secret_byte;
        uint8_t out[TICKET_LEN + 1];
        out[TICKET_LEN] = 0xee;
        ticket_make(out, f, secret);
        EXPECT_EQ(c.ticket, hex_of(out, TICKET_LEN));
        EXPECT_EQ(0xee, out[TICKET_LEN]) << "exactly 52 bytes written";
    }
}

TEST(Ticket, KeyFileTextAndItsParseRoundTrip) {
    uint8_t secret[TICKET_SECRET_LEN];
    for (size_t i = 0; i < TICKET_SECRET_LEN; i++) secret[i] = uint8_t(0xf0 - i);
    char text[TICKET_KEY_FILE_LEN + 1];
    ticket_key_text(text, 0x0a0b0c0d, secret);
    EXPECT_EQ("0a0b0c0d f0efeeedecebeae9e8e7e6e5e4e3e2e1e0dfdedddcdbdad9d8d7d6d5d4d3d2d1\n", std::string(text));
    uint32_t id = 0;
    uint8_t back[TICKET_SECRET_LEN] = {};
    ASSERT_EQ(0, ticket_key_parse(text, TICKET_KEY_FILE_LEN, &id, back));
    EXPECT_EQ(0x0a0b0c0du, id);
    EXPECT_EQ(0, std::memcmp(secret, back, sizeof secret));
}

TEST(ParseDecimal, DigitsAloneUpToTheLimit) {
    const struct {
        const char* text;
        uint64_t max;
        int result;
        uint64_t value;
    } cases[] = {
        {"0", UINT64_MAX, 0, 0},
        {"007", UINT64_MAX, 0, 7},
        {"18446744073709551615", UINT64_MAX, 0, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, -1, 0},
        {"99999999999999999999", UINT64_MAX, -1, 0},
        {"315360000", TICKET_SECONDS_MAX, 0, 315360000},
        {"315360001", TICKET_SECONDS_MAX, -1, 0},
        {"", UINT64_MAX, -1, 0},
        {"-1", UINT64_MAX, -1, 0},
        {"+1", UINT64_MAX, -1, 0},
        {" 1", UINT64_MAX, -1, 0},
        {"1 ", UINT64_MAX, -1, 0},
        {"1e3", UINT64_MAX, -1, 0},
        {"0x10", UINT64_MAX, -1, 0},
        {"9", 5, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\" up to " + std::to_string(c.max));
        uint64_t v = 12345;
        EXPECT_EQ(c.result, parse_decimal(c.text, c.max, &v));
        EXPECT_EQ(c.result == 0 ? c.value : 12345, v);
    }
}

TEST(WallClock, IsUnixTimeInSeconds) {
    const auto before =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    uint64_t now = 0;
    ASSERT_EQ(0, sys_unix_seconds(&now));
    const auto after =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(uint64_t(before), now);
    EXPECT_GE(uint64_t(after), now);
    EXPECT_GT(now, 1'700'000'000u) << "after November 2023";
}

}   // namespace
