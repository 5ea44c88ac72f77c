// Room-code slots: how a fleet of instances divides the room codes among themselves. The first two
// characters of a code, as indices into the code alphabet, give one of SLOTS slots; instance K of N
// owns the contiguous slots from K * SLOTS / N up to (K + 1) * SLOTS / N. The server draws codes only
// in its own slots and the client kit sends a JOIN_ROOM to the owner of the code's slot, so both read
// these few lines and nothing else.
#pragma once

#include <cstdint>

#include "protocol.h"

namespace zan::protocol {

constexpr uint32_t SLOTS = 1024;            // 32 * 32: the first two code characters
constexpr uint32_t INSTANCES_MAX = SLOTS;   // more instances than slots would leave some without a code

// The index of a code character in CODE_ALPHABET (capitals and digits as a code holds them), or -1.
constexpr int code_char_index(char c) {
    for (int i = 0; i < 32; i++) {
        if (CODE_ALPHABET[i] == c) return i;
    }
    return -1;
}

// The slot of a room code (its first two characters), or -1 when either is not a code character.
constexpr int slot_of_code(const char* code) {
    const int a = code_char_index(code[0]);
    const int b = a < 0 ? -1 : code_char_index(code[1]);
    return b < 0 ? -1 : a * 32 + b;
}

// The first slot of instance k of n (1 <= n <= INSTANCES_MAX, k < n); instance k owns the slots from
// slot_first(k, n) up to slot_first(k + 1, n), at least one of them.
constexpr uint32_t slot_first(uint32_t k, uint32_t n) { return k * SLOTS / n; }

// The instance of n that owns the slot (< SLOTS): the largest k with slot_first(k, n) <= slot.
constexpr uint32_t slot_owner(uint32_t slot, uint32_t n) { return ((slot + 1) * n - 1) / SLOTS; }

static_assert(slot_owner(0, 1) == 0 && slot_owner(SLOTS - 1, 1) == 0);
static_assert(slot_owner(SLOTS - 1, INSTANCES_MAX) == INSTANCES_MAX - 1);
static_assert(slot_owner(slot_first(2, 3), 3) == 2 && slot_owner(slot_first(2, 3) - 1, 3) == 1);

// The random bytes a room code of an instance of a fleet is drawn from: a 32-bit number for the slot,
// then one byte for each of the other four characters.
constexpr int SLOT_CODE_RANDOM = 8;

// A room code in the slots from `first`, `count` of them (1 to SLOTS), from SLOT_CODE_RANDOM random
// bytes: the slot is first + v mod count for the little-endian u32 v of bytes 0..3, characters 2 to 5
// the alphabet's characters at the low 5 bits of bytes 4..7. Every slot is equally likely because v
// in the uneven tail of 2^32 is refused: -1 then, and the caller draws again (less than once in
// 2^22 draws). 0 with the code and its two NULs in out.
inline int code_in_slots(char out[CODE_LEN], const uint8_t random[SLOT_CODE_RANDOM], uint32_t first, uint32_t count) {
    const uint32_t v = get32(random);
    const uint32_t top = UINT32_MAX - (UINT32_MAX % count + 1) % count;   // the last v of whole rounds
    if (v > top) return -1;
    const uint32_t slot = first + v % count;
    for (int i = 0; i < CODE_LEN; i++) out[i] = 0;
    out[0] = CODE_ALPHABET[slot / 32];
    out[1] = CODE_ALPHABET[slot % 32];
    for (int i = 2; i < CODE_CHARS; i++) out[i] = CODE_ALPHABET[random[2 + i] & 31];
    return 0;
}

}   // namespace zan::protocol
