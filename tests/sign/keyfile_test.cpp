// The key file readers (secret key, ticket key), the bounded file reader and the hexadecimal forms.
#include "diag.h"
#include "files.h"
#include "hex.h"
#include "keyfile.h"
#include "platform/sys.h"
#include "scratch_dir.h"
#include "ticket.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

// The digits of the seed 00 01 02 ... 1f.
const std::string kDigits = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// A fresh folder for the files of one test, removed with everything in it afterwards.
class KeyFiles : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test goes on to write files
    // into a folder that was never made.
    void SetUp() override { ASSERT_TRUE(scratch_.made()); }
    // The file is made new, its owner's alone, as keygen makes a key file.
    std::string put(const std::string& name, const std::string& bytes) {
        // The table tests call this once per row with the same name, and sys_create_new is there
        // to make a new file, so the file of the previous row has to go first. Removing a name
        // that does not exist is no error for std::filesystem::remove.
        std::string path = dir_ + "/" + name;
        std::filesystem::remove(path);
        int err = 0;
        // The size goes along with the pointer, so zero bytes inside a case reach the disk. EXPECT
        // is used because the ASSERT macros return without a value and do not compile in a
        // function that returns a string.
        EXPECT_EQ(0, sys_create_new(path.c_str(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &err));
        return path;
    }
    // Must stay declared before dir_: members are initialised in the order of declaration, and
    // dir_ takes its value from scratch_.path().
    ScratchDir scratch_{"zan-sign-unit"};
    std::string dir_ = scratch_.path();
};

// One row of either key file table; the secret key and the ticket key tests share the type. The
// refusal is read only when accepted is false, so accepted rows leave it null.
struct SeedCase {
    const char* what;
    std::string file;
    bool accepted;
    const char* refusal;   // the text after "zan-sign: <path>: " when refused
};

// The strings are built at start-up from kDigits, which therefore has to be defined above this
// table. The size rows count 64 digits and a line feed as 65 bytes and fill up the rest: 65 + 134
// = 199 is taken, 65 + 135 = 200 is refused. The rows with a zero byte among the digits and with a
// leading space keep the length at 64, so a wrong character is the only reason to refuse them.
const SeedCase kSeedCases[] = {
    {"as keygen writes it", kDigits + "\n", true, nullptr},
    {"uppercase digits", "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F\n", true, nullptr},
    {"no line feed", kDigits, true, nullptr},
    {"CR LF", kDigits + "\r\n", true, nullptr},
    {"carriage return alone", kDigits + "\r", true, nullptr},
    {"zero byte after the digits", kDigits + std::string(1, '\0') + "junk", true, nullptr},
    {"further lines", kDigits + "\n# made on the build machine\nmore\n", true, nullptr},
    {"199 bytes", kDigits + "\n" + std::string(199 - 65, 'x'), true, nullptr},
    {"200 bytes", kDigits + "\n" + std::string(200 - 65, 'x'), false, "larger than 199 bytes\n"},
    {"63 digits", kDigits.substr(0, 63) + "\n", false, "not a secret key (64 hex digits)\n"},
    {"65 digits", kDigits + "0\n", false, "not a secret key (64 hex digits)\n"},
    {"space after the digits", kDigits + " \n", false, "not a secret key (64 hex digits)\n"},
    {"tab after the digits", kDigits + "\t\n", false, "not a secret key (64 hex digits)\n"},
    {"a letter past f", "g" + kDigits.substr(1) + "\n", false, "not a secret key (64 hex digits)\n"},
    {"zero byte among the digits", kDigits.substr(0, 20) + std::string(1, '\0') + kDigits.substr(21), false,
     "not a secret key (64 hex digits)\n"},
    {"leading space", " " + kDigits.substr(0, 63), false, "not a secret key (64 hex digits)\n"},
    {"empty file", "", false, "not a secret key (64 hex digits)\n"},
};

TEST_F(KeyFiles, ReadSeedAcceptsAndRefusesKeyFileForms) {
    for (const SeedCase& c : kSeedCases) {
        SCOPED_TRACE(c.what);
        std::string path = put("key", c.file);
        uint8_t seed[SEED_LEN] = {};
        // The capture spans the call alone, so err holds just what read_seed wrote, and it is
        // collected before any check can leave the test.
        testing::internal::CaptureStderr();
        int r = read_seed(path.c_str(), seed);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.accepted) {
            ASSERT_EQ(0, r);
            EXPECT_EQ("", err);
            // Each pair of digits in kDigits spells its own index, so the expected byte is i
            // itself: the last pair, 1f, has to give seed[31] = 31.
            for (size_t i = 0; i < SEED_LEN; i++) EXPECT_EQ(i, seed[i]) << "byte " << i;
        } else {
            EXPECT_EQ(-1, r);
            // The comparison covers the whole output, line feed included, so a second message or a
            // missing line end fails too.
            EXPECT_EQ("zan-sign: " + path + ": " + c.refusal, err);
        }
    }
}

TEST_F(KeyFiles, ReadSeedOfAMissingFileNamesTheSystemError) {
    std::string path = dir_ + "/absent";
    uint8_t seed[SEED_LEN];
    // The system's own reason for the failed open: "No such file or directory" on Linux, the text of
    // ERROR_FILE_NOT_FOUND and its number on Windows.
    SysFile f = 0;
    int err = 0;
    // Opens the same absent path directly to learn the error code that read_seed should meet. The
    // text is copied into a string before read_seed runs, so nothing done in that call can change
    // the expected reason.
    ASSERT_EQ(-1, sys_open_read(path.c_str(), &f, &err));
    const std::string reason = sys_error_text(err);
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, read_seed(path.c_str(), seed));
    EXPECT_EQ("zan-sign: " + path + ": " + reason + "\n", testing::internal::GetCapturedStderr());
}

// The ticket key file: the key id's 8 digits, one space, the secret's 64 digits, at most a line end.
const std::string kTicketKey = "1f2e3d4c " + kDigits;
// Every malformed ticket key file in the table gets this one text; only a file over the size limit
// is refused with another.
const char kNotTicketKey[] = "not a ticket key (8 hex digits of a key id other than 0, a space, 64 hex digits)\n";

// Stricter than the secret key: uppercase digits, a carriage return alone and further text are
// refused here but accepted there. A good line is 8 + 1 + 64 = 73 bytes, so 183 more line feeds
// reach the limit of 256 and 184 exceed it. The rows with 7 and 9 digits of key id move a digit to
// or from the secret to keep 73 bytes, so that the position of the space is what gives them away,
// not the length.
const SeedCase kTicketKeyCases[] = {
    {"as ticket-key writes it", kTicketKey + "\n", true, nullptr},
    {"CR LF", kTicketKey + "\r\n", true, nullptr},
    {"no line feed", kTicketKey, true, nullptr},
    {"blank lines after", kTicketKey + "\n\n\r\n", true, nullptr},
    {"uppercase key id", "1F2E3D4C " + kDigits + "\n", false, kNotTicketKey},
    {"an uppercase digit in the secret", "1f2e3d4c " + kDigits.substr(0, 63) + "F\n", false, kNotTicketKey},
    {"key id 0", "00000000 " + kDigits + "\n", false, kNotTicketKey},
    {"7 digits of key id", "1f2e3d4 " + kDigits + "0\n", false, kNotTicketKey},
    {"9 digits of key id", "1f2e3d4c0 " + kDigits.substr(1) + "\n", false, kNotTicketKey},
    {"tab for the space", "1f2e3d4c\t" + kDigits + "\n", false, kNotTicketKey},
    {"two spaces", "1f2e3d4c  " + kDigits + "\n", false, kNotTicketKey},
    {"63 digits of secret", kTicketKey.substr(0, 72) + "\n", false, kNotTicketKey},
    {"65 digits of secret", kTicketKey + "0\n", false, kNotTicketKey},
    {"carriage return alone", kTicketKey + "\r", false, kNotTicketKey},
    {"space after the secret", kTicketKey + " \n", false, kNotTicketKey},
    {"a second line", kTicketKey + "\n" + kTicketKey + "\n", false, kNotTicketKey},
    {"zero byte among the digits", kTicketKey.substr(0, 30) + std::string(1, '\0') + kTicketKey.substr(31) + "\n",
     false, kNotTicketKey},
    {"zero byte after the line", kTicketKey + "\n" + std::string(1, '\0'), false, kNotTicketKey},
    {"a secret-key file", kDigits + "\n", false, kNotTicketKey},
    {"empty file", "", false, kNotTicketKey},
    {"256 bytes of line ends", kTicketKey + std::string(256 - 73, '\n'), true, nullptr},
    {"257 bytes", kTicketKey + std::string(257 - 73, '\n'), false, "larger than 256 bytes\n"},
    {"text after blank lines", kTicketKey + "\n\n#\n", false, kNotTicketKey},
    {"carriage return before a blank line", kTicketKey + "\n\r", false, kNotTicketKey},
};

TEST_F(KeyFiles, ReadTicketKeyAcceptsAndRefusesKeyFileForms) {
    for (const SeedCase& c : kTicketKeyCases) {
        SCOPED_TRACE(c.what);
        std::string path = put("ticket.key", c.file);
        // Starts as 0, which is not a valid key id, so an id that read_ticket_key never stored
        // cannot pass the check below.
        uint32_t id = 0;
        uint8_t secret[TICKET_SECRET_LEN] = {};
        testing::internal::CaptureStderr();
        int r = read_ticket_key(path.c_str(), &id, secret);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.accepted) {
            ASSERT_EQ(0, r);
            EXPECT_EQ("", err);
            // The key id's digits are read with the most significant first, so the text 1f2e3d4c
            // becomes the number 0x1f2e3d4c on any machine, whatever its byte order.
            EXPECT_EQ(0x1f2e3d4cu, id);
            for (size_t i = 0; i < TICKET_SECRET_LEN; i++) EXPECT_EQ(i, secret[i]) << "byte " << i;
        } else {
            EXPECT_EQ(-1, r);
            EXPECT_EQ("zan-sign: " + path + ": " + c.refusal, err);
        }
    }
}

TEST_F(KeyFiles, ReadFileTakesExactlyTheLimitAndRefusesOneByteMore) {
    // The caller's buffer holds exactly the limit; the guard bytes after it show that the byte that
    // proves a file too large is never stored there.
    constexpr size_t kLimit = 960;
    // Both sides of the limit, 959, 960 and 961 bytes, then the extremes: an empty file, a single
    // byte and 4800 bytes, which is far more than one byte too many.
    for (size_t size : {size_t(0), size_t(1), kLimit - 1, kLimit, kLimit + 1, 5 * kLimit}) {
        SCOPED_TRACE(size);
        std::string bytes;
        // The letters repeat only every 26 bytes, so lost or shifted data shows in the comparison,
        // and none of them equals the 0xEE that fills the buffer beforehand.
        for (size_t i = 0; i < size; i++) bytes.push_back(char('A' + i % 26));
        std::string path = put("data", bytes);
        uint8_t buf[kLimit + 8];
        std::memset(buf, 0xEE, sizeof buf);
        // Matches none of the sizes tried, so a length that read_file left unset is noticed even
        // for the empty file.
        size_t len = 12345;
        testing::internal::CaptureStderr();
        int r = read_file(path.c_str(), buf, kLimit, &len);
        std::string err = testing::internal::GetCapturedStderr();
        // Checked before the outcome is looked at, because the bytes past the limit must stay
        // untouched for refused files as well as for accepted ones.
        for (size_t i = kLimit; i < sizeof buf; i++) ASSERT_EQ(0xEE, buf[i]) << "guard byte " << i;
        if (size <= kLimit) {
            ASSERT_EQ(0, r);
            EXPECT_EQ("", err);
            EXPECT_EQ(size, len);
            EXPECT_EQ(bytes, std::string(reinterpret_cast<char*>(buf), len));
            if (size < kLimit) {
                EXPECT_EQ(0xEE, buf[size]) << "no zero byte is put after the data";
            }
        } else {
            EXPECT_EQ(-1, r);
            EXPECT_EQ("zan-sign: " + path + ": larger than 960 bytes\n", err);
        }
    }
}

TEST_F(KeyFiles, ReadFileKeepsCarriageReturnsAndZeroBytes) {
    // The explicit count of 7 is needed: built from the literal alone, the string would end at the
    // zero byte and hold only the first four characters.
    std::string bytes = std::string("a\r\nb\0c\r", 7);
    std::string path = put("data", bytes);
    uint8_t buf[16];
    size_t len = 0;
    ASSERT_EQ(0, read_file(path.c_str(), buf, sizeof buf, &len));
    EXPECT_EQ(bytes, std::string(reinterpret_cast<char*>(buf), len));
}

TEST_F(KeyFiles, ReadFileRefusesAFolderInsteadOfReadingNothing) {
    // A folder opens for reading on Linux, and must not pass as a file of 0 bytes.
    uint8_t buf[16];
    size_t len = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, read_file(dir_.c_str(), buf, sizeof buf, &len));
    EXPECT_EQ("zan-sign: " + dir_ + ": not a regular file\n", testing::internal::GetCapturedStderr());
}

// The program's name in front and the line feed at the end come from diag itself, however long the line.
TEST(Diag, ALineLongerThanAnyBufferLeavesWhole) {
    // The prefix takes 10 bytes and the text after the path 15, so a path of 8180 makes a line of
    // 8205 bytes: the path alone stays below 8192 while the finished line passes it.
    for (size_t n : {size_t(10), size_t(8180), size_t(8192), size_t(70000)}) {
        SCOPED_TRACE(n);
        const std::string path(n, 'p');
        testing::internal::CaptureStderr();
        diag("%s: cannot write", path.c_str());
        EXPECT_EQ("zan-sign: " + path + ": cannot write\n", testing::internal::GetCapturedStderr());
    }
}

TEST(Hex, EveryByteAsTwoLowercaseDigits) {
    uint8_t all[256];
    for (int i = 0; i < 256; i++) all[i] = uint8_t(i);
    // 512 digits, the zero byte at index 512 and one guard at index 513, which hex must not touch.
    char text[2 * 256 + 2];
    text[2 * 256 + 1] = 'X';
    hex(all, 256, text);
    std::string expected;
    for (int i = 0; i < 256; i++) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", i);
        expected += two;
    }
    EXPECT_EQ(expected, std::string(text));
    EXPECT_EQ('X', text[2 * 256 + 1]) << "exactly 2 * count digits and a zero byte";

    // With a count of 0 the zero byte is still written, so even then the caller needs room for one
    // character.
    char none[1] = {'X'};
    hex(all, 0, none);
    EXPECT_EQ('\0', none[0]);
}

TEST(Unhex, RoundTripsEveryByteInEitherCase) {
    uint8_t all[256], back[256];
    for (int i = 0; i < 256; i++) all[i] = uint8_t(i);
    char text[2 * 256 + 1];
    hex(all, 256, text);
    ASSERT_EQ(0, unhex(text, back, 256));
    EXPECT_EQ(0, std::memcmp(all, back, 256));
    // The loop also passes over the closing zero byte, which toupper leaves as it is. The cast
    // matters because toupper is undefined for negative values other than EOF.
    for (char& ch : text) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    // Cleared so that the second comparison cannot succeed on bytes left from the lowercase round.
    std::memset(back, 0, sizeof back);
    ASSERT_EQ(0, unhex(text, back, 256));
    EXPECT_EQ(0, std::memcmp(all, back, 256));
}

TEST(Unhex, AcceptsOnlyHexadecimalDigits) {
    // Every byte value in each of the two places of a digit pair.
    for (int c = 0; c < 256; c++) {
        SCOPED_TRACE(c);
        bool digit = std::isxdigit(c) != 0;
        // For c = 0 this is an empty string and the one below ends after a single digit, so the
        // loop covers short input too.
        char high[3] = {char(c), '0', '\0'};
        char low[3] = {'0', char(c), '\0'};
        uint8_t b = 0;
        EXPECT_EQ(digit ? 0 : -1, unhex(high, &b, 1));
        long value = digit ? std::strtol(std::string(1, char(c)).c_str(), nullptr, 16) : 0;
        if (digit) {
            // A digit in the first place counts sixteenfold: for 'a' the pair is "a0" and the byte
            // 10 << 4 = 160.
            EXPECT_EQ(value << 4, b);
        }
        // b still holds the result of the first call, so the low digit has to replace it, not be
        // merged in: after 0xa0 for 'a' the expected value is 0x0a.
        EXPECT_EQ(digit ? 0 : -1, unhex(low, &b, 1));
        if (digit) {
            EXPECT_EQ(value, b);
        }
    }
}

TEST(Unhex, WhatMayFollowTheDigits) {
    struct Case {
        const char* what;
        std::string text;
        int result;
    };
    // Two bytes are asked for, so exactly four digits must come first. After them only the end of
    // the string, a line feed or a carriage return is accepted in these rows, and what follows a
    // line end is not looked at: "zz" does no harm.
    const Case cases[] = {
        {"end of the string", "a1B2", 0},
        {"line feed", "a1B2\nzz", 0},
        {"carriage return", "a1B2\r\n", 0},
        {"space", "a1B2 ", -1},
        {"tab", "a1B2\t", -1},
        {"one digit more", "a1B2c", -1},
        {"one digit short", "a1B", -1},
        {"empty", "", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t b[2] = {};
        int r = unhex(c.text.c_str(), b, 2);
        EXPECT_EQ(c.result, r);
        if (r == 0) {
            EXPECT_EQ(0xa1, b[0]);
            EXPECT_EQ(0xb2, b[1]);
        }
    }
}

TEST(Unhex, StopsAtTheEndOfAShortString) {
    // The text ends long before 64 digits; the address sanitizer reports any read past its zero byte.
    for (const char* s : {"", "a", "ab", "abc", "0123456789abcdef"}) {
        SCOPED_TRACE(s);
        size_t n = std::strlen(s) + 1;
        // A heap block of exactly the string's size puts the first byte after the zero outside the
        // allocation, where the sanitizer can see a read.
        std::unique_ptr<char[]> text(new char[n]);
        std::memcpy(text.get(), s, n);
        uint8_t b[32];
        EXPECT_EQ(-1, unhex(text.get(), b, sizeof b));
    }
}

}   // namespace
