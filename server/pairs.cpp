// Making and ending pairs, and the relay of game datagrams between the two sides within a byte rate
// per side (a token bucket).
#include "pairs.h"

#include <cstring>

#include "metrics.h"
#include "outbox.h"
#include "source_limits.h"
#include "replies.h"

using namespace zan::protocol;

bool pair_up(Waiter& w, Datagram& d, int waiter_side, uint32_t session) {
    if (peer_eq(w.peer.value, d.from.value)) {
        // Never one address on both sides: each side's datagrams would be relayed back to itself,
        // which forged requests could aim at another server (a relay loop). w keeps waiting.
        sLimitDrops.same_address++;
        send_error(d, ERR_FULL, TEXT_FULL);
        return false;
    }
    if (!limit_pair(d.source, d.now)) {
        send_error(d, ERR_FULL, TEXT_FULL);   // this source's pairs for the minute are made
        return false;
    }
    const SourceRef waiter_source = source_ref(w.source);   // the address's, or the player's
    const int ws = waiter_side, ns = 1 - ws;
    const StoredPeer from = stored_peer(d.from);
    Pair* p = ws == 0 ? pair_take(PairKey{w.peer, from, d.now, &waiter_source, &d.source})
                      : pair_take(PairKey{from, w.peer, d.now, &d.source, &waiter_source});
    if (p == nullptr) {
        send_error(d, ERR_FULL, TEXT_FULL);   // w keeps waiting
        return false;
    }
    p->relay = uint32_t(sOpt.relay);

    p->token[ws] = w.token;
    p->local_ep[ws] = w.local_ep;
    std::memcpy(p->player_name[ws], w.player_name, NAME_LEN);
    p->public_ep[ws] = peer_endpoint(w.peer.value);

    p->token[ns] = d.req.token;
    p->local_ep[ns] = d.req.local_ep;
    p->public_ep[ns] = peer_endpoint(d.from.value);
    clean_name(p->player_name[ns], reinterpret_cast<const uint8_t*>(d.req.player_name));

    std::memcpy(p->room_code, w.room_code, CODE_LEN);
    const bool resumed = session != 0;
    while (session == 0) {   // 0 is never a session
        uint8_t r[4];
        draw_random(r, sizeof r);
        session = get32(r);
    }
    p->session = session;

    const int64_t t = int64_t(d.now);   // also the pair's first activity, which pair_take set
    for (int s = 0; s < 2; s++) {
        p->refill_time[s] = t;
        p->credit[s] = int64_t(sOpt.relay_rate);   // a full bucket
    }
    limit_pair_made(waiter_source, d.source, d.now);
    waiter_release(w);
    sStatPairs++;

    if (sOpt.verbose) {   // addresses are only rendered for the line
        char a[80], b[80];
        peer_text(p->peer[0].value, a, sizeof a);
        peer_text(p->peer[1].value, b, sizeof b);
        const bool room = p->room_code[0] != 0;
        verbose_log("%s %s and %s (session %08x%s%s)", resumed ? "resumed" : "paired", a, b, unsigned(p->session),
                    room ? ", room " : ", quick match", room ? p->room_code : "");
    }
    send_match(*p, 0);   // side 0 hears first
    send_match(*p, 1);
    return true;
}

void make_pair(Waiter& w, Datagram& d) { pair_up(w, d, 0, 0); }

void drop_pair(Pair& p, const char* reason) {
    verbose_log("pair %08x ended (%s): relayed %llu / %llu bytes, dropped %llu / %llu", unsigned(p.session), reason,
                (unsigned long long)p.relayed[0], (unsigned long long)p.relayed[1], (unsigned long long)p.dropped[0],
                (unsigned long long)p.dropped[1]);
    pair_release(p);   // nobody is told
}

// Tops up side s's bucket at time t (nanoseconds). The bucket gains rate bytes per second, in whole
// bytes, and holds at most rate bytes. refill_time moves on only by the time that the whole bytes
// added paid for, so the fraction of a byte that one datagram's gap earns is kept for the next: a
// side that sends more often than once per 10^9 / rate ns still earns its rate. A full bucket keeps
// nothing back, so a pause never saves up a burst beyond the cap.
static void top_up(Pair& p, int s, uint64_t t) {
    const uint64_t rate = sOpt.relay_rate;
    const uint64_t since = uint64_t(p.refill_time[s]);
    const uint64_t elapsed = t > since ? t - since : 0;
    if (elapsed >= NS_PER_S) {   // a second or more refills any bucket: rate is the cap
        p.credit[s] = int64_t(rate);
        p.refill_time[s] = int64_t(t);
        return;
    }
    // elapsed < 10^9 and rate < 2^32, so the product stays below 2^62.
    const uint64_t add = elapsed * rate / NS_PER_S;
    if (uint64_t(p.credit[s]) + add >= rate) {
        p.credit[s] = int64_t(rate);
        p.refill_time[s] = int64_t(t);
        return;
    }
    p.credit[s] += int64_t(add);
    // The time that add bytes cost, rounded up: never more than elapsed, and the side never gets
    // ahead of its rate.
    p.refill_time[s] = int64_t(since + (add * NS_PER_S + rate - 1) / rate);
}

int relay_cost(int n, const Peer& from) {
    // IPv4 (also mapped into IPv6: it travels as IPv4) has a 20-byte header, IPv6 a 40-byte one.
    const int headers = peer_unmapped(from).family == FAMILY_IPV4 ? RELAY_HEADERS_V4 : RELAY_HEADERS_V6;
    return n > headers ? n : headers;
}

void relay_datagram(Datagram& d) {
    const int n = d.n;
    int s = 0;
    Pair* p = find_pair(d.from.value, &s);
    if (p == nullptr || !p->relay) {   // not a paired game, or no relay: dropped without a word
        count_ignored(p == nullptr ? IGNORED_NO_PAIR : IGNORED_RELAY_OFF);
        return;
    }
    const uint64_t t = d.now;
    top_up(*p, s, t);
    const int cost = relay_cost(n, d.from.value);
    if (p->credit[s] < cost) {
        p->dropped[s] += uint64_t(n);   // charged nothing; activity not renewed
        count_rate_dropped(n);
        return;
    }
    p->credit[s] -= cost;
    p->relayed[s] += uint64_t(n);
    sStatRelayed += uint64_t(n);
    count_relayed();
    pair_touch(*p, int64_t(t));
    sendto_addr(p->peer[1 - s], d.data, n);
}

void expire_pairs(uint64_t t) {
    const uint64_t limit = uint64_t(sOpt.pair_timeout) * NS_PER_S;
    for (int32_t i = 0; i < sOpt.max_pairs; i++) {
        Pair& p = sPair[i];
        if (!p.in_use || t - uint64_t(p.last_activity) <= limit) continue;   // exactly the time-out is kept
        count_pair_end(PAIR_END_IDLE);
        drop_pair(p, "idle");
    }
}
