// What the limits per source cost and what they buy.
//
// Cost: one failed JOIN_ROOM handled in process (handle_datagram on the fake platform, so no socket
// time hides it), from 100,000 sources in turn, with the limits off (the reference) and on; and the
// limit checks of that request alone. Likewise a repeated OPEN_ROOM without cookies (the reference),
// with its cookie checked, and with its studio ticket checked; the ticket check alone; and the
// refusal of a request without a valid ticket. The rates are set out of reach for the cost runs, so that every
// request does the same work and only the table's lookups differ.
//
// Gain: the built zan-server on loopback, flooded from two sockets of one address by one kind of
// attack at a time (failed joins, version probes, rooms that fill the waiting table, non-protocol
// datagrams), while an honest game opens a room and leaves it again and again: the share of its rooms that got their
// WAITING within half a second, and how many rooms a second it managed, with the limits and without
// them (--no-source-limits).
//
// Each figure is printed again at the end as a ratio to its reference from the same run.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cookies.h"
#include "fake_sys.h"
#include "loop.h"
#include "pairs.h"
#include "process.h"
#include "source_limits.h"
#include "tables.h"
#include "test_tickets.h"
#include "tickets.h"
#include "waiting.h"

using namespace zan::protocol;

namespace {

std::map<std::string, double> sResults;   // figures for the closing ratios

// ---- In process: the cost per datagram.

constexpr int kSources = 100000;

struct InProcess {
    std::vector<sockaddr_storage> from;
    uint8_t join[160] = {};

    // Tables of the default sizes; limits as asked, with rates no source reaches.
    void start(bool limits, int32_t table) {
        fake_reset();
        sOpt = DEFAULT_OPTIONS;
        sOpt.limits.on = limits ? 1 : 0;
        sOpt.limits.table = table;
        sOpt.limits.failed_joins = 1000000000;
        sOpt.limits.errors = 1000000000;
        tables_free();
        tables_alloc();
        alloc_sources();
        from.assign(kSources, sockaddr_storage{});
        for (int i = 0; i < kSources; i++) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(40000);
            a.sin_addr.s_addr = htonl(0x0a000000u + uint32_t(i) * 2654435761u % 0x00ffffffu);   // 10.x.y.z
            std::memcpy(&from[size_t(i)], &a, sizeof a);
        }
        const uint8_t head[8] = {'Z', 'Q', 'R', 'P', 2, 1, 0, 0};
        std::memcpy(join, head, sizeof head);
        join[8] = 1;
        std::memcpy(join + 44, "IIIIII", 6);   // no room has it: every join fails
    }
};

InProcess sIn;

void run_failed_joins(benchmark::State& state, bool limits, int32_t table) {
    sIn.start(limits, table);
    const int len = int(sizeof(sockaddr_in));
    uint64_t t = 1'000'000'000;
    for (int i = 0; i < kSources; i++) handle_datagram(sIn.join, 160, sIn.from[size_t(i)], len);   // every source known
    fake_sent.clear();
    size_t i = 0;
    for (auto _ : state) {
        fake_now = t++;
        handle_datagram(sIn.join, 160, sIn.from[i], len);
        if (++i == size_t(kSources)) {
            i = 0;
            fake_sent.clear();
        }
    }
    fake_sent.clear();
}

void BM_FailedJoin_NoLimits(benchmark::State& state) { run_failed_joins(state, false, 65536); }
void BM_FailedJoin_Limits(benchmark::State& state) { run_failed_joins(state, true, int32_t(state.range(0))); }

// The checks of one failed join alone: the join's bucket, its charge, the ERROR's bucket.
void BM_LimitChecks(benchmark::State& state) {
    sIn.start(true, int32_t(state.range(0)));
    const int len = int(sizeof(sockaddr_in));
    uint64_t t = 1'000'000'000;
    size_t i = 0;
    for (auto _ : state) {
        const SourceRef a = source_ref(peer_of(sIn.from[i], len));   // as a datagram's record holds it
        benchmark::DoNotOptimize(limit_join(a, t));
        limit_join_failed(a, t);
        benchmark::DoNotOptimize(limit_error(a, t));
        t++;
        if (++i == size_t(kSources)) i = 0;
    }
}

// The studio's key of the ticket runs, and the ticket of the benchmark's player (build 0, the
// requests' own) valid until 2033.
const TestKey kTicketKey = test_key(0x1f2e3d4c, 0x10);
constexpr uint64_t kWallNs = 1'700'000'000 * NS_PER_S;

std::vector<uint8_t> player_ticket() { return make_ticket(kTicketKey, "bench-player", 0, 0, 2'000'000'000); }

void hold_ticket_key(bool on) {
    ticket_keys_clear();
    if (!on) return;
    uint8_t secret[1][32];
    std::memcpy(secret[0], kTicketKey.secret, 32);
    ticket_keys_set(&kTicketKey.id, secret, 1);
}

// The timed part of the OPEN_ROOM runs: `open` from the first source once an iteration, each a
// nanosecond after the last from `t` on, its replies cleared every 4096 so that they stay few.
void time_open_room(benchmark::State& state, const uint8_t* open, uint64_t t) {
    const int len = int(sizeof(sockaddr_in));
    int n = 0;
    for (auto _ : state) {
        fake_now = ++t;
        handle_datagram(open, 160, sIn.from[0], len);
        if (++n == 4096) {
            n = 0;
            fake_sent.clear();
        }
    }
}

// A waiting game's repeated OPEN_ROOM, handled in process, without cookies (--cookies never) and
// with its valid cookie checked (--cookies always): what the check of the cookie costs a request.
// With `ticket`, the server holds a ticket key and the request carries a valid ticket: what the
// ticket's check (and the player's accounting) costs the same request.
void run_repeats(benchmark::State& state, int mode, bool ticket = false) {
    sIn.start(false, 65536);
    sOpt.cookies = mode;
    cookies_reset();
    hold_ticket_key(ticket);
    wall_clock_set(0, kWallNs);
    const int len = int(sizeof(sockaddr_in));
    uint8_t open[160] = {'Z', 'Q', 'R', 'P', OPEN_ROOM, 1, 0, 0, 9};
    if (ticket) {
        const std::vector<uint8_t> t = player_ticket();
        std::memcpy(open + REQ_AT_TICKET, t.data(), TICKET_LEN);
    }
    fake_now = 1'000'000'000;
    fake_sent.clear();
    handle_datagram(open, 160, sIn.from[0], len);
    uint32_t token = 0;
    uint8_t cookie[COOKIE_BYTES];
    if (!fake_sent.empty() &&
        parse_cookie(fake_sent[0].bytes.data(), int(fake_sent[0].bytes.size()), &token, cookie) == 0) {
        std::memcpy(open + REQ_AT_COOKIE, cookie, COOKIE_BYTES);
        handle_datagram(open, 160, sIn.from[0], len);
    }
    time_open_room(state, open, fake_now);
    if (fake_sent.empty() || fake_sent.back().bytes[AT_TYPE] != WAITING)
        state.SkipWithError("the repeat was not answered WAITING");
    fake_sent.clear();
    sOpt.cookies = COOKIES_PRESSURE;
    hold_ticket_key(false);
}

void BM_RepeatedOpenRoom_NoCookies(benchmark::State& state) { run_repeats(state, COOKIES_NEVER); }
void BM_RepeatedOpenRoom_Cookie(benchmark::State& state) { run_repeats(state, COOKIES_ALWAYS); }
void BM_RepeatedOpenRoom_Ticket(benchmark::State& state) { run_repeats(state, COOKIES_NEVER, true); }

// The check of one valid ticket alone, and an OPEN_ROOM refused with ERROR 7 (what each datagram of a
// flood without valid tickets costs; the ERROR limits set out of reach).
void BM_TicketCheck(benchmark::State& state) {
    hold_ticket_key(true);
    Request r{};
    r.type = OPEN_ROOM;
    const std::vector<uint8_t> t = player_ticket();
    std::memcpy(r.ticket, t.data(), TICKET_LEN);
    Ticket out{};
    for (auto _ : state) benchmark::DoNotOptimize(ticket_check(r, 1'700'000'000, &out));
    if (ticket_check(r, 1'700'000'000, &out) != TICKET_VALID) state.SkipWithError("the ticket was not valid");
    hold_ticket_key(false);
}

// Arg 0: no ticket; 1: a ticket of the held key whose MAC is wrong, which costs the whole check.
void BM_OpenRoomRefused(benchmark::State& state) {
    sIn.start(false, 65536);
    sOpt.cookies = COOKIES_NEVER;
    sOpt.reply_budget = 0;
    hold_ticket_key(true);
    wall_clock_set(0, kWallNs);
    uint8_t open[160] = {'Z', 'Q', 'R', 'P', OPEN_ROOM, 1, 0, 0, 9};
    if (state.range(0) == 1) {
        std::vector<uint8_t> forged = player_ticket();
        forged[TICKET_AT_MAC] ^= 1;
        std::memcpy(open + REQ_AT_TICKET, forged.data(), TICKET_LEN);
    }
    time_open_room(state, open, 1'000'000'000);
    if (fake_sent.empty() || fake_sent.back().bytes[AT_TYPE] != ERROR) state.SkipWithError("no ERROR 7");
    fake_sent.clear();
    hold_ticket_key(false);
}

// ---- Over loopback: honest rooms under a flood.

const std::string kServer = program_under_test("ZAN_SERVER_EXE", ZAN_SERVER_EXE);
constexpr uint32_t kHostile = 0x7f000042, kServerAddr = 0x7f000001;   // 127.0.0.66, 127.0.0.1
constexpr int kFloodThreads = 2;
constexpr int kHonestGames = 50;               // on 127.0.1.1 onwards
constexpr uint32_t kHonestBase = 0x7f000101;   // sockets of the one hostile address, each sending as fast as it can

int udp_socket(uint32_t ip) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

struct Flood {
    const char* name;
    int len;
    uint8_t type, version;
    bool new_token;   // a new token (a new game) in every datagram
    bool magic;
};
const Flood kFloods[] = {
    {"failed joins", 160, 2, 1, false, true},
    {"version probes", 12, 1, 2, false, true},
    {"rooms (waiting table)", 160, 1, 1, true, true},
    {"non-protocol datagrams", 100, 0, 0, false, false},
};

// One run: a server, a flooding thread, and the honest game's rounds for `seconds`.
void BM_HonestUnderFlood(benchmark::State& state) {
    const Flood& f = kFloods[state.range(0)];
    const bool limits = state.range(1) != 0;
    for (auto _ : state) {
        std::vector<std::string> argv = {kServer, "--listen", "127.0.0.1:0"};
        if (!limits) argv.push_back("--no-source-limits");
        Child child;
        std::string banner;
        std::smatch m;
        static const std::regex shape(R"(zan-server: listening on 127\.0\.0\.1:(\d+) .*)");
        if (!start_child(argv, &child) || !read_line(child.out_fd, &banner, 10000) ||
            !std::regex_match(banner, m, shape)) {
            close_child(&child);
            state.SkipWithError("server did not start");
            return;
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(kServerAddr);
        to.sin_port = htons(uint16_t(std::stoi(m[1])));

        std::atomic<bool> stop{false};
        std::atomic<uint64_t> sent{0};
        auto flood = [&] {
            const int fd = udp_socket(kHostile);
            uint8_t d[160] = {};
            if (f.magic) std::memcpy(d, "ZQRP", 4);
            else std::memset(d, 'x', sizeof d);
            d[4] = f.type;
            d[5] = f.version;
            put32(d + 8, 1);
            std::memcpy(d + 44, "IIIIII", 6);
            uint64_t n = 0;
            uint32_t token = 1;
            while (!stop.load(std::memory_order_relaxed) && fd >= 0) {
                if (f.new_token) put32(d + 8, ++token);
                sendto(fd, d, size_t(f.len), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
                n++;
            }
            sent += n;
            if (fd >= 0) close(fd);
        };
        std::thread flooders[kFloodThreads];
        for (std::thread& t : flooders) t = std::thread(flood);

        // Honest games on addresses of their own (127.0.1.x), one room every 10 ms in turn, so that
        // none of them comes near its own limits: what they measure is what the flood leaves them.
        int fds[kHonestGames];
        for (int g = 0; g < kHonestGames; g++) fds[g] = udp_socket(kHonestBase + uint32_t(g));
        int rounds = 0, served = 0;
        std::vector<double> waits_ms;
        const auto start = std::chrono::steady_clock::now();
        uint32_t token = 0x50000000;
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
            const auto due = start + std::chrono::milliseconds(10) * rounds;
            while (std::chrono::steady_clock::now() < due) usleep(200);
            const int fd = fds[rounds % kHonestGames];
            uint8_t r[160] = {'Z', 'Q', 'R', 'P', 1, 1};
            put32(r + 8, ++token);
            put32(r + 12, 99);
            sendto(fd, r, sizeof r, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            rounds++;
            const auto asked = std::chrono::steady_clock::now();
            for (;;) {   // the WAITING for this token within half a second, passing over late replies
                const auto left = std::chrono::milliseconds(500) - (std::chrono::steady_clock::now() - asked);
                const int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
                pollfd p = {fd, POLLIN, 0};
                if (ms <= 0 || poll(&p, 1, ms) <= 0) break;
                uint8_t buf[2048];
                const ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n == 44 && buf[4] == 0x10 && std::memcmp(buf + 8, r + 8, 4) == 0) {
                    served++;
                    waits_ms.push_back(
                        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
                    break;
                }
            }
            r[4] = 4;   // LEAVE: the entry is free again
            sendto(fd, r, sizeof r, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        stop = true;
        for (std::thread& t : flooders) t.join();
        for (int g = 0; g < kHonestGames; g++) close(fds[g]);
        signal_child(child, SIGTERM);
        wait_child(&child, 10000);
        close_child(&child);

        const double share = rounds ? 100.0 * served / rounds : 0;
        state.counters["served_pct"] = share;
        state.counters["rounds"] = rounds;
        state.counters["flood_per_s"] = double(sent.load()) / secs;
        sResults[std::string(f.name) + (limits ? " on" : " off")] = share;
        sResults[std::string(f.name) + (limits ? " on rate" : " off rate")] = double(sent.load()) / secs;
        std::sort(waits_ms.begin(), waits_ms.end());
        const double median = waits_ms.empty() ? 500.0 : waits_ms[waits_ms.size() / 2];
        state.counters["median_ms"] = median;
        sResults[std::string(f.name) + (limits ? " on median" : " off median")] = median;
    }
}

// Captures the per-iteration times of the cost runs for the closing ratios.
class Collect : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
                sResults[r.benchmark_name()] = r.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}   // namespace

BENCHMARK(BM_FailedJoin_NoLimits);
BENCHMARK(BM_FailedJoin_Limits)->Arg(131072)->Arg(65536);
BENCHMARK(BM_LimitChecks)->Arg(131072)->Arg(65536);
BENCHMARK(BM_RepeatedOpenRoom_NoCookies);
BENCHMARK(BM_RepeatedOpenRoom_Cookie);
BENCHMARK(BM_RepeatedOpenRoom_Ticket);
BENCHMARK(BM_TicketCheck);
BENCHMARK(BM_OpenRoomRefused)->Arg(0)->Arg(1);
BENCHMARK(BM_HonestUnderFlood)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Collect reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nCost per failed JOIN_ROOM at %d sources, against the same request without the limits:\n", kSources);
    const double off = sResults["BM_FailedJoin_NoLimits"];
    for (const char* table : {"131072", "65536"}) {
        const double on = sResults[std::string("BM_FailedJoin_Limits/") + table];
        const double checks = sResults[std::string("BM_LimitChecks/") + table];
        if (off > 0 && on > 0) {
            std::printf(
                "  table of %s: %.0f ns with the limits, %.0f ns without: ratio %.2f; the checks alone %.0f ns (%.2f of the request)\n",
                table, on, off, on / off, checks, checks / off);
        }
    }
    const double plain = sResults["BM_RepeatedOpenRoom_NoCookies"], checked = sResults["BM_RepeatedOpenRoom_Cookie"];
    if (plain > 0 && checked > 0) {
        std::printf(
            "\nA repeated OPEN_ROOM with its cookie checked: %.0f ns, without cookies %.0f ns: ratio %.2f (the check %.0f ns)\n",
            checked, plain, checked / plain, checked - plain);
    }
    const double ticketed = sResults["BM_RepeatedOpenRoom_Ticket"], check = sResults["BM_TicketCheck"];
    const double refused = sResults["BM_OpenRoomRefused/0"], forged = sResults["BM_OpenRoomRefused/1"];
    if (plain > 0 && ticketed > 0) {
        std::printf(
            "A repeated OPEN_ROOM with its ticket checked: %.0f ns, without tickets %.0f ns: ratio %.2f (the check and the "
            "player's accounting %.0f ns; ticket_check alone %.0f ns)\n"
            "An OPEN_ROOM refused (ERROR 7) for no ticket: %.0f ns, ratio %.2f; for a wrong MAC: %.0f ns, ratio %.2f "
            "(to the repeat without tickets)\n",
            ticketed, plain, ticketed / plain, ticketed - plain, check, refused, refused / plain, forged,
            forged / plain);
    }
    std::printf("\nHonest rooms answered within 0.5 s under a flood from one address (with / without the limits):\n");
    for (const Flood& f : kFloods) {
        const std::string n = f.name;
        if (!sResults.count(n + " on") || !sResults.count(n + " off")) continue;
        const double on = sResults[n + " on"], off_share = sResults[n + " off"];
        const double m_on = sResults[n + " on median"], m_off = sResults[n + " off median"];
        std::printf(
            "  %-24s %5.1f %% / %5.1f %% (ratio %.2f); median wait %.2f / %.2f ms (ratio %.3f); flood %.0f / %.0f a second\n",
            f.name, on, off_share, off_share > 0 ? on / off_share : 0.0, m_on, m_off, m_off > 0 ? m_on / m_off : 0.0,
            sResults[n + " on rate"], sResults[n + " off rate"]);
    }
    return 0;
}
