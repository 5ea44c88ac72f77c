// The handling of every request but GET_MANIFEST: rooms and their codes, joins, the quick-match
// queue, and the expiry of silent waiting games.
#pragma once

#include <cstdint>

#include "server.h"
#include "tables.h"

// Handles one protocol request of version 1 whose type is not GET_MANIFEST: n bytes at req (12 to
// 1400) from `from`. Replies, pairs and releases as the request asks.
void handle_request(const uint8_t* req, int n, const PeerAddress& from);

// Forgets every waiting game silent for strictly longer than the wait time-out at time stamp t.
void expire_waiters(uint64_t t);
