// The reference server library's entry points (reference_abi.h) and its own record of its sends. The
// library holds a whole copy of the server's core, with its own file-scope state, on the linear walks
// of the tables: the fuzzers' reference, which runs each datagram before the server under test does.
#include "reference_abi.h"

#include <cstring>
#include <vector>

#include "fake_sys.h"
#include "linear_tables.h"
#include "loop.h"

// The library's sends, recorded here rather than by the fake platform's sys_sendto, which the
// server under test's sends go through: that one is built with AddressSanitizer to check the
// arguments the server hands it, and the same checks on the reference's identical sends judge
// nothing. Recorded alike (the bytes, the address's first to_len bytes and the rest zero, its
// length), failing alike while fake_send_fails, and kept with their buffers for the process's life.
namespace {

std::vector<FakeSend>& recorded() {
    static auto* sends = new std::vector<FakeSend>;
    return *sends;
}
size_t gSent = 0;   // of recorded(): the last step's

}   // namespace

int sys_sendto(zsock, const uint8_t* data, int n, const sockaddr_storage* to, int to_len) {
    if (fake_send_fails) return fake_send_failure();
    if (gSent == recorded().size()) recorded().emplace_back();
    FakeSend& s = recorded()[gSent++];
    s.to = sockaddr_storage{};   // a record used before
    fake_record_send(s, data, n, to, to_len);
    return n;
}

int sys_send_batch(zsock s, SysSend* slots, int n) {
    return fake_send_each(slots, n, [s](const uint8_t* data, int len, const sockaddr_storage* to, int to_len) {
        return sys_sendto(s, data, len, to, to_len);
    });
}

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
    gSent = 0;
    handle_datagram(data, n, *from, from_len);
}

void zan_reference_tick(uint64_t* last_tick) {
    gSent = 0;
    tick_if_due(last_tick);
}

void zan_reference_sent(ReferenceSent* sent) {
    sent->sends = recorded().data();
    sent->count = gSent;
}

void zan_reference_view(ReferenceView* view) {
    view->tables = tables_view();
    view->sources = sSources;
    view->source_slots = sSourceSlots;
    view->drops = sLimitDrops;
}
