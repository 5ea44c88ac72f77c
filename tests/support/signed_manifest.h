// A manifest signed as zan-sign sign writes one: the body, then "signature ", the 128 hexadecimal
// digits of its Ed25519 signature under seed, and a line feed. For the tests that hold the key.
#pragma once

#include <cstdint>
#include <string>

#include "ed25519/ed25519.h"

inline std::string signed_manifest_text(const std::string& body, const uint8_t seed[32]) {
    uint8_t sig[64];
    ed25519_sign(sig, reinterpret_cast<const uint8_t*>(body.data()), body.size(), seed);
    static const char digits[] = "0123456789abcdef";
    std::string file = body + "signature ";
    for (const uint8_t b : sig) file += {digits[b >> 4], digits[b & 15]};
    return file + "\n";
}
