// HMAC-SHA-512 against OpenSSL's libcrypto: keys shorter than, equal to and longer than a block (the
// last hashed first), messages on either side of the block boundaries, fed whole, in pieces and through
// a prepared key; and the constant-time comparison's verdicts.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <random>
#include <string>
#include <vector>

#include "ed25519/hmac.h"
#include "vectors.h"

namespace {

using namespace zan::ed25519;

Bytes openssl_hmac(const Bytes& key, const Bytes& msg) {
    Bytes out(64);
    unsigned int n = 0;
    static const std::uint8_t kNothing = 0;
    EXPECT_NE(nullptr, HMAC(EVP_sha512(), key.empty() ? &kNothing : key.data(), int(key.size()),
                            msg.empty() ? &kNothing : msg.data(), msg.size(), out.data(), &n));
    EXPECT_EQ(64u, n);
    return out;
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; i++) b[i] = std::uint8_t(seed + i * 29 + (i >> 7));
    return b;
}

const std::size_t kKeyLens[] = {0, 32, 128, 129, 200};
// Each side of the points where the inner hash (a pad block, then the message) needs another block:
// 112 bytes of message leave no room for the length field, 128 fill a block.
const std::size_t kMsgLens[] = {0, 1, 63, 64, 111, 112, 113, 127, 128, 129, 239, 240, 255, 256, 257, 1000};

TEST(Hmac, AgreesWithOpenSslOverKeyAndMessageLengths) {
    std::mt19937 rng(7);
    for (std::size_t kl : kKeyLens) {
        const Bytes key = pattern(kl, std::uint8_t(kl));
        ed_hmac_key k;
        ed_hmac_key_init(&k, key.data(), key.size());
        for (std::size_t ml : kMsgLens) {
            SCOPED_TRACE("key " + std::to_string(kl) + " bytes, message " + std::to_string(ml) + " bytes");
            const Bytes msg = pattern(ml, std::uint8_t(ml + 1));
            const Bytes want = openssl_hmac(key, msg);

            Bytes one_shot(64), prepared(64), pieces(64);
            ed_hmac_sha512(one_shot.data(), key.data(), key.size(), msg.data(), msg.size());
            ed_hmac(prepared.data(), k, msg.data(), msg.size());
            ed_hmac_state s;
            ed_hmac_start(&s, k);
            for (std::size_t at = 0; at < ml;) {
                const std::size_t n = std::min<std::size_t>(ml - at, rng() % 140);   // some pieces empty
                ed_hmac_update(&s, msg.data() + at, n);
                at += n;
            }
            ed_hmac_final(&s, pieces.data());
            EXPECT_EQ(to_hex(want), to_hex(one_shot));
            EXPECT_EQ(to_hex(want), to_hex(prepared));
            EXPECT_EQ(to_hex(want), to_hex(pieces));
        }
        ed_hmac_key_clear(&k);
    }
}

// A key of more than a block counts only through its digest (RFC 2104): the two give the same MAC,
// which a key cut to 128 bytes, or one hashed only past 128, would not.
TEST(Hmac, KeyLongerThanABlockIsItsDigest) {
    const Bytes long_key = pattern(200, 3), msg = pattern(50, 9);
    Bytes digest(64);
    ed_sha512_state h;
    ed_sha512_init(&h);
    ed_sha512_update(&h, long_key.data(), long_key.size());
    ed_sha512_final(&h, digest.data());
    Bytes a(64), b(64), cut(64);
    ed_hmac_sha512(a.data(), long_key.data(), long_key.size(), msg.data(), msg.size());
    ed_hmac_sha512(b.data(), digest.data(), digest.size(), msg.data(), msg.size());
    ed_hmac_sha512(cut.data(), long_key.data(), 128, msg.data(), msg.size());
    EXPECT_EQ(to_hex(a), to_hex(b));
    EXPECT_NE(to_hex(a), to_hex(cut));
}

// A state carries what it needs: the key may be cleared, or start other messages, while one is fed;
// and final leaves the state zeroed.
TEST(Hmac, StatesAreIndependentOfTheKeyAndOfEachOther) {
    const Bytes key = pattern(32, 5), m1 = pattern(130, 1), m2 = pattern(20, 2);
    ed_hmac_key k;
    ed_hmac_key_init(&k, key.data(), key.size());
    ed_hmac_state s1, s2;
    ed_hmac_start(&s1, k);
    ed_hmac_update(&s1, m1.data(), 100);
    ed_hmac_start(&s2, k);
    ed_hmac_update(&s2, m2.data(), m2.size());
    ed_hmac_key_clear(&k);
    const Bytes zeros(sizeof k, 0);
    EXPECT_EQ(zeros, Bytes(reinterpret_cast<const std::uint8_t*>(&k), reinterpret_cast<const std::uint8_t*>(&k + 1)));
    ed_hmac_update(&s1, m1.data() + 100, m1.size() - 100);
    Bytes o1(64), o2(64);
    ed_hmac_final(&s1, o1.data());
    ed_hmac_final(&s2, o2.data());
    EXPECT_EQ(to_hex(openssl_hmac(key, m1)), to_hex(o1));
    EXPECT_EQ(to_hex(openssl_hmac(key, m2)), to_hex(o2));
    const Bytes state_zeros(sizeof s1, 0);
    EXPECT_EQ(state_zeros,
              Bytes(reinterpret_cast<const std::uint8_t*>(&s1), reinterpret_cast<const std::uint8_t*>(&s1 + 1)));
}

TEST(Hmac, EqualComparesEveryByte) {
    const Bytes a = pattern(16, 1);
    struct Case {
        const char* what;
        int flip;   // the byte changed in b, or -1 for none
        int n;
        bool equal;
    };
    const Case cases[] = {
        {"same 16", -1, 16, true},        {"first differs", 0, 16, false},     {"last differs", 15, 16, false},
        {"middle differs", 7, 16, false}, {"difference past n", 12, 12, true}, {"none compared", 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b = a;
        if (c.flip >= 0) b[std::size_t(c.flip)] ^= 0x80;
        EXPECT_EQ(c.equal, ed_hmac_equal(a.data(), b.data(), c.n));
    }
}

}   // namespace
