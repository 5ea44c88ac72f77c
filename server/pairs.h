// The table of pairs, the relay between the two games of a pair and its token bucket.
#pragma once

#include <cstdint>

#include "server.h"
#include "wire.h"

struct Waiter;

struct Pair {
    uint32_t    in_use;                  // 1 while taken; a free entry is all zero bytes
    uint32_t    relay;                   // copy of sOpt.relay when the pair was made
    PeerAddress peer[2];                 // by side: 0 waited, 1 completed the pair
    uint32_t    token[2];
    uint32_t    session;                 // random, never 0
    Endpoint    public_ep[2];            // put_ep of peer, made at pairing
    Endpoint    local_ep[2];             // from each game's request, unchanged
    char        player_name[2][NAME_LEN];
    char        room_code[CODE_LEN];     // all zero for a quick match
    int64_t     last_activity;           // now_ns of the last activity; drives idle expiry
    int64_t     refill_time[2];          // now_ns up to which each side's credit has been topped up
    uint64_t    relayed[2];              // bytes relayed from each side
    uint64_t    dropped[2];              // bytes from each side dropped by the rate limit
    int64_t     credit[2];               // token bucket level, 0 to the relay rate
};

// Pairs the taken waiter w (side 0) with the newcomer (side 1) and sends both MATCHED, or answers the
// newcomer ERR_FULL and leaves w as it was. req holds the newcomer's request (at least 160 bytes).
void make_pair(Waiter& w, const PeerAddress& newcomer, uint32_t token, const uint8_t* req);

// The taken pair with this address on one of its sides, and the side; nullptr if none.
Pair* find_pair(const sockaddr* addr, int len, int* side);

// Ends the pair (verbose line with the reason), clearing the whole entry. Nobody is told.
void drop_pair(Pair& p, const char* reason);

// Forwards a game datagram (1 to 1400 bytes) from `from` to the other game of its pair, within the rate.
void relay_datagram(const uint8_t* data, int n, const sockaddr* from, int from_len);

// Ends every pair without activity for strictly longer than the pair time-out at time stamp t.
void expire_pairs(uint64_t t);
