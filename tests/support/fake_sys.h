// A fake of the server's platform layer for unit tests: the clock is a variable the test sets, the
// random source hands out scripted bytes (then a fixed counting pattern) or fails on demand, and every
// send is recorded instead of leaving the process. Receives hand out the datagrams queued in fake_inbox.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <vector>

#include "platform/sys.h"

struct FakeSend {
    std::vector<uint8_t> bytes;
    sockaddr_storage to;
    int to_len;
};

extern uint64_t fake_now;                 // what now_ns() returns
extern uint64_t fake_wall;                // what sys_wall_ns() returns
extern std::deque<uint8_t> fake_random;   // bytes sys_random hands out first
extern bool fake_random_fails;            // sys_random reports failure
extern std::vector<FakeSend> fake_sent;   // every datagram sent, in order
extern bool fake_send_fails;              // sys_sendto fails (error number EHOSTUNREACH-like 113)

// What sys_sendto does while fake_send_fails: -1, with the error number that sys_last_error then
// gives. (The fuzzers' reference server records its own sends, and fails them by this.)
int fake_send_failure();

// One send recorded into s, whose address is all zero bytes: the datagram's bytes, of the address only
// the to_len bytes that the system would read, and to_len. The fake's sys_sendto and the fuzzers'
// reference server record alike through this, so that their records compare byte for byte.
inline void fake_record_send(FakeSend& s, const uint8_t* data, int n, const sockaddr_storage* to, int to_len) {
    s.bytes.assign(data, data + n);
    std::memcpy(&s.to, to, size_t(std::clamp(to_len, 0, int(sizeof s.to))));
    s.to_len = to_len;
}

// A send batch as single sends through send (a sys_sendto), in order, each slot's error that of
// sys_last_error: what the fake's sys_send_batch and the reference server's do. The count sent.
template <class Send>
int fake_send_each(SysSend* slots, int n, Send send) {
    int sent = 0;
    for (int i = 0; i < n && i < SYS_BATCH_MAX; i++) {
        const bool ok = send(slots[i].data, slots[i].len, slots[i].to, slots[i].to_len) >= 0;
        slots[i].err = ok ? 0 : sys_last_error();
        sent += ok ? 1 : 0;
    }
    return sent;
}

// Empties fake_sent but keeps its sends' byte buffers for the next sends: a caller that clears after
// every datagram (the datagram fuzzer) then allocates nothing for each reply.
void fake_clear_sent();

struct FakeRecv {
    std::vector<uint8_t> bytes;
    sockaddr_storage from;
    int from_len;
};

extern std::deque<FakeRecv> fake_inbox;      // datagrams sys_recvfrom hands out, oldest first; empty: fails
extern std::function<void()> fake_on_recv;   // if set, runs after each datagram sys_recvfrom hands out
extern std::deque<int> fake_recv_outcomes;   // what receive batches report first (RECV_SKIP, ...), one a call
extern uint32_t fake_lost;                   // the system's count of lost datagrams that each one received reports

// Where the random source stands: how much of the script is left and the next pattern byte. Draws
// take script bytes from its front only, so two runs from one mark that end where they stand alike
// drew the same bytes. fake_random_mark starts recording the script bytes drawn, and
// fake_random_rewind puts them back at the front, so that a second run draws them again; neither
// copies the script, which the datagram fuzzer would otherwise do several times for every datagram.
struct FakeRandomMark {
    size_t script_left;
    uint8_t pattern;
    bool operator==(const FakeRandomMark&) const = default;
};
FakeRandomMark fake_random_mark();
FakeRandomMark fake_random_where();
void fake_random_rewind(const FakeRandomMark& m);
// Byte i of what the random source hands out from the mark m on, drawn already or still to come.
uint8_t fake_random_drawn(const FakeRandomMark& m, size_t i);

// Back to the start: time 0 (both clocks), no script, nothing sent, queued or lost, no hook, no
// failures.
void fake_reset();
