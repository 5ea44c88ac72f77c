// Routing a pairing's requests through the fleet's directory (route.h).
#include "route.h"

#include <cstring>

#include "protocol/slots.h"
#include "session.h"

using namespace zan::protocol;

namespace zan::client {

// A number uniform in [0, n) (n >= 1) from the session's random source, without bias: draws that fall
// in the uneven tail of 2^32 are drawn again, which happens less than once in 2^22 draws for n up to
// 1024, so the loop is bounded by a handful of tries. 0, or -1 when the source fails.
static int draw_below(Session* s, uint32_t n, uint32_t* out) {
    const uint32_t limit = UINT32_MAX - (UINT32_MAX % n + 1) % n;   // largest multiple of n, minus 1
    for (int tries = 0; tries < 16; tries++) {
        uint8_t b[4];
        if (s->tx.random(s->tx.ctx, b, sizeof b) != 0) return -1;
        const uint32_t v = get32(b);
        if (v <= limit) {
            *out = v % n;
            return 0;
        }
    }
    return -1;
}

// Points s->server at the router's instance.
static void aim(Session* s) {
    NetAddr a;
    if (directory_instance(s->route.dir, s->route.instance, &a) == 0) s->server = a;
}

static uint32_t quick_instance(const Session* s) {
    const uint32_t slot = quick_match_slot(s->cfg.build_lo, s->cfg.build_hi, s->route.bucket, s->route.attempt);
    return slot_owner(slot, s->route.dir.instances);
}

// Another instance for an OPEN_ROOM, any but the one tried last; or the next attempt's for a
// QUICK_MATCH. JOIN_ROOM stays: only the owner of the slot can have the room.
static int move_on(Session* s) {
    Router& r = s->route;
    if (s->m.kind == OPEN_ROOM && r.dir.instances > 1) {
        uint32_t k = 0;
        if (draw_below(s, r.dir.instances - 1, &k) != 0) return -1;
        r.instance = k < r.instance ? k : k + 1;
    } else if (s->m.kind == QUICK_MATCH) {
        r.attempt++;
        r.instance = quick_instance(s);
    } else {
        return -1;
    }
    aim(s);
    return 0;
}

int route_take_directory(Session* s, const uint8_t* body, int n) {
    Router& r = s->route;
    Directory d;
    if (directory_parse(body, n, &d, nullptr) != 0) return ZAN_E_ARGUMENT;
    if (d.hosts > 0 && d.host[0].addr.family != s->bootstrap.family) return ZAN_E_ARGUMENT;
    if (d.epoch < r.epoch) return ZAN_E_STATE;
    r.epoch = d.epoch;
    r.dir = d;
    r.on = d.hosts > 0;
    return ZAN_OK;
}

int route_begin(Session* s, uint8_t kind, const char* code) {
    Router& r = s->route;
    r.moves = 0;
    r.attempt = 0;
    r.bucket = 0;
    s->server = s->bootstrap;
    if (!r.on) return ZAN_OK;
    if (kind == JOIN_ROOM) {
        uint8_t field[CODE_LEN] = {};
        for (int i = 0; i < CODE_LEN && code[i] != '\0'; i++) field[i] = uint8_t(code[i]);
        char normal[CODE_LEN];
        normalise_code(normal, field);
        const int slot = slot_of_code(normal);
        r.instance = slot < 0 ? 0 : slot_owner(uint32_t(slot), r.dir.instances);
    } else if (kind == QUICK_MATCH) {
        if (draw_below(s, directory_buckets(r.dir, s->cfg.build_lo, s->cfg.build_hi), &r.bucket) != 0)
            return ZAN_E_RANDOM;
        r.instance = quick_instance(s);
    } else {
        if (draw_below(s, r.dir.instances, &r.instance) != 0) return ZAN_E_RANDOM;
    }
    aim(s);
    return ZAN_OK;
}

bool route_after_full(Session* s, uint64_t now) {
    Router& r = s->route;
    if (!r.on || move_on(s) != 0) return false;
    s->m.unanswered = 0;
    if (r.moves >= ROUTE_FAST_MOVES) return false;
    r.moves++;
    s->m.request_at = now;
    return true;
}

void route_after_send(Session* s, uint64_t now) {
    if (!s->route.on || s->m.unanswered < ROUTE_SILENT_TRIES) return;
    if (move_on(s) != 0) return;
    s->m.unanswered = 0;
    s->m.answered = false;   // a new instance: the short repeats again until it answers
    s->m.request_at = now;
}

}   // namespace zan::client
