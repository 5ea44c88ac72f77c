// The hexadecimal text of keys and signatures: each byte two digits, the high nibble first. Both
// directions work without branches or memory accesses that depend on the values, so they serve
// secrets (the seed in its key file).
#pragma once

#include <cstddef>
#include <cstdint>

// Writes 2 * count lowercase hexadecimal digits of bytes, high nibble first, and a zero byte into
// text (2 * count + 1 bytes).
void hex(const uint8_t* bytes, size_t count, char* text);

// Decodes 2 * count hexadecimal digits (0-9, a-f, A-F) from the start of text into bytes; the next
// character must be a zero byte, a line feed or a carriage return. 0, or -1, after which bytes holds
// nothing of use. Reading stops at the first character that is not a digit, so text may be a string
// shorter than 2 * count.
int unhex(const char* text, uint8_t* bytes, size_t count);
