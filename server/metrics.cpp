// The counters' record, their exposition text, and the small HTTP/1.1 server of --metrics that hands
// it out. Every connection closes after its one reply, which keeps the state of each to a read and a
// write; a client that is slow or silent loses its slot after a few seconds.
#include "metrics.h"

#include <cstdio>
#include <cstring>

#include "cookies.h"
#include "peer.h"
#include "server.h"
#include "source_limits.h"
#include "tables.h"
#include "tickets.h"

using namespace zan::protocol;

#ifndef ZAN_VERSION
#error "ZAN_VERSION comes from the build: the project's version"
#endif

Metrics sMetrics = {};
uint64_t& sStatPairs = sMetrics.stat_pairs;
uint64_t& sStatRelayed = sMetrics.stat_relayed;
uint64_t& sStatRefused = sMetrics.stat_refused;
LimitDrops& sLimitDrops = sMetrics.limit_drops;

// ---- The exposition text

namespace {

constexpr const char* COUNTER = "counter";
constexpr const char* GAUGE = "gauge";

// One line of the text: a series, with one label or none. Consecutive rows of one name share its
// HELP and TYPE lines.
struct Series {
    const char* name;
    const char* type;
    const char* help;
    const char* label;   // label name, or nullptr
    const char* value;   // label value
    const uint64_t* count;
};

// The gauges that are not counted but read from the options, the manifest, the drain and the load
// watch, copied here just before the text is made.
struct Snapshot {
    uint64_t max_waiting, max_pairs, manifest_bytes, one, draining, ticket_keys, load_dropping, cookies_required;
    uint64_t sources[2];    // by TableId
    uint64_t quick_pairs;   // --source-quick-pairs, 0 while the limits are off
};
Snapshot sSnap;

const Series SERIES[] = {
    {"zan_requests_total", COUNTER, "Protocol messages received, by type.", "type", "open_room", &sMetrics.requests[1]},
    {"zan_requests_total", COUNTER, "", "type", "join_room", &sMetrics.requests[2]},
    {"zan_requests_total", COUNTER, "", "type", "quick_match", &sMetrics.requests[3]},
    {"zan_requests_total", COUNTER, "", "type", "leave", &sMetrics.requests[4]},
    {"zan_requests_total", COUNTER, "", "type", "get_manifest", &sMetrics.requests[5]},
    {"zan_requests_total", COUNTER, "", "type", "resume_pair", &sMetrics.requests[6]},
    {"zan_requests_total", COUNTER, "", "type", "other", &sMetrics.requests[0]},
    {"zan_refused_total", COUNTER, "Requests refused with an ERROR reply, by error code.", "code", "no_room",
     &sMetrics.refused[1]},
    {"zan_refused_total", COUNTER, "", "code", "other_build", &sMetrics.refused[3]},
    {"zan_refused_total", COUNTER, "", "code", "full", &sMetrics.refused[4]},
    {"zan_refused_total", COUNTER, "", "code", "bad_request", &sMetrics.refused[5]},
    {"zan_refused_total", COUNTER, "", "code", "no_manifest", &sMetrics.refused[6]},
    {"zan_refused_total", COUNTER, "", "code", "ticket", &sMetrics.refused[7]},
    {"zan_pairs_made_total", COUNTER, "Pairs made.", nullptr, nullptr, &sMetrics.stat_pairs},
    {"zan_pairs_resumed_total", COUNTER,
     "Pairs made again from the RESUME_PAIR asks of both their games (among the pairs made).", nullptr, nullptr,
     &sMetrics.pairs_resumed},
    {"zan_pairs_ended_total", COUNTER, "Pairs ended, by reason.", "reason", "left",
     &sMetrics.pairs_ended[PAIR_END_LEFT]},
    {"zan_pairs_ended_total", COUNTER, "", "reason", "new_game", &sMetrics.pairs_ended[PAIR_END_NEW_GAME]},
    {"zan_pairs_ended_total", COUNTER, "", "reason", "idle", &sMetrics.pairs_ended[PAIR_END_IDLE]},
    {"zan_pairs_ended_total", COUNTER, "", "reason", "evicted", &sMetrics.pairs_ended[PAIR_END_EVICTED]},
    {"zan_waiting_expired_total", COUNTER, "Waiting games forgotten after the wait time-out.", nullptr, nullptr,
     &sMetrics.waiters_expired},
    {"zan_waiting_evicted_total", COUNTER,
     "Waiting games given up, the table full, for newcomers whose source held less than its fair share.", nullptr,
     nullptr, &sMetrics.waiters_evicted},
    {"zan_relayed_datagrams_total", COUNTER, "Game datagrams relayed to the other game of a pair.", nullptr, nullptr,
     &sMetrics.relayed_datagrams},
    {"zan_relayed_bytes_total", COUNTER, "Bytes of the relayed game datagrams.", nullptr, nullptr,
     &sMetrics.stat_relayed},
    {"zan_rate_dropped_datagrams_total", COUNTER, "Game datagrams dropped by the relay's rate limit.", nullptr, nullptr,
     &sMetrics.rate_dropped_datagrams},
    {"zan_rate_dropped_bytes_total", COUNTER, "Bytes of the game datagrams dropped by the relay's rate limit.", nullptr,
     nullptr, &sMetrics.rate_dropped_bytes},
    {"zan_ignored_datagrams_total", COUNTER, "Datagrams dropped without a reply, by reason.", "reason", "too_long",
     &sMetrics.ignored[IGNORED_TOO_LONG]},
    {"zan_ignored_datagrams_total", COUNTER, "", "reason", "empty", &sMetrics.ignored[IGNORED_EMPTY]},
    {"zan_ignored_datagrams_total", COUNTER, "", "reason", "short_request", &sMetrics.ignored[IGNORED_SHORT_REQUEST]},
    {"zan_ignored_datagrams_total", COUNTER, "", "reason", "zero_token", &sMetrics.ignored[IGNORED_ZERO_TOKEN]},
    {"zan_ignored_datagrams_total", COUNTER, "", "reason", "no_pair", &sMetrics.ignored[IGNORED_NO_PAIR]},
    {"zan_ignored_datagrams_total", COUNTER, "", "reason", "relay_off", &sMetrics.ignored[IGNORED_RELAY_OFF]},
    {"zan_ignored_datagrams_total", COUNTER, "", "reason", "unproven", &sMetrics.ignored[IGNORED_UNPROVEN]},
    {"zan_ignored_datagrams_total", COUNTER, "", "reason", "bad_resume", &sMetrics.ignored[IGNORED_BAD_RESUME]},
    {"zan_source_limit_drops_total", COUNTER, "Requests and replies held back by the limits per source, by limit.",
     "limit", "failed_joins", &sMetrics.limit_drops.failed_joins},
    {"zan_source_limit_drops_total", COUNTER, "", "limit", "waiting", &sMetrics.limit_drops.waiting},
    {"zan_source_limit_drops_total", COUNTER, "", "limit", "entries", &sMetrics.limit_drops.entries},
    {"zan_source_limit_drops_total", COUNTER, "", "limit", "pairs", &sMetrics.limit_drops.pairs},
    {"zan_source_limit_drops_total", COUNTER, "", "limit", "pairs_held", &sMetrics.limit_drops.sides},
    {"zan_source_limit_drops_total", COUNTER, "", "limit", "errors", &sMetrics.limit_drops.errors},
    {"zan_source_limit_drops_total", COUNTER, "", "limit", "own_address", &sMetrics.limit_drops.own_address},
    {"zan_source_limit_drops_total", COUNTER, "", "limit", "same_address", &sMetrics.limit_drops.same_address},
    {"zan_source_limit_drops_total", COUNTER, "", "limit", "resumes", &sMetrics.limit_drops.resumes},
    {"zan_source_limit_drops_total", COUNTER, "", "limit", "fair_share", &sMetrics.limit_drops.fair_share},
    {"zan_source_limit_drops_total", COUNTER, "", "limit", "quick_pairs", &sMetrics.limit_drops.quick_pairs},
    {"zan_reply_budget_drops_total", COUNTER,
     "ERROR replies not sent because the whole server's budget for them (--reply-budget) was spent.", nullptr, nullptr,
     &sMetrics.limit_drops.reply_budget},
    {"zan_manifest_reloads_total", COUNTER, "Manifest files read again while serving and taken.", nullptr, nullptr,
     &sMetrics.manifest_reloads},
    {"zan_manifest_reload_failures_total", COUNTER,
     "Manifest files read again while serving and refused; the manifest held stays.", nullptr, nullptr,
     &sMetrics.manifest_reload_failures},
    {"zan_misrouted_requests_total", COUNTER,
     "JOIN_ROOMs for a room code of another instance of the fleet (--instance), answered no_room.", nullptr, nullptr,
     &sMetrics.misrouted},
    {"zan_tickets_accepted_total", COUNTER, "Requests that carried a valid studio ticket (--ticket-key).", nullptr,
     nullptr, &sMetrics.tickets[TICKET_VALID]},
    {"zan_tickets_refused_total", COUNTER, "Requests refused for their studio ticket (ERROR ticket), by reason.",
     "reason", "missing", &sMetrics.tickets[TICKET_MISSING]},
    {"zan_tickets_refused_total", COUNTER, "", "reason", "unknown_key", &sMetrics.tickets[TICKET_UNKNOWN_KEY]},
    {"zan_tickets_refused_total", COUNTER, "", "reason", "bad_mac", &sMetrics.tickets[TICKET_BAD_MAC]},
    {"zan_tickets_refused_total", COUNTER, "", "reason", "expired", &sMetrics.tickets[TICKET_EXPIRED]},
    {"zan_player_entries_replaced_total", COUNTER,
     "Waiting entries given up for a newer game of the same player (by its ticket).", nullptr, nullptr,
     &sMetrics.player_replaced},
    {"zan_ticket_key_reloads_total", COUNTER, "Ticket key files read again while serving and taken.", nullptr, nullptr,
     &sMetrics.ticket_key_reloads},
    {"zan_ticket_key_reload_failures_total", COUNTER,
     "Ticket key files read again while serving and refused; the keys held stay.", nullptr, nullptr,
     &sMetrics.ticket_key_reload_failures},
    {"zan_cookies_sent_total", COUNTER, "COOKIE replies: requests asked to prove their source address first.", nullptr,
     nullptr, &sMetrics.cookies_sent},
    {"zan_receive_queue_drops_total", COUNTER,
     "Datagrams the system dropped for the server's socket instead of queueing them (its receive queue full), as "
     "it reports them; 0 where it does not (Windows).",
     nullptr, nullptr, &sMetrics.receive_queue_drops},
    {"zan_drains_cut_total", COUNTER,
     "Turns whose reading of the socket ended at its bound (4096 datagrams or 5 ms) rather than on an empty queue.",
     nullptr, nullptr, &sMetrics.drains_cut},
    {"zan_load_episodes_total", COUNTER,
     "Times the server began to drop for load (receive queue overflows, the reply budget spent, a queue not "
     "emptied for 100 ms).",
     nullptr, nullptr, &sMetrics.load_episodes},
    {"zan_metrics_connections_total", COUNTER, "Connections the metrics listener took.", nullptr, nullptr,
     &sMetrics.http_accepted},
    {"zan_metrics_connections_evicted_total", COUNTER,
     "Metrics connections closed to make room for a newer one (every slot taken, or its source's share).", nullptr,
     nullptr, &sMetrics.http_evicted},
    {"zan_draining", GAUGE, "1 while the server drains (SIGUSR1, POST /drain), else 0.", nullptr, nullptr,
     &sSnap.draining},
    {"zan_load_dropping", GAUGE, "1 while the server drops for load, and until 10 s after the last sign of it; else 0.",
     nullptr, nullptr, &sSnap.load_dropping},
    {"zan_cookies_required", GAUGE,
     "1 while requests must carry an address cookie (--cookies always; under pressure a table 90% full, or the "
     "server dropping for load); else 0.",
     nullptr, nullptr, &sSnap.cookies_required},
    {"zan_waiting_entries", GAUGE, "Waiting games, by kind.", "kind", "room", &sMetrics.waiting_rooms},
    {"zan_waiting_entries", GAUGE, "", "kind", "quick_match", &sMetrics.waiting_quick},
    {"zan_waiting_entries", GAUGE, "", "kind", "resume", &sMetrics.waiting_resume},
    {"zan_quick_match_held_back", GAUGE,
     "Quick-match requests queued but skipped by the partner search: their source was paired too often, or "
     "holds its fair share of pairs.",
     nullptr, nullptr, &sMetrics.held_back},
    {"zan_source_quick_pairs_per_minute", GAUGE,
     "Quick-match pairs a minute (in bursts of as many) a source may be part of before its quick matches are "
     "held back (--source-quick-pairs; 0: no limit).",
     nullptr, nullptr, &sSnap.quick_pairs},
    {"zan_waiting_capacity", GAUGE, "Entries of the waiting table (--max-waiting).", nullptr, nullptr,
     &sSnap.max_waiting},
    {"zan_pairs", GAUGE, "Pairs at present.", nullptr, nullptr, &sMetrics.pairs},
    {"zan_pairs_capacity", GAUGE, "Entries of the pair table (--max-pairs).", nullptr, nullptr, &sSnap.max_pairs},
    {"zan_sources_holding", GAUGE, "Sources that hold entries of a table, among whom its fair share is divided.",
     "table", "waiting", &sSnap.sources[WAITING_TABLE]},
    {"zan_sources_holding", GAUGE, "", "table", "pairs", &sSnap.sources[PAIR_TABLE]},
    {"zan_ticket_keys", GAUGE, "Ticket keys held; 0: no ticket is asked for.", nullptr, nullptr, &sSnap.ticket_keys},
    {"zan_manifest_bytes", GAUGE, "Size of the manifest handed out; 0 for none.", nullptr, nullptr,
     &sSnap.manifest_bytes},
    {"zan_build_info", GAUGE, "The server's version.", "version", ZAN_VERSION, &sSnap.one},
};

}   // namespace

int metrics_text(char* out, int cap, uint64_t now) {
    sSnap.load_dropping = uint64_t(load_dropping(now));
    sSnap.cookies_required = uint64_t(cookies_required(now));
    sSnap.max_waiting = uint64_t(sOpt.max_waiting);
    sSnap.max_pairs = uint64_t(sOpt.max_pairs);
    sSnap.manifest_bytes = uint64_t(sManifestLen);
    sSnap.one = 1;
    sSnap.draining = sDrain.load() != 0 ? 1 : 0;
    sSnap.ticket_keys = uint64_t(ticket_keys_held());
    const bool tables = sWait != nullptr && sPair != nullptr;   // a test may ask before they are made
    sSnap.sources[WAITING_TABLE] = tables ? uint64_t(sources_holding(WAITING_TABLE)) : 0;
    sSnap.sources[PAIR_TABLE] = tables ? uint64_t(sources_holding(PAIR_TABLE)) : 0;
    sSnap.quick_pairs = sOpt.limits.on ? sOpt.limits.quick_pairs : 0;
    int len = 0;
    const char* last_name = "";
    for (const Series& s : SERIES) {
        int n;
        const size_t room = size_t(cap - len);
        if (std::strcmp(s.name, last_name) != 0) {
            n = std::snprintf(out + len, room, "# HELP %s %s\n# TYPE %s %s\n", s.name, s.help, s.name, s.type);
            if (n < 0 || n >= int(room)) return -1;
            len += n;
            last_name = s.name;
        }
        const size_t left = size_t(cap - len);
        const unsigned long long v = *s.count;
        if (s.label) {
            n = std::snprintf(out + len, left, "%s{%s=\"%s\"} %llu\n", s.name, s.label, s.value, v);
        } else {
            n = std::snprintf(out + len, left, "%s %llu\n", s.name, v);
        }
        if (n < 0 || n >= int(left)) return -1;
        len += n;
    }
    return len;
}

// ---- HTTP replies

namespace {

char sBody[HTTP_REPLY_MAX];   // the metrics text, made anew for each reply

// "HTTP/1.1 <status>" and the head lines, then the body unless the request was HEAD.
int reply(char* out, int cap, const char* status, const char* type, const char* extra, const char* body, int body_len,
          bool with_body) {
    const int head =
        std::snprintf(out, size_t(cap),
                      "HTTP/1.1 %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n%sConnection: close\r\n\r\n", status,
                      type, body_len, extra);
    if (head < 0 || head >= cap) return 0;
    if (!with_body) return head;
    if (body_len > cap - head) return 0;
    std::memcpy(out + head, body, size_t(body_len));
    return head + body_len;
}

int reply_text(char* out, int cap, const char* status, const char* extra, const char* text, bool with_body) {
    return reply(out, cap, status, "text/plain; charset=utf-8", extra, text, int(std::strlen(text)), with_body);
}

// 1 when the n bytes at p start with the text word.
bool starts(const uint8_t* p, int n, const char* word) {
    const int len = int(std::strlen(word));
    return n >= len && std::memcmp(p, word, size_t(len)) == 0;
}

// 1 when the target of length n is the path, alone or followed by a query.
bool is_path(const uint8_t* target, int n, const char* path) {
    const int len = int(std::strlen(path));
    return starts(target, n, path) && (n == len || target[len] == '?');
}

}   // namespace

int http_reply(const uint8_t* head, int n, char* out, int cap, uint64_t now) {
    // Request line: method, one space, target, one space, version, line end.
    int line_end = 0;
    while (line_end < n && head[line_end] != '\r' && head[line_end] != '\n') line_end++;
    int sp1 = 0;
    while (sp1 < line_end && head[sp1] != ' ') sp1++;
    int sp2 = sp1 + 1;
    while (sp2 < line_end && head[sp2] != ' ') sp2++;
    const uint8_t* version = head + sp2 + 1;
    const int version_len = line_end - sp2 - 1;
    if (sp1 == 0 || sp1 >= line_end || sp2 >= line_end || sp2 == sp1 + 1 || !starts(version, version_len, "HTTP/1.")) {
        return reply_text(out, cap, "400 Bad Request", "", "bad request\n", true);
    }
    const uint8_t* target = head + sp1 + 1;
    const int target_len = sp2 - sp1 - 1;
    const bool get = sp1 == 3 && starts(head, n, "GET");
    const bool head_only = sp1 == 4 && starts(head, n, "HEAD");
    const bool metrics = is_path(target, target_len, "/metrics");
    const bool health = is_path(target, target_len, "/healthz");
    if (is_path(target, target_len, "/drain")) {
        // Asks the server to drain (as SIGUSR1 does); a change of state, so POST alone.
        if (!(sp1 == 4 && starts(head, n, "POST"))) {
            return reply_text(out, cap, "405 Method Not Allowed", "Allow: POST\r\n", "method not allowed\n",
                              !head_only);
        }
        sDrain.store(1);
        return reply_text(out, cap, "200 OK", "", "draining\n", true);
    }
    if (!metrics && !health) return reply_text(out, cap, "404 Not Found", "", "not found\n", !head_only);
    if (!get && !head_only) {
        return reply_text(out, cap, "405 Method Not Allowed", "Allow: GET, HEAD\r\n", "method not allowed\n", true);
    }
    // The loop answers this itself, so an answer means that it turns.
    if (health) return reply_text(out, cap, "200 OK", "", "ok\n", get);
    const int body_len = metrics_text(sBody, int(sizeof sBody), now);
    if (body_len < 0) return reply_text(out, cap, "500 Internal Server Error", "", "metrics too long\n", get);
    const int len = reply(out, cap, "200 OK", "text/plain; version=0.0.4; charset=utf-8", "", sBody, body_len, get);
    return len > 0 ? len : reply_text(out, cap, "500 Internal Server Error", "", "metrics too long\n", get);
}

// ---- Connections

int conn_to_close(const ConnLoad* conns, int n) {
    int best = -1;
    for (int i = 0; i < n; i++) {
        const ConnLoad& c = conns[i];
        if (!c.eligible || c.state == CONN_FREE) continue;
        if (best < 0) {
            best = i;
            continue;
        }
        const ConnLoad& b = conns[best];
        const bool c_done = c.state == CONN_DRAINING, b_done = b.state == CONN_DRAINING;
        if (c_done != b_done) {
            if (c_done) best = i;
            continue;
        }
        if (c.last_progress != b.last_progress) {
            if (c.last_progress < b.last_progress) best = i;
            continue;
        }
        if (c.received < b.received) best = i;
    }
    return best;
}

namespace {

struct Conn {
    zsock s;
    int state;
    int in_len;
    int head_len;
    int out_len;
    int out_sent;
    uint64_t opened;
    uint64_t last_progress;
    uint64_t source_bits;     // the peer's source, as the limits per source know it
    uint32_t source_family;   // 4 or 6; 0 for none
    uint8_t in[HTTP_REQUEST_MAX];
    char out[HTTP_REPLY_MAX];
};

zsock sListener = BAD_SOCK;
Conn sConns[METRICS_CONNS];

void close_conn(Conn& c) {
    sys_close(c.s);
    c.s = BAD_SOCK;
    c.state = CONN_FREE;
}

// The length of the head up to and including its blank line, or 0 while it is not complete.
int head_length(const uint8_t* p, int n) {
    for (int i = 0; i + 1 < n; i++) {
        if (p[i] == '\n' && p[i + 1] == '\n') return i + 2;
        if (i + 3 < n && p[i] == '\r' && p[i + 1] == '\n' && p[i + 2] == '\r' && p[i + 3] == '\n') return i + 4;
    }
    return 0;
}

// A request for the health check: its reply costs nothing to make, and a monitor waits for it.
bool asks_health(const uint8_t* head, int n) {
    for (const char* line : {"GET /healthz", "HEAD /healthz"}) {
        const int len = int(std::strlen(line));
        if (n > len && std::memcmp(head, line, size_t(len)) == 0 && (head[len] == ' ' || head[len] == '?')) return true;
    }
    return false;
}

void start_reply(Conn& c, uint64_t now) {
    c.out_len = http_reply(c.in, c.head_len, c.out, int(sizeof c.out), now);
    c.out_sent = 0;
    c.state = CONN_WRITING;
}

void read_request(Conn& c, uint64_t now) {
    const int got = sys_tcp_recv(c.s, c.in + c.in_len, int(sizeof c.in) - c.in_len);
    if (got == TCP_AGAIN) return;
    if (got <= 0) {   // closed before asking, or broken
        close_conn(c);
        return;
    }
    c.in_len += got;
    c.last_progress = now;
    c.head_len = head_length(c.in, c.in_len);
    if (c.head_len > 0) {
        // A health check is answered at once; any other reply waits for the end of this turn's reads.
        if (asks_health(c.in, c.head_len)) {
            start_reply(c, now);
        } else {
            c.state = CONN_QUEUED;
        }
    } else if (c.in_len == int(sizeof c.in)) {
        c.out_len = reply_text(c.out, int(sizeof c.out), "431 Request Header Fields Too Large", "",
                               "request head too large\n", true);
        c.out_sent = 0;
        c.state = CONN_WRITING;
    }
}

void write_reply(Conn& c, uint64_t now) {
    const int sent = sys_tcp_send(c.s, reinterpret_cast<const uint8_t*>(c.out) + c.out_sent, c.out_len - c.out_sent);
    if (sent == TCP_AGAIN) return;
    if (sent < 0) {
        close_conn(c);
        return;
    }
    c.out_sent += sent;
    c.last_progress = now;
    if (c.out_sent == c.out_len) {
        // Closing now, with the peer's bytes unread, could reset the connection before the reply is
        // read: shut the sending side and wait for the peer to close its own.
        sys_tcp_finish(c.s);
        c.state = CONN_DRAINING;
    }
}

void drain_conn(Conn& c) {
    uint8_t sink[256];
    const int got = sys_tcp_recv(c.s, sink, int(sizeof sink));
    if (got == TCP_AGAIN) return;
    if (got <= 0) close_conn(c);   // closed by the peer: done; further bytes are read and dropped
}

// The slot for a new connection from this source: a free one, unless the source holds its share, in
// which case the source's own connection that conn_to_close picks is closed for it; with no slot
// free, the one it picks among all. Returns the slot's index.
int slot_for(const SourceRef& source) {
    ConnLoad load[METRICS_CONNS];
    int from_source = 0, free_slot = -1;
    for (int i = 0; i < METRICS_CONNS; i++) {
        const Conn& c = sConns[i];
        const bool mine = c.state != CONN_FREE && source.family != 0 && c.source_family == source.family &&
                          c.source_bits == source.bits;
        from_source += mine ? 1 : 0;
        if (c.state == CONN_FREE && free_slot < 0) free_slot = i;
        load[i] = {c.state, c.last_progress, c.in_len, mine};
    }
    if (from_source < METRICS_CONNS_PER_SOURCE && free_slot >= 0) return free_slot;
    if (from_source < METRICS_CONNS_PER_SOURCE) {
        for (ConnLoad& l : load) l.eligible = true;
    }
    const int victim = conn_to_close(load, METRICS_CONNS);
    close_conn(sConns[victim]);
    sMetrics.http_evicted++;
    return victim;
}

// 0 when every slot holds a connection taken in this turn (at time stamp now): the rest of the queue
// waits for the next turn, so that each connection taken has been read at least once before it
// can be closed for a newer one.
bool room_this_turn(uint64_t now) {
    for (const Conn& c : sConns) {
        if (c.state == CONN_FREE || c.opened != now) return true;
    }
    return false;
}

void accept_new(uint64_t now) {
    for (int taken = 0; taken < METRICS_ACCEPTS_PER_TURN && room_this_turn(now); taken++) {
        sockaddr_storage peer;
        int peer_len = 0;
        const zsock s = sys_tcp_accept(sListener, &peer, &peer_len);
        if (s == BAD_SOCK) return;   // none waiting
        const SourceRef source = source_ref(peer_of(peer, peer_len));
        Conn& c = sConns[slot_for(source)];
        c.s = s;
        c.state = CONN_READING;
        c.in_len = 0;
        c.head_len = 0;
        c.out_len = 0;
        c.out_sent = 0;
        c.opened = now;
        c.last_progress = now;
        c.source_bits = source.bits;
        c.source_family = source.family;
        sMetrics.http_accepted++;
        // A monitor's request comes with its connection: read it, and answer a health check, before
        // the next connection is taken.
        read_request(c, now);
        if (c.state == CONN_WRITING) write_reply(c, now);
    }
}

}   // namespace

int metrics_listen(const sockaddr_storage* addr, int addr_len) {
    for (Conn& c : sConns) {
        c.s = BAD_SOCK;
        c.state = CONN_FREE;
    }
    sListener = sys_tcp_listen(addr, addr_len);
    return sListener == BAD_SOCK ? -1 : 0;
}

zsock metrics_socket() { return sListener; }

int metrics_wait_items(WaitItem* items) {
    if (sListener == BAD_SOCK) return 0;
    int n = 0;
    for (const Conn& c : sConns) {
        if (c.state == CONN_FREE) continue;
        items[n].s = c.s;
        items[n].write = c.state == CONN_WRITING || c.state == CONN_QUEUED ? 1 : 0;
        n++;
    }
    // A new connection is always taken, closing another when it must.
    items[n].s = sListener;
    items[n].write = 0;
    n++;
    return n;
}

void metrics_serve(uint64_t now) {
    if (sListener == BAD_SOCK) return;
    // Reads first, of the connections held and then of each new one as it is taken: the health
    // checks among the heads are answered, and sent, in this pass, and no connection is closed for a
    // newer one before what it has sent since the last pass has been read.
    for (Conn& c : sConns) {
        if (c.state == CONN_READING) read_request(c, now);
        if (c.state == CONN_WRITING) write_reply(c, now);
    }
    accept_new(now);
    for (Conn& c : sConns) {
        if (c.state == CONN_FREE) continue;
        if (c.state == CONN_QUEUED) start_reply(c, now);
        if (c.state == CONN_WRITING) write_reply(c, now);
        if (c.state == CONN_DRAINING) drain_conn(c);
        if (c.state != CONN_FREE && (now - c.last_progress > HTTP_IDLE_NS || now - c.opened > HTTP_LIFE_NS)) {
            close_conn(c);
        }
    }
}
