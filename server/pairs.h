// Making and ending pairs, and the relay between the two games of a pair with its token bucket.
#pragma once

#include <cstdint>

#include "datagram.h"
#include "server.h"
#include "tables.h"

// Pairs the taken waiter w, at side waiter_side, with the sender of the request d at the other side
// and sends both MATCHED (side 0 first): under a session drawn here when session is 0, or under the
// session that both games bring to a pair made again. Otherwise answers the sender ERR_FULL, leaves
// w as it was and returns false.
bool pair_up(Waiter& w, Datagram& d, int waiter_side, uint32_t session);

// A new pair: the waiter w at side 0, the sender of d at side 1.
void make_pair(Waiter& w, Datagram& d);

// Ends the pair (verbose line with the reason), clearing the whole entry. Nobody is told.
void drop_pair(Pair& p, const char* reason);

// What a relayed datagram costs its side's bucket: its bytes, and at least what the IP and UDP
// headers that carry it cost on the wire, so that tiny datagrams pay for their number and a loop of
// 1-byte datagrams between servers drains the bucket as a loop of large ones does. A game's own
// datagrams, larger than that, cost their bytes alone, as before.
constexpr int RELAY_HEADERS_V4 = 20 + 8;
constexpr int RELAY_HEADERS_V6 = 40 + 8;
int relay_cost(int n, const Peer& from);

// Forwards a game datagram (1 to 1400 bytes) to the other game of its sender's pair, within the
// rate, each datagram charged relay_cost.
void relay_datagram(Datagram& d);

// Ends every pair without activity for strictly longer than the pair time-out at time stamp t.
void expire_pairs(uint64_t t);
