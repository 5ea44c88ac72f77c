// Scalars modulo the group order L: the wide reduction that signing uses for the nonce, the challenge
// and S. Constant time: no branch and no address depends on the value, so it may see secrets.
#include "scalar.h"

#include "wipe.h"

namespace zan::ed25519 {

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
    for (int j = 0; j < 32; j++) x[j] -= carry * ed_L[j];   // carry is -1 (add L) or 0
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
    ed_wipe(x, sizeof x);   // it held a nonce or its remainder
}

}   // namespace zan::ed25519
