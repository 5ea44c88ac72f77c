// HMAC (RFC 2104) over SHA-512: a key turned once into the two states left after its inner and outer
// pad blocks, then any number of messages authenticated from those states, whole or in pieces.
// Plain C++ with no platform calls. Keys, states and digests are secret: nothing here branches on them
// or indexes memory by them, and ed_hmac_equal compares in constant time.
#pragma once

#include <cstdint>

#include "sha512.h"

namespace zan::ed25519 {

constexpr int ED_HMAC_BLOCK = 128;   // SHA-512's block, the length that a key is padded to
constexpr int ED_HMAC_LEN = 64;      // the digest, and the MAC before any truncation

// A key as its two pad states: SHA-512 after (key XOR 0x36...) and after (key XOR 0x5c...).
struct ed_hmac_key {
    ed_sha512_state inner;
    ed_sha512_state outer;
};

// A message under way: the inner hash so far and the outer pad state it will be finished with (a
// copy, so the key may be cleared or reused while the message is fed).
struct ed_hmac_state {
    ed_sha512_state inner;
    ed_sha512_state outer;
};

// The pad states of a key of len bytes (0 allowed). A key longer than a block is replaced by its
// SHA-512 digest first; a shorter one is padded with zeros.
void ed_hmac_key_init(ed_hmac_key* k, const std::uint8_t* key, std::uint64_t len);

// Begins a message under k.
void ed_hmac_start(ed_hmac_state* s, const ed_hmac_key& k);
// Feeds len bytes of the message (0 allowed).
void ed_hmac_update(ed_hmac_state* s, const std::uint8_t* data, std::uint64_t len);
// Writes the 64-byte MAC of everything fed and clears the state.
void ed_hmac_final(ed_hmac_state* s, std::uint8_t out[ED_HMAC_LEN]);

// The MAC of len bytes at msg under the prepared key k.
void ed_hmac(std::uint8_t out[ED_HMAC_LEN], const ed_hmac_key& k, const std::uint8_t* msg, std::uint64_t len);
// The MAC of len bytes at msg under the key_len bytes at key; for a key used once.
void ed_hmac_sha512(std::uint8_t out[ED_HMAC_LEN], const std::uint8_t* key, std::uint64_t key_len,
                    const std::uint8_t* msg, std::uint64_t len);

// Zeroes a prepared key, or a state given up before ed_hmac_final, in a way the compiler keeps.
void ed_hmac_key_clear(ed_hmac_key* k);
void ed_hmac_state_clear(ed_hmac_state* s);

// True when the n bytes at a and at b are equal. Takes the same time whatever the bytes are, so a
// forger learns nothing of how much of a MAC was right.
bool ed_hmac_equal(const std::uint8_t* a, const std::uint8_t* b, int n);

}   // namespace zan::ed25519
