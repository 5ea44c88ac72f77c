// Address cookies: proof that a request's source address is real. A server that wants it answers a
// request from an address it cannot trust with a COOKIE reply, smaller than the request, that only
// that address receives; the game repeats its request with the cookie, and only then does the
// request take an entry. The cookie is a keyed MAC (SipHash-2-4 under two keys, 8 bytes each) of the
// address, its port and the period in which it was made; the key is drawn at random and replaced every
// period, the previous key still accepted for one more period, so a cookie lives one to two periods
// and nothing is stored per address. The key never leaves the server.
#pragma once

#include <cstdint>

#include "datagram.h"

// --cookies: when a request must carry a valid cookie.
constexpr int COOKIES_NEVER = 0;      // never: every request is served as without cookies
constexpr int COOKIES_PRESSURE = 1;   // while a table is at least 90% full (the default)
constexpr int COOKIES_ALWAYS = 2;     // always; and no reply larger than its request goes to an address
                                      // that has not proved itself (the version probe's ERROR among them)

constexpr uint64_t COOKIE_PERIOD_NS = 60'000'000'000;   // a key's time; a cookie is taken for two

// The mode named by the text ("never", "pressure", "always"), or -1.
int cookies_mode(const char* text);

// 1 while cookies are required under sOpt.cookies: always, or under pressure while the waiting or
// the pair table is at least 90% full.
int cookies_required();

// The cookie of the sender at the datagram's time, with the current key, into out.
void cookie_make(const Datagram& d, uint8_t (&out)[zan::protocol::COOKIE_BYTES]);

// 1 when the request carries a cookie this server made for its sender in this period or the last
// one; compared without a branch on the cookie's bytes.
int cookie_valid(const Datagram& d);

// The gate of every request of type 1 to 4 (and the other types laid out like them): 1 when it may
// go on; else a COOKIE reply has gone to its sender (or nothing, when even that is held back) and
// the request is done.
int cookie_gate(Datagram& d);

// SipHash-2-4 of the n bytes at msg under the 16-byte key, as its paper defines it.
uint64_t siphash24(const uint8_t (&key)[16], const uint8_t* msg, int n);

// Forgets the keys, so that the next use draws new ones (start-up, and tests).
void cookies_reset();
