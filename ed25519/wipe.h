// Zeroing of secrets that the compiler may not drop: stores to a buffer that is about to go out of
// scope are otherwise removed as dead. Used for the seed, its hexadecimal text, the expanded secret,
// the nonce and the hash states and work areas that saw them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zan::ed25519 {

inline void ed_wipe(void* p, std::size_t n) {
    volatile std::uint8_t* v = static_cast<volatile std::uint8_t*>(p);
    for (std::size_t i = 0; i < n; i++) v[i] = 0;
}

}   // namespace zan::ed25519
