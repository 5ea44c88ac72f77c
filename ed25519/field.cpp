// Field arithmetic modulo p = 2^255 - 19 in 16 limbs of 16 bits, points of edwards25519 in extended
// coordinates, the 256-step ladder and the 32-byte encodings. Small and uniform rather than fast: one
// schoolbook product, no separate squaring, one addition formula that also doubles, no tables.
// Everything here except ed_unpack_negated runs the same operations on the same addresses whatever the
// values, so it may see secrets (scalars, nonces).
#include "field.h"

namespace zan::ed25519 {

const ed_gf ed_gf0 = {0};
const ed_gf ed_gf1 = {1};
const ed_gf ed_D = {0x78a3, 0x1359, 0x4dca, 0x75eb, 0xd8ab, 0x4141, 0x0a4d, 0x0070,
                    0xe898, 0x7779, 0x4079, 0x8cc7, 0xfe73, 0x2b6f, 0x6cee, 0x5203};
const ed_gf ed_D2 = {0xf159, 0x26b2, 0x9b94, 0xebd6, 0xb156, 0x8283, 0x149a, 0x00e0,
                     0xd130, 0xeef3, 0x80f2, 0x198e, 0xfce7, 0x56df, 0xd9dc, 0x2406};
const ed_gf ed_I = {0xa0b0, 0x4a0e, 0x1b27, 0xc4ee, 0xe478, 0xad2f, 0x1806, 0x2f43,
                    0xd7a7, 0x3dfb, 0x0099, 0x2b4d, 0xdf0b, 0x4fc1, 0x2480, 0x2b83};
const ed_gf ed_X = {0xd51a, 0x8f25, 0x2d60, 0xc956, 0xa7b2, 0x9525, 0xc760, 0x692c,
                    0xdc5c, 0xfdd6, 0xe231, 0xc0a4, 0x53fe, 0xcd6e, 0x36d3, 0x2169};
const ed_gf ed_Y = {0x6658, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666,
                    0x6666, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666};

// Hides a mask from the optimiser. Reading it back through a volatile object means the compiler cannot
// know that the value is 0 or all ones, so it cannot turn a masked select or exchange back into a
// branch on the secret bit it came from (compilers have done exactly that with plain masks).
static std::int64_t opaque(std::int64_t v) {
    volatile std::int64_t x = v;
    return x;
}

static void copy(ed_gf o, const ed_gf a) {
    for (int i = 0; i < 16; i++) o[i] = a[i];
}

// With c = floor((limb + 2^16) / 2^16), the limb keeps limb + 2^16 - c*2^16, which lies in [0, 2^16),
// and c - 1 = floor(limb / 2^16), the carry, moves up: the value is unchanged. The carry out of
// limb 15 weighs 2^256, and 2^256 = 2 * 2^255 = 2 * 19 = 38 (mod p), so it returns to limb 0 times 38.
// Limb 0 is done first but receives that carry last, so one pass can leave it out of range.
void ed_car(ed_gf o) {
    for (int i = 0; i < 16; i++) {
        o[i] += 65536;
        const std::int64_t c = o[i] >> 16;   // arithmetic shift: rounds towards minus infinity
        if (i < 15) {
            o[i + 1] += c - 1;
        } else {
            o[0] += 38 * (c - 1);
        }
        o[i] -= c * 65536;
    }
}

void ed_fadd(ed_gf o, const ed_gf a, const ed_gf b) {
    for (int i = 0; i < 16; i++) o[i] = a[i] + b[i];
}

void ed_fsub(ed_gf o, const ed_gf a, const ed_gf b) {
    for (int i = 0; i < 16; i++) o[i] = a[i] - b[i];
}

// Schoolbook product into 31 column sums, then the columns 16..30 (weight 2^256 and up) fold down
// times 38. With every input limb below 2^18 in magnitude, a column holds at most 16 products below
// 2^36, so |t[i]| < 2^40 and, after the fold, |t[i]| < 2^40 + 38 * 15 * 2^36 < 2^46: no overflow.
// The first carry pass leaves limbs 1..15 in [0, 2^16); column 15 took no fold, so the carry out of
// limb 15 is below 2^25 and limb 0 ends below 2^31 in magnitude. In the second pass that carry shrinks
// by 2^16 per limb, so at most 1 in magnitude leaves limb 15: limb 0 ends within 38 of [0, 2^16).
// The columns are complete before o is written, so o may alias a or b.
void ed_M(ed_gf o, const ed_gf a, const ed_gf b) {
    std::int64_t t[31] = {0};
    for (int i = 0; i < 16; i++) {
        for (int j = 0; j < 16; j++) t[i + j] += a[i] * b[j];
    }
    for (int i = 0; i < 15; i++) t[i] += 38 * t[i + 16];
    for (int i = 0; i < 16; i++) o[i] = t[i];
    ed_car(o);
    ed_car(o);
}

// Square-and-multiply along the bits of p - 2 = 2^255 - 21: a leading 1 (c = i), then 254 bits that
// are all 1 except bits 4 and 2. The exponent is public, so the skipped multiplications leak nothing.
// By Fermat, i^(p-2) = 1/i for i != 0, and 0^(p-2) = 0.
void ed_invert(ed_gf o, const ed_gf i) {
    ed_gf c;
    copy(c, i);
    for (int a = 253; a >= 0; a--) {
        ed_M(c, c, c);
        if (a != 2 && a != 4) ed_M(c, c, i);
    }
    copy(o, c);
}

// The same ladder for (p - 5)/8 = 2^252 - 3: a leading 1, then 251 bits, all 1 except bit 1.
void ed_pow_p58(ed_gf o, const ed_gf i) {
    ed_gf c;
    copy(c, i);
    for (int a = 250; a >= 0; a--) {
        ed_M(c, c, c);
        if (a != 1) ed_M(c, c, i);
    }
    copy(o, c);
}

// Three carry passes bring every limb into [0, 2^16) (a pass can wrap at most 38 back into limb 0,
// and the third one leaves it in range), so the value is below 2^256 = 2p + 38. Hence up to two
// subtractions of p are needed: 2^256 - 1 = 2p + 37 takes both. Each pass forms m = t - p with a
// borrow chain and keeps m only when no borrow came out of the top, selected by a mask, not a branch.
void ed_pack25519(std::uint8_t out[32], const ed_gf n) {
    ed_gf t, m;
    copy(t, n);
    ed_car(t);
    ed_car(t);
    ed_car(t);
    for (int pass = 0; pass < 2; pass++) {
        // p in 16-bit limbs: 0xffed, fourteen times 0xffff, 0x7fff.
        m[0] = t[0] - 0xffed;
        for (int i = 1; i < 15; i++) {
            m[i] = t[i] - 0xffff - ((m[i - 1] >> 16) & 1);
            m[i - 1] &= 0xffff;
        }
        m[15] = t[15] - 0x7fff - ((m[14] >> 16) & 1);
        m[14] &= 0xffff;
        const std::int64_t borrow = (m[15] >> 16) & 1;       // 1 when t < p: keep t
        const std::int64_t keep_m = opaque(-(1 - borrow));   // all ones when t >= p
        for (int i = 0; i < 16; i++) t[i] ^= keep_m & (t[i] ^ m[i]);
    }
    for (int i = 0; i < 16; i++) {
        out[2 * i] = std::uint8_t(t[i] & 0xff);
        out[2 * i + 1] = std::uint8_t(t[i] >> 8);
    }
}

// d collects every differing bit in its low 8 bits. For d = 0, d - 1 wraps to 0xffffffff and bit 8 is
// 1, giving 0; for d in 1..255, d - 1 < 256 and bit 8 is 0, giving -1.
int ed_vn32(const std::uint8_t x[32], const std::uint8_t y[32]) {
    std::uint32_t d = 0;
    for (int i = 0; i < 32; i++) d |= std::uint32_t(x[i] ^ y[i]);
    return int((1 & ((d - 1) >> 8))) - 1;
}

// The parity of a field element: bit 0 of its canonical encoding.
static int parity(const ed_gf a) {
    std::uint8_t d[32];
    ed_pack25519(d, a);
    return d[0] & 1;
}

// 0 when a and b are the same field element, -1 otherwise, compared as encodings.
static int differ(const ed_gf a, const ed_gf b) {
    std::uint8_t x[32], y[32];
    ed_pack25519(x, a);
    ed_pack25519(y, b);
    return ed_vn32(x, y);
}

// The unified addition in extended coordinates of RFC 8032 (section 5.1.4), for a = -1:
//   A = (Y1-X1)(Y2-X2), B = (Y1+X1)(Y2+X2), C = 2d T1 T2, D = 2 Z1 Z2,
//   E = B-A, F = D-C, G = D+C, H = B+A,  X3 = E F, Y3 = H G, Z3 = G F, T3 = E H.
// It is complete on this curve, so it also doubles and handles the neutral point. Every factor is a
// sum or difference of at most two or three products or decoded values, so its limbs stay below 2^18
// as ed_M requires. All of p and q is read before p is written, so p may be q.
void ed_add(ed_point& p, const ed_point& q) {
    ed_gf a, b, c, d, e, f, g, h, t;
    ed_fsub(a, p.Y, p.X);
    ed_fsub(t, q.Y, q.X);
    ed_M(a, a, t);   // A = (Y1 - X1)(Y2 - X2)
    ed_fadd(b, p.X, p.Y);
    ed_fadd(t, q.X, q.Y);
    ed_M(b, b, t);   // B = (X1 + Y1)(X2 + Y2)
    ed_M(c, p.T, q.T);
    ed_M(c, c, ed_D2);   // C = 2d T1 T2
    ed_M(d, p.Z, q.Z);
    ed_fadd(d, d, d);   // D = 2 Z1 Z2
    ed_fsub(e, b, a);   // E = B - A
    ed_fsub(f, d, c);   // F = D - C
    ed_fadd(g, d, c);   // G = D + C
    ed_fadd(h, b, a);   // H = B + A
    ed_M(p.X, e, f);
    ed_M(p.Y, h, g);
    ed_M(p.Z, g, f);
    ed_M(p.T, e, h);
}

// For b in {0, 1}, mask = -b is all zeros or all ones; t = mask & (p ^ q) is then 0 or p ^ q, and
// xoring t into both exchanges them or leaves them. The mask passes through opaque() so that it cannot
// be turned back into a branch on b.
void ed_cond_swap(ed_point& p, ed_point& q, int b) {
    const std::int64_t mask = opaque(-std::int64_t(b));
    std::int64_t* pl[4] = {p.X, p.Y, p.Z, p.T};
    std::int64_t* ql[4] = {q.X, q.Y, q.Z, q.T};
    for (int k = 0; k < 4; k++) {
        for (int i = 0; i < 16; i++) {
            const std::int64_t t = mask & (pl[k][i] ^ ql[k][i]);
            pl[k][i] ^= t;
            ql[k][i] ^= t;
        }
    }
}

// Montgomery-style ladder over all 256 bits, most significant first. It keeps q - p equal to the
// point passed in: with the bit b, after the swap (p, q) is (p, q) or (q, p); q + p and 2p then give
// (2p, 2p + Q) for b = 0 and, after swapping back, (2p + Q, 2p + 2Q) for b = 1. So p runs through
// [k]Q for the prefixes k of s. The bit only chooses the swap masks: the same two additions and two
// exchanges run for every bit.
void ed_scalarmult(ed_point& p, ed_point& q, const std::uint8_t s[32]) {
    copy(p.X, ed_gf0);
    copy(p.Y, ed_gf1);
    copy(p.Z, ed_gf1);
    copy(p.T, ed_gf0);
    for (int i = 255; i >= 0; i--) {
        const int b = (s[i / 8] >> (i & 7)) & 1;
        ed_cond_swap(p, q, b);
        ed_add(q, p);
        ed_add(p, p);
        ed_cond_swap(p, q, b);
    }
}

void ed_scalarbase(ed_point& p, const std::uint8_t s[32]) {
    ed_point q;
    copy(q.X, ed_X);
    copy(q.Y, ed_Y);
    copy(q.Z, ed_gf1);
    ed_M(q.T, ed_X, ed_Y);
    ed_scalarmult(p, q, s);
}

// Affine x = X/Z and y = Y/Z; the encoding is y in 255 bits with the parity of x in bit 255, which
// ed_pack25519 leaves 0.
void ed_pack(std::uint8_t out[32], const ed_point& p) {
    ed_gf zi, x, y;
    ed_invert(zi, p.Z);
    ed_M(x, p.X, zi);
    ed_M(y, p.Y, zi);
    ed_pack25519(out, y);
    out[31] ^= std::uint8_t(parity(x) << 7);
}

// From -x^2 + y^2 = 1 + d x^2 y^2: x^2 = u/v with u = y^2 - 1 and v = d y^2 + 1. As p = 5 (mod 8), a
// square root candidate is x = u v^3 (u v^7)^((p-5)/8); then v x^2 is u (done), -u (multiply x by
// sqrt(-1)), or neither (u/v is no square: no point). The sign is then chosen opposite to the encoded
// one, which yields -P rather than P: verification needs [h](-A), and negating here costs nothing.
// y is not reduced below p first, so an encoded y from p to 2^255 - 1 stands for y - p; x = 0 is kept
// whatever the sign bit, as negating 0 gives 0. Branches on the input, which is a public key.
int ed_unpack_negated(ed_point& r, const std::uint8_t in[32]) {
    ed_gf t, chk, num, den, den2, den4, den6;
    copy(r.Z, ed_gf1);
    for (int i = 0; i < 16; i++) r.Y[i] = in[2 * i] + 256 * std::int64_t(in[2 * i + 1]);
    r.Y[15] &= 0x7fff;   // bit 255 is the sign of x, not part of y

    ed_M(num, r.Y, r.Y);
    ed_M(den, num, ed_D);
    ed_fsub(num, num, r.Z);   // u = y^2 - 1
    ed_fadd(den, r.Z, den);   // v = d y^2 + 1

    ed_M(den2, den, den);
    ed_M(den4, den2, den2);
    ed_M(den6, den4, den2);
    ed_M(t, den6, num);
    ed_M(t, t, den);   // t = u v^7

    ed_pow_p58(t, t);
    ed_M(t, t, num);
    ed_M(t, t, den);
    ed_M(t, t, den);
    ed_M(r.X, t, den);   // x = u v^3 (u v^7)^((p-5)/8)

    ed_M(chk, r.X, r.X);
    ed_M(chk, chk, den);
    if (differ(chk, num) != 0) ed_M(r.X, r.X, ed_I);

    ed_M(chk, r.X, r.X);
    ed_M(chk, chk, den);
    if (differ(chk, num) != 0) return -1;

    if (parity(r.X) == (in[31] >> 7)) ed_fsub(r.X, ed_gf0, r.X);

    ed_M(r.T, r.X, r.Y);
    return 0;
}

}   // namespace zan::ed25519
