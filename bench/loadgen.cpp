// The load generator: sockets on 0.0.0.0 that speak for many games of 127.0.0.0/8 at once.
#include "loadgen.h"

#include <arpa/inet.h>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace loadgen {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int BATCH = 64;
constexpr int BUF_LEN = 2048;
constexpr int CONTROL_LEN = CMSG_SPACE(sizeof(in_pktinfo));
constexpr uint8_t LOAD_MARK = 0xa5;   // first byte of a load datagram: never the protocol's magic
constexpr int REQUEST_LEN = 160;
constexpr uint8_t OPEN_ROOM = 1, JOIN_ROOM = 2, QUICK_MATCH = 3, LEAVE = 4, WAITING = 0x10, MATCHED = 0x11,
                  ERROR = 0x12;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The control message that makes game k's address the source of a datagram.
void put_source(uint8_t* control, msghdr* h, uint32_t ip) {
    std::memset(control, 0, CONTROL_LEN);
    h->msg_control = control;
    h->msg_controllen = CONTROL_LEN;
    cmsghdr* c = CMSG_FIRSTHDR(h);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = htonl(ip);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
}

// The destination address of a received datagram, from its IP_PKTINFO, or 0.
uint32_t dest_of(msghdr* h) {
    for (cmsghdr* c = CMSG_FIRSTHDR(h); c != nullptr; c = CMSG_NXTHDR(h, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            return ntohl(info.ipi_addr.s_addr);
        }
    }
    return 0;
}

// A batch of receive slots, reused for every recvmmsg.
struct Receiver {
    mmsghdr msg[BATCH];
    iovec iov[BATCH];
    uint8_t buf[BATCH][BUF_LEN];
    uint8_t control[BATCH][CONTROL_LEN];

    // Receives what is queued on fd, at most BATCH datagrams; the count, or 0.
    int receive(int fd) {
        for (int i = 0; i < BATCH; i++) {
            iov[i] = {buf[i], BUF_LEN};
            std::memset(&msg[i], 0, sizeof msg[i]);
            msg[i].msg_hdr.msg_iov = &iov[i];
            msg[i].msg_hdr.msg_iovlen = 1;
            msg[i].msg_hdr.msg_control = control[i];
            msg[i].msg_hdr.msg_controllen = CONTROL_LEN;
        }
        const int n = recvmmsg(fd, msg, BATCH, MSG_DONTWAIT, nullptr);
        return n < 0 ? 0 : n;
    }
};

// Waits up to timeout_ms for any of the generator's sockets to have data.
void wait_any(const Generator& g, int timeout_ms) {
    pollfd p[MAX_SOCKETS];
    for (int i = 0; i < g.sockets; i++) p[i] = {g.fd[i], POLLIN, 0};
    poll(p, nfds_t(g.sockets), timeout_ms);
}

void send_request(const Generator& g, int k, const sockaddr_in& to, uint8_t type, uint32_t token, uint32_t build,
                  const char* code = "") {
    uint8_t r[REQUEST_LEN] = {'Z', 'Q', 'R', 'P', type, 1};
    put32(r + 8, token);
    put32(r + 12, build);
    std::memcpy(r + 44, code, strnlen(code, 7));
    std::memcpy(r + 52, "load", 4);
    send_from(g, k, to, r, sizeof r);
}

}   // namespace

bool open_generator(Generator* g, int sockets, std::string* error) {
    if (sockets < 1 || sockets > MAX_SOCKETS) {
        *error = "bad socket count";
        return false;
    }
    for (int i = 0; i < sockets; i++) {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) {
            *error = std::string("socket: ") + std::strerror(errno);
            return false;
        }
        g->fd[i] = fd;
        g->sockets = i + 1;
        const int on = 1;
        int size = 32 << 20;
        setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
        // As root the buffers may exceed the system's cap; otherwise the cap applies.
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        size = 4 << 20;
        if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        }
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t len = sizeof any;
        if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&any), &len) != 0) {
            *error = std::string("bind: ") + std::strerror(errno);
            return false;
        }
        g->port[i] = ntohs(any.sin_port);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return true;
}

void close_generator(Generator* g) {
    for (int i = 0; i < g->sockets; i++) {
        if (g->fd[i] >= 0) close(g->fd[i]);
        g->fd[i] = -1;
    }
    g->sockets = 0;
}

sockaddr_in game_addr(const Generator& g, int k) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(game_ip(k));
    a.sin_port = htons(g.port[game_socket(g, k)]);
    return a;
}

int game_of(const Generator& g, int socket, uint32_t dest_ip) {
    if (dest_ip < GAME_BASE || dest_ip >= GAME_BASE + uint32_t(MAX_GAMES)) return -1;
    const int k = int(dest_ip - GAME_BASE);
    return game_socket(g, k) == socket ? k : -1;
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

bool send_from(const Generator& g, int k, const sockaddr_in& to, const uint8_t* data, int n) {
    iovec iov = {const_cast<uint8_t*>(data), size_t(n)};
    msghdr h{};
    h.msg_name = const_cast<sockaddr_in*>(&to);
    h.msg_namelen = sizeof to;
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    uint8_t control[CONTROL_LEN];
    put_source(control, &h, game_ip(k));
    // The socket's send buffer may be full for a moment: a few short waits, then give up.
    for (int tries = 0; tries < 100; tries++) {
        if (sendmsg(g.fd[game_socket(g, k)], &h, 0) == ssize_t(n)) return true;
        if (errno != EAGAIN && errno != ENOBUFS) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return false;
}

namespace {

// The requests in the making: each unit (a pair, or one waiting game) has a step, the time of its
// last request, and is sent again when its reply is late.
struct Unit {
    int step = 0;           // 0 not started; pairs: 1 first game asked, 2 second asked; 3 done
    bool matched[2] = {};   // pairs: MATCHED seen by game 0 / 1 of the pair
    Clock::time_point sent;
};

constexpr auto RESEND_AFTER = std::chrono::milliseconds(300);

// Receives every queued reply and hands each (game, type) to on_reply. False after an ERROR (with
// *error set).
template <typename F>
bool take_replies(const Generator& g, Receiver* r, uint32_t token_base, int games, std::string* error, F on_reply) {
    for (int s = 0; s < g.sockets; s++) {
        for (int rounds = 0; rounds < 1000; rounds++) {
            const int n = r->receive(g.fd[s]);
            for (int i = 0; i < n; i++) {
                const uint8_t* b = r->buf[i];
                if (r->msg[i].msg_len < 12 || std::memcmp(b, "ZQRP", 4) != 0) continue;
                const uint32_t token = get32(b + 8);
                if (token < token_base || token - token_base >= uint32_t(games)) continue;
                if (b[4] == ERROR) {
                    *error = "the server refused a request: " +
                             std::string(reinterpret_cast<const char*>(b + 16),
                                         strnlen(reinterpret_cast<const char*>(b + 16), 63));
                    return false;
                }
                on_reply(int(token - token_base), b[4]);
            }
            if (n < BATCH) break;
        }
    }
    return true;
}

}   // namespace

double setup_pairs(const Generator& g, const sockaddr_in& server, int pairs, uint32_t build_base, uint32_t token_base,
                   int window, double timeout_s, std::string* error, const uint32_t* builds) {
    std::vector<Unit> unit(static_cast<size_t>(pairs));
    std::vector<int> open;   // pairs in the making
    open.reserve(size_t(window));
    auto* r = new Receiver;
    const auto t0 = Clock::now();
    int next = 0, done = 0;
    auto ask = [&](int i, int side) {
        const int k = 2 * i + side;
        send_request(g, k, server, QUICK_MATCH, token_base + uint32_t(k),
                     builds != nullptr ? builds[i] : build_base + uint32_t(i));
        unit[size_t(i)].sent = Clock::now();
    };
    bool ok = true;
    while (done < pairs && ok) {
        if (seconds_since(t0) > timeout_s) {
            *error = "pairs not made in time: " + std::to_string(done) + " of " + std::to_string(pairs);
            ok = false;
            break;
        }
        while (next < pairs && int(open.size()) < window) {
            unit[size_t(next)].step = 1;
            ask(next, 0);
            open.push_back(next++);
        }
        wait_any(g, 5);
        ok = take_replies(g, r, token_base, 2 * pairs, error, [&](int k, uint8_t type) {
            Unit& u = unit[size_t(k / 2)];
            if (type == WAITING && k % 2 == 0 && u.step == 1) {
                u.step = 2;
                ask(k / 2, 1);
            } else if (type == MATCHED && u.step == 2) {
                u.matched[k % 2] = true;
                if (u.matched[0] && u.matched[1]) {
                    u.step = 3;
                    done++;
                }
            }
        });
        const auto now = Clock::now();
        size_t kept = 0;
        for (int i : open) {
            Unit& u = unit[size_t(i)];
            if (u.step == 3) continue;
            open[kept++] = i;
            if (now - u.sent < RESEND_AFTER) continue;
            // A repeated request is answered again: WAITING while waiting, MATCHED once paired.
            if (u.step == 1) ask(i, 0);
            else ask(i, u.matched[1] ? 0 : 1);
        }
        open.resize(kept);
    }
    delete r;
    return ok ? seconds_since(t0) : -1;
}

double fill_waiting(const Generator& g, const sockaddr_in& server, int first_game, int count, uint32_t build_base,
                    uint32_t token_base, int window, double timeout_s, std::string* error) {
    std::vector<Unit> unit(static_cast<size_t>(count));
    std::vector<int> open;
    auto* r = new Receiver;
    const auto t0 = Clock::now();
    int next = 0, done = 0;
    auto ask = [&](int j) {
        const bool room = j % 2 == 0;
        send_request(g, first_game + j, server, room ? OPEN_ROOM : QUICK_MATCH, token_base + uint32_t(j),
                     build_base + uint32_t(j));
        unit[size_t(j)].sent = Clock::now();
    };
    bool ok = true;
    while (done < count && ok) {
        if (seconds_since(t0) > timeout_s) {
            *error = "waiting games not placed in time: " + std::to_string(done) + " of " + std::to_string(count);
            ok = false;
            break;
        }
        while (next < count && int(open.size()) < window) {
            unit[size_t(next)].step = 1;
            ask(next);
            open.push_back(next++);
        }
        wait_any(g, 5);
        ok = take_replies(g, r, token_base, count, error, [&](int j, uint8_t type) {
            Unit& u = unit[size_t(j)];
            if (type == WAITING && u.step == 1) {
                u.step = 3;
                done++;
            }
        });
        const auto now = Clock::now();
        size_t kept = 0;
        for (int j : open) {
            Unit& u = unit[size_t(j)];
            if (u.step == 3) continue;
            open[kept++] = j;
            if (now - u.sent >= RESEND_AFTER) ask(j);
        }
        open.resize(kept);
    }
    delete r;
    return ok ? seconds_since(t0) : -1;
}

namespace {

// One client of request_load: games A (even) and B (odd) going round the steps below.
struct Client {
    int step = 0;
    uint32_t ta = 0, tb = 0;   // the tokens of this step's requests
    char code[8] = {};         // the room A opened
    bool got_a = false, got_b = false;
    Clock::time_point sent;
};

}   // namespace

RequestLoad request_load(const Generator& g, const sockaddr_in& server, int first_game, int clients,
                         uint32_t build_base, uint32_t token_base, double seconds, const Routed& routed) {
    std::vector<Client> c(static_cast<size_t>(clients));
    auto* r = new Receiver;
    RequestLoad res;
    uint32_t next_token = token_base;
    auto room_build = [&](int i) { return build_base + uint32_t(i); };
    auto match_build = [&](int i) {
        return routed.match_builds != nullptr ? routed.match_builds[i] : build_base + 0x00100000u + uint32_t(i);
    };
    // Sends the requests of client i's step (again, when its replies are late).
    auto send_step = [&](int i) {
        Client& x = c[size_t(i)];
        const int a = first_game + 2 * i, b = a + 1;
        switch (x.step) {
        case 0:
            send_request(g, a, server, OPEN_ROOM, x.ta, room_build(i));
            break;
        case 1:
            if (!x.got_b) send_request(g, b, server, JOIN_ROOM, x.tb, room_build(i), x.code);
            else send_request(g, a, server, QUICK_MATCH, x.ta, room_build(i));   // A's MATCHED again
            break;
        case 2:
            send_request(g, a, server, QUICK_MATCH, x.ta, room_build(i));
            break;
        case 3:
            send_request(g, a, server, LEAVE, x.ta, room_build(i));
            send_request(g, b, server, JOIN_ROOM, x.tb, room_build(i), routed.missing_code);
            break;
        case 4:
            send_request(g, a, server, QUICK_MATCH, x.ta, match_build(i));
            break;
        case 5:
            if (!x.got_b) send_request(g, b, server, QUICK_MATCH, x.tb, match_build(i));
            else send_request(g, a, server, QUICK_MATCH, x.ta, match_build(i));
            break;
        }
        x.sent = Clock::now();
    };
    // Moves client i to step `step` with fresh tokens where the step needs them, and sends it. The
    // round ends with B's LEAVE, which has no reply.
    auto enter = [&](int i, int step) {
        Client& x = c[size_t(i)];
        x.got_a = x.got_b = false;
        if (step == 6) {
            send_request(g, first_game + 2 * i + 1, server, LEAVE, x.tb, match_build(i));
            res.rounds++;
            step = 0;
        }
        x.step = step;
        if (step == 0) {
            x.ta = next_token++;
            x.tb = next_token++;
        } else if (step == 4) {
            x.ta = next_token++;
            x.tb = next_token++;
        }
        send_step(i);
    };
    const auto t0 = Clock::now();
    for (int i = 0; i < clients; i++) enter(i, 0);
    while (seconds_since(t0) < seconds) {
        wait_any(g, 5);
        for (int s = 0; s < g.sockets; s++) {
            for (int rounds = 0; rounds < 1000; rounds++) {
                const int n = r->receive(g.fd[s]);
                for (int j = 0; j < n; j++) {
                    const uint8_t* b = r->buf[j];
                    const int k = game_of(g, s, dest_of(&r->msg[j].msg_hdr));
                    if (r->msg[j].msg_len < 12 || k < first_game || k >= first_game + 2 * clients) continue;
                    const int i = (k - first_game) / 2;
                    const bool is_a = (k - first_game) % 2 == 0;
                    Client& x = c[size_t(i)];
                    const uint8_t type = b[4];
                    const uint32_t token = get32(b + 8);
                    if (type == ERROR && token == x.tb && !is_a && x.step == 3) {
                        res.answered++;
                        enter(i, 4);
                    } else if (type == ERROR) {
                        res.refused++;
                    } else if (type == WAITING && is_a && token == x.ta && (x.step == 0 || x.step == 4)) {
                        res.answered++;
                        if (x.step == 0) std::memcpy(x.code, b + 12, 6);
                        enter(i, x.step + 1);
                    } else if (type == MATCHED && (x.step == 1 || x.step == 5) && token == (is_a ? x.ta : x.tb)) {
                        bool& got = is_a ? x.got_a : x.got_b;
                        if (!got && !is_a) res.answered++;   // the request answered; A's is a notice
                        got = true;
                        if (x.got_a && x.got_b) enter(i, x.step + 1);
                    } else if (type == MATCHED && x.step == 2 && is_a && token == x.ta) {
                        res.answered++;
                        enter(i, 3);
                    }
                }
                if (n < BATCH) break;
            }
        }
        const auto now = Clock::now();
        for (int i = 0; i < clients; i++) {
            if (now - c[size_t(i)].sent >= RESEND_AFTER) {
                res.resent++;
                send_step(i);
            }
        }
    }
    res.seconds = seconds_since(t0);
    delete r;
    return res;
}

bool pin_thread(int cpu) {
    if (cpu < 0) return true;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(size_t(cpu), &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

namespace {

// The sender of run_load: batches of datagrams, each from the next game in turn, paced to the
// offered rate. `sent` counts what the system took.
void send_load(const Generator& g, int socket, sockaddr_in to, int games, int size, double offered_per_s,
               const std::atomic<bool>* stop, std::atomic<uint64_t>* sent, int cpu) {
    pin_thread(cpu);
    struct Batch {
        mmsghdr msg[BATCH];
        iovec iov[BATCH];
        uint8_t buf[BATCH][BUF_LEN];
        uint8_t control[BATCH][CONTROL_LEN];
        int n = 0;
    };
    auto* batch = new Batch;
    for (int i = 0; i < BATCH; i++) std::memset(batch->buf[i], 0x5a, BUF_LEN);
    const auto t0 = Clock::now();
    uint64_t total = 0, seq = 0;
    int k = socket;   // this thread's games: those of its socket
    auto flush = [&] {
        Batch& b = *batch;
        int from = 0;
        for (int tries = 0; from < b.n && tries < 1000 && !stop->load(std::memory_order_relaxed); tries++) {
            const int n = sendmmsg(g.fd[socket], b.msg + from, unsigned(b.n - from), 0);
            if (n > 0) from += n;
            else if (errno != EAGAIN && errno != ENOBUFS) from++;   // skipped: cannot be sent
            else std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        total += uint64_t(from);
        sent->store(total, std::memory_order_relaxed);
        b.n = 0;
    };
    while (!stop->load(std::memory_order_relaxed)) {
        if (offered_per_s > 0 && double(total) >= offered_per_s * seconds_since(t0)) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            continue;
        }
        for (int j = 0; j < BATCH; j++) {
            Batch& b = *batch;
            const int i = b.n++;
            b.buf[i][0] = LOAD_MARK;
            put32(b.buf[i] + 1, uint32_t(k));
            put32(b.buf[i] + 5, uint32_t(seq++));
            b.iov[i] = {b.buf[i], size_t(size)};
            std::memset(&b.msg[i], 0, sizeof b.msg[i]);
            b.msg[i].msg_hdr.msg_name = &to;
            b.msg[i].msg_hdr.msg_namelen = sizeof to;
            b.msg[i].msg_hdr.msg_iov = &b.iov[i];
            b.msg[i].msg_hdr.msg_iovlen = 1;
            put_source(b.control[i], &b.msg[i].msg_hdr, game_ip(k));
            if (b.n == BATCH) flush();
            k += g.sockets;
            if (k >= games) k = socket;
        }
    }
    delete batch;
}

}   // namespace

LoadResult run_load(const Generator& g, const sockaddr_in& to, int pairs, int size, double offered_per_s,
                    double warmup_s, double measure_s, const int* sender_cpus) {
    std::atomic<bool> stop{false};
    // One sender per socket, each offering its share; a single pair has one game per socket at most.
    const int senders = std::min(g.sockets, 2 * pairs);
    std::atomic<uint64_t> sent[MAX_SOCKETS] = {};
    std::thread sender[MAX_SOCKETS];
    for (int s = 0; s < senders; s++) {
        sender[s] = std::thread(send_load, std::cref(g), s, to, 2 * pairs, size, offered_per_s / senders, &stop,
                                &sent[s], sender_cpus[s % MAX_SOCKETS]);
    }
    auto sent_total = [&] {
        uint64_t n = 0;
        for (int s = 0; s < senders; s++) n += sent[s].load();
        return n;
    };
    auto* r = new Receiver;
    LoadResult res;
    uint64_t got = 0, sent0 = 0, got0 = 0;
    const auto t0 = Clock::now();
    auto t_start = t0;
    bool measuring = false;
    auto receive_all = [&] {
        for (int s = 0; s < g.sockets; s++) {
            for (int rounds = 0; rounds < 64; rounds++) {
                const int n = r->receive(g.fd[s]);
                for (int i = 0; i < n; i++) {
                    const uint8_t* b = r->buf[i];
                    if (r->msg[i].msg_len < 9 || b[0] != LOAD_MARK) continue;
                    const int from = int(get32(b + 1));
                    if (game_of(g, s, dest_of(&r->msg[i].msg_hdr)) != (from ^ 1)) res.misdelivered++;
                    else got++;
                }
                if (n < BATCH) break;
            }
        }
    };
    for (;;) {
        wait_any(g, 10);
        receive_all();
        const double t = seconds_since(t0);
        if (!measuring && t >= warmup_s) {
            measuring = true;
            sent0 = sent_total();
            got0 = got;
            t_start = Clock::now();
        } else if (measuring && t >= warmup_s + measure_s) {
            const double window = seconds_since(t_start);
            res.offered_per_s = double(sent_total() - sent0) / window;
            res.delivered_per_s = double(got - got0) / window;
            break;
        }
    }
    stop.store(true);
    for (int s = 0; s < senders; s++) sender[s].join();
    // What is still on the way (queued in the target) is taken off before the next run: until the
    // sockets stay quiet for 50 ms, at most one second.
    const auto drain_end = Clock::now() + std::chrono::seconds(1);
    auto quiet_since = Clock::now();
    while (Clock::now() < drain_end && Clock::now() - quiet_since < std::chrono::milliseconds(50)) {
        const uint64_t before = got + res.misdelivered;
        wait_any(g, 10);
        receive_all();
        if (got + res.misdelivered != before) quiet_since = Clock::now();
    }
    delete r;
    return res;
}

}   // namespace loadgen
