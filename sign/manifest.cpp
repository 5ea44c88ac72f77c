// Splitting a signed manifest into body and signature text, the body rule, and the signature line.
#include "manifest.h"

#include <cstring>

#include "hex.h"

size_t signed_len(const uint8_t* data, size_t length, const uint8_t** signature_text) {
    // The prefix length is added to i, not subtracted from length, which would wrap around for
    // input under ten bytes.
    for (size_t i = 0; i + SIG_PREFIX_LEN <= length; i++) {
        if ((i == 0 || data[i - 1] == '\n') && std::memcmp(data + i, SIG_PREFIX, SIG_PREFIX_LEN) == 0) {
            *signature_text = data + i + SIG_PREFIX_LEN;
            return i;
        }
    }
    *signature_text = nullptr;
    return length;
}

// Length is tested first, so an empty body never indexes before its start.
int check_body(const uint8_t* body, size_t length) { return length > 0 && body[length - 1] == '\n' ? 0 : -1; }

void signature_line(const uint8_t signature[64], uint8_t line[SIG_LINE_LEN]) {
    // Room for hex's closing zero byte, which is not copied: the line feed lands at offset 138.
    char digits[2 * 64 + 1];
    hex(signature, 64, digits);
    std::memcpy(line, SIG_PREFIX, SIG_PREFIX_LEN);
    std::memcpy(line + SIG_PREFIX_LEN, digits, 2 * 64);
    line[SIG_LINE_LEN - 1] = '\n';
}
