// The reference that a twin play runs beside the server under test: the same server on the tables'
// linear walks (linear_tables.h), stepped before it from the same random state. It comes in two
// builds, one linked in:
// - reference_twin.cpp (the ordinary suite): this process's own server, whose tables, counters and
//   source records are swapped for the reference's around each of its steps;
// - reference_library.cpp (the fuzzers): a second copy of the server with the linear walks, built
//   without the sanitizers and without coverage into a shared library whose only names are its
//   zan_reference_* entry points (reference_server.cpp). A step of the reference then costs what the
//   server's work costs, not what its instrumentation costs, and tells the fuzzer nothing, as a
//   judge should. Everything of that copy is its own (options, tables, counters, source records,
//   reply budget, metrics, the record of its sends); it shares only the rest of the fake platform
//   layer, whose random source the player looks at.
// The player rewinds the random source after each step of the reference (fake_random_mark).
#pragma once

#include <cstddef>
#include <cstdint>

#include "fake_sys.h"
#include "linear_tables.h"
#include "platform/sys.h"
#include "source_limits.h"

// In place of tables_reset: the server's tables and the reference's, empty, at the sizes of sOpt
// (which the player has set, with the manifest, before). Each draws the same hash keys. 0, or -1
// when out of memory.
int reference_begin();

// In place of alloc_sources: the server's source records and the reference's, empty, keyed alike,
// and both reply budgets full. 0, or -1 when out of memory.
int reference_sources();

// One datagram, or the loop's tick rule, on the reference.
void reference_datagram(const uint8_t* data, int n, const sockaddr_storage& from, int from_len);
void reference_tick(uint64_t* last_tick);

// What the reference sent in its last step, in order; fake_sent is the server under test's alone.
struct ReferenceSent {
    const FakeSend* sends;
    size_t count;
};
ReferenceSent reference_sent();

// The reference's tables, counters, source records and drop counts as they stand: the player compares
// them with the server's own, byte for byte, after each step.
struct ReferenceView {
    TablesView tables;
    const Source* sources;   // source_slots records; nullptr without the limits
    uint32_t source_slots;
    LimitDrops drops;
};
void reference_view(ReferenceView* view);

// After a twin play: the reference's source records are no longer looked at.
void reference_end();

// Before a play without the reference, after twin plays: the server's tables are its own again.
void reference_stop();
