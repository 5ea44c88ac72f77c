// The tags that two paired games put on their frames, so that a third host that forges the partner's
// or the server's source address cannot inject anything: HMAC (RFC 2104) over SHA-512, keyed from the
// two handshake nonces, which travel only between the two games and never past an off-path host.
//
//   pair key  = HMAC-SHA512(key = nonce of side 0 || nonce of side 1, each u64 little-endian,
//                           message = "zan frames" || session u32 little-endian), its first 32 bytes
//   frame tag = HMAC-SHA512(key = pair key, message = the sender's side (one byte) || the frame's
//               bytes before the tag), its first TAG_LEN bytes
//
// The side in the tag's message keeps a game from taking its own frames back as the partner's. The
// key and the inner states are secret; the hashing and the comparison of tags do not branch on them.
#pragma once

#include <cstdint>

#include "ed25519/hmac.h"

namespace zan::client {

constexpr int TAG_LEN = 8;

// The pair key as the two HMAC states left after the key's inner and outer pad blocks, so that a tag
// costs the hashing of its message and one more block.
using FrameKey = zan::ed25519::ed_hmac_key;

// The key of the pair with this session and these two nonces.
void frame_key_derive(FrameKey* k, uint32_t session, uint64_t nonce_side0, uint64_t nonce_side1);

// The tag of the n bytes at d sent by side `side`.
void frame_tag(const FrameKey& k, uint8_t side, const uint8_t* d, int n, uint8_t out[TAG_LEN]);

// True when the last TAG_LEN of the n bytes at d are the tag of the bytes before them from side
// `side` (n at least TAG_LEN). The comparison takes the same time whatever the bytes.
bool frame_tag_ok(const FrameKey& k, uint8_t side, const uint8_t* d, int n);

// Clears a key's states.
void frame_key_clear(FrameKey* k);

}   // namespace zan::client
