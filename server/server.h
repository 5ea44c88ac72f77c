// Options and file-scope state of the server, and the small helpers that every part of it uses:
// the diagnostics, the random source and the stop signal. state.cpp defines all of it but the
// counters' names, which metrics.cpp binds to their fields in the one record of counters; the tables
// are allocated by tables.cpp, the per-source records by source_limits.cpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "peer.h"
#include "platform/sys.h"
#include "protocol/protocol.h"

constexpr int EXIT_OK = 0, EXIT_FAIL = 1, EXIT_USAGE = 2;

// Limits per source (source_limits.h): an IPv4 address or an IPv6 /64. A rate or count of 0 switches that
// one limit off; `on` 0 switches them all off, as the server was without them.
struct SourceLimits {
    int32_t on;              // 1: the limits apply (default); --no-source-limits sets 0
    int32_t table;           // sources remembered at once (1024..4194304, rounded up to a power of two)
    uint32_t failed_joins;   // JOIN_ROOMs a second that may find no room, in bursts of four times as many
    uint32_t waiting;        // waiting entries one source may hold at once
    uint32_t entries;        // waiting entries a second one source may take, in bursts of four times as many
    uint32_t pairs;          // pairs a source may make a minute (all of them at once at the most)
    uint32_t pairs_held;     // sides of pairs one source may hold at once (a pair with itself holds two)
    uint32_t errors;         // ERROR replies a second to one source, in bursts of twice as many
    uint32_t resumes;        // sessions a second one source may try (RESUME_PAIR), in bursts of four times as many
    uint32_t quick_pairs;    // quick-match pairs a minute a source may be part of, in bursts of as many; past
                             // that its queued quick matches are skipped by the partner search
};

// No well-behaved game comes near these, even with many players behind one carrier-grade NAT address;
// but for quick_pairs: a game that is paired plays for a while, and a source that is paired again and
// again within a minute is taking the other players of the queue for itself (behind one address,
// games without studio tickets share it).
constexpr SourceLimits DEFAULT_SOURCE_LIMITS = {1, 65536, 5, 32, 10, 30, 64, 10, 10, 3};

// Ticket keys held at once (--ticket-key, repeated): the new and the old ones of a rotation, and room to spare.
constexpr int TICKET_KEYS_MAX = 8;

struct ServerOptions {
    const char* listen;          // "host:port" exactly as given; points into argv
    const char* manifest_path;   // the manifest file to hand out, or nullptr for none
    int32_t relay;               // 1: pairs get the relay (default); --no-relay sets 0
    int32_t verbose;             // 1: one line per event on stderr
    int32_t max_waiting;         // entries of sWait: rooms and quick-match requests at once (2..100000)
    int32_t max_pairs;           // entries of sPair: pairs at once (1..100000)
    uint32_t wait_timeout;       // seconds a waiting game may stay silent (not 0)
    uint32_t pair_timeout;       // seconds a pair may stay without activity (not 0)
    uint32_t relay_rate;         // relay limit per game, bytes per second (at least 1024)
    SourceLimits limits;         // limits per source
    const char* metrics;         // "host:port" of the HTTP metrics listener, or nullptr for none
    const char* public_key;      // 64 hexadecimal digits the manifest must verify with, or nullptr
    uint32_t instance;           // K of --instance K/N: this server's place in a fleet (below instances)
    uint32_t instances;          // N: the fleet's size, 1 to 1024; 0 after a malformed --instance
    uint32_t reply_budget;       // bytes a second of ERROR replies, server-wide (0: no budget; else >= 1024)
    int32_t cookies;             // --cookies: COOKIES_NEVER, _PRESSURE (default) or _ALWAYS (cookies.h); -1: bad
    const char* drain;           // --drain: the metrics listener of another server to drain, or nullptr
    const char* ticket_keys[TICKET_KEYS_MAX];   // --ticket-key files, in the order given; point into argv
    int32_t ticket_key_count;                   // how many --ticket-key were given (more than the maximum: refused)
};

constexpr ServerOptions DEFAULT_OPTIONS = {
    "127.0.0.1:7100", nullptr, 1, 0, 256,     256, 10,      30, 65536, DEFAULT_SOURCE_LIMITS,
    nullptr,          nullptr, 0, 1, 1000000, 1,   nullptr, {}, 0,
};

// A socket address as received, with its length in bytes, where replies go; and beside it the
// peer's plain values (peer_of of the two), by which the server knows the game.
struct PeerAddress {
    sockaddr_storage addr;
    int32_t addr_len;
    Peer value;
};

// A sender as a table entry keeps it, in a fraction of a PeerAddress: the socket address's bytes as
// received, up to the longest that an IPv4 or IPv6 socket reports (sockaddr_in6), with their count,
// and the same plain values beside them. Replies still go to the address exactly as it came; lookups
// compare the values, so that nothing decodes an entry's address again.
constexpr int STORED_ADDR_MAX = int(sizeof(sockaddr_in6));
struct StoredPeer {
    uint8_t addr[STORED_ADDR_MAX];
    int32_t addr_len;   // 0 to STORED_ADDR_MAX
    Peer value;
};

struct Waiter;
struct Pair;

extern ServerOptions sOpt;                              // defaults, then the command line; read-only once the loop runs
extern zsock sSock;                                     // the one UDP socket; BAD_SOCK until made
extern std::atomic<int> sStop;                          // on_signal sets 1; the loop reads it at the top of each turn
static_assert(std::atomic<int>::is_always_lock_free);   // so a signal handler may write it
extern uint8_t sManifest[zan::protocol::MANIFEST_MAX];   // the manifest file's bytes
extern int32_t sManifestLen;                             // bytes held in sManifest; 0: no manifest
extern Waiter* sWait;                                    // sOpt.max_waiting entries, zeroed at start, never resized
extern Pair* sPair;                                      // sOpt.max_pairs entries, zeroed at start, never resized
extern uint64_t& sStatPairs;     // pairs made                    } names of the counters' fields
extern uint64_t& sStatRelayed;   // bytes relayed, both directions } in their one record, sMetrics
extern uint64_t& sStatRefused;   // requests refused: ERRORs sent  } (metrics.h)

// Fills n bytes from the system's random source. Room codes and session identifiers must not be
// guessable, so without randomness the server does not go on: one line on stderr and exit status 1.
void draw_random(void* out, size_t n);

// One diagnostic line on stderr: "zan-server: ", the formatted text, a line feed.
[[gnu::format(printf, 1, 2)]] void diag(const char* format, ...);

// The same, only in verbose mode: the one line per event that --verbose asks for.
[[gnu::format(printf, 1, 2)]] void verbose_log(const char* format, ...);

// Sets sStop; the signal number is not looked at. Nothing else happens in signal context.
void on_signal(int sig);

// Draining, so that an update loses no game: set by SIGUSR1 (on_drain_signal) or POST /drain on the
// metrics listener, never cleared. A draining server refuses new rooms and quick matches with
// ERR_FULL (a fleet's games move on to another instance), keeps its open rooms joinable and its
// pairs relayed, and stops by itself once it holds neither (drain_done).
extern std::atomic<int> sDrain;
void on_drain_signal(int sig);

// While draining: 1 when no waiting entry and no pair is left, and the loop may stop.
int drain_done();
