// The record of one received datagram, made once by the loop as the datagram arrives and handed to
// whatever handles it: its bytes, its sender as the socket address that replies go to and as plain
// values, the one time stamp of its handling, the request parsed from it, and the way to its
// sender's source record. Nothing that handles it decodes the sender or reads the clock again.
#pragma once

#include <cstdint>

#include "protocol/protocol.h"
#include "server.h"
#include "source_limits.h"

struct Datagram {
    const uint8_t* data;          // its bytes, in the receive buffer while it is handled
    int n;                        // their count (0 to the receive buffer's size)
    PeerAddress from;             // the sender: where replies go, and its values
    uint64_t now;                 // now_ns when it came to be handled: every time stamp of its handling
    uint32_t token;               // a protocol message's token (the header's), else 0
    bool is_request;              // req holds its request: a protocol message of REQUEST_LEN or more
    zan::protocol::Request req;   // parse_request of it, where it is one
    SourceRef source;             // the sender's source, its record found at the first check needing it
};
