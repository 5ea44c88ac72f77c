// Ed25519 (RFC 8032, pure): public keys, signing and verification, over field.h and scalar.h.
// The seed, the secret scalar a, the nonce prefix and the nonce r go only through constant-time code
// (SHA-512, the ladder, the encodings, the reductions and the fixed product loops of S), and every
// buffer that held them is wiped before the call returns. Verification sees public data only.
#include "ed25519.h"

#include "field.h"
#include "scalar.h"
#include "sha512.h"
#include "wipe.h"

using namespace zan::ed25519;

// Clamping: a multiple of 8 (clears the cofactor's part), below 2^255 with bit 254 set.
static void clamp(std::uint8_t a[32]) {
    a[0] &= 0xf8;
    a[31] &= 0x7f;
    a[31] |= 0x40;
}

// A = [a]B, with a the clamped first half of SHA-512(seed), taken unreduced.
void ed25519_public_key(std::uint8_t pk[32], const std::uint8_t seed[32]) {
    std::uint8_t e[64];
    ed_point p;
    ed_sha512(e, seed);
    clamp(e);
    ed_scalarbase(p, e);
    ed_pack(pk, p);
    ed_wipe(e, sizeof e);
}

// r = SHA-512(prefix || msg) mod L, R = [r]B, h = SHA-512(R || A || msg) mod L, S = r + h a mod L.
void ed25519_sign(std::uint8_t sig[64], const std::uint8_t* msg, std::uint64_t len, const std::uint8_t seed[32]) {
    std::uint8_t pk[32], e[64], r[64], h[64];
    std::int64_t x[64];
    ed_sha512_state s;
    ed_point p;

    ed25519_public_key(pk, seed);
    ed_sha512(e, seed);
    clamp(e);   // e[0..31] = a, e[32..63] = prefix

    ed_sha512_init(&s);
    ed_sha512_update(&s, e + 32, 32);
    ed_sha512_update(&s, msg, len);
    ed_sha512_final(&s, r);
    ed_reduce(r);   // the nonce r

    ed_scalarbase(p, r);
    ed_pack(sig, p);   // R

    ed_sha512_init(&s);
    ed_sha512_update(&s, sig, 32);
    ed_sha512_update(&s, pk, 32);
    ed_sha512_update(&s, msg, len);
    ed_sha512_final(&s, h);
    ed_reduce(h);   // the challenge h

    // r + h a as a wide number: each limb i + j gathers at most 32 byte products (65,025 each) plus a
    // byte of r, so every limb stays below 2^21 before the reduction.
    for (int i = 0; i < 64; i++) x[i] = 0;
    for (int i = 0; i < 32; i++) x[i] = r[i];
    for (int i = 0; i < 32; i++) {
        for (int j = 0; j < 32; j++) x[i + j] += std::int64_t(h[i]) * e[j];
    }
    ed_modL(sig + 32, x);   // S

    ed_wipe(e, sizeof e);
    ed_wipe(r, sizeof r);
    ed_wipe(x, sizeof x);
    ed_wipe(&s, sizeof s);
}

// Accepts exactly when S < L, pk decodes (leniently) to a point A, and R equals, byte for byte, the
// encoding of [S]B - [h]A with h = SHA-512(R || pk || msg) mod L, the bytes of R and pk hashed as
// given. No factor 8: the cofactorless equation, checked as equality of encodings, so an R that is
// not canonically encoded never matches. Variable time; all inputs are public.
int ed25519_verify(const std::uint8_t sig[64], const std::uint8_t* msg, std::uint64_t len, const std::uint8_t pk[32]) {
    const std::uint8_t* S = sig + 32;
    for (int i = 31;; i--) {   // S < L, most significant byte first
        if (S[i] < ed_L[i]) break;
        if (S[i] > ed_L[i]) return -1;
        if (i == 0) return -1;   // S = L
    }

    ed_point p, q;
    if (ed_unpack_negated(q, pk) != 0) return -1;   // q = -A

    std::uint8_t h[64], t[32];
    ed_sha512_state s;
    ed_sha512_init(&s);
    ed_sha512_update(&s, sig, 32);
    ed_sha512_update(&s, pk, 32);
    ed_sha512_update(&s, msg, len);
    ed_sha512_final(&s, h);
    ed_reduce(h);

    ed_scalarmult(p, q, h);   // p = [h](-A); q is used up
    ed_scalarbase(q, S);      // q = [S]B
    ed_add(p, q);             // p = [S]B - [h]A
    ed_pack(t, p);
    return ed_vn32(sig, t);
}
