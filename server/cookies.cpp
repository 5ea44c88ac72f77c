// Address cookies: the keys, the MAC and the gate (see cookies.h).
#include "cookies.h"

#include <cstring>

#include "ed25519/sha512.h"
#include "metrics.h"
#include "outbox.h"

using namespace zan::protocol;

namespace {

constexpr int KEY_LEN = 64;
constexpr int BLOCK_LEN = 128;   // SHA-512's block: the HMAC key is padded to it

struct Keys {
    uint8_t  key[2][KEY_LEN];   // [0] the current period's, [1] the one before
    uint64_t period;            // the period of key[0]
    bool     drawn;
};
Keys sKeys = {};

// HMAC-SHA-512 (RFC 2104) of msg under a 64-byte key, cut to the cookie's length.
void hmac(const uint8_t (&key)[KEY_LEN], const uint8_t* msg, int n, uint8_t (&out)[COOKIE_BYTES]) {
    uint8_t pad[BLOCK_LEN];
    uint8_t inner[64];
    ed_sha512_state s;
    std::memset(pad, 0x36, sizeof pad);
    for (int i = 0; i < KEY_LEN; i++) pad[i] = uint8_t(key[i] ^ 0x36);
    ed_sha512_init(&s);
    ed_sha512_update(&s, pad, sizeof pad);
    ed_sha512_update(&s, msg, uint64_t(n));
    ed_sha512_final(&s, inner);
    std::memset(pad, 0x5c, sizeof pad);
    for (int i = 0; i < KEY_LEN; i++) pad[i] = uint8_t(key[i] ^ 0x5c);
    uint8_t full[64];
    ed_sha512_init(&s);
    ed_sha512_update(&s, pad, sizeof pad);
    ed_sha512_update(&s, inner, sizeof inner);
    ed_sha512_final(&s, full);
    std::memcpy(out, full, COOKIE_BYTES);
    volatile uint8_t* v = pad;   // the padded key stays nowhere
    for (size_t i = 0; i < sizeof pad; i++) v[i] = 0;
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
    hmac(key, msg, int(sizeof msg), out);
}

// 1 when the 16 bytes are equal; the time taken does not depend on where they differ.
int same_cookie(const uint8_t* a, const uint8_t* b) {
    uint32_t diff = 0;
    for (int i = 0; i < COOKIE_BYTES; i++) diff |= uint32_t(a[i] ^ b[i]);
    return int(((diff - 1u) >> 31) & 1u);
}

// 1 when the table holds at least 90% of its entries in use.
bool nearly_full(uint64_t used, int32_t size) { return used * 10 >= uint64_t(size) * 9; }

}  // namespace

int cookies_mode(const char* text) {
    if (std::strcmp(text, "never") == 0) return COOKIES_NEVER;
    if (std::strcmp(text, "pressure") == 0) return COOKIES_PRESSURE;
    if (std::strcmp(text, "always") == 0) return COOKIES_ALWAYS;
    return -1;
}

int cookies_required() {
    if (sOpt.cookies == COOKIES_ALWAYS) return 1;
    if (sOpt.cookies != COOKIES_PRESSURE) return 0;
    const uint64_t waiting = sMetrics.waiting_rooms + sMetrics.waiting_quick;
    return nearly_full(waiting, sOpt.max_waiting) || nearly_full(sMetrics.pairs, sOpt.max_pairs) ? 1 : 0;
}

void cookie_make(const Datagram& d, uint8_t (&out)[COOKIE_BYTES]) {
    keys_for(d.now);
    mac_of(d.from.value, sKeys.period, sKeys.key[0], out);
}

int cookie_valid(const Datagram& d) {
    keys_for(d.now);
    uint8_t now[COOKIE_BYTES], before[COOKIE_BYTES];
    mac_of(d.from.value, sKeys.period, sKeys.key[0], now);
    mac_of(d.from.value, sKeys.period - 1, sKeys.key[1], before);
    return same_cookie(d.req.cookie, now) | same_cookie(d.req.cookie, before);
}

int cookie_gate(Datagram& d) {
    if (!cookies_required() || cookie_valid(d)) return 1;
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
}
