// Studio tickets as the reference issuer makes them, and the text of the ticket key file. A ticket is
// 52 bytes: key id (u32), expiry (u64, Unix seconds), player id (24 bytes, NUL-padded), then the first
// 16 bytes of HMAC-SHA-512 under the key's secret over the first 36 bytes, build_lo (u32) and
// build_hi (u64), all little-endian. The signer's own encoder: nothing here is shared with the server.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t TICKET_LEN = 52, PLAYER_ID_LEN = 24, TICKET_MAC_LEN = 16, TICKET_SECRET_LEN = 32;
constexpr size_t TICKET_AT_KEY_ID = 0, TICKET_AT_EXPIRES = 4, TICKET_AT_PLAYER = 12, TICKET_AT_MAC = 36;
static_assert(TICKET_AT_PLAYER + PLAYER_ID_LEN == TICKET_AT_MAC && TICKET_AT_MAC + TICKET_MAC_LEN == TICKET_LEN);
// The longest life a ticket is given: ten years of 365 days.
constexpr uint64_t TICKET_SECONDS_MAX = 315360000;

// The key file: the key id as 8 hex digits, most significant first, a space, the secret as 64 hex
// digits, a line feed.
constexpr size_t TICKET_KEY_FILE_LEN = 8 + 1 + 2 * TICKET_SECRET_LEN + 1;
// Bytes of a ticket key file that the reader looks at, as many as the server reads; a longer file is
// refused.
constexpr size_t TICKET_KEY_FILE_MAX = 256;

// What goes into a ticket; the player id is already NUL-padded to its 24 bytes.
struct TicketFields {
    uint32_t key_id;   // never 0
    uint64_t expires;
    uint8_t player_id[PLAYER_ID_LEN];
    uint64_t build;   // the game's build as one number: build_lo its low 32 bits, build_hi its high 32
};

// The 52 bytes of the ticket with these fields, its MAC made under the 32-byte secret.
void ticket_make(uint8_t out[TICKET_LEN], const TicketFields& f, const uint8_t secret[TICKET_SECRET_LEN]);

// The key file's text of this id and secret, and a zero byte after it (TICKET_KEY_FILE_LEN + 1 bytes).
void ticket_key_text(char text[TICKET_KEY_FILE_LEN + 1], uint32_t key_id, const uint8_t secret[TICKET_SECRET_LEN]);

// Reads the len bytes of a key file's text, followed by a zero byte: 8 lowercase hex digits of an id
// other than 0, a space, 64 lowercase hex digits, then nothing but line ends (line feeds, or carriage
// returns and line feeds), as the server reads the file. 0, or -1 (secret then holds nothing of use).
// The secret's digits are decoded and checked in constant time.
int ticket_key_parse(const char* text, size_t len, uint32_t* key_id, uint8_t secret[TICKET_SECRET_LEN]);

// A decimal number of digits alone (no sign, no space), at most max. 0, or -1.
int parse_decimal(const char* s, uint64_t max, uint64_t* out);
