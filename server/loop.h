// The event loop: wait for the socket, drain a bounded batch of datagrams, sort each one into ignored,
// protocol message or game datagram, and run the housekeeping tick when it is due.
#pragma once

#include <cstdint>

#include "datagram.h"
#include "server.h"

constexpr int WAIT_MS = 250;                // longest wait for the socket
constexpr int RECV_BUF_LEN = 2048;          // the one receive buffer
constexpr int DATAGRAM_MAX = 1400;          // longer datagrams are ignored
constexpr uint64_t TICK_NS = 500'000'000;   // a tick runs when strictly more has passed

// A drain ends when the queue is empty, after DRAIN_MAX datagrams, or once it has run for more than
// DRAIN_MAX_NS (the clock is looked at every DRAIN_CLOCK_EVERY datagrams), so that a steady stream of
// datagrams cannot hold off the tick and the stop flag. The rest stays queued for the next turn.
constexpr int DRAIN_MAX = 4096;
constexpr uint64_t DRAIN_MAX_NS = 5'000'000;
constexpr int DRAIN_CLOCK_EVERY = 64;

// The record of a datagram of n bytes (0..RECV_BUF_LEN) at data from `from` (from_len bytes), handled
// at time stamp now: the sender decoded, a protocol message's token read and its request parsed, its
// source not yet looked up.
Datagram datagram_of(const uint8_t* data, int n, const sockaddr_storage& from, int from_len, uint64_t now);

// Classifies one datagram and handles it: too long or empty is ignored; 12 bytes or more starting
// with the magic is a protocol message (wrong version and GET_MANIFEST answered here, the rest to
// handle_request); anything else goes to relay_datagram.
void handle_datagram(Datagram& d);

// The record of a datagram received now (one look at the clock), handled as above.
void handle_datagram(const uint8_t* data, int n, const sockaddr_storage& from, int from_len);

// Receives and handles queued datagrams until the queue is empty, the socket fails or a bound is
// reached. Returns the number of receives: datagrams, and those skipped.
int drain();

// Runs expire_waiters and then expire_pairs with one time stamp when more than TICK_NS have passed
// since *last_tick, then sets *last_tick to a fresh reading taken after both.
void tick_if_due(uint64_t* last_tick);

// One turn of the loop: wait up to WAIT_MS for the socket, drain, tick if due.
void loop_turn(uint64_t* last_tick);

// Turns until sStop is found set at the top of a turn. The first turn ticks.
void run_loop();
