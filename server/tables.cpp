// The tables' way in and out, and their lookups as walks in table order: the first match wins, which
// is also the tie-break wherever two entries are equally good.
#include "tables.h"

#include <cstring>

#include "metrics.h"
#include "source_limits.h"

Waiter* waiter_take(const WaiterKey& key) {
    for (int32_t i = 0; i < sOpt.max_waiting; i++) {
        Waiter& w = sWait[i];
        if (w.in_use) continue;
        // The source's share is asked for only when there is an entry to give; it then holds one more.
        if (!limit_take_waiting(reinterpret_cast<const sockaddr*>(&key.peer.addr), key.peer.addr_len,
                                uint64_t(key.created))) {
            return nullptr;
        }
        std::memset(&w, 0, sizeof w);
        w.in_use = 1;
        w.kind = key.kind;
        w.peer = key.peer;
        w.token = key.token;
        w.build_lo = key.build_lo;
        w.build_hi = key.build_hi;
        w.created = w.last_heard = key.created;
        count_waiter(w.kind, +1);
        return &w;
    }
    return nullptr;
}

void waiter_set_code(Waiter& w, const char code[CODE_LEN]) { std::memcpy(w.room_code, code, CODE_LEN); }

void waiter_release(Waiter& w) {
    if (w.in_use) {
        count_waiter(w.kind, -1);
        limit_release_waiting(reinterpret_cast<const sockaddr*>(&w.peer.addr), w.peer.addr_len);
    }
    std::memset(&w, 0, sizeof w);
}

Waiter* waiter_find_own(uint32_t token, const PeerAddress& from) {
    const sockaddr* addr = reinterpret_cast<const sockaddr*>(&from.addr);
    for (int32_t i = 0; i < sOpt.max_waiting; i++) {
        Waiter& w = sWait[i];
        if (w.in_use && w.token == token && addr_eq(w.peer, addr, from.addr_len)) return &w;
    }
    return nullptr;
}

Waiter* room_find(const char code[CODE_LEN]) {
    for (int32_t i = 0; i < sOpt.max_waiting; i++) {
        Waiter& w = sWait[i];
        if (w.in_use && w.kind == OPEN_ROOM && std::strncmp(w.room_code, code, CODE_LEN) == 0) return &w;
    }
    return nullptr;
}

Waiter* queue_partner(const Waiter& own, uint32_t* position) {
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

Pair* pair_take(const PeerAddress& side0, const PeerAddress& side1) {
    for (int32_t i = 0; i < sOpt.max_pairs; i++) {
        Pair& p = sPair[i];
        if (p.in_use) continue;
        std::memset(&p, 0, sizeof p);
        p.in_use = 1;
        p.peer[0] = side0;
        p.peer[1] = side1;
        limit_hold_pair(reinterpret_cast<const sockaddr*>(&side0.addr), side0.addr_len,
                        reinterpret_cast<const sockaddr*>(&side1.addr), side1.addr_len, now_ns());
        sMetrics.pairs++;
        return &p;
    }
    return nullptr;
}

void pair_release(Pair& p) {
    if (p.in_use) {
        sMetrics.pairs--;
        limit_release_pair(reinterpret_cast<const sockaddr*>(&p.peer[0].addr), p.peer[0].addr_len,
                           reinterpret_cast<const sockaddr*>(&p.peer[1].addr), p.peer[1].addr_len);
    }
    std::memset(&p, 0, sizeof p);
}

Pair* find_pair(const sockaddr* addr, int len, int* side) {
    for (int32_t i = 0; i < sOpt.max_pairs; i++) {
        Pair& p = sPair[i];
        if (!p.in_use) continue;
        for (int s = 0; s < 2; s++) {
            if (addr_eq(p.peer[s], addr, len)) {
                *side = s;
                return &p;
            }
        }
    }
    return nullptr;
}
