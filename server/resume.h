// RESUME_PAIR: a pair that a restarted server has forgotten comes back when both of its games ask
// for it with what their MATCHED gave them. Each ask waits in the waiting table, like a room, until
// the other side's ask of the same pair comes; the two then make a pair with the same session and
// sides, so the relay works again.
#pragma once

#include "datagram.h"
#include "tables.h"

// 1 when the RESUME_PAIR in d (a request, token not 0) may be handled: it names a session (not 0),
// a side (0 or 1) and a code that a MATCHED can carry (all zero, or a room code), and it is either the game's own waiting ask again or its source may try one
// more session (limit_resume). 0 when it is to be dropped without a reply and without any other
// effect (counted).
int resume_allowed(Datagram& d);

// Handles a RESUME_PAIR that resume_allowed let through, with the game's own waiting entry of kind
// RESUME_PAIR (nullptr when it has none): pairs it with the other side's waiting ask, or keeps it
// waiting with WAITING, or answers ERR_FULL.
void resume_pair(Waiter* own, Datagram& d);
