// SHA-512 and Ed25519 against the published vectors alone, for the Windows build, which has no OpenSSL
// to compare with: there the integer widths differ (long is 32 bits), so the arithmetic is checked anew.
#include <gtest/gtest.h>

#include <string>

#include "ed25519/ed25519.h"
#include "ed25519/sha512.h"
#include "vectors.h"

namespace {

VectorFile load(const char* name) {
    VectorFile f;
    std::string error;
    EXPECT_TRUE(load_vectors(testdata_path(name), &f, &error)) << name << ": " << error;
    return f;
}

// FIPS 180-4 examples: the empty string, "abc", the two-block 896-bit message, one million 'a'.
TEST(PublishedVectors, Sha512FipsExamples) {
    const VectorFile f = load("sha512_examples.json");
    ASSERT_EQ(4u, f.vectors.size());
    for (const TestVector& v : f.vectors) {
        SCOPED_TRACE(v.str("name"));
        const Bytes piece = from_hex(v.str("msg"));
        ed_sha512_state s;
        Bytes out(64);
        ed_sha512_init(&s);
        for (long long i = 0; i < v.num("repeat", 1); i++) ed_sha512_update(&s, piece.data(), piece.size());
        ed_sha512_final(&s, out.data());
        EXPECT_EQ(v.str("digest"), to_hex(out));
    }
}

// RFC 8032 section 7.1: TEST 1, 2, 3, 1024 and SHA(abc), key, signature and verification.
TEST(PublishedVectors, Ed25519Rfc8032) {
    const VectorFile f = load("rfc8032_ed25519.json");
    ASSERT_EQ(5u, f.vectors.size());
    for (const TestVector& v : f.vectors) {
        SCOPED_TRACE(v.str("name"));
        const Bytes seed = from_hex(v.str("seed")), msg = from_hex(v.str("msg"));
        Bytes pk(32), sig(64);
        ed25519_public_key(pk.data(), seed.data());
        ed25519_sign(sig.data(), msg.data(), msg.size(), seed.data());
        EXPECT_EQ(v.str("pk"), to_hex(pk));
        EXPECT_EQ(v.str("sig"), to_hex(sig));
        EXPECT_EQ(0, ed25519_verify(sig.data(), msg.data(), msg.size(), pk.data()));
    }
}

// Wycheproof, CCTV and speccheck cases with the verdicts of the signer's verification rules.
TEST(PublishedVectors, Ed25519VerificationVerdicts) {
    const VectorFile f = load("ed25519_vectors.json");
    ASSERT_EQ(1065u, f.vectors.size());
    for (const TestVector& v : f.vectors) {
        const Bytes pk = from_hex(v.str("pk")), msg = from_hex(v.str("msg")), sig = from_hex(v.str("sig"));
        ASSERT_EQ(32u, pk.size()) << v.str("id");
        ASSERT_EQ(64u, sig.size()) << v.str("id");
        EXPECT_EQ(v.str("verdict") == "good" ? 0 : -1, ed25519_verify(sig.data(), msg.data(), msg.size(), pk.data()))
            << v.str("source") << " " << v.str("id") << ": " << v.str("note");
    }
}

}   // namespace
