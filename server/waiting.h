// The handling of every request but GET_MANIFEST: rooms and their codes, joins, the quick-match
// queue, and the expiry of silent waiting games.
#pragma once

#include <cstdint>

#include "datagram.h"
#include "server.h"
#include "tables.h"

// Handles one protocol message of version 1 whose type is not GET_MANIFEST (12 to 1400 bytes; one
// without a whole request is ignored). Replies, pairs and releases as the request asks.
void handle_request(Datagram& d);

// Forgets every waiting game silent for strictly longer than the wait time-out at time stamp t.
void expire_waiters(uint64_t t);
