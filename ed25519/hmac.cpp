// HMAC-SHA-512 (RFC 2104): H((K ^ opad) || H((K ^ ipad) || message)), with K the key zero-padded to
// one block, or its digest zero-padded when the key is longer than a block.
#include "hmac.h"

#include "wipe.h"

namespace zan::ed25519 {

// The state after one block of the padded key XOR pad, each byte of which is hashed.
static void pad_state(ed_sha512_state* s, const std::uint8_t (&padded)[ED_HMAC_BLOCK], std::uint8_t pad) {
    std::uint8_t block[ED_HMAC_BLOCK];
    for (int i = 0; i < ED_HMAC_BLOCK; i++) block[i] = std::uint8_t(padded[i] ^ pad);
    ed_sha512_init(s);
    ed_sha512_update(s, block, ED_HMAC_BLOCK);
    ed_wipe(block, sizeof block);
}

void ed_hmac_key_init(ed_hmac_key* k, const std::uint8_t* key, std::uint64_t len) {
    std::uint8_t padded[ED_HMAC_BLOCK] = {};
    if (len > std::uint64_t(ED_HMAC_BLOCK)) {
        // Only the key's length, which is public, chooses this road.
        ed_sha512_state s;
        ed_sha512_init(&s);
        ed_sha512_update(&s, key, len);
        ed_sha512_final(&s, padded);   // the first ED_HMAC_LEN bytes; the rest stay zero
        ed_wipe(&s, sizeof s);
    } else {
        for (std::uint64_t i = 0; i < len; i++) padded[i] = key[i];
    }
    pad_state(&k->inner, padded, 0x36);
    pad_state(&k->outer, padded, 0x5c);
    ed_wipe(padded, sizeof padded);
}

void ed_hmac_start(ed_hmac_state* s, const ed_hmac_key& k) {
    s->inner = k.inner;
    s->outer = k.outer;
}

void ed_hmac_update(ed_hmac_state* s, const std::uint8_t* data, std::uint64_t len) {
    ed_sha512_update(&s->inner, data, len);
}

void ed_hmac_final(ed_hmac_state* s, std::uint8_t out[ED_HMAC_LEN]) {
    std::uint8_t inner[ED_HMAC_LEN];
    ed_sha512_final(&s->inner, inner);
    ed_sha512_update(&s->outer, inner, ED_HMAC_LEN);
    ed_sha512_final(&s->outer, out);
    ed_wipe(inner, sizeof inner);
    ed_hmac_state_clear(s);
}

void ed_hmac(std::uint8_t out[ED_HMAC_LEN], const ed_hmac_key& k, const std::uint8_t* msg, std::uint64_t len) {
    ed_hmac_state s;
    ed_hmac_start(&s, k);
    ed_hmac_update(&s, msg, len);
    ed_hmac_final(&s, out);
}

void ed_hmac_sha512(std::uint8_t out[ED_HMAC_LEN], const std::uint8_t* key, std::uint64_t key_len,
                    const std::uint8_t* msg, std::uint64_t len) {
    ed_hmac_key k;
    ed_hmac_key_init(&k, key, key_len);
    ed_hmac(out, k, msg, len);
    ed_hmac_key_clear(&k);
}

void ed_hmac_key_clear(ed_hmac_key* k) { ed_wipe(k, sizeof *k); }

void ed_hmac_state_clear(ed_hmac_state* s) { ed_wipe(s, sizeof *s); }

bool ed_hmac_equal(const std::uint8_t* a, const std::uint8_t* b, int n) {
    // Every byte is read whatever came before; the one test is on the sum of all differences. The
    // volatile keeps the compiler from ending the loop at the first difference.
    volatile std::uint8_t diff = 0;
    for (int i = 0; i < n; i++) diff = std::uint8_t(diff | (a[i] ^ b[i]));
    return diff == 0;
}

}   // namespace zan::ed25519
