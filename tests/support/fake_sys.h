// A fake of the server's platform layer for unit tests: the clock is a variable the test sets, the
// random source hands out scripted bytes (then a fixed counting pattern) or fails on demand, and every
// send is recorded instead of leaving the process. Receives hand out the datagrams queued in fake_inbox.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "platform/sys.h"

struct FakeSend {
    std::vector<uint8_t> bytes;
    sockaddr_storage     to;
    int                  to_len;
};

extern uint64_t              fake_now;          // what now_ns() returns
extern std::deque<uint8_t>   fake_random;       // bytes sys_random hands out first
extern bool                  fake_random_fails; // sys_random reports failure
extern std::vector<FakeSend> fake_sent;         // every datagram sent, in order
extern bool                  fake_send_fails;   // sys_sendto fails (error number EHOSTUNREACH-like 113)

struct FakeRecv {
    std::vector<uint8_t> bytes;
    sockaddr_storage     from;
    int                  from_len;
};

extern std::deque<FakeRecv>  fake_inbox;        // datagrams sys_recvfrom hands out, oldest first; empty: fails
extern std::function<void()> fake_on_recv;      // if set, runs after each datagram sys_recvfrom hands out

// Where the random source stands: what is left of the script and the next pattern byte. Two runs
// that must draw the same bytes start from one saved state.
struct FakeRandomState {
    std::deque<uint8_t> script;
    uint8_t             pattern;
    bool operator==(const FakeRandomState&) const = default;
};
FakeRandomState fake_random_save();
void            fake_random_restore(const FakeRandomState& s);

// Back to the start: time 0, no script, nothing sent or queued, no hook, no failures.
void fake_reset();
