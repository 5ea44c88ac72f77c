// Hexadecimal text in constant time.
#include "hex.h"

// The digit of a nibble n (0..15): '0' + n, plus the distance from '9' + 1 to 'a' when n > 9. The
// mask (9 - n) >> 8 is -1 exactly when n > 9, so there is neither a branch nor a table.
static char hex_digit(int n) { return char('0' + n + (((9 - n) >> 8) & ('a' - '0' - 10))); }

void hex(const uint8_t* bytes, size_t count, char* text) {
    for (size_t i = 0; i < count; i++) {
        text[2 * i] = hex_digit(bytes[i] >> 4);
        text[2 * i + 1] = hex_digit(bytes[i] & 15);
    }
    text[2 * count] = '\0';
}

// The value of the character c (0..255) as a hexadecimal digit, and in *valid -1 if it is one, else 0
// (the value is then 0). Each range test lo <= c <= hi is the sign bit of (lo - 1 - c) & (c - hi - 1),
// both negative only inside the range; both lie in (-256, 256), so >> 8 spreads that bit over the word.
static int hex_value(int c, int* valid) {
    int digit = (('0' - 1 - c) & (c - '9' - 1)) >> 8;
    int lower = (('a' - 1 - c) & (c - 'f' - 1)) >> 8;
    int upper = (('A' - 1 - c) & (c - 'F' - 1)) >> 8;
    *valid = digit | lower | upper;
    return (digit & (c - '0')) | (lower & (c - 'a' + 10)) | (upper & (c - 'A' + 10));
}

int unhex(const char* text, uint8_t* bytes, size_t count) {
    // ok stays -1 while every character so far was a digit. The read position moves on only while ok
    // holds, so it never passes the first non-digit (a string's terminating zero is one), and the
    // digits' values decide nothing but the bytes stored.
    int ok = -1;
    size_t at = 0;
    for (size_t i = 0; i < count; i++) {
        int valid;
        int hi = hex_value(static_cast<unsigned char>(text[at]), &valid);
        ok &= valid;
        at += size_t(ok & 1);
        int lo = hex_value(static_cast<unsigned char>(text[at]), &valid);
        ok &= valid;
        at += size_t(ok & 1);
        bytes[i] = uint8_t(hi << 4 | lo);
    }
    if (!ok) return -1;
    char end = text[at];   // at is 2 * count here
    return end == '\0' || end == '\n' || end == '\r' ? 0 : -1;
}
