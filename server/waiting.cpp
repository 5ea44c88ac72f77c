// The table of waiting games: rooms and quick-match requests, the handling of every request but
// GET_MANIFEST, room codes, the quick-match queue and the expiry of silent waiting games.
#include "waiting.h"

#include <cstdio>
#include <cstring>

#include "pairs.h"

static const char* const FULL_TEXT = "the server is full";

// A free entry is all zeros; releasing an entry clears all of it.
static void release(Waiter& w) { std::memset(&w, 0, sizeof w); }

// The game's own entry: the taken entry with this token and an address equal to `from`; or nullptr.
static Waiter* find_own(uint32_t token, const PeerAddress& from) {
    const sockaddr* addr = reinterpret_cast<const sockaddr*>(&from.addr);
    for (int32_t i = 0; i < sOpt.max_waiting; i++) {
        Waiter& w = sWait[i];
        if (w.in_use && w.token == token && addr_eq(w.peer, addr, from.addr_len)) return &w;
    }
    return nullptr;
}

// The open room whose code equals `code` (compared as a text of at most CODE_LEN bytes); or nullptr.
static Waiter* find_room(const char code[CODE_LEN]) {
    for (int32_t i = 0; i < sOpt.max_waiting; i++) {
        Waiter& w = sWait[i];
        if (w.in_use && w.kind == OPEN_ROOM && std::strncmp(w.room_code, code, CODE_LEN) == 0) return &w;
    }
    return nullptr;
}

// One walk of the quick-match queue for the entry `own`. *position becomes 1 plus the number of
// other quick-match requests, of any build, made before it. Returns the partner: the same-build
// request made earliest, the first in table order among equals; or nullptr.
static Waiter* queue_walk(const Waiter& own, uint32_t* position) {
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

// Takes the first free entry for a game of this kind and fills it from its request; nullptr when
// every entry is taken.
static Waiter* new_waiter(const PeerAddress& from, uint32_t token, uint32_t kind, const uint8_t* req) {
    for (int32_t i = 0; i < sOpt.max_waiting; i++) {
        Waiter& w = sWait[i];
        if (w.in_use) continue;
        release(w);
        w.in_use = 1;
        w.kind = kind;
        w.peer = from;
        w.token = token;
        w.build_lo = get32(req + REQ_AT_BUILD_LO);
        w.build_hi = get64(req + REQ_AT_BUILD_HI);
        std::memcpy(w.local_ep.b, req + REQ_AT_LOCAL_EP, ENDPOINT_LEN);
        clean_name(w.player_name, req + REQ_AT_NAME);
        w.created = w.last_heard = int64_t(now_ns());
        return &w;
    }
    return nullptr;
}

// A new room: an entry, a code that no other open room has, WAITING with position 1.
static void open_room(const uint8_t* req, const PeerAddress& from, uint32_t token) {
    Waiter* w = new_waiter(from, token, OPEN_ROOM, req);
    if (w == nullptr) {
        send_error(from, token, ERR_FULL, FULL_TEXT);
        return;
    }
    char code[CODE_LEN];
    do {
        uint8_t r[6];
        draw_random(r, sizeof r);
        std::memset(code, 0, sizeof code);
        for (int i = 0; i < 6; i++) code[i] = CODE_ALPHABET[r[i] & 31];
    } while (find_room(code) != nullptr);   // codes of open rooms are unique: draw again
    std::memcpy(w->room_code, code, CODE_LEN);
    if (sOpt.verbose) std::fprintf(stderr, "zan-server: room %s opened\n", w->room_code);
    w->last_heard = int64_t(now_ns());
    send_wait(*w, 1);
}

// Pairs the sender with the room whose code the request names, if it has the same build.
static void join_room(const uint8_t* req, const PeerAddress& from, uint32_t token) {
    // At most 7 bytes up to the first NUL, small letters read as capitals: a longer code, or one
    // with other bytes, simply matches no room.
    char code[CODE_LEN] = {};
    for (int i = 0; i < CODE_LEN - 1 && req[REQ_AT_ROOM_CODE + i] != 0; i++) {
        const uint8_t c = req[REQ_AT_ROOM_CODE + i];
        code[i] = char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    Waiter* room = find_room(code);
    if (room == nullptr) {
        send_error(from, token, ERR_NO_ROOM, "no room has that code");
        return;
    }
    if (room->build_lo != get32(req + REQ_AT_BUILD_LO) || room->build_hi != get64(req + REQ_AT_BUILD_HI)) {
        send_error(from, token, ERR_OTHER_BUILD,
                   "the room's game is another build of the program (both need the same build)");
        return;   // the room stays open for a game of its own build
    }
    make_pair(*room, from, token, req);
}

// A quick-match request, with the game's own entry when it repeats one, else with nullptr.
static void quick_match(Waiter* own, const uint8_t* req, const PeerAddress& from, uint32_t token) {
    if (own == nullptr) {
        // Refused even when a partner is waiting: the request needs an entry of its own first.
        own = new_waiter(from, token, QUICK_MATCH, req);
        if (own == nullptr) {
            send_error(from, token, ERR_FULL, FULL_TEXT);
            return;
        }
    }
    own->last_heard = int64_t(now_ns());
    uint32_t position = 1;
    Waiter* partner = queue_walk(*own, &position);
    if (partner == nullptr) {
        send_wait(*own, position);
        return;
    }
    // Without a free pair the partner keeps waiting and this game starts again with its next request.
    release(*own);
    make_pair(*partner, from, token, req);
}

void handle_request(const uint8_t* req, int n, const PeerAddress& from) {
    if (n < REQUEST_LEN) return;
    const uint32_t token = get32(req + AT_TOKEN);
    if (token == 0) return;
    const uint8_t type = req[AT_TYPE];

    // A paired game that asks again gets its MATCHED again; another token at its address is a new game.
    int side = 0;
    if (Pair* p = find_pair(reinterpret_cast<const sockaddr*>(&from.addr), from.addr_len, &side)) {
        if (p->token[side] == token) {
            if (type == LEAVE) {
                drop_pair(*p, "left");
            } else {
                p->last_activity = int64_t(now_ns());
                send_match(*p, side);
            }
            return;
        }
        drop_pair(*p, "a new game at that address");
    }

    if (Waiter* own = find_own(token, from)) {
        if (type == LEAVE) {
            release(*own);
            return;
        }
        if (type == own->kind) {
            if (type == QUICK_MATCH) {
                quick_match(own, req, from, token);
                return;
            }
            own->last_heard = int64_t(now_ns());   // a repeated OPEN_ROOM: same code, same reply
            send_wait(*own, 1);
            return;
        }
        release(*own);   // asking for something else gives up the room or the place in the queue
    }

    switch (type) {
    case LEAVE: return;
    case OPEN_ROOM: open_room(req, from, token); return;
    case JOIN_ROOM: join_room(req, from, token); return;
    case QUICK_MATCH: quick_match(nullptr, req, from, token); return;
    default: send_error(from, token, ERR_BAD_REQUEST, "unknown request"); return;
    }
}

void expire_waiters(uint64_t t) {
    const uint64_t limit = uint64_t(sOpt.wait_timeout) * NS_PER_S;
    for (int32_t i = 0; i < sOpt.max_waiting; i++) {
        Waiter& w = sWait[i];
        if (!w.in_use || t - uint64_t(w.last_heard) <= limit) continue;   // exactly the time-out is kept
        if (sOpt.verbose) {
            const bool room = w.kind == OPEN_ROOM;
            std::fprintf(stderr, "zan-server: %s%s expired\n", room ? "room " : "a quick match request",
                         room ? w.room_code : "");
        }
        release(w);
    }
}
