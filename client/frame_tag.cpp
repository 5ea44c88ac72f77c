// Frame tags (frame_tag.h): HMAC-SHA512 with its two pad states kept per pair.
#include "frame_tag.h"

#include <cstring>

#include "protocol/protocol.h"

using zan::protocol::put32;
using zan::protocol::put64;

namespace zan::client {

static constexpr int BLOCK = 128, DIGEST = 64, PAIR_KEY_LEN = 32;

// The two states of HMAC under a key of at most one block: the key, zero-padded, XOR 0x36 (inner) and
// XOR 0x5c (outer), each hashed as the first block.
static void pad_states(FrameKey* k, const uint8_t* key, int len) {
    uint8_t block[BLOCK];
    for (int i = 0; i < BLOCK; i++) block[i] = uint8_t((i < len ? key[i] : 0) ^ 0x36);
    ed_sha512_init(&k->inner);
    ed_sha512_update(&k->inner, block, BLOCK);
    for (int i = 0; i < BLOCK; i++) block[i] = uint8_t((i < len ? key[i] : 0) ^ 0x5c);
    ed_sha512_init(&k->outer);
    ed_sha512_update(&k->outer, block, BLOCK);
    std::memset(block, 0, sizeof block);
}

// HMAC of (prefix, the n bytes at d) under the states of k.
static void hmac(const FrameKey& k, const uint8_t* prefix, int prefix_len, const uint8_t* d, int n,
                 uint8_t out[DIGEST]) {
    ed_sha512_state s = k.inner;
    ed_sha512_update(&s, prefix, uint64_t(prefix_len));
    ed_sha512_update(&s, d, uint64_t(n));
    uint8_t inner[DIGEST];
    ed_sha512_final(&s, inner);
    s = k.outer;
    ed_sha512_update(&s, inner, DIGEST);
    ed_sha512_final(&s, out);
    std::memset(inner, 0, sizeof inner);
    std::memset(&s, 0, sizeof s);
}

void frame_key_derive(FrameKey* k, uint32_t session, uint64_t nonce_side0, uint64_t nonce_side1) {
    uint8_t nonces[16];
    put64(nonces, nonce_side0);
    put64(nonces + 8, nonce_side1);
    FrameKey nonce_key;
    pad_states(&nonce_key, nonces, int(sizeof nonces));
    static const uint8_t label[] = {'z', 'a', 'n', ' ', 'f', 'r', 'a', 'm', 'e', 's'};
    uint8_t session_le[4];
    put32(session_le, session);
    uint8_t digest[DIGEST];
    hmac(nonce_key, label, int(sizeof label), session_le, int(sizeof session_le), digest);
    pad_states(k, digest, PAIR_KEY_LEN);
    std::memset(nonces, 0, sizeof nonces);
    std::memset(digest, 0, sizeof digest);
    frame_key_clear(&nonce_key);
}

void frame_tag(const FrameKey& k, uint8_t side, const uint8_t* d, int n, uint8_t out[TAG_LEN]) {
    uint8_t digest[DIGEST];
    hmac(k, &side, 1, d, n, digest);
    std::memcpy(out, digest, TAG_LEN);
    std::memset(digest, 0, sizeof digest);
}

bool frame_tag_ok(const FrameKey& k, uint8_t side, const uint8_t* d, int n) {
    if (n < TAG_LEN) return false;
    uint8_t want[TAG_LEN];
    frame_tag(k, side, d, n - TAG_LEN, want);
    uint8_t diff = 0;
    for (int i = 0; i < TAG_LEN; i++) diff = uint8_t(diff | (want[i] ^ d[n - TAG_LEN + i]));
    return diff == 0;
}

void frame_key_clear(FrameKey* k) {
    volatile uint8_t* p = reinterpret_cast<volatile uint8_t*>(k);
    for (size_t i = 0; i < sizeof *k; i++) p[i] = 0;
}

}   // namespace zan::client
