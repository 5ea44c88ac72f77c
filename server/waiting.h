// The table of waiting games (rooms and quick-match requests) and the handling of every request but
// GET_MANIFEST.
#pragma once

#include <cstdint>

#include "server.h"
#include "wire.h"

struct Waiter {
    uint32_t    in_use;          // 1 while taken; a free entry is all zero bytes
    uint32_t    kind;            // OPEN_ROOM for a room, QUICK_MATCH for a quick-match request
    PeerAddress peer;            // the game's address as received
    uint32_t    token;           // the game's token, from the request that made the entry
    uint32_t    build_lo;        // build_id, request offset 12
    uint64_t    build_hi;        // build_id, request offset 16
    int64_t     created;         // now_ns when made; orders the quick-match queue
    int64_t     last_heard;      // now_ns when last heard; drives expiry
    Endpoint    local_ep;        // the request's local_ep, unchanged
    char        player_name[NAME_LEN];   // cleaned
    char        room_code[CODE_LEN];     // six code characters and two NULs; all zero for quick match
};

// The 32 characters of room codes: capitals without I and O, digits 2 to 9.
constexpr char CODE_ALPHABET[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// Handles one protocol request of version 1 whose type is not GET_MANIFEST: n bytes at req (12 to
// 1400) from `from`. Replies, pairs and releases as the request asks.
void handle_request(const uint8_t* req, int n, const PeerAddress& from);

// Forgets every waiting game silent for strictly longer than the wait time-out at time stamp t.
void expire_waiters(uint64_t t);
