// What the server has done since it started, counted for the operator: one record of plain 64-bit
// counters that the handlers bump (the stop summary's among them), and the HTTP listener that hands
// them out (--metrics) in the Prometheus text format, with /healthz for a load balancer's check.
// Silent drops stay silent on the wire; these counters are where an operator sees them.
#pragma once

#include <cstdint>

#include "platform/sys.h"
#include "protocol/protocol.h"

// Why a datagram was dropped without a word.
enum IgnoredReason : int {
    IGNORED_TOO_LONG,        // more than 1400 bytes
    IGNORED_EMPTY,           // 0 bytes
    IGNORED_SHORT_REQUEST,   // a request of fewer than 160 bytes, or a GET_MANIFEST shorter than 1232
    IGNORED_ZERO_TOKEN,      // a request with token 0
    IGNORED_NO_PAIR,         // a game datagram from an address that belongs to no pair
    IGNORED_RELAY_OFF,       // a game datagram from a pair without the relay
    IGNORED_UNPROVEN,        // a reply larger than its request, for an address not proved (--cookies always)
    IGNORED_BAD_RESUME,      // a RESUME_PAIR with session 0, a side other than 0 and 1, or no room code
    IGNORED_REASONS
};

// Why a pair ended.
enum PairEnd : int {
    PAIR_END_LEFT,       // one of its games sent LEAVE
    PAIR_END_NEW_GAME,   // a request with another token came from one of its addresses
    PAIR_END_IDLE,       // no activity for longer than the pair time-out
    PAIR_END_EVICTED,    // ended for newcomers within their fair share: its source held more than its own
    PAIR_END_REASONS
};

constexpr int REQUEST_TYPES = 7;   // by type byte: 1 to 6 as defined, 0 for any other type
constexpr int ERROR_CODES = 8;     // by error code, 1 to 7 (0 unused)
constexpr int TICKET_COUNTS = 5;   // by the ticket check's verdict (tickets.h): valid, then each refusal

// What the limits and the own-address check dropped, for the stop summary and the metrics.
struct LimitDrops {
    uint64_t failed_joins;   // JOIN_ROOMs dropped without a reply: too many failed joins
    uint64_t waiting;        // requests refused ERR_FULL: the source holds its share of waiting entries
    uint64_t entries;        // requests refused ERR_FULL: the source took its share of waiting entries this second
    uint64_t pairs;          // requests refused ERR_FULL: the source made its share of pairs this minute
    uint64_t sides;          // requests refused ERR_FULL: the source holds its share of pairs
    uint64_t errors;         // ERROR replies not sent: the source got its share of them
    uint64_t own_address;    // datagrams dropped because they came from the server's own address
    uint64_t same_address;   // pairings refused because both sides had the same address
    uint64_t reply_budget;   // ERROR replies not sent: the server's budget for them was spent
    uint64_t resumes;        // RESUME_PAIRs dropped without a reply: too many sessions tried
    uint64_t fair_share;     // requests refused ERR_FULL, or quick matches taken out of the partner search: the
                             // source holds its fair share of a table under pressure
    uint64_t quick_pairs;    // quick matches taken out of the partner search: the source was paired too often
};

struct Metrics {
    // The stop summary's counters, also known by their names sStatPairs, sStatRelayed and sStatRefused.
    uint64_t stat_pairs;                      // pairs made
    uint64_t stat_relayed;                    // bytes relayed, both directions of all pairs
    uint64_t stat_refused;                    // requests refused: ERROR replies sent
    uint64_t requests[REQUEST_TYPES];         // protocol messages received (magic, 12 bytes or more)
    uint64_t refused[ERROR_CODES];            // ERROR replies sent, by code
    uint64_t pairs_ended[PAIR_END_REASONS];   // pairs ended, by reason
    uint64_t waiters_expired;                 // waiting entries forgotten by the time-out
    uint64_t waiters_evicted;                 // waiting entries given up for newcomers within their fair share
    uint64_t pairs_resumed;                   // pairs made again from two RESUME_PAIR asks (also in sStatPairs)
    uint64_t relayed_datagrams;               // datagrams forwarded to the other game of a pair
    uint64_t rate_dropped_datagrams;          // datagrams the relay's rate limit dropped
    uint64_t rate_dropped_bytes;              // their bytes
    uint64_t ignored[IGNORED_REASONS];        // datagrams dropped without a reply, by reason
    uint64_t manifest_reloads;                // manifest files read again and taken while serving
    uint64_t manifest_reload_failures;        // ... and refused, the manifest held staying
    uint64_t misrouted;                       // JOIN_ROOMs for a code of another instance of the fleet
    uint64_t cookies_sent;                    // COOKIE replies: requests asked to prove their address
    uint64_t receive_queue_drops;             // datagrams the system dropped for the socket, as it reports them
    uint64_t drains_cut;                      // drains that ended at a bound rather than on an empty queue
    uint64_t load_episodes;                   // times the server began to drop for load (cookies.h)
    uint64_t http_accepted;                   // connections the metrics listener took
    uint64_t http_evicted;                    // ... closed to make room for a newer one
    uint64_t tickets[TICKET_COUNTS];          // requests whose ticket was checked, by verdict
    uint64_t player_replaced;                 // waiting entries given up for a newer game of their player
    uint64_t ticket_key_reloads;              // ticket key files read again while serving and taken
    uint64_t ticket_key_reload_failures;      // ... and refused, the keys held staying
    // Gauges, kept in step by the tables' take and release.
    uint64_t waiting_rooms;    // taken waiting entries that are rooms
    uint64_t waiting_quick;    // taken waiting entries that are quick-match requests
    uint64_t waiting_resume;   // taken waiting entries that are RESUME_PAIR asks
    uint64_t held_back;        // quick-match entries queued but out of the partner search
    uint64_t pairs;            // taken pairs
    LimitDrops limit_drops;    // what the limits per source held back (sLimitDrops)
};

extern Metrics sMetrics;   // all zero at start; only ever counted up

inline void count_request(uint8_t type) { sMetrics.requests[type >= 1 && type < REQUEST_TYPES ? type : 0]++; }
inline void count_refused(uint8_t code) { sMetrics.refused[code < ERROR_CODES ? code : 0]++; }
inline void count_pair_end(PairEnd why) { sMetrics.pairs_ended[why]++; }
inline void count_expired_waiter() { sMetrics.waiters_expired++; }
inline void count_relayed() { sMetrics.relayed_datagrams++; }
inline void count_rate_dropped(int bytes) {
    sMetrics.rate_dropped_datagrams++;
    sMetrics.rate_dropped_bytes += uint64_t(bytes);
}
inline void count_ignored(IgnoredReason why) { sMetrics.ignored[why]++; }
inline void count_misrouted() { sMetrics.misrouted++; }
// A waiting entry of this kind (OPEN_ROOM, QUICK_MATCH or RESUME_PAIR) taken (+1) or released (-1).
inline void count_waiter(uint32_t kind, int delta) {
    uint64_t& gauge = kind == zan::protocol::OPEN_ROOM     ? sMetrics.waiting_rooms
                      : kind == zan::protocol::RESUME_PAIR ? sMetrics.waiting_resume
                                                           : sMetrics.waiting_quick;
    gauge += uint64_t(int64_t(delta));
}

// ---- The HTTP listener of --metrics: a few connections at once, fixed buffers, served a step at a
// time from the loop between its waits, never blocking it. Anyone who reaches the listener could
// hold its connections with idle or slow ones and starve the monitors whose failing health check
// restarts the server, so a new connection is always taken: when every slot is busy, the one that has
// sent the least for the longest is closed to make room, no source holds more than a few slots, and
// health checks are answered before anything else.

constexpr int METRICS_CONNS = 32;                             // connections served at once
constexpr int METRICS_CONNS_PER_SOURCE = 4;                   // of them from one source (address, IPv6 /64)
constexpr int METRICS_ACCEPTS_PER_TURN = 4 * METRICS_CONNS;   // taken from the queue in one turn at most
constexpr int HTTP_REQUEST_MAX = 2048;                        // a request head longer than this is refused
constexpr int HTTP_REPLY_MAX = 16384;                         // a whole reply, head and body
constexpr uint64_t HTTP_IDLE_NS = 2'000'000'000;              // a connection that moves nothing that long
constexpr uint64_t HTTP_LIFE_NS = 10'000'000'000;             // a connection's whole life
constexpr int METRICS_WAIT_MAX = 1 + METRICS_CONNS;           // sockets that metrics_wait_items lists

// Where a connection is in its one request and reply.
enum ConnState : int {
    CONN_FREE,
    CONN_READING,    // the request head is coming
    CONN_QUEUED,     // the head is in; its reply is made after the health checks of the same turn
    CONN_WRITING,    // the reply is going out
    CONN_DRAINING,   // reply sent and sending side shut: waiting for the peer to close
};

// What the choice of a connection to close looks at.
struct ConnLoad {
    int state;                // ConnState
    uint64_t last_progress;   // time stamp of the last byte it sent, or took of its reply; its start before
    int received;             // bytes of its request head so far
    bool eligible;            // may be chosen: every taken slot, or those of one source only
};

// The connection to close so that a new one can be served, among the eligible of the n: one whose
// reply is out and that only waits for its peer to close, the longest waiting first; otherwise the
// one that has gone longest without progress, the one that has sent the fewest bytes among equals,
// the first among those. -1 when none is eligible.
int conn_to_close(const ConnLoad* conns, int n);

// Opens the listener on the address: 0, or -1 with the reason in sys_last_error().
int metrics_listen(const sockaddr_storage* addr, int addr_len);

// The listening socket, BAD_SOCK when --metrics was not given.
zsock metrics_socket();

// Writes the sockets that the loop's wait should cover into items (at most METRICS_WAIT_MAX): the
// listener, and every connection for what it waits for. Returns the count.
int metrics_wait_items(WaitItem* items);

// Serves every connection as far as it goes without waiting, at time stamp now: accepts (closing a
// connection by conn_to_close when every slot, or every slot its source may hold, is taken), reads
// request heads, answers the health checks and then the rest, sends, and closes what is done, idle or
// too old. Nothing when the listener is not open.
void metrics_serve(uint64_t now);

// The exposition text of every counter and gauge at time stamp now into out (cap bytes). Its length,
// or -1 when it does not fit.
int metrics_text(char* out, int cap, uint64_t now);

// The whole HTTP reply at time stamp now to the request head of n bytes (up to its blank line): 200
// with the metrics or the health text for GET or HEAD of /metrics or /healthz, 404 for another path,
// 405 for another method, 400 for a head that is not HTTP/1.x, 500 when the metrics do not fit. Its
// length in out.
int http_reply(const uint8_t* head, int n, char* out, int cap, uint64_t now);
