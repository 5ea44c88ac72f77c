// The sends of every reply (see replies.h).
#include "replies.h"

#include <cstring>

#include "cookies.h"
#include "metrics.h"
#include "outbox.h"
#include "source_limits.h"
#include "tables.h"

using namespace zan::protocol;

void send_error(Datagram& d, uint8_t code, const char* text) {
    // With cookies always, nothing larger than its request goes to an address that has not proved
    // itself: the version probe's ERROR among them. This comes before the limits, so that an ERROR
    // never sent charges neither its source nor the server's budget: a flood of forged probes would
    // otherwise spend the budget that honest games' ERRORs need.
    if (sOpt.cookies == COOKIES_ALWAYS && d.n < ERROR_LEN) {
        count_ignored(IGNORED_UNPROVEN);
        return;
    }
    // An ERROR may be larger than its request and its address forged: a few a second per source,
    // and no more than the server's budget over all of them.
    if (!limit_error(d.source, d.now) || !limit_reply_budget(ERROR_LEN, d.now)) return;
    uint8_t out[ERROR_LEN];
    sendto_addr(d.from, out, build_error(out, d.token, code, text));
    sStatRefused++;   // a refused request counts whether or not its ERROR got out
    count_refused(code);
}

void send_wait(const Waiter& w, uint32_t position) {
    WaitingReply r;
    r.token = w.token;
    std::memcpy(r.room_code, w.room_code, CODE_LEN);
    r.position = position;
    r.public_ep = peer_endpoint(w.peer.value);
    uint8_t out[WAITING_LEN];
    sendto_addr(w.peer, out, build_wait(out, r));
}

void send_match(const Pair& p, int side) {
    const int other = 1 - side;
    MatchedReply m;
    m.token = p.token[side];
    m.side = uint8_t(side);
    m.relay = uint8_t(p.relay);
    m.session = p.session;
    m.public_ep = p.public_ep[other];
    m.local_ep = p.local_ep[other];
    std::memcpy(m.player_name, p.player_name[other], NAME_LEN);
    std::memcpy(m.room_code, p.room_code, CODE_LEN);
    uint8_t out[MATCHED_LEN];
    sendto_addr(p.peer[side], out, build_match(out, m));
}
