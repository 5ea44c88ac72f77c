// The server's replies: each one built from a table entry or from the datagram it answers, and
// sent through the outbox.
#pragma once

#include <cstdint>

#include "datagram.h"
#include "protocol/protocol.h"
#include "server.h"

struct Waiter;
struct Pair;

// ERROR with the datagram's token to its sender, counted in sStatRefused whether or not the send
// succeeded; not sent (nor counted there) when the limit on ERRORs to that source holds it back.
void send_error(Datagram& d, uint8_t code, const char* text);
// WAITING to the waiter's peer.
void send_wait(const Waiter& w, uint32_t position);
// MATCHED to side `side` (0 or 1) of the pair.
void send_match(const Pair& p, int side);
