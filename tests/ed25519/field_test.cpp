// Field and curve arithmetic against independent references: OpenSSL's BIGNUM for the field (values,
// inverses, powers, constants) and affine point addition written here with BIGNUM, plus the fixed
// edge cases of the encodings.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "ed25519/field.h"
#include "vectors.h"

using namespace zan::ed25519;

namespace {

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

BnPtr bn() { return BnPtr(BN_new(), BN_free); }

BN_CTX* ctx() {
    static BN_CTX* c = BN_CTX_new();
    return c;
}

BnPtr bn_dec(const char* dec) {
    BIGNUM* b = nullptr;
    BN_dec2bn(&b, dec);
    return BnPtr(b, BN_free);
}

// p = 2^255 - 19.
const BIGNUM* prime() {
    static BIGNUM* p = [] {
        BIGNUM* v = BN_new();
        BN_set_bit(v, 255);
        BN_sub_word(v, 19);
        return v;
    }();
    return p;
}

// The value of a field element, limbs signed and of any size, reduced into [0, p).
BnPtr value(const ed_gf a) {
    BnPtr acc = bn(), limb = bn();
    BN_zero(acc.get());
    for (int i = 15; i >= 0; i--) {
        BN_lshift(acc.get(), acc.get(), 16);
        const std::uint64_t mag = a[i] < 0 ? std::uint64_t(0) - std::uint64_t(a[i]) : std::uint64_t(a[i]);
        BN_set_word(limb.get(), mag);
        if (a[i] < 0) BN_sub(acc.get(), acc.get(), limb.get());
        else BN_add(acc.get(), acc.get(), limb.get());
    }
    BN_nnmod(acc.get(), acc.get(), prime(), ctx());
    return acc;
}

// 32 little-endian bytes of a number in [0, 2^256).
std::string le_hex(const BIGNUM* v) {
    std::uint8_t b[32];
    BN_bn2lebinpad(v, b, 32);
    return to_hex(b, 32);
}

std::string pack_hex(const ed_gf a) {
    std::uint8_t out[32];
    ed_pack25519(out, a);
    return to_hex(out, 32);
}

std::string pack_point(const ed_point& p) {
    std::uint8_t out[32];
    ed_pack(out, p);
    return to_hex(out, 32);
}

BnPtr mod_mul(const BIGNUM* a, const BIGNUM* b) {
    BnPtr r = bn();
    BN_mod_mul(r.get(), a, b, prime(), ctx());
    return r;
}

BnPtr mod_add(const BIGNUM* a, const BIGNUM* b) {
    BnPtr r = bn();
    BN_mod_add(r.get(), a, b, prime(), ctx());
    return r;
}

BnPtr mod_sub(const BIGNUM* a, const BIGNUM* b) {
    BnPtr r = bn();
    BN_mod_sub(r.get(), a, b, prime(), ctx());
    return r;
}

BnPtr mod_inv(const BIGNUM* a) {
    BnPtr r = bn();
    BN_mod_inverse(r.get(), a, prime(), ctx());
    return r;
}

BnPtr curve_d() {
    BnPtr num = bn(), den = bn();
    BN_set_word(num.get(), 121665);
    BN_set_word(den.get(), 121666);
    BnPtr zero = bn();
    BN_zero(zero.get());
    return mod_mul(mod_sub(zero.get(), num.get()).get(), mod_inv(den.get()).get());
}

// An affine point as two BIGNUMs.
struct Affine {
    BnPtr x = bn(), y = bn();
};

Affine affine(const ed_point& p) {
    BnPtr zi = mod_inv(value(p.Z).get());
    Affine a;
    a.x = mod_mul(value(p.X).get(), zi.get());
    a.y = mod_mul(value(p.Y).get(), zi.get());
    return a;
}

// The twisted Edwards addition law for a = -1 in affine coordinates:
//   x3 = (x1 y2 + y1 x2) / (1 + d x1 x2 y1 y2),  y3 = (y1 y2 + x1 x2) / (1 - d x1 x2 y1 y2).
Affine affine_add(const Affine& p, const Affine& q) {
    BnPtr one = bn();
    BN_one(one.get());
    BnPtr k = mod_mul(curve_d().get(),
                      mod_mul(mod_mul(p.x.get(), q.x.get()).get(), mod_mul(p.y.get(), q.y.get()).get()).get());
    BnPtr xn = mod_add(mod_mul(p.x.get(), q.y.get()).get(), mod_mul(p.y.get(), q.x.get()).get());
    BnPtr yn = mod_add(mod_mul(p.y.get(), q.y.get()).get(), mod_mul(p.x.get(), q.x.get()).get());
    Affine r;
    r.x = mod_mul(xn.get(), mod_inv(mod_add(one.get(), k.get()).get()).get());
    r.y = mod_mul(yn.get(), mod_inv(mod_sub(one.get(), k.get()).get()).get());
    return r;
}

// The encoding of an affine point: y with the parity of x in bit 255.
std::string affine_hex(const Affine& a) {
    std::uint8_t b[32];
    BN_bn2lebinpad(a.y.get(), b, 32);
    b[31] |= std::uint8_t(BN_is_odd(a.x.get()) << 7);
    return to_hex(b, 32);
}

// [s]B encoded, s given as 64 hexadecimal digits.
std::string pack_point_of_scalar(const std::string& hex) {
    const Bytes s = from_hex(hex);
    ed_point p;
    ed_scalarbase(p, s.data());
    return pack_point(p);
}

void neutral(ed_point& p) {
    std::memset(&p, 0, sizeof p);
    p.Y[0] = 1;
    p.Z[0] = 1;
}

void random_scalar(std::uint8_t s[32], std::mt19937& rng) {
    for (int i = 0; i < 32; i++) s[i] = std::uint8_t(rng());
    s[31] &= 0x0f;   // below 2^252, so below L
}

const char kNeutralHex[] = "0100000000000000000000000000000000000000000000000000000000000000";
const char kBaseHex[] = "5866666666666666666666666666666666666666666666666666666666666666";
// The group order L, little-endian.
const char kOrderHex[] = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";

}   // namespace

// Each constant against its definition (the decimal values of x and y of B and of d are RFC 8032's).
TEST(Field, ConstantsHoldTheirDefinedValues) {
    BnPtr one = bn(), two = bn(), four = bn(), five = bn(), e = bn();
    BN_one(one.get());
    BN_set_word(two.get(), 2);
    BN_set_word(four.get(), 4);
    BN_set_word(five.get(), 5);
    BN_sub(e.get(), prime(), one.get());
    BN_rshift(e.get(), e.get(), 2);
    BnPtr sqrt_m1 = bn();
    BN_mod_exp(sqrt_m1.get(), two.get(), e.get(), prime(), ctx());
    BnPtr d = curve_d();

    struct Case {
        const char* what;
        const std::int64_t* gf;
        BnPtr want;
    };
    Case cases[] = {
        {"ed_gf0", ed_gf0, bn()},
        {"ed_gf1", ed_gf1, bn_dec("1")},
        {"ed_D", ed_D, bn_dec("37095705934669439343138083508754565189542113879843219016388785533085940283555")},
        {"ed_D (definition)", ed_D, std::move(d)},
        {"ed_D2", ed_D2, mod_add(curve_d().get(), curve_d().get())},
        {"ed_I", ed_I, std::move(sqrt_m1)},
        {"ed_X", ed_X, bn_dec("15112221349535400772501151409588531511454012693041857206046113283949847762202")},
        {"ed_Y", ed_Y, bn_dec("46316835694926478169428394003475163141307993866256225615783033603165251855960")},
        {"ed_Y = 4/5", ed_Y, mod_mul(four.get(), mod_inv(five.get()).get())},
    };
    BN_zero(cases[0].want.get());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(le_hex(c.want.get()), le_hex(value(c.gf).get()));
        for (int i = 0; i < 16; i++) EXPECT_TRUE(c.gf[i] >= 0 && c.gf[i] < 65536) << "limb " << i;
    }
    // I^2 = -1, and (x, y) of B lies on -x^2 + y^2 = 1 + d x^2 y^2.
    BnPtr minus_one = bn();
    BN_sub(minus_one.get(), prime(), one.get());
    EXPECT_EQ(0, BN_cmp(minus_one.get(), mod_mul(value(ed_I).get(), value(ed_I).get()).get()));
    BnPtr x2 = mod_mul(value(ed_X).get(), value(ed_X).get()), y2 = mod_mul(value(ed_Y).get(), value(ed_Y).get());
    BnPtr lhs = mod_sub(y2.get(), x2.get());
    BnPtr rhs = mod_add(one.get(), mod_mul(curve_d().get(), mod_mul(x2.get(), y2.get()).get()).get());
    EXPECT_EQ(0, BN_cmp(lhs.get(), rhs.get()));
}

// One carry pass keeps the value, whatever the limbs hold, and leaves limbs 1..15 in [0, 2^16).
TEST(Field, CarryPassKeepsTheValue) {
    std::mt19937_64 rng(99);
    for (int round = 0; round < 200; round++) {
        ed_gf a;
        for (auto& l : a) l = std::int64_t(rng() % (std::uint64_t(1) << 47)) - (std::int64_t(1) << 46);
        const std::string want = le_hex(value(a).get());
        ed_car(a);
        EXPECT_EQ(want, le_hex(value(a).get()));
        for (int i = 1; i < 16; i++) EXPECT_TRUE(a[i] >= 0 && a[i] < 65536);
    }
}

// Products against BIGNUM over the whole input range ed_M promises (limbs below 2^18 in magnitude,
// either sign), including the extremes, with the output bounds that later operations rely on and the
// aliased forms (o = a, squaring in place).
TEST(Field, MultiplyMatchesBignumWithinTheLimbBounds) {
    std::mt19937_64 rng(2024);
    const std::int64_t kMax = (std::int64_t(1) << 18) - 1;
    for (int round = 0; round < 300; round++) {
        ed_gf a, b, o;
        for (int i = 0; i < 16; i++) {
            switch (round % 4) {
            case 0:
                a[i] = kMax;
                b[i] = (i % 2) ? kMax : -kMax;
                break;
            case 1:
                a[i] = -kMax;
                b[i] = -kMax;
                break;
            default:
                a[i] = std::int64_t(rng() % (2 * kMax + 1)) - kMax;
                b[i] = std::int64_t(rng() % (2 * kMax + 1)) - kMax;
            }
        }
        const std::string want = le_hex(mod_mul(value(a).get(), value(b).get()).get());
        ed_M(o, a, b);
        EXPECT_EQ(want, le_hex(value(o).get()));
        EXPECT_EQ(want, pack_hex(o));
        EXPECT_TRUE(o[0] >= -38 && o[0] < 65536 + 38) << o[0];
        for (int i = 1; i < 16; i++) EXPECT_TRUE(o[i] >= 0 && o[i] < 65536) << "limb " << i << ": " << o[i];

        const std::string square = le_hex(mod_mul(value(b).get(), value(b).get()).get());
        ed_M(a, a, b);   // o aliases a
        EXPECT_EQ(want, pack_hex(a));
        ed_M(b, b, b);   // squaring in place
        EXPECT_EQ(square, pack_hex(b));
    }
}

TEST(Field, InvertAndPowerMatchBignum) {
    std::mt19937_64 rng(5);
    BnPtr e = bn();
    BN_sub(e.get(), prime(), bn_dec("5").get());
    BN_rshift(e.get(), e.get(), 3);   // (p - 5) / 8
    for (int round = 0; round < 20; round++) {
        ed_gf a, o;
        for (auto& l : a) l = std::int64_t(rng() % 65536);
        a[15] &= 0x7fff;
        BnPtr v = value(a);
        ed_invert(o, a);
        EXPECT_EQ(le_hex(mod_inv(v.get()).get()), pack_hex(o));
        BnPtr pw = bn();
        BN_mod_exp(pw.get(), v.get(), e.get(), prime(), ctx());
        ed_pow_p58(a, a);   // in place, as decoding calls it
        EXPECT_EQ(le_hex(pw.get()), pack_hex(a));
    }
    ed_gf zero = {0}, o;
    ed_invert(o, zero);
    EXPECT_EQ(std::string(64, '0'), pack_hex(o));
}

// Encodings at the edges of the reduction: the value after carrying lies below 2^256 = 2p + 38, so
// 2^256 - 1 = 2p + 37 needs both subtractions of p.
TEST(Field, PackReducesBelowP) {
    struct Case {
        const char* what;
        ed_gf n;
        const char* hex;
    };
    Case cases[] = {
        {"p",
         {0xffed, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff,
          0xffff, 0xffff, 0x7fff},
         "0000000000000000000000000000000000000000000000000000000000000000"},
        {"2^255 - 1",
         {0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff,
          0xffff, 0xffff, 0x7fff},
         "1200000000000000000000000000000000000000000000000000000000000000"},
        {"2^256 - 1",
         {0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff,
          0xffff, 0xffff, 0xffff},
         "2500000000000000000000000000000000000000000000000000000000000000"},
        {"p - 1",
         {0xffec, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff,
          0xffff, 0xffff, 0x7fff},
         "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
        {"2p + 1 in wide limbs",
         {0x1ffdb, 0x1fffe, 0x1fffe, 0x1fffe, 0x1fffe, 0x1fffe, 0x1fffe, 0x1fffe, 0x1fffe, 0x1fffe, 0x1fffe, 0x1fffe,
          0x1fffe, 0x1fffe, 0x1fffe, 0xfffe},
         "0100000000000000000000000000000000000000000000000000000000000000"},
        // The first pass wraps 38 * 1725 into limb 0, which the second pass carries up through limbs of
        // 0xffff and wraps again: only a third pass leaves limb 0 below 2^16.
        {"needs the third carry pass",
         {65521, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff,
          0xffff, 0xffff + 1725 * 65536},
         "2500010000000000000000000000000000000000000000000000000000000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.hex, pack_hex(c.n));
    }
    ed_gf m;
    ed_fsub(m, ed_gf0, ed_gf1);   // -1, as a negative limb 0
    EXPECT_EQ("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", pack_hex(m));
}

TEST(Field, Vn32ComparesEveryByte) {
    std::uint8_t x[32], y[32];
    for (int i = 0; i < 32; i++) x[i] = y[i] = std::uint8_t(i * 7);
    EXPECT_EQ(0, ed_vn32(x, y));
    struct Case {
        const char* what;
        int byte;
        std::uint8_t bit;
    };
    const Case cases[] = {{"last bit of byte 31", 31, 0x80},
                          {"first bit of byte 0", 0, 0x01},
                          {"a middle byte", 17, 0xff}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::uint8_t z[32];
        std::memcpy(z, x, 32);
        z[c.byte] ^= c.bit;
        EXPECT_EQ(-1, ed_vn32(x, z));
        EXPECT_EQ(-1, ed_vn32(z, x));
    }
}

TEST(Curve, FixedMultiplesOfTheBasePoint) {
    ed_point p, n;
    neutral(n);
    EXPECT_EQ(kNeutralHex, pack_point(n));

    std::uint8_t s[32] = {0};
    ed_scalarbase(p, s);
    EXPECT_EQ(kNeutralHex, pack_point(p));   // [0]B

    s[0] = 1;
    ed_scalarbase(p, s);
    EXPECT_EQ(kBaseHex, pack_point(p));   // [1]B is B

    Bytes order = from_hex(kOrderHex);
    ed_scalarbase(p, order.data());
    EXPECT_EQ(kNeutralHex, pack_point(p));   // [L]B

    order[0]++;
    ed_scalarbase(p, order.data());
    EXPECT_EQ(kBaseHex, pack_point(p));   // [L + 1]B

    // The ladder takes all 256 bits: [2^256 - 1]B equals [(2^256 - 1) mod L]B.
    EXPECT_EQ(pack_point_of_scalar("1c95988d7431ecd670cf7d73f45befc6feffffffffffffffffffffffffffff0f"),
              pack_point_of_scalar(std::string(64, 'f')));

    // [0] of a point that is not B, through the general ladder.
    ed_point q;
    s[0] = 5;
    ed_scalarbase(q, s);
    std::memset(s, 0, sizeof s);
    ed_scalarmult(p, q, s);
    EXPECT_EQ(kNeutralHex, pack_point(p));
}

TEST(Curve, DecodingEdgeCases) {
    struct Case {
        const char* what;
        const char* hex;
        int rc;
        const char* negated;
    };
    const Case cases[] = {
        {"y = 2 is no point", "0200000000000000000000000000000000000000000000000000000000000000", -1, nullptr},
        {"y = 1", kNeutralHex, 0, kNeutralHex},
        {"y = 1 with the sign bit", "0100000000000000000000000000000000000000000000000000000000000080", 0, kNeutralHex},
        {"y = p + 1 stands for 1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", 0, kNeutralHex},
        {"B decodes to -B", kBaseHex, 0, "58666666666666666666666666666666666666666666666666666666666666e6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ed_point r;
        const Bytes in = from_hex(c.hex);
        ASSERT_EQ(c.rc, ed_unpack_negated(r, in.data()));
        if (c.rc == 0) {
            EXPECT_EQ(c.negated, pack_point(r));
        }
    }
}

// Decoding negates: for P = [k]B, decoding the encoding of P gives the encoding of P with the sign
// of x flipped, which is also the encoding of [L - k]B.
TEST(Curve, UnpackOfPackIsTheNegation) {
    std::mt19937 rng(31);
    for (int round = 0; round < 8; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::uint8_t k[32];
        random_scalar(k, rng);
        ed_point p, r;
        ed_scalarbase(p, k);
        std::uint8_t enc[32];
        ed_pack(enc, p);
        ASSERT_EQ(0, ed_unpack_negated(r, enc));
        std::uint8_t flipped[32];
        std::memcpy(flipped, enc, 32);
        flipped[31] ^= 0x80;
        EXPECT_EQ(to_hex(flipped, 32), pack_point(r));

        BnPtr kb = bn(), l = bn(), lk = bn();
        BN_lebin2bn(k, 32, kb.get());
        const Bytes order = from_hex(kOrderHex);
        BN_lebin2bn(order.data(), 32, l.get());
        BN_sub(lk.get(), l.get(), kb.get());
        std::uint8_t lks[32];
        BN_bn2lebinpad(lk.get(), lks, 32);
        ed_point m;
        ed_scalarbase(m, lks);
        EXPECT_EQ(pack_point(m), pack_point(r));
    }
}

// ed_add against the affine addition law computed with BIGNUM: distinct points, a point with itself
// (doubling), and the neutral point on either side.
TEST(Curve, AddMatchesAffineAddition) {
    std::mt19937 rng(77);
    for (int round = 0; round < 8; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::uint8_t a[32], b[32];
        random_scalar(a, rng);
        random_scalar(b, rng);
        ed_point p, q, n;
        ed_scalarbase(p, a);
        ed_scalarbase(q, b);
        const std::string p_hex = pack_point(p);

        ed_point sum = p;
        ed_add(sum, q);
        EXPECT_EQ(affine_hex(affine_add(affine(p), affine(q))), pack_point(sum));

        ed_point twice = p;
        ed_add(twice, twice);
        EXPECT_EQ(affine_hex(affine_add(affine(p), affine(p))), pack_point(twice));

        neutral(n);
        ed_point pn = p;
        ed_add(pn, n);
        EXPECT_EQ(p_hex, pack_point(pn));
        ed_add(n, p);
        EXPECT_EQ(p_hex, pack_point(n));
    }
}

// Doubling against the dedicated doubling formula of RFC 8032 (section 5.1.4), in extended
// coordinates: A = X1^2, B = Y1^2, C = 2 Z1^2, H = A + B, E = H - (X1 + Y1)^2, G = A - B, F = C + G,
// X3 = E F, Y3 = G H, T3 = E H, Z3 = F G.
TEST(Curve, AddOfAPointWithItselfIsTheRfcDoubling) {
    std::mt19937 rng(8);
    std::uint8_t k[32];
    random_scalar(k, rng);
    ed_point p;
    ed_scalarbase(p, k);
    ed_gf A, B, C, H, E, G, F, t;
    ed_M(A, p.X, p.X);
    ed_M(B, p.Y, p.Y);
    ed_M(C, p.Z, p.Z);
    ed_fadd(C, C, C);
    ed_fadd(H, A, B);
    ed_fadd(t, p.X, p.Y);
    ed_M(t, t, t);
    ed_fsub(E, H, t);
    ed_fsub(G, A, B);
    ed_fadd(F, C, G);
    ed_point d;
    ed_M(d.X, E, F);
    ed_M(d.Y, G, H);
    ed_M(d.T, E, H);
    ed_M(d.Z, F, G);
    ed_add(p, p);
    EXPECT_EQ(pack_point(d), pack_point(p));
}

// The ladder on a point other than B: [a]([b]B) = [b]([a]B), and [k]P equals P added k times.
TEST(Curve, ScalarMultiplicationIsConsistent) {
    std::mt19937 rng(3);
    std::uint8_t a[32], b[32];
    random_scalar(a, rng);
    random_scalar(b, rng);
    ed_point pa, pb, r1, r2;
    ed_scalarbase(pa, a);
    ed_scalarbase(pb, b);
    ed_scalarmult(r1, pa, b);
    ed_scalarmult(r2, pb, a);
    EXPECT_EQ(pack_point(r1), pack_point(r2));

    ed_point base, acc;
    ed_scalarbase(base, a);
    neutral(acc);
    for (int k = 1; k <= 9; k++) {
        SCOPED_TRACE("k = " + std::to_string(k));
        ed_add(acc, base);
        std::uint8_t s[32] = {std::uint8_t(k)};
        ed_point q = base, r;
        ed_scalarmult(r, q, s);
        EXPECT_EQ(pack_point(acc), pack_point(r));
    }
}

TEST(Curve, CondSwapExchangesOnlyOnOne) {
    std::uint8_t s1[32] = {1}, s2[32] = {2};
    ed_point p, q;
    ed_scalarbase(p, s1);
    ed_scalarbase(q, s2);
    const std::string ph = pack_point(p), qh = pack_point(q);
    ed_cond_swap(p, q, 0);
    EXPECT_EQ(ph, pack_point(p));
    EXPECT_EQ(qh, pack_point(q));
    ed_cond_swap(p, q, 1);
    EXPECT_EQ(qh, pack_point(p));
    EXPECT_EQ(ph, pack_point(q));
}
