// The signed manifest as a game reads it: where the signature line is, its digits, the verdict.
// Everything here is public data, so the early returns leak nothing.
#include "manifest_check.h"

#include "ed25519/ed25519.h"

namespace zan::client {

static constexpr char SIG_PREFIX[] = "signature ";
static constexpr int SIG_PREFIX_LEN = int(sizeof SIG_PREFIX) - 1;   // 10
static constexpr int SIG_DIGITS = 128;

static int hex_value(uint8_t ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// The offset of the first line that begins with "signature ", or -1.
static int signature_line(const uint8_t* data, int n) {
    for (int i = 0; i + SIG_PREFIX_LEN <= n; i++) {
        if (i > 0 && data[i - 1] != '\n') continue;
        int k = 0;
        while (k < SIG_PREFIX_LEN && data[i + k] == uint8_t(SIG_PREFIX[k])) k++;
        if (k == SIG_PREFIX_LEN) return i;
    }
    return -1;
}

int manifest_verify(const uint8_t* data, int n, const uint8_t public_key[32], int* body_len) {
    const int line = signature_line(data, n);
    if (line < 0) return -1;
    const int digits = line + SIG_PREFIX_LEN;
    if (digits + SIG_DIGITS > n) return -1;
    const int after = digits + SIG_DIGITS;
    if (after < n && data[after] != '\n' && data[after] != '\r' && data[after] != 0) return -1;
    uint8_t sig[64];
    for (int i = 0; i < 64; i++) {
        const int hi = hex_value(data[digits + 2 * i]), lo = hex_value(data[digits + 2 * i + 1]);
        if (hi < 0 || lo < 0) return -1;
        sig[i] = uint8_t(hi << 4 | lo);
    }
    if (ed25519_verify(sig, data, uint64_t(line), public_key) != 0) return -1;
    *body_len = line;
    return 0;
}

}   // namespace zan::client
