// The tables' way in and out, and their lookups as walks in table order: the first match wins, which
// is also the tie-break wherever two entries are equally good.
#include "linear_tables.h"

#include <cstdlib>
#include <cstring>

#include "source_limits.h"

using namespace zan::protocol;

namespace {

Waiter* lin_waiter_take(const WaiterKey& key) {
    for (int32_t i = 0; i < sOpt.max_waiting; i++) {
        Waiter& w = sWait[i];
        if (w.in_use) continue;
        const SourceRef found = source_ref(key.peer.value);
        if (!limit_take_waiting(key.source != nullptr ? *key.source : found, uint64_t(key.created))) return nullptr;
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

Waiter* lin_queue_partner(const Waiter& own, uint32_t* position) {
    uint32_t place = 1;
    Waiter* partner = nullptr;
    for (int32_t i = 0; i < sOpt.max_waiting; i++) {
        Waiter& w = sWait[i];
        if (!w.in_use || &w == &own || w.kind != QUICK_MATCH) continue;
        if (w.created < own.created) place++;
        if (w.build_lo == own.build_lo && w.build_hi == own.build_hi &&
            (partner == nullptr || w.created < partner->created)) {
            partner = &w;
        }
    }
    *position = place;
    return partner;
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
    lin_waiter_take,       lin_waiter_set_code, lin_waiter_release,     lin_waiter_find_own, lin_waiter_find_other,
    lin_room_find,         lin_queue_partner,   lin_pair_take,          lin_pair_release,    lin_find_pair,
    lin_waiter_set_resume, lin_resume_find,     lin_waiter_find_player,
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

const char* twin_difference() {
    save(sTwin[sInUse]);
    const TableState& a = sTwin[0];
    const TableState& b = sTwin[1];
    for (int32_t i = 0; i < sOpt.max_waiting; i++) {
        if (std::memcmp(&a.wait[i], &b.wait[i], sizeof(Waiter)) != 0)
            return "a waiting entry differs from the reference's";
    }
    for (int32_t i = 0; i < sOpt.max_pairs; i++) {
        if (std::memcmp(&a.pair[i], &b.pair[i], sizeof(Pair)) != 0) return "a pair differs from the reference's";
    }
    if (a.pairs != b.pairs || a.relayed != b.relayed || a.refused != b.refused)
        return "a counter differs from the reference's";
    return nullptr;
}
