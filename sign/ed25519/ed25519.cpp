// Ed25519 (RFC 8032, pure): scalars modulo the group order L, public keys, signing and verification.
// The seed, the secret scalar a, the nonce prefix and the nonce r go only through constant-time code
// (SHA-512, the ladder, the encodings, the reductions and the fixed product loops of S), and every
// buffer that held them is wiped before the call returns. Verification sees public data only.
#include "ed25519.h"

#include "field.h"
#include "scalar.h"
#include "sha512.h"
#include "wipe.h"

const std::uint8_t ed_L[32] = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10,
};

// Fold, from the top: 2^256 = 16 * 2^252 = 16 (L - c) = -16 c (mod L), with c = L - 2^252 < 2^125 held
// in the first 16 bytes of ed_L. So limb i (weight 256^i = 2^256 * 256^(i-32)) is replaced by
// -16 x[i] c placed at limb i - 32: twenty limbs, the last four of which only move the carry, and the
// final carry goes to limb i - 12. The carry rounds to nearest ((x + 128) >> 8), so every limb it
// passes is left in [-128, 127]; the limbs it folds are at most about 2^21 (the product of S), so
// 16 * x[i] * 255 stays far inside 64 bits.
// After the fold x[0..31] holds the value with x[31] possibly beyond 8 bits. m = x[31] >> 4 counts the
// multiples of 2^252 in it; subtracting m L leaves a value in (-L, L), and a negative one shows as a
// carry of -1 out of the top, in which case L is added back. The last pass turns the signed limbs into
// bytes. No branch and no address depends on the value.
void ed_modL(std::uint8_t r[32], std::int64_t x[64]) {
    for (int i = 63; i >= 32; i--) {
        std::int64_t carry = 0;
        for (int j = i - 32; j < i - 12; j++) {
            x[j] += carry - 16 * x[i] * ed_L[j - (i - 32)];
            carry = (x[j] + 128) >> 8;
            x[j] -= carry * 256;
        }
        x[i - 12] += carry;
        x[i] = 0;
    }
    const std::int64_t m = x[31] >> 4;
    std::int64_t carry = 0;
    for (int j = 0; j < 32; j++) {
        x[j] += carry - m * ed_L[j];
        carry = x[j] >> 8;
        x[j] &= 255;
    }
    for (int j = 0; j < 32; j++) x[j] -= carry * ed_L[j];     // carry is -1 (add L) or 0
    for (int i = 0; i < 32; i++) {
        x[i + 1] += x[i] >> 8;
        r[i] = std::uint8_t(x[i] & 255);
    }
}

void ed_reduce(std::uint8_t r[64]) {
    std::int64_t x[64];
    for (int i = 0; i < 64; i++) x[i] = r[i];
    for (int i = 0; i < 64; i++) r[i] = 0;
    ed_modL(r, x);
    ed_wipe(x, sizeof x);                                        // it held a nonce or its remainder
}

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
    clamp(e);                                                 // e[0..31] = a, e[32..63] = prefix

    ed_sha512_init(&s);
    ed_sha512_update(&s, e + 32, 32);
    ed_sha512_update(&s, msg, len);
    ed_sha512_final(&s, r);
    ed_reduce(r);                                             // the nonce r

    ed_scalarbase(p, r);
    ed_pack(sig, p);                                          // R

    ed_sha512_init(&s);
    ed_sha512_update(&s, sig, 32);
    ed_sha512_update(&s, pk, 32);
    ed_sha512_update(&s, msg, len);
    ed_sha512_final(&s, h);
    ed_reduce(h);                                             // the challenge h

    // r + h a as a wide number: each limb i + j gathers at most 32 byte products (65,025 each) plus a
    // byte of r, so every limb stays below 2^21 before the reduction.
    for (int i = 0; i < 64; i++) x[i] = 0;
    for (int i = 0; i < 32; i++) x[i] = r[i];
    for (int i = 0; i < 32; i++) {
        for (int j = 0; j < 32; j++) x[i + j] += std::int64_t(h[i]) * e[j];
    }
    ed_modL(sig + 32, x);                                     // S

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
    for (int i = 31;; i--) {                                  // S < L, most significant byte first
        if (S[i] < ed_L[i]) break;
        if (S[i] > ed_L[i]) return -1;
        if (i == 0) return -1;                                // S = L
    }

    ed_point p, q;
    if (ed_unpack_negated(q, pk) != 0) return -1;             // q = -A

    std::uint8_t h[64], t[32];
    ed_sha512_state s;
    ed_sha512_init(&s);
    ed_sha512_update(&s, sig, 32);
    ed_sha512_update(&s, pk, 32);
    ed_sha512_update(&s, msg, len);
    ed_sha512_final(&s, h);
    ed_reduce(h);

    ed_scalarmult(p, q, h);                                   // p = [h](-A); q is used up
    ed_scalarbase(q, S);                                      // q = [S]B
    ed_add(p, q);                                             // p = [S]B - [h]A
    ed_pack(t, p);
    return ed_vn32(sig, t);
}
