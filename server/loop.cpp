// The event loop and the classification of received datagrams.
#include "loop.h"

#include <algorithm>
#include <cstring>

#include "cookies.h"
#include "manifest.h"
#include "metrics.h"
#include "outbox.h"
#include "own_address.h"
#include "pairs.h"
#include "source_limits.h"
#include "tickets.h"
#include "waiting.h"
#include "replies.h"

using namespace zan::protocol;

// Every datagram is received into one of these buffers, a batch at a time, and handled in place.
static uint8_t sRecvBuf[SYS_BATCH_MAX][RECV_BUF_LEN];
static SysRecv sRecvSlot[SYS_BATCH_MAX];

// Answers a GET_MANIFEST: too short for the largest reply is ignored; otherwise the MANIFEST, or
// ERR_NO_MANIFEST when none is held. The token is not tested.
static void answer_manifest(Datagram& d) {
    if (d.n < GET_MANIFEST_MIN) {
        count_ignored(IGNORED_SHORT_REQUEST);
        return;
    }
    if (sManifestLen == 0) {
        send_error(d, ERR_NO_MANIFEST, TEXT_NO_MANIFEST);
        return;
    }
    uint8_t out[MANIFEST_REPLY_MAX];
    sendto_addr(d.from, out, build_manifest(out, d.token, sManifest, sManifestLen));
}

Datagram datagram_of(const uint8_t* data, int n, const sockaddr_storage& from, int from_len, uint64_t now) {
    Datagram d;
    d.data = data;
    d.n = n;
    std::memcpy(&d.from.addr, &from, sizeof d.from.addr);
    d.from.addr_len = from_len;
    d.from.value = peer_of(from, from_len);
    d.now = now;
    d.token = 0;
    d.is_request = false;
    if (n > 0 && n <= DATAGRAM_MAX && is_message(data, n)) {
        d.token = get32(data + AT_TOKEN);
        d.is_request = parse_request(data, n, &d.req) == 0;
    }
    d.source = source_ref(d.from.value);
    return d;
}

void handle_datagram(Datagram& d) {
    if (d.n > DATAGRAM_MAX || d.n <= 0) {
        count_ignored(d.n > DATAGRAM_MAX ? IGNORED_TOO_LONG : IGNORED_EMPTY);
        return;
    }
    if (is_own_address(d.from.value)) {
        // Forged: this socket never sends to itself. A reply or a relay would come back here.
        sLimitDrops.own_address++;
        return;
    }
    if (!is_message(d.data, d.n)) {
        // A game datagram, even one of 4 to 11 bytes that starts with the magic.
        relay_datagram(d);
        return;
    }
    if (d.data[AT_VERSION] != PROTOCOL_VERSION) {
        // Whatever the type, the length and the token (0 included).
        send_error(d, ERR_BAD_REQUEST, TEXT_OTHER_VERSION);
        return;
    }
    count_request(d.data[AT_TYPE]);
    if (d.data[AT_TYPE] == GET_MANIFEST) {
        answer_manifest(d);
        return;
    }
    handle_request(d);
}

void handle_datagram(const uint8_t* data, int n, const sockaddr_storage& from, int from_len) {
    Datagram d = datagram_of(data, n, from, from_len, now_ns());
    handle_datagram(d);
}

int drain() {
    const uint64_t start = now_ns();
    int received = 0;
    bool cut = true;   // until the queue is found empty or the socket failing: a bound ended it
    outbox_open(&sRecvBuf[0][0], sizeof sRecvBuf);
    while (received < DRAIN_MAX) {
        // No batch reaches past the next look at the clock or the count bound, so the drain ends after
        // the same datagrams as it would receiving one at a time.
        const int want =
            std::min({SYS_BATCH_MAX, DRAIN_CLOCK_EVERY - received % DRAIN_CLOCK_EVERY, DRAIN_MAX - received});
        for (int i = 0; i < want; i++) {
            sRecvSlot[i].data = sRecvBuf[i];
            sRecvSlot[i].cap = RECV_BUF_LEN;
        }
        // Nothing queued now ends the drain, and so does a failure of the socket: the next turn waits
        // and receives again, and the loop goes on. A receive that gave no datagram but left the
        // queue usable is skipped; it counts towards the bounds as a datagram does, so that a stream
        // of them cannot hold the drain either.
        const int got = sys_recv_batch(sSock, sRecvSlot, want);
        if (got == RECV_NOTHING || got == RECV_FAILED) {
            cut = false;
            break;
        }
        // What the system lost comes with the newest datagram, and holds for the batch it came in.
        if (got > 0) load_batch(got, sRecvSlot[got - 1].lost, now_ns());
        for (int i = 0; i < got; i++) {
            const SysRecv& r = sRecvSlot[i];
            Datagram d = datagram_of(r.data, r.len, r.from, r.from_len, now_ns());
            if (is_own_destination(d.from.value, peer_of(r.dest, r.dest_len))) {
                sLimitDrops.own_address++;   // sent from the address it came to, with our port: forged
                continue;
            }
            handle_datagram(d);
        }
        received += got > 0 ? got : 1;
        outbox_flush();   // the replies and relayed datagrams leave before the buffers are reused
        if (received % DRAIN_CLOCK_EVERY == 0 && now_ns() - start > DRAIN_MAX_NS) break;
    }
    outbox_close();
    load_drain_end(cut, start, now_ns());
    return received;
}

void tick_if_due(uint64_t* last_tick) {
    if (now_ns() - *last_tick <= TICK_NS) return;   // exactly TICK_NS is not enough
    const uint64_t t = now_ns();
    wall_clock_set(t, sys_wall_ns());   // the datagrams until the next tick take their Unix time from here
    expire_waiters(t);
    expire_pairs(t);
    const bool asked = sReload.exchange(0) != 0;   // one reload signal reads every file again
    reload_manifest_if_changed(asked);
    reload_ticket_keys_if_changed(asked);
    if (drain_done() != 0) {
        verbose_log("drained: no waiting game and no pair left, stopping");
        sStop.store(1);
    }
    *last_tick = now_ns();
}

void loop_turn(uint64_t* last_tick) {
    static bool drain_told = false;   // the drain's verbose line, once
    if (sDrain.load() != 0 && !drain_told) {
        drain_told = true;
        verbose_log("draining: new rooms and quick matches are refused; stopping once nothing is left");
    }
    WaitItem items[1 + METRICS_WAIT_MAX];
    items[0].s = sSock;
    items[0].write = 0;
    const int n = 1 + metrics_wait_items(items + 1);
    sys_wait_any(items, n, WAIT_MS);   // data, time-out or error: the turn goes on alike
    drain();
    if (metrics_socket() != BAD_SOCK) metrics_serve(now_ns());
    tick_if_due(last_tick);
}

void run_loop() {
    uint64_t last_tick = 0;
    while (sStop.load() == 0) loop_turn(&last_tick);
}
