// The signer's files and text forms: the bounded whole-file reader, the secret-key file, the
// hexadecimal encoder and decoder, and the one road by which diagnostics leave.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t SEED_LEN = 32, PUBLIC_LEN = 32, SIGNATURE_LEN = 64;
constexpr size_t KEY_FILE_MAX = 199;        // bytes of a secret-key file that read_seed accepts
constexpr size_t KEY_FILE_LEN = 2 * SEED_LEN + 1;   // 65: what keygen writes, 64 digits and a line feed

// Writes one diagnostic, formatted as printf does, to standard error in a single write. fmt is the
// whole line: "zan-sign: " first and the line feed last.
void diag(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Reads the file at path whole, in binary, into buffer: at most limit bytes, their count in *length.
// A file with more than limit bytes is refused; the byte that shows it is read aside, never into
// buffer, so buffer needs exactly limit bytes. No zero byte is put after the data. 0, or -1 after
// printing the one line that says why (the file cannot be opened or read, or is too large).
int read_file(const char* path, uint8_t* buffer, size_t limit, size_t* length);

// Reads the 32-byte seed from the secret-key file at path: 64 hexadecimal digits of either case, then
// the end of the file, a line feed, a carriage return or a zero byte; the rest of the file, at most
// 199 bytes in all, is ignored. 0, or -1 after printing the one line. Every copy of the key's text
// is wiped before the return; the caller wipes the seed.
int read_seed(const char* path, uint8_t seed[SEED_LEN]);

// Writes 2 * count lowercase hexadecimal digits of bytes, high nibble first, and a zero byte into
// text (2 * count + 1 bytes). No branch or memory access depends on the bytes, so it serves secrets.
void hex(const uint8_t* bytes, size_t count, char* text);

// Decodes 2 * count hexadecimal digits (0-9, a-f, A-F) from the start of text into bytes; the next
// character must be a zero byte, a line feed or a carriage return. 0, or -1, after which bytes holds
// nothing of use. Reading stops at the first character that is not a digit, so text may be a string
// shorter than 2 * count. The digits' values steer no branch and no memory access.
int unhex(const char* text, uint8_t* bytes, size_t count);
