// The table of waiting games: rooms and quick-match requests, the handling of every request but
// GET_MANIFEST, room codes, the quick-match queue and the expiry of silent waiting games.
#include "waiting.h"

#include "cookies.h"

#include <cstring>

#include "metrics.h"
#include "pairs.h"
#include "protocol/slots.h"
#include "resume.h"
#include "source_limits.h"
#include "replies.h"
#include "tickets.h"

using namespace zan::protocol;

// Takes the first free entry for the sender's game of this kind and fills it from its request;
// nullptr when every entry is taken.
static Waiter* new_waiter(Datagram& d, uint32_t kind) {
    WaiterKey key;
    key.kind = kind;
    key.peer = d.from;
    key.token = d.req.token;
    key.build_lo = d.req.build_lo;
    key.build_hi = d.req.build_hi;
    key.created = int64_t(d.now);
    key.source = &d.source;
    Waiter* w = waiter_take(key);
    if (w == nullptr) return nullptr;
    w->local_ep = d.req.local_ep;
    clean_name(w->player_name, reinterpret_cast<const uint8_t*>(d.req.player_name));
    return w;
}

// A code for a new room, from one draw of the random source. The only instance of its fleet (0/1,
// the default) draws six bytes, one per character, as a server alone always has; instance K of N
// draws a slot of its own share uniformly and the other four characters.
static void draw_room_code(char code[CODE_LEN]) {
    if (sOpt.instances <= 1) {
        uint8_t r[CODE_CHARS];
        draw_random(r, sizeof r);
        code_from_random(code, r);
        return;
    }
    const uint32_t first = slot_first(sOpt.instance, sOpt.instances);
    const uint32_t count = slot_first(sOpt.instance + 1, sOpt.instances) - first;
    uint8_t r[SLOT_CODE_RANDOM];
    do {
        draw_random(r, sizeof r);
    } while (code_in_slots(code, r, first, count) != 0);
}

// Whether a room code belongs to another instance of the fleet: its slot is another's.
static bool owned_elsewhere(const char code[CODE_LEN]) {
    const int slot = slot_of_code(code);
    return slot >= 0 && slot_owner(uint32_t(slot), sOpt.instances) != sOpt.instance;
}

// A new room: an entry, a code that no other open room has, WAITING with position 1.
static void open_room(Datagram& d) {
    if (sDrain.load() != 0) {   // draining: no new room here
        send_error(d, ERR_FULL, TEXT_FULL);
        return;
    }
    Waiter* w = new_waiter(d, OPEN_ROOM);
    if (w == nullptr) {
        send_error(d, ERR_FULL, TEXT_FULL);
        return;
    }
    char code[CODE_LEN];
    do {
        draw_room_code(code);
    } while (room_find(code) != nullptr);   // codes of open rooms are unique: draw again
    waiter_set_code(*w, code);
    verbose_log("room %s opened", w->room_code);
    w->last_heard = int64_t(d.now);
    send_wait(*w, 1);
}

// Pairs the sender with the room whose code the request names, if it has the same build.
static void join_room(Datagram& d) {
    char code[CODE_LEN];
    // A longer code, or other bytes, match no room.
    normalise_code(code, reinterpret_cast<const uint8_t*>(d.req.room_code));
    Waiter* room = room_find(code);
    if (room == nullptr) {
        if (owned_elsewhere(code)) {
            // The game's kit sent it to the wrong instance, or knows another directory than ours.
            count_misrouted();
            verbose_log("a JOIN_ROOM for %.6s, a code of instance %u of %u", code,
                        slot_owner(uint32_t(slot_of_code(code)), sOpt.instances), sOpt.instances);
        }
        limit_join_failed(d.source, d.now);
        send_error(d, ERR_NO_ROOM, TEXT_NO_ROOM);
        return;
    }
    if (room->build_lo != d.req.build_lo || room->build_hi != d.req.build_hi) {
        send_error(d, ERR_OTHER_BUILD, TEXT_OTHER_BUILD);
        return;   // the room stays open for a game of its own build
    }
    make_pair(*room, d);
}

// A quick-match request, with the game's own entry when it repeats one, else with nullptr.
static void quick_match(Waiter* own, Datagram& d) {
    if (sDrain.load() != 0) {
        // Draining: no new queue entry, and the next repeat of one gives it up; the game moves on.
        if (own != nullptr) waiter_release(*own);
        send_error(d, ERR_FULL, TEXT_FULL);
        return;
    }
    if (own == nullptr) {
        // Refused even when a partner is waiting: the request needs an entry of its own first.
        own = new_waiter(d, QUICK_MATCH);
        if (own == nullptr) {
            send_error(d, ERR_FULL, TEXT_FULL);
            return;
        }
    }
    own->last_heard = int64_t(d.now);
    uint32_t position = 1;
    Waiter* partner = queue_partner(*own, d.now, &position);
    if (partner == nullptr) {
        send_wait(*own, position);
        return;
    }
    // Without a free pair the partner keeps waiting and this game starts again with its next request.
    waiter_release(*own);
    const SourceRef partner_source = source_ref(partner->source);
    if (pair_up(*partner, d, 0, 0)) limit_quick_pair_made(partner_source, d.source, d.now);
}

// Releases the waiting entry of the request's player, unless it is the sender's own (the same token
// at the same address).
static void give_up_older_game(const Datagram& d) {
    Waiter* older = waiter_find_player(source_key(d.source));
    if (older == nullptr || (older->token == d.req.token && peer_eq(older->peer.value, d.from.value))) return;
    sMetrics.player_replaced++;
    verbose_log("player %016llx: a newer game takes the place of its waiting one", (unsigned long long)d.source.bits);
    waiter_release(*older);
}

void handle_request(Datagram& d) {
    if (!d.is_request) {
        count_ignored(IGNORED_SHORT_REQUEST);
        return;
    }
    const uint32_t token = d.req.token;
    if (token == 0) {
        count_ignored(IGNORED_ZERO_TOKEN);
        return;
    }
    // Nothing is looked up or changed for an address that has not proved itself when proof is asked for.
    if (!cookie_gate(d)) return;
    // Then, while the server holds ticket keys, the ticket; from here on a request with a valid one
    // is its player's, whose shares and rates it uses.
    if (!ticket_gate(d)) return;
    const uint8_t type = d.req.type;
    const PeerAddress& from = d.from;

    // A paired game that asks again gets its MATCHED again; another token at its address is a new game.
    int side = 0;
    Pair* p = find_pair(from.value, &side);
    if (p != nullptr && p->token[side] == token) {
        if (type == LEAVE) {
            count_pair_end(PAIR_END_LEFT);
            drop_pair(*p, "left");
        } else {
            pair_touch(*p, int64_t(d.now));
            send_match(*p, side);
        }
        return;
    }
    // A source that has guessed too many codes of late is not answered at all until its bucket
    // refills, and its JOIN_ROOM changes nothing: no pair is ended and no room given up for it.
    if (type == JOIN_ROOM && !limit_join(d.source, d.now)) return;
    // So for RESUME_PAIR, by the sessions that its source tries.
    if (type == RESUME_PAIR && !resume_allowed(d)) return;
    if (p != nullptr) {
        count_pair_end(PAIR_END_NEW_GAME);
        drop_pair(*p, "a new game at that address");
    }
    // Likewise a waiting entry at this address with another token belongs to a game that is gone (a
    // restarted game, say): released first, so that a game is never paired with its own address.
    // So an address has at most one waiting entry.
    if (Waiter* gone = waiter_find_other(token, from)) waiter_release(*gone);
    // And a player holds one waiting entry: a newer game of the same player (another token or another
    // address: a restarted game, a second device) takes the older one's place.
    if (d.source.family == SOURCE_PLAYER) give_up_older_game(d);

    if (Waiter* own = waiter_find_own(token, from)) {
        if (type == LEAVE) {
            waiter_release(*own);
            return;
        }
        if (type == own->kind) {
            if (type == QUICK_MATCH) {
                quick_match(own, d);
                return;
            }
            if (type == RESUME_PAIR) {
                resume_pair(own, d);
                return;
            }
            own->last_heard = int64_t(d.now);   // a repeated OPEN_ROOM: same code, same reply
            send_wait(*own, 1);
            return;
        }
        waiter_release(*own);   // asking for something else gives up the room or the place in the queue
    }

    switch (type) {
    case LEAVE:
        return;
    case OPEN_ROOM:
        open_room(d);
        return;
    case JOIN_ROOM:
        join_room(d);
        return;
    case QUICK_MATCH:
        quick_match(nullptr, d);
        return;
    case RESUME_PAIR:
        resume_pair(nullptr, d);
        return;
    default:
        send_error(d, ERR_BAD_REQUEST, TEXT_UNKNOWN_REQUEST);
        return;
    }
}

void expire_waiters(uint64_t t) {
    const uint64_t limit = uint64_t(sOpt.wait_timeout) * NS_PER_S;
    for (int32_t i = 0; i < sOpt.max_waiting; i++) {
        Waiter& w = sWait[i];
        if (!w.in_use || t - uint64_t(w.last_heard) <= limit) continue;   // exactly the time-out is kept
        const bool room = w.kind == OPEN_ROOM;
        if (w.kind == RESUME_PAIR) {
            verbose_log("an ask for pair %08x expired", unsigned(w.session));
        } else {
            verbose_log("%s%s expired", room ? "room " : "a quick match request", room ? w.room_code : "");
        }
        count_expired_waiter();
        waiter_release(w);
    }
}
