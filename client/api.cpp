// The C interface of zan_client.h: the handle (the session, its socket and receive buffer), argument
// checks, and the socket drain of zan_poll. All memory is taken in zan_create.
#include <cstdlib>
#include <cstring>

#include "manifest_check.h"
#include "platform/sys.h"
#include "session.h"
#include "zan_client.h"

using namespace zan::protocol;
using namespace zan::client;

static constexpr int RECEIVE_BUFFER = 2048;          // more than any datagram worth reading (1400 bytes)
static constexpr int DRAIN_MOST = 256;               // datagrams one zan_poll reads: a flood cannot hold a frame
static constexpr uint32_t REPEAT_MOST_MS = 9000;     // well inside the server's 10 s wait time-out
static constexpr uint32_t TIME_MOST_MS = 86400000;   // a day: the longest time zan_set_time takes
static_assert(ZAN_TICKET_LEN == TICKET_LEN && ZAN_ERR_TICKET == ERR_TICKET);

struct zan_client {
    Session s;
    zan_event* events;   // a queue of the size the game chose, or null for the session's own
    zc_socket sock;
    NetAddr local;   // this game's local endpoint: route source and bound port
    uint8_t rx[RECEIVE_BUFFER];
};

static int transport_send(void* ctx, const NetAddr& to, const uint8_t* data, int n) {
    return zc_send(static_cast<zan_client*>(ctx)->sock, to, data, n);
}

static int transport_random(void*, void* out, size_t n) { return zc_random(out, n); }

// Splits "host:port" or "[v6]:port" into host and port texts. 0, or -1 when malformed.
static int split_server(const char* text, char* host, size_t host_cap, char* port, size_t port_cap) {
    const size_t len = std::strlen(text);
    const char* colon = std::strrchr(text, ':');
    if (!colon || colon == text) return -1;
    const char* host_begin = text;
    const char* host_end = colon;
    if (text[0] == '[') {
        if (colon[-1] != ']') return -1;
        host_begin = text + 1;
        host_end = colon - 1;
    } else if (std::memchr(text, ':', size_t(colon - text))) {
        return -1;   // an IPv6 address needs its brackets
    }
    const size_t host_len = size_t(host_end - host_begin), port_len = len - size_t(colon + 1 - text);
    if (host_len == 0 || host_len >= host_cap || port_len == 0 || port_len >= port_cap) return -1;
    unsigned long value = 0;
    for (size_t i = 0; i < port_len; i++) {
        const char ch = colon[1 + i];
        if (ch < '0' || ch > '9') return -1;
        value = value * 10 + unsigned(ch - '0');
        if (value > 65535) return -1;
    }
    if (value == 0) return -1;
    std::memcpy(host, host_begin, host_len);
    host[host_len] = '\0';
    std::memcpy(port, colon + 1, port_len + 1);
    return 0;
}

// The name as the request carries it: at most NAME_LEN - 1 bytes, NUL-filled. A longer name is cut at
// the last UTF-8 character boundary that fits, so that the partner never sees half a character (the
// server counts bytes and would cut inside one).
static void cut_name(char (&out)[NAME_LEN], const char* name) {
    size_t n = 0;
    while (n < NAME_LEN - 1 && name[n] != '\0') n++;
    if (name[n] != '\0') {   // cut: drop a character whose continuation bytes would not fit
        auto continuation = [&](size_t i) { return (uint8_t(name[i]) & 0xC0) == 0x80; };
        size_t keep = n;
        while (keep > 0 && continuation(keep)) keep--;   // keep: the first byte of the character cut in two
        if (continuation(n)) n = keep;
    }
    std::memcpy(out, name, n);
}

static int make_config(const zan_config& in, bool have_address, SessionConfig* out) {
    if ((!in.server && !have_address) || in.relay_after_ms == 0 || in.gone_after_ms == 0 || in.repeat_ms == 0 ||
        in.repeat_ms > REPEAT_MOST_MS || in.keepalive_ms == 0 || in.direct_silent_ms == 0 || in.pair_refresh_ms == 0 ||
        in.force_relay > 1) {
        return -1;
    }
    std::memset(out, 0, sizeof *out);
    out->build_lo = in.build_lo;
    out->build_hi = in.build_hi;
    if (in.player_name) cut_name(out->player_name, in.player_name);
    out->force_relay = in.force_relay;
    session_default_times(out);   // the times zan_config does not hold; zan_set_time changes them
    out->relay_after_ms = in.relay_after_ms;
    out->gone_after_ms = in.gone_after_ms;
    out->repeat_ms = in.repeat_ms;
    out->keepalive_ms = in.keepalive_ms;
    out->direct_silent_ms = in.direct_silent_ms;
    out->pair_refresh_ms = in.pair_refresh_ms;
    return 0;
}

static int address_text(const NetAddr& a, char* buf, uint32_t cap) {
    if (!buf) return ZAN_E_ARGUMENT;
    char text[64];
    if (zc_addr_text(a, text, sizeof text) < 0) return ZAN_E_NETWORK;
    const size_t len = std::strlen(text);
    if (cap < len + 1) return ZAN_E_SMALL;
    std::memcpy(buf, text, len + 1);
    return ZAN_OK;
}

extern "C" {

void zan_config_init(zan_config* cfg) {
    if (!cfg) return;
    std::memset(cfg, 0, sizeof *cfg);
    cfg->relay_after_ms = ZAN_DEFAULT_RELAY_AFTER_MS;
    cfg->gone_after_ms = ZAN_DEFAULT_GONE_AFTER_MS;
    cfg->repeat_ms = ZAN_DEFAULT_REPEAT_MS;
    cfg->keepalive_ms = ZAN_DEFAULT_KEEPALIVE_MS;
    cfg->direct_silent_ms = ZAN_DEFAULT_DIRECT_SILENT_MS;
    cfg->pair_refresh_ms = ZAN_DEFAULT_PAIR_REFRESH_MS;
}

// The game's address record as a NetAddr; false when it is not one this kit can use.
static bool address_value(const zan_address& a, NetAddr* out) {
    if ((a.family != 4 && a.family != 6) || a.port == 0) return false;
    std::memset(out, 0, sizeof *out);
    out->family = a.family;
    out->port = a.port;
    std::memcpy(out->addr, a.addr, a.family == 4 ? 4 : 16);
    out->scope = a.family == 6 ? a.scope : 0;
    return true;
}

// The server's address: the game's own, or cfg->server resolved (which may block). The socket library
// is started on success.
static int server_address(const zan_config& cfg, const zan_options& o, NetAddr* server) {
    if (o.server_address) {
        if (!address_value(*o.server_address, server)) return ZAN_E_ARGUMENT;
        return zc_net_start() == 0 ? ZAN_OK : ZAN_E_NETWORK;
    }
    char host[256], port[8];
    if (split_server(cfg.server, host, sizeof host, port, sizeof port) != 0) return ZAN_E_RESOLVE;
    if (zc_net_start() != 0) return ZAN_E_NETWORK;
    if (zc_resolve(host, port, server) != 0) {
        zc_net_stop();
        return ZAN_E_RESOLVE;
    }
    return ZAN_OK;
}

int zan_create(const zan_config* cfg, zan_client** out) { return zan_create_with(cfg, nullptr, out); }

int zan_create_with(const zan_config* cfg, const zan_options* opt, zan_client** out) {
    if (!out) return ZAN_E_ARGUMENT;
    *out = nullptr;
    zan_options o;
    zan_options_init(&o);
    if (opt) {   // a game built on an older header passes a shorter record: the rest keeps its default
        if (opt->size < 8) return ZAN_E_ARGUMENT;
        std::memcpy(&o, opt, opt->size < sizeof o ? opt->size : sizeof o);
    }
    if (o.event_queue < uint32_t(EVENT_QUEUE_LEAST) || o.event_queue > uint32_t(EVENT_QUEUE_MOST) || o.log_level < 0) {
        return ZAN_E_ARGUMENT;
    }
    SessionConfig sc;
    if (!cfg || make_config(*cfg, o.server_address != nullptr, &sc) != 0) return ZAN_E_ARGUMENT;
    uint8_t probe_byte;
    if (zc_random(&probe_byte, 1) != 0) return ZAN_E_RANDOM;   // found out now, not at the first pairing
    NetAddr server;
    const int found = server_address(*cfg, o, &server);
    if (found != ZAN_OK) return found;
    // calloc: the handle is plain data, and a cleared Session is an idle one.
    auto* c = static_cast<zan_client*>(std::calloc(1, sizeof(zan_client)));
    zan_event* events = nullptr;
    if (c && o.event_queue != uint32_t(EVENT_QUEUE)) {
        events = static_cast<zan_event*>(std::calloc(o.event_queue, sizeof(zan_event)));
    }
    if (!c || (o.event_queue != uint32_t(EVENT_QUEUE) && !events)) {
        std::free(events);
        std::free(c);
        zc_net_stop();
        return ZAN_E_MEMORY;
    }
    c->sock = zc_udp_open(server.family, cfg->local_port);
    if (c->sock == ZC_NO_SOCKET || zc_route_source(server, &c->local) != 0 ||
        zc_udp_port(c->sock, &c->local.port) != 0) {
        zc_udp_close(c->sock);
        std::free(events);
        std::free(c);
        zc_net_stop();
        return ZAN_E_NETWORK;
    }
    session_init(&c->s, sc, Transport{c, transport_send, transport_random}, server, c->local);
    c->events = events;
    if (events) session_use_events(&c->s, events, int(o.event_queue));
    c->s.log = o.log;
    c->s.log_ctx = o.log_ctx;
    c->s.log_level = o.log_level;
    *out = c;
    return ZAN_OK;
}

void zan_options_init(zan_options* opt) {
    if (!opt) return;
    std::memset(opt, 0, sizeof *opt);
    opt->size = sizeof *opt;
    opt->event_queue = EVENT_QUEUE;
    opt->log_level = ZAN_LOG_INFO;
}

int zan_resolve(const char* server, zan_address* out) {
    if (!server || !out) return ZAN_E_ARGUMENT;
    char host[256], port[8];
    if (split_server(server, host, sizeof host, port, sizeof port) != 0) return ZAN_E_RESOLVE;
    if (zc_net_start() != 0) return ZAN_E_NETWORK;
    NetAddr a;
    const int rc = zc_resolve(host, port, &a);
    zc_net_stop();
    if (rc != 0) return ZAN_E_RESOLVE;
    std::memset(out, 0, sizeof *out);
    out->family = a.family;
    out->port = a.port;
    std::memcpy(out->addr, a.addr, sizeof out->addr);
    out->scope = a.scope;
    return ZAN_OK;
}

void zan_destroy(zan_client* c, uint64_t now_ms) {
    if (!c) return;
    session_cancel(&c->s, now_ms);   // whatever is under way; nothing to say when nothing is
    zc_udp_close(c->sock);
    std::free(c->events);
    std::free(c);
    zc_net_stop();
}

int zan_open_room(zan_client* c, uint64_t now_ms) {
    if (!c) return ZAN_E_ARGUMENT;
    return session_start(&c->s, OPEN_ROOM, nullptr, now_ms);
}

int zan_join_room(zan_client* c, const char* code, uint64_t now_ms) {
    if (!c || !code) return ZAN_E_ARGUMENT;
    const size_t len = std::strlen(code);
    if (len == 0 || len >= size_t(CODE_LEN)) return ZAN_E_ARGUMENT;
    return session_start(&c->s, JOIN_ROOM, code, now_ms);
}

int zan_quick_match(zan_client* c, uint64_t now_ms) {
    if (!c) return ZAN_E_ARGUMENT;
    return session_start(&c->s, QUICK_MATCH, nullptr, now_ms);
}

int zan_cancel(zan_client* c, uint64_t now_ms) {
    if (!c) return ZAN_E_ARGUMENT;
    return session_cancel(&c->s, now_ms);
}

int zan_fetch_manifest(zan_client* c, const uint8_t public_key[32], uint64_t now_ms) {
    if (!c || !public_key) return ZAN_E_ARGUMENT;
    const int r = session_fetch_manifest(&c->s, public_key, now_ms);
    if (r == ZAN_OK) c->s.route.wanted = false;   // a fetch of zan_use_directory that failed asks no more
    return r;
}

int zan_manifest(const zan_client* c, uint8_t* buf, uint32_t cap, uint32_t* size) {
    if (!c || !size || (!buf && cap > 0)) return ZAN_E_ARGUMENT;
    if (!c->s.manifest_ok) return ZAN_E_STATE;
    const uint32_t len = uint32_t(c->s.manifest_len);
    *size = len;
    if (cap < len) return ZAN_E_SMALL;
    if (len > 0) std::memcpy(buf, c->s.manifest_body, len);
    return ZAN_OK;
}

int zan_use_directory(zan_client* c, const uint8_t public_key[32], uint64_t now_ms) {
    if (!c || !public_key) return ZAN_E_ARGUMENT;
    const int r = session_fetch_manifest(&c->s, public_key, now_ms);
    if (r == ZAN_OK) c->s.route.wanted = true;
    return r;
}

int zan_set_directory(zan_client* c, const uint8_t* manifest, uint32_t size, const uint8_t public_key[32]) {
    if (!c || !manifest || !public_key || size > uint32_t(MANIFEST_MAX)) return ZAN_E_ARGUMENT;
    int body = 0;
    if (manifest_verify(manifest, int(size), public_key, &body) != 0) return ZAN_E_ARGUMENT;
    return route_take_directory(&c->s, manifest, body);
}

int zan_route(const zan_client* c, char* buf, uint32_t cap) {
    if (!c) return ZAN_E_ARGUMENT;
    return address_text(c->s.server, buf, cap);
}

int zan_probe(zan_client* c, uint64_t now_ms) {
    if (!c) return ZAN_E_ARGUMENT;
    return session_probe(&c->s, now_ms);
}

int zan_set_ticket(zan_client* c, const uint8_t* bytes, size_t len) {
    if (!c) return ZAN_E_ARGUMENT;
    if (len == 0) {
        session_set_ticket(&c->s, nullptr);
        return ZAN_OK;
    }
    if (!bytes || len != size_t(ZAN_TICKET_LEN)) return ZAN_E_ARGUMENT;
    session_set_ticket(&c->s, bytes);
    return ZAN_OK;
}

// The SessionConfig field of each ZAN_TIME_ value, in the order of their numbers from 1.
static uint32_t SessionConfig::*const TIME_FIELDS[] = {
    &SessionConfig::answer_ms,        &SessionConfig::direct_retry_ms, &SessionConfig::first_repeat_ms,
    &SessionConfig::punch_ms,         &SessionConfig::busy_first_ms,   &SessionConfig::busy_most_ms,
    &SessionConfig::server_silent_ms, &SessionConfig::lost_grace_ms,
};
static_assert(ZAN_TIME_ANSWER == 1 && ZAN_TIME_DIRECT_RETRY == 2 && ZAN_TIME_FIRST_REPEAT == 3 && ZAN_TIME_PUNCH == 4 &&
              ZAN_TIME_BUSY_FIRST == 5 && ZAN_TIME_BUSY_MOST == 6 && ZAN_TIME_SERVER_SILENT == 7 &&
              ZAN_TIME_SERVER_LOST_GRACE == int(sizeof TIME_FIELDS / sizeof TIME_FIELDS[0]));

int zan_set_time(zan_client* c, int32_t which, uint32_t ms) {
    if (!c || ms == 0 || ms > TIME_MOST_MS) return ZAN_E_ARGUMENT;
    if (which < ZAN_TIME_ANSWER || which > ZAN_TIME_SERVER_LOST_GRACE) return ZAN_E_ARGUMENT;
    c->s.cfg.*TIME_FIELDS[which - ZAN_TIME_ANSWER] = ms;
    return ZAN_OK;
}

int zan_stats(const zan_client* c, zan_statistics* st) {
    if (!c || !st || st->size < 8) return ZAN_E_ARGUMENT;
    zan_statistics all;
    all.size = st->size;
    session_stats(&c->s, &all);
    std::memcpy(st, &all, st->size < sizeof all ? st->size : sizeof all);   // a caller's older, shorter record
    return ZAN_OK;
}

int zan_poll(zan_client* c, uint64_t now_ms) {
    if (!c) return ZAN_E_ARGUMENT;
    int result = ZAN_OK;
    for (int i = 0; i < DRAIN_MOST; i++) {
        NetAddr from;
        const int n = zc_recv(c->sock, c->rx, RECEIVE_BUFFER, &from);
        if (n == ZC_AGAIN) break;
        if (n == ZC_FAIL) {
            result = ZAN_E_NETWORK;
            break;
        }
        if (n == ZC_SKIP) continue;
        session_datagram(&c->s, from, c->rx, n, now_ms);
    }
    session_tick(&c->s, now_ms);
    return result;
}

int zan_next_event(zan_client* c, zan_event* ev) {
    if (!c || !ev) return ZAN_E_ARGUMENT;
    return session_next_event(&c->s, ev);
}

int zan_send(zan_client* c, const void* data, uint32_t size, uint64_t now_ms) {
    if (!c || (!data && size > 0)) return ZAN_E_ARGUMENT;
    return session_send(&c->s, static_cast<const uint8_t*>(data), size, now_ms);
}

int zan_state(const zan_client* c) {
    if (!c) return ZAN_E_ARGUMENT;
    return session_state(&c->s);
}

int zan_local_address(const zan_client* c, char* buf, uint32_t cap) {
    if (!c) return ZAN_E_ARGUMENT;
    return address_text(c->local, buf, cap);
}

int zan_public_address(const zan_client* c, char* buf, uint32_t cap) {
    if (!c) return ZAN_E_ARGUMENT;
    return address_text(c->s.public_addr, buf, cap);
}

intptr_t zan_socket(const zan_client* c) { return c ? c->sock : -1; }

int zan_wait(const zan_client* c, int32_t timeout_ms) {
    if (!c) return ZAN_E_ARGUMENT;
    const int r = zc_wait(c->sock, timeout_ms);
    return r < 0 ? ZAN_E_NETWORK : r;
}

uint64_t zan_now_ms(void) { return zc_now_ms(); }

const char* zan_result_text(int result) {
    switch (result) {
    case ZAN_OK:
        return "ok";
    case ZAN_E_ARGUMENT:
        return "bad argument";
    case ZAN_E_STATE:
        return "not possible in this state";
    case ZAN_E_SMALL:
        return "buffer too small";
    case ZAN_E_TOO_LONG:
        return "datagram too long";
    case ZAN_E_RESOLVE:
        return "the server's address does not resolve";
    case ZAN_E_NETWORK:
        return "network failure";
    case ZAN_E_MEMORY:
        return "out of memory";
    case ZAN_E_RANDOM:
        return "no randomness";
    default:
        return "unknown result";
    }
}

}   // extern "C"
