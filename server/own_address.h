// The server's own addresses, so that no request or relayed datagram is ever taken from the server
// itself: a forged sender that is this socket would make it answer or relay to itself.
#pragma once

#include "peer.h"
#include "platform/sys.h"

// The server's own socket addresses. bound is the address the socket is bound to; when it is a
// wildcard (0.0.0.0 or ::), host holds the host's own addresses (n of them) and every one of them,
// with the bound port, is the server's own, as is every loopback address and the unspecified address.
void set_own_addresses(const sockaddr_storage& bound, const sockaddr_storage* host, int n);
// 1 when a datagram from this peer came from (or a reply to it would go to) the server itself.
int is_own_address(const Peer& from);
// 1 when a datagram came from the very address it was sent to (dest, one of this host's; FAMILY_NONE
// when unknown) with the server's port: the server itself, at an address of the host that perhaps
// was not there at start.
int is_own_destination(const Peer& from, const Peer& dest);
