// The tables' way in and out, and their lookups through indexes kept in step by it:
// - free entries: a bit set per table with a summary level above each 64 bits, so that the first free
//   entry in table order is found in a few word reads;
// - addresses: an open-addressing hash table per table (a waiting entry's address; each side of a
//   pair), hashed by the peer's values (peer_hash), which are all that peer_eq compares;
// - room codes: a hash table of the taken rooms;
// - the quick-match queue: one list per build, kept in (created, table index) order, whose head is
//   the partner; and a timeline of created times with a Fenwick tree over it, which counts the
//   entries created strictly earlier than a given one (the queue position);
// - holdings: a record per source that holds some of either table, found by a hash of its key, with
//   its count in each table and a list of what it holds there, oldest first (waiting entries in
//   (created, table index) order, pair sides in (last_activity, 2 * pair + side) order); and per table
//   a binary heap of those records, the one that holds the most (then the smaller key) on top. The
//   fair share's victim is then the head of the top record's list.
// The hashes are keyed with random bytes drawn at start, so that nobody can choose addresses or
// builds that collide. Lookups that could find several entries return the first in table order,
// as the linear walks do.
#include "tables.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "metrics.h"
#include "source_limits.h"

using namespace zan::protocol;

namespace {

// ---- Keyed hashing: h = k0 + sum of k[i+1] * word[i] modulo 2^64, the top 32 bits kept ----------

constexpr int KEY_WORDS = 4;   // a build is 3 words
uint64_t sKey[KEY_WORDS];
uint64_t sPeerKey[PEER_HASH_KEYS];

struct Hasher {
    uint64_t h = sKey[0];
    int n = 1;
    void add(uint32_t w) { h += sKey[n++] * w; }
    uint32_t done() const { return uint32_t(h >> 32); }
};

uint32_t peer_hash(const PeerAddress& p) { return peer_hash(p.value, sPeerKey); }
uint32_t peer_hash(const StoredPeer& p) { return peer_hash(p.value, sPeerKey); }

uint32_t code_hash(const char code[CODE_LEN]) {
    uint8_t b[CODE_LEN];
    std::memcpy(b, code, CODE_LEN);
    Hasher h;
    h.add(get32(b));
    h.add(get32(b + 4));
    return h.done();
}

uint32_t session_hash(uint32_t session) {
    Hasher h;
    h.add(session);
    return h.done();
}

// A source by its key: the holders by it, and the waiting entries of players.
uint32_t source_hash(const SourceKey& k) {
    Hasher h;
    h.add(uint32_t(k.bits));
    h.add(uint32_t(k.bits >> 32));
    h.add(k.family);
    return h.done();
}

bool is_player(const Waiter& w) { return w.source.family == SOURCE_PLAYER; }

// The source that pays for a key's entry: the one handed in, else the address's.
SourceRef paying_source(const SourceRef* given, const Peer& peer) {
    return given != nullptr ? *given : source_ref(peer);
}

uint32_t build_hash(uint32_t lo, uint64_t hi) {
    Hasher h;
    h.add(lo);
    h.add(uint32_t(hi));
    h.add(uint32_t(hi >> 32));
    return h.done();
}

// ---- Hash tables: open addressing, linear probing, deletion by backward shift ----------------------

// One slot: ref is what it indexes (-1: empty), hash the key's hash. A build slot also keeps the tail
// of its list.
struct Slot {
    int32_t ref;
    uint32_t hash;
    int32_t tail;
};

struct HashTable {
    Slot* slots = nullptr;
    uint32_t mask = 0;

    // Capacity: a power of two of at least twice the entries, so that probes stay short and a free
    // slot always ends them.
    bool alloc(int32_t entries) {
        uint32_t cap = 4;
        while (cap < uint32_t(entries) * 2) cap *= 2;
        slots = static_cast<Slot*>(std::calloc(cap, sizeof(Slot)));
        if (slots == nullptr) return false;
        mask = cap - 1;
        for (uint32_t i = 0; i < cap; i++) slots[i].ref = -1;
        return true;
    }
    void release() {
        std::free(slots);
        slots = nullptr;
        mask = 0;
    }
    // Every slot empty again, as alloc left them.
    void clear() {
        for (uint32_t i = 0; i <= mask; i++) slots[i] = Slot{-1, 0, 0};
    }
    void insert(int32_t ref, uint32_t hash, int32_t tail = -1) {
        uint32_t i = hash & mask;
        for (uint32_t n = 0; n <= mask && slots[i].ref >= 0; n++) i = (i + 1) & mask;
        slots[i] = Slot{ref, hash, tail};
    }
    // The slot that holds ref, or nullptr.
    Slot* slot_of(int32_t ref, uint32_t hash) {
        uint32_t i = hash & mask;
        for (uint32_t n = 0; n <= mask && slots[i].ref >= 0; n++, i = (i + 1) & mask) {
            if (slots[i].ref == ref) return &slots[i];
        }
        return nullptr;
    }
    void remove(Slot* s) {
        uint32_t gap = uint32_t(s - slots);
        uint32_t j = gap;
        // Pull back each following entry that may sit in the gap (its home is not after the gap).
        for (uint32_t n = 0; n < mask; n++) {
            j = (j + 1) & mask;
            if (slots[j].ref < 0) break;
            const uint32_t home = slots[j].hash & mask;
            if (((j - home) & mask) >= ((j - gap) & mask)) {
                slots[gap] = slots[j];
                gap = j;
            }
        }
        slots[gap] = Slot{-1, 0, -1};
    }
    void remove(int32_t ref, uint32_t hash) {
        if (Slot* s = slot_of(ref, hash)) remove(s);
    }
    // The smallest ref among the slots of this hash for which match(ref) holds; -1 if none.
    template <class Match>
    int32_t first(uint32_t hash, Match match) const {
        int32_t best = -1;
        uint32_t i = hash & mask;
        for (uint32_t n = 0; n <= mask && slots[i].ref >= 0; n++, i = (i + 1) & mask) {
            const Slot& s = slots[i];
            if (s.hash == hash && (best < 0 || s.ref < best) && match(s.ref)) best = s.ref;
        }
        return best;
    }
    int32_t count() const {
        int32_t n = 0;
        for (uint32_t i = 0; i <= mask; i++) n += slots[i].ref >= 0 ? 1 : 0;
        return n;
    }
};

// ---- Free entries: bit i set while entry i is free; a bit per word at each level above -------------

constexpr int SET_LEVELS = 4;   // 64^4 entries at the most

struct FreeSet {
    uint64_t* words[SET_LEVELS] = {};
    int levels = 0;

    bool alloc(int32_t n) {
        int32_t count = n;
        levels = 0;
        bool ok = true;
        do {
            count = (count + 63) / 64;
            words[levels] = static_cast<uint64_t*>(std::calloc(size_t(count), sizeof(uint64_t)));
            ok = ok && words[levels] != nullptr;
            levels++;
        } while (count > 1 && levels < SET_LEVELS);
        if (!ok) return false;
        for (int32_t i = 0; i < n; i++) set(i);
        return true;
    }
    // Entries 0 to n - 1 free again, as alloc(n) left them.
    void refill(int32_t n) {
        int32_t count = n;
        for (int l = 0; l < levels; l++) {
            count = (count + 63) / 64;
            std::memset(words[l], 0, sizeof(uint64_t) * size_t(count));
        }
        for (int32_t i = 0; i < n; i++) set(i);
    }
    void release() {
        for (uint64_t*& w : words) {
            std::free(w);
            w = nullptr;
        }
        levels = 0;
    }
    void set(int32_t i) {
        uint32_t k = uint32_t(i);
        for (int l = 0; l < levels; l++, k /= 64) words[l][k / 64] |= uint64_t(1) << (k % 64);
    }
    void clear(int32_t i) {
        uint32_t k = uint32_t(i);
        for (int l = 0; l < levels; l++, k /= 64) {
            uint64_t& w = words[l][k / 64];
            w &= ~(uint64_t(1) << (k % 64));
            if (w != 0) return;   // the word still has a free entry: the levels above stay set
        }
    }
    bool has(int32_t i) const { return (words[0][uint32_t(i) / 64] >> (uint32_t(i) % 64)) & 1; }
    // The smallest set bit, or -1.
    int32_t first() const {
        if (levels == 0 || words[levels - 1][0] == 0) return -1;
        uint32_t k = 0;
        for (int l = levels - 1; l >= 0; l--) k = k * 64 + uint32_t(std::countr_zero(words[l][k]));
        return int32_t(k);
    }
};

// ---- The indexes --------------------------------------------------------------------------------

// What one source holds of both tables.
struct Holder {
    SourceKey key;
    int32_t held[2];      // by TableId: waiting entries, pair sides
    int32_t heap_at[2];   // its place in each table's heap, -1 while it holds none of that table
    int32_t first[2];     // by TableId: the oldest unit it holds, and the newest; -1 when none
    int32_t last[2];
};

struct Index {
    FreeSet wait_free, pair_free;
    HashTable wait_addr;       // ref: waiting entry
    HashTable rooms;           // ref: room entry, by code
    HashTable resumes;         // ref: RESUME_PAIR entry, by session
    HashTable players;         // ref: waiting entry held by a player's source, by the source's key
    HashTable builds;          // ref: the head of the build's quick-match list; tail kept beside it
    HashTable pair_addr;       // ref: 2 * pair + side
    int32_t* next = nullptr;   // quick-match list of a build, by waiting entry; -1 at the end
    int32_t* prev = nullptr;
    int32_t* place = nullptr;        // a quick-match entry's position in the timeline
    int64_t* tl_created = nullptr;   // the timeline: created times, nondecreasing (released ones stay)
    int32_t* tl_owner = nullptr;     // the entry at each timeline position, -1 once released
    int32_t* fenwick = nullptr;      // 1-based Fenwick tree of the live timeline positions
    int32_t* scratch = nullptr;      // for rebuilding the timeline
    int32_t tl_len = 0, tl_cap = 0;
    int32_t wait_cap = 0, pair_cap = 0;   // the sizes allocated
    int32_t taken[2] = {0, 0};            // entries taken, by TableId
    // Holdings (see above). A unit is a waiting entry (its index) or a pair side (2 * pair + side).
    Holder* holders = nullptr;        // holder_cap records; a free one is all zero
    int32_t holder_cap = 0;           // max_waiting + 2 * max_pairs: every source holds at least one unit
    int32_t* holder_free = nullptr;   // the free records, a stack
    int32_t holder_free_len = 0;
    HashTable holder_keys;                   // ref: holder record, by its source's key
    int32_t* heap[2] = {nullptr, nullptr};   // by TableId: the records that hold some of the table
    int32_t heap_len[2] = {0, 0};
    int32_t* unit_holder[2] = {nullptr, nullptr};   // by unit: its record, or -1 (free, or of no source)
    int32_t* unit_next[2] = {nullptr, nullptr};     // by unit: the next of its record's list, or -1
    int32_t* unit_prev[2] = {nullptr, nullptr};
};
Index sIx;

int32_t index_of(const Waiter& w) { return int32_t(&w - sWait); }

// Quick-match order: created, then table order.
bool before(int32_t a, int32_t b) {
    return sWait[a].created < sWait[b].created || (sWait[a].created == sWait[b].created && a < b);
}

Slot* build_slot(uint32_t lo, uint64_t hi) {
    const uint32_t h = build_hash(lo, hi);
    const int32_t head =
        sIx.builds.first(h, [&](int32_t ref) { return sWait[ref].build_lo == lo && sWait[ref].build_hi == hi; });
    return head < 0 ? nullptr : sIx.builds.slot_of(head, h);
}

void fenwick_add(int32_t pos, int32_t delta) {
    for (int32_t k = pos + 1; k <= sIx.tl_cap; k += k & -k) sIx.fenwick[k] += delta;
}

// Live timeline positions below pos.
int32_t fenwick_below(int32_t pos) {
    int32_t sum = 0;
    for (int32_t k = pos; k > 0; k -= k & -k) sum += sIx.fenwick[k];
    return sum;
}

// Lays the live entries, and `extra`, out again from position 0 in created order. Runs when the
// timeline is full (after at least max_waiting appends) or when an entry is older than the newest.
void timeline_rebuild(int32_t extra) {
    int32_t n = 0;
    for (int32_t p = 0; p < sIx.tl_len; p++) {
        if (sIx.tl_owner[p] >= 0) sIx.scratch[n++] = sIx.tl_owner[p];
    }
    int32_t at = n;   // after every entry created at the same time or earlier
    while (at > 0 && sWait[sIx.scratch[at - 1]].created > sWait[extra].created) at--;
    for (int32_t k = n; k > at; k--) sIx.scratch[k] = sIx.scratch[k - 1];
    sIx.scratch[at] = extra;
    n++;
    std::memset(sIx.fenwick, 0, sizeof(int32_t) * size_t(sIx.tl_cap + 1));
    for (int32_t p = 0; p < n; p++) {
        const int32_t i = sIx.scratch[p];
        sIx.tl_created[p] = sWait[i].created;
        sIx.tl_owner[p] = i;
        sIx.place[i] = p;
        sIx.fenwick[p + 1] = 1;
    }
    for (int32_t k = 1; k <= sIx.tl_cap; k++) {   // each node adds itself to its parent once
        const int32_t parent = k + (k & -k);
        if (parent <= sIx.tl_cap) sIx.fenwick[parent] += sIx.fenwick[k];
    }
    sIx.tl_len = n;
}

void queue_insert(int32_t i) {
    const Waiter& w = sWait[i];
    if (sIx.tl_len == sIx.tl_cap || (sIx.tl_len > 0 && w.created < sIx.tl_created[sIx.tl_len - 1])) {
        timeline_rebuild(i);
    } else {
        const int32_t p = sIx.tl_len++;
        sIx.tl_created[p] = w.created;
        sIx.tl_owner[p] = i;
        sIx.place[i] = p;
        fenwick_add(p, 1);
    }

    Slot* s = build_slot(w.build_lo, w.build_hi);
    if (s == nullptr) {
        sIx.next[i] = sIx.prev[i] = -1;
        sIx.builds.insert(i, build_hash(w.build_lo, w.build_hi), i);
        return;
    }
    // From the tail back: a new entry is normally the latest and goes last.
    int32_t after = s->tail;
    for (int32_t n = 0; n < sIx.wait_cap && after >= 0 && before(i, after); n++) after = sIx.prev[after];
    sIx.prev[i] = after;
    sIx.next[i] = after < 0 ? s->ref : sIx.next[after];
    if (after < 0) {
        s->ref = i;
    } else {
        sIx.next[after] = i;
    }
    if (sIx.next[i] < 0) {
        s->tail = i;
    } else {
        sIx.prev[sIx.next[i]] = i;
    }
}

// Takes entry i out of the timeline (its queue position counts it no more).
void timeline_remove(int32_t i) {
    sIx.tl_owner[sIx.place[i]] = -1;
    fenwick_add(sIx.place[i], -1);
}

// Takes entry i out of its build's list (the partner search finds it no more).
void build_list_remove(int32_t i) {
    const Waiter& w = sWait[i];
    Slot* s = build_slot(w.build_lo, w.build_hi);
    if (s == nullptr) return;   // not reached: every quick-match entry is in its build's list
    const int32_t p = sIx.prev[i], n = sIx.next[i];
    if (p >= 0) sIx.next[p] = n;
    if (n >= 0) sIx.prev[n] = p;
    if (s->ref == i && n < 0) {
        sIx.builds.remove(s);   // the build's last entry
    } else {
        if (s->ref == i) s->ref = n;
        if (s->tail == i) s->tail = p;
    }
    sIx.next[i] = sIx.prev[i] = -1;
}

void queue_remove(int32_t i) {
    timeline_remove(i);
    if (!sWait[i].held_back) build_list_remove(i);   // a held-back entry is in no list
}

// ---- Holdings ----------------------------------------------------------------------------------

int32_t holder_find(const SourceKey& k) {
    return sIx.holder_keys.first(source_hash(k), [&](int32_t ref) { return same_source(sIx.holders[ref].key, k); });
}

// The record of the source, made when it has none. There is always a free one: each record in use
// holds a unit, and there are as many records as units.
int32_t holder_make(const SourceKey& k) {
    const int32_t found = holder_find(k);
    if (found >= 0) return found;
    const int32_t h = sIx.holder_free[--sIx.holder_free_len];
    sIx.holders[h] = Holder{k, {0, 0}, {-1, -1}, {-1, -1}, {-1, -1}};
    sIx.holder_keys.insert(h, source_hash(k));
    return h;
}

// The record goes back to the free ones once it holds nothing of either table.
void holder_forget_if_empty(int32_t h) {
    Holder& o = sIx.holders[h];
    if (o.held[WAITING_TABLE] != 0 || o.held[PAIR_TABLE] != 0) return;
    sIx.holder_keys.remove(h, source_hash(o.key));
    o = Holder{};
    sIx.holder_free[sIx.holder_free_len++] = h;
}

// The order of the heaps: a holds more of the table than b, or as much with the smaller key.
bool holds_more(int t, int32_t a, int32_t b) {
    const Holder& x = sIx.holders[a];
    const Holder& y = sIx.holders[b];
    if (x.held[t] != y.held[t]) return x.held[t] > y.held[t];
    return source_before(x.key, y.key);
}

void heap_put(int t, int32_t at, int32_t h) {
    sIx.heap[t][at] = h;
    sIx.holders[h].heap_at[t] = at;
}

void heap_up(int t, int32_t at) {
    const int32_t h = sIx.heap[t][at];
    while (at > 0) {
        const int32_t parent = (at - 1) / 2;
        if (!holds_more(t, h, sIx.heap[t][parent])) break;
        heap_put(t, at, sIx.heap[t][parent]);
        at = parent;
    }
    heap_put(t, at, h);
}

void heap_down(int t, int32_t at) {
    const int32_t h = sIx.heap[t][at];
    const int32_t n = sIx.heap_len[t];
    for (;;) {
        int32_t child = 2 * at + 1;
        if (child >= n) break;
        if (child + 1 < n && holds_more(t, sIx.heap[t][child + 1], sIx.heap[t][child])) child++;
        if (!holds_more(t, sIx.heap[t][child], h)) break;
        heap_put(t, at, sIx.heap[t][child]);
        at = child;
    }
    heap_put(t, at, h);
}

// The unit's age in its record's list: a waiting entry by (created, index), a pair side by
// (last_activity, 2 * pair + side).
bool unit_before(int t, int32_t a, int32_t b) {
    const int64_t x = t == WAITING_TABLE ? sWait[a].created : sPair[a / 2].last_activity;
    const int64_t y = t == WAITING_TABLE ? sWait[b].created : sPair[b / 2].last_activity;
    return x < y || (x == y && a < b);
}

// Puts unit u in its place in the record's list, searched from the newest end: a new or renewed
// unit is normally the newest.
void unit_link(int t, int32_t h, int32_t u) {
    Holder& o = sIx.holders[h];
    int32_t* next = sIx.unit_next[t];
    int32_t* prev = sIx.unit_prev[t];
    int32_t after = o.last[t];
    for (int32_t n = 0; n < sIx.holder_cap && after >= 0 && unit_before(t, u, after); n++) after = prev[after];
    prev[u] = after;
    next[u] = after < 0 ? o.first[t] : next[after];
    if (after < 0) {
        o.first[t] = u;
    } else {
        next[after] = u;
    }
    if (next[u] < 0) {
        o.last[t] = u;
    } else {
        prev[next[u]] = u;
    }
}

void unit_unlink(int t, int32_t h, int32_t u) {
    Holder& o = sIx.holders[h];
    int32_t* next = sIx.unit_next[t];
    int32_t* prev = sIx.unit_prev[t];
    if (prev[u] >= 0) {
        next[prev[u]] = next[u];
    } else {
        o.first[t] = next[u];
    }
    if (next[u] >= 0) {
        prev[next[u]] = prev[u];
    } else {
        o.last[t] = prev[u];
    }
    next[u] = prev[u] = -1;
}

// Unit u of table t, just taken, is held by the source k (nobody's for an address of no source).
void hold_unit(int t, int32_t u, const SourceKey& k) {
    sIx.unit_holder[t][u] = -1;
    if (k.family == 0) return;
    const int32_t h = holder_make(k);
    sIx.unit_holder[t][u] = h;
    unit_link(t, h, u);
    Holder& o = sIx.holders[h];
    if (o.held[t]++ == 0) {
        heap_put(t, sIx.heap_len[t]++, h);
    }
    heap_up(t, o.heap_at[t]);
}

// Unit u of table t is given back, before its entry is cleared.
void release_unit(int t, int32_t u) {
    const int32_t h = sIx.unit_holder[t][u];
    if (h < 0) return;
    sIx.unit_holder[t][u] = -1;
    unit_unlink(t, h, u);
    Holder& o = sIx.holders[h];
    const int32_t at = o.heap_at[t];
    if (--o.held[t] > 0) {
        heap_down(t, at);
    } else {
        // Out of the heap: the last record takes its place and moves up or down from there.
        o.heap_at[t] = -1;
        const int32_t moved = sIx.heap[t][--sIx.heap_len[t]];
        if (moved != h) {
            heap_put(t, at, moved);
            heap_up(t, at);
            heap_down(t, sIx.holders[moved].heap_at[t]);
        }
    }
    holder_forget_if_empty(h);
}

// Both sides of pair i after its last_activity changed: each moves to its new place in its list.
void renew_sides(int32_t i) {
    for (int s = 0; s < 2; s++) {
        const int32_t u = 2 * i + s;
        const int32_t h = sIx.unit_holder[PAIR_TABLE][u];
        if (h < 0) continue;
        const int32_t prev = sIx.unit_prev[PAIR_TABLE][u];
        // Already the newest and still after the one before it (a source with a single side, the
        // usual case, ends here at once): nothing moves.
        if (sIx.unit_next[PAIR_TABLE][u] < 0 && (prev < 0 || unit_before(PAIR_TABLE, prev, u))) continue;
        unit_unlink(PAIR_TABLE, h, u);
        unit_link(PAIR_TABLE, h, u);
    }
}

// ---- The indexed operations --------------------------------------------------------------------

int32_t ix_free_entry(TableId table) {
    const int32_t i = table == WAITING_TABLE ? sIx.wait_free.first() : sIx.pair_free.first();
    const int32_t size = table == WAITING_TABLE ? sOpt.max_waiting : sOpt.max_pairs;
    return i < size ? i : -1;   // as the walk over sOpt.max_* entries would
}

Waiter* ix_waiter_take(const WaiterKey& key) {
    const int32_t i = ix_free_entry(WAITING_TABLE);
    if (i < 0) return nullptr;
    Waiter& w = sWait[i];
    waiter_fill_entry(w, key);
    sIx.wait_free.clear(i);
    sIx.wait_addr.insert(i, peer_hash(w.peer));
    if (is_player(w)) sIx.players.insert(i, source_hash(w.source));
    if (w.kind == QUICK_MATCH) queue_insert(i);
    hold_unit(WAITING_TABLE, i, w.source);
    sIx.taken[WAITING_TABLE]++;
    return &w;
}

void ix_waiter_set_code(Waiter& w, const char code[CODE_LEN]) {
    const int32_t i = index_of(w);
    if (w.room_code[0] != 0) sIx.rooms.remove(i, code_hash(w.room_code));
    std::memcpy(w.room_code, code, CODE_LEN);
    if (w.room_code[0] != 0) sIx.rooms.insert(i, code_hash(w.room_code));   // as release finds it
}

void ix_waiter_release(Waiter& w) {
    if (!w.in_use) return;
    const int32_t i = index_of(w);
    release_unit(WAITING_TABLE, i);
    sIx.taken[WAITING_TABLE]--;
    sIx.wait_addr.remove(i, peer_hash(w.peer));
    if (w.kind == QUICK_MATCH) queue_remove(i);
    if (w.kind == OPEN_ROOM && w.room_code[0] != 0) sIx.rooms.remove(i, code_hash(w.room_code));
    if (w.kind == RESUME_PAIR && w.session != 0) sIx.resumes.remove(i, session_hash(w.session));
    if (is_player(w)) sIx.players.remove(i, source_hash(w.source));
    waiter_clear_entry(w);
    sIx.wait_free.set(i);
}

Waiter* ix_waiter_find_own(uint32_t token, const PeerAddress& from) {
    const int32_t i = sIx.wait_addr.first(peer_hash(from), [&](int32_t ref) {
        return sWait[ref].token == token && peer_eq(sWait[ref].peer.value, from.value);
    });
    return i < 0 ? nullptr : &sWait[i];
}

Waiter* ix_waiter_find_other(uint32_t token, const PeerAddress& from) {
    const int32_t i = sIx.wait_addr.first(peer_hash(from), [&](int32_t ref) {
        return sWait[ref].token != token && peer_eq(sWait[ref].peer.value, from.value);
    });
    return i < 0 ? nullptr : &sWait[i];
}

Waiter* ix_room_find(const char code[CODE_LEN]) {
    // Compared as a text of at most CODE_LEN bytes: what follows a NUL does not count.
    char key[CODE_LEN] = {};
    for (int k = 0; k < CODE_LEN && code[k] != 0; k++) key[k] = code[k];
    const int32_t i = sIx.rooms.first(code_hash(key), [&](int32_t ref) {
        return std::strncmp(sWait[ref].room_code, key, CODE_LEN) == 0;
    });
    return i < 0 ? nullptr : &sWait[i];
}

void ix_waiter_set_resume(Waiter& w, uint32_t session, uint32_t side, const char code[CODE_LEN]) {
    const int32_t i = index_of(w);
    if (w.session != 0) sIx.resumes.remove(i, session_hash(w.session));
    waiter_fill_resume(w, session, side, code);
    if (w.session != 0) sIx.resumes.insert(i, session_hash(w.session));
}

Waiter* ix_resume_find(uint32_t session, uint32_t side, uint32_t build_lo, uint64_t build_hi,
                       const char code[CODE_LEN]) {
    const int32_t i = sIx.resumes.first(session_hash(session), [&](int32_t ref) {
        return resume_matches(sWait[ref], session, side, build_lo, build_hi, code);
    });
    return i < 0 ? nullptr : &sWait[i];
}

Waiter* ix_waiter_find_player(const SourceKey& player) {
    const int32_t i =
        sIx.players.first(source_hash(player), [&](int32_t ref) { return same_source(sWait[ref].source, player); });
    return i < 0 ? nullptr : &sWait[i];
}

void ix_waiter_hold_back(Waiter& w, uint64_t* reason) {
    build_list_remove(index_of(w));
    waiter_fill_held_back(w, reason);
}

void ix_waiter_requeue(Waiter& w, int64_t t) {
    const int32_t i = index_of(w);
    timeline_remove(i);
    const int32_t h = sIx.unit_holder[WAITING_TABLE][i];
    if (h >= 0) unit_unlink(WAITING_TABLE, h, i);
    w.created = t;
    waiter_clear_held_back(w);
    queue_insert(i);   // a new place in the timeline, and in the build's list
    if (h >= 0) unit_link(WAITING_TABLE, h, i);
}

Waiter* ix_queue_partner(Waiter& own, uint64_t t, uint32_t* position) {
    const int64_t* first = sIx.tl_created;
    const int32_t earlier = int32_t(std::lower_bound(first, first + sIx.tl_len, own.created) - first);
    *position = uint32_t(fenwick_below(earlier)) + 1;
    if (own.held_back) return nullptr;
    const int32_t i = index_of(own);
    const Slot* s = build_slot(own.build_lo, own.build_hi);
    if (s == nullptr) return nullptr;
    // From the head: each entry met that is to be held back leaves the list for good, so that no
    // search meets it again and each costs its removal once. own stays in the list, which keeps the
    // build's slot.
    int32_t k = s->ref;
    for (int32_t n = 0; n < sIx.wait_cap && k >= 0; n++) {
        const int32_t after = sIx.next[k];
        if (k != i) {
            uint64_t* reason = hold_back_reason(sWait[k], t);
            if (reason == nullptr) return &sWait[k];
            ix_waiter_hold_back(sWait[k], reason);
        }
        k = after;
    }
    return nullptr;
}

Pair* ix_pair_take(const PairKey& key) {
    const int32_t i = ix_free_entry(PAIR_TABLE);
    if (i < 0) return nullptr;
    Pair& p = sPair[i];
    pair_fill_entry(p, key);
    const StoredPeer& side0 = key.side0;
    const StoredPeer& side1 = key.side1;
    sIx.pair_free.clear(i);
    sIx.pair_addr.insert(2 * i, peer_hash(side0));
    sIx.pair_addr.insert(2 * i + 1, peer_hash(side1));
    hold_unit(PAIR_TABLE, 2 * i, p.source[0]);
    hold_unit(PAIR_TABLE, 2 * i + 1, p.source[1]);
    sIx.taken[PAIR_TABLE]++;
    return &p;
}

void ix_pair_touch(Pair& p, int64_t t) {
    p.last_activity = t;
    renew_sides(int32_t(&p - sPair));
}

void ix_pair_release(Pair& p) {
    if (!p.in_use) return;
    const int32_t i = int32_t(&p - sPair);
    release_unit(PAIR_TABLE, 2 * i);
    release_unit(PAIR_TABLE, 2 * i + 1);
    sIx.taken[PAIR_TABLE]--;
    sIx.pair_addr.remove(2 * i, peer_hash(p.peer[0]));
    sIx.pair_addr.remove(2 * i + 1, peer_hash(p.peer[1]));
    pair_clear_entry(p);
    sIx.pair_free.set(i);
}

Pair* ix_find_pair(const Peer& peer, int* side) {
    const int32_t ref = sIx.pair_addr.first(peer_hash(peer, sPeerKey),
                                            [&](int32_t r) { return peer_eq(sPair[r / 2].peer[r % 2].value, peer); });
    if (ref < 0) return nullptr;
    *side = ref % 2;
    return &sPair[ref / 2];
}

int32_t ix_used(TableId table) { return sIx.taken[table]; }

int32_t ix_held(TableId table, const SourceKey& source) {
    if (source.family == 0) return 0;
    const int32_t h = holder_find(source);
    return h < 0 ? 0 : sIx.holders[h].held[table];
}

int32_t ix_holders(TableId table) { return sIx.heap_len[table]; }

Waiter* ix_waiter_victim() {
    if (sIx.heap_len[WAITING_TABLE] == 0) return nullptr;
    return &sWait[sIx.holders[sIx.heap[WAITING_TABLE][0]].first[WAITING_TABLE]];
}

Pair* ix_pair_victim(int* side) {
    if (sIx.heap_len[PAIR_TABLE] == 0) return nullptr;
    const int32_t u = sIx.holders[sIx.heap[PAIR_TABLE][0]].first[PAIR_TABLE];
    *side = u % 2;
    return &sPair[u / 2];
}

void index_free() {
    sIx.wait_free.release();
    sIx.pair_free.release();
    sIx.wait_addr.release();
    sIx.rooms.release();
    sIx.resumes.release();
    sIx.players.release();
    sIx.builds.release();
    sIx.pair_addr.release();
    std::free(sIx.next);
    std::free(sIx.prev);
    std::free(sIx.place);
    std::free(sIx.tl_owner);
    std::free(sIx.fenwick);
    std::free(sIx.scratch);
    std::free(sIx.tl_created);
    sIx.next = sIx.prev = sIx.place = sIx.tl_owner = sIx.fenwick = sIx.scratch = nullptr;
    sIx.tl_created = nullptr;
    sIx.tl_len = sIx.tl_cap = 0;
    sIx.wait_cap = sIx.pair_cap = 0;
    sIx.holder_keys.release();
    std::free(sIx.holders);
    std::free(sIx.holder_free);
    sIx.holders = nullptr;
    sIx.holder_free = nullptr;
    sIx.holder_cap = sIx.holder_free_len = 0;
    for (int t = 0; t < 2; t++) {
        std::free(sIx.heap[t]);
        std::free(sIx.unit_holder[t]);
        std::free(sIx.unit_next[t]);
        std::free(sIx.unit_prev[t]);
        sIx.heap[t] = sIx.unit_holder[t] = sIx.unit_next[t] = sIx.unit_prev[t] = nullptr;
        sIx.heap_len[t] = sIx.taken[t] = 0;
    }
}

// Holdings as for empty tables: no record in use, every unit nobody's.
void holdings_clear() {
    std::memset(sIx.holders, 0, sizeof(Holder) * size_t(sIx.holder_cap));
    for (int32_t k = 0; k < sIx.holder_cap; k++) sIx.holder_free[k] = sIx.holder_cap - 1 - k;   // 0 goes first
    sIx.holder_free_len = sIx.holder_cap;
    const int32_t units[2] = {sIx.wait_cap, 2 * sIx.pair_cap};
    for (int t = 0; t < 2; t++) {
        for (int32_t u = 0; u < units[t]; u++) sIx.unit_holder[t][u] = sIx.unit_next[t][u] = sIx.unit_prev[t][u] = -1;
        sIx.heap_len[t] = sIx.taken[t] = 0;
    }
}

int32_t* alloc_refs(int32_t n) { return static_cast<int32_t*>(std::calloc(size_t(n), sizeof(int32_t))); }

void draw_keys() {
    if (sys_random(sKey, sizeof sKey) != 0 || sys_random(sPeerKey, sizeof sPeerKey) != 0) {
        // Without randomness the server stops at its first room or pair anyway; until then the
        // hashes work unkeyed.
        for (int k = 0; k < KEY_WORDS; k++) sKey[k] = 0x9E3779B97F4A7C15u * uint64_t(2 * k + 1);
        for (int k = 0; k < PEER_HASH_KEYS; k++) sPeerKey[k] = 0xC2B2AE3D27D4EB4Fu * uint64_t(2 * k + 1);
    }
}

bool index_alloc() {
    const int32_t w = sOpt.max_waiting, p = sOpt.max_pairs;
    sIx.wait_cap = w;
    sIx.pair_cap = p;
    draw_keys();
    bool ok = sIx.wait_free.alloc(w);
    ok = sIx.pair_free.alloc(p) && ok;
    ok = sIx.wait_addr.alloc(w) && ok;
    ok = sIx.rooms.alloc(w) && ok;
    ok = sIx.resumes.alloc(w) && ok;
    ok = sIx.players.alloc(w) && ok;
    ok = sIx.builds.alloc(w) && ok;
    ok = sIx.pair_addr.alloc(2 * p) && ok;
    sIx.next = alloc_refs(w);
    sIx.prev = alloc_refs(w);
    sIx.place = alloc_refs(w);
    sIx.scratch = alloc_refs(w + 1);
    sIx.tl_cap = 2 * w + 2;   // a rebuild leaves at least half of it for appends
    sIx.tl_owner = alloc_refs(sIx.tl_cap);
    sIx.fenwick = alloc_refs(sIx.tl_cap + 1);
    sIx.tl_created = static_cast<int64_t*>(std::calloc(size_t(sIx.tl_cap), sizeof(int64_t)));
    sIx.tl_len = 0;
    ok = ok && sIx.next && sIx.prev && sIx.place && sIx.scratch && sIx.tl_owner && sIx.fenwick && sIx.tl_created;
    // Holdings: a source holds at least one unit, so there are never more sources than units.
    sIx.holder_cap = w + 2 * p;
    sIx.holders = static_cast<Holder*>(std::calloc(size_t(sIx.holder_cap), sizeof(Holder)));
    sIx.holder_free = alloc_refs(sIx.holder_cap);
    ok = sIx.holder_keys.alloc(sIx.holder_cap) && ok && sIx.holders && sIx.holder_free;
    const int32_t units[2] = {w, 2 * p};
    for (int t = 0; t < 2; t++) {
        sIx.heap[t] = alloc_refs(units[t]);
        sIx.unit_holder[t] = alloc_refs(units[t]);
        sIx.unit_next[t] = alloc_refs(units[t]);
        sIx.unit_prev[t] = alloc_refs(units[t]);
        ok = ok && sIx.heap[t] && sIx.unit_holder[t] && sIx.unit_next[t] && sIx.unit_prev[t];
    }
    if (ok) holdings_clear();
    return ok;
}

// The indexes of empty tables, in what index_alloc allocated: as it left them, with new keys.
void index_clear() {
    const int32_t w = sIx.wait_cap, p = sIx.pair_cap;
    draw_keys();
    sIx.wait_free.refill(w);
    sIx.pair_free.refill(p);
    sIx.wait_addr.clear();
    sIx.rooms.clear();
    sIx.resumes.clear();
    sIx.players.clear();
    sIx.builds.clear();
    sIx.pair_addr.clear();
    const auto zero = [](int32_t* refs, int32_t n) { std::memset(refs, 0, sizeof(int32_t) * size_t(n)); };
    zero(sIx.next, w);
    zero(sIx.prev, w);
    zero(sIx.place, w);
    zero(sIx.scratch, w + 1);
    zero(sIx.tl_owner, sIx.tl_cap);
    zero(sIx.fenwick, sIx.tl_cap + 1);
    std::memset(sIx.tl_created, 0, sizeof(int64_t) * size_t(sIx.tl_cap));
    sIx.tl_len = 0;
    sIx.holder_keys.clear();
    holdings_clear();
}

}   // namespace

const TableOps INDEXED_TABLES = {
    .waiter_take = ix_waiter_take,
    .waiter_set_code = ix_waiter_set_code,
    .waiter_release = ix_waiter_release,
    .waiter_find_own = ix_waiter_find_own,
    .waiter_find_other = ix_waiter_find_other,
    .room_find = ix_room_find,
    .queue_partner = ix_queue_partner,
    .pair_take = ix_pair_take,
    .pair_release = ix_pair_release,
    .find_pair = ix_find_pair,
    .waiter_set_resume = ix_waiter_set_resume,
    .resume_find = ix_resume_find,
    .waiter_find_player = ix_waiter_find_player,
    .free_entry = ix_free_entry,
    .used = ix_used,
    .held = ix_held,
    .holders = ix_holders,
    .waiter_victim = ix_waiter_victim,
    .pair_victim = ix_pair_victim,
    .pair_touch = ix_pair_touch,
    .waiter_hold_back = ix_waiter_hold_back,
    .waiter_requeue = ix_waiter_requeue,
};
const TableOps* sTables = &INDEXED_TABLES;

// Keeps the first addr_len bytes at addr (at most STORED_ADDR_MAX) and the values in dst, every
// other byte zero.
static void keep_peer(StoredPeer& dst, const void* addr, int32_t addr_len, const Peer& value) {
    std::memset(&dst, 0, sizeof dst);
    const int32_t len = std::clamp(addr_len, int32_t(0), int32_t(STORED_ADDR_MAX));
    std::memcpy(dst.addr, addr, size_t(len));
    dst.addr_len = len;
    dst.value.family = value.family;   // field by field: the padding stays zero
    dst.value.port = value.port;
    std::memcpy(dst.value.address, value.address, sizeof dst.value.address);
}

void waiter_fill_entry(Waiter& w, const WaiterKey& key) {
    std::memset(&w, 0, sizeof w);
    w.in_use = 1;
    w.kind = key.kind;
    keep_peer(w.peer, &key.peer.addr, key.peer.addr_len, key.peer.value);
    w.token = key.token;
    w.build_lo = key.build_lo;
    w.build_hi = key.build_hi;
    w.created = w.last_heard = key.created;
    w.source = source_key(paying_source(key.source, key.peer.value));
    count_waiter(w.kind, +1);
}

void waiter_fill_resume(Waiter& w, uint32_t session, uint32_t side, const char code[CODE_LEN]) {
    w.session = session;
    w.side = side;
    std::memcpy(w.room_code, code, CODE_LEN);
}

bool resume_matches(const Waiter& w, uint32_t session, uint32_t side, uint32_t build_lo, uint64_t build_hi,
                    const char code[CODE_LEN]) {
    return w.in_use && w.kind == RESUME_PAIR && w.session == session && w.side == side && w.build_lo == build_lo &&
           w.build_hi == build_hi && std::memcmp(w.room_code, code, CODE_LEN) == 0;
}

void waiter_clear_entry(Waiter& w) {
    if (w.in_use) {
        waiter_clear_held_back(w);
        count_waiter(w.kind, -1);
        limit_release_waiting(source_ref(w.source));
    }
    std::memset(&w, 0, sizeof w);
}

void pair_fill_entry(Pair& p, const PairKey& key) {
    std::memset(&p, 0, sizeof p);
    p.in_use = 1;
    copy_peer(p.peer[0], key.side0);
    copy_peer(p.peer[1], key.side1);
    const SourceRef source0 = paying_source(key.source0, key.side0.value);
    const SourceRef source1 = paying_source(key.source1, key.side1.value);
    p.source[0] = source_key(source0);
    p.source[1] = source_key(source1);
    p.last_activity = int64_t(key.made);
    limit_hold_pair(source0, source1, key.made);
    sMetrics.pairs++;
}

void pair_clear_entry(Pair& p) {
    if (p.in_use) {
        sMetrics.pairs--;
        limit_release_pair(source_ref(p.source[0]), source_ref(p.source[1]));
    }
    std::memset(&p, 0, sizeof p);
}

StoredPeer stored_peer(const PeerAddress& src) {
    StoredPeer s;
    keep_peer(s, &src.addr, src.addr_len, src.value);
    return s;
}

void copy_peer(StoredPeer& dst, const StoredPeer& src) { keep_peer(dst, src.addr, src.addr_len, src.value); }

int tables_alloc() {
    index_free();   // a test that allocates again: the old indexes go
    sWait = static_cast<Waiter*>(std::calloc(size_t(sOpt.max_waiting), sizeof(Waiter)));
    sPair = static_cast<Pair*>(std::calloc(size_t(sOpt.max_pairs), sizeof(Pair)));
    const bool indexed = index_alloc();
    return sWait && sPair && indexed ? 0 : -1;
}

int tables_reset() {
    if (sWait == nullptr || sPair == nullptr || sIx.tl_created == nullptr || sIx.wait_cap != sOpt.max_waiting ||
        sIx.pair_cap != sOpt.max_pairs) {
        tables_free();
        return tables_alloc();
    }
    std::memset(sWait, 0, sizeof(Waiter) * size_t(sOpt.max_waiting));
    std::memset(sPair, 0, sizeof(Pair) * size_t(sOpt.max_pairs));
    index_clear();
    return 0;
}

void tables_free() {
    index_free();
    std::free(sWait);
    std::free(sPair);
    sWait = nullptr;
    sPair = nullptr;
}

// ---- Fair shares

namespace {

int64_t table_size(TableId table) { return table == WAITING_TABLE ? sOpt.max_waiting : sOpt.max_pairs; }

// Each source's fair share of the table's units (waiting entries, pair sides) among that many holders.
int64_t fair_share(TableId table, int64_t holders) {
    const int64_t units = table == WAITING_TABLE ? table_size(table) : 2 * table_size(table);
    return units / holders;
}

}   // namespace

bool table_under_pressure(TableId table) { return int64_t(sTables->used(table)) * 10 >= table_size(table) * 9; }

int32_t sources_holding(TableId table) { return sTables->holders(table); }

namespace {

// What the fair share makes of a take: go on (a free entry, or the rule does not apply), refuse, or
// first give up the victim's unit.
struct ShareVerdict {
    bool refuse;
    Waiter* waiter;   // the waiting entry to give up first, or nullptr
    Pair* pair;       // the pair to end first, or nullptr
};

// The verdict for the n (1 or 2) units that the sources `gainers` would take of the table.
ShareVerdict share_verdict(TableId table, const SourceKey* gainers, int n) {
    ShareVerdict v{false, nullptr, nullptr};
    const bool has_free = sTables->free_entry(table) >= 0;
    if (sSources == nullptr || !table_under_pressure(table)) {
        v.refuse = !has_free;
        return v;
    }
    // Each accounted source among the gainers, what it holds, and what it would gain.
    SourceKey who[2];
    int64_t held[2], gain[2];
    int k = 0;
    int64_t holders = sTables->holders(table);
    for (int i = 0; i < n; i++) {
        if (gainers[i].family == 0) continue;   // an address of no source is never limited
        if (k > 0 && same_source(who[0], gainers[i])) {
            gain[0]++;
            continue;
        }
        who[k] = gainers[i];
        held[k] = sTables->held(table, gainers[i]);
        gain[k] = 1;
        if (held[k] == 0) holders++;
        k++;
    }
    if (k == 0) {
        v.refuse = !has_free;
        return v;
    }
    const int64_t share = fair_share(table, holders);
    for (int i = 0; i < k; i++) {
        if (held[i] + gain[i] > share) {
            sLimitDrops.fair_share++;
            v.refuse = true;
            return v;
        }
    }
    if (has_free) return v;
    // Full: the unit of the source that holds the most, if it holds more than its share (as it does
    // whenever every unit is a source's: the gainers hold less, so another holds more).
    int side = 0;
    Waiter* w = table == WAITING_TABLE ? sTables->waiter_victim() : nullptr;
    Pair* p = table == PAIR_TABLE ? sTables->pair_victim(&side) : nullptr;
    const SourceKey* top = w != nullptr ? &w->source : p != nullptr ? &p->source[side] : nullptr;
    if (top == nullptr || sTables->held(table, *top) <= share) {
        v.refuse = true;
        return v;
    }
    v.waiter = w;
    v.pair = p;
    return v;
}

// Gives up a waiting entry for a newcomer within its share: as on a time-out, nobody is told; the
// game's next repeat is a new request, answered by the same rule.
void evict_waiter(Waiter& w) {
    if (w.kind == RESUME_PAIR) {
        verbose_log("an ask for pair %08x given up: its source holds more than its share", unsigned(w.session));
    } else {
        const bool room = w.kind == OPEN_ROOM;
        verbose_log("%s%s given up: its source holds more than its share", room ? "room " : "a quick match request",
                    room ? w.room_code : "");
    }
    sMetrics.waiters_evicted++;
    sTables->waiter_release(w);
}

// Ends a pair for newcomers within their share, as the time-out ends one: nobody is told.
void evict_pair(Pair& p) {
    verbose_log(
        "pair %08x ended (its source holds more than its share): relayed %llu / %llu bytes, dropped %llu / "
        "%llu",
        unsigned(p.session), (unsigned long long)p.relayed[0], (unsigned long long)p.relayed[1],
        (unsigned long long)p.dropped[0], (unsigned long long)p.dropped[1]);
    count_pair_end(PAIR_END_EVICTED);
    sTables->pair_release(p);
}

}   // namespace

Waiter* waiter_take(const WaiterKey& key) {
    const SourceRef source = paying_source(key.source, key.peer.value);
    const SourceKey gainer = source_key(source);
    const ShareVerdict v = share_verdict(WAITING_TABLE, &gainer, 1);
    if (v.refuse) return nullptr;
    // The source's own limits are asked only when there is an entry to give; it then holds one
    // more. Nothing is given up for a request that they refuse.
    if (!limit_take_waiting(source, uint64_t(key.created))) return nullptr;
    if (v.waiter != nullptr) evict_waiter(*v.waiter);
    return sTables->waiter_take(key);
}

Pair* pair_take(const PairKey& key) {
    const SourceKey gainers[2] = {source_key(paying_source(key.source0, key.side0.value)),
                                  source_key(paying_source(key.source1, key.side1.value))};
    const ShareVerdict v = share_verdict(PAIR_TABLE, gainers, 2);
    if (v.refuse) return nullptr;
    if (v.pair != nullptr) evict_pair(*v.pair);
    return sTables->pair_take(key);
}

void pair_touch(Pair& p, int64_t t) { sTables->pair_touch(p, t); }

void waiter_set_code(Waiter& w, const char code[CODE_LEN]) { sTables->waiter_set_code(w, code); }
void waiter_release(Waiter& w) { sTables->waiter_release(w); }
Waiter* waiter_find_own(uint32_t token, const PeerAddress& from) { return sTables->waiter_find_own(token, from); }
Waiter* waiter_find_other(uint32_t token, const PeerAddress& from) { return sTables->waiter_find_other(token, from); }
Waiter* room_find(const char code[CODE_LEN]) { return sTables->room_find(code); }
Waiter* queue_partner(Waiter& own, uint64_t t, uint32_t* position) {
    uint64_t* reason = hold_back_reason(own, t);
    if (own.held_back && reason == nullptr) {
        sTables->waiter_requeue(own, int64_t(t));
    } else if (!own.held_back && reason != nullptr) {
        sTables->waiter_hold_back(own, reason);
    }
    return sTables->queue_partner(own, t, position);
}

uint64_t* hold_back_reason(const Waiter& w, uint64_t t) {
    if (sSources == nullptr) return nullptr;
    const SourceRef source = source_ref(w.source);
    if (limit_quick_backed_off(source, t)) return &sLimitDrops.quick_pairs;
    // A pair with this entry would be refused for its source's share of sides; the entry at the head
    // of the queue would then turn every newcomer away.
    if (w.source.family != 0 && table_under_pressure(PAIR_TABLE)) {
        const int64_t held = sTables->held(PAIR_TABLE, w.source);
        const int64_t holders = sTables->holders(PAIR_TABLE) + (held == 0 ? 1 : 0);
        if (held + 1 > fair_share(PAIR_TABLE, holders)) return &sLimitDrops.fair_share;
    }
    return nullptr;
}

void waiter_fill_held_back(Waiter& w, uint64_t* reason) {
    w.held_back = 1;
    sMetrics.held_back++;
    (*reason)++;
}

void waiter_clear_held_back(Waiter& w) {
    if (w.held_back) sMetrics.held_back--;
    w.held_back = 0;
}
void waiter_set_resume(Waiter& w, uint32_t session, uint32_t side, const char code[CODE_LEN]) {
    sTables->waiter_set_resume(w, session, side, code);
}
Waiter* resume_find(uint32_t session, uint32_t side, uint32_t build_lo, uint64_t build_hi, const char code[CODE_LEN]) {
    return sTables->resume_find(session, side, build_lo, build_hi, code);
}
Waiter* waiter_find_player(const SourceKey& player) { return sTables->waiter_find_player(player); }
void pair_release(Pair& p) { sTables->pair_release(p); }
Pair* find_pair(const Peer& peer, int* side) { return sTables->find_pair(peer, side); }

// The holdings against the tables: every unit of a source in its record's list, in age order, the
// counts those of the lists, the heaps in order and holding every record that holds some of their
// table (walked from the heaps, so that the records not in use cost nothing).
static const char* holdings_fault() {
    const int32_t units[2] = {sIx.wait_cap, 2 * sIx.pair_cap};
    int32_t accounted[2] = {0, 0};
    for (int t = 0; t < 2; t++) {
        for (int32_t u = 0; u < units[t]; u++) {
            const bool taken = t == WAITING_TABLE ? sWait[u].in_use != 0 : sPair[u / 2].in_use != 0;
            const SourceKey& key = t == WAITING_TABLE ? sWait[u].source : sPair[u / 2].source[u % 2];
            const int32_t h = sIx.unit_holder[t][u];
            if (!taken || key.family == 0) {
                if (h != -1) return "a free unit, or one of no source, has a holder";
                continue;
            }
            accounted[t]++;
            if (h < 0 || h >= sIx.holder_cap || !same_source(sIx.holders[h].key, key))
                return "a unit's holder is not its source's record";
        }
    }
    int32_t in_use = 0;
    for (int t = 0; t < 2; t++) {
        int32_t listed = 0;
        for (int32_t at = 0; at < sIx.heap_len[t]; at++) {
            const int32_t h = sIx.heap[t][at];
            const Holder& o = sIx.holders[h];
            if (o.heap_at[t] != at) return "a holder is not at its place in the heap";
            if (at > 0 && holds_more(t, h, sIx.heap[t][(at - 1) / 2])) return "a heap is out of order";
            // Each record in use once: in the waiting heap, or else in the pair heap.
            if (t == WAITING_TABLE || o.held[WAITING_TABLE] == 0) {
                in_use++;
                if (holder_find(o.key) != h) return "a holder is not found under its source's key";
            }
            int32_t n = 0, last = -1;
            for (int32_t u = o.first[t]; u >= 0 && n <= units[t]; u = sIx.unit_next[t][u], n++) {
                if (sIx.unit_holder[t][u] != h) return "a holder's list holds another's unit";
                if (sIx.unit_prev[t][u] != last) return "a holder's list is linked wrongly";
                if (last >= 0 && !unit_before(t, last, u)) return "a holder's list is out of age order";
                last = u;
            }
            if (n == 0 || n != o.held[t]) return "a holder's count differs from its list";
            if (last != o.last[t]) return "a holder's list has another newest unit";
            listed += n;
        }
        // A unit whose record is missing from the heap is in no list walked here.
        if (listed != accounted[t]) return "the holders' lists hold another number of units";
    }
    if (sIx.holder_keys.count() != in_use) return "the key index of holders holds other records";
    if (sIx.holder_free_len != sIx.holder_cap - in_use) return "the free holder records are miscounted";
    return nullptr;
}

const char* tables_index_fault() {
    int32_t taken = 0, rooms = 0, queued = 0, resumes = 0, players = 0, held_back = 0;
    for (int32_t i = 0; i < sIx.wait_cap; i++) {
        const Waiter& w = sWait[i];
        if (sIx.wait_free.has(i) == (w.in_use != 0)) return "a waiting entry's free bit is wrong";
        if (!w.in_use) continue;
        taken++;
        if (sIx.wait_addr.slot_of(i, peer_hash(w.peer)) == nullptr) return "a waiting entry is not under its address";
        if (w.kind == OPEN_ROOM && w.room_code[0] != 0) {
            rooms++;
            if (sIx.rooms.slot_of(i, code_hash(w.room_code)) == nullptr) return "a room is not under its code";
        }
        if (w.kind == RESUME_PAIR && w.session != 0) {
            resumes++;
            if (sIx.resumes.slot_of(i, session_hash(w.session)) == nullptr) return "an ask is not under its session";
        }
        if (is_player(w)) {
            players++;
            if (sIx.players.slot_of(i, source_hash(w.source)) == nullptr)
                return "a player's entry is not under its key";
        }
        if (w.kind != QUICK_MATCH) continue;
        queued++;
        if (sIx.tl_owner[sIx.place[i]] != i) return "a quick-match entry is not at its timeline place";
        if (sIx.tl_created[sIx.place[i]] != w.created) return "a timeline place holds another created time";
        const Slot* s = build_slot(w.build_lo, w.build_hi);
        int32_t k = s == nullptr ? -1 : s->ref;
        for (int32_t n = 0; n <= sIx.wait_cap && k >= 0 && k != i; n++) k = sIx.next[k];
        if (w.held_back) {
            held_back++;
            if (k == i) return "a held-back quick-match entry is in its build's list";
        } else if (k != i) {
            return "a quick-match entry is not in its build's list";
        }
    }
    if (sIx.wait_addr.count() != taken) return "the address index of waiting entries holds other entries";
    if (sIx.rooms.count() != rooms) return "the room index holds other entries";
    if (sIx.resumes.count() != resumes) return "the session index holds other entries";
    if (sIx.players.count() != players) return "the player index holds other entries";
    if (fenwick_below(sIx.tl_len) != queued) return "the timeline counts another number of entries";
    for (int32_t p = 1; p < sIx.tl_len; p++) {
        if (sIx.tl_created[p - 1] > sIx.tl_created[p]) return "the timeline is out of order";
    }
    int32_t listed = 0;
    for (uint32_t b = 0; b <= sIx.builds.mask; b++) {
        const Slot& s = sIx.builds.slots[b];
        if (s.ref < 0) continue;
        int32_t last = -1, k = s.ref;
        for (int32_t n = 0; n <= sIx.wait_cap && k >= 0; n++, k = sIx.next[k]) {
            const Waiter& w = sWait[k];
            if (!w.in_use || w.kind != QUICK_MATCH || build_hash(w.build_lo, w.build_hi) != s.hash) {
                return "a build's list holds another entry";
            }
            if (last >= 0 && !before(last, k)) return "a build's list is out of order";
            if (sIx.prev[k] != last) return "a build's list is linked wrongly";
            last = k;
            listed++;
        }
        if (last != s.tail) return "a build's list has another tail";
    }
    if (listed != queued - held_back) return "the build lists hold another number of entries";
    int32_t pairs = 0;
    for (int32_t i = 0; i < sIx.pair_cap; i++) {
        const Pair& p = sPair[i];
        if (sIx.pair_free.has(i) == (p.in_use != 0)) return "a pair's free bit is wrong";
        if (!p.in_use) continue;
        pairs++;
        for (int s = 0; s < 2; s++) {
            if (sIx.pair_addr.slot_of(2 * i + s, peer_hash(p.peer[s])) == nullptr)
                return "a pair's side is not under its address";
        }
    }
    if (sIx.pair_addr.count() != 2 * pairs) return "the address index of pairs holds other entries";
    if (sIx.taken[WAITING_TABLE] != taken || sIx.taken[PAIR_TABLE] != pairs)
        return "a table's count of entries is wrong";
    return holdings_fault();
}
