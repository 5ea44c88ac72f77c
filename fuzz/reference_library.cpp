// The reference as a library of its own (reference_side.h, reference_abi.h): its steps run in a copy
// of the server without instrumentation, which draws from this process's fake platform layer and
// records its sends itself.
#include "fake_sys.h"
#include "reference_abi.h"
#include "reference_side.h"

namespace {

// Runs a draw of the reference's and rewinds the random source, so that the server under test then
// draws the same bytes.
template <class Draw>
int drawn_alike(Draw draw) {
    const FakeRandomMark start = fake_random_mark();
    const int result = draw();
    fake_random_rewind(start);
    return result;
}

}   // namespace

int reference_begin() {
    const int reference = drawn_alike([] { return zan_reference_begin(&sOpt, sManifest, sManifestLen); });
    sTables = &INDEXED_TABLES;
    return tables_reset() == 0 && reference == 0 ? 0 : -1;
}

int reference_sources() {
    const int reference = drawn_alike([] { return zan_reference_sources(); });
    sReplyBudget = ReplyBudget{};
    return alloc_sources() == 0 && reference == 0 ? 0 : -1;
}

void reference_datagram(const uint8_t* data, int n, const sockaddr_storage& from, int from_len) {
    zan_reference_datagram(data, n, &from, from_len);
}

void reference_tick(uint64_t* last_tick) { zan_reference_tick(last_tick); }

ReferenceSent reference_sent() {
    ReferenceSent sent{};
    zan_reference_sent(&sent);
    return sent;
}

void reference_view(ReferenceView* view) { zan_reference_view(view); }

void reference_end() {}

void reference_stop() {}
