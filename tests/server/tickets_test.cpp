// Studio tickets with time stamps set by hand: the key file's one line and its refusals (which never
// show the secret), the check's verdicts at their edges (the expiry's second, another build, one
// changed byte, a key rotation), the gate in front of the tables (ERROR 7 within the limits on
// ERRORs, LEAVE and unknown types let through, nothing read without a key), the wall clock taken at
// the tick, and each player's shares wherever it plays. The key files on disk: ticket_files_test.cpp.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "loop.h"
#include "table_fixture.h"
#include "test_tickets.h"
#include "tickets.h"

using namespace zan::protocol;

namespace {

constexpr uint64_t kUnix = 1'700'000'000;   // the wall clock of most cases, in Unix seconds
const TestKey kKey = test_key(0x1f2e3d4c, 0x10);
const TestKey kNewKey = test_key(0x00000007, 0xa0);
constexpr Build kBuild = {77, 0x7777};   // request_bytes' default build

// ---- The key file ------------------------------------------------------------------------------

struct KeyFileCase {
    const char* what;
    std::string text;
    const char* why;   // nullptr: read as kKey
    int line;
};

std::string secret_hex() { return key_file_text(kKey).substr(9, 64); }

TEST(TicketKeyFile, OneLineOfIdSpaceSecret) {
    const std::string good = key_file_text(kKey);
    const std::string line = good.substr(0, good.size() - 1);
    const std::string upper_secret = "1f2e3d4c " + std::string(64, 'A');
    const KeyFileCase cases[] = {
        {"as zan-sign writes it", good, nullptr, 1},
        {"a carriage return before the line feed", line + "\r\n", nullptr, 1},
        {"no line feed at the end", line, nullptr, 1},
        {"empty lines after it", line + "\n\n\r\n", nullptr, 1},
        {"empty", "", "empty", 1},
        {"capitals in the key id", "1F2E3D4C " + secret_hex() + "\n", "key id of 8 lowercase", 1},
        {"a short key id", "1f2e3d4 " + secret_hex() + "\n", "key id of 8 lowercase", 1},
        {"key id 0", "00000000 " + secret_hex() + "\n", "never 0", 1},
        {"a tab for the space", "1f2e3d4c\t" + secret_hex() + "\n", "no space", 1},
        {"a short secret", line.substr(0, line.size() - 2) + "\n", "64 lowercase", 1},
        {"a longer secret", line + "00\n", "64 lowercase", 1},
        {"capitals in the secret", upper_secret + "\n", "64 lowercase", 1},
        {"a space at the end", line + " \n", "64 lowercase", 1},
        {"a second key", good + good, "more than the one line", 2},
        {"text on the third line", good + "\nx", "more than the one line", 3},
    };
    for (const KeyFileCase& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t id = 0;
        uint8_t secret[TICKET_SECRET_LEN] = {};
        int at = 0;
        const char* why =
            ticket_key_parse(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size(), &id, secret, &at);
        EXPECT_EQ(c.line, at);
        if (c.why == nullptr) {
            EXPECT_EQ(nullptr, why);
            EXPECT_EQ(kKey.id, id);
            EXPECT_EQ(0, std::memcmp(kKey.secret, secret, sizeof secret));
            continue;
        }
        ASSERT_NE(nullptr, why);
        EXPECT_NE(std::string::npos, std::string(why).find(c.why)) << why;
        EXPECT_EQ(std::string::npos, std::string(why).find("1011")) << "a refusal shows the secret: " << why;
    }
}

// ---- The check ---------------------------------------------------------------------------------

// Holds k as the one key, as a key file of it would.
void hold(const TestKey& k) {
    uint8_t secret[1][TICKET_SECRET_LEN];
    std::memcpy(secret[0], k.secret, TICKET_SECRET_LEN);
    ASSERT_EQ(0, ticket_keys_set(&k.id, secret, 1));
}

class TicketCheck : public ::testing::Test {
protected:
    void SetUp() override { hold(kKey); }
    void TearDown() override { ticket_keys_clear(); }
    static Request request(const std::vector<uint8_t>& ticket, Build b = kBuild) {
        Request r{};
        r.type = OPEN_ROOM;
        r.token = 9;
        r.build_lo = b.lo;
        r.build_hi = b.hi;
        std::memcpy(r.ticket, ticket.data(), ticket.size());
        return r;
    }
    static TicketVerdict check(const Request& r, uint64_t unix_s) {
        Ticket t{};
        return ticket_check(r, unix_s, &t);
    }
};

TEST_F(TicketCheck, VerdictsAtTheirEdges) {
    const auto ticket = make_ticket(kKey, "ada", kBuild.lo, kBuild.hi, kUnix + 60);
    const TestKey other = test_key(kKey.id, 0x11);   // the same id, another secret
    struct Case {
        const char* what;
        Request r;
        uint64_t unix_s;
        TicketVerdict verdict;
    } cases[] = {
        {"valid", request(ticket), kUnix, TICKET_VALID},
        {"the second before it expires", request(ticket), kUnix + 59, TICKET_VALID},
        {"the second it expires", request(ticket), kUnix + 60, TICKET_EXPIRED},
        {"long after", request(ticket), UINT64_MAX, TICKET_EXPIRED},
        {"no ticket", request(std::vector<uint8_t>(TICKET_LEN, 0)), kUnix, TICKET_MISSING},
        {"a key id of no key", request(make_ticket(test_key(0x1f2e3d4d, 0x10), "ada", 77, 0x7777, kUnix + 60)), kUnix,
         TICKET_UNKNOWN_KEY},
        {"key id 0", request(make_ticket(test_key(0, 0x10), "ada", 77, 0x7777, kUnix + 60)), kUnix, TICKET_UNKNOWN_KEY},
        {"another secret", request(make_ticket(other, "ada", 77, 0x7777, kUnix + 60)), kUnix, TICKET_BAD_MAC},
        {"another build_lo", request(ticket, {78, 0x7777}), kUnix, TICKET_BAD_MAC},
        {"another build_hi", request(ticket, {77, 0x7778}), kUnix, TICKET_BAD_MAC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.verdict, check(c.r, c.unix_s));
    }
}

// Any one bit of the 52 bytes changed, but those of the key id (which then names no key), and the
// ticket is no longer valid: every byte the MAC covers, and the MAC itself.
TEST_F(TicketCheck, AnyChangedBitIsRefused) {
    const auto ticket = make_ticket(kKey, "player-24-bytes-long-xyz", kBuild.lo, kBuild.hi, kUnix + 60);
    ASSERT_EQ(TICKET_VALID, check(request(ticket), kUnix));
    for (int at = TICKET_AT_EXPIRES; at < TICKET_LEN; at++) {
        for (int bit = 0; bit < 8; bit++) {
            auto changed = ticket;
            changed[size_t(at)] ^= uint8_t(1 << bit);
            const TicketVerdict v = check(request(changed), kUnix);
            EXPECT_EQ(TICKET_BAD_MAC, v) << "byte " << at << " bit " << bit;
        }
    }
}

// Rotation: with the old and the new key held, tickets of both are valid; with the new one alone,
// the old key's tickets name no key. The fields come back as they were.
TEST_F(TicketCheck, RotationHoldsBothKeysThenTheNewOne) {
    const auto old_ticket = make_ticket(kKey, "ada", kBuild.lo, kBuild.hi, kUnix + 60);
    const auto new_ticket = make_ticket(kNewKey, "ada", kBuild.lo, kBuild.hi, kUnix + 3600);
    EXPECT_EQ(TICKET_UNKNOWN_KEY, check(request(new_ticket), kUnix));
    const uint32_t both_ids[] = {kKey.id, kNewKey.id};
    uint8_t both[2][TICKET_SECRET_LEN];
    std::memcpy(both[0], kKey.secret, TICKET_SECRET_LEN);
    std::memcpy(both[1], kNewKey.secret, TICKET_SECRET_LEN);
    ASSERT_EQ(0, ticket_keys_set(both_ids, both, 2));
    EXPECT_EQ(TICKET_VALID, check(request(old_ticket), kUnix));
    Ticket t{};
    EXPECT_EQ(TICKET_VALID, ticket_check(request(new_ticket), kUnix, &t));
    EXPECT_EQ(kNewKey.id, t.key_id);
    EXPECT_EQ(kUnix + 3600, t.expires);
    EXPECT_EQ(std::string("ada"), std::string(reinterpret_cast<const char*>(t.player_id), 3));
    ASSERT_EQ(0, ticket_keys_set(both_ids + 1, both + 1, 1));
    EXPECT_EQ(TICKET_UNKNOWN_KEY, check(request(old_ticket), kUnix));
    EXPECT_EQ(TICKET_VALID, check(request(new_ticket), kUnix));
    // An id twice, or an id 0, is no set of keys: the one held stays.
    const uint32_t twice[] = {kNewKey.id, kNewKey.id};
    EXPECT_EQ(-1, ticket_keys_set(twice, both, 2));
    const uint32_t zero[] = {0};
    EXPECT_EQ(-1, ticket_keys_set(zero, both, 1));
    EXPECT_EQ(1, ticket_keys_held());
    EXPECT_EQ(TICKET_VALID, check(request(new_ticket), kUnix));
}

// ---- The gate in front of the tables -------------------------------------------------------------

class TicketGate : public TablesFixture {
protected:
    void SetUp() override {
        TablesFixture::SetUp();
        sOpt.limits = DEFAULT_SOURCE_LIMITS;
        sOpt.limits.table = 1024;
        ASSERT_EQ(0, alloc_sources());
        hold(kKey);
        fake_now = 50 * NS_PER_S;
        wall_clock_set(fake_now, kUnix * NS_PER_S);
    }
    void TearDown() override {
        ticket_keys_clear();
        wall_clock_set(0, 0);
        free_sources();
        TablesFixture::TearDown();
    }
    static std::vector<uint8_t> ticket(const std::string& player, uint64_t expires = kUnix + 60) {
        return make_ticket(kKey, player, kBuild.lo, kBuild.hi, expires);
    }
    // One request from `from`, with the ticket (none: empty) and the code; what the server sent.
    static std::vector<FakeSend> send(uint8_t type, uint32_t token, const PeerAddress& from,
                                      const std::vector<uint8_t>& t = {}, const std::string& code = "") {
        fake_sent.clear();
        RequestFields f;
        f.ticket = t;
        f.code = code;
        const Bytes r = request_bytes(type, token, f);
        handle_datagram(r.data(), int(r.size()), from.addr, from.addr_len);
        return fake_sent;
    }
    static int type_of(const std::vector<FakeSend>& out) { return out.empty() ? -1 : out.back().bytes[AT_TYPE]; }
    static int code_of(const std::vector<FakeSend>& out) {
        ErrorReply e{};
        if (out.size() != 1 || parse_error(out[0].bytes.data(), int(out[0].bytes.size()), &e) != 0) return -1;
        return e.code;
    }
    static std::string room_of(const std::vector<FakeSend>& out) {
        WaitingReply w{};
        if (out.size() != 1 || parse_wait(out[0].bytes.data(), int(out[0].bytes.size()), &w) != 0) return "";
        return std::string(w.room_code, strnlen(w.room_code, CODE_LEN));
    }
};

const PeerAddress kA = v4("10.0.0.1", 5001);
const PeerAddress kB = v4("10.0.0.2", 5002);
const PeerAddress kNat1 = v4("100.64.0.1", 40001);   // two games behind one carrier-grade NAT address
const PeerAddress kNat2 = v4("100.64.0.1", 40002);

// The wall clock that tickets expire by comes from the tick's reading, for every time stamp after it;
// unknown (never read, or 0) it lets no ticket through.
TEST_F(TicketGate, TheWallClockIsTakenAtTheTick) {
    wall_clock_set(0, 0);
    EXPECT_EQ(UINT64_MAX, unix_seconds(5 * NS_PER_S));
    EXPECT_EQ(ERR_TICKET, code_of(send(OPEN_ROOM, 1, kA, ticket("ada"))));
    fake_now = 7 * NS_PER_S;
    fake_wall = kUnix * NS_PER_S + 400'000'000;
    uint64_t last_tick = 0;
    tick_if_due(&last_tick);
    EXPECT_EQ(kUnix, unix_seconds(fake_now));
    EXPECT_EQ(kUnix + 1, unix_seconds(fake_now + 600'000'000));   // 0.4 s and 0.6 s: the next second
    EXPECT_EQ(kUnix + 100, unix_seconds(fake_now + 100 * NS_PER_S));
    fake_wall = 0;   // nothing reads it between ticks
    EXPECT_EQ(kUnix, unix_seconds(fake_now));
    EXPECT_EQ(WAITING, type_of(send(OPEN_ROOM, 1, kA, ticket("ada"))));
}

// Each type that takes an entry, without a valid ticket, gets ERROR 7 "ticket refused" with its token
// and takes nothing; the verdicts are counted by reason.
TEST_F(TicketGate, NoValidTicketTakesNoEntry) {
    const struct {
        const char* what;
        uint8_t type;
        std::vector<uint8_t> t;
        TicketVerdict verdict;
    } cases[] = {
        {"OPEN_ROOM without a ticket", OPEN_ROOM, {}, TICKET_MISSING},
        {"QUICK_MATCH of an expired ticket", QUICK_MATCH, ticket("ada", kUnix), TICKET_EXPIRED},
        {"JOIN_ROOM of an unknown key", JOIN_ROOM, make_ticket(kNewKey, "ada", 77, 0x7777, kUnix + 60),
         TICKET_UNKNOWN_KEY},
        {"RESUME_PAIR of another build", RESUME_PAIR, make_ticket(kKey, "ada", 78, 0x7777, kUnix + 60), TICKET_BAD_MAC},
    };
    uint64_t counted[TICKET_COUNTS] = {};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto out = send(c.type, 0x51, kA, c.t, "KM7QX2");
        ASSERT_EQ(1u, out.size());
        ErrorReply e{};
        ASSERT_EQ(0, parse_error(out[0].bytes.data(), int(out[0].bytes.size()), &e));
        EXPECT_EQ(ERR_TICKET, e.code);
        EXPECT_STREQ("ticket refused", e.text);
        EXPECT_EQ(0x51u, e.token);
        EXPECT_EQ(0, waiters_in_use());
        counted[c.verdict]++;
    }
    for (int v = 0; v < TICKET_COUNTS; v++) EXPECT_EQ(counted[v], sMetrics.tickets[v]) << "verdict " << v;
    EXPECT_EQ(4u, sMetrics.refused[ERR_TICKET]);
}

// A valid ticket opens the room, a join with one pairs with it; LEAVE needs none, nor does a type the
// server does not know (the way to ask whether a pair lives).
TEST_F(TicketGate, ValidTicketsPairAndLeaveNeedsNone) {
    const std::string code = room_of(send(OPEN_ROOM, 1, kA, ticket("ada")));
    ASSERT_EQ(6u, code.size());
    EXPECT_EQ(MATCHED, type_of(send(JOIN_ROOM, 2, kB, ticket("bo"), code)));
    EXPECT_EQ(1, pairs_in_use());
    EXPECT_EQ(MATCHED, type_of(send(9, 2, kB)));   // unknown type, no ticket: MATCHED again
    EXPECT_TRUE(send(LEAVE, 2, kB).empty());
    EXPECT_EQ(0, pairs_in_use());
    EXPECT_EQ(2u, sMetrics.tickets[TICKET_VALID]);
}

// Without a key nothing is read: a ticket of garbage is served as none would be.
TEST_F(TicketGate, WithoutKeysTheTicketIsNotRead) {
    ticket_keys_clear();
    EXPECT_EQ(WAITING, type_of(send(OPEN_ROOM, 1, kA, std::vector<uint8_t>(TICKET_LEN, 0xee))));
    EXPECT_EQ(0u, sMetrics.tickets[TICKET_BAD_MAC] + sMetrics.tickets[TICKET_UNKNOWN_KEY]);
}

// ERROR 7 goes out within the limit on ERRORs to one source: a flood without tickets from one address
// gets twice --source-errors of them at once, then nothing, and still takes nothing.
TEST_F(TicketGate, RefusalsStayWithinTheErrorLimit) {
    int errors = 0;
    for (uint32_t token = 1; token <= 100; token++) errors += code_of(send(QUICK_MATCH, token, kA)) == ERR_TICKET;
    EXPECT_EQ(int(2 * sOpt.limits.errors), errors);
    EXPECT_EQ(100u, sMetrics.tickets[TICKET_MISSING]);
    EXPECT_EQ(0, waiters_in_use());
}

// Players behind one address each have their own shares: with a share of one waiting entry per source,
// two players at one address both wait, where two games without tickets would not.
TEST_F(TicketGate, PlayersBehindOneAddressHaveSharesOfTheirOwn) {
    sOpt.limits.waiting = 1;
    ASSERT_EQ(0, alloc_sources());
    EXPECT_EQ(WAITING, type_of(send(QUICK_MATCH, 1, kNat1, ticket("ada"), "")));
    ticket_keys_clear();
    EXPECT_EQ(WAITING, type_of(send(OPEN_ROOM, 3, kNat2)));   // the address's own entry
    EXPECT_EQ(ERR_FULL, code_of(send(OPEN_ROOM, 4, v4("100.64.0.1", 40003))));
    hold(kKey);
    EXPECT_EQ(WAITING, type_of(send(OPEN_ROOM, 5, v4("100.64.0.1", 40004), ticket("bo"))));
    EXPECT_EQ(3, waiters_in_use());
    // The entries give back to whoever they were charged to: all released, each source holds nothing.
    clear_tables();
    EXPECT_EQ(WAITING, type_of(send(OPEN_ROOM, 6, kNat2, ticket("ada"))));
    EXPECT_EQ(WAITING, type_of(send(OPEN_ROOM, 7, kNat1, ticket("bo"))));
}

// A player holds one waiting entry: its newer game takes the place of the one that waits, from
// another address or with another token; the same game's repeat keeps it.
TEST_F(TicketGate, ANewerGameOfThePlayerTakesTheOlderOnesPlace) {
    const std::string code = room_of(send(OPEN_ROOM, 1, kA, ticket("ada")));
    ASSERT_EQ(6u, code.size());
    EXPECT_EQ(code, room_of(send(OPEN_ROOM, 1, kA, ticket("ada"))));   // a repeat: the same room
    EXPECT_EQ(0u, sMetrics.player_replaced);
    EXPECT_EQ(WAITING, type_of(send(QUICK_MATCH, 2, kB, ticket("ada"))));   // another device
    EXPECT_EQ(1, waiters_in_use());
    EXPECT_EQ(1u, sMetrics.player_replaced);
    EXPECT_EQ(ERR_NO_ROOM, code_of(send(JOIN_ROOM, 3, kNat1, ticket("bo"), code)));
    // Its own queue place, from the first address with another token, goes the same way; another
    // player's entry stays.
    EXPECT_EQ(WAITING, type_of(send(OPEN_ROOM, 4, kNat2, ticket("cy"))));
    EXPECT_EQ(WAITING, type_of(send(OPEN_ROOM, 5, kA, ticket("ada"))));
    EXPECT_EQ(2, waiters_in_use());
    EXPECT_EQ(2u, sMetrics.player_replaced);
}

// A player holds at most PLAYER_PAIRS_HELD sides of pairs, wherever its games are.
TEST_F(TicketGate, APlayerHoldsAFewPairs) {
    for (uint32_t n = 0; n < PLAYER_PAIRS_HELD + 1; n++) {
        SCOPED_TRACE(n);
        const PeerAddress at = v4("10.1.0.1", uint16_t(6000 + n));
        const PeerAddress other = v4("10.2.0.1", uint16_t(6000 + n));
        const std::string code = room_of(send(OPEN_ROOM, 100 + n, at, ticket("ada")));
        if (n < PLAYER_PAIRS_HELD) {
            ASSERT_EQ(6u, code.size());
            EXPECT_EQ(MATCHED, type_of(send(JOIN_ROOM, 200 + n, other, ticket("guest" + std::to_string(n)), code)));
        } else {
            EXPECT_EQ("", code) << "a fifth room while four pairs are held";
        }
    }
    EXPECT_EQ(int(PLAYER_PAIRS_HELD), pairs_in_use());
    EXPECT_EQ(1u, sLimitDrops.sides);
}

}   // namespace
