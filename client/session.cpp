// The client's state machine (session.h): requests and their schedule, replies, the handshake,
// the path in use, keepalives, silence, the manifest and the probe.
#include "session.h"

#include <cstring>

#include "manifest_check.h"

using namespace zan::protocol;

// ---- Small helpers ---------------------------------------------------------------------------------

static uint64_t clamp_now(Session* s, uint64_t now) {
    if (now < s->last_now) now = s->last_now;   // a clock that steps back counts as standing still
    s->last_now = now;
    return now;
}

static bool paired(const Session* s) {
    return s->stage == Stage::connecting || s->stage == Stage::direct || s->stage == Stage::relay;
}

// The wait before repeating a request that has gone unanswered this many times: FIRST_REPEAT_MS,
// doubling each time, never more than the configured repeat time; once answered, the repeat time.
static uint64_t repeat_delay(const Session* s, uint32_t unanswered, bool answered) {
    const uint64_t most = s->cfg.repeat_ms;
    if (answered) return most;
    const uint32_t doublings = unanswered > 0 ? unanswered - 1 : 0;
    const uint64_t d = uint64_t(FIRST_REPEAT_MS) << (doublings < 16 ? doublings : 16);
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
    const int limit = type == ZAN_EVENT_DATAGRAM ? EVENT_QUEUE - EVENT_RESERVE : EVENT_QUEUE;
    if (s->event_count >= limit) {
        s->events_lost++;
        return nullptr;
    }
    zan_event* ev = &s->events[(s->event_head + s->event_count) % EVENT_QUEUE];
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

static void event_text(Session* s, int32_t type, int32_t code, const char* text, size_t text_cap) {
    zan_event* ev = push_event(s, type);
    if (!ev) return;
    ev->code = code;
    copy_text(ev->text, sizeof ev->text, text, text_cap);
}

// ---- Requests ----------------------------------------------------------------------------------

static void send_request(Session* s, uint8_t type) {
    Request r;
    std::memset(&r, 0, sizeof r);
    r.type = type;
    r.token = s->m.token;
    r.build_lo = s->cfg.build_lo;
    r.build_hi = s->cfg.build_hi;
    r.local_ep = s->local_ep;
    if (type == JOIN_ROOM) std::memcpy(r.room_code, s->m.join_code, CODE_LEN);
    std::memcpy(r.player_name, s->cfg.player_name, NAME_LEN);
    uint8_t out[REQUEST_LEN];
    const int n = build_request(out, int(sizeof out), r);
    if (n > 0) send_to(s, s->server, out, n);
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

static void send_punch(Session* s, const NetAddr& to) {
    uint8_t f[PUNCH_LEN];
    build_punch(f, s->p.session, s->p.side, s->p.confirmed ? PUNCH_CONFIRMED : 0, s->p.nonce, s->p.peer_nonce);
    send_to(s, to, f, PUNCH_LEN);
}

static void send_keepalive(Session* s, const NetAddr& to, uint64_t now) {
    uint8_t f[KEEPALIVE_LEN];
    build_keepalive(f, s->p.session);
    send_to(s, to, f, KEEPALIVE_LEN);
    s->p.sent_at = now;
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
    s->stage = Stage::relay;
    zan_event* ev = push_event(s, ZAN_EVENT_CONNECTED);
    if (ev) ev->path = ZAN_PATH_RELAY;
    send_keepalive(s, s->server, now);
}

// PUNCH to every endpoint of the partner, all at once.
static void punch_round(Session* s, uint64_t now) {
    for (int i = 0; i < s->p.candidates; i++) send_punch(s, s->p.candidate[i]);
    s->p.punch_at = now + PUNCH_INTERVAL_MS;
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

static void on_punch(Session* s, const NetAddr& from, const Frame& f, uint64_t now) {
    PairView& p = s->p;
    if (f.session != p.session || f.side != 1 - p.side || f.nonce == 0) return;
    p.heard_at = now;
    p.peer_nonce = f.nonce;
    if (f.echo == p.nonce) {
        if (!p.confirmed) {
            p.confirmed = true;
            p.direct = from;
            p.heard_direct_at = now;
            if (s->stage == Stage::connecting) {   // the first address whose handshake completes
                s->stage = Stage::direct;
                p.sent_at = now;
                zan_event* ev = push_event(s, ZAN_EVENT_CONNECTED);
                if (ev) {
                    ev->path = ZAN_PATH_DIRECT;
                    zc_addr_text(from, ev->text, sizeof ev->text);
                }
            }
        } else if (net_addr_eq(from, p.direct)) {
            p.heard_direct_at = now;
        }
    }
    if (!(f.flags & PUNCH_CONFIRMED)) send_punch(s, from);   // the sender still waits for its nonce
}

// A frame from the partner: straight from `from`, or relayed (from the server's address).
static void on_frame(Session* s, const NetAddr& from, bool relayed, const uint8_t* d, int n, uint64_t now) {
    Frame f;
    if (!paired(s) || parse_frame(d, n, &f) != 0) return;
    if (f.kind == FRAME_PUNCH) {
        // Punches are only ever sent straight. A side forced onto the relay does not answer them, so
        // that its partner, hearing nothing, follows it there.
        if (!relayed && !s->cfg.force_relay) on_punch(s, from, f, now);
        return;
    }
    const bool from_direct = !relayed && s->p.confirmed && net_addr_eq(from, s->p.direct);
    if (!relayed && !from_direct) return;
    if (f.kind != FRAME_DATA && f.session != s->p.session) return;
    s->p.heard_at = now;
    if (from_direct) s->p.heard_direct_at = now;
    if (f.kind == FRAME_BYE) {
        gone(s, ZAN_GONE_LEFT);
        return;
    }
    // The partner sends through the relay: it gave up the direct path (or never had one), so this
    // side follows rather than keep a path that the other side no longer uses.
    if (relayed && s->stage != Stage::relay) use_relay(s, now);
    if (f.kind == FRAME_DATA && s->stage != Stage::idle) {
        zan_event* ev = push_event(s, ZAN_EVENT_DATAGRAM);
        if (ev) {
            ev->size = uint32_t(f.payload_len);
            if (f.payload_len > 0) std::memcpy(ev->data, f.payload, size_t(f.payload_len));
        }
    }
}

// ---- Replies -----------------------------------------------------------------------------------

static void on_waiting(Session* s, const WaitingReply& w) {
    if (s->stage != Stage::matching || w.token != s->m.token) return;
    Matching& m = s->m;
    m.answered = true;
    m.unanswered = 0;
    m.pending = false;
    m.backoff_ms = FULL_BACKOFF_FIRST_MS;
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
    if (s->stage != Stage::matching || m.token != s->m.token) return;   // a repeat while paired: the pair lives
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
        if (e.code == ERR_FULL) {   // passing: ask again later, each time a little later
            if (route_after_full(s, now)) return;   // or at once at another instance of the fleet
            s->m.request_at = now + s->m.backoff_ms;
            s->m.backoff_ms = s->m.backoff_ms * 2 < FULL_BACKOFF_MAX_MS ? s->m.backoff_ms * 2 : FULL_BACKOFF_MAX_MS;
            event_text(s, ZAN_EVENT_BUSY, e.code, e.text, sizeof e.text);
            return;
        }
        event_text(s, ZAN_EVENT_REFUSED, e.code, e.text, sizeof e.text);
        s->stage = Stage::idle;
        return;
    }
    // The reminder of the pair found none: the server has ended it. The other text of this code,
    // "another matchmaking protocol version", says nothing about the pair.
    if (paired(s) && e.code == ERR_BAD_REQUEST && std::strcmp(e.text, TEXT_UNKNOWN_REQUEST) == 0) {
        gone(s, ZAN_GONE_ENDED);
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

static void on_reply(Session* s, const uint8_t* d, int n, uint64_t now) {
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
static bool answer_overdue(const Session* s, uint64_t since, uint64_t now) {
    return now - since > s->cfg.answer_ms;
}

static void tick_matching(Session* s, uint64_t now) {
    Matching& m = s->m;
    if (m.pending && answer_overdue(s, m.pending_since, now)) {   // the server has gone silent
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

static void tick_pair(Session* s, uint64_t now) {
    PairView& p = s->p;
    if (now - p.heard_at > s->cfg.gone_after_ms) {
        gone(s, ZAN_GONE_SILENT);
        return;
    }
    if (now >= p.refresh_at) {   // keeps the pair, and so the relay, alive at the server
        send_request(s, KEEP_PAIR);
        p.refresh_at = now + s->cfg.pair_refresh_ms;
    }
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
        } else if (now - p.sent_at >= s->cfg.keepalive_ms) {
            send_keepalive(s, p.direct, now);
        }
        break;
    case Stage::relay:
        if (now - p.sent_at >= s->cfg.keepalive_ms) send_keepalive(s, s->server, now);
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
    s->stage = Stage::idle;
}

int session_start(Session* s, uint8_t kind, const char* code, uint64_t now) {
    now = clamp_now(s, now);
    if (s->stage != Stage::idle) return ZAN_E_STATE;
    uint32_t token = 0;
    uint64_t nonce = 0;
    if (draw_token(s, &token) != 0 || draw_nonce(s, &nonce) != 0) return ZAN_E_RANDOM;
    std::memset(&s->m, 0, sizeof s->m);
    std::memset(&s->p, 0, sizeof s->p);
    s->m.kind = kind;
    s->m.token = token;
    s->m.backoff_ms = FULL_BACKOFF_FIRST_MS;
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
        uint8_t f[BYE_LEN];
        build_bye(f, s->p.session);
        if (s->p.confirmed) send_to(s, s->p.direct, f, BYE_LEN);
        if (s->p.relay_ok) send_to(s, s->server, f, BYE_LEN);
        if (!s->p.confirmed) {
            for (int i = 0; i < s->p.candidates; i++) send_to(s, s->p.candidate[i], f, BYE_LEN);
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
    if (n > uint32_t(FRAME_PAYLOAD_MAX)) return ZAN_E_TOO_LONG;
    uint8_t f[FRAME_MAX];
    const int len = build_data(f, data, int(n));
    const NetAddr& to = s->stage == Stage::direct ? s->p.direct : s->server;
    s->p.sent_at = now;
    return send_to(s, to, f, len) ? ZAN_OK : ZAN_E_NETWORK;
}

int session_next_event(Session* s, zan_event* ev) {
    if (s->event_count == 0) return 0;
    const zan_event& e = s->events[s->event_head];
    // Copy the header and only the data bytes that the event carries.
    std::memcpy(ev, &e, offsetof(zan_event, data));
    if (e.type == ZAN_EVENT_DATAGRAM) std::memcpy(ev->data, e.data, e.size);
    s->event_head = (s->event_head + 1) % EVENT_QUEUE;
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
