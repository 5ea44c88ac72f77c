// The directory lines of the signed manifest: which lines make a directory and which break it, the
// instances they name, how much fits in what zan-sign signs, and the quick-match hash (against
// OpenSSL's SHA-512 as an independent reference).
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>

#include "directory.h"
#include "ed25519/ed25519.h"
#include "manifest_check.h"
#include "protocol/slots.h"
#include "signed_manifest.h"

using namespace zan::protocol;
using namespace zan::client;

namespace {

// Hands over pointer and length, so the text reaches the parser as the signed body does, with no
// terminator counted. The line number goes through a local that starts at 0, which lets callers
// leave bad out and gives them 0 when the parser reports no line.
int parse(const std::string& body, Directory* d, int* bad = nullptr) {
    int line = 0;
    const int r = directory_parse(reinterpret_cast<const uint8_t*>(body.data()), int(body.size()), d, &line);
    if (bad) *bad = line;
    return r;
}

// Turns an index with no instance into "none", so a table of expected texts can also hold the
// first index past the end.
std::string instance_text(const Directory& d, uint32_t k) {
    NetAddr a;
    if (directory_instance(d, k, &a) != 0) return "none";
    char text[64];
    zc_addr_text(a, text, sizeof text);
    return text;
}

struct AddressCase {
    const char* text;
    int family;          // 0: refused
    const char* shown;   // zc_addr_text of it with port 1
};
// The shown text is the shortened form: the longer run of zero groups becomes "::", and of two
// equal runs the first one, as in 2001:db8::1:0:0:1. Refused rows include a leading zero, a
// trailing space, brackets, a zone, and seven groups before a dotted tail, which would need nine
// groups.
const AddressCase kAddresses[] = {
    {"203.0.113.10", 4, "203.0.113.10:1"},
    {"0.0.0.0", 4, "0.0.0.0:1"},
    {"255.255.255.255", 4, "255.255.255.255:1"},
    {"2001:db8::7", 6, "[2001:db8::7]:1"},
    {"::1", 6, "[::1]:1"},
    {"::", 6, "[::]:1"},
    {"2001:db8:0:0:1:0:0:1", 6, "[2001:db8::1:0:0:1]:1"},
    {"::ffff:192.0.2.1", 6, "[::ffff:192.0.2.1]:1"},
    {"fe80::", 6, "[fe80::]:1"},
    {"1:2:3:4:5:6:7:8", 6, "[1:2:3:4:5:6:7:8]:1"},
    {"256.0.0.1", 0, ""},
    {"1.2.3", 0, ""},
    {"1.2.3.4.5", 0, ""},
    {"01.2.3.4", 0, ""},
    {"1.2.3.4 ", 0, ""},
    {"host.example", 0, ""},
    {"1:2:3:4:5:6:7:8:9", 0, ""},
    {"1::2::3", 0, ""},
    {":1:2", 0, ""},
    {"1:2:", 0, ""},
    {"12345::1", 0, ""},
    {"[::1]", 0, ""},
    {"fe80::1%eth0", 0, ""},
    {"1:2:3:4:5:6:7:1.2.3.4", 0, ""},
};

TEST(DirectoryAddress, NumericFormsOnly) {
    for (const AddressCase& c : kAddresses) {
        SCOPED_TRACE(c.text);
        NetAddr a;
        const int r = parse_numeric_address(c.text, int(std::strlen(c.text)), &a);
        if (c.family == 0) {
            EXPECT_EQ(r, -1);
            continue;
        }
        ASSERT_EQ(r, 0);
        EXPECT_EQ(a.family, c.family);
        // The parsed text has no port, but zc_addr_text prints one; 1 matches the table.
        a.port = 1;
        char text[64];
        zc_addr_text(a, text, sizeof text);
        EXPECT_STREQ(text, c.shown);
    }
}

struct ParseCase {
    const char* what;
    std::string body;
    int bad_line;   // 0: parses
    uint32_t instances;
    uint64_t epoch;
};
// The limits are tested from both sides. 1000 + 24 instances fill the 1,024 slots and 1000 + 25
// break on the second line; port 65535 with count 1 is good, while count 2 would need port 65536.
// "7" and "7:0" name the same build, because a missing high part is 0, so the second of them is a
// duplicate.
const ParseCase kParse[] = {
    {"no zan. lines: no directory", "build 7\nurl https://example.com/x\n", 0, 0, 0},
    {"one host", "zan.host 203.0.113.10 7100 4\n", 0, 4, 0},
    {"hosts add up, epoch", "zan.epoch 42\nzan.host 203.0.113.10 7100 64\nzan.host 203.0.113.11 7100 64\n", 0, 128, 42},
    {"tabs, runs of spaces, CRLF", "zan.host\t203.0.113.10   7100 \t 2\r\nzan.epoch 3\r\n", 0, 2, 3},
    {"other zan. keys are the studio's", "zan.note anything at all\nzan.hosts x\nzan.host 198.51.100.1 9000 1\n", 0, 1,
     0},
    {"a last line without its line feed", "zan.host 198.51.100.1 9000 3", 0, 3, 0},
    {"IPv6 hosts", "zan.host 2001:db8::10 7100 8\nzan.host 2001:db8::11 7100 8\n", 0, 16, 0},
    {"up to the last port", "zan.host 198.51.100.1 65535 1\n", 0, 1, 0},
    {"every slot its own instance", std::string("zan.host 10.0.0.1 1000 1000\nzan.host 10.0.0.2 1000 24\n"), 0, 1024,
     0},
    {"quick-match lines", "zan.qm 7 16\nzan.qm 8:1 2\nzan.host 10.0.0.1 1000 1\n", 0, 1, 0},
    {"a name for a host", "zan.host game.example 7100 1\n", 1, 0, 0},
    {"port 0", "x\nzan.host 10.0.0.1 0 1\n", 2, 0, 0},
    {"count 0", "zan.host 10.0.0.1 7100 0\n", 1, 0, 0},
    {"ports past 65535", "zan.host 10.0.0.1 65535 2\n", 1, 0, 0},
    {"a field missing", "zan.host 10.0.0.1 7100\n", 1, 0, 0},
    {"a field too many", "zan.host 10.0.0.1 7100 1 extra\n", 1, 0, 0},
    {"a sign on a number", "zan.host 10.0.0.1 +7100 1\n", 1, 0, 0},
    {"more instances than slots", "zan.host 10.0.0.1 1000 1000\nzan.host 10.0.0.2 1000 25\n", 2, 0, 0},
    {"both families", "zan.host 10.0.0.1 7100 1\nzan.host 2001:db8::1 7100 1\n", 2, 0, 0},
    {"two epochs", "zan.epoch 1\nzan.host 10.0.0.1 7100 1\nzan.epoch 2\n", 3, 0, 0},
    {"epoch not a number", "zan.epoch one\n", 1, 0, 0},
    {"epoch past 64 bits", "zan.epoch 18446744073709551616\n", 1, 0, 0},
    {"no buckets", "zan.qm 7 0\n", 1, 0, 0},
    {"too many buckets", "zan.qm 7 1025\n", 1, 0, 0},
    {"one build twice", "zan.qm 7 2\nzan.qm 7:0 4\n", 2, 0, 0},
    {"a build_lo past 32 bits", "zan.qm 4294967296:0 4\n", 1, 0, 0},
};

TEST(DirectoryParse, LinesThatMakeOrBreakIt) {
    for (const ParseCase& c : kParse) {
        SCOPED_TRACE(c.what);
        Directory d;
        int bad = 0;
        const int r = parse(c.body, &d, &bad);
        if (c.bad_line != 0) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(bad, c.bad_line);
            EXPECT_EQ(d.hosts, 0);   // nothing of a broken directory is kept
            continue;
        }
        ASSERT_EQ(r, 0);
        EXPECT_EQ(d.instances, c.instances);
        EXPECT_EQ(d.epoch, c.epoch);
        // Host lines and instances come together: a count of 0 is refused, so a directory with a
        // host has at least one instance.
        EXPECT_EQ(d.hosts > 0, c.instances > 0);
    }
}

TEST(DirectoryParse, TooManyHostLines) {
    std::string body;
    // The loop includes the limit itself, which makes one line too many. The index is also the
    // last octet, so this body only works while DIRECTORY_HOSTS_MAX is at most 255; above that a
    // bad address would break it first.
    for (int i = 0; i <= DIRECTORY_HOSTS_MAX; i++) body += "zan.host 10.0.1." + std::to_string(i) + " 7100 1\n";
    Directory d;
    int bad = 0;
    EXPECT_EQ(parse(body, &d, &bad), -1);
    EXPECT_EQ(bad, DIRECTORY_HOSTS_MAX + 1);
}

// Indexes run on from one host line to the next, and the build line between them takes none: the
// first host has 0 to 2, the second 3 and 4, so 5 names nothing.
TEST(DirectoryInstances, IndexesRunInLineOrder) {
    Directory d;
    ASSERT_EQ(parse("zan.host 203.0.113.10 7100 3\nbuild 7\nzan.host 203.0.113.20 9000 2\n", &d), 0);
    const char* expect[] = {"203.0.113.10:7100", "203.0.113.10:7101", "203.0.113.10:7102",
                            "203.0.113.20:9000", "203.0.113.20:9001", "none"};
    for (uint32_t k = 0; k < 6; k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(instance_text(d, k), expect[k]);
        NetAddr a;
        // Where an index has an address, looking that address up must give the same index back.
        if (directory_instance(d, k, &a) == 0) {
            EXPECT_EQ(directory_index_of(d, a), int(k));
        }
    }
    NetAddr other;
    ASSERT_EQ(directory_instance(d, 4, &other), 0);
    other.port = 9002;   // past the second host's count
    EXPECT_EQ(directory_index_of(d, other), -1);
    other.port = 7100;   // the first host's port at the second host's address
    EXPECT_EQ(directory_index_of(d, other), -1);
}

// A build is written as one 64-bit number or as lo:hi. 4294967297 is 2^32 + 1, so both halves are
// 1; 9:5 has 9 as its low half and 5 as its high half. A build without a line has one bucket, and
// 9 with high half 0 is such a build.
TEST(DirectoryBuckets, ByBuildOrOne) {
    Directory d;
    ASSERT_EQ(parse("zan.qm 7 16\nzan.qm 4294967297 3\nzan.qm 9:5 2\n", &d), 0);
    EXPECT_EQ(directory_buckets(d, 7, 0), 16u);
    EXPECT_EQ(directory_buckets(d, 1, 1), 3u);   // 2^32 + 1
    EXPECT_EQ(directory_buckets(d, 9, 5), 2u);
    EXPECT_EQ(directory_buckets(d, 9, 0), 1u);
    EXPECT_EQ(directory_buckets(d, 8, 0), 1u);
}

// The studio signs with zan-sign, whose input is at most 960 bytes: 28 hosts of 64 instances fit even
// with the longest IPv4 text and five-digit ports; the kit takes up to 1,024 of them, one per slot.
TEST(DirectorySize, TwentyEightHostsOfSixtyFourFitTheSignedBody) {
    // A longest line takes 34 bytes with its line feed, so 28 of them make 952 of the 960.
    std::string longest, typical;
    for (int i = 0; i < 28; i++) {
        longest += "zan.host 255.255.255." + std::to_string(200 + i) + " 65000 64\n";
        typical += "zan.host 198.51.100." + std::to_string(10 + i) + " 7100 64\n";
    }
    // 28 host lines of 31 bytes, 19 for the epoch and 12 for the quick-match line: 899 bytes. The
    // epoch in front moves the host lines down by one, which the expected bad line counts in.
    typical = "zan.epoch 20261230\n" + typical + "zan.qm 7 16\n";
    EXPECT_LE(longest.size(), 960u);
    EXPECT_LE(typical.size(), 960u);
    Directory d;
    int bad = 0;
    EXPECT_EQ(parse(typical, &d, &bad), -1);   // 1,792 instances: more than the slots
    EXPECT_EQ(bad, 1 + 17);                    // the 17th host line would pass 1,024

    // 16 hosts of 64: every slot an instance of its own, signed and verified as the kit does.
    std::string body = "zan.epoch 20261230\n";
    for (int i = 0; i < 16; i++) body += "zan.host 198.51.100." + std::to_string(10 + i) + " 7100 64\n";
    body += "zan.qm 7 16\n";
    ASSERT_LE(body.size(), 960u);
    uint8_t seed[32], pk[32];
    // A fixed seed gives the same key pair and signature on each run.
    for (int i = 0; i < 32; i++) seed[i] = uint8_t(i * 7 + 1);
    ed25519_public_key(pk, seed);
    const std::string file = signed_manifest_text(body, seed);
    int body_len = 0;
    // The directory is read only up to body_len, which the verification sets; the signature behind
    // the body must not reach the parser.
    ASSERT_EQ(manifest_verify(reinterpret_cast<const uint8_t*>(file.data()), int(file.size()), pk, &body_len), 0);
    ASSERT_EQ(directory_parse(reinterpret_cast<const uint8_t*>(file.data()), body_len, &d, nullptr), 0);
    EXPECT_EQ(d.instances, INSTANCES_MAX);
    EXPECT_EQ(d.epoch, 20261230u);
    // 1023 is 15 * 64 + 63: the sixteenth host, whose last octet is 10 + 15, at port 7100 + 63.
    EXPECT_EQ(instance_text(d, 1023), "198.51.100.25:7163");
    EXPECT_EQ(directory_buckets(d, 7, 0), 16u);
}

// Writes the 20 hashed bytes by hand, low byte first: build low half, build high half, bucket,
// attempt. The slot is the first two digest bytes, low byte first, modulo SLOTS. Changing a width
// or the order here means a different hash from the one clients and servers agree on.
uint32_t reference_slot(uint32_t lo, uint64_t hi, uint32_t bucket, uint32_t attempt) {
    uint8_t in[20];
    for (int i = 0; i < 4; i++) in[i] = uint8_t(lo >> (8 * i));
    for (int i = 0; i < 8; i++) in[4 + i] = uint8_t(hi >> (8 * i));
    for (int i = 0; i < 4; i++) in[12 + i] = uint8_t(bucket >> (8 * i));
    for (int i = 0; i < 4; i++) in[16 + i] = uint8_t(attempt >> (8 * i));
    uint8_t h[64];
    SHA512(in, sizeof in, h);
    return uint32_t(h[0] | h[1] << 8) % SLOTS;
}

TEST(QuickMatchSlot, TheDocumentedHash) {
    // The cases change one input at a time from build 7, then take the largest build. 1 << 40 lies
    // in the upper four bytes of hi, so a high half cut to 32 bits would show.
    const struct {
        uint32_t lo;
        uint64_t hi;
        uint32_t bucket, attempt;
    } cases[] = {
        {0, 0, 0, 0},          {7, 0, 0, 0}, {7, 0, 15, 0}, {7, 0, 0, 1}, {UINT32_MAX, UINT64_MAX, 1023, 99},
        {1, 1ull << 40, 3, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.lo) + "/" + std::to_string(c.hi) + "/" + std::to_string(c.bucket) + "/" +
                     std::to_string(c.attempt));
        EXPECT_EQ(quick_match_slot(c.lo, c.hi, c.bucket, c.attempt), reference_slot(c.lo, c.hi, c.bucket, c.attempt));
    }
    // Buckets and attempts spread a build over the slots.
    bool seen[SLOTS] = {};
    int distinct = 0;
    for (uint32_t b = 0; b < 64; b++) {
        const uint32_t s = quick_match_slot(7, 0, b, 0);
        if (!seen[s]) distinct++;
        seen[s] = true;
    }
    // 64 draws from 1,024 slots should collide about twice (64 * 63 / 2 / 1024), so 56 leaves a
    // wide margin. The hash has no random input, so the count is the same on each run.
    EXPECT_GE(distinct, 56);
}

TEST(Slots, OwnersCoverEverySlotInContiguousRanges) {
    // Counts that divide 1,024 and counts that do not, up to one slot per instance.
    for (uint32_t n : {1u, 2u, 3u, 7u, 8u, 32u, 1000u, 1023u, 1024u}) {
        SCOPED_TRACE(n);
        uint32_t prev = 0;
        for (uint32_t s = 0; s < SLOTS; s++) {
            const uint32_t k = slot_owner(s, n);
            ASSERT_LT(k, n);
            // The owner may stay or rise by one from slot to slot. With the check that the last
            // owner is n - 1, this means no instance is skipped.
            ASSERT_TRUE(k == prev || k == prev + 1) << s;
            ASSERT_GE(s, slot_first(k, n));
            // The last instance has no successor to ask for a first slot, so its range ends at
            // SLOTS.
            ASSERT_LT(s, k + 1 < n ? slot_first(k + 1, n) : SLOTS);
            prev = k;
        }
        EXPECT_EQ(prev, n - 1);   // every instance owns a slot
    }
    // The first two characters are base-32 digits, A being 0 and 9 being 31: A9 is 0 * 32 + 31,
    // and 99 is 31 * 32 + 31 = 1023.
    EXPECT_EQ(slot_of_code("AAAAAA"), 0);
    EXPECT_EQ(slot_of_code("A9QQQQ"), 31);
    EXPECT_EQ(slot_of_code("99QQQQ"), 1023);
    EXPECT_EQ(slot_of_code("IAAAAA"), -1);   // no I or O in codes
    EXPECT_EQ(slot_of_code("a"), -1);
}

}   // namespace
