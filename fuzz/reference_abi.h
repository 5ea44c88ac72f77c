// The entry points of the reference server library (reference_server.cpp, a copy of the server on the
// tables' linear walks, built without instrumentation): the only names it exports
// (reference_server.map). Both sides are compiled from the same headers, so its records have the
// layouts of the server's own.
#pragma once

#include <cstdint>

#include "reference_side.h"
#include "server.h"
#include "source_limits.h"
#include "tables.h"

extern "C" {
// Takes the options and the manifest (MANIFEST_MAX bytes, of which manifest_len count), empties the
// counters and makes its tables (tables_reset, drawing its keys). 0, or -1 when out of memory.
int zan_reference_begin(const ServerOptions* options, const uint8_t* manifest, int32_t manifest_len);
// Its source records (alloc_sources, drawing their key) and its reply budget, anew. 0 or -1.
int zan_reference_sources();
void zan_reference_datagram(const uint8_t* data, int n, const sockaddr_storage* from, int from_len);
void zan_reference_tick(uint64_t* last_tick);
void zan_reference_view(ReferenceView* view);
// What its last datagram or tick sent (its own record, not fake_sent's).
void zan_reference_sent(ReferenceSent* sent);
}
