// Routing through a fleet's directory: which instance of zan-server each request of a pairing goes
// to. Without a directory every request goes to the configured server, as it always did. With one
// (from a verified manifest, directory.h):
//   - JOIN_ROOM goes to the owner of the code's slot (instance 0 when the code has no slot);
//   - OPEN_ROOM to an instance drawn at random, and to another one after ERR_FULL or after
//     ROUTE_SILENT_TRIES requests in a row without an answer;
//   - QUICK_MATCH to the owner of quick_match_slot(build, bucket, attempt), with the bucket drawn once
//     per pairing from the build's buckets and the attempt raised by one after ERR_FULL or
//     ROUTE_SILENT_TRIES unanswered requests, so that every game of a build moves the same way;
//   - everything of the pair (reminders, LEAVE, the relay) to the instance that sent MATCHED, which
//     is the one the pairing's requests went to last, since replies are taken from it alone.
// The session keeps the chosen instance in its `server` field; the manifest fetch and the probe keep
// going to the configured server (`bootstrap`).
#pragma once

#include <cstdint>

#include "directory.h"

namespace zan::client {

struct Session;

constexpr uint32_t ROUTE_SILENT_TRIES = 3;   // unanswered requests in a row that move a pairing on
constexpr uint32_t ROUTE_FAST_MOVES = 4;     // moves after ERR_FULL that go at once and without BUSY

struct Router {
    bool on;          // a directory is in use
    bool wanted;      // the manifest being fetched is to bring a directory (zan_use_directory)
    uint64_t epoch;   // the epoch of the directory in use, or of the last one taken
    Directory dir;
    uint32_t instance;   // the instance the pairing's requests go to
    uint32_t bucket;     // QUICK_MATCH: drawn once per pairing
    uint32_t attempt;    // QUICK_MATCH: raised on each move
    uint32_t moves;      // moves of this pairing after ERR_FULL
};

// Takes the verified body of a manifest (n bytes) as the session's directory. ZAN_OK; ZAN_E_ARGUMENT
// when a directory line is malformed or the instances are not of the server's address family;
// ZAN_E_STATE when its epoch is below the one in use. A body without zan.host lines ends routing:
// one server again, the configured one. A pairing under way keeps its instance.
int route_take_directory(Session* s, const uint8_t* body, int n);

// At the start of a pairing: picks its first instance into s->server. ZAN_OK, or ZAN_E_RANDOM.
int route_begin(Session* s, uint8_t kind, const char* code);

// After ERR_FULL while matching: true when the request has moved to another instance and goes there
// at once (the first ROUTE_FAST_MOVES times); false when the caller should wait and tell BUSY as
// without a directory (the request has moved all the same when there is a directory).
bool route_after_full(Session* s, uint64_t now);

// After a request was sent: moves an OPEN_ROOM or QUICK_MATCH on when ROUTE_SILENT_TRIES requests in
// a row have gone unanswered.
void route_after_send(Session* s, uint64_t now);

}   // namespace zan::client
