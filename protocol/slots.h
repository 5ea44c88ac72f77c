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

}  // namespace zan::protocol
