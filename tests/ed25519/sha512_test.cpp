// SHA-512: the FIPS 180-4 example digests, agreement with OpenSSL's libcrypto on every length from 0 to
// 300 bytes fed whole and in random pieces, the one-shot form, and the vector-file reader the crypto
// tests rest on.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ed25519/sha512.h"
#include "vectors.h"

namespace {

Bytes openssl_sha512(const std::uint8_t* data, std::size_t len) {
    Bytes out(64);
    unsigned int n = 0;
    static const std::uint8_t kNothing = 0;
    EXPECT_EQ(1, EVP_Digest(len ? data : &kNothing, len, out.data(), &n, EVP_sha512(), nullptr));
    EXPECT_EQ(64u, n);
    return out;
}

Bytes ours_whole(const Bytes& msg) {
    ed_sha512_state s;
    Bytes out(64);
    ed_sha512_init(&s);
    ed_sha512_update(&s, msg.data(), msg.size());
    ed_sha512_final(&s, out.data());
    return out;
}

// Feeds msg in random pieces, a quarter of them empty.
Bytes ours_pieces(const Bytes& msg, std::mt19937& rng) {
    ed_sha512_state s;
    Bytes out(64);
    ed_sha512_init(&s);
    std::size_t at = 0;
    while (at < msg.size()) {
        std::size_t n = rng() % 4 == 0 ? 0 : 1 + rng() % 140;
        if (n > msg.size() - at) n = msg.size() - at;
        ed_sha512_update(&s, msg.data() + at, n);
        at += n;
    }
    ed_sha512_update(&s, msg.data() + at, 0);
    ed_sha512_final(&s, out.data());
    return out;
}

}   // namespace

// FIPS 180-4 examples: the empty string, "abc", the two-block 896-bit message, one million 'a'.
TEST(Sha512, FipsExamples) {
    VectorFile f;
    std::string error;
    ASSERT_TRUE(load_vectors(testdata_path("sha512_examples.json"), &f, &error)) << error;
    ASSERT_EQ(4u, f.vectors.size());
    for (const TestVector& v : f.vectors) {
        SCOPED_TRACE(v.str("name"));
        const Bytes piece = from_hex(v.str("msg"));
        const long long repeat = v.num("repeat", 1);
        ed_sha512_state s;
        Bytes out(64);
        ed_sha512_init(&s);
        for (long long i = 0; i < repeat; i++) ed_sha512_update(&s, piece.data(), piece.size());
        ed_sha512_final(&s, out.data());
        EXPECT_EQ(v.str("digest"), to_hex(out));
    }
}

// Every length from 0 to 300 covers the padding boundaries: up to 111 bytes one final block, 112 to 127
// two, 128 a full block compressed by update and then a block of padding alone, and so on past 256.
TEST(Sha512, AgreesWithOpenSslForEveryLengthWholeAndInPieces) {
    std::mt19937 rng(12345);
    for (std::size_t len = 0; len <= 300; len++) {
        SCOPED_TRACE("length " + std::to_string(len));
        Bytes msg(len);
        for (auto& b : msg) b = std::uint8_t(rng());
        const Bytes want = openssl_sha512(msg.data(), msg.size());
        EXPECT_EQ(to_hex(want), to_hex(ours_whole(msg)));
        for (int round = 0; round < 3; round++) EXPECT_EQ(to_hex(want), to_hex(ours_pieces(msg, rng)));
    }
}

// The one-shot form hashes exactly 32 bytes; the input sits at the end of its own allocation so that
// the address sanitizer reports any read past it.
TEST(Sha512, OneShotHashesExactly32Bytes) {
    std::mt19937 rng(7);
    for (int round = 0; round < 8; round++) {
        auto in = std::make_unique<std::uint8_t[]>(32);
        for (std::size_t i = 0; i < 32; i++) in[i] = std::uint8_t(rng());
        std::uint8_t out[64];
        ed_sha512(out, in.get());
        EXPECT_EQ(to_hex(openssl_sha512(in.get(), 32)), to_hex(out, 64));
    }
}

// The compression function changes h alone; after one full block fed through update, h matches.
TEST(Sha512, BlockChangesOnlyTheChainingValue) {
    Bytes block(128);
    for (std::size_t i = 0; i < 128; i++) block[i] = std::uint8_t(3 * i + 1);
    ed_sha512_state fed, direct;
    ed_sha512_init(&fed);
    ed_sha512_update(&fed, block.data(), block.size());
    ed_sha512_init(&direct);
    std::memset(direct.buf, 0x5a, sizeof direct.buf);
    ed_sha512_block(&direct, block.data());
    EXPECT_EQ(0, std::memcmp(fed.h, direct.h, sizeof fed.h));
    EXPECT_EQ(0u, direct.total);
    EXPECT_EQ(0u, direct.fill);
    EXPECT_EQ(std::string(128, '\x5a'), std::string(reinterpret_cast<const char*>(direct.buf), 128));
}

// The reader of the vector files: what the files hold (strings, escapes, integers) and refusals.
TEST(VectorReader, ReadsFilesAndRefusesMalformedOnes) {
    VectorFile f;
    std::string error;
    ASSERT_TRUE(parse_vectors(R"( {"about": "x\"y\\z\u00e9", "extra": [1, {"a": null}],
        "vectors": [ {"name": "n1", "msg": "00ff", "repeat": 1000000}, {"neg": -3} ] } )",
                              &f, &error))
        << error;
    EXPECT_EQ("x\"y\\z\xc3\xa9", f.about);
    ASSERT_EQ(2u, f.vectors.size());
    EXPECT_EQ("n1", f.vectors[0].str("name"));
    EXPECT_EQ(1000000, f.vectors[0].num("repeat"));
    EXPECT_EQ(-3, f.vectors[1].num("neg"));
    EXPECT_FALSE(f.vectors[1].has("name"));

    struct Bad {
        const char* what;
        const char* text;
    };
    const Bad kBad[] = {
        {"not an object", "[]"},
        {"no vectors", R"({"about": "a"})"},
        {"vectors not an array", R"({"vectors": {}})"},
        {"nested field", R"({"vectors": [{"a": [1]}]})"},
        {"fraction", R"({"vectors": [{"a": 1.5}]})"},
        {"unterminated string", R"({"vectors": [{"a": "abc}]})"},
        {"missing comma", R"({"vectors": [{"a": "1" "b": "2"}]})"},
        {"trailing text", R"({"vectors": []} x)"},
        {"empty", ""},
    };
    for (const Bad& b : kBad) {
        SCOPED_TRACE(b.what);
        error.clear();
        EXPECT_FALSE(parse_vectors(b.text, &f, &error));
        EXPECT_FALSE(error.empty());
    }

    Bytes bytes;
    EXPECT_TRUE(hex_to_bytes("00aBfF", &bytes));
    EXPECT_EQ((Bytes{0x00, 0xab, 0xff}), bytes);
    EXPECT_FALSE(hex_to_bytes("abc", &bytes));
    EXPECT_FALSE(hex_to_bytes("zz", &bytes));
}
