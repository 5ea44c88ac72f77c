// Ed25519: RFC 8032 section 7.1 vectors, agreement with OpenSSL's Ed25519, the verdicts of the
// published verification vectors, tampering properties and the range check of S, and the reductions
// modulo L against OpenSSL's BIGNUM.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "ed25519/ed25519.h"
#include "ed25519/field.h"
#include "ed25519/scalar.h"
#include "vectors.h"

using namespace zan::ed25519;

namespace {

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

BnPtr bn() { return BnPtr(BN_new(), BN_free); }

BN_CTX* ctx() {
    static BN_CTX* c = BN_CTX_new();
    return c;
}

BnPtr order() {
    BnPtr l = bn();
    BN_lebin2bn(ed_L, 32, l.get());
    return l;
}

// A non-null pointer for empty messages, which some interfaces refuse as null.
const std::uint8_t* data_or_dummy(const Bytes& b) {
    static const std::uint8_t kDummy = 0;
    return b.empty() ? &kDummy : b.data();
}

Bytes openssl_public_key(const Bytes& seed) {
    PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), EVP_PKEY_free);
    Bytes pk(32);
    std::size_t n = pk.size();
    EXPECT_TRUE(key && EVP_PKEY_get_raw_public_key(key.get(), pk.data(), &n) == 1 && n == 32);
    return pk;
}

Bytes openssl_sign(const Bytes& seed, const Bytes& msg) {
    PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), EVP_PKEY_free);
    MdCtxPtr md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    Bytes sig(64);
    std::size_t n = sig.size();
    EXPECT_TRUE(key && md && EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                EVP_DigestSign(md.get(), sig.data(), &n, data_or_dummy(msg), msg.size()) == 1 && n == 64);
    return sig;
}

bool openssl_verify(const Bytes& pk, const Bytes& msg, const Bytes& sig) {
    PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk.data(), pk.size()), EVP_PKEY_free);
    MdCtxPtr md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!key || !md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(md.get(), sig.data(), sig.size(), data_or_dummy(msg), msg.size()) == 1;
}

Bytes public_key(const Bytes& seed) {
    Bytes pk(32);
    ed25519_public_key(pk.data(), seed.data());
    return pk;
}

Bytes sign(const Bytes& seed, const Bytes& msg) {
    Bytes sig(64);
    ed25519_sign(sig.data(), msg.data(), msg.size(), seed.data());
    return sig;
}

int verify(const Bytes& sig, const Bytes& msg, const Bytes& pk) {
    return ed25519_verify(sig.data(), msg.data(), msg.size(), pk.data());
}

Bytes random_bytes(std::size_t n, std::mt19937& rng) {
    Bytes b(n);
    for (auto& x : b) x = std::uint8_t(rng());
    return b;
}

// 32 little-endian bytes of v, which must lie in [0, 2^256).
Bytes le32(const BIGNUM* v) {
    Bytes b(32);
    BN_bn2lebinpad(v, b.data(), 32);
    return b;
}

// [s]B encoded.
Bytes base_times(const Bytes& s) {
    ed_point p;
    ed_scalarbase(p, s.data());
    Bytes out(32);
    ed_pack(out.data(), p);
    return out;
}

const char kIdentityHex[] = "0100000000000000000000000000000000000000000000000000000000000000";

}   // namespace

// RFC 8032 section 7.1, TEST 1, 2, 3, 1024 and SHA(abc).
TEST(Ed25519, Rfc8032Vectors) {
    VectorFile f;
    std::string error;
    ASSERT_TRUE(load_vectors(testdata_path("rfc8032_ed25519.json"), &f, &error)) << error;
    ASSERT_EQ(5u, f.vectors.size());
    for (const TestVector& v : f.vectors) {
        SCOPED_TRACE(v.str("name"));
        const Bytes seed = from_hex(v.str("seed")), msg = from_hex(v.str("msg"));
        EXPECT_EQ(v.str("pk"), to_hex(public_key(seed)));
        const Bytes sig = sign(seed, msg);
        EXPECT_EQ(v.str("sig"), to_hex(sig));
        EXPECT_EQ(0, verify(sig, msg, from_hex(v.str("pk"))));
    }
}

// Random seeds and messages from 0 to about 1.2 KiB: the same public keys, byte-identical signatures,
// and each side accepts the other's.
TEST(Ed25519, AgreesWithOpenSsl) {
    std::mt19937 rng(4242);
    for (int round = 0; round < 24; round++) {
        const std::size_t len = round == 0 ? 0 : rng() % 1200;
        SCOPED_TRACE("round " + std::to_string(round) + ", length " + std::to_string(len));
        const Bytes seed = random_bytes(32, rng), msg = random_bytes(len, rng);
        const Bytes pk = public_key(seed);
        EXPECT_EQ(to_hex(openssl_public_key(seed)), to_hex(pk));
        const Bytes ours = sign(seed, msg), theirs = openssl_sign(seed, msg);
        EXPECT_EQ(to_hex(theirs), to_hex(ours));
        EXPECT_TRUE(openssl_verify(pk, msg, ours));
        EXPECT_EQ(0, verify(theirs, msg, pk));
    }
}

// Wycheproof, CCTV and speccheck cases with the verdicts of these verification rules: S below L,
// lenient decoding of the key, R compared as bytes with the encoding of [S]B - [h]A, no cofactor.
// The file is read once; its 1,065 cases run in eight shards (case i in shard i mod 8), so that CTest
// can spread them over several cores in the slow sanitizer build.
static const VectorFile& verification_vectors() {
    static const VectorFile f = [] {
        VectorFile v;
        std::string error;
        EXPECT_TRUE(load_vectors(testdata_path("ed25519_vectors.json"), &v, &error)) << error;
        return v;
    }();
    return f;
}

constexpr int kShards = 8;

TEST(Ed25519Verdicts, FileHoldsEveryCaseWithAVerdict) {
    const VectorFile& f = verification_vectors();
    ASSERT_EQ(1065u, f.vectors.size());
    int good = 0;
    for (const TestVector& v : f.vectors) {
        const std::string verdict = v.str("verdict");
        EXPECT_TRUE(verdict == "good" || verdict == "bad") << v.str("id");
        EXPECT_EQ(64u, v.str("pk").size()) << v.str("id");
        EXPECT_EQ(128u, v.str("sig").size()) << v.str("id");
        good += verdict == "good";
    }
    EXPECT_EQ(301, good);
}

class Ed25519VerdictShard : public ::testing::TestWithParam<int> {};

TEST_P(Ed25519VerdictShard, EachCaseGivesItsVerdict) {
    const VectorFile& f = verification_vectors();
    ASSERT_FALSE(f.vectors.empty());
    for (std::size_t i = std::size_t(GetParam()); i < f.vectors.size(); i += kShards) {
        const TestVector& v = f.vectors[i];
        const Bytes pk = from_hex(v.str("pk")), msg = from_hex(v.str("msg")), sig = from_hex(v.str("sig"));
        ASSERT_EQ(32u, pk.size()) << v.str("id");
        ASSERT_EQ(64u, sig.size()) << v.str("id");
        EXPECT_EQ(v.str("verdict") == "good" ? 0 : -1, verify(sig, msg, pk))
            << v.str("source") << " " << v.str("id") << ": " << v.str("note");
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, Ed25519VerdictShard, ::testing::Range(0, kShards));

// Every single-bit change of the message, of R, of S or of the public key turns a good signature bad.
// One row per part: where its bits lie, so that the parts run side by side.
struct FlipPart {
    const char* name;
    enum Field { kMessage, kSignature, kPublicKey } field;
    std::size_t offset, bits;   // the part's first byte in its field, and its length in bits
};

const FlipPart kFlipParts[] = {
    {"Message", FlipPart::kMessage, 0, 64},
    {"R", FlipPart::kSignature, 0, 256},
    {"S", FlipPart::kSignature, 32, 256},
    {"PublicKey", FlipPart::kPublicKey, 0, 256},
};

class Ed25519FlippedBit : public ::testing::TestWithParam<FlipPart> {};

TEST_P(Ed25519FlippedBit, TurnsAGoodSignatureBad) {
    std::mt19937 rng(17);
    const Bytes seed = random_bytes(32, rng), msg = random_bytes(8, rng);
    const Bytes pk = public_key(seed), sig = sign(seed, msg);
    ASSERT_EQ(0, verify(sig, msg, pk));
    const FlipPart& part = GetParam();
    for (std::size_t bit = 0; bit < part.bits; bit++) {
        Bytes m = msg, s = sig, k = pk;
        Bytes& field = part.field == FlipPart::kMessage ? m : part.field == FlipPart::kSignature ? s : k;
        field[part.offset + bit / 8] ^= std::uint8_t(1 << (bit % 8));
        EXPECT_EQ(-1, verify(s, m, k)) << part.name << " bit " << bit;
    }
}

INSTANTIATE_TEST_SUITE_P(Parts, Ed25519FlippedBit, ::testing::ValuesIn(kFlipParts),
                         [](const ::testing::TestParamInfo<FlipPart>& row) { return std::string(row.param.name); });

TEST(Ed25519, EmptyMessage) {
    std::mt19937 rng(5);
    const Bytes seed = random_bytes(32, rng);
    std::uint8_t sig[64], pk[32];
    ed25519_public_key(pk, seed.data());
    ed25519_sign(sig, nullptr, 0, seed.data());
    EXPECT_EQ(to_hex(openssl_sign(seed, Bytes())), to_hex(sig, 64));
    EXPECT_EQ(0, ed25519_verify(sig, nullptr, 0, pk));
    const std::uint8_t one = 0;
    EXPECT_EQ(-1, ed25519_verify(sig, &one, 1, pk));
}

// S + L is below 2^256 and [S + L]B = [S]B, so the equation alone would accept it: only the range check
// refuses it.
TEST(Ed25519, SPlusLFails) {
    std::mt19937 rng(23);
    const Bytes seed = random_bytes(32, rng), msg = random_bytes(40, rng);
    const Bytes pk = public_key(seed), sig = sign(seed, msg);
    BnPtr s = bn();
    BN_lebin2bn(sig.data() + 32, 32, s.get());
    BN_add(s.get(), s.get(), order().get());
    Bytes forged = sig;
    const Bytes s_plus_l = le32(s.get());
    std::memcpy(forged.data() + 32, s_plus_l.data(), 32);
    EXPECT_EQ(to_hex(base_times(Bytes(sig.begin() + 32, sig.end()))), to_hex(base_times(s_plus_l)));
    EXPECT_EQ(-1, verify(forged, msg, pk));
    EXPECT_FALSE(openssl_verify(pk, msg, forged));
}

// The range check alone, with crafted signatures under the identity as public key: [h]A is then the
// neutral point for every h, so R = [S]B satisfies the equation for any S, and only the range of S
// decides. S = L - 1 and S = 0 pass; S = L, S = L + 1 and an S with byte 31 above 0x10 fail.
TEST(Ed25519, RangeOfS) {
    const Bytes pk = from_hex(kIdentityHex), msg = {'z', 'a', 'n'};
    BnPtr l = order();
    struct Case {
        const char* what;
        long delta;
        int top;
        int rc;
    };
    const Case cases[] = {
        {"S = 0", 0, -1, 0},     {"S = L - 1", -1, 0, 0},          {"S = L", 0, 0, -1},
        {"S = L + 1", 1, 0, -1}, {"byte 31 is 0x11", 0, 0x11, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BnPtr s = bn();
        if (c.top < 0) {
            BN_zero(s.get());
        } else {
            BN_copy(s.get(), l.get());
            if (c.delta < 0) BN_sub_word(s.get(), static_cast<BN_ULONG>(-c.delta));
            else BN_add_word(s.get(), static_cast<BN_ULONG>(c.delta));
        }
        Bytes sb = le32(s.get());
        if (c.top > 0) sb[31] = std::uint8_t(c.top);
        Bytes sig = base_times(sb);
        sig.insert(sig.end(), sb.begin(), sb.end());
        EXPECT_EQ(c.rc, verify(sig, msg, pk));
    }
}

TEST(Ed25519, PublicKeyThatIsNoPointFails) {
    std::mt19937 rng(29);
    const Bytes seed = random_bytes(32, rng), msg = random_bytes(10, rng);
    const Bytes sig = sign(seed, msg);
    Bytes bad(32, 0);
    bad[0] = 0x02;
    EXPECT_EQ(-1, verify(sig, msg, bad));
}

// The wide-number reduction: L gives 0, L - 1 stays, 2^512 - 1 against BIGNUM, and random 64-byte
// numbers against BIGNUM, with the top half of the result zeroed.
TEST(Scalar, ReduceMatchesBignum) {
    std::int64_t x[64] = {0};
    std::uint8_t r[32];
    for (int i = 0; i < 32; i++) x[i] = ed_L[i];
    ed_modL(r, x);
    EXPECT_EQ(std::string(64, '0'), to_hex(r, 32));

    for (int i = 0; i < 64; i++) x[i] = 0;
    for (int i = 0; i < 32; i++) x[i] = ed_L[i];
    x[0] -= 1;
    ed_modL(r, x);
    BnPtr lm1 = order();
    BN_sub_word(lm1.get(), 1);
    EXPECT_EQ(to_hex(le32(lm1.get())), to_hex(r, 32));

    std::mt19937 rng(11);
    for (int round = 0; round < 200; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        Bytes in = round == 0 ? Bytes(64, 0xff) : random_bytes(64, rng);
        if (round == 1) in = Bytes(64, 0);
        BnPtr v = bn(), want = bn();
        BN_lebin2bn(in.data(), 64, v.get());
        BN_nnmod(want.get(), v.get(), order().get(), ctx());
        ed_reduce(in.data());
        EXPECT_EQ(to_hex(le32(want.get())) + std::string(64, '0'), to_hex(in));
    }
}

// ed_modL on the wide numbers signing builds (r + h a, limbs up to about 2^21) and on limbs of either
// sign, against the weighted sum reduced by BIGNUM.
TEST(Scalar, ModLOfWideSignedLimbs) {
    std::mt19937 rng(13);
    for (int round = 0; round < 200; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::int64_t x[64] = {0};
        if (round % 2 == 0) {
            const Bytes r = random_bytes(32, rng), h = random_bytes(32, rng), a = random_bytes(32, rng);
            for (std::size_t i = 0; i < 32; i++) x[i] = r[i];
            for (std::size_t i = 0; i < 32; i++)
                for (std::size_t j = 0; j < 32; j++) x[i + j] += std::int64_t(h[i]) * a[j];
            if (round % 4 == 0) {   // the extreme: every byte 0xff
                for (auto& l : x) l = 0;
                for (int i = 0; i < 32; i++) x[i] = 255;
                for (int i = 0; i < 32; i++)
                    for (int j = 0; j < 32; j++) x[i + j] += 255 * 255;
            }
        } else {
            for (auto& l : x) l = std::int64_t(rng() % (1u << 22)) - (1 << 21);
        }
        BnPtr acc = bn(), limb = bn();
        BN_zero(acc.get());
        for (int i = 63; i >= 0; i--) {
            BN_lshift(acc.get(), acc.get(), 8);
            BN_set_word(limb.get(), static_cast<BN_ULONG>(x[i] < 0 ? -x[i] : x[i]));
            if (x[i] < 0) BN_sub(acc.get(), acc.get(), limb.get());
            else BN_add(acc.get(), acc.get(), limb.get());
        }
        BN_nnmod(acc.get(), acc.get(), order().get(), ctx());
        std::uint8_t r[32];
        ed_modL(r, x);
        EXPECT_EQ(to_hex(le32(acc.get())), to_hex(r, 32));
    }
}
