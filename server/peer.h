// A game's address as plain values: family, port and address bytes, decoded once from the socket
// address that a datagram came from. What makes two addresses the same peer, the keyed hash that the
// tables index them by, their text and their Endpoint are all worked out from these values here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/sys.h"
#include "protocol/protocol.h"

struct Peer {
    uint8_t family;                                   // FAMILY_IPV4 or FAMILY_IPV6; FAMILY_NONE for any other family
                                                      // or an address cut short, which is no peer at all
    uint16_t port;                                    // host order
    uint8_t address[zan::protocol::EP_ADDRESS_LEN];   // network order; IPv4 in the first 4 bytes, the rest zero
};

// The values of a socket address of len bytes: IPv4 and IPv6 (flow information and scope left out),
// every other family and every address shorter than its family's record FAMILY_NONE, all zero.
Peer peer_of(const sockaddr_storage& addr, int len);

// The same peer: the same family (IPv4 or IPv6), port and address. FAMILY_NONE is nobody's equal,
// not even its own, so that such an address never finds an entry of the tables.
bool peer_eq(const Peer& a, const Peer& b);

// A keyed hash of what peer_eq compares (the top 32 bits of k0 + sum of k[i+1] * word[i] modulo
// 2^64), so that nobody can choose addresses that collide without the key.
constexpr int PEER_HASH_KEYS = 7;   // family, port and four address words, plus k0
uint32_t peer_hash(const Peer& p, const uint64_t (&key)[PEER_HASH_KEYS]);

// The protocol's Endpoint record of the peer: family, port and address; all zero for FAMILY_NONE.
zan::protocol::Endpoint peer_endpoint(const Peer& p);

// The text "a.b.c.d:port" or "[v6]:port" ("?:0" for FAMILY_NONE) into out (size bytes with its NUL).
// Returns what snprintf returns: the full length, even when out was too small.
int peer_text(const Peer& p, char* out, size_t size);

// The peer as its source is known: an IPv4 address mapped into IPv6 (::ffff:a.b.c.d, as a dual-stack
// socket reports IPv4 peers) becomes that IPv4 address; anything else is returned unchanged.
Peer peer_unmapped(const Peer& p);
