// The signed manifest: the body as the operator wrote it, then one signature line, "signature ", 128
// hexadecimal digits of the 64-byte signature (R then S) and a line feed. Only the body is signed.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr char SIG_PREFIX[] = "signature ";
constexpr size_t SIG_PREFIX_LEN = sizeof SIG_PREFIX - 1;       // 10
constexpr size_t SIG_LINE_LEN = SIG_PREFIX_LEN + 2 * 64 + 1;   // 139
constexpr size_t MANIFEST_IN_MAX = 960;   // the largest input of sign, an old signature line included
constexpr size_t SIGNED_MAX = 1100;       // the largest file that verify reads
static_assert(SIG_LINE_LEN == 139);
static_assert(MANIFEST_IN_MAX + SIG_LINE_LEN <= SIGNED_MAX);   // every file sign writes can be verified

// The length of the body of length bytes at data: the offset of the first line that begins with the
// ten bytes "signature " (a line begins at offset 0 and after each line feed), or length if there is
// none. *signature_text is set to the byte after those ten bytes, or to null when there is no such
// line. Reads nothing beyond length bytes and needs no zero byte after them.
size_t signed_len(const uint8_t* data, size_t length, const uint8_t** signature_text);

// The body rule for signing: at least one byte, and the last one a line feed. 0, or -1.
int check_body(const uint8_t* body, size_t length);

// Writes the signature line for the 64-byte signature into line (SIG_LINE_LEN bytes, no zero byte).
void signature_line(const uint8_t signature[64], uint8_t line[SIG_LINE_LEN]);
