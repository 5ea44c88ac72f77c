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
constexpr int COOKIES_PRESSURE = 1;   // while a table is at least 90% full, or the server drops for
                                      // load (the default)
constexpr int COOKIES_ALWAYS = 2;     // always; and no reply larger than its request goes to an address
                                      // that has not proved itself (the version probe's ERROR among them)

constexpr uint64_t COOKIE_PERIOD_NS = 60'000'000'000;   // a key's time; a cookie is taken for two

// The mode named by the text ("never", "pressure", "always"), or -1.
int cookies_mode(const char* text);

// 1 while cookies are required at time stamp t under sOpt.cookies: always; under pressure while the
// waiting or the pair table is at least 90% full, or while the server drops for load.
int cookies_required(uint64_t t);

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

// Forgets the keys, so that the next use draws new ones, and every sign of load (start-up, and tests).
void cookies_reset();

// ---- Dropping for load. Under pressure the server also asks for cookies while it drops for load:
// from a sign of it until strictly more than LOAD_HOLD_NS have passed without another, so that the
// answer holds through the lulls of a flood instead of flapping with it. The signs, each seen where
// the loss is:
// - the system dropped datagrams for the socket instead of queueing them (its receive queue was
//   full): at least LOAD_LOST_MIN within one window of LOAD_WINDOW_NS, and at least one in
//   LOAD_LOST_SHARE of the datagrams that reached the socket in it (read and lost), so that a burst
//   that costs a few datagrams now and then is none. Only where the system counts them (Linux);
// - the reply budget held back an ERROR: an answer owed and not given, for the load of all sources;
// - the drain was cut short by its bounds turn after turn for at least LOAD_BACKLOG_NS: the queue
//   was not once empty for that long, its datagrams waiting while it filled.
constexpr uint64_t LOAD_HOLD_NS = 10'000'000'000;
constexpr uint64_t LOAD_WINDOW_NS = 1'000'000'000;
constexpr uint64_t LOAD_LOST_MIN = 16;
constexpr uint64_t LOAD_LOST_SHARE = 100;
constexpr uint64_t LOAD_BACKLOG_NS = 100'000'000;

// A receive batch of n datagrams (1 or more) at time stamp t, taken into account before they are
// handled; lost is the system's count of lost datagrams as the newest of them reported it.
void load_batch(int n, uint32_t lost, uint64_t t);

// The end of a drain that started at time stamp start and ended at end: cut short by a bound, or
// ended by an empty queue or a failing socket. The ERRORs that the reply budget held back since the
// last drain's end are a sign at end.
void load_drain_end(bool cut, uint64_t start, uint64_t end);

// 1 while the server drops for load at time stamp t: its last sign came at most LOAD_HOLD_NS before.
int load_dropping(uint64_t t);
