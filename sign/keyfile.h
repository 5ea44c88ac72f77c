// The key files: the secret-key file (64 hexadecimal digits of the 32-byte seed and a line feed, as
// keygen writes it) and the ticket key file (ticket.h has its text).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t SEED_LEN = 32, PUBLIC_LEN = 32, SIGNATURE_LEN = 64;
constexpr size_t KEY_FILE_MAX = 199;                // bytes of a secret-key file that read_seed accepts
constexpr size_t KEY_FILE_LEN = 2 * SEED_LEN + 1;   // 65: what keygen writes, 64 digits and a line feed

// Reads the 32-byte seed from the secret-key file at path: 64 hexadecimal digits of either case, then
// the end of the file, a line feed, a carriage return or a zero byte; the rest of the file, at most
// 199 bytes in all, is ignored. 0, or -1 after printing the one line. A key file that users other
// than its owner may read is still read, after one warning line. Every copy of the key's text is
// wiped before the return; the caller wipes the seed.
int read_seed(const char* path, uint8_t seed[SEED_LEN]);

// Reads the key id and the 32-byte secret from the ticket key file at path, as ticket_key_parse takes
// them, at most TICKET_KEY_FILE_MAX bytes. 0, or -1 after printing the one line. As with read_seed,
// a file that others may read is still read, after one warning line; every copy of its text is wiped
// and the caller wipes the secret.
int read_ticket_key(const char* path, uint32_t* key_id, uint8_t secret[32]);
