// Address cookies: the keys, the MAC and the gate (see cookies.h).
#include "cookies.h"

#include <cstring>

#include "metrics.h"
#include "outbox.h"
#include "tables.h"

using namespace zan::protocol;

namespace {

constexpr int KEY_LEN = 32;   // two SipHash keys of 16 bytes: one for each half of the cookie

struct Keys {
    uint8_t key[2][KEY_LEN];   // [0] the current period's, [1] the one before
    uint64_t period;           // the period of key[0]
    bool drawn;
};
Keys sKeys = {};

// What the load watch has seen (see cookies.h); all zero at start.
struct Load {
    uint32_t lost_seen;       // the system's count of lost datagrams, as last reported
    bool window_open;         // a window of LOAD_WINDOW_NS has begun
    uint64_t window_start;    // its first batch's time stamp
    uint64_t window_read;     // datagrams read in it
    uint64_t window_lost;     // datagrams the system lost in it, as far as reported in it
    bool backlog;             // the drains have been cut short by their bounds since backlog_start
    uint64_t backlog_start;   // the start of the first drain of that run
    uint64_t budget_seen;     // the reply budget's drops at the last drain's end
    bool any_sign;            // a sign of load has come
    uint64_t signed_at;       // the last sign's time stamp
};
Load sLoad = {};

uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

uint64_t le64(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = v << 8 | p[i];
    return v;
}

struct Sip {
    uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    void word(uint64_t m) {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
};

}   // namespace

uint64_t siphash24(const uint8_t (&key)[16], const uint8_t* msg, int n) {
    const uint64_t k0 = le64(key, 8), k1 = le64(key + 8, 8);
    Sip s = {k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
             k1 ^ 0x7465646279746573ull};
    int at = 0;
    for (; at + 8 <= n; at += 8) s.word(le64(msg + at, 8));
    // The last word: the bytes left over, and the message's length modulo 256 in its top byte.
    s.word(le64(msg + at, n - at) | uint64_t(uint8_t(n)) << 56);
    s.v2 ^= 0xff;
    for (int i = 0; i < 4; i++) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

namespace {

// The cookie of msg under a 32-byte key: SipHash-2-4 under each of its two 16-byte halves.
void mac(const uint8_t (&key)[KEY_LEN], const uint8_t* msg, int n, uint8_t (&out)[COOKIE_BYTES]) {
    uint8_t half[16];
    for (int h = 0; h < 2; h++) {
        std::memcpy(half, key + 16 * h, 16);
        const uint64_t v = siphash24(half, msg, n);
        for (int i = 0; i < 8; i++) out[8 * h + i] = uint8_t(v >> (8 * i));
    }
    volatile uint8_t* w = half;   // the key's copy stays nowhere
    for (size_t i = 0; i < sizeof half; i++) w[i] = 0;
}

// Moves the keys on to the period of time stamp t: a new key for each period, the previous one kept
// for one more. After a gap of two periods or more, both are new.
void keys_for(uint64_t t) {
    const uint64_t period = t / COOKIE_PERIOD_NS;
    if (sKeys.drawn && period == sKeys.period) return;
    if (sKeys.drawn && period == sKeys.period + 1) {
        std::memcpy(sKeys.key[1], sKeys.key[0], KEY_LEN);
    } else {
        draw_random(sKeys.key[1], KEY_LEN);
    }
    draw_random(sKeys.key[0], KEY_LEN);
    sKeys.period = period;
    sKeys.drawn = true;
}

// The cookie of the sender for a period under one key.
void mac_of(const Peer& p, uint64_t period, const uint8_t (&key)[KEY_LEN], uint8_t (&out)[COOKIE_BYTES]) {
    uint8_t msg[1 + 2 + EP_ADDRESS_LEN + 8];
    const Peer u = peer_unmapped(p);
    msg[0] = u.family;
    msg[1] = uint8_t(u.port);
    msg[2] = uint8_t(u.port >> 8);
    std::memcpy(msg + 3, u.address, EP_ADDRESS_LEN);
    for (int i = 0; i < 8; i++) msg[3 + EP_ADDRESS_LEN + i] = uint8_t(period >> (8 * i));
    mac(key, msg, int(sizeof msg), out);
}

// 1 when the 16 bytes are equal; the time taken does not depend on where they differ.
int same_cookie(const uint8_t* a, const uint8_t* b) {
    uint32_t diff = 0;
    for (int i = 0; i < COOKIE_BYTES; i++) diff |= uint32_t(a[i] ^ b[i]);
    return int(((diff - 1u) >> 31) & 1u);
}

}   // namespace

int cookies_mode(const char* text) {
    if (std::strcmp(text, "never") == 0) return COOKIES_NEVER;
    if (std::strcmp(text, "pressure") == 0) return COOKIES_PRESSURE;
    if (std::strcmp(text, "always") == 0) return COOKIES_ALWAYS;
    return -1;
}

int cookies_required(uint64_t t) {
    if (sOpt.cookies == COOKIES_ALWAYS) return 1;
    if (sOpt.cookies != COOKIES_PRESSURE) return 0;
    if (table_under_pressure(WAITING_TABLE) || table_under_pressure(PAIR_TABLE)) return 1;
    return load_dropping(t);
}

void cookie_make(const Datagram& d, uint8_t (&out)[COOKIE_BYTES]) {
    keys_for(d.now);
    mac_of(d.from.value, sKeys.period, sKeys.key[0], out);
}

int cookie_valid(const Datagram& d) {
    keys_for(d.now);
    // Whether a cookie is good is no secret (the reply tells), so the previous period's is made only
    // when the current one's does not match.
    uint8_t mine[COOKIE_BYTES];
    mac_of(d.from.value, sKeys.period, sKeys.key[0], mine);
    if (same_cookie(d.req.cookie, mine)) return 1;
    mac_of(d.from.value, sKeys.period - 1, sKeys.key[1], mine);
    return same_cookie(d.req.cookie, mine);
}

int cookie_gate(Datagram& d) {
    if (!cookies_required(d.now) || cookie_valid(d)) return 1;
    uint8_t cookie[COOKIE_BYTES];
    cookie_make(d, cookie);
    uint8_t out[COOKIE_LEN];
    sendto_addr(d.from, out, build_cookie(out, d.token, cookie));
    sMetrics.cookies_sent++;
    return 0;
}

void cookies_reset() {
    volatile uint8_t* v = &sKeys.key[0][0];
    for (size_t i = 0; i < sizeof sKeys.key; i++) v[i] = 0;
    sKeys.drawn = false;
    sLoad = {};
}

// ---- Dropping for load

namespace {

// A sign of load at time stamp t: a new episode unless the last one still holds.
void load_sign(uint64_t t) {
    if (!load_dropping(t)) sMetrics.load_episodes++;
    sLoad.signed_at = t;
    sLoad.any_sign = true;
}

}   // namespace

void load_batch(int n, uint32_t lost, uint64_t t) {
    // The count only grows (modulo 2^32), but two datagrams queued at once may carry it out of order:
    // a count behind the last one seen is older news and adds nothing.
    uint32_t fresh = lost - sLoad.lost_seen;
    if (fresh >= 0x80000000u) fresh = 0;
    sLoad.lost_seen += fresh;
    sMetrics.receive_queue_drops += fresh;
    if (!sLoad.window_open || t - sLoad.window_start >= LOAD_WINDOW_NS) {
        sLoad.window_open = true;
        sLoad.window_start = t;
        sLoad.window_read = 0;
        sLoad.window_lost = 0;
    }
    sLoad.window_read += uint64_t(n);
    sLoad.window_lost += fresh;
    const uint64_t reached = sLoad.window_read + sLoad.window_lost;
    if (sLoad.window_lost >= LOAD_LOST_MIN && sLoad.window_lost * LOAD_LOST_SHARE >= reached) load_sign(t);
}

void load_drain_end(bool cut, uint64_t start, uint64_t end) {
    if (cut) sMetrics.drains_cut++;
    if (!cut) {
        sLoad.backlog = false;
    } else if (!sLoad.backlog) {
        sLoad.backlog = true;
        sLoad.backlog_start = start;
    }
    if (sLoad.backlog && end - sLoad.backlog_start >= LOAD_BACKLOG_NS) load_sign(end);
    if (sMetrics.limit_drops.reply_budget != sLoad.budget_seen) {
        sLoad.budget_seen = sMetrics.limit_drops.reply_budget;
        load_sign(end);
    }
}

int load_dropping(uint64_t t) {
    // A time stamp before the last sign (one taken earlier in the same drain) is within it.
    return sLoad.any_sign && (t <= sLoad.signed_at || t - sLoad.signed_at <= LOAD_HOLD_NS) ? 1 : 0;
}
