// Studio tickets: a game's backend gives each of its players a ticket, a MAC under a key that the
// backend and this server share (--ticket-key), and while the server holds a key it takes no table
// entry for a request without a valid one. Here are the key files, the set of keys held (read at start
// and again at reload, a fixed table of TICKET_KEYS_MAX prepared HMAC keys), the server's view of the
// wall clock that tickets expire by, and the check of one request's ticket. The secrets are never
// printed, and nothing branches on them or on a MAC.
#pragma once

#include <cstddef>
#include <cstdint>

#include "datagram.h"
#include "protocol/protocol.h"

constexpr int TICKET_SECRET_LEN = 32;      // a key's secret
constexpr int TICKET_KEY_FILE_MAX = 256;   // bytes read of a key file; its one line is 74

// What the check makes of a request's ticket.
enum TicketVerdict : int {
    TICKET_VALID,         // a held key's MAC over the ticket and the request's build, not expired
    TICKET_MISSING,       // all 52 bytes zero
    TICKET_UNKNOWN_KEY,   // a key id that no held key has (0 among them)
    TICKET_BAD_MAC,       // not the MAC of that key: forged, damaged, or made for another build
    TICKET_EXPIRED,       // genuine, but the wall clock has reached its `expires`
    TICKET_VERDICTS
};

// Reads the text of a key file (n bytes): the key id as 8 lowercase hexadecimal digits, not all zero,
// one space, the secret as 64 lowercase hexadecimal digits, and a line end (a line feed, a carriage
// return and a line feed, or the end of the file); nothing follows but empty lines. nullptr with *id
// and secret set, or the reason (which never holds a byte of the secret) with *line the line it is
// about, from 1. The secret's digits steer no branch: a bad digit is found after all are read.
const char* ticket_key_parse(const uint8_t* text, size_t n, uint32_t* id, uint8_t (&secret)[TICKET_SECRET_LEN],
                             int* line);

// Reads the n key files (at most TICKET_KEYS_MAX) and holds their keys, as at start. 0, or -1 after
// one line on stderr that names the file (and the line, for a malformed one) and ends with `tail`:
// a file that cannot be read, a malformed one, or a key id that two files share. After a refusal
// the keys held before stay.
int ticket_keys_load(const char* const* paths, int n, const char* tail);

// At the tick: when sOpt names key files and one of their stamps differs from the one last seen (or
// the reload signal asked), reads them all again, as ticket_keys_load; the new set replaces the old
// only whole, with a verbose line; otherwise the keys held stay and one line on stderr says why.
void reload_ticket_keys_if_changed(bool asked);

// Holds these n keys (ids and secrets; at most TICKET_KEYS_MAX), for tests and benchmarks. 0, or -1
// (the keys held unchanged) for an id 0 or an id twice.
int ticket_keys_set(const uint32_t* ids, const uint8_t (*secrets)[TICKET_SECRET_LEN], int n);

// The number of keys held: 0 when tickets are not asked for.
int ticket_keys_held();

// Forgets every key, clearing their states (tests).
void ticket_keys_clear();

// The wall clock as the server sees it: a time stamp t of now_ns and the wall clock sys_wall_ns read
// beside it, so that every later time stamp of now_ns has a Unix time without another reading.
void wall_clock_set(uint64_t t, uint64_t wall_ns);

// The Unix time in whole seconds at time stamp t (of now_ns), by the last wall_clock_set; UINT64_MAX
// while the wall clock is unknown (never set, or set before 1970), which no ticket outlives.
uint64_t unix_seconds(uint64_t t);

// The verdict on the ticket of request r at Unix time `unix_s` under the keys held, and its fields in
// *t. Valid from the key's MAC (compared in constant time) while unix_s < expires.
TicketVerdict ticket_check(const zan::protocol::Request& r, uint64_t unix_s, zan::protocol::Ticket* t);

// The gate of every request after the cookie's: 1 when it may go on, else ERROR ERR_TICKET has gone
// to its sender (within the limits on ERRORs) and the request is done. Without a key held, and for
// types that take no table entry (LEAVE, unknown types), 1 without a look at the ticket. A request
// with a valid ticket is accounted to its player from here on: its source becomes the player's.
int ticket_gate(Datagram& d);
