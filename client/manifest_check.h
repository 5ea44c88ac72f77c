// The game's check of the signed update manifest that the server hands out: the body, then a
// signature line ("signature ", 128 hexadecimal digits of the Ed25519 signature R || S, a line feed).
#pragma once

#include <cstdint>

namespace zan::client {

// Finds the signature line in the n bytes at data (the first line that begins with the ten bytes
// "signature "; a line begins at offset 0 and after each line feed), reads its 128 digits (either
// case; they must be followed by the end of the data, a line feed, a carriage return or a zero byte)
// and verifies the signature of every byte before that line under the 32-byte public key. 0 with
// *body_len set to the body's length when it verifies; -1 otherwise (no signature line, bad digits,
// or a signature that does not match).
int manifest_verify(const uint8_t* data, int n, const uint8_t public_key[32], int* body_len);

}   // namespace zan::client
