// Scalars modulo the group order L = 2^252 + 27742317777372353535851937790883648493, as 32-byte
// little-endian numbers. Plain C++ with no platform calls; constant time.
#pragma once

#include <cstdint>

namespace zan::ed25519 {

// L as 32 little-endian bytes: the sixteen bytes of L - 2^252, fifteen zeros, then 0x10.
extern const std::uint8_t ed_L[32];

// Reduces the wide number x (64 signed limbs, limb i weighing 256^i; limbs may exceed 8 bits or be
// negative, the value is the weighted sum) modulo L into the 32-byte r, below L. x is work space and
// is left changed.
void ed_modL(std::uint8_t r[32], std::int64_t x[64]);
// r holds a 64-byte little-endian number; on return its first 32 bytes hold it modulo L and its last
// 32 bytes are zero.
void ed_reduce(std::uint8_t r[64]);

}   // namespace zan::ed25519
