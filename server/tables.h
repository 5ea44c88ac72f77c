// The server's two tables, sWait (waiting games) and sPair (pairs), and the one way into and out of
// each: an entry is taken only by waiter_take / pair_take and released only by waiter_release /
// pair_release, and the lookups below are the only searches of the tables while a datagram is
// handled. A free entry is all zero bytes.
//
// Every lookup returns what a walk of the table in table order returns (the first match wins, which
// is also the tie-break), but in O(1) expected time: indexes kept in step by the take and release
// functions, in arrays of their own allocated at start. The walks themselves are kept as a
// reference that the tests and a fuzzer compare against (TableOps below).
#pragma once

#include <cstdint>

#include "protocol/protocol.h"
#include "server.h"
#include "source_limits.h"

struct Waiter {
    uint32_t in_use;                             // 1 while taken; a free entry is all zero bytes
    uint32_t kind;                               // OPEN_ROOM for a room, QUICK_MATCH for a quick-match request,
                                                 // RESUME_PAIR for one game's ask for a pair that a restart lost
    StoredPeer peer;                             // the game's address as received
    uint32_t token;                              // the game's token, from the request that made the entry
    uint32_t build_lo;                           // build_id, request offset 12
    uint64_t build_hi;                           // build_id, request offset 16
    int64_t created;                             // now_ns when made; orders the quick-match queue
    int64_t last_heard;                          // now_ns when last heard; drives expiry
    zan::protocol::Endpoint local_ep;            // the request's local_ep, unchanged
    char player_name[zan::protocol::NAME_LEN];   // cleaned
    char room_code[zan::protocol::CODE_LEN];     // six code characters and two NULs; all zero for quick match
                                                 // (RESUME_PAIR: the pair's code as the ask carries it)
    uint32_t session;                            // RESUME_PAIR: the pair's session, not 0; else 0
    uint32_t side;                               // RESUME_PAIR: the asking game's side, 0 or 1; else 0
    SourceKey source;                            // the source that holds the entry and gets it back
    uint32_t held_back;                          // QUICK_MATCH: 1 while out of the partner search (see
                                                 // queue_partner); else 0
    uint32_t zero;                               // 0: the padding, defined
};

struct Pair {
    uint32_t in_use;      // 1 while taken; a free entry is all zero bytes
    uint32_t relay;       // copy of sOpt.relay when the pair was made
    StoredPeer peer[2];   // by side: 0 waited, 1 completed the pair
    uint32_t token[2];
    uint32_t session;                       // random, never 0
    zan::protocol::Endpoint public_ep[2];   // peer_endpoint of peer, made at pairing
    zan::protocol::Endpoint local_ep[2];    // from each game's request, unchanged
    char player_name[2][zan::protocol::NAME_LEN];
    char room_code[zan::protocol::CODE_LEN];   // all zero for a quick match
    int64_t last_activity;                     // now_ns of the last activity; drives idle expiry
    int64_t refill_time[2];                    // now_ns up to which each side's credit has been topped up
    uint64_t relayed[2];                       // bytes relayed from each side
    uint64_t dropped[2];                       // bytes from each side dropped by the rate limit
    int64_t credit[2];                         // token bucket level, 0 to the relay rate
    SourceKey source[2];                       // by side: the source that holds the side
};

// A received sender as an entry keeps it: its first addr_len bytes (at most STORED_ADDR_MAX) and
// its values, copied, not decoded again.
StoredPeer stored_peer(const PeerAddress& src);

// Copies an address into a table entry: its addr_len bytes and its length, its values field by
// field, every other byte (the rest of addr, the padding) zero, so that entries hold nothing but
// what they say.
void copy_peer(StoredPeer& dst, const StoredPeer& src);

// What a waiting entry is made of and looked up by; the rest of the entry its caller fills.
struct WaiterKey {
    uint32_t kind;
    PeerAddress peer;
    uint32_t token;
    uint32_t build_lo;
    uint64_t build_hi;
    int64_t created;                     // also the first last_heard
    const SourceRef* source = nullptr;   // peer's source, which pays for the entry (nullptr: found
                                         // from peer; a request hands in its datagram's)
};

// What a pair entry is made of: the two sides' addresses and sources, and when it is made.
struct PairKey {
    StoredPeer side0;   // the game that waited
    StoredPeer side1;   // the game that completed the pair
    uint64_t made;
    const SourceRef* source0 = nullptr;   // their sources, which hold a side each (nullptr: found from
    const SourceRef* source1 = nullptr;   // the address)
};

// What taking and releasing an entry does besides finding it, the same for every way of keeping the
// tables (the indexed one here and the reference walks of the tests): the entry cleared and filled
// from its key or its two addresses, with the gauges and the sources' shares counted; and on release
// those given back and the whole entry cleared. A free entry is left as it is, all zero.
void waiter_fill_entry(Waiter& w, const WaiterKey& key);
void waiter_clear_entry(Waiter& w);
void pair_fill_entry(Pair& p, const PairKey& key);
// The fields of a RESUME_PAIR entry, and the test that an entry is the ask resume_find looks for.
void waiter_fill_resume(Waiter& w, uint32_t session, uint32_t side, const char code[zan::protocol::CODE_LEN]);
bool resume_matches(const Waiter& w, uint32_t session, uint32_t side, uint32_t build_lo, uint64_t build_hi,
                    const char code[zan::protocol::CODE_LEN]);
void pair_clear_entry(Pair& p);

// Allocates sWait, sPair and their indexes, zero-filled, at the sizes of sOpt (everything is tried
// before anything is tested). 0, or -1 when an allocation failed; prints nothing.
int tables_alloc();

// The tables as tables_alloc makes them (zero-filled, new hash keys), in the blocks it allocated when
// they have the sizes of sOpt, else allocated anew. For tests and fuzzers that run many short cases,
// for which the allocations cost more than the case; the server never calls it. 0, or -1 as
// tables_alloc.
int tables_reset();

// Frees what tables_alloc allocated and sets sWait and sPair to nullptr. The server never calls it
// (nothing is released one by one at the end); tests do, between cases.
void tables_free();

// Takes the first free entry of sWait in table order, clears it and fills in_use and the key's fields
// (last_heard = created). nullptr when every entry is taken, or when the game's source may take no
// more: it holds its fair share of a table under pressure (below), or its own limits refuse it
// (limit_take_waiting). When the table is full and the game's source holds less than its fair share,
// the oldest entry of the source that holds the most is released first, and its entry taken.
Waiter* waiter_take(const WaiterKey& key);

// Gives a taken room its code (CODE_LEN bytes).
void waiter_set_code(Waiter& w, const char code[zan::protocol::CODE_LEN]);

// Gives a taken RESUME_PAIR entry the pair it asks for: session (not 0), side (0 or 1) and the
// pair's room code (CODE_LEN bytes, as the ask carries them).
void waiter_set_resume(Waiter& w, uint32_t session, uint32_t side, const char code[zan::protocol::CODE_LEN]);

// Clears the whole entry, which is free again.
void waiter_release(Waiter& w);

// The game's own entry: the first taken entry in table order with this token and an address equal
// to `from` by peer_eq; or nullptr.
Waiter* waiter_find_own(uint32_t token, const PeerAddress& from);

// The first taken entry in table order at an address equal to `from` whose token is not `token`: a
// waiting game that a new game at its address replaces; or nullptr.
Waiter* waiter_find_other(uint32_t token, const PeerAddress& from);

// The first taken room in table order whose code equals `code` as a text of at most CODE_LEN bytes;
// or nullptr.
Waiter* room_find(const char code[zan::protocol::CODE_LEN]);

// The first taken RESUME_PAIR entry in table order that asks for this pair from this side: the same
// session, side, build (both parts) and all CODE_LEN bytes of the code; or nullptr.
Waiter* resume_find(uint32_t session, uint32_t side, uint32_t build_lo, uint64_t build_hi,
                    const char code[zan::protocol::CODE_LEN]);

// The first taken entry in table order held by this player's source (source family SOURCE_PLAYER,
// equal bits); or nullptr. A player holds one at the most.
Waiter* waiter_find_player(const SourceKey& player);

// For the taken quick-match entry `own`, at time stamp t: *position becomes 1 plus the number of
// other quick-match entries, of any build, created strictly earlier. Returns the partner: the other
// same-build quick-match entry created earliest, the first in table order among equals, that is not
// held back; or nullptr.
//
// A quick-match entry is held back (out of the partner search, still queued and answered WAITING)
// while its source has been part of its share of quick-match pairs of late (--source-quick-pairs),
// or holds its fair share of sides of a pair table under pressure: it would capture its partner, or
// be refused the pair. The search holds back each such entry it meets before the partner, for good:
// only the entry's own next request lets it in again, at the back of the queue (created becomes that
// request's time), once neither holds. The game's own entry is looked at first, the same way, and
// one held back seeks no partner.
Waiter* queue_partner(Waiter& own, uint64_t t, uint32_t* position);

// The reason to hold the quick-match entry back at time stamp t: 0 none, else what counts it
// (&sLimitDrops.quick_pairs or &sLimitDrops.fair_share), as a pointer to the counter.
uint64_t* hold_back_reason(const Waiter& w, uint64_t t);
// Marks the entry held back, or not, with the gauge and the counter of its reason (the bookkeeping
// of both ways of keeping the tables).
void waiter_fill_held_back(Waiter& w, uint64_t* reason);
void waiter_clear_held_back(Waiter& w);

// Takes the first free entry of sPair in table order, clears it and fills in_use, both sides'
// addresses and sources, and last_activity (the time it is made). nullptr when every pair is taken,
// or when a side's source holds its fair share of sides of a table under pressure. When the table is
// full and both sides' sources hold less than their fair share, the pair whose side of the source that
// holds the most sides has gone longest without activity ends first (as on a time-out), and its entry
// is taken.
Pair* pair_take(const PairKey& key);

// Sets the pair's last_activity to t: a request of one of its games, or a relayed datagram.
void pair_touch(Pair& p, int64_t t);

// Clears the whole entry, which is free again.
void pair_release(Pair& p);

// The first taken pair in table order with this peer (by peer_eq) on one of its sides, side 0
// tested before side 1, and that side in *side; or nullptr.
Pair* find_pair(const Peer& peer, int* side);

// ---- Fair shares of a table under pressure
//
// What one source holds of a table is counted in units: a waiting entry, or one side of a pair (a
// pair of two games of one source gives it two). While a table is under pressure (at least 90% of
// its entries taken, as for the address cookies), a source gets a new unit only if it then holds no
// more than its fair share: the table's units (--max-waiting entries, or twice --max-pairs sides)
// divided by the number of sources that hold some, its own counted, rounded down. When the table is
// full, a newcomer within its share takes the place of the oldest unit of the source that holds the
// most (the one that holds more than its share, by construction): the oldest waiting entry by
// creation, or the pair whose side has gone longest without activity. Among sources that hold as
// much, the one with the smaller key goes first (family, then bits). Addresses of no source are never
// counted, and nothing of this applies while the limits per source are off.

enum TableId : int { WAITING_TABLE = 0, PAIR_TABLE = 1 };

// True while the table is under pressure: at least 90% of its entries (--max-waiting, --max-pairs)
// taken, waiting entries of every kind counted. The one test of pressure, for the fair shares here
// and for the address cookies under --cookies pressure.
bool table_under_pressure(TableId table);

inline bool same_source(const SourceKey& a, const SourceKey& b) { return a.bits == b.bits && a.family == b.family; }
// The order among sources that hold as much: by family, then by bits.
inline bool source_before(const SourceKey& a, const SourceKey& b) {
    return a.family < b.family || (a.family == b.family && a.bits < b.bits);
}

// The number of sources that hold some of the table.
int32_t sources_holding(TableId table);

// The table operations above, as one set: the indexed ones that the server uses, or the linear walks
// of the reference (tests/fuzz only) that they are compared against. waiter_take and pair_take here
// take the first free entry and nothing else; the fair shares and the limits per source around them
// are the same for both (the functions above).
struct TableOps {
    Waiter* (*waiter_take)(const WaiterKey& key);
    void (*waiter_set_code)(Waiter& w, const char code[zan::protocol::CODE_LEN]);
    void (*waiter_release)(Waiter& w);
    Waiter* (*waiter_find_own)(uint32_t token, const PeerAddress& from);
    Waiter* (*waiter_find_other)(uint32_t token, const PeerAddress& from);
    Waiter* (*room_find)(const char code[zan::protocol::CODE_LEN]);
    Waiter* (*queue_partner)(Waiter& own, uint64_t t, uint32_t* position);
    Pair* (*pair_take)(const PairKey& key);
    void (*pair_release)(Pair& p);
    Pair* (*find_pair)(const Peer& peer, int* side);
    void (*waiter_set_resume)(Waiter& w, uint32_t session, uint32_t side, const char code[zan::protocol::CODE_LEN]);
    Waiter* (*resume_find)(uint32_t session, uint32_t side, uint32_t build_lo, uint64_t build_hi,
                           const char code[zan::protocol::CODE_LEN]);
    Waiter* (*waiter_find_player)(const SourceKey& player);
    int32_t (*free_entry)(TableId table);                      // the first free entry below the options' size, or -1
    int32_t (*used)(TableId table);                            // entries taken (pairs, for the pair table)
    int32_t (*held)(TableId table, const SourceKey& source);   // units the source holds (0 for family 0)
    int32_t (*holders)(TableId table);                         // sources that hold at least one unit
    // The oldest waiting entry of the source that holds the most; the pair of the least recently
    // active side of the source that holds the most sides, that side in *side. nullptr when nobody
    // holds any.
    Waiter* (*waiter_victim)();
    Pair* (*pair_victim)(int* side);
    void (*pair_touch)(Pair& p, int64_t t);
    // Takes the quick-match entry out of the partner search (for its reason's counter); lets it in
    // again as a new entry created at t.
    void (*waiter_hold_back)(Waiter& w, uint64_t* reason);
    void (*waiter_requeue)(Waiter& w, int64_t t);
};

extern const TableOps INDEXED_TABLES;
extern const TableOps* sTables;   // &INDEXED_TABLES unless a test swaps in the reference

// nullptr when the indexes agree with sWait and sPair (every taken entry found where it should be,
// nothing else indexed), else a text naming the first disagreement. O(table size): for tests.
const char* tables_index_fault();
