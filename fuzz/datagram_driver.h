// Plays one input of the datagram fuzzer against the server's handlers, on the fake platform layer, and
// judges every step. The fuzzer and the unit test that replays its inputs both call it.
//
// Input: one options byte, then steps; each step is a control byte c, with the sender c & 7 (IPv4 and
// IPv6 loopback addresses, one of them a second spelling of another), the choice (c >> 3) & 3 and the
// operation c >> 5, and then the operation's own bytes; a step cut short by the end of the input uses
// what there is.
//   options: bit 0 --no-relay, bit 1 --verbose, bits 2-3 the relay rate (1024, 1400, 65536, 2^32-1),
//            bits 4-5 the manifest's length (none, 1, 1000, 1218), bit 6 two waiting entries instead of
//            four, bit 7 one pair instead of two; time-outs of 1 s (waiting) and 2 s (pairs).
//   0 raw datagram       u16 length (low 11 bits, at most what is left), then its bytes
//   1 request            type, flags, code choice: a 160-byte request built from them (see .cpp)
//   2 game datagram      length choice: filler bytes of a length that the relay's limits care about
//   3 clock              delta choice: the clock moves on, no tick; with choice 3 every send fails
//                        from now on (or works again)
//   4 clock and tick     delta choice: the clock moves on, then the loop's tick rule runs
//   5 randomness         count (low 4 bits), then that many bytes that the random source hands out next
//   6 repeat             the last datagram again, from this step's sender
//   7 short raw datagram u8 length, then its bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// "" when every step kept every invariant (and the tables' indexes agreed with the tables), else the
// first fault and the step at which it showed. Without `limits` the server runs with no limits per
// source, as the protocol has it; with them, under limits tight enough for short inputs to reach,
// where each source's counts must match the tables and an answer may be missing only when a limit
// says it held it back. The tables stay as the input left them until the next run, which empties them.
std::string run_datagram_input(const uint8_t* data, size_t size, bool limits = false);

// The same input played on the server's indexed tables and, beside them, on the linear reference
// (linear_tables.h): besides every check above, each step must send the same datagrams to the same
// addresses, draw the same random bytes and leave both copies of the tables and counters equal byte
// for byte; with `limits`, each side has its own source records, which must be equal too. "" or the
// first fault.
std::string run_twin_input(const uint8_t* data, size_t size, bool limits = false);

// The same twin play with the server as instance `instance` of a fleet of `instances`
// (--instance K/N), without the limits per source: besides every check above, the code of each new
// room lies in the instance's own slots (instance 0 of 1 is run_twin_input's play). "" or the first
// fault.
std::string run_fleet_input(const uint8_t* data, size_t size, uint32_t instance, uint32_t instances);

// How many datagrams the plays so far have handed to the server and judged (a twin play counts each
// once, not its reference's copy): what a fuzzing run covered, beside libFuzzer's count of inputs.
uint64_t datagrams_played();
