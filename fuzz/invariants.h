// What must hold of the server's tables, counters and replies after every datagram and every tick,
// whatever arrived: the datagram fuzzer checks it after each step, and the unit test that replays the
// fuzzer's inputs checks it again. Each check returns nullptr, or a text naming the first fault.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server.h"

// The server's three counters at one moment; they only ever grow.
struct Counters {
    uint64_t pairs, relayed, refused;
};
Counters counters_now();
const char* check_counters(const Counters& before, const Counters& after);

// 1 when the two socket addresses are the same peer: family, port and address (IPv6 flow information
// and scope left out). Written apart from the server's own comparison, so that a test can use it as a
// judge of that one.
int same_peer(const sockaddr_storage& a, const sockaddr_storage& b);

// The socket address that a table entry keeps, in a sockaddr_storage whose other bytes are zero.
sockaddr_storage stored_addr(const StoredPeer& p);

// The tables at time stamp now (nanoseconds; no entry may be stamped later):
// - a free entry is all zero bytes; in_use is 0 or 1;
// - a taken waiting entry is a room (kind OPEN_ROOM, a code of six alphabet characters and two NULs)
//   or a quick-match request (kind QUICK_MATCH, an all-zero code), with a token that is not 0, an
//   IPv4 or IPv6 address and a cleaned name; only a quick-match request may be held back (flag 1);
// - no two taken waiting entries share a token and an address; no two rooms share a code;
// - a taken pair has a session that is not 0, the relay flag of the options, tokens that are not 0,
//   addresses, cleaned names, a code that is a room code or all zero, and per side a credit between 0
//   and the relay rate;
// - no more pairs are taken than were ever made, and no more bytes relayed by them than in all.
const char* check_tables(uint64_t now);

// One datagram the server sent in answer to a protocol message: WAITING (44 bytes), MATCHED (100),
// ERROR (80) or MANIFEST (14 + the manifest's length, the manifest's bytes unchanged), with the magic,
// version 1, zero reserved bytes, and fields in their ranges (sides, codes, error codes and texts).
const char* check_reply(const uint8_t* data, size_t n);
