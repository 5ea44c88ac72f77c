// The datagram fuzzer's inputs in the ordinary test suite: every seed of its corpus replayed through the
// same driver and invariants (so that gcc's build and the sanitizer build judge them too), and the
// invariant checks themselves shown to catch each kind of broken table they name.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "datagram_driver.h"
#include "fake_sys.h"
#include "invariants.h"
#include "pairs.h"
#include "waiting.h"
#include "replies.h"

using namespace zan::protocol;

TEST(DatagramReplay, EverySeedKeepsEveryInvariant) {
    const std::filesystem::path dir = std::filesystem::path(ZAN_FUZZ_CORPUS) / "fuzz_datagram";
    int replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<uint8_t> input{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_EQ("", run_datagram_input(input.data(), input.size()));
        EXPECT_EQ("", run_datagram_input(input.data(), input.size(), true)) << "with the limits per source";
        EXPECT_EQ("", run_fleet_input(input.data(), input.size(), 3, 8)) << "as instance 3 of 8";
        EXPECT_EQ("", run_fleet_input(input.data(), input.size(), 1, 3)) << "as instance 1 of 3";
        replayed++;
    }
    EXPECT_GT(replayed, 10);
}

// The same seeds on the indexed tables and on the linear reference side by side: every reply,
// relayed datagram, random draw, table byte and counter the same.
TEST(DatagramReplay, EverySeedGivesTheReferencesResults) {
    const std::filesystem::path dir = std::filesystem::path(ZAN_FUZZ_CORPUS) / "fuzz_datagram";
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<uint8_t> input{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_EQ("", run_twin_input(input.data(), input.size()));
        EXPECT_EQ("", run_twin_input(input.data(), input.size(), true)) << "with the limits per source";
    }
}

// Long random inputs in the driver's language, on both sides: a broader run than the seeds, the same
// every time.
TEST(DatagramReplay, RandomInputsGiveTheReferencesResults) {
    std::mt19937 rng(2024);
    for (int n = 0; n < 300; n++) {
        std::vector<uint8_t> input(size_t(50 + rng() % 400));
        for (uint8_t& b : input) b = uint8_t(rng());
        SCOPED_TRACE(n);
        ASSERT_EQ("", run_twin_input(input.data(), input.size()));
        ASSERT_EQ("", run_twin_input(input.data(), input.size(), true)) << "with the limits per source";
    }
}

// A room opened from 127.0.0.1:40000 and joined from [::1]:40000, then a quick-match request from
// 127.0.0.1:40001: one pair, one waiting entry, written in the driver's input language.
static const uint8_t kPairAndWaiter[] = {
    0x08,            // options: relay on, 65536 bytes/s, no manifest, 4 entries, 2 pairs
    0x28, 1, 0, 7,   // sender 0, token 1: OPEN_ROOM
    0x33, 2, 0, 7,   // sender 3, token 2: JOIN_ROOM with the code just handed out
    0x29, 3, 0, 0,   // sender 1, token 1: QUICK_MATCH
};

// Each way a table can break, and the words of the fault that check_tables must report for it.
struct Breakage {
    const char* what;
    void (*apply)();
    const char* fault;
};

static Waiter& waiting() {
    for (int32_t i = 0; i < sOpt.max_waiting; i++) {
        if (sWait[i].in_use) return sWait[i];
    }
    return sWait[0];
}
static Waiter& free_waiting() {
    for (int32_t i = 0; i < sOpt.max_waiting; i++) {
        if (!sWait[i].in_use) return sWait[i];
    }
    return sWait[0];
}

// A free entry made an open room of the waiting game's, under token 99 and the code given.
static Waiter& open_room_beside_the_waiter(const char* code) {
    Waiter& w = free_waiting();
    w = waiting();
    w.token = 99;
    w.kind = OPEN_ROOM;
    std::memcpy(w.room_code, code, CODE_LEN);
    return w;
}

static const Breakage kBreakages[] = {
    {"a stray byte in a free waiting entry", [] { free_waiting().player_name[5] = 'x'; }, "free waiting entry"},
    {"a stray byte in a free pair", [] { sPair[1].credit[1] = 1; }, "free pair"},
    {"a quick-match request with a code", [] { waiting().room_code[0] = 'A'; }, "quick-match request has a room code"},
    {"a room held back from the partner search", [] { open_room_beside_the_waiter("ABCDEF\0").held_back = 1; },
     "held back but is no quick match"},
    {"two entries of one game",
     [] {
         Waiter& w = waiting();
         Waiter& copy = free_waiting();
         copy = w;
         copy.kind = QUICK_MATCH;
     },
     "share a token and an address"},
    {"two rooms with one code",
     [] {
         Waiter& w = open_room_beside_the_waiter("ABCDEF\0");
         Waiter& v = free_waiting();
         v = w;
         v.token = 98;
     },
     "two open rooms share a code"},
    {"a code character outside the alphabet", [] { open_room_beside_the_waiter("ABCDEI\0"); },
     "six alphabet characters"},
    {"a pair with session 0", [] { sPair[0].session = 0; }, "session 0"},
    {"credit above the rate", [] { sPair[0].credit[0] = int64_t(sOpt.relay_rate) + 1; }, "above the relay rate"},
    {"credit below 0", [] { sPair[0].credit[1] = -1; }, "below 0"},
    {"a name with a control character", [] { sPair[0].player_name[1][0] = '\t'; }, "cleaned name"},
};

TEST(Invariants, EachBrokenTableIsReported) {
    for (const Breakage& b : kBreakages) {
        SCOPED_TRACE(b.what);
        ASSERT_EQ("", run_datagram_input(kPairAndWaiter, sizeof kPairAndWaiter));
        ASSERT_EQ(nullptr, check_tables(fake_now));
        ASSERT_EQ(1u, sStatPairs);
        b.apply();
        const char* fault = check_tables(fake_now);
        ASSERT_NE(nullptr, fault);
        EXPECT_NE(nullptr, std::strstr(fault, b.fault)) << fault;
    }
}

TEST(Invariants, RepliesOutsideTheProtocolAreReported) {
    ASSERT_EQ("", run_datagram_input(kPairAndWaiter, sizeof kPairAndWaiter));
    uint8_t err[ERROR_LEN];
    build_error(err, 7, ERR_FULL, "the server is full");
    EXPECT_EQ(nullptr, check_reply(err, sizeof err));
    struct Case {
        const char* what;
        size_t offset;
        uint8_t value;
        size_t length;
    };
    const Case cases[] = {
        {"one byte longer", 0, 'Z', sizeof err + 1},
        {"reserved header byte", 6, 1, sizeof err},
        {"error code 2, which is not used", ERR_AT_CODE, 2, sizeof err},
        {"a text that is not the code's", ERR_AT_TEXT, 'T', sizeof err},
        {"another version", AT_VERSION, 2, sizeof err},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t bad[ERROR_LEN + 1] = {};
        std::memcpy(bad, err, sizeof err);
        bad[c.offset] = c.value;
        EXPECT_NE(nullptr, check_reply(bad, c.length));
    }
}
