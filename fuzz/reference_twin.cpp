// The reference in this process's own server (reference_side.h): the linear tables' copy of the tables
// and counters (twin_use), and its own source records, drop counts and reply budget, swapped in around
// each of its steps, so that each side counts only what it did itself; its sends are taken out of
// fake_sent after each step.
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "linear_tables.h"
#include "loop.h"
#include "reference_side.h"
#include "source_limits.h"

namespace {

Source* gRefSources = nullptr;   // nullptr: no limits in this play
LimitDrops gRefDrops = {};
ReplyBudget gRefBudget = {};
bool gTwinRunning = false;

// The reference's sends of its last step, kept for the process's life as the fake platform keeps its
// own: their buffers then serve every input. An input that allocates more than it frees is run once
// more by libFuzzer to look for a leak.
std::vector<FakeSend>& reference_sends() {
    static auto* sends = new std::vector<FakeSend>;
    return *sends;
}

// The reference's source records, all free: one block of `slots` records kept for the process's life
// and cleared for each input (the server's own table is kept and cleared the same way by
// alloc_sources), allocated again only when the size changes.
Source* reference_source_block(uint32_t slots) {
    static Source* block = nullptr;
    static uint32_t block_slots = 0;
    if (block == nullptr || block_slots != slots) {
        std::free(block);
        block = static_cast<Source*>(std::calloc(slots, sizeof(Source)));
        block_slots = block == nullptr ? 0 : slots;
        return block;
    }
    std::memset(block, 0, size_t(slots) * sizeof(Source));
    return block;
}

void swap_sources() {
    std::swap(sReplyBudget, gRefBudget);
    if (gRefSources == nullptr) return;
    std::swap(sSources, gRefSources);
    std::swap(sLimitDrops, gRefDrops);
}

// Runs one step of the reference with its tables, counters and source records in place.
template <class Step>
void as_reference(Step step) {
    fake_clear_sent();
    twin_use(Twin::REFERENCE);
    swap_sources();
    step();
    swap_sources();
    twin_use(Twin::INDEXED);
    reference_sends().swap(fake_sent);
    fake_clear_sent();
}

}   // namespace

int reference_begin() {
    gTwinRunning = true;
    return twin_start();
}

int reference_sources() {
    if (alloc_sources() != 0) return -1;
    sReplyBudget = ReplyBudget{};
    gRefBudget = ReplyBudget{};
    gRefDrops = LimitDrops{};
    gRefSources = nullptr;
    if (sSources == nullptr) return 0;
    gRefSources = reference_source_block(sSourceSlots);
    return gRefSources == nullptr ? -1 : 0;
}

void reference_datagram(const uint8_t* data, int n, const sockaddr_storage& from, int from_len) {
    as_reference([&] { handle_datagram(data, n, from, from_len); });
}

void reference_tick(uint64_t* last_tick) {
    as_reference([&] { tick_if_due(last_tick); });
}

ReferenceSent reference_sent() { return ReferenceSent{reference_sends().data(), reference_sends().size()}; }

void reference_view(ReferenceView* view) {
    view->tables = twin_view(Twin::REFERENCE);
    view->sources = gRefSources;
    view->source_slots = sSourceSlots;   // as many records as the server's
    view->drops = gRefDrops;
}

void reference_end() { gRefSources = nullptr; }

void reference_stop() {
    if (!gTwinRunning) return;
    gTwinRunning = false;
    twin_stop();
}
