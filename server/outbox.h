// Every datagram that leaves the UDP socket, a reply or a relayed one, goes through sendto_addr here.
// While the loop drains the socket it opens the outbox: every send is queued, and the queue leaves in
// batches when the loop flushes it after each receive batch, in the order the sends were made. A datagram that lies in the receive buffers (a relayed
// one) is sent from there without a copy, since those buffers are not received into again before
// the flush; any other (a reply built on the stack) is copied. The destination is copied too, as
// its table entry may be cleared by a later datagram of the same batch.
//
// Outside a drain, and in verbose mode (where a failed send's line must keep its place among the
// other lines), every send leaves at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server.h"

// Sends one datagram on sSock: queued while the outbox is open, else at once. A failure is dropped
// after a verbose "send:" line.
void sendto_addr(const PeerAddress& to, const uint8_t* data, int n);
void sendto_addr(const StoredPeer& to, const uint8_t* data, int n);

// Queues from now on; datagrams within the len bytes at `in_place` are not copied.
void outbox_open(const uint8_t* in_place, size_t len);

// Queues one datagram to the to_len bytes of a socket address at `to` (at most a sockaddr_storage)
// when the outbox is open and not in verbose mode: true. Otherwise false, and the caller sends it
// itself.
bool outbox_take(const void* to, int32_t to_len, const uint8_t* data, int n);

// Sends what is queued, in order; each failed send is reported as sendto_addr reports it.
void outbox_flush();

// Flushes, then sends at once again.
void outbox_close();
