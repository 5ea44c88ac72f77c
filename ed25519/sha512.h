// SHA-512 as FIPS 180-4 defines it: streaming (init, update, final) and one-shot for 32-byte inputs.
// Plain C++ with no platform calls; no branch or memory index depends on the data hashed.
#pragma once

#include <cstdint>

struct ed_sha512_state {
    std::uint64_t h[8];
    std::uint64_t total;
    std::uint8_t buf[128];
    std::uint32_t fill;
};

// Sets the initial hash value; total and fill to 0.
void ed_sha512_init(ed_sha512_state* s);
// Feeds len bytes (0 allowed).
void ed_sha512_update(ed_sha512_state* s, const std::uint8_t* data, std::uint64_t len);
// Pads, compresses the last block(s) and writes the 64-byte digest; the state is spent afterwards.
void ed_sha512_final(ed_sha512_state* s, std::uint8_t out[64]);
// The digest of exactly 32 bytes.
void ed_sha512(std::uint8_t out[64], const std::uint8_t in[32]);

// Compresses one 128-byte block into s->h; nothing else in the state changes.
void ed_sha512_block(ed_sha512_state* s, const std::uint8_t block[128]);
// The 80 round constants and the initial hash value H0..H7 of SHA-512, read-only.
extern const std::uint64_t ed_sha512_k[80];
extern const std::uint64_t ed_sha512_iv[8];
