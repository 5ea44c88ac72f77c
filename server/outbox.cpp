// The one way out of the server's UDP socket, and the queue of a drain (see outbox.h).
#include "outbox.h"

#include <cstring>

using namespace zan::protocol;

// As many as one batch call sends; the copies' room holds that many of the largest replies.
constexpr int OUTBOX_SLOTS = SYS_BATCH_MAX;
constexpr size_t COPY_ROOM = size_t(OUTBOX_SLOTS) * MANIFEST_REPLY_MAX;

static SysSend sOut[OUTBOX_SLOTS];
static sockaddr_storage sOutTo[OUTBOX_SLOTS];
static uint8_t sCopies[COPY_ROOM];
static size_t sCopyUsed = 0;
static int sQueued = 0;
static bool sOpen = false;
static uintptr_t sInPlaceLo = 0, sInPlaceHi = 0;

// The verbose "send:" line of a send that failed with error number err.
static void send_failed(int err) { verbose_log("send: %s", sys_error_text(err)); }

// An address's length as sent: what its record holds, else 0 (no address, and the send fails).
static int32_t bounded(int32_t len, size_t room) { return len > 0 && size_t(len) <= room ? len : 0; }

void sendto_addr(const PeerAddress& to, const uint8_t* data, int n) {
    const int32_t len = bounded(to.addr_len, sizeof to.addr);
    if (outbox_take(&to.addr, len, data, n)) return;   // leaves with the drain's next flush
    if (sys_sendto(sSock, data, n, &to.addr, len) < 0) send_failed(sys_last_error());
}

void sendto_addr(const StoredPeer& to, const uint8_t* data, int n) {
    const int32_t len = bounded(to.addr_len, sizeof to.addr);
    if (outbox_take(to.addr, len, data, n)) return;
    sockaddr_storage addr{};
    std::memcpy(&addr, to.addr, size_t(len));
    if (sys_sendto(sSock, data, n, &addr, len) < 0) send_failed(sys_last_error());
}

void outbox_open(const uint8_t* in_place, size_t len) {
    sInPlaceLo = reinterpret_cast<uintptr_t>(in_place);
    sInPlaceHi = sInPlaceLo + len;
    sQueued = 0;
    sCopyUsed = 0;
    sOpen = true;
}

bool outbox_take(const void* to, int32_t to_len, const uint8_t* data, int n) {
    if (!sOpen || sOpt.verbose || n < 0 || size_t(n) > COPY_ROOM) return false;
    const uintptr_t at = reinterpret_cast<uintptr_t>(data);
    const bool in_place = at >= sInPlaceLo && at + size_t(n) <= sInPlaceHi;
    if (sQueued == OUTBOX_SLOTS || (!in_place && sCopyUsed + size_t(n) > COPY_ROOM)) outbox_flush();
    if (!in_place) {
        if (n > 0) std::memcpy(sCopies + sCopyUsed, data, size_t(n));
        data = sCopies + sCopyUsed;
        sCopyUsed += size_t(n);
    }
    std::memcpy(&sOutTo[sQueued], to, size_t(to_len));
    sOut[sQueued] = {data, n, &sOutTo[sQueued], to_len, 0};
    sQueued++;
    return true;
}

void outbox_flush() {
    if (sQueued > 0) {
        sys_send_batch(sSock, sOut, sQueued);
        for (int i = 0; i < sQueued; i++) {
            if (sOut[i].err != 0) send_failed(sOut[i].err);
        }
    }
    sQueued = 0;
    sCopyUsed = 0;
}

void outbox_close() {
    outbox_flush();
    sOpen = false;
}
