// libFuzzer target: ed25519_verify on arbitrary signatures, keys and messages, and on mutations of
// good signatures that ed25519_sign makes from the input's seed and message. Every verdict is asked
// twice and must not change, and must be OpenSSL's verdict (EVP_DigestVerify with EVP_PKEY_ED25519).
// Signing is checked against OpenSSL too: the same public key and the same 64 bytes.
//
// Input: a mode byte m, then
//   m bit 0 clear: signature (64 bytes), public key (32), message (the rest); missing bytes are zero;
//   m bit 0 set:   seed (32 bytes), (m >> 1) & 7 mutations of 3 bytes each (what, where, value),
//                  message (the rest). The good signature is mutated as the triples say.
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ed25519/ed25519.h"
#include "report.h"

namespace {

// The group order L, little-endian.
constexpr uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                            0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                            0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// OpenSSL's verdict: 0 good, -1 bad (a key it will not take is bad too).
int openssl_verify(const uint8_t sig[64], const std::vector<uint8_t>& msg, const uint8_t pk[32]) {
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk, 32);
    int verdict = -1;
    if (key != nullptr) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        static const uint8_t none = 0;
        if (ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, sig, 64, msg.empty() ? &none : msg.data(), msg.size()) == 1) {
            verdict = 0;
        }
        EVP_MD_CTX_free(ctx);
        EVP_PKEY_free(key);
    }
    ERR_clear_error();
    return verdict;
}

// OpenSSL's public key and signature of the seed and message.
void openssl_sign(const uint8_t seed[32], const std::vector<uint8_t>& msg, uint8_t pk[32], uint8_t sig[64]) {
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t pk_len = 32, sig_len = 64;
    static const uint8_t none = 0;
    if (key == nullptr || ctx == nullptr || EVP_PKEY_get_raw_public_key(key, pk, &pk_len) != 1 ||
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(ctx, sig, &sig_len, msg.empty() ? &none : msg.data(), msg.size()) != 1) {
        fuzz_fail("OpenSSL could not sign");
    }
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
}

// Verifies twice, each time on exact-size copies (so that a read past an input is a finding), and
// compares both verdicts with each other and with OpenSSL's.
void judge(const uint8_t sig[64], const std::vector<uint8_t>& msg, const uint8_t pk[32]) {
    std::vector<uint8_t> s(sig, sig + 64), k(pk, pk + 32), m(msg);
    const int first = ed25519_verify(s.data(), m.data(), m.size(), k.data());
    const int second = ed25519_verify(s.data(), m.data(), m.size(), k.data());
    if (first != 0 && first != -1) fuzz_fail("ed25519_verify returned neither 0 nor -1");
    if (first != second) fuzz_fail("ed25519_verify gave two verdicts on one input");
    if (std::memcmp(s.data(), sig, 64) != 0 || std::memcmp(k.data(), pk, 32) != 0 || m != msg) {
        fuzz_fail("ed25519_verify changed its input");
    }
    if (first != openssl_verify(sig, msg, pk)) {
        fuzz_fail(first == 0 ? "ed25519_verify accepts what OpenSSL refuses"
                             : "ed25519_verify refuses what OpenSSL accepts");
    }
}

// S = S + k * L for k in 1..7 (still below 2^256, since L < 2^253).
void add_multiple_of_L(uint8_t s[32], unsigned k) {
    unsigned carry = 0;
    for (int i = 0; i < 32; i++) {
        carry += s[i] + k * kL[i];
        s[i] = uint8_t(carry);
        carry >>= 8;
    }
}

// A public key of small y (0..31), plus p when asked (so a non-canonical encoding for y < 19), with
// the sign bit as asked: encodings at the edges of decoding.
void small_y_key(uint8_t pk[32], uint8_t v) {
    std::memset(pk, 0, 32);
    pk[0] = uint8_t(v & 31);
    if (v & 32) {
        // y + p, p = 2^255 - 19: add 0xed, then 0xff .. 0xff, 0x7f, with carries.
        unsigned carry = pk[0] + 0xedu;
        pk[0] = uint8_t(carry);
        carry >>= 8;
        for (int i = 1; i < 32; i++) {
            carry += (i == 31 ? 0x7fu : 0xffu);
            pk[i] = uint8_t(carry);
            carry >>= 8;
        }
    }
    if (v & 64) pk[31] |= 0x80;
}

void mutate(uint8_t sig[64], uint8_t pk[32], std::vector<uint8_t>& msg, uint8_t what, uint8_t where, uint8_t v) {
    switch (what & 7) {
    case 0:
        sig[where % 64] ^= v;
        break;
    case 1:
        pk[where % 32] ^= v;
        break;
    case 2:
        if (!msg.empty()) msg[where % msg.size()] ^= v;
        break;
    case 3:
        add_multiple_of_L(sig + 32, v % 7 + 1);
        break;   // the same point [S]B, S out of range
    case 4:
        small_y_key(pk, v);
        break;
    case 5:   // S at the range's edge: L - 1 - v (in range) or L + v (out of range)
        std::memcpy(sig + 32, kL, 32);
        if (where & 1) {
            unsigned carry = v;
            for (int i = 0; i < 32 && carry; i++) {
                carry += sig[32 + i];
                sig[32 + i] = uint8_t(carry);
                carry >>= 8;
            }
        } else {
            int borrow = 1 + v;
            for (int i = 0; i < 32 && borrow; i++) {
                const int d = sig[32 + i] - borrow;
                sig[32 + i] = uint8_t(d);
                borrow = d < 0 ? (-d + 255) / 256 : 0;
            }
        }
        break;
    case 6:
        msg.resize(msg.size() > size_t(v % 4) ? msg.size() - v % 4 : 0);
        break;
    default:
        std::memcpy(sig, pk, 32);
        break;   // R = A
    }
}

}   // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_report_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    size_t at = 1;
    auto take = [&](uint8_t* out, size_t n) {
        for (size_t i = 0; i < n; i++) out[i] = at < size ? data[at++] : 0;
    };
    uint8_t sig[64], pk[32];
    if ((mode & 1) == 0) {
        take(sig, 64);
        take(pk, 32);
        judge(sig, std::vector<uint8_t>(data + at, data + size), pk);
        return 0;
    }
    uint8_t seed[32];
    take(seed, 32);
    const unsigned mutations = (mode >> 1) & 7;
    uint8_t triples[7][3];
    for (unsigned i = 0; i < mutations; i++) take(triples[i], 3);
    std::vector<uint8_t> msg(data + at, data + size);

    // An exact-size copy of the message for signing, as for verifying.
    std::vector<uint8_t> m(msg);
    ed25519_public_key(pk, seed);
    ed25519_sign(sig, m.data(), m.size(), seed);
    uint8_t ref_pk[32], ref_sig[64];
    openssl_sign(seed, msg, ref_pk, ref_sig);
    if (std::memcmp(pk, ref_pk, 32) != 0) fuzz_fail("ed25519_public_key differs from OpenSSL's public key");
    if (std::memcmp(sig, ref_sig, 64) != 0) fuzz_fail("ed25519_sign differs from OpenSSL's signature");

    // Without mutations this is the good signature, which both must accept.
    for (unsigned i = 0; i < mutations; i++) mutate(sig, pk, msg, triples[i][0], triples[i][1], triples[i][2]);
    judge(sig, msg, pk);
    return 0;
}
