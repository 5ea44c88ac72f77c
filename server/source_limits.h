// Limits per source, so that one source cannot deny service to everyone else.
//
// A source is an IPv4 address (also when it arrives mapped into IPv6) or an IPv6 /64: one home or
// one carrier-grade NAT address, whatever ports it uses. Each source has a record in sSources, a
// fixed table allocated at start: open addressing with a keyed hash (keys drawn from the random
// source at start, so that nobody can work out which addresses share a window), looked up in a
// window of SOURCE_WINDOW slots. When a new source finds its window full, the record seen least
// recently is forgotten, one that holds no waiting entry or pair first. Forgetting a source only loosens
// its own limits (it starts again with full buckets), so a full table refuses nobody.
#pragma once

#include <cstdint>

#include "metrics.h"
#include "server.h"

constexpr int SOURCE_WINDOW = 8;   // slots searched for one source
constexpr int32_t SOURCE_TABLE_MIN = 1024, SOURCE_TABLE_MAX = 1 << 22;
constexpr uint64_t NOTE_QUIET_NS = 60 * NS_PER_S;   // one verbose line per source per minute at most

// A rate limit as a virtual-time bucket: `full_at` is the time stamp at which the bucket is full
// again. Each event costs `period` ns; the bucket holds `room` ns (burst events times period).
struct Bucket {
    uint64_t full_at;
};

struct Source {
    uint64_t bits;          // the IPv4 address (host order) or the IPv6 /64 prefix (first 8 bytes, big-endian)
    uint32_t family;        // 4 or 6; 0: a free slot
    uint32_t waiting;       // waiting entries this source holds now
    uint32_t sides;         // sides of pairs this source holds now (two for a pair with itself)
    uint64_t last_seen;     // now_ns of the last request that looked this source up
    uint64_t quiet_until;   // no verbose line about this source before this time stamp
    Bucket failed_joins;    // JOIN_ROOMs that found no room
    Bucket entries;         // waiting entries taken
    Bucket pairs;           // pairs made with this source on a side
    Bucket errors;          // ERROR replies sent to this source
    Bucket resumes;         // sessions tried: RESUME_PAIRs that were not a repeat of the game's own ask
    Bucket quick_pairs;     // quick-match pairs with this source on a side
};

// The budget of the whole server for ERROR replies, which can be larger than the request that asked
// for them (80 bytes for a 12-byte probe) and go to whatever source address the request carried: the
// limit per source bounds what one victim gets, this bounds the sum over every victim. A bucket of
// one second of sOpt.reply_budget bytes, kept in nanobytes so that it earns its rate exactly; it is
// full when first used. Every other reply is no larger than its request.
struct ReplyBudget {
    uint64_t credit;   // nanobytes (bytes times 10^9) in the bucket
    uint64_t last;     // time stamp up to which it has been filled
    bool started;      // false until first used: the bucket is then full
};
extern ReplyBudget sReplyBudget;

// 1 when a reply of this many bytes fits the budget at time stamp t, which it then pays for; 0 (and
// counted in sLimitDrops.reply_budget) when it does not. Always 1 while sOpt.reply_budget is 0.
int limit_reply_budget(int bytes, uint64_t t);

// The way from an address to its source's record: the source's key, worked out from the address's
// values, and the record once a check has found or made it. The record of a datagram holds one for
// its sender, so that however many checks the datagram's handling makes, the table is searched once.
struct SourceRef {
    uint64_t bits;                 // as Source::bits
    uint32_t family;               // 4 or 6; 0: an address of no source, never limited
    mutable Source* rec;           // the record found or made for it last, or nullptr; a memo, which
    mutable const Source* table;   // is taken only while it is in this table and holds this source
};

// The source of a peer, its record not yet looked up.
SourceRef source_ref(const Peer& p);

// A request with a valid studio ticket is its player's, wherever it comes from: its source is a
// record of this family (neither 4 nor 6, so that no address shares it), keyed by a keyed hash of the
// player id. So players behind one carrier-grade NAT address each have their own shares and rates,
// and one player's shares are the same from every address.
constexpr uint32_t SOURCE_PLAYER = 0x50;
// A player holds at most one waiting entry (a newer game of the player takes the older's place, in
// handle_request) and at most this many sides of pairs at once (or --source-pairs-held, if lower): it
// plays one game at a time, and a pair that the server still holds after its games moved on (a
// direct path, a new network) lingers for a pair time-out.
constexpr uint32_t PLAYER_WAITING = 1, PLAYER_PAIRS_HELD = 4;

// The source of a player: the 24 bytes of its id, hashed with the keys of the source table.
SourceRef player_source_ref(const uint8_t (&player_id)[zan::protocol::PLAYER_ID_LEN]);

// What a table entry keeps of the source that pays for it (an address's or a player's), so that the
// release gives back to that source and no other. `zero` keeps the padding defined: entries are
// compared byte for byte.
struct SourceKey {
    uint64_t bits;
    uint32_t family;
    uint32_t zero;
};
SourceKey source_key(const SourceRef& r);
// The source of a kept key, its record not yet looked up.
SourceRef source_ref(const SourceKey& k);

extern Source* sSources;          // sSourceSlots records, zeroed at start; nullptr: no limits apply
extern uint32_t sSourceSlots;     // a power of two
extern LimitDrops& sLimitDrops;   // sMetrics.limit_drops (metrics.h)

// Makes the source table for sOpt.limits, every record free, and draws the hash keys; with the limits
// off, sSources is nullptr. A table of the size of the last call's is cleared in place, not allocated
// again. 0, or -1 when there is no memory.
int alloc_sources();

// Frees the source table, also one kept while the limits were off (tests and benchmarks; the server
// never calls it).
void free_sources();

// The checks, one per limit. Each takes the source and the time stamp t of the request, and returns
// 1 when the request may go on; when a limit refuses, it counts the drop and writes at most one
// verbose line per source a minute. Addresses of no source, and every request while sSources is
// nullptr, are never limited.

// 1 while the source may send a JOIN_ROOM: its failed joins have not used up their bucket.
int limit_join(const SourceRef& from, uint64_t t);
// A JOIN_ROOM of the source found no room.
void limit_join_failed(const SourceRef& from, uint64_t t);

// 1 when the source may take one more waiting entry, which it then holds (limit_release_waiting
// gives it back); 0 when it holds its share of them or of pairs, has taken its share of them this
// second (a new game every time, each giving up the last one's entry, costs as much as holding them),
// or has made its share of pairs this minute.
int limit_take_waiting(const SourceRef& from, uint64_t t);
// A waiting entry of the source is released, whatever the reason.
void limit_release_waiting(const SourceRef& from);

// 1 when the source may try one more session with RESUME_PAIR, which it then pays for; 0 (counted)
// when it has tried its share of late. A forged ask needs the pair's session, which only the two games
// were sent: this keeps one source from sweeping the 2^32 sessions while a restarted server's pairs
// come back.
int limit_resume(const SourceRef& from, uint64_t t);

// 1 when the source may complete one more pair: it holds less than its share of pairs and has
// made less than its share this minute.
int limit_pair(const SourceRef& from, uint64_t t);
// A pair was made with these two sides: each side's source pays for it in its pairs a minute.
void limit_pair_made(const SourceRef& a, const SourceRef& b, uint64_t t);
// A pair entry is taken, or released, with these two sides: each side's source holds one side more,
// or one less. The side that waited may go past its share by the waiting entries it held.
void limit_hold_pair(const SourceRef& a, const SourceRef& b, uint64_t t);
void limit_release_pair(const SourceRef& a, const SourceRef& b);

// A quick-match pair was made with these two sides: each side's source pays for it.
void limit_quick_pair_made(const SourceRef& a, const SourceRef& b, uint64_t t);
// 1 while the source has been part of its share of quick-match pairs of late: its queued quick matches
// are then out of the partner search (waiting, not matched) until the bucket has room again. Changes
// nothing, so that any number of lookups give the same answers.
int limit_quick_backed_off(const SourceRef& s, uint64_t t);

// 1 when an ERROR may be sent to this source now. An ERROR can be larger than the request that
// caused it, and the request's source address may be forged, so the server sends each source only
// a few of them a second; anything beyond is not sent.
int limit_error(const SourceRef& to, uint64_t t);

// The record of the peer's source, or nullptr when it has none (checks and tests; changes nothing).
const Source* limit_find(const Peer& p);
