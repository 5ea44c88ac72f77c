// The road by which the server's replies and relayed datagrams leave: the socket address turned into
// the protocol's Endpoint, and the sends of each reply built from a table entry.
#pragma once

#include <cstdint>

#include "protocol/protocol.h"
#include "server.h"

struct Waiter;
struct Pair;

// Fills ep from a socket address: all zero, then family, port (host order, written little-endian)
// and address bytes for IPv4 and IPv6; other families leave it all zero.
void put_ep(zan::protocol::Endpoint& ep, const sockaddr* addr);

// Sends one datagram on sSock (during a drain through the outbox, see outbox.h); a failure is dropped
// after a verbose "send:" line.
void sendto_addr(const PeerAddress& to, const uint8_t* data, int n);

// The verbose "send:" line of a send that failed with error number err.
void send_failed(int err);

// ERROR to `to`, counted in sStatRefused whether or not the send succeeded; not sent (nor counted
// there) when the limit on ERRORs to that source holds it back.
void send_error(const PeerAddress& to, uint32_t token, uint8_t code, const char* text);
// WAITING to the waiter's peer.
void send_wait(const Waiter& w, uint32_t position);
// MATCHED to side `side` (0 or 1) of the pair.
void send_match(const Pair& p, int side);
