// The per-source table and its limits, and the server's own addresses (see source_limits.h).
#include "source_limits.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cookies.h"

using namespace zan::protocol;

Source* sSources = nullptr;
uint32_t sSourceSlots = 0;

// The source hash's keys, drawn at start. Odd multipliers keep each multiplication a bijection.
static uint64_t sHashKey[3];

// What each limit allows: an event costs `period` ns of the bucket, which holds `room` ns. A
// period of 0 switches the limit off.
struct Rate {
    uint64_t period;
    uint64_t room;
};
static Rate sJoinRate, sEntryRate, sPairRate, sErrorRate, sResumeRate, sQuickRate;   // from sOpt.limits

static uint64_t be_bits(const uint8_t* b, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v = v << 8 | b[i];
    return v;
}

// A keyed mix of the source's key: without the keys, nobody can tell which sources share a window.
static uint64_t source_hash(uint64_t bits, uint32_t family) {
    uint64_t x = bits ^ sHashKey[0] ^ (uint64_t(family) << 61);
    x ^= x >> 32;
    x *= sHashKey[1];
    x ^= x >> 29;
    x *= sHashKey[2];
    x ^= x >> 32;
    return x;
}

SourceRef source_ref(const Peer& p) {
    const Peer u = peer_unmapped(p);
    SourceRef r{};
    if (u.family == FAMILY_IPV4 || u.family == FAMILY_IPV6) {
        r.family = u.family;
        r.bits = u.family == FAMILY_IPV4 ? be_bits(u.address, 4) : be_bits(u.address, 8);   // IPv6: its /64
    }
    return r;
}

SourceRef player_source_ref(const uint8_t (&player_id)[PLAYER_ID_LEN]) {
    // SipHash under two of the table's keys, so that nobody who lacks them can tell which players
    // share a window (the window's own hash mixes the result again). With the limits off the keys are
    // zero, and the result only tells players apart, which SipHash does as well unkeyed.
    uint8_t key[16];
    for (int i = 0; i < 16; i++) key[i] = uint8_t(sHashKey[i / 8] >> (8 * (i % 8)));
    SourceRef r{};
    r.family = SOURCE_PLAYER;
    r.bits = siphash24(key, player_id, PLAYER_ID_LEN);
    return r;
}

SourceKey source_key(const SourceRef& r) { return SourceKey{r.bits, r.family, 0}; }

SourceRef source_ref(const SourceKey& k) {
    SourceRef r{};
    r.bits = k.bits;
    r.family = k.family;
    return r;
}

// The record of the source; with `make`, made when it has none (forgetting the least recently seen
// record of its window, one that holds no waiting entry or pair first), and a found record's
// last_seen becomes t; without it, only found. nullptr when the limits are off, for an address of no
// source, or (without `make`) when the source has no record. The record found is kept in ref and
// taken from there the next time, while it is in this table and still holds this source.
static Source* source_of(const SourceRef& ref, uint64_t t, bool make) {
    if (sSources == nullptr || ref.family == 0) return nullptr;
    if (ref.rec != nullptr && ref.table == sSources && ref.rec->family == ref.family && ref.rec->bits == ref.bits) {
        if (make) ref.rec->last_seen = t;
        return ref.rec;
    }
    const uint32_t mask = sSourceSlots - 1;
    const uint32_t start = uint32_t(source_hash(ref.bits, ref.family)) & mask;
    Source* victim = nullptr;
    for (uint32_t i = 0; i < uint32_t(SOURCE_WINDOW); i++) {
        Source& s = sSources[(start + i) & mask];
        if (s.family == ref.family && s.bits == ref.bits) {
            if (make) s.last_seen = t;
            ref.rec = &s;
            ref.table = sSources;
            return &s;
        }
        if (s.family == 0) {
            if (victim == nullptr || victim->family != 0) victim = &s;   // a free slot beats any record
            continue;
        }
        if (victim == nullptr) {
            victim = &s;
        } else if (victim->family != 0) {
            // Holding nothing beats holding an entry; then the one seen least recently.
            const bool idle = s.waiting == 0 && s.sides == 0, victim_idle = victim->waiting == 0 && victim->sides == 0;
            if (idle != victim_idle ? idle : s.last_seen < victim->last_seen) victim = &s;
        }
    }
    if (!make) return nullptr;
    std::memset(victim, 0, sizeof *victim);   // forgetting a source: its buckets start full
    victim->family = ref.family;
    victim->bits = ref.bits;
    victim->last_seen = t;
    ref.rec = victim;
    ref.table = sSources;
    return victim;
}

// 1 when the bucket has room for one more event at t (the event is not charged).
static bool bucket_allows(const Bucket& b, const Rate& r, uint64_t t) {
    if (r.period == 0) return true;
    const uint64_t level = b.full_at > t ? b.full_at - t : 0;   // ns of the bucket in use
    return level + r.period <= r.room;
}

// Charges one event at t. A bucket already empty is charged at most one event more, so that a
// source that pays without being asked (the waiting side of a pair) is never put far in debt.
static void bucket_charge(Bucket& b, const Rate& r, uint64_t t) {
    if (r.period == 0) return;
    const uint64_t from = b.full_at > t ? b.full_at : t;
    const uint64_t most = t + r.room + r.period;
    b.full_at = from + r.period < most ? from + r.period : most;
}

// One verbose line about a limited source, at most once a minute per source.
static void note(Source& s, const char* what, uint64_t t) {
    if (!sOpt.verbose || t < s.quiet_until) return;
    s.quiet_until = t + NOTE_QUIET_NS;
    char text[64] = "?";
    if (s.family == SOURCE_PLAYER) {   // the keyed hash: it tells one player's lines apart from another's
        std::snprintf(text, sizeof text, "player %016llx", static_cast<unsigned long long>(s.bits));
    } else if (s.family == 4) {
        const uint8_t v4[4] = {uint8_t(s.bits >> 24), uint8_t(s.bits >> 16), uint8_t(s.bits >> 8), uint8_t(s.bits)};
        sys_ntop(AF_INET, v4, text, sizeof text);
    } else {
        uint8_t b[16] = {};
        for (int i = 0; i < 8; i++) b[i] = uint8_t(s.bits >> (56 - 8 * i));
        if (sys_ntop(AF_INET6, b, text, sizeof text) == 0) {
            std::strncat(text, "/64", sizeof text - std::strlen(text) - 1);
        }
    }
    verbose_log("source %s limited (%s); more of its drops are counted, not shown, for a minute", text, what);
}

// The period of `per` events per `unit` ns and a bucket of `burst` events; a period of 0 when off.
static Rate rate_of(uint32_t per, uint64_t unit, uint64_t burst) {
    if (per == 0) return Rate{0, 0};
    const uint64_t period = unit / per > 0 ? unit / per : 1;
    return Rate{period, period * burst};
}

// A share of the options (not 0) for this source: a player's is at most its own cap.
static uint32_t share(const Source& s, uint32_t option, uint32_t player_cap) {
    return s.family == SOURCE_PLAYER && player_cap < option ? player_cap : option;
}

// 1 when the source may be part of one more pair: it holds less than its share of pair sides and
// its pairs a minute are not used up. Counts and notes a refusal.
static bool pair_allowed(Source& s, uint64_t t) {
    if (sOpt.limits.pairs_held != 0 && s.sides >= share(s, sOpt.limits.pairs_held, PLAYER_PAIRS_HELD)) {
        sLimitDrops.sides++;
        note(s, "pairs held at once", t);
        return false;
    }
    if (!bucket_allows(s.pairs, sPairRate, t)) {
        sLimitDrops.pairs++;
        note(s, "pairs made in a minute", t);
        return false;
    }
    return true;
}

// The block that holds the table, kept from one call of alloc_sources to the next while its size
// stays: a test or fuzzer that starts the server anew for every input then clears the records in
// place instead of allocating them again. sSources is nullptr (no limits) whenever they are off.
static Source* sSourceBlock = nullptr;
static uint32_t sSourceBlockSlots = 0;

int alloc_sources() {
    sSources = nullptr;
    sSourceSlots = 0;
    sLimitDrops = {};
    if (!sOpt.limits.on) return 0;
    // The options hold the table to SOURCE_TABLE_MIN and more; a test or fuzzer with a handful of
    // sources may ask for as little as one window, so that clearing and comparing it costs little.
    uint32_t slots = uint32_t(SOURCE_WINDOW);
    while (slots < uint32_t(sOpt.limits.table) && slots < uint32_t(SOURCE_TABLE_MAX)) slots <<= 1;
    if (sSourceBlock != nullptr && sSourceBlockSlots == slots) {
        std::memset(sSourceBlock, 0, size_t(slots) * sizeof(Source));
    } else {
        free_sources();
        sSourceBlock = static_cast<Source*>(std::calloc(slots, sizeof(Source)));
        if (sSourceBlock == nullptr) return -1;
        sSourceBlockSlots = slots;
    }
    sSources = sSourceBlock;
    sSourceSlots = slots;
    draw_random(sHashKey, sizeof sHashKey);
    sHashKey[1] |= 1;
    sHashKey[2] |= 1;
    const SourceLimits& l = sOpt.limits;
    // A code guesser may spread its guesses over every instance of a fleet: each instance allows it its
    // share of the failed joins, so that the fleet as a whole allows what one server would.
    const uint32_t joins = l.failed_joins == 0 ? 0 : std::max(1u, l.failed_joins / std::max(1u, sOpt.instances));
    sJoinRate = rate_of(joins, NS_PER_S, 4 * uint64_t(joins));
    sEntryRate = rate_of(l.entries, NS_PER_S, 4 * uint64_t(l.entries));
    sPairRate = rate_of(l.pairs, 60 * NS_PER_S, l.pairs);
    sErrorRate = rate_of(l.errors, NS_PER_S, 2 * uint64_t(l.errors));
    sResumeRate = rate_of(l.resumes, NS_PER_S, 4 * uint64_t(l.resumes));
    sQuickRate = rate_of(l.quick_pairs, 60 * NS_PER_S, l.quick_pairs);
    return 0;
}

void free_sources() {
    std::free(sSourceBlock);
    sSourceBlock = nullptr;
    sSourceBlockSlots = 0;
    sSources = nullptr;
    sSourceSlots = 0;
}

int limit_join(const SourceRef& from, uint64_t t) {
    Source* s = source_of(from, t, true);
    if (s == nullptr || bucket_allows(s->failed_joins, sJoinRate, t)) return 1;
    sLimitDrops.failed_joins++;
    note(*s, "JOIN_ROOMs that found no room", t);
    return 0;
}

void limit_join_failed(const SourceRef& from, uint64_t t) {
    if (Source* s = source_of(from, t, true)) bucket_charge(s->failed_joins, sJoinRate, t);
}

int limit_resume(const SourceRef& from, uint64_t t) {
    Source* s = source_of(from, t, true);
    if (s == nullptr) return 1;
    if (!bucket_allows(s->resumes, sResumeRate, t)) {
        sLimitDrops.resumes++;
        note(*s, "sessions tried with RESUME_PAIR", t);
        return 0;
    }
    bucket_charge(s->resumes, sResumeRate, t);
    return 1;
}

int limit_take_waiting(const SourceRef& from, uint64_t t) {
    Source* s = source_of(from, t, true);
    if (s == nullptr) return 1;
    if (sOpt.limits.waiting != 0 && s->waiting >= share(*s, sOpt.limits.waiting, PLAYER_WAITING)) {
        sLimitDrops.waiting++;
        note(*s, "waiting entries held at once", t);
        return 0;
    }
    if (!bucket_allows(s->entries, sEntryRate, t)) {
        sLimitDrops.entries++;
        note(*s, "waiting entries taken a second", t);
        return 0;
    }
    if (!pair_allowed(*s, t)) return 0;
    bucket_charge(s->entries, sEntryRate, t);
    s->waiting++;
    return 1;
}

void limit_release_waiting(const SourceRef& from) {
    // A source forgotten since it took the entry has a new record that holds nothing.
    Source* s = source_of(from, 0, false);
    if (s != nullptr && s->waiting > 0) s->waiting--;
}

int limit_pair(const SourceRef& from, uint64_t t) {
    Source* s = source_of(from, t, true);
    return s == nullptr || pair_allowed(*s, t) ? 1 : 0;
}

void limit_hold_pair(const SourceRef& a, const SourceRef& b, uint64_t t) {
    if (Source* s = source_of(a, t, true)) s->sides++;
    if (Source* s = source_of(b, t, true)) s->sides++;
}

void limit_release_pair(const SourceRef& a, const SourceRef& b) {
    // As for waiting entries: a source forgotten meanwhile holds nothing in its new record.
    if (Source* s = source_of(a, 0, false); s != nullptr && s->sides > 0) s->sides--;
    if (Source* s = source_of(b, 0, false); s != nullptr && s->sides > 0) s->sides--;
}

void limit_pair_made(const SourceRef& a, const SourceRef& b, uint64_t t) {
    if (Source* s = source_of(a, t, true)) bucket_charge(s->pairs, sPairRate, t);
    if (Source* s = source_of(b, t, true)) bucket_charge(s->pairs, sPairRate, t);
}

void limit_quick_pair_made(const SourceRef& a, const SourceRef& b, uint64_t t) {
    if (Source* s = source_of(a, t, true)) bucket_charge(s->quick_pairs, sQuickRate, t);
    if (Source* s = source_of(b, t, true)) bucket_charge(s->quick_pairs, sQuickRate, t);
}

int limit_quick_backed_off(const SourceRef& s, uint64_t t) {
    const Source* rec = source_of(s, t, false);
    return rec != nullptr && !bucket_allows(rec->quick_pairs, sQuickRate, t) ? 1 : 0;
}

int limit_error(const SourceRef& to, uint64_t t) {
    Source* s = source_of(to, t, true);
    if (s == nullptr) return 1;
    if (!bucket_allows(s->errors, sErrorRate, t)) {
        sLimitDrops.errors++;
        note(*s, "ERROR replies", t);
        return 0;
    }
    bucket_charge(s->errors, sErrorRate, t);
    return 1;
}

ReplyBudget sReplyBudget = {};

int limit_reply_budget(int bytes, uint64_t t) {
    const uint64_t rate = sOpt.reply_budget;
    if (rate == 0) return 1;
    ReplyBudget& b = sReplyBudget;
    const uint64_t full = rate * NS_PER_S;   // below 2^62: rate < 2^32
    if (!b.started) {
        b = {full, t, true};
    } else if (t > b.last) {
        // Less than a second refills at most full; a second or more fills it whole.
        const uint64_t elapsed = t - b.last;
        b.credit = elapsed >= NS_PER_S ? full : std::min(full, b.credit + elapsed * rate);
        b.last = t;
    }
    const uint64_t cost = uint64_t(bytes) * NS_PER_S;
    if (b.credit < cost) {
        sLimitDrops.reply_budget++;
        return 0;
    }
    b.credit -= cost;
    return 1;
}

const Source* limit_find(const Peer& p) { return source_of(source_ref(p), 0, false); }
