// The load generator of the benchmarks: many games over few sockets. A process may hold only about
// 20,000 descriptors, so 100,000 pairs cannot each have a socket of their own. Instead a few sockets
// are bound to 0.0.0.0 and every datagram names its own source address (IP_PKTINFO): game k lives at
// 127.64.0.0 + k on the port of socket k % socket count, and its partner is game k ^ 1. Replies and
// relayed datagrams come back to the socket of the port, which tells the address they were sent to.
// Loopback only; every wait is bounded.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace loadgen {

constexpr uint32_t GAME_BASE = 0x7f400000;   // 127.64.0.0: game k is GAME_BASE + k
constexpr int MAX_SOCKETS = 4;
constexpr int MAX_GAMES = 4 * 100000;   // pairs and waiting games of the fullest tables

struct Generator {
    int sockets = 0;
    int fd[MAX_SOCKETS] = {-1, -1, -1, -1};
    uint16_t port[MAX_SOCKETS] = {};   // host order
};

// Opens `sockets` sockets on 0.0.0.0 (ports picked by the system) with large buffers and the
// destination of every received datagram reported. False with *error set on failure.
bool open_generator(Generator* g, int sockets, std::string* error);
void close_generator(Generator* g);

inline uint32_t game_ip(int k) { return GAME_BASE + uint32_t(k); }
inline int game_socket(const Generator& g, int k) { return k % g.sockets; }
sockaddr_in game_addr(const Generator& g, int k);

// The game of a received datagram's destination (address and socket), or -1.
int game_of(const Generator& g, int socket, uint32_t dest_ip);

// The address of a server on 127.0.0.1.
sockaddr_in loopback(uint16_t port);

// Sends one datagram from game k to `to`. False when the system refuses it.
bool send_from(const Generator& g, int k, const sockaddr_in& to, const uint8_t* data, int n);

// Pairs games 2i and 2i+1 for i < pairs through the protocol: game 2i asks for a quick match with a
// build of its own (build_base + i) and gets WAITING, then game 2i+1 asks with the same build and
// both get MATCHED. At most `window` pairs are in the making at once; a request without its reply
// after 300 ms is sent again. Tokens are token_base + k. Returns the seconds taken, or -1 with *error
// set when the pairs are not all made within timeout_s. With `builds` the build of pair i is builds[i]
// instead (a fleet's benchmark picks builds whose quick matches its directory sends to this server).
double setup_pairs(const Generator& g, const sockaddr_in& server, int pairs, uint32_t build_base, uint32_t token_base,
                   int window, double timeout_s, std::string* error, const uint32_t* builds = nullptr);

// Puts `count` games in the server's waiting table: game first_game + j opens a room (j even) or asks
// for a quick match with a build of its own (j odd). Same window and repeats as setup_pairs.
double fill_waiting(const Generator& g, const sockaddr_in& server, int first_game, int count, uint32_t build_base,
                    uint32_t token_base, int window, double timeout_s, std::string* error);

// Requests answered under load: `clients` clients, each two games (first_game + 2i and the next)
// going round the request kinds, one step at a time: A opens a room (WAITING), B joins it (MATCHED
// to both), A asks again while paired (MATCHED again), A leaves and B joins a room that does not
// exist (ERROR), A and B meet by quick match (WAITING, then MATCHED to both), B leaves. Six requests
// are answered a round; requests whose replies are late (300 ms) are sent again. The builds are
// build_base + i for the rooms and build_base + 2^20 + i for quick match, so clients never meet.
// Against one instance of a fleet, `routed` names what its directory sends there: the quick-match
// build of each client, and a code in its slots that no room holds (otherwise "#", a code of no slot).
struct Routed {
    const uint32_t* match_builds = nullptr;   // client i's quick-match build, or nullptr
    const char* missing_code = "#";
};
struct RequestLoad {
    uint64_t answered = 0, rounds = 0, resent = 0, refused = 0;   // refused: other ERRORs
    double seconds = 0;
};
RequestLoad request_load(const Generator& g, const sockaddr_in& server, int first_game, int clients,
                         uint32_t build_base, uint32_t token_base, double seconds, const Routed& routed = {});

// One load run: a sender thread per socket offers datagrams of `size` bytes from each of its games in
// turn, together at offered_per_s (0: as fast as they can), and the calling thread counts what
// arrives at the partners. Sender s runs on sender_cpus[s] (-1: anywhere). Each datagram names its sender, so a delivery to any game but the sender's partner
// counts as misdelivered. The count covers the measure_s seconds after warmup_s.
struct LoadResult {
    double offered_per_s = 0;     // what the sender actually sent, per second, in the window
    double delivered_per_s = 0;   // datagrams received by partners, per second, in the window
    uint64_t misdelivered = 0;
};
LoadResult run_load(const Generator& g, const sockaddr_in& to, int pairs, int size, double offered_per_s,
                    double warmup_s, double measure_s, const int* sender_cpus);

// Pins the calling thread to one CPU (-1: leaves it). False when the system refuses.
bool pin_thread(int cpu);

}   // namespace loadgen
