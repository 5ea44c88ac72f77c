// Making and ending pairs, and the relay between the two games of a pair with its token bucket.
#pragma once

#include <cstdint>

#include "server.h"
#include "tables.h"

// Pairs the taken waiter w (side 0) with the newcomer (side 1) and sends both MATCHED, or answers the
// newcomer ERR_FULL and leaves w as it was. req holds the newcomer's request (at least 160 bytes).
void make_pair(Waiter& w, const PeerAddress& newcomer, uint32_t token, const uint8_t* req);

// Ends the pair (verbose line with the reason), clearing the whole entry. Nobody is told.
void drop_pair(Pair& p, const char* reason);

// Forwards a game datagram (1 to 1400 bytes) from `from` to the other game of its pair, within the rate.
void relay_datagram(const uint8_t* data, int n, const sockaddr* from, int from_len);

// Ends every pair without activity for strictly longer than the pair time-out at time stamp t.
void expire_pairs(uint64_t t);
