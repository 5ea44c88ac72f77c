// Arithmetic under Ed25519: the field GF(p), p = 2^255 - 19, in 16 signed 64-bit limbs; points of the
// curve -x^2 + y^2 = 1 + d x^2 y^2 in extended coordinates; scalar multiplication; 32-byte encodings.
// Plain C++ with no platform calls. Everything but ed_unpack_negated is constant time.
#pragma once

#include <cstdint>

namespace zan::ed25519 {

// A field element: the value is the sum of limb[i] * 2^(16 i), taken modulo p. Limbs are nominally
// 16 bits but signed, and may for a while hold larger or negative values; never assumed canonical.
using ed_gf = std::int64_t[16];

// A point (x, y) = (X/Z, Y/Z) with T = X*Y/Z. The neutral point is (0, 1, 1, 0).
struct ed_point {
    ed_gf X, Y, Z, T;
};

// Read-only constants, canonical, in 16-bit limbs.
extern const ed_gf ed_gf0;   // 0
extern const ed_gf ed_gf1;   // 1
extern const ed_gf ed_D;     // d = -121665/121666 mod p
extern const ed_gf ed_D2;    // 2 d mod p
extern const ed_gf ed_I;     // sqrt(-1) = 2^((p-1)/4) mod p
extern const ed_gf ed_X;     // x of the base point B
extern const ed_gf ed_Y;     // y of the base point B, 4/5 mod p

// Field elements. The output may be the same element as any input.
// One carry pass in place: every limb ends in [0, 2^16) except limb 0, which takes 38 times the carry
// out of limb 15 last.
void ed_car(ed_gf o);
// o = a + b and o = a - b, limb by limb, without carrying. Negation is ed_fsub from ed_gf0.
void ed_fadd(ed_gf o, const ed_gf a, const ed_gf b);
void ed_fsub(ed_gf o, const ed_gf a, const ed_gf b);
// o = a * b mod p; squaring is ed_M(o, a, a). Takes limbs below 2^18 in magnitude; gives limbs 1..15
// in [0, 2^16) and limb 0 within 38 of that range.
void ed_M(ed_gf o, const ed_gf a, const ed_gf b);
// o = i^(p-2) = 1/i (0 gives 0).
void ed_invert(ed_gf o, const ed_gf i);
// o = i^((p-5)/8) = i^(2^252 - 3).
void ed_pow_p58(ed_gf o, const ed_gf i);
// The canonical 32-byte little-endian encoding of n, in [0, p); n is not changed.
void ed_pack25519(std::uint8_t out[32], const ed_gf n);
// 0 when the 32-byte strings are equal, -1 otherwise. Reads every byte; no early exit.
int ed_vn32(const std::uint8_t x[32], const std::uint8_t y[32]);

// Points.
// p = p + q; q is not changed; p and q may be the same point (doubling).
void ed_add(ed_point& p, const ed_point& q);
// Exchanges p and q when b is 1, leaves both when b is 0, without branching on b.
void ed_cond_swap(ed_point& p, ed_point& q, int b);
// p = [s] q for the 32-byte little-endian scalar s, all 256 bits. q is the ladder's second register
// and is overwritten. Constant time in s.
void ed_scalarmult(ed_point& p, ed_point& q, const std::uint8_t s[32]);
// p = [s] B. Constant time in s.
void ed_scalarbase(ed_point& p, const std::uint8_t s[32]);
// The 32-byte encoding of p: y, with the parity of x in bit 255.
void ed_pack(std::uint8_t out[32], const ed_point& p);
// Decodes in and stores the NEGATION of the encoded point in r; 0, or -1 when in encodes no point (r is
// then partly written). Lenient: y of p or more stands for y - p, x = 0 takes either sign bit, the
// order is not checked. Variable time: public input only (the public key being checked).
int ed_unpack_negated(ed_point& r, const std::uint8_t in[32]);

}   // namespace zan::ed25519
