// Ed25519 (RFC 8032, pure: no context, no pre-hashing): public key from seed, signing, verification.
#pragma once

#include <cstdint>

// The 32-byte public key of a 32-byte seed.
void ed25519_public_key(std::uint8_t pk[32], const std::uint8_t seed[32]);
// The 64-byte signature R || S of len bytes at msg (len may be 0) under the seed. Deterministic.
void ed25519_sign(std::uint8_t sig[64], const std::uint8_t* msg, std::uint64_t len, const std::uint8_t seed[32]);
// 0 for a good signature of the message under pk, -1 for a bad one (whatever the reason).
int ed25519_verify(const std::uint8_t sig[64], const std::uint8_t* msg, std::uint64_t len, const std::uint8_t pk[32]);
