// The reference server library's entry points (reference_abi.h). The library holds a whole copy of
// the server's core, with its own file-scope state, on the linear walks of the tables: the fuzzers'
// reference, which runs each datagram before the server under test does.
#include "reference_abi.h"

#include <cstring>

#include "linear_tables.h"
#include "loop.h"

int zan_reference_begin(const ServerOptions* options, const uint8_t* manifest, int32_t manifest_len) {
    sOpt = *options;
    std::memcpy(sManifest, manifest, sizeof sManifest);
    sManifestLen = manifest_len;
    sTables = &LINEAR_TABLES;
    sStatPairs = sStatRelayed = sStatRefused = 0;
    return tables_reset();
}

int zan_reference_sources() {
    sReplyBudget = ReplyBudget{};
    return alloc_sources();
}

void zan_reference_datagram(const uint8_t* data, int n, const sockaddr_storage* from, int from_len) {
    handle_datagram(data, n, *from, from_len);
}

void zan_reference_tick(uint64_t* last_tick) { tick_if_due(last_tick); }

void zan_reference_view(ReferenceView* view) {
    view->tables = tables_view();
    view->sources = sSources;
    view->source_slots = sSourceSlots;
    view->drops = sLimitDrops;
}
