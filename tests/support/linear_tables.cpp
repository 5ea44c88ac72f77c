// The tables' way in and out, and their lookups as walks in table order: the first match wins, which
// is also the tie-break wherever two entries are equally good.
#include "linear_tables.h"

#include <cstdlib>
#include <cstring>

#include "plain_bytes.h"
#include "source_limits.h"

using namespace zan::protocol;

namespace {

Waiter* lin_waiter_take(const WaiterKey& key) {
    for (int32_t i = 0; i < sOpt.max_waiting; i++) {
        Waiter& w = sWait[i];
        if (w.in_use) continue;
        waiter_fill_entry(w, key);
        return &w;
    }
    return nullptr;
}

void lin_waiter_set_code(Waiter& w, const char code[CODE_LEN]) { std::memcpy(w.room_code, code, CODE_LEN); }

void lin_waiter_release(Waiter& w) { waiter_clear_entry(w); }

Waiter* lin_waiter_find_own(uint32_t token, const PeerAddress& from) {
    for (int32_t i = 0; i < sOpt.max_waiting; i++) {
        Waiter& w = sWait[i];
        if (w.in_use && w.token == token && peer_eq(w.peer.value, from.value)) return &w;
    }
    return nullptr;
}

Waiter* lin_waiter_find_other(uint32_t token, const PeerAddress& from) {
    for (int32_t i = 0; i < sOpt.max_waiting; i++) {
        Waiter& w = sWait[i];
        if (w.in_use && w.token != token && peer_eq(w.peer.value, from.value)) return &w;
    }
    return nullptr;
}

Waiter* lin_room_find(const char code[CODE_LEN]) {
    for (int32_t i = 0; i < sOpt.max_waiting; i++) {
        Waiter& w = sWait[i];
        if (w.in_use && w.kind == OPEN_ROOM && std::strncmp(w.room_code, code, CODE_LEN) == 0) return &w;
    }
    return nullptr;
}

void lin_waiter_hold_back(Waiter& w, uint64_t* reason) { waiter_fill_held_back(w, reason); }

void lin_waiter_requeue(Waiter& w, int64_t t) {
    waiter_clear_held_back(w);
    w.created = t;
}

Waiter* lin_queue_partner(Waiter& own, uint64_t t, uint32_t* position) {
    uint32_t place = 1;
    for (int32_t i = 0; i < sOpt.max_waiting; i++) {
        const Waiter& w = sWait[i];
        if (w.in_use && &w != &own && w.kind == QUICK_MATCH && w.created < own.created) place++;
    }
    *position = place;
    if (own.held_back) return nullptr;
    // The earliest candidate not held back, again and again: held back if it is to be, else the partner.
    for (;;) {
        Waiter* partner = nullptr;
        for (int32_t i = 0; i < sOpt.max_waiting; i++) {
            Waiter& w = sWait[i];
            if (!w.in_use || &w == &own || w.kind != QUICK_MATCH || w.held_back) continue;
            if (w.build_lo == own.build_lo && w.build_hi == own.build_hi &&
                (partner == nullptr || w.created < partner->created)) {
                partner = &w;
            }
        }
        if (partner == nullptr) return nullptr;
        uint64_t* reason = hold_back_reason(*partner, t);
        if (reason == nullptr) return partner;
        lin_waiter_hold_back(*partner, reason);
    }
}

void lin_waiter_set_resume(Waiter& w, uint32_t session, uint32_t side, const char code[CODE_LEN]) {
    waiter_fill_resume(w, session, side, code);
}

Waiter* lin_resume_find(uint32_t session, uint32_t side, uint32_t build_lo, uint64_t build_hi,
                        const char code[CODE_LEN]) {
    for (int32_t i = 0; i < sOpt.max_waiting; i++) {
        Waiter& w = sWait[i];
        if (resume_matches(w, session, side, build_lo, build_hi, code)) return &w;
    }
    return nullptr;
}

Waiter* lin_waiter_find_player(const SourceKey& player) {
    for (int32_t i = 0; i < sOpt.max_waiting; i++) {
        Waiter& w = sWait[i];
        if (w.in_use && w.source.family == SOURCE_PLAYER && w.source.family == player.family &&
            w.source.bits == player.bits)
            return &w;
    }
    return nullptr;
}

Pair* lin_pair_take(const PairKey& key) {
    for (int32_t i = 0; i < sOpt.max_pairs; i++) {
        Pair& p = sPair[i];
        if (p.in_use) continue;
        pair_fill_entry(p, key);
        return &p;
    }
    return nullptr;
}

void lin_pair_release(Pair& p) { pair_clear_entry(p); }

void lin_pair_touch(Pair& p, int64_t t) { p.last_activity = t; }

int32_t lin_free_entry(TableId table) {
    const int32_t size = table == WAITING_TABLE ? sOpt.max_waiting : sOpt.max_pairs;
    for (int32_t i = 0; i < size; i++) {
        if (!(table == WAITING_TABLE ? sWait[i].in_use : sPair[i].in_use)) return i;
    }
    return -1;
}

int32_t lin_used(TableId table) {
    const int32_t size = table == WAITING_TABLE ? sOpt.max_waiting : sOpt.max_pairs;
    int32_t n = 0;
    for (int32_t i = 0; i < size; i++) n += (table == WAITING_TABLE ? sWait[i].in_use : sPair[i].in_use) ? 1 : 0;
    return n;
}

// Units of a table, walked in order: waiting entry i, or side u % 2 of pair u / 2.
int32_t units_of(TableId table) { return table == WAITING_TABLE ? sOpt.max_waiting : 2 * sOpt.max_pairs; }

// The source of unit u, or nullptr when it is free or of no source.
const SourceKey* unit_source(TableId table, int32_t u) {
    const SourceKey* k = nullptr;
    if (table == WAITING_TABLE) {
        if (sWait[u].in_use) k = &sWait[u].source;
    } else if (sPair[u / 2].in_use) {
        k = &sPair[u / 2].source[u % 2];
    }
    return k != nullptr && k->family != 0 ? k : nullptr;
}

int32_t lin_held(TableId table, const SourceKey& source) {
    int32_t n = 0;
    for (int32_t u = 0; u < units_of(table); u++) {
        const SourceKey* k = unit_source(table, u);
        if (k != nullptr && source.family != 0 && same_source(*k, source)) n++;
    }
    return n;
}

int32_t lin_holders(TableId table) {
    int32_t n = 0;
    for (int32_t u = 0; u < units_of(table); u++) {
        const SourceKey* k = unit_source(table, u);
        if (k == nullptr) continue;
        bool seen = false;
        for (int32_t e = 0; e < u && !seen; e++)
            seen = unit_source(table, e) != nullptr && same_source(*unit_source(table, e), *k);
        n += seen ? 0 : 1;
    }
    return n;
}

// The unit that a full table gives up: of the sources that hold the most, the one with the smaller
// key; of its units the oldest (a waiting entry by created, a side by last_activity), the first in
// unit order among equals.
int32_t victim_unit(TableId table) {
    int32_t best = -1, best_held = 0;
    int64_t best_age = 0;
    for (int32_t u = 0; u < units_of(table); u++) {
        const SourceKey* k = unit_source(table, u);
        if (k == nullptr) continue;
        const int32_t held = lin_held(table, *k);
        const int64_t age = table == WAITING_TABLE ? sWait[u].created : sPair[u / 2].last_activity;
        bool better = best < 0 || held > best_held;
        if (!better && held == best_held) {
            const SourceKey& b = *unit_source(table, best);
            better = source_before(*k, b) || (same_source(*k, b) && age < best_age);
        }
        if (better) {
            best = u;
            best_held = held;
            best_age = age;
        }
    }
    return best;
}

Waiter* lin_waiter_victim() {
    const int32_t u = victim_unit(WAITING_TABLE);
    return u < 0 ? nullptr : &sWait[u];
}

Pair* lin_pair_victim(int* side) {
    const int32_t u = victim_unit(PAIR_TABLE);
    if (u < 0) return nullptr;
    *side = u % 2;
    return &sPair[u / 2];
}

Pair* lin_find_pair(const Peer& peer, int* side) {
    for (int32_t i = 0; i < sOpt.max_pairs; i++) {
        Pair& p = sPair[i];
        if (!p.in_use) continue;
        for (int s = 0; s < 2; s++) {
            if (peer_eq(p.peer[s].value, peer)) {
                *side = s;
                return &p;
            }
        }
    }
    return nullptr;
}

}   // namespace

const TableOps LINEAR_TABLES = {
    .waiter_take = lin_waiter_take,
    .waiter_set_code = lin_waiter_set_code,
    .waiter_release = lin_waiter_release,
    .waiter_find_own = lin_waiter_find_own,
    .waiter_find_other = lin_waiter_find_other,
    .room_find = lin_room_find,
    .queue_partner = lin_queue_partner,
    .pair_take = lin_pair_take,
    .pair_release = lin_pair_release,
    .find_pair = lin_find_pair,
    .waiter_set_resume = lin_waiter_set_resume,
    .resume_find = lin_resume_find,
    .waiter_find_player = lin_waiter_find_player,
    .free_entry = lin_free_entry,
    .used = lin_used,
    .held = lin_held,
    .holders = lin_holders,
    .waiter_victim = lin_waiter_victim,
    .pair_victim = lin_pair_victim,
    .pair_touch = lin_pair_touch,
    .waiter_hold_back = lin_waiter_hold_back,
    .waiter_requeue = lin_waiter_requeue,
};

namespace {

struct TableState {
    Waiter* wait = nullptr;
    Pair* pair = nullptr;
    uint64_t pairs = 0, relayed = 0, refused = 0;
    const TableOps* ops = nullptr;
    int32_t waiting = 0, pairs_cap = 0;   // the reference's entries, as allocated
};

TableState sTwin[2];
int sInUse = 0;

void save(TableState& t) {
    t.wait = sWait;
    t.pair = sPair;
    t.pairs = sStatPairs;
    t.relayed = sStatRelayed;
    t.refused = sStatRefused;
}

void load(const TableState& t) {
    sWait = t.wait;
    sPair = t.pair;
    sStatPairs = t.pairs;
    sStatRelayed = t.relayed;
    sStatRefused = t.refused;
    sTables = t.ops;
}

}   // namespace

int twin_start() {
    // A twin still running, of other sizes: everything is allocated anew.
    const bool same_sizes = sTwin[1].wait != nullptr && sTwin[1].pair != nullptr &&
                            sTwin[1].waiting == sOpt.max_waiting && sTwin[1].pairs_cap == sOpt.max_pairs;
    if (sTwin[1].wait != nullptr && !same_sizes) twin_stop();
    twin_use(Twin::INDEXED);
    sTables = &INDEXED_TABLES;
    const int indexed = tables_reset();
    sStatPairs = sStatRelayed = sStatRefused = 0;
    save(sTwin[0]);
    sTwin[0].ops = &INDEXED_TABLES;
    if (same_sizes) {
        std::memset(sTwin[1].wait, 0, sizeof(Waiter) * size_t(sOpt.max_waiting));
        std::memset(sTwin[1].pair, 0, sizeof(Pair) * size_t(sOpt.max_pairs));
        sTwin[1].pairs = sTwin[1].relayed = sTwin[1].refused = 0;
    } else {
        sTwin[1] = TableState{};
        sTwin[1].wait = static_cast<Waiter*>(std::calloc(size_t(sOpt.max_waiting), sizeof(Waiter)));
        sTwin[1].pair = static_cast<Pair*>(std::calloc(size_t(sOpt.max_pairs), sizeof(Pair)));
        sTwin[1].waiting = sOpt.max_waiting;
        sTwin[1].pairs_cap = sOpt.max_pairs;
        sTwin[1].ops = &LINEAR_TABLES;
    }
    sInUse = 0;
    return indexed == 0 && sTwin[1].wait && sTwin[1].pair ? 0 : -1;
}

void twin_use(Twin which) {
    const int want = which == Twin::INDEXED ? 0 : 1;
    if (want == sInUse) return;
    save(sTwin[sInUse]);
    load(sTwin[want]);
    sInUse = want;
}

void twin_stop() {
    twin_use(Twin::INDEXED);
    std::free(sTwin[1].wait);
    std::free(sTwin[1].pair);
    sTwin[1] = TableState{};
    tables_free();
    sTables = &INDEXED_TABLES;
}

TablesView tables_view() { return TablesView{sWait, sPair, sStatPairs, sStatRelayed, sStatRefused}; }

const char* tables_difference(const TablesView& a, const TablesView& b) {
    for (int32_t i = 0; i < sOpt.max_waiting; i++) {
        if (!plain_equal(&a.wait[i], &b.wait[i], sizeof(Waiter))) return "a waiting entry differs from the reference's";
    }
    for (int32_t i = 0; i < sOpt.max_pairs; i++) {
        if (!plain_equal(&a.pair[i], &b.pair[i], sizeof(Pair))) return "a pair differs from the reference's";
    }
    if (a.pairs != b.pairs || a.relayed != b.relayed || a.refused != b.refused)
        return "a counter differs from the reference's";
    return nullptr;
}

TablesView twin_view(Twin which) {
    const int i = which == Twin::INDEXED ? 0 : 1;
    if (i == sInUse) return tables_view();
    const TableState& t = sTwin[i];
    return TablesView{t.wait, t.pair, t.pairs, t.relayed, t.refused};
}

const char* twin_difference() { return tables_difference(twin_view(Twin::INDEXED), twin_view(Twin::REFERENCE)); }
