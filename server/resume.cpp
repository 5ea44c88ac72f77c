// RESUME_PAIR: one game's ask for a pair that this server no longer holds, kept as a waiting entry
// until the other side's ask of the same pair comes, and the pair made again from the two.
#include "resume.h"

#include <cstring>

#include "metrics.h"
#include "pairs.h"
#include "replies.h"
#include "source_limits.h"

using namespace zan::protocol;

// 1 when the waiting entry w is this very ask: the same pair from the same side.
static bool same_ask(const Waiter& w, const Request& r) {
    return resume_matches(w, r.session, r.side, r.build_lo, r.build_hi, r.room_code);
}

// 1 when the ask's code is one that a MATCHED carries: all zero (a quick match), or six characters of
// the code alphabet and two NULs. Any other bytes came from no pairing, and would go out as they stand
// in WAITING and in the MATCHED of the pair.
static bool pair_code_ok(const char code[CODE_LEN]) {
    bool zero = true;
    for (int i = 0; i < CODE_LEN; i++) zero = zero && code[i] == 0;
    if (zero) return true;
    for (int i = CODE_CHARS; i < CODE_LEN; i++) {
        if (code[i] != 0) return false;
    }
    for (int i = 0; i < CODE_CHARS; i++) {
        if (code[i] == 0 || std::memchr(CODE_ALPHABET, code[i], sizeof CODE_ALPHABET - 1) == nullptr) return false;
    }
    return true;
}

int resume_allowed(Datagram& d) {
    if (d.req.session == 0 || d.req.side > 1 || !pair_code_ok(d.req.room_code)) {
        count_ignored(IGNORED_BAD_RESUME);
        return 0;
    }
    // A repeat costs nothing: the game only keeps its entry while its partner's ask is missing.
    const Waiter* own = waiter_find_own(d.req.token, d.from);
    if (own != nullptr && same_ask(*own, d.req)) return 1;
    return limit_resume(d.source, d.now);
}

// The pair made again from the waiting ask w and the newcomer's ask in d, each game at the side its
// ask names, with their session; or ERR_FULL to the newcomer, w waiting on.
static void pair_again(Waiter& w, Datagram& d) {
    if (pair_up(w, d, int(w.side), w.session)) sMetrics.pairs_resumed++;   // a pair made, as any other
}

void resume_pair(Waiter* own, Datagram& d) {
    const Request& r = d.req;
    if (own != nullptr && !same_ask(*own, r)) {
        waiter_release(*own);   // another pair, or another side: a new ask
        own = nullptr;
    }
    if (Waiter* partner = resume_find(r.session, 1 - uint32_t(r.side), r.build_lo, r.build_hi, r.room_code)) {
        // As after a quick match: without a free pair the partner waits on, and this game asks anew.
        if (own != nullptr) waiter_release(*own);
        pair_again(*partner, d);
        return;
    }
    if (own == nullptr) {
        WaiterKey key;
        key.kind = RESUME_PAIR;
        key.peer = d.from;
        key.token = r.token;
        key.build_lo = r.build_lo;
        key.build_hi = r.build_hi;
        key.created = int64_t(d.now);
        key.source = &d.source;
        own = waiter_take(key);
        if (own == nullptr) {
            send_error(d, ERR_FULL, TEXT_FULL);
            return;
        }
        own->local_ep = r.local_ep;
        clean_name(own->player_name, reinterpret_cast<const uint8_t*>(r.player_name));
        waiter_set_resume(*own, r.session, r.side, r.room_code);
    }
    own->last_heard = int64_t(d.now);
    send_wait(*own, 1);
}
