// The client's state machine (session.h): requests and their schedule, replies, the handshake,
// the path in use, keepalives, silence, the manifest and the probe.
#include "session.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "manifest_check.h"

#if defined(__GNUC__)
#define ZAN_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define ZAN_PRINTF(fmt, args)
#endif

using namespace zan::protocol;

namespace zan::client {

// ---- Small helpers ---------------------------------------------------------------------------------

static uint64_t clamp_now(Session* s, uint64_t now) {
    if (now < s->last_now) now = s->last_now;   // a clock that steps back counts as standing still
    s->last_now = now;
    return now;
}

static bool paired(const Session* s) {
    return s->stage == Stage::connecting || s->stage == Stage::direct || s->stage == Stage::relay;
}

// The wait before repeating a request that has gone unanswered this many times: first_repeat_ms,
// doubling each time, never more than the configured repeat time; once answered, the repeat time.
static uint64_t repeat_delay(const Session* s, uint32_t unanswered, bool answered) {
    const uint64_t most = s->cfg.repeat_ms;
    if (answered) return most;
    const uint32_t doublings = unanswered > 0 ? unanswered - 1 : 0;
    const uint64_t d = uint64_t(s->cfg.first_repeat_ms) << (doublings < 16 ? doublings : 16);
    return d < most ? d : most;
}

static int draw(Session* s, void* out, size_t n) { return s->tx.random(s->tx.ctx, out, n); }

// A token that is not 0 and not one of the tokens in use, so that every reply names its request.
static int draw_token(Session* s, uint32_t* out) {
    for (int tries = 0; tries < 8; tries++) {
        uint8_t b[4];
        if (draw(s, b, sizeof b) != 0) return -1;
        const uint32_t t = get32(b);
        if (t != 0 && t != s->m.token && t != s->manifest.token && t != s->probe.token) {
            *out = t;
            return 0;
        }
    }
    return -1;   // a source that keeps repeating itself is no random source
}

static int draw_nonce(Session* s, uint64_t* out) {
    for (int tries = 0; tries < 8; tries++) {
        uint8_t b[8];
        if (draw(s, b, sizeof b) != 0) return -1;
        *out = get64(b);
        if (*out != 0) return 0;   // 0 is the echo of "no nonce heard yet"
    }
    return -1;
}

static bool send_to(Session* s, const NetAddr& to, const uint8_t* d, int n) {
    return s->tx.send(s->tx.ctx, to, d, n) == n;
}

// An Endpoint's address for this socket's family. A server that listens on IPv6 for both families
// sees an IPv4 game as ::ffff:a.b.c.d; to an IPv4 socket that is a.b.c.d.
static NetAddr addr_of(const Session* s, const EndpointValue& v) {
    NetAddr a;
    std::memset(&a, 0, sizeof a);
    a.family = v.family;
    a.port = v.port;
    std::memcpy(a.addr, v.address, v.family == FAMILY_IPV4 ? 4 : 16);
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (v.family == FAMILY_IPV6 && s->server.family == FAMILY_IPV4 && std::memcmp(v.address, mapped, 12) == 0) {
        a.family = FAMILY_IPV4;
        std::memmove(a.addr, a.addr + 12, 4);
        std::memset(a.addr + 4, 0, 12);
    }
    return a;
}

// The partner's endpoint as an address this socket can send to: the server's family, a port, an
// address that is not all zero and is not the server itself.
static bool usable(const Session* s, const Endpoint& ep, NetAddr* out) {
    EndpointValue v;
    if (endpoint_decode(ep, &v) != 0 || v.port == 0) return false;
    const NetAddr a = addr_of(s, v);
    if (a.family != s->server.family) return false;
    bool any = false;
    for (uint8_t byte : a.addr) any = any || byte != 0;
    if (!any || net_addr_eq(a, s->server)) return false;
    *out = a;
    return true;
}

// ---- Events ------------------------------------------------------------------------------------

// A cleared slot at the end of the queue, or nullptr when the event has no room (counted as lost).
// Game datagrams leave EVENT_RESERVE slots free, so that a flood of them never crowds out the news
// that the partner is gone.
static zan_event* push_event(Session* s, int32_t type) {
    const int limit = type == ZAN_EVENT_DATAGRAM ? s->event_cap - EVENT_RESERVE : s->event_cap;
    if (s->event_count >= limit) {
        s->events_lost++;
        return nullptr;
    }
    zan_event* ev = &s->events[(s->event_head + s->event_count) % s->event_cap];
    s->event_count++;
    std::memset(ev, 0, offsetof(zan_event, data));   // data is written only for the bytes it carries
    ev->type = type;
    return ev;
}

static void copy_text(char* dst, size_t cap, const char* src, size_t src_cap) {
    size_t i = 0;
    for (; i + 1 < cap && i < src_cap && src[i] != '\0'; i++) dst[i] = src[i];
    dst[i] = '\0';
}

// One line to the game's log, when it has one that takes lines of this level.
static void say(const Session* s, int32_t level, const char* fmt, ...) ZAN_PRINTF(3, 4);
static void say(const Session* s, int32_t level, const char* fmt, ...) {
    if (!s->log || level > s->log_level) return;
    char line[160];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    s->log(s->log_ctx, level, line);
}

// A frame dropped because its tag failed, or it had none on a tagging pair: counted, and told to the
// log at the 1st, 10th, 100th, ... so that a flood cannot flood the log as well.
static void note_forged(Session* s) {
    const uint64_t n = ++s->p.forged;
    uint64_t power = 1;
    while (power < n && power <= UINT64_MAX / 10) power *= 10;
    if (power == n) say(s, ZAN_LOG_WARNING, "%llu frames dropped whose tag did not verify", (unsigned long long)n);
}

static void event_text(Session* s, int32_t type, int32_t code, const char* text, size_t text_cap) {
    zan_event* ev = push_event(s, type);
    if (!ev) return;
    ev->code = code;
    copy_text(ev->text, sizeof ev->text, text, text_cap);
}

// ---- Requests ----------------------------------------------------------------------------------

// A request of this game's pairing: its token, builds, local endpoint, name and the server's cookie,
// and the studio ticket in the requests that take a table entry (LEAVE and the reminder need none).
static Request game_request(const Session* s, uint8_t type) {
    Request r;
    std::memset(&r, 0, sizeof r);
    r.type = type;
    r.token = s->m.token;
    r.build_lo = s->cfg.build_lo;
    r.build_hi = s->cfg.build_hi;
    r.local_ep = s->local_ep;
    std::memcpy(r.player_name, s->cfg.player_name, NAME_LEN);
    std::memcpy(r.cookie, s->cookie, COOKIE_BYTES);
    if (type == OPEN_ROOM || type == JOIN_ROOM || type == QUICK_MATCH || type == RESUME_PAIR)
        std::memcpy(r.ticket, s->ticket, TICKET_LEN);
    return r;
}

static void send_to_server(Session* s, const Request& r) {
    uint8_t out[REQUEST_LEN];
    const int n = build_request(out, int(sizeof out), r);
    if (n > 0) send_to(s, s->server, out, n);
}

static void send_request(Session* s, uint8_t type) {
    Request r = game_request(s, type);
    if (type == JOIN_ROOM) std::memcpy(r.room_code, s->m.join_code, CODE_LEN);
    send_to_server(s, r);
    say(s, ZAN_LOG_DEBUG, "request of type %u sent", unsigned(type));
}

static void send_get_manifest(Session* s) {
    Request r;
    std::memset(&r, 0, sizeof r);
    r.type = GET_MANIFEST;
    r.token = s->manifest.token;
    uint8_t out[GET_MANIFEST_MIN];
    const int n = build_request(out, int(sizeof out), r);
    if (n > 0) send_to(s, s->bootstrap, out, n);
}

static void send_probe(Session* s) {
    uint8_t out[MESSAGE_MIN];
    const int n = build_version_probe(out, s->probe.token);
    send_to(s, s->bootstrap, out, n);
}

// ---- The pair ----------------------------------------------------------------------------------

// A frame to the partner, straight or through the server, counted by path.
static bool send_frame(Session* s, const NetAddr& to, const uint8_t* d, int n) {
    PathCounters& c = net_addr_eq(to, s->server) ? s->p.relay_count : s->p.direct_count;
    c.sent++;
    c.sent_bytes += uint64_t(n);
    return send_to(s, to, d, n);
}

// The tag into the last FRAME_TAG_LEN bytes of a tagged frame of n bytes, and its sequence number used.
static void seal(Session* s, uint8_t* d, int n) {
    frame_tag(s->p.key, s->p.side, d, n - FRAME_TAG_LEN, d + n - FRAME_TAG_LEN);
    s->p.tx_seq++;
}

// PUNCH_CONFIRMED says, on the direct path, that this side's direct handshake is complete, and through
// the relay that the key is agreed; PUNCH_TAGS that this side tags its frames.
static void send_punch(Session* s, const NetAddr& to) {
    const bool relayed = net_addr_eq(to, s->server);
    const bool confirmed = relayed ? s->p.agreed : s->p.confirmed;
    uint8_t f[PUNCH_LEN];
    build_punch(f, s->p.session, s->p.side, uint8_t((confirmed ? PUNCH_CONFIRMED : 0) | PUNCH_TAGS), s->p.nonce,
                s->p.peer_nonce);
    send_frame(s, to, f, PUNCH_LEN);
}

// The ratio of frames lost since the last report, folded into the estimate: a plain mean over the
// first LOSS_WINDOW frames, then each report weighs as its share of the window.
static void loss_report(LossEstimate* e, uint32_t high, uint32_t count) {
    if (!e->base_ok) {
        *e = LossEstimate{true, high, count, 0, 0};
        return;
    }
    const uint32_t sent = high - e->base_high, got = count - e->base_count;
    if (int32_t(sent) <= 0) return;   // nothing new, or an older report that came late
    const uint32_t lost = got >= sent ? 0 : sent - got;
    e->base_high = high;
    e->base_count = count;
    e->frames += sent;
    const uint64_t window = e->frames < LOSS_WINDOW ? e->frames : LOSS_WINDOW;
    const int64_t ratio = int64_t(uint64_t(lost) * 1000000 / sent);
    const int64_t weight = int64_t(sent >= window ? window : sent);
    e->ppm = uint32_t(int64_t(e->ppm) + (ratio - int64_t(e->ppm)) * weight / int64_t(window));
}

static void send_keepalive(Session* s, const NetAddr& to, uint64_t now) {
    PairView& p = s->p;
    p.sent_at = now;
    p.keepalive_at = now;
    if (!p.tags) {
        uint8_t f[KEEPALIVE_LEN];
        build_keepalive(f, p.session);
        send_frame(s, to, f, KEEPALIVE_LEN);
        return;
    }
    loss_report(&p.loss_in, p.rx_high, p.rx_count);   // the same counts as the partner gets now
    KeepaliveReport r{p.tx_seq, uint32_t(now), p.peer_time, NO_ECHO, p.rx_count, p.rx_high};
    if (p.peer_time_ok) r.hold = uint32_t(now - p.peer_time_at);
    uint8_t f[TKEEPALIVE_LEN];
    build_tkeepalive(f, p.session, r);
    seal(s, f, TKEEPALIVE_LEN);
    send_frame(s, to, f, TKEEPALIVE_LEN);
}

static void send_bye(Session* s, const NetAddr& to) {
    if (!s->p.tags) {
        uint8_t f[BYE_LEN];
        build_bye(f, s->p.session);
        send_frame(s, to, f, BYE_LEN);
        return;
    }
    uint8_t f[TBYE_LEN];
    build_tbye(f, s->p.session, s->p.tx_seq);
    seal(s, f, TBYE_LEN);
    send_frame(s, to, f, TBYE_LEN);
}

// The key of this pair under the partner's nonce `peer`.
static void derive_key(const Session* s, uint64_t peer, FrameKey* k) {
    const uint64_t mine = s->p.nonce;
    frame_key_derive(k, s->p.session, s->p.side == 0 ? mine : peer, s->p.side == 0 ? peer : mine);
}

// The partner's nonce and its word on tags, from a frame that only the partner can have sent: a PUNCH
// that echoes this side's nonce (which went only to the partner), or a tagged frame that verifies.
static void agree(Session* s, uint64_t peer, bool tags) {
    PairView& p = s->p;
    p.agreed = true;
    p.tags = tags;
    p.key_nonce = peer;
    if (tags) derive_key(s, peer, &p.key);
    say(s, ZAN_LOG_INFO, tags ? "frames tagged both ways" : "the partner's kit does not tag: frames untagged");
}

// Whether a tagged frame's tag verifies: under the agreed key, or, before agreement, under the key of
// the nonce last heard from the partner, which is then agreed (the tag proves the sender had both).
static bool tag_verifies(Session* s, const uint8_t* d, int n) {
    PairView& p = s->p;
    const uint8_t partner = uint8_t(1 - p.side);
    if (p.agreed) return p.tags && frame_tag_ok(p.key, partner, d, n);
    if (p.peer_nonce == 0) return false;
    FrameKey k;
    derive_key(s, p.peer_nonce, &k);
    const bool ok = frame_tag_ok(k, partner, d, n);
    frame_key_clear(&k);
    if (ok) agree(s, p.peer_nonce, true);
    return ok;
}

// Ends the pairing here and at the server (LEAVE), without telling the partner.
static void end_pairing(Session* s) {
    send_request(s, LEAVE);
    s->stage = Stage::idle;
}

static void gone(Session* s, int32_t reason) {
    zan_event* ev = push_event(s, ZAN_EVENT_GONE);
    if (ev) ev->code = reason;
    end_pairing(s);
}

// The relay from now on; a keepalive through it at once tells the partner which way this side went.
static void use_relay(Session* s, uint64_t now) {
    if (!s->p.relay_ok) {
        gone(s, ZAN_GONE_NO_PATH);
        return;
    }
    say(s, ZAN_LOG_INFO, "through the relay");
    s->stage = Stage::relay;
    s->early_count = 0;       // kept for a handshake that will not complete now; a later one is no place for them
    s->p.confirmed = false;   // a way back to a direct path needs a handshake of its own
    s->p.punch_at = now + s->cfg.direct_retry_ms;
    zan_event* ev = push_event(s, ZAN_EVENT_CONNECTED);
    if (ev) ev->path = ZAN_PATH_RELAY;
    send_keepalive(s, s->server, now);
    if (!s->p.agreed) {   // no punch got through: the key is agreed through the relay
        send_punch(s, s->server);
        s->p.relay_punch_at = now + RELAY_HANDSHAKE_MS;
    }
}

// PUNCH to every endpoint of the partner, all at once.
static void punch_round(Session* s, uint64_t now) {
    for (int i = 0; i < s->p.candidates; i++) send_punch(s, s->p.candidate[i]);
    s->p.punch_at = now + s->cfg.punch_ms;
}

static void begin_pair(Session* s, const MatchedReply& m, uint64_t now) {
    PairView& p = s->p;
    p.session = m.session;
    p.side = m.side;
    p.relay_ok = m.relay != 0;
    p.candidates = 0;
    if (usable(s, m.public_ep, &p.candidate[0])) p.candidates = 1;
    NetAddr local;
    if (usable(s, m.local_ep, &local) && !(p.candidates == 1 && net_addr_eq(local, p.candidate[0]))) {
        p.candidate[p.candidates++] = local;
    }
    p.matched_at = p.heard_at = p.heard_direct_at = p.sent_at = p.punch_at = now;
    p.refresh_at = now + s->cfg.pair_refresh_ms;
    std::memcpy(p.hold.room_code, m.room_code, CODE_LEN);

    say(s, ZAN_LOG_INFO, "paired (side %u, %s)", unsigned(m.side), m.relay ? "the server relays" : "no relay");
    zan_event* ev = push_event(s, ZAN_EVENT_MATCHED);
    if (ev) {
        ev->side = m.side;
        ev->relay = m.relay != 0;
        copy_text(ev->text, sizeof ev->text, m.player_name, NAME_LEN);
        copy_text(ev->room_code, sizeof ev->room_code, m.room_code, CODE_LEN);
    }
    s->stage = Stage::connecting;
    if (s->cfg.force_relay || p.candidates == 0) {
        use_relay(s, now);
        return;
    }
    punch_round(s, now);   // at once: the partner may already be punching from its side
}

// ---- The server's hold on the pair ----------------------------------------------------------------
// The reminder (KEEP_PAIR) renews the pair at the server and shows whether the server still holds
// it. A server that stopped answering, or answers that it holds no such pair, is lost: the game is
// told once, its path carries on, and when the server forgot the pair (a restart) both games ask for
// it again with RESUME_PAIR until it is theirs again.

static void send_resume(Session* s) {
    Request r = game_request(s, RESUME_PAIR);
    std::memcpy(r.room_code, s->p.hold.room_code, CODE_LEN);
    r.session = s->p.session;
    r.side = s->p.side;
    send_to_server(s, r);
}

// Starts asking the server at once: the reminder, or RESUME_PAIR once the server forgot the pair.
static void begin_asking(ServerHold& h, uint64_t now) {
    h.asking = true;
    h.answered = false;
    h.asked_since = now;
    h.ask_at = now;
    h.unanswered = 0;
}

static void server_lost(Session* s, int32_t reason) {
    ServerHold& h = s->p.hold;
    if (h.lost) return;   // told once until the server holds the pair again
    h.lost = true;
    zan_event* ev = push_event(s, ZAN_EVENT_SERVER_LOST);
    if (ev) ev->code = reason;
}

// The server cannot take the pair back (it does not know RESUME_PAIR): no relay from it any more. A
// direct path plays on; on the relay the pair is over.
static void server_unheld(Session* s) {
    ServerHold& h = s->p.hold;
    h.unheld = true;
    h.asking = false;
    s->p.relay_ok = false;
    if (s->stage == Stage::relay) gone(s, ZAN_GONE_ENDED);
}

static void tick_hold(Session* s, uint64_t now) {
    PairView& p = s->p;
    ServerHold& h = p.hold;
    if (h.unheld) return;
    if (!h.asking) {
        // On the relay a silent partner may be a server that went away: ask at once rather than at
        // the next reminder, unless the server has vouched for the pair since the partner went silent.
        const bool relay_silent =
            s->stage == Stage::relay && now - p.heard_at > s->cfg.direct_silent_ms && h.answered_at <= p.heard_at;
        if (now < p.refresh_at && !relay_silent) return;
        begin_asking(h, now);
    }
    if (!h.answered && now - h.asked_since >= s->cfg.server_silent_ms) server_lost(s, ZAN_LOST_SILENT);
    if (now < h.ask_at) return;
    if (h.resuming) {
        send_resume(s);
    } else {
        send_request(s, KEEP_PAIR);
    }
    h.unanswered++;
    h.ask_at = now + repeat_delay(s, h.unanswered, h.answered);
}

// MATCHED with this pairing's token while paired: the server holds the pair (again).
static void on_pair_matched(Session* s, const MatchedReply& m, uint64_t now) {
    PairView& p = s->p;
    ServerHold& h = p.hold;
    if (m.session != p.session || m.side != p.side || h.unheld) return;
    const bool resumed = h.resuming;
    h.asking = false;
    h.answered_at = now;
    p.refresh_at = now + s->cfg.pair_refresh_ms;
    if (!h.lost) return;
    h.lost = false;
    h.resuming = false;
    h.ticket_told = false;
    push_event(s, ZAN_EVENT_SERVER_BACK);
    if (!resumed) return;   // the server was only silent: the partner's silence, if any, is its own
    // The pair came back because the partner asked for it too: the partner is there.
    p.heard_at = now;
    p.relay_ok = m.relay != 0;
    if (s->stage != Stage::relay) return;
    if (!p.relay_ok) {
        gone(s, ZAN_GONE_NO_PATH);   // a restarted server that relays nothing
        return;
    }
    send_keepalive(s, s->server, now);   // the partner hears the relay again at once
}

// "unknown request" with this pairing's token while paired: the server holds no such pair.
static void on_pair_unknown(Session* s, uint64_t now) {
    ServerHold& h = s->p.hold;
    if (h.unheld) return;
    if (h.resuming) {   // the RESUME_PAIR itself is unknown there
        server_unheld(s);
        return;
    }
    server_lost(s, ZAN_LOST_FORGOT);
    // A new token for the asks, so that a late answer to an old reminder cannot pass for theirs.
    uint32_t token = 0;
    if (draw_token(s, &token) != 0) {
        server_unheld(s);
        return;
    }
    s->m.token = token;
    h.resuming = true;
    begin_asking(h, now);
    tick_hold(s, now);
}

// WAITING for the RESUME_PAIR: the server holds the ask while the partner's is missing.
static void on_pair_waiting(Session* s) {
    ServerHold& h = s->p.hold;
    if (!h.resuming || !h.asking) return;
    h.answered = true;
    h.unanswered = 0;
}

// ERR_FULL for the RESUME_PAIR: the server is there but has no room now; ask again a little later.
static void on_pair_full(Session* s, uint64_t now) {
    ServerHold& h = s->p.hold;
    if (!h.resuming || !h.asking) return;
    h.answered = true;
    h.ask_at = now + FULL_BACKOFF_FIRST_MS;
}

// ERR_TICKET for the RESUME_PAIR: the server is there, and takes the pair back only with a valid
// ticket. The game is told once (REFUSED with the server's code and text) so that it may set a fresh
// one, which the next ask carries; the pairing goes on meanwhile.
static void on_pair_ticket(Session* s, const ErrorReply& e) {
    ServerHold& h = s->p.hold;
    if (!h.resuming || !h.asking) return;
    h.answered = true;
    h.unanswered = 0;
    if (h.ticket_told) return;
    h.ticket_told = true;
    event_text(s, ZAN_EVENT_REFUSED, e.code, e.text, sizeof e.text);
}

// The partner's silence that makes it gone: on the relay, while the server is lost, the partner is
// most likely waiting for the same server, so it gets longer.
static uint64_t gone_after(const Session* s) {
    uint64_t ms = s->cfg.gone_after_ms;
    if (s->stage == Stage::relay && s->p.hold.lost) ms += s->cfg.lost_grace_ms;
    return ms;
}

// A PUNCH of the pair: its nonce is echoed from now on. Only one that echoes this side's nonce is
// surely the partner's: it alone counts as hearing from it and settles the key.
static bool punch_of_pair(Session* s, const Frame& f, uint64_t now) {
    PairView& p = s->p;
    if (f.session != p.session || f.side != 1 - p.side || f.nonce == 0) return false;
    p.peer_nonce = f.nonce;
    if (f.echo != p.nonce) return true;
    p.heard_at = now;
    if (!p.agreed) agree(s, f.nonce, (f.flags & PUNCH_TAGS) != 0);
    if (f.flags & PUNCH_CONFIRMED) p.peer_agreed = true;   // it had its echo, so it holds the key
    return true;
}

// A PUNCH through the relay: the key's handshake only, never a direct path.
static void on_relayed_punch(Session* s, const Frame& f, uint64_t now) {
    if (!punch_of_pair(s, f, now)) return;
    s->p.relay_count.received++;
    s->p.relay_count.received_bytes += PUNCH_LEN;
    if (!(f.flags & PUNCH_CONFIRMED) && s->p.relay_ok) send_punch(s, s->server);
}

static void deliver(Session* s, const uint8_t* payload, int n) {
    zan_event* ev = push_event(s, ZAN_EVENT_DATAGRAM);
    if (!ev) return;
    ev->size = uint32_t(n);
    if (n > 0) std::memcpy(ev->data, payload, size_t(n));
}

// The direct path at `from`, whose handshake has completed there: the first such address at pairing,
// or one that opened later while on the relay. The game datagrams kept from that address come after
// the path's event.
static void take_direct(Session* s, const NetAddr& from, uint64_t now) {
    PairView& p = s->p;
    p.confirmed = true;
    p.direct = from;
    p.heard_direct_at = now;
    if (s->stage != Stage::connecting && s->stage != Stage::relay) return;
    const bool back = s->stage == Stage::relay;
    s->stage = Stage::direct;
    p.sent_at = now;
    p.direct_since = now;
    zan_event* ev = push_event(s, ZAN_EVENT_CONNECTED);
    char where[64];
    zc_addr_text(from, where, sizeof where);
    if (ev) {
        ev->path = ZAN_PATH_DIRECT;
        copy_text(ev->text, sizeof ev->text, where, sizeof where);
    }
    say(s, ZAN_LOG_INFO, "%s direct path to %s", back ? "back on a" : "a", where);
    for (int i = 0; i < s->early_count; i++) {
        if (net_addr_eq(s->early[i].from, from)) deliver(s, s->early[i].data, s->early[i].len);
    }
    s->early_count = 0;
}

// A game datagram straight from one of the partner's endpoints before this side's handshake has
// completed there: kept (while there is room) until it does, rather than lost.
static void keep_early(Session* s, const NetAddr& from, const Frame& f) {
    bool candidate = false;
    for (int i = 0; i < s->p.candidates; i++) candidate = candidate || net_addr_eq(from, s->p.candidate[i]);
    if (!candidate || s->stage != Stage::connecting || s->early_count >= EARLY_KEPT) return;
    Session::Early& e = s->early[s->early_count++];
    e.from = from;
    e.len = f.payload_len;
    if (f.payload_len > 0) std::memcpy(e.data, f.payload, size_t(f.payload_len));
}

static void on_punch(Session* s, const NetAddr& from, const Frame& f, uint64_t now) {
    PairView& p = s->p;
    if (!punch_of_pair(s, f, now)) return;
    p.direct_count.received++;
    p.direct_count.received_bytes += PUNCH_LEN;
    if (f.echo == p.nonce) {
        if (!p.confirmed) {
            take_direct(s, from, now);
        } else if (net_addr_eq(from, p.direct)) {
            p.heard_direct_at = now;
        }
    }
    if (!(f.flags & PUNCH_CONFIRMED)) send_punch(s, from);   // the sender still waits for its nonce
}

// What a verified tagged frame tells: its sequence number (loss, relay gaps), and for a TKEEPALIVE the
// time to echo, the echo of this side's time (a round trip) and the partner's counts (loss there).
static void note_tagged(Session* s, const Frame& f, bool relayed, uint64_t now) {
    PairView& p = s->p;
    p.peer_agreed = true;
    p.rx_count++;
    if (int32_t(f.seq + 1 - p.rx_high) > 0) p.rx_high = f.seq + 1;
    if (relayed) {
        if (p.relay_seq_ok && int32_t(f.seq - p.relay_seq) > 1) p.relay_lost += f.seq - p.relay_seq - 1;
        if (!p.relay_seq_ok || int32_t(f.seq - p.relay_seq) > 0) p.relay_seq = f.seq;
        p.relay_seq_ok = true;
    } else {
        p.relay_seq_ok = false;   // a gap across a change of path is no loss of the relay's
    }
    if (f.kind != FRAME_TKEEPALIVE) return;
    p.peer_time = f.time;
    p.peer_time_at = now;
    p.peer_time_ok = true;
    if (f.hold != NO_ECHO) {
        const uint32_t sample = uint32_t(now) - uint32_t(f.echo) - f.hold;
        if (sample <= RTT_MOST_MS) {
            p.rtt_last_ms = sample;
            p.rtt_ms = p.rtt_samples == 0 ? sample : (7 * p.rtt_ms + sample + 4) / 8;
            p.rtt_samples++;
        }
    }
    loss_report(&p.loss_out, f.rx_high, f.rx_count);
}

// Whether the partner's frames must be tagged: both sides tag, and the partner is known to hold the
// key. Until then its untagged frames are still its own: it sends them until its handshake completes,
// which may be after this side's, and one of them may still be on the way.
static bool tags_both_ways(const Session* s) { return s->p.agreed && s->p.tags && s->p.peer_agreed; }

// A tagged frame whose tag does not verify: forged once this side holds the key; before that it may
// be the partner's, which agreed first (its punch that gives this side the key may still be on the
// way), so it is kept, while there is room, for the check after agreement.
static void unverified_frame(Session* s, const NetAddr& from, bool relayed, const uint8_t* d, int n) {
    if (s->p.agreed) {
        note_forged(s);
        return;
    }
    if (s->unverified_count >= EARLY_KEPT) return;
    Session::Unverified& u = s->unverified[s->unverified_count++];
    u.from = from;
    u.relayed = relayed;
    u.len = n;
    std::memcpy(u.data, d, size_t(n));
}

static void on_frame(Session* s, const NetAddr& from, bool relayed, const uint8_t* d, int n, uint64_t now);

// The frames kept before agreement, each taken now as if it had just come: those whose tag verifies
// reach the game in the order they came, the others count as forged.
static void check_unverified(Session* s, uint64_t now) {
    if (!s->p.agreed || s->unverified_count == 0) return;
    const int kept = s->unverified_count;
    s->unverified_count = 0;   // agreed now, so none is kept again while these are taken
    for (int i = 0; i < kept && paired(s); i++) {
        const Session::Unverified& u = s->unverified[i];
        on_frame(s, u.from, u.relayed, u.data, u.len, now);
    }
}

// A frame from the partner: straight from `from`, or relayed (from the server's address).
static void on_frame(Session* s, const NetAddr& from, bool relayed, const uint8_t* d, int n, uint64_t now) {
    Frame f;
    if (!paired(s) || parse_frame(d, n, &f) != 0) return;
    if (f.kind == FRAME_PUNCH) {
        // A PUNCH straight from the partner may give the direct path; one through the relay agrees on
        // the key only. A side forced onto the relay does not answer direct ones, so that its partner,
        // hearing nothing, follows it there.
        if (relayed) {
            on_relayed_punch(s, f, now);
        } else if (!s->cfg.force_relay) {
            on_punch(s, from, f, now);
        }
        check_unverified(s, now);
        return;
    }
    bool from_direct = !relayed && s->p.confirmed && net_addr_eq(from, s->p.direct);
    const uint8_t kind = plain_kind(f.kind);
    if (kind != FRAME_DATA && f.session != s->p.session) return;
    if (!relayed && !from_direct) {
        // Straight from elsewhere. A tagged frame that verifies can only be the partner's: its address
        // is a direct path as surely as a completed handshake's (the partner took it before this side
        // heard its punch). An untagged game datagram from an endpoint is kept for its handshake.
        if (!f.tagged) {
            if (kind == FRAME_DATA && !tags_both_ways(s)) keep_early(s, from, f);
            return;
        }
        if (s->p.confirmed || s->cfg.force_relay) return;   // a direct path in use, or none wanted
        if (!tag_verifies(s, d, n)) {
            unverified_frame(s, from, relayed, d, n);
            return;
        }
        take_direct(s, from, now);
        from_direct = true;
    } else if (f.tagged && !tag_verifies(s, d, n)) {
        // Once both sides tag, only a frame whose tag verifies is the partner's: a forged one neither
        // reaches the game nor makes a path look alive, and does not move the pair to the relay.
        unverified_frame(s, from, relayed, d, n);
        return;
    } else if (!f.tagged && tags_both_ways(s)) {
        note_forged(s);
        return;
    }
    if (f.tagged) note_tagged(s, f, relayed, now);
    PathCounters& c = relayed ? s->p.relay_count : s->p.direct_count;
    c.received++;
    c.received_bytes += uint64_t(n);
    s->p.heard_at = now;
    if (from_direct) s->p.heard_direct_at = now;
    if (kind == FRAME_BYE) {
        gone(s, ZAN_GONE_LEFT);
        return;
    }
    // The partner sends through the relay: it gave up the direct path (or never had one), so this
    // side follows rather than keep a path that the other side no longer uses.
    const bool settled = s->stage == Stage::direct && now - s->p.direct_since < FOLLOW_GRACE_MS;
    if (relayed && s->stage != Stage::relay && !settled) use_relay(s, now);
    if (kind == FRAME_DATA && s->stage != Stage::idle) deliver(s, f.payload, f.payload_len);
    check_unverified(s, now);   // this frame's tag may have agreed the key
}

// ---- Replies -----------------------------------------------------------------------------------

static void on_waiting(Session* s, const WaitingReply& w) {
    if (paired(s) && w.token == s->m.token) {
        on_pair_waiting(s);
        return;
    }
    if (s->stage != Stage::matching || w.token != s->m.token) return;
    Matching& m = s->m;
    m.answered = true;
    m.unanswered = 0;
    m.pending = false;
    m.backoff_ms = s->cfg.busy_first_ms;
    EndpointValue v;
    if (endpoint_decode(w.public_ep, &v) == 0) s->public_addr = addr_of(s, v);
    if (w.position == m.wait_position && std::memcmp(w.room_code, m.wait_code, CODE_LEN) == 0) return;
    m.wait_position = w.position;
    std::memcpy(m.wait_code, w.room_code, CODE_LEN);
    zan_event* ev = push_event(s, ZAN_EVENT_WAITING);
    if (ev) {
        ev->position = w.position;
        copy_text(ev->room_code, sizeof ev->room_code, w.room_code, CODE_LEN);
    }
}

static void on_matched(Session* s, const MatchedReply& m, uint64_t now) {
    if (paired(s) && m.token == s->m.token) {   // the answer to a reminder or a RESUME_PAIR
        on_pair_matched(s, m, now);
        return;
    }
    if (s->stage != Stage::matching || m.token != s->m.token) return;
    if (m.session == 0 || m.side > 1) return;
    s->m.answered = true;
    begin_pair(s, m, now);
}

static void on_error(Session* s, const ErrorReply& e, uint64_t now) {
    if (s->probe.busy && e.token == s->probe.token) {
        s->probe.busy = false;   // any answer at all: the server is up
        push_event(s, ZAN_EVENT_SERVER_UP);
        return;
    }
    if (s->manifest.busy && e.token == s->manifest.token) {
        s->manifest.busy = false;
        event_text(s, ZAN_EVENT_MANIFEST_BAD, e.code, e.text, sizeof e.text);
        return;
    }
    if (e.token != s->m.token) return;
    if (s->stage == Stage::matching) {
        s->m.pending = false;
        if (e.code == ERR_FULL) {                   // passing: ask again later, each time a little later
            if (route_after_full(s, now)) return;   // or at once at another instance of the fleet
            s->m.request_at = now + s->m.backoff_ms;
            say(s, ZAN_LOG_WARNING, "the server is full: asking again in %u ms", unsigned(s->m.backoff_ms));
            const uint64_t next = uint64_t(s->m.backoff_ms) * 2;
            s->m.backoff_ms = uint32_t(next < s->cfg.busy_most_ms ? next : s->cfg.busy_most_ms);
            event_text(s, ZAN_EVENT_BUSY, e.code, e.text, sizeof e.text);
            return;
        }
        event_text(s, ZAN_EVENT_REFUSED, e.code, e.text, sizeof e.text);
        s->stage = Stage::idle;
        return;
    }
    // The reminder of the pair found none: the server no longer holds it. The other text of this
    // code, "another matchmaking protocol version", says nothing about the pair.
    if (paired(s) && e.code == ERR_BAD_REQUEST && std::strcmp(e.text, TEXT_UNKNOWN_REQUEST) == 0) {
        on_pair_unknown(s, now);
    } else if (paired(s) && e.code == ERR_FULL) {
        on_pair_full(s, now);
    } else if (paired(s) && e.code == ERR_TICKET) {
        on_pair_ticket(s, e);
    }
}

// A MANIFEST that fails the check may be forged by anyone who learnt the token, so it does not end
// the fetch: the repeats go on until a good one comes, and its reason is told only at the answer time.
static void on_manifest(Session* s, const ManifestReply& r) {
    if (!s->manifest.busy || r.token != s->manifest.token) return;
    int body = 0;
    if (manifest_verify(r.data, r.len, s->manifest_key, &body) != 0) {
        const char why[] = "the manifest's signature does not verify";
        copy_text(s->manifest_why, sizeof s->manifest_why, why, sizeof why);
        return;
    }
    s->manifest.busy = false;
    std::memcpy(s->manifest_body, r.data, size_t(body));
    s->manifest_len = body;
    s->manifest_ok = true;
    if (s->route.wanted) {
        s->route.wanted = false;
        route_take_directory(s, s->manifest_body, body);   // a bad directory leaves the routing as it was
    }
    zan_event* ev = push_event(s, ZAN_EVENT_MANIFEST);
    if (ev) ev->size = uint32_t(body);
}

// A COOKIE for this pairing: the server asks the request to prove its address. The cookie goes into
// every request from now on; a new one sends the request again at once. One that the server already
// had from us changes nothing, so that a server which keeps refusing it is not asked in a loop.
static void on_cookie(Session* s, uint32_t token, const uint8_t (&cookie)[COOKIE_BYTES], uint64_t now) {
    if (token != s->m.token || (s->stage != Stage::matching && !paired(s))) return;
    if (std::memcmp(s->cookie, cookie, COOKIE_BYTES) == 0) return;
    std::memcpy(s->cookie, cookie, COOKIE_BYTES);
    if (s->stage == Stage::matching) s->m.request_at = now;
    if (paired(s) && s->p.hold.asking) s->p.hold.ask_at = now;   // a restarted server's cookie: ask again
}

static void on_reply(Session* s, const uint8_t* d, int n, uint64_t now) {
    say(s, ZAN_LOG_DEBUG, "a reply of type 0x%02x, %d bytes", unsigned(reply_type(d, n)), n);
    switch (reply_type(d, n)) {
    case WAITING: {
        WaitingReply w;
        if (parse_wait(d, n, &w) == 0) on_waiting(s, w);
        break;
    }
    case MATCHED: {
        MatchedReply m;
        if (parse_match(d, n, &m) == 0) on_matched(s, m, now);
        break;
    }
    case ERROR: {
        ErrorReply e;
        if (parse_error(d, n, &e) == 0) on_error(s, e, now);
        break;
    }
    case MANIFEST: {
        ManifestReply r;
        if (parse_manifest(d, n, &r) == 0) on_manifest(s, r);
        break;
    }
    case COOKIE: {
        uint32_t token = 0;
        uint8_t cookie[COOKIE_BYTES];
        if (parse_cookie(d, n, &token, cookie) == 0) on_cookie(s, token, cookie, now);
        break;
    }
    default:
        break;
    }
}

// What the configured server may still answer once the pairing's requests go to another instance of
// the fleet: the manifest and the probe.
static bool bootstrap_reply(const Session* s, const uint8_t* d, int n) {
    const int type = reply_type(d, n);
    if (type == MANIFEST) return true;
    ErrorReply e;
    return type == ERROR && parse_error(d, n, &e) == 0 && (e.token == s->manifest.token || e.token == s->probe.token);
}

// ---- Timers ------------------------------------------------------------------------------------

static void no_answer(Session* s, int32_t asked) {
    zan_event* ev = push_event(s, ZAN_EVENT_NO_ANSWER);
    if (ev) ev->code = asked;
}

// A request whose first unanswered copy left longer than the answer time ago has failed.
static bool answer_overdue(const Session* s, uint64_t since, uint64_t now) { return now - since > s->cfg.answer_ms; }

static void tick_matching(Session* s, uint64_t now) {
    Matching& m = s->m;
    if (m.pending && answer_overdue(s, m.pending_since, now)) {   // the server has gone silent
        say(s, ZAN_LOG_WARNING, "no answer from the server for %u ms: the pairing ends", unsigned(s->cfg.answer_ms));
        no_answer(s, ZAN_ASKED_PAIRING);
        end_pairing(s);
        return;
    }
    if (now < m.request_at) return;
    send_request(s, m.kind);
    if (!m.pending) m.pending_since = now;
    m.pending = true;
    m.unanswered++;
    m.request_at = now + repeat_delay(s, m.unanswered, m.answered);
    route_after_send(s, now);
}

// An untagged path needs a keepalive only when it has been idle; a tagging pair sends one at this pace
// whatever else flows, since its time stamps and counts are what the round trip and loss come from.
static bool keepalive_due(const Session* s, uint64_t now) {
    return now - (s->p.tags ? s->p.keepalive_at : s->p.sent_at) >= s->cfg.keepalive_ms;
}

static void tick_pair(Session* s, uint64_t now) {
    PairView& p = s->p;
    if (now - p.heard_at > gone_after(s)) {
        const bool forgotten = s->stage == Stage::relay && p.hold.lost && p.hold.resuming;
        gone(s, forgotten ? ZAN_GONE_ENDED : ZAN_GONE_SILENT);
        return;
    }
    tick_hold(s, now);   // keeps the pair, and so the relay, alive at the server
    switch (s->stage) {
    case Stage::connecting:
        if (now - p.matched_at >= s->cfg.relay_after_ms) {
            use_relay(s, now);
        } else if (now >= p.punch_at) {
            punch_round(s, now);
        }
        break;
    case Stage::direct:
        if (p.relay_ok && now - p.heard_direct_at > s->cfg.direct_silent_ms) {
            use_relay(s, now);
        } else if (keepalive_due(s, now)) {
            send_keepalive(s, p.direct, now);
        }
        break;
    case Stage::relay:
        if (keepalive_due(s, now)) send_keepalive(s, s->server, now);
        // Now and then a round of punches: a direct path that opens later (a NAT's mapping renewed,
        // a blocked route restored) is taken as soon as its handshake completes.
        if (!s->cfg.force_relay && p.candidates > 0 && now >= p.punch_at) {
            punch_round(s, now);
            p.punch_at = now + s->cfg.direct_retry_ms;
        }
        if (!p.agreed && now >= p.relay_punch_at) {
            send_punch(s, s->server);
            p.relay_punch_at = now + RELAY_HANDSHAKE_MS;
        }
        break;
    default:
        break;
    }
}

static void tick_repeated(Session* s, Repeated& r, void (*send)(Session*), uint64_t now) {
    if (!r.busy) return;
    if (answer_overdue(s, r.started, now)) {
        r.busy = false;
        if (&r == &s->manifest && s->manifest_why[0] != '\0') {
            event_text(s, ZAN_EVENT_MANIFEST_BAD, 0, s->manifest_why, sizeof s->manifest_why);
        } else {
            no_answer(s, &r == &s->manifest ? ZAN_ASKED_MANIFEST : ZAN_ASKED_PROBE);
        }
        return;
    }
    if (now < r.at) return;
    send(s);
    r.unanswered++;
    r.at = now + repeat_delay(s, r.unanswered, false);
}

// ---- Interface ---------------------------------------------------------------------------------

void session_default_times(SessionConfig* cfg) {
    cfg->relay_after_ms = ZAN_DEFAULT_RELAY_AFTER_MS;
    cfg->gone_after_ms = ZAN_DEFAULT_GONE_AFTER_MS;
    cfg->repeat_ms = ZAN_DEFAULT_REPEAT_MS;
    cfg->keepalive_ms = ZAN_DEFAULT_KEEPALIVE_MS;
    cfg->direct_silent_ms = ZAN_DEFAULT_DIRECT_SILENT_MS;
    cfg->pair_refresh_ms = ZAN_DEFAULT_PAIR_REFRESH_MS;
    cfg->answer_ms = ZAN_DEFAULT_ANSWER_MS;
    cfg->direct_retry_ms = ZAN_DEFAULT_DIRECT_RETRY_MS;
    cfg->first_repeat_ms = FIRST_REPEAT_MS;
    cfg->punch_ms = PUNCH_INTERVAL_MS;
    cfg->busy_first_ms = FULL_BACKOFF_FIRST_MS;
    cfg->busy_most_ms = FULL_BACKOFF_MAX_MS;
    cfg->server_silent_ms = ZAN_SERVER_SILENT_MS;
    cfg->lost_grace_ms = ZAN_SERVER_LOST_GRACE_MS;
}

void session_init(Session* s, const SessionConfig& cfg, const Transport& tx, const NetAddr& server,
                  const NetAddr& local) {
    s->cfg = cfg;
    s->tx = tx;
    s->server = server;
    s->bootstrap = server;
    EndpointValue v;
    std::memset(&v, 0, sizeof v);
    v.family = local.family;
    v.port = local.port;
    std::memcpy(v.address, local.addr, sizeof v.address);
    s->local_ep = endpoint_encode(v);
    std::memset(s->cookie, 0, sizeof s->cookie);
    std::memset(s->ticket, 0, sizeof s->ticket);
    s->stage = Stage::idle;
    s->events = s->own_events;
    s->event_cap = EVENT_QUEUE;
}

void session_set_ticket(Session* s, const uint8_t* bytes) {
    if (bytes) {
        std::memcpy(s->ticket, bytes, TICKET_LEN);
    } else {
        std::memset(s->ticket, 0, TICKET_LEN);
    }
    s->p.hold.ticket_told = false;   // a refusal of the new one is news
}

void session_use_events(Session* s, zan_event* buf, int cap) {
    if (s->event_count != 0 || cap < EVENT_QUEUE_LEAST || cap > EVENT_QUEUE_MOST) return;
    s->events = buf;
    s->event_cap = cap;
    s->event_head = 0;
}

int session_start(Session* s, uint8_t kind, const char* code, uint64_t now) {
    now = clamp_now(s, now);
    if (s->stage != Stage::idle) return ZAN_E_STATE;
    uint32_t token = 0;
    uint64_t nonce = 0;
    if (draw_token(s, &token) != 0 || draw_nonce(s, &nonce) != 0) return ZAN_E_RANDOM;
    std::memset(&s->m, 0, sizeof s->m);
    std::memset(&s->p, 0, sizeof s->p);
    s->early_count = 0;
    s->unverified_count = 0;
    s->m.kind = kind;
    s->m.token = token;
    s->m.backoff_ms = s->cfg.busy_first_ms;
    s->m.request_at = now;
    if (code) copy_text(s->m.join_code, CODE_LEN, code, CODE_LEN);
    s->p.nonce = nonce;
    if (route_begin(s, kind, code) != 0) return ZAN_E_RANDOM;
    s->stage = Stage::matching;
    tick_matching(s, now);
    return ZAN_OK;
}

int session_cancel(Session* s, uint64_t now) {
    clamp_now(s, now);
    const bool any = s->stage != Stage::idle || s->manifest.busy || s->probe.busy;
    s->manifest.busy = false;
    s->probe.busy = false;
    if (!any) return ZAN_E_STATE;
    if (s->stage == Stage::idle) return ZAN_OK;
    if (paired(s)) {   // every way the partner may be listening, before the LEAVE ends the relay
        if (s->p.confirmed) send_bye(s, s->p.direct);
        if (s->p.relay_ok) send_bye(s, s->server);
        if (!s->p.confirmed) {
            for (int i = 0; i < s->p.candidates; i++) send_bye(s, s->p.candidate[i]);
        }
    }
    end_pairing(s);
    return ZAN_OK;
}

int session_fetch_manifest(Session* s, const uint8_t public_key[32], uint64_t now) {
    now = clamp_now(s, now);
    if (s->manifest.busy) return ZAN_E_STATE;
    uint32_t token = 0;
    if (draw_token(s, &token) != 0) return ZAN_E_RANDOM;
    std::memcpy(s->manifest_key, public_key, sizeof s->manifest_key);
    s->manifest_ok = false;
    s->manifest_len = 0;
    s->manifest_why[0] = '\0';
    s->manifest = Repeated{true, token, now, 0, now};
    tick_repeated(s, s->manifest, send_get_manifest, now);
    return ZAN_OK;
}

int session_probe(Session* s, uint64_t now) {
    now = clamp_now(s, now);
    if (s->probe.busy) return ZAN_E_STATE;
    uint32_t token = 0;
    if (draw_token(s, &token) != 0) return ZAN_E_RANDOM;
    s->probe = Repeated{true, token, now, 0, now};
    tick_repeated(s, s->probe, send_probe, now);
    return ZAN_OK;
}

void session_datagram(Session* s, const NetAddr& from, const uint8_t* d, int n, uint64_t now) {
    now = clamp_now(s, now);
    if (n < 1 || n > FRAME_MAX) return;
    const bool from_server = net_addr_eq(from, s->server);
    if (from_server || net_addr_eq(from, s->bootstrap)) {
        if (!from_server && !bootstrap_reply(s, d, n)) return;   // a pairing hears only its own instance
        if (is_message(d, n)) {
            on_reply(s, d, n, now);
        } else {
            on_frame(s, from, true, d, n, now);   // anything else from the server is relayed
        }
        return;
    }
    on_frame(s, from, false, d, n, now);
}

void session_tick(Session* s, uint64_t now) {
    now = clamp_now(s, now);
    if (s->stage == Stage::matching) tick_matching(s, now);
    if (paired(s)) tick_pair(s, now);
    tick_repeated(s, s->manifest, send_get_manifest, now);
    tick_repeated(s, s->probe, send_probe, now);
}

int session_send(Session* s, const uint8_t* data, uint32_t n, uint64_t now) {
    now = clamp_now(s, now);
    if (s->stage != Stage::direct && s->stage != Stage::relay) return ZAN_E_STATE;
    if (n > uint32_t(s->p.tags ? TDATA_PAYLOAD_MAX : FRAME_PAYLOAD_MAX)) return ZAN_E_TOO_LONG;
    uint8_t f[FRAME_MAX];
    int len = 0;
    if (s->p.tags) {
        len = build_tdata(f, s->p.tx_seq, data, int(n));
        seal(s, f, len);
    } else {
        len = build_data(f, data, int(n));
    }
    const NetAddr& to = s->stage == Stage::direct ? s->p.direct : s->server;
    s->p.sent_at = now;
    return send_frame(s, to, f, len) ? ZAN_OK : ZAN_E_NETWORK;
}

int session_next_event(Session* s, zan_event* ev) {
    if (s->event_count == 0) return 0;
    const zan_event& e = s->events[s->event_head];
    // Copy the header and only the data bytes that the event carries.
    std::memcpy(ev, &e, offsetof(zan_event, data));
    if (e.type == ZAN_EVENT_DATAGRAM) std::memcpy(ev->data, e.data, e.size);
    s->event_head = (s->event_head + 1) % s->event_cap;
    s->event_count--;
    return 1;
}

int session_state(const Session* s) {
    switch (s->stage) {
    case Stage::matching:
        return ZAN_STATE_MATCHING;
    case Stage::connecting:
        return ZAN_STATE_CONNECTING;
    case Stage::direct:
        return ZAN_STATE_DIRECT;
    case Stage::relay:
        return ZAN_STATE_RELAY;
    default:
        return ZAN_STATE_IDLE;
    }
}

void session_stats(const Session* s, zan_statistics* st) {
    const PairView& p = s->p;
    const uint32_t size = st->size;
    std::memset(st, 0, sizeof *st);
    st->size = size;
    st->path = s->stage == Stage::direct ? ZAN_PATH_DIRECT : s->stage == Stage::relay ? ZAN_PATH_RELAY : 0;
    st->tagged = p.tags ? 1 : 0;
    st->rtt_ms = p.rtt_ms;
    st->rtt_last_ms = p.rtt_last_ms;
    st->rtt_samples = p.rtt_samples;
    st->loss_in_permille = (p.loss_in.ppm + 500) / 1000;
    st->loss_out_permille = (p.loss_out.ppm + 500) / 1000;
    st->direct_sent = p.direct_count.sent;
    st->direct_sent_bytes = p.direct_count.sent_bytes;
    st->direct_received = p.direct_count.received;
    st->direct_received_bytes = p.direct_count.received_bytes;
    st->relay_sent = p.relay_count.sent;
    st->relay_sent_bytes = p.relay_count.sent_bytes;
    st->relay_received = p.relay_count.received;
    st->relay_received_bytes = p.relay_count.received_bytes;
    st->relay_lost = p.relay_lost;
    st->forged = p.forged;
    st->events_dropped = s->events_lost;
    st->heard_ago_ms = paired(s) ? int64_t(s->last_now - p.heard_at) : -1;
}

}   // namespace zan::client
