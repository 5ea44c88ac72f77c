// Splitting a signed manifest into body and signature text, the body rule and the signature line.
#include "manifest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// 128 digits in both cases, the length of a 64-byte signature in hexadecimal.
const std::string kDigits128 = std::string(64, 'a') + std::string(64, 'B');

// Where a signature line is found, text_at is body + 10, the length of "signature " with its
// space. Where none is found, body is the length of all the data.
struct SplitCase {
    const char* what;
    std::string data;
    size_t body;    // expected length of the body
    long text_at;   // expected offset of the signature text, -1 for none
};

// In the ordinary row "a=1\nb=2\n" is 8 bytes, so the body ends at 8 and the signature text begins
// at 18. The prefix counts only at the start of the data or right after a line feed, in lowercase
// and with its space.
const SplitCase kSplits[] = {
    {"empty", "", 0, -1},
    {"fewer than 10 bytes", "signatur", 8, -1},
    {"nine bytes of the prefix", "x\nsignatur", 10, -1},
    {"exactly the prefix", "signature ", 0, 10},
    {"first line is a signature line", "signature " + kDigits128 + "\n", 0, 10},
    {"ordinary body and signature line", "a=1\nb=2\nsignature " + kDigits128 + "\n", 8, 18},
    {"prefix ends the data", "a\nsignature ", 2, 12},
    {"no space after the word", "signature\nsignatures x\n", 23, -1},
    {"capitalised", "Signature x\nSIGNATURE y\n", 24, -1},
    {"indented by a space", " signature x\n", 13, -1},
    {"indented by a tab", "\tsignature x\n", 13, -1},
    {"in the middle of a line", "a signature x\nb\n", 16, -1},
    {"after a carriage return alone", "a\rsignature x\n", 14, -1},
    {"after CR LF", "a\r\nsignature x\n", 3, 13},
    {"third line", "one\ntwo\nsignature x\nfour\n", 8, 18},
    {"two signature lines: the first counts", "a\nsignature x\nsignature y\n", 2, 12},
    {"digits not looked at", "a\nsignature not hex at all\n", 2, 12},
};

TEST(SignedLen, SplitsAtTheFirstSignatureLine) {
    for (const SplitCase& c : kSplits) {
        SCOPED_TRACE(c.what);
        // An exact-size copy: the address sanitizer reports any read beyond the length.
        std::vector<uint8_t> data(c.data.begin(), c.data.end());
        // A marker that is neither null nor inside the data: a null afterwards proves that
        // signed_len stored it, not that it left the pointer alone.
        const uint8_t* text = reinterpret_cast<const uint8_t*>(1);
        size_t body = signed_len(data.data(), data.size(), &text);
        EXPECT_EQ(c.body, body);
        if (c.text_at < 0) {
            EXPECT_EQ(nullptr, text);
        } else {
            ASSERT_NE(nullptr, text);
            EXPECT_EQ(c.text_at, text - data.data());
        }
    }
}

TEST(SignedLen, LooksOnlyAtTheGivenLength) {
    // The prefix is complete in memory but not within the length: no signature line.
    const std::string data = "a\nsignature " + kDigits128;
    const auto* p = reinterpret_cast<const uint8_t*>(data.data());
    const uint8_t* text = nullptr;
    // The body "a\n" takes 2 bytes and the prefix 10. A length of 11 cuts off the prefix's space,
    // so everything counts as body; 12 just completes it, and the text pointer then stands at the
    // end of the given data.
    EXPECT_EQ(11u, signed_len(p, 11, &text));
    EXPECT_EQ(nullptr, text);
    EXPECT_EQ(2u, signed_len(p, 12, &text));
    EXPECT_EQ(p + 12, text);
}

TEST(CheckBody, MustEndWithALineFeed) {
    struct Case {
        const char* what;
        std::string body;
        int result;
    };
    // The carriage return before a line feed and the zero byte are accepted: in these rows the
    // last byte alone decides.
    const Case cases[] = {
        {"empty", "", -1},
        {"a lone line feed", "\n", 0},
        {"no final newline", "a=1\nb=2", -1},
        {"ends with a carriage return", "a=1\r", -1},
        {"CR LF", "a=1\r\n", 0},
        {"zero byte, then line feed", std::string("\0\n", 2), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> b(c.body.begin(), c.body.end());
        EXPECT_EQ(c.result, check_body(b.data(), b.size()));
    }
}

TEST(SignatureLine, PrefixLowercaseDigitsLineFeed) {
    uint8_t sig[64];
    // The values wrap at 256, so i = 3 gives 0x05: small bytes check that the leading zero of a
    // pair is written.
    for (int i = 0; i < 64; i++) sig[i] = uint8_t(0xF0 + i * 7);
    uint8_t line[SIG_LINE_LEN + 1];
    line[SIG_LINE_LEN] = 'X';
    signature_line(sig, line);
    std::string expected = "signature ";
    for (int i = 0; i < 64; i++) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", sig[i]);
        expected += two;
    }
    expected += "\n";
    // The length is passed because the line has no closing zero byte. The expected text is 10 +
    // 128 + 1 = 139 bytes, and SIG_LINE_LEN has to agree.
    EXPECT_EQ(expected, std::string(reinterpret_cast<char*>(line), SIG_LINE_LEN));
    EXPECT_EQ('X', line[SIG_LINE_LEN]);
    // The reader finds it again at offset 0 of the line.
    const uint8_t* text = nullptr;
    EXPECT_EQ(0u, signed_len(line, SIG_LINE_LEN, &text));
    EXPECT_EQ(line + 10, text);
}

}   // namespace
