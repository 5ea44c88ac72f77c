// Load benchmark of the built zan-server over loopback UDP. For each table size (--max-waiting and
// --max-pairs alike) it starts a server, fills both tables with games from distinct tokens and
// addresses (all but the entries that one measured round needs), and then measures the requests per
// second answered for OPEN_ROOM then JOIN_ROOM, for QUICK_MATCH, and the datagrams per second relayed.
// Every search of the server walks its tables, so these rates show what a full table costs.
// Loopback only; every wait is bounded; the servers are ended by their process ids at the end.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "process.h"

namespace {

constexpr uint8_t OPEN_ROOM = 1, JOIN_ROOM = 2, QUICK_MATCH = 3, LEAVE = 4;
constexpr uint8_t WAITING = 0x10, MATCHED = 0x11;
constexpr int REQUEST_LEN = 160, AT_TOKEN = 8, AT_BUILD_LO = 12, AT_ROOM_CODE = 44, WAIT_AT_CODE = 12;

constexpr int kReplyTimeoutMs = 10000;   // a request to a full table of 100000 takes milliseconds
constexpr uint32_t kRoomBuild = 7;       // the builds of the measured games: no filler has them
constexpr uint32_t kMatchBuild = 0x7fff0001;
constexpr uint32_t kRelayBuild = 0x7fff0002;

using Clock = std::chrono::steady_clock;

void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
}
uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A UDP socket bound to ip (host order) on a port the system picks; -1 on failure.
int udp_socket(uint32_t ip) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

constexpr uint32_t kLoopback = 0x7f000001;   // 127.0.0.1

// Sends a 160-byte request of type `type`; the code only for JOIN_ROOM.
bool send_request(int fd, const sockaddr_in& to, uint8_t type, uint32_t token, uint32_t build,
                  const char* code = nullptr) {
    uint8_t r[REQUEST_LEN] = {'Z', 'Q', 'R', 'P', type, 1};
    put32(r + AT_TOKEN, token);
    put32(r + AT_BUILD_LO, build);
    if (code) std::memcpy(r + AT_ROOM_CODE, code, std::strlen(code));
    std::memcpy(r + 52, "bench", 5);
    return sendto(fd, r, sizeof r, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == ssize_t(sizeof r);
}

// Receives one datagram within timeout_ms; its length, or -1.
int receive(int fd, uint8_t* buf, int cap, int timeout_ms) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return -1;
    return int(recv(fd, buf, size_t(cap), 0));
}

// Waits for the reply of this type and token, passing over at most a few others (late replies of
// earlier rounds). The reply lands in buf. False on time-out.
bool await(int fd, uint8_t type, uint32_t token, uint8_t* buf, int cap) {
    for (int tries = 0; tries < 8; tries++) {
        const int n = receive(fd, buf, cap, kReplyTimeoutMs);
        if (n < 0) return false;
        if (n >= 12 && buf[4] == type && get32(buf + AT_TOKEN) == token) return true;
    }
    return false;
}

struct Server {
    Child child;
    sockaddr_in addr{};
    bool ready = false;
    std::string error;
    int a = -1, b = -1;        // the measured games' sockets, on 127.0.0.1
    uint32_t next_token = 1;   // tokens of the measured games
};

std::map<int, Server*> sServers;   // by table size; started on first use, ended in main

// Starts a server with both tables of `size` entries and fills them. Long time-outs keep every
// filler alive for the whole run; a relay rate of 4e9 bytes/s never limits the relay benchmark; the
// fillers come from few addresses, so the limits per source are off.
bool start_and_fill(Server* s, int size) {
    const std::string n = std::to_string(size);
    if (!start_child({ZAN_SERVER_EXE, "--listen", "127.0.0.1:0", "--max-waiting", n, "--max-pairs", n,
                      "--wait-timeout", "1000000", "--pair-timeout", "1000000", "--relay-rate", "4000000000",
                      "--no-source-limits"},
                     &s->child)) {
        s->error = "cannot start " ZAN_SERVER_EXE;
        return false;
    }
    std::string banner;
    if (!read_line(s->child.out_fd, &banner, 10000)) {
        s->error = "no banner";
        return false;
    }
    const size_t colon = banner.rfind(':', banner.find(" ("));
    if (banner.find("listening on 127.0.0.1:") == std::string::npos || colon == std::string::npos) {
        s->error = "unexpected banner: " + banner;
        return false;
    }
    s->addr.sin_family = AF_INET;
    s->addr.sin_addr.s_addr = htonl(kLoopback);
    s->addr.sin_port = htons(uint16_t(std::stoi(banner.substr(colon + 1))));
    s->a = udp_socket(kLoopback);
    s->b = udp_socket(kLoopback);
    if (s->a < 0 || s->b < 0) {
        s->error = "no sockets";
        return false;
    }

    const auto start = Clock::now();
    uint8_t buf[2048];
    // Pairs first, each from two addresses of their own (127.1.0.1 onwards): an address holds one pair.
    // One pair entry stays free for the measured rounds.
    for (int i = 0; i < size - 1; i++) {
        const uint32_t build = 0x40000000u + uint32_t(i);
        const uint32_t token = 0x10000000u + uint32_t(i);
        int fa = udp_socket(0x7f010000u + 2 * uint32_t(i) + 1);
        int fb = udp_socket(0x7f010000u + 2 * uint32_t(i) + 2);
        bool ok = fa >= 0 && fb >= 0 && send_request(fa, s->addr, QUICK_MATCH, token, build) &&
                  await(fa, WAITING, token, buf, sizeof buf) &&
                  send_request(fb, s->addr, QUICK_MATCH, token + 1, build) &&
                  await(fb, MATCHED, token + 1, buf, sizeof buf);
        if (fa >= 0) close(fa);
        if (fb >= 0) close(fb);
        if (!ok) {
            s->error = "filling the pairs failed at " + std::to_string(i);
            return false;
        }
    }
    const double pairs_s = std::chrono::duration<double>(Clock::now() - start).count();
    // Then the waiting games, from one address with distinct tokens: rooms and quick-match requests
    // of builds of their own, in turn. Two entries stay free (a quick-match round needs both).
    int filler = udp_socket(kLoopback);
    for (int i = 0; i < size - 2 && filler >= 0; i++) {
        const uint32_t token = 0x20000000u + uint32_t(i);
        const bool room = i % 2 == 0;
        if (!send_request(filler, s->addr, room ? OPEN_ROOM : QUICK_MATCH, token,
                          room ? kRoomBuild : 0x30000000u + uint32_t(i)) ||
            !await(filler, WAITING, token, buf, sizeof buf)) {
            s->error = "filling the waiting table failed at " + std::to_string(i);
            close(filler);
            return false;
        }
    }
    if (filler < 0) {
        s->error = "no socket";
        return false;
    }
    close(filler);
    const double total_s = std::chrono::duration<double>(Clock::now() - start).count();
    std::fprintf(stderr, "bench_server: tables of %d filled: %d pairs in %.1f s, %d waiting games in %.1f s\n",
                 size, size - 1, pairs_s, size - 2, total_s - pairs_s);
    return true;
}

Server* server_for(int size) {
    auto it = sServers.find(size);
    if (it != sServers.end()) return it->second;
    Server* s = new Server;
    sServers[size] = s;
    s->ready = start_and_fill(s, size);
    return s;
}

void stop_servers() {
    for (auto& [size, s] : sServers) {
        if (s->a >= 0) close(s->a);
        if (s->b >= 0) close(s->b);
        signal_child(s->child, SIGTERM);
        wait_child(&s->child, 10000);
        close_child(&s->child);
        delete s;
    }
    sServers.clear();
}

// One round: A opens a room (WAITING), B joins it (MATCHED to both), A leaves (no reply), so that
// the room's entry and the pair are free again for the next round. Two requests answered per round.
void BM_OpenRoomThenJoinRoom(benchmark::State& state) {
    Server* s = server_for(int(state.range(0)));
    if (!s->ready) {
        state.SkipWithError(s->error.c_str());
        return;
    }
    uint8_t buf[2048];
    for (auto _ : state) {
        const uint32_t ta = s->next_token++, tb = s->next_token++;
        char code[8] = {};
        if (!send_request(s->a, s->addr, OPEN_ROOM, ta, kRoomBuild) || !await(s->a, WAITING, ta, buf, sizeof buf)) {
            state.SkipWithError("no WAITING for OPEN_ROOM");
            break;
        }
        std::memcpy(code, buf + WAIT_AT_CODE, 6);
        if (!send_request(s->b, s->addr, JOIN_ROOM, tb, kRoomBuild, code) ||
            !await(s->b, MATCHED, tb, buf, sizeof buf) || !await(s->a, MATCHED, ta, buf, sizeof buf)) {
            state.SkipWithError("no MATCHED for JOIN_ROOM");
            break;
        }
        send_request(s->a, s->addr, LEAVE, ta, kRoomBuild);
    }
    state.counters["requests_per_s"] = benchmark::Counter(double(2 * state.iterations()), benchmark::Counter::kIsRate);
}

// One round: A asks for a quick match (WAITING), B of the same build completes it (MATCHED to both),
// A leaves. Two requests answered per round.
void BM_QuickMatch(benchmark::State& state) {
    Server* s = server_for(int(state.range(0)));
    if (!s->ready) {
        state.SkipWithError(s->error.c_str());
        return;
    }
    uint8_t buf[2048];
    for (auto _ : state) {
        const uint32_t ta = s->next_token++, tb = s->next_token++;
        if (!send_request(s->a, s->addr, QUICK_MATCH, ta, kMatchBuild) ||
            !await(s->a, WAITING, ta, buf, sizeof buf) ||
            !send_request(s->b, s->addr, QUICK_MATCH, tb, kMatchBuild) ||
            !await(s->b, MATCHED, tb, buf, sizeof buf) || !await(s->a, MATCHED, ta, buf, sizeof buf)) {
            state.SkipWithError("quick match round failed");
            break;
        }
        send_request(s->a, s->addr, LEAVE, ta, kMatchBuild);
    }
    state.counters["requests_per_s"] = benchmark::Counter(double(2 * state.iterations()), benchmark::Counter::kIsRate);
}

// A and B are paired in the last free pair entry, so every datagram's pair search walks the whole
// table. A keeps kWindow datagrams of 100 bytes in flight; each iteration is one datagram received
// by B. A datagram lost on the way (none is expected on loopback) is replaced after a time-out.
void BM_Relay(benchmark::State& state) {
    Server* s = server_for(int(state.range(0)));
    if (!s->ready) {
        state.SkipWithError(s->error.c_str());
        return;
    }
    uint8_t buf[2048];
    const uint32_t ta = s->next_token++, tb = s->next_token++;
    if (!send_request(s->a, s->addr, QUICK_MATCH, ta, kRelayBuild) || !await(s->a, WAITING, ta, buf, sizeof buf) ||
        !send_request(s->b, s->addr, QUICK_MATCH, tb, kRelayBuild) || !await(s->b, MATCHED, tb, buf, sizeof buf) ||
        !await(s->a, MATCHED, ta, buf, sizeof buf)) {
        state.SkipWithError("no pair for the relay");
        return;
    }
    constexpr int kWindow = 16;
    uint8_t data[100];
    for (int i = 0; i < 100; i++) data[i] = uint8_t(i);   // not the magic: a game datagram
    auto send_one = [&] {
        sendto(s->a, data, sizeof data, 0, reinterpret_cast<const sockaddr*>(&s->addr), sizeof s->addr);
    };
    for (int i = 0; i < kWindow; i++) send_one();
    int64_t lost = 0;
    for (auto _ : state) {
        if (receive(s->b, buf, sizeof buf, 1000) != int(sizeof data)) {
            if (++lost > 100) {
                state.SkipWithError("the relay stopped forwarding");
                break;
            }
        }
        send_one();
    }
    for (int i = 0; i < kWindow && receive(s->b, buf, sizeof buf, 200) >= 0; i++) {}   // the window's tail
    send_request(s->a, s->addr, LEAVE, ta, kRelayBuild);
    state.counters["datagrams_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["lost"] = double(lost);
}

BENCHMARK(BM_OpenRoomThenJoinRoom)->Arg(256)->Arg(100000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QuickMatch)->Arg(256)->Arg(100000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Relay)->Arg(256)->Arg(100000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    stop_servers();
    return 0;
}
