// Signing and verifying a 1 KiB message (about the largest manifest), zan_ed25519 beside OpenSSL's
// Ed25519 in the same run, so that the ratio between the small 16-bit-limb design and a tuned
// implementation is on record. There is no speed target.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>

#include "ed25519/ed25519.h"

namespace {

// Times four loops, sign and verify for each library, over one shared set of seed, public key,
// message and signature, so both libraries work on the same bytes. The set is built with
// zan_ed25519 on first use. Its signature is the one that both verify loops check, so the OpenSSL
// loop also tests that the two implementations agree. A failed call marks its benchmark as an
// error.
constexpr std::size_t kMessageLen = 1024;

struct Inputs {
    std::uint8_t seed[32];
    std::uint8_t pk[32];
    std::uint8_t msg[kMessageLen];
    std::uint8_t sig[64];

    Inputs() {
        // The xorshift state must not be zero, or every byte drawn would be zero.
        std::uint32_t x = 0x2545f491;   // fixed, so every run signs the same
        auto next = [&x] {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            return std::uint8_t(x);
        };
        // Seed and message share one stream, so the order of these two loops fixes both the key
        // and the message.
        for (auto& b : seed) b = next();
        for (auto& b : msg) b = next();
        ed25519_public_key(pk, seed);
        ed25519_sign(sig, msg, kMessageLen, seed);
    }
};

const Inputs& inputs() {
    // Built on the first call, which each benchmark makes ahead of its loop, so set-up is not
    // timed.
    static const Inputs in;
    return in;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

void zan_sign(benchmark::State& state) {
    const Inputs& in = inputs();
    std::uint8_t sig[64];
    for (auto _ : state) {
        // Only the seed is passed in, so work that starts from it falls inside the timed loop.
        ed25519_sign(sig, in.msg, kMessageLen, in.seed);
        benchmark::DoNotOptimize(sig);
    }
    state.SetItemsProcessed(state.iterations());
}

void zan_verify(benchmark::State& state) {
    const Inputs& in = inputs();
    for (auto _ : state) {
        int rc = ed25519_verify(in.sig, in.msg, kMessageLen, in.pk);
        benchmark::DoNotOptimize(rc);
        if (rc != 0) state.SkipWithError("signature did not verify");
    }
    state.SetItemsProcessed(state.iterations());
}

// OpenSSL signs with the key object made once, as a caller holding the key would.
void openssl_sign(benchmark::State& state) {
    const Inputs& in = inputs();
    // OpenSSL's raw Ed25519 private key is the 32-byte seed, so both libraries sign with the same
    // key.
    PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, in.seed, 32), EVP_PKEY_free);
    MdCtxPtr md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!key || !md) {
        state.SkipWithError("OpenSSL key set-up failed");
        return;
    }
    std::uint8_t sig[64];
    for (auto _ : state) {
        // In and out: the buffer's size going in, the signature's length coming back, hence set
        // anew each time.
        std::size_t n = sizeof sig;
        // The digest stays null because Ed25519 does its own hashing.
        if (EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
            EVP_DigestSign(md.get(), sig, &n, in.msg, kMessageLen) != 1) {
            state.SkipWithError("OpenSSL signing failed");
            break;
        }
        benchmark::DoNotOptimize(sig);
    }
    state.SetItemsProcessed(state.iterations());
}

void openssl_verify(benchmark::State& state) {
    const Inputs& in = inputs();
    PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, in.pk, 32), EVP_PKEY_free);
    MdCtxPtr md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!key || !md) {
        state.SkipWithError("OpenSSL key set-up failed");
        return;
    }
    for (auto _ : state) {
        // Only 1 means a valid signature; 0 and negative values are both failures.
        if (EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
            EVP_DigestVerify(md.get(), in.sig, 64, in.msg, kMessageLen) != 1) {
            state.SkipWithError("OpenSSL verification failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

}   // namespace

BENCHMARK(zan_sign)->Unit(benchmark::kMicrosecond);
BENCHMARK(openssl_sign)->Unit(benchmark::kMicrosecond);
BENCHMARK(zan_verify)->Unit(benchmark::kMicrosecond);
BENCHMARK(openssl_verify)->Unit(benchmark::kMicrosecond);
