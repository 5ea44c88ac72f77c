// The waiting table driven through handle_request and expire_waiters at time stamps set by hand:
// rooms and their codes, joins, the quick-match queue, repeats, leaving, full tables and expiry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "table_fixture.h"

using namespace zan::protocol;

namespace {

constexpr Build kBuild1 = {1, 0x1111};
constexpr Build kBuild2 = {2, 0x2222};
constexpr Build kBuild3 = {3, 0x3333};
constexpr Build kBuild4 = {4, 0x4444};

const PeerAddress kA = v4("10.0.0.1", 5001);
const PeerAddress kB = v4("10.0.0.2", 5002);
const PeerAddress kC = v4("10.0.0.3", 5003);
const PeerAddress kD = v4("10.0.0.4", 5004);
const PeerAddress kE = v4("10.0.0.5", 5005);

// A request of type 1 to 4 (or another type), REQUEST_LEN bytes unless told otherwise.
std::vector<uint8_t> make_request(uint8_t type, uint32_t token, Build b, const std::string& code = "",
                                  int len = REQUEST_LEN) {
    RequestFields f;
    f.build = b;
    f.code = code;
    f.len = len;
    return request_bytes(type, token, f);
}

class WaitingTable : public TablesFixture {
protected:
    // Sends one request from `from` and returns what the server sent in answer.
    std::vector<FakeSend> request(uint8_t type, uint32_t token, const PeerAddress& from, Build b = kBuild1,
                                  const std::string& code = "") {
        fake_sent.clear();
        std::vector<uint8_t> r = make_request(type, token, b, code);
        handle_request(r.data(), int(r.size()), from);
        return fake_sent;
    }

    // Opens a room and returns its code (empty if the reply was not WAITING).
    std::string open(uint32_t token, const PeerAddress& from, Build b = kBuild1) {
        std::vector<FakeSend> out = request(OPEN_ROOM, token, from, b);
        if (out.size() != 1 || out[0].bytes[AT_TYPE] != WAITING) return "";
        return text_at(out[0].bytes, WAIT_AT_CODE, CODE_LEN);
    }

    static Waiter* entry_of(uint32_t token) {
        for (int i = 0; i < sOpt.max_waiting; i++) {
            if (sWait[i].in_use && sWait[i].token == token) return &sWait[i];
        }
        return nullptr;
    }
};

void expect_error(const std::vector<FakeSend>& out, const PeerAddress& to, uint32_t token, uint8_t code,
                  const char* text) {
    ASSERT_EQ(1u, out.size());
    const std::vector<uint8_t>& b = out[0].bytes;
    ASSERT_EQ(size_t(ERROR_LEN), b.size());
    EXPECT_EQ(ERROR, b[AT_TYPE]);
    EXPECT_EQ(token, get32(b.data() + AT_TOKEN));
    EXPECT_EQ(code, b[ERR_AT_CODE]);
    EXPECT_EQ(std::string(text).substr(0, 63), text_at(b, ERR_AT_TEXT, ERR_TEXT_LEN));
    EXPECT_TRUE(sent_to(out[0], to));
}

void expect_waiting(const std::vector<FakeSend>& out, const PeerAddress& to, uint32_t token, const std::string& code,
                    uint32_t position) {
    ASSERT_EQ(1u, out.size());
    const std::vector<uint8_t>& b = out[0].bytes;
    ASSERT_EQ(size_t(WAITING_LEN), b.size());
    EXPECT_EQ(WAITING, b[AT_TYPE]);
    EXPECT_EQ(token, get32(b.data() + AT_TOKEN));
    EXPECT_EQ(code, text_at(b, WAIT_AT_CODE, CODE_LEN));
    EXPECT_EQ(position, get32(b.data() + WAIT_AT_POSITION));
    EXPECT_TRUE(sent_to(out[0], to));
}

// Checks that out is the MATCHED pair: side 0 first to `waited`, then side 1 to `completed`.
void expect_matched(const std::vector<FakeSend>& out, const PeerAddress& waited, uint32_t waited_token,
                    const PeerAddress& completed, uint32_t completed_token) {
    ASSERT_EQ(2u, out.size());
    for (int side = 0; side < 2; side++) {
        SCOPED_TRACE(side);
        const std::vector<uint8_t>& b = out[size_t(side)].bytes;
        ASSERT_EQ(size_t(MATCHED_LEN), b.size());
        EXPECT_EQ(MATCHED, b[AT_TYPE]);
        EXPECT_EQ(side, b[MATCH_AT_SIDE]);
        EXPECT_EQ(side == 0 ? waited_token : completed_token, get32(b.data() + AT_TOKEN));
        EXPECT_TRUE(sent_to(out[size_t(side)], side == 0 ? waited : completed));
    }
}

// The WAITING of a new room: the code comes from the low 5 bits of six random bytes, followed by
// two NULs, position 1 and the game's own address.
TEST_F(WaitingTable, NewRoomCodeFromLowFiveBitsOfSixRandomBytes) {
    fake_random = {0x20, 0xFF, 0x07, 0x48, 0x89, 0x17};   // 0, 31, 7, 8, 9, 23
    std::vector<FakeSend> out = request(OPEN_ROOM, 7, kA);
    ASSERT_EQ(1u, out.size());
    const uint8_t expected[WAITING_LEN] = {
        'Z', 'Q', 'R', 'P', 0x10, 1,    0,  0, 7, 0, 0, 0, 'A', '9', 'H', 'J', 'K', 'Z', 0, 0, 1, 0,
        0,   0,   4,   0,   0x89, 0x13, 10, 0, 0, 1, 0, 0, 0,   0,   0,   0,   0,   0,   0, 0, 0, 0,
    };
    EXPECT_EQ(std::vector<uint8_t>(expected, expected + WAITING_LEN), out[0].bytes);
    EXPECT_TRUE(sent_to(out[0], kA));
    EXPECT_TRUE(fake_random.empty());
    EXPECT_EQ(1, waiters_in_use());
}

TEST_F(WaitingTable, CodeTakenByAnotherRoomIsDrawnAgain) {
    fake_random = {0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    EXPECT_EQ("ABCDEF", open(1, kA));
    EXPECT_EQ("GHJKLM", open(2, kB));   // the first draw equals ABCDEF: six fresh bytes
    EXPECT_TRUE(fake_random.empty());
}

TEST_F(WaitingTable, VerboseLineForANewRoom) {
    sOpt.verbose = 1;
    testing::internal::CaptureStderr();
    open(1, kA);
    EXPECT_EQ("zan-server: room ABCDEF opened\n", testing::internal::GetCapturedStderr());
}

TEST_F(WaitingTable, RepeatedOpenRoomKeepsTheCodeAndRenewsLastHeard) {
    fake_now = 1 * NS_PER_S;
    const std::string code = open(7, kA);
    fake_now = 4 * NS_PER_S;
    expect_waiting(request(OPEN_ROOM, 7, kA), kA, 7, code, 1);
    ASSERT_EQ(1, waiters_in_use());
    const Waiter* w = entry_of(7);
    ASSERT_NE(nullptr, w);
    EXPECT_EQ(int64_t(1 * NS_PER_S), w->created);
    EXPECT_EQ(int64_t(4 * NS_PER_S), w->last_heard);
    expire_waiters(14 * NS_PER_S);   // silent for exactly the time-out since the repeat
    EXPECT_EQ(1, waiters_in_use());
}

// A later request carries other values; the entry keeps what the request that made it carried.
TEST_F(WaitingTable, RepeatDoesNotChangeTheEntry) {
    open(7, kA, kBuild1);
    request(OPEN_ROOM, 7, kA, kBuild2);
    ASSERT_NE(nullptr, entry_of(7));
    EXPECT_EQ(kBuild1.lo, entry_of(7)->build_lo);
    EXPECT_EQ(kBuild1.hi, entry_of(7)->build_hi);
}

TEST_F(WaitingTable, QuickMatchPositionCountsEarlierRequestsOfAnyBuild) {
    fake_now = 1;
    expect_waiting(request(QUICK_MATCH, 1, kA, kBuild1), kA, 1, "", 1);
    fake_now = 2;
    expect_waiting(request(QUICK_MATCH, 3, kC, kBuild3), kC, 3, "", 2);
    fake_now = 3;
    expect_waiting(request(QUICK_MATCH, 4, kD, kBuild4), kD, 4, "", 3);
    fake_now = 4;
    expect_waiting(request(QUICK_MATCH, 2, kB, kBuild2), kB, 2, "", 4);
    fake_now = 5;
    expect_waiting(request(QUICK_MATCH, 1, kA, kBuild1), kA, 1, "", 1);   // a repeat keeps its place

    fake_now = 6;
    expect_matched(request(QUICK_MATCH, 5, kE, kBuild2), kB, 2, kE, 5);
    EXPECT_EQ(3, waiters_in_use());
    EXPECT_EQ(nullptr, entry_of(2));
    EXPECT_NE(nullptr, entry_of(1));
    EXPECT_NE(nullptr, entry_of(3));
    EXPECT_NE(nullptr, entry_of(4));
    EXPECT_EQ(1u, sStatPairs);
}

// Requests made at the same instant have not waited longer than one another: none counts for the
// other's position.
TEST_F(WaitingTable, QuickMatchPositionLeavesOutRequestsOfTheSameInstant) {
    fake_now = 7;
    expect_waiting(request(QUICK_MATCH, 1, kA, kBuild1), kA, 1, "", 1);
    expect_waiting(request(QUICK_MATCH, 2, kB, kBuild2), kB, 2, "", 1);
    expect_waiting(request(QUICK_MATCH, 3, kC, kBuild3), kC, 3, "", 1);
    fake_now = 8;
    expect_waiting(request(QUICK_MATCH, 4, kD, kBuild4), kD, 4, "", 4);
    expect_waiting(request(QUICK_MATCH, 2, kB, kBuild2), kB, 2, "", 1);   // a repeat: still nobody earlier
}

// Rooms are not in the queue: they neither count for the position nor make partners.
TEST_F(WaitingTable, RoomsAreNotInTheQuickMatchQueue) {
    open(1, kA, kBuild1);
    expect_waiting(request(QUICK_MATCH, 2, kB, kBuild1), kB, 2, "", 1);
    EXPECT_EQ(0, pairs_in_use());
}

// Several same-build requests in the queue at once (taken directly with their created times, since
// handle_request pairs the second with the first): the partner is the earliest made, the first in
// table order among equals.
struct PartnerCase {
    const char* what;
    int64_t created[3];   // entries 0 to 2, all of build 1
    int partner;
};
const PartnerCase kPartners[] = {
    {"earliest wins over table order", {30, 10, 20}, 1},
    {"tie goes to table order", {20, 10, 10}, 1},
    {"all equal: the first entry", {10, 10, 10}, 0},
    {"last entry earliest", {30, 20, 5}, 2},
};

TEST_F(WaitingTable, PartnerIsTheEarliestSameBuildRequest) {
    const PeerAddress who[3] = {kA, kB, kC};
    for (const PartnerCase& c : kPartners) {
        SCOPED_TRACE(c.what);
        clear_tables();
        for (int i = 0; i < 3; i++) {
            Waiter* w = waiter_take({QUICK_MATCH, who[i], uint32_t(100 + i), kBuild1.lo, kBuild1.hi, c.created[i]});
            ASSERT_EQ(&sWait[i], w);
            std::memcpy(w->player_name, "p", 2);
        }
        // An even earlier request of another build in between is passed over.
        Waiter* other =
            waiter_take({QUICK_MATCH, kD, 200, kBuild1.lo, kBuild2.hi, 1});   // differs in the second part only
        ASSERT_EQ(&sWait[3], other);
        std::memcpy(other->player_name, "p", 2);

        fake_now = 100;
        expect_matched(request(QUICK_MATCH, 9, kE, kBuild1), who[c.partner], uint32_t(100 + c.partner), kE, 9);
        EXPECT_EQ(3, waiters_in_use());   // the two others and the other build keep waiting
        EXPECT_EQ(0u, sWait[c.partner].in_use);
    }
}

TEST_F(WaitingTable, JoinWithSmallLettersFindsTheRoom) {
    ASSERT_EQ("ABCDEF", open(1, kA));
    expect_matched(request(JOIN_ROOM, 2, kB, kBuild1, "abcdef"), kA, 1, kB, 2);
    EXPECT_EQ(0, waiters_in_use());
    EXPECT_EQ(1, pairs_in_use());
}

struct JoinCase {
    const char* what;
    std::string code;
    Build build;
    uint8_t error;
    const char* text;
};
const char* const kNoRoom = "no room has that code";
const char* const kOtherBuild = "the room's game is another build of the program (both need the same build)";
const JoinCase kJoinErrors[] = {
    {"seven characters", "ABCDEFG", kBuild1, ERR_NO_ROOM, kNoRoom},
    {"eight characters, no NUL", "ABCDEFGH", kBuild1, ERR_NO_ROOM, kNoRoom},
    {"empty code", "", kBuild1, ERR_NO_ROOM, kNoRoom},
    {"five characters", "ABCDE", kBuild1, ERR_NO_ROOM, kNoRoom},
    {"mistyped", "ABCDEG", kBuild1, ERR_NO_ROOM, kNoRoom},
    {"other build, first part", "ABCDEF", {kBuild2.lo, kBuild1.hi}, ERR_OTHER_BUILD, kOtherBuild},
    {"other build, second part", "ABCDEF", {kBuild1.lo, kBuild2.hi}, ERR_OTHER_BUILD, kOtherBuild},
};

TEST_F(WaitingTable, JoinRefusalsLeaveTheRoomOpen) {
    ASSERT_EQ("ABCDEF", open(1, kA));
    uint64_t refused = 0;
    for (const JoinCase& c : kJoinErrors) {
        SCOPED_TRACE(c.what);
        expect_error(request(JOIN_ROOM, 2, kB, c.build, c.code), kB, 2, c.error, c.text);
        EXPECT_EQ(++refused, sStatRefused);
        EXPECT_EQ(1, waiters_in_use());
        EXPECT_EQ(0, pairs_in_use());
    }
    expect_matched(request(JOIN_ROOM, 2, kB, kBuild1, "ABCDEF"), kA, 1, kB, 2);
}

TEST_F(WaitingTable, JoiningOwnRoomWithdrawsIt) {
    ASSERT_EQ("ABCDEF", open(1, kA));
    expect_error(request(JOIN_ROOM, 1, kA, kBuild1, "ABCDEF"), kA, 1, ERR_NO_ROOM, kNoRoom);
    EXPECT_EQ(0, waiters_in_use());
    expect_error(request(JOIN_ROOM, 2, kB, kBuild1, "ABCDEF"), kB, 2, ERR_NO_ROOM, kNoRoom);
}

TEST_F(WaitingTable, QuickMatchFromARoomGivesUpTheRoomSilently) {
    ASSERT_EQ("ABCDEF", open(1, kA));
    sOpt.verbose = 1;
    testing::internal::CaptureStderr();
    expect_waiting(request(QUICK_MATCH, 1, kA), kA, 1, "", 1);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    ASSERT_EQ(1, waiters_in_use());
    EXPECT_EQ(uint32_t(QUICK_MATCH), entry_of(1)->kind);
    expect_error(request(JOIN_ROOM, 2, kB, kBuild1, "ABCDEF"), kB, 2, ERR_NO_ROOM, kNoRoom);
}

TEST_F(WaitingTable, UnknownTypeFromAWaitingGameCostsItsEntry) {
    request(QUICK_MATCH, 1, kA);
    expect_error(request(9, 1, kA), kA, 1, ERR_BAD_REQUEST, "unknown request");
    EXPECT_EQ(0, waiters_in_use());
    EXPECT_EQ(1u, sStatRefused);
    expect_error(request(0, 5, kB), kB, 5, ERR_BAD_REQUEST, "unknown request");   // from a stranger too
}

TEST_F(WaitingTable, LeaveReleasesTheEntryWithoutReply) {
    open(1, kA);
    request(QUICK_MATCH, 2, kB);
    sOpt.verbose = 1;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(request(LEAVE, 1, kA).empty());
    EXPECT_TRUE(request(LEAVE, 2, kB).empty());
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_EQ(0, waiters_in_use());
    EXPECT_EQ(0u, sStatRefused);
}

TEST_F(WaitingTable, LeaveFromAnUnknownGameChangesNothing) {
    open(1, kA);
    const Waiter before = sWait[0];
    EXPECT_TRUE(request(LEAVE, 1, kB).empty());   // right token, other address
    EXPECT_TRUE(request(LEAVE, 2, kC).empty());   // nobody's token or address
    EXPECT_EQ(0, std::memcmp(&before, &sWait[0], sizeof before));
    EXPECT_EQ(1, waiters_in_use());
    EXPECT_EQ(0u, sStatRefused);
}

// A known address with another token is a new game (a restarted copy, say): the old game's entry is
// released first, whatever the new game asks for, so an address holds at most one waiting entry.
TEST_F(WaitingTable, NewTokenAtAWaitingAddressReplacesTheOldGame) {
    const struct {
        const char* what;
        uint8_t type;
        int waiting_after;   // entries once the new game's request is handled
    } cases[] = {
        {"a new room", OPEN_ROOM, 1},
        {"a quick match", QUICK_MATCH, 1},
        {"a LEAVE", LEAVE, 0},
        {"an unknown type", 9, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clear_tables();
        ASSERT_NE("", open(1, kA));
        const std::string old_code(entry_of(1)->room_code);
        request(c.type, 2, kA);
        EXPECT_EQ(nullptr, entry_of(1));
        EXPECT_EQ(c.waiting_after, waiters_in_use());
        expect_error(request(JOIN_ROOM, 3, kB, kBuild1, old_code), kB, 3, ERR_NO_ROOM, "no room has that code");
    }
}

// A restarted game whose old quick-match entry still waits is not paired with it, that is with its
// own address: the old entry goes and the new one waits alone.
TEST_F(WaitingTable, ARestartedGameIsNeverPairedWithItself) {
    std::vector<FakeSend> out = request(QUICK_MATCH, 1, kA);
    ASSERT_EQ(1u, out.size());
    ASSERT_EQ(WAITING, out[0].bytes[AT_TYPE]);
    out = request(QUICK_MATCH, 2, kA);   // same address and build, new token
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(WAITING, out[0].bytes[AT_TYPE]);
    EXPECT_EQ(1u, get32(out[0].bytes.data() + WAIT_AT_POSITION));
    EXPECT_EQ(0, pairs_in_use());
    EXPECT_EQ(1, waiters_in_use());
    // A game of its build elsewhere then pairs with the new token, not the old one.
    expect_matched(request(QUICK_MATCH, 3, kB), kA, 2, kB, 3);

    // The same for a room: a restarted game that joins its own old room finds it gone.
    const std::string code = open(4, kC);
    expect_error(request(JOIN_ROOM, 5, kC, kBuild1, code), kC, 5, ERR_NO_ROOM, "no room has that code");
    EXPECT_EQ(0, waiters_in_use());
}

TEST_F(WaitingTable, ShortRequestsAndTokenZeroAreIgnored) {
    const uint8_t types[] = {OPEN_ROOM, JOIN_ROOM, QUICK_MATCH, LEAVE, 9};
    for (uint8_t type : types) {
        SCOPED_TRACE(int(type));
        std::vector<uint8_t> shorter = make_request(type, 1, kBuild1, "", REQUEST_LEN - 1);
        handle_request(shorter.data(), int(shorter.size()), kA);
        std::vector<uint8_t> zero = make_request(type, 0, kBuild1);
        handle_request(zero.data(), int(zero.size()), kA);
    }
    EXPECT_TRUE(fake_sent.empty());
    EXPECT_EQ(0, waiters_in_use());
    EXPECT_EQ(0u, sStatRefused);
}

TEST_F(WaitingTable, FullTableRefusesNewEntriesEvenWithAPartnerWaiting) {
    request(QUICK_MATCH, 100, kE, kBuild2);
    // One room per address: the first is A's.
    for (uint32_t t = 1; t < uint32_t(sOpt.max_waiting); t++) {
        ASSERT_NE("", open(t, t == 1 ? kA : v4("10.0.1.1", uint16_t(6000 + t))));
    }
    ASSERT_EQ(sOpt.max_waiting, waiters_in_use());
    const char* full = "the server is full";

    expect_error(request(QUICK_MATCH, 50, kB, kBuild2), kB, 50, ERR_FULL, full);
    expect_error(request(OPEN_ROOM, 51, kB), kB, 51, ERR_FULL, full);
    EXPECT_EQ(2u, sStatRefused);
    EXPECT_EQ(0, pairs_in_use());
    EXPECT_NE(nullptr, entry_of(100));

    // Entries already held still answer, and a join needs no entry of its own.
    expect_waiting(request(QUICK_MATCH, 100, kE, kBuild2), kE, 100, "", 1);
    expect_matched(request(JOIN_ROOM, 52, kB, kBuild1, "ABCDEF"), kA, 1, kB, 52);
    EXPECT_NE("", open(53, kC));   // the joined room's entry is free again
}

struct ExpiryCase {
    const char* what;
    uint8_t kind;
    uint32_t timeout;
    const char* line;
};
const ExpiryCase kExpiries[] = {
    {"room", OPEN_ROOM, 10, "zan-server: room ABCDEF expired\n"},
    {"quick match", QUICK_MATCH, 10, "zan-server: a quick match request expired\n"},
    {"longest time-out", QUICK_MATCH, 4294967295u, "zan-server: a quick match request expired\n"},
};

TEST_F(WaitingTable, SilenceOfExactlyTheTimeoutIsKeptOneNanosecondMoreIsNot) {
    sOpt.verbose = 1;
    for (const ExpiryCase& c : kExpiries) {
        SCOPED_TRACE(c.what);
        fake_reset();
        sOpt.wait_timeout = c.timeout;
        fake_now = 5 * NS_PER_S;
        testing::internal::CaptureStderr();
        request(c.kind, 7, kA);
        const uint64_t limit = uint64_t(c.timeout) * NS_PER_S;
        expire_waiters(fake_now + limit);
        EXPECT_EQ(1, waiters_in_use());
        expire_waiters(fake_now + limit + 1);
        EXPECT_EQ(0, waiters_in_use());
        std::string err = testing::internal::GetCapturedStderr();
        if (c.kind == OPEN_ROOM) err = err.substr(err.find('\n') + 1);   // after the "opened" line
        EXPECT_EQ(c.line, err);
    }
}

TEST_F(WaitingTable, ExpiredRoomIsGoneAndItsGameGetsANewCode) {
    fake_now = 1 * NS_PER_S;
    ASSERT_EQ("ABCDEF", open(1, kA));
    fake_now = 20 * NS_PER_S;
    expire_waiters(fake_now);
    expect_error(request(JOIN_ROOM, 2, kB, kBuild1, "ABCDEF"), kB, 2, ERR_NO_ROOM, kNoRoom);
    EXPECT_EQ("GHJKLM", open(1, kA));
}

TEST_F(WaitingTable, RepeatsKeepEntriesAliveOnlyTheSilentExpire) {
    fake_now = 0;
    open(1, kA);
    request(QUICK_MATCH, 2, kB, kBuild1);
    open(3, kC);
    request(QUICK_MATCH, 4, kD, kBuild2);
    fake_now = 6 * NS_PER_S;
    request(OPEN_ROOM, 1, kA);   // heard again at 6 s
    request(QUICK_MATCH, 2, kB, kBuild1);
    expire_waiters(11 * NS_PER_S);
    EXPECT_NE(nullptr, entry_of(1));
    EXPECT_NE(nullptr, entry_of(2));
    EXPECT_EQ(nullptr, entry_of(3));
    EXPECT_EQ(nullptr, entry_of(4));
    expire_waiters(16 * NS_PER_S + 1);
    EXPECT_EQ(0, waiters_in_use());
}

using WaitingTableDeathTest = WaitingTable;

TEST_F(WaitingTableDeathTest, NoRandomnessForARoomCodeEndsTheServer) {
    fake_random_fails = true;
    EXPECT_EXIT(request(OPEN_ROOM, 1, kA), testing::ExitedWithCode(1),
                "^zan-server: no randomness \\(BCryptGenRandom\\)\n$");
}

}   // namespace
