// Frame tags (frame_tag.h): HMAC-SHA512 with its two pad states kept per pair.
#include "frame_tag.h"

#include <cstring>

#include "ed25519/wipe.h"
#include "protocol/protocol.h"

using zan::protocol::put32;
using zan::protocol::put64;
using namespace zan::ed25519;

namespace zan::client {

// Only this much of the HMAC output becomes the pair key; the rest is dropped.
static constexpr int PAIR_KEY_LEN = 32;

// HMAC of (prefix, the n bytes at d) under k.
static void hmac(const FrameKey& k, const uint8_t* prefix, int prefix_len, const uint8_t* d, int n,
                 uint8_t out[ED_HMAC_LEN]) {
    // Each call works on its own state and takes k as const, so one derived key serves any number
    // of frames.
    ed_hmac_state s;
    ed_hmac_start(&s, k);
    ed_hmac_update(&s, prefix, uint64_t(prefix_len));
    ed_hmac_update(&s, d, uint64_t(n));
    ed_hmac_final(&s, out);
}

void frame_key_derive(FrameKey* k, uint32_t session, uint64_t nonce_side0, uint64_t nonce_side1) {
    uint8_t nonces[16];
    // The order goes by side, not by own and partner: both games must pass side 0's nonce first,
    // or their keys differ.
    put64(nonces, nonce_side0);
    put64(nonces + 8, nonce_side1);
    FrameKey nonce_key;
    ed_hmac_key_init(&nonce_key, nonces, sizeof nonces);
    static const uint8_t label[] = {'z', 'a', 'n', ' ', 'f', 'r', 'a', 'm', 'e', 's'};
    uint8_t session_le[4];
    put32(session_le, session);
    uint8_t digest[ED_HMAC_LEN];
    hmac(nonce_key, label, int(sizeof label), session_le, int(sizeof session_le), digest);
    ed_hmac_key_init(k, digest, PAIR_KEY_LEN);
    // The nonces, the digest and the nonce key would each be enough to rebuild the pair key, so
    // none is left on the stack.
    ed_wipe(nonces, sizeof nonces);
    ed_wipe(digest, sizeof digest);
    ed_hmac_key_clear(&nonce_key);
}

void frame_tag(const FrameKey& k, uint8_t side, const uint8_t* d, int n, uint8_t out[TAG_LEN]) {
    uint8_t digest[ED_HMAC_LEN];
    hmac(k, &side, 1, d, n, digest);
    std::memcpy(out, digest, TAG_LEN);
    ed_wipe(digest, sizeof digest);
}

bool frame_tag_ok(const FrameKey& k, uint8_t side, const uint8_t* d, int n) {
    // Must come first: a shorter frame would make n - TAG_LEN negative and point before d.
    if (n < TAG_LEN) return false;
    uint8_t want[TAG_LEN];
    frame_tag(k, side, d, n - TAG_LEN, want);
    return ed_hmac_equal(want, d + n - TAG_LEN, TAG_LEN);
}

void frame_key_clear(FrameKey* k) { ed_hmac_key_clear(k); }

}   // namespace zan::client
