// Load benchmarks of the built zan-server over loopback UDP, against bench_forwarder (the least a
// relay must do) as the reference measured in the same run on the same core:
//   - requests answered per second, in a closed loop of every request kind, with both tables full
//     (256 entries each, then 100,000), and the server's resident memory with the full tables;
//   - the time to make 100,000 pairs through the protocol;
//   - datagrams relayed per second with 1, 1,000 and 100,000 pairs, 64 and 1,200 bytes, zan-server
//     and the forwarder back to back at the same offered loads, several rounds; the median of the
//     rounds' ratios of the two peaks.
// The relays run pinned to one core (taskset); the load generator's two threads to two others.
// Loopback only; every wait is bounded; the programs started here are ended by their process ids.
//
// The server is the one this build made, or the program that ZAN_SERVER_EXE names (another build, to
// compare). Own options, before Google Benchmark's: --quick (one round, short windows), --cpu=N (the
// relays' core), --gen-cpus=R,S1,S2 (the generator's receiver and senders). It ends with its table.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "loadgen.h"
#include "process.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    bool quick = false;
    int cpu = -1;        // the relays' core; -1: the last one
    int recv_cpu = -1;   // the generator's receiver and its two senders
    int send_cpus[loadgen::MAX_SOCKETS] = {-1, -1, -1, -1};
} gOpt;

constexpr uint8_t OPEN_ROOM = 1, JOIN_ROOM = 2, QUICK_MATCH = 3, LEAVE = 4;
constexpr uint8_t WAITING = 0x10, MATCHED = 0x11, ERROR = 0x12;
constexpr int REQUEST_LEN = 160, AT_TOKEN = 8, AT_BUILD_LO = 12, AT_ROOM_CODE = 44, WAIT_AT_CODE = 12;
constexpr int kReplyTimeoutMs = 10000;
constexpr uint32_t kRoomBuild = 7;            // the builds of the measured games: no filler has them
constexpr uint32_t kMatchBuild = 0x7fff0001;
constexpr int kWindow = 512;                  // requests in flight while tables are filled
constexpr int kSenders = 2;                   // the generator's sockets and sender threads under load

void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
}
uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The figures for the closing table, filled by the benchmarks as they run.
struct Row {
    std::string what, figure, reference;
};
std::vector<Row> gRows;

void add_row(std::string what, std::string figure, std::string reference = "") {
    gRows.push_back({std::move(what), std::move(figure), std::move(reference)});
}

std::string fmt(const char* f, double v) {
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

// ---- the programs under load

struct Target {
    Child child;
    sockaddr_in addr{};
    bool up = false;
};

// The programs started here, so that a stop signal ends them too (by their process ids).
constexpr int kMaxTargets = 8;
volatile sig_atomic_t gTargetPid[kMaxTargets];

void on_stop(int sig) {
    for (int i = 0; i < kMaxTargets; i++) {
        if (gTargetPid[i] > 0) kill(pid_t(gTargetPid[i]), SIGTERM);
    }
    _exit(128 + sig);
}

void remember_target(pid_t pid, pid_t was) {
    for (int i = 0; i < kMaxTargets; i++) {
        if (gTargetPid[i] == was) {
            gTargetPid[i] = pid;
            return;
        }
    }
}

// Starts argv pinned to the relays' core and reads its "listening on 127.0.0.1:<port>" banner.
bool start_target(std::vector<std::string> argv, Target* t, std::string* error) {
    argv.insert(argv.begin(), {"taskset", "-c", std::to_string(gOpt.cpu)});
    if (!start_child(argv, &t->child)) {
        *error = "cannot start " + argv[3];
        return false;
    }
    remember_target(t->child.pid, 0);
    std::string banner;
    const size_t at = read_line(t->child.out_fd, &banner, 10000) ? banner.find("127.0.0.1:") : std::string::npos;
    if (at == std::string::npos) {
        *error = "no banner from " + argv[3] + ": " + banner;
        return false;
    }
    t->addr = loadgen::loopback(uint16_t(std::stoi(banner.substr(at + 10))));
    t->up = true;
    return true;
}

void stop_target(Target* t) {
    if (t->child.pid > 0) {
        remember_target(0, t->child.pid);
        signal_child(t->child, SIGTERM);
        wait_child(&t->child, 10000);
        // The forwarder's closing line: what it forwarded, and how much of it segmentation offload
        // could have joined.
        const std::string last = read_all(t->child.out_fd, 200);
        if (!last.empty()) std::fprintf(stderr, "%s", last.c_str());
        close_child(&t->child);
    }
    t->up = false;
}

// Long time-outs keep every game for the whole run; the highest relay rate never limits it. The
// generator's games each have an address of their own, so the limits per source stay on, except
// where the measured games make pair after pair from one address (`source_limits` false).
std::vector<std::string> server_argv(int max_waiting, int max_pairs, bool source_limits = true) {
    std::vector<std::string> argv = {program_under_test("ZAN_SERVER_EXE", ZAN_SERVER_EXE), "--listen",
                                     "127.0.0.1:0", "--max-waiting",
                                     std::to_string(max_waiting), "--max-pairs", std::to_string(max_pairs),
                                     "--wait-timeout", "1000000", "--pair-timeout", "1000000",
                                     "--relay-rate", "4294967295"};
    if (!source_limits) argv.push_back("--no-source-limits");
    return argv;
}

// Resident and peak resident memory of a process, in KiB, from /proc.
void memory_kib(pid_t pid, long* rss, long* hwm) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    *rss = *hwm = -1;
    while (std::getline(f, line)) {
        if (line.rfind("VmRSS:", 0) == 0) *rss = std::stol(line.substr(6));
        if (line.rfind("VmHWM:", 0) == 0) *hwm = std::stol(line.substr(6));
    }
}

// ---- requests

int udp_socket() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loadgen::loopback(0);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_request(int fd, const sockaddr_in& to, uint8_t type, uint32_t token, uint32_t build,
                  const char* code = nullptr) {
    uint8_t r[REQUEST_LEN] = {'Z', 'Q', 'R', 'P', type, 1};
    put32(r + AT_TOKEN, token);
    put32(r + AT_BUILD_LO, build);
    if (code) std::memcpy(r + AT_ROOM_CODE, code, std::strlen(code));
    std::memcpy(r + 52, "bench", 5);
    return sendto(fd, r, sizeof r, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == ssize_t(sizeof r);
}

// Waits for the reply of this type and token, passing over at most a few others. False on time-out.
bool await(int fd, uint8_t type, uint32_t token, uint8_t* buf, int cap) {
    for (int tries = 0; tries < 8; tries++) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, kReplyTimeoutMs) <= 0) return false;
        const ssize_t n = recv(fd, buf, size_t(cap), 0);
        if (n >= 12 && buf[4] == type && get32(buf + AT_TOKEN) == token) return true;
    }
    return false;
}

// A server whose tables of `size` entries are full but for what one round of requests needs.
struct FullServer {
    Target t;
    loadgen::Generator gen;
    int a = -1, b = -1;   // the measured games
    uint32_t next_token = 1;
    std::string error;
    bool ready = false;
};

bool fill(FullServer* s, int size) {
    if (!start_target(server_argv(size, size, false), &s->t, &s->error)) return false;
    if (!loadgen::open_generator(&s->gen, 1, &s->error)) return false;
    s->a = udp_socket();
    s->b = udp_socket();
    if (s->a < 0 || s->b < 0) {
        s->error = "no sockets";
        return false;
    }
    // One pair entry stays free for the measured rounds, and two waiting entries.
    const int pairs = size - 1;
    const double pairs_s = loadgen::setup_pairs(s->gen, s->t.addr, pairs, 0x40000000, 0x10000000, kWindow, 900, &s->error);
    if (pairs_s < 0) return false;
    const double wait_s = loadgen::fill_waiting(s->gen, s->t.addr, 2 * pairs, size - 2, 0x30000000, 0x20000000,
                                                kWindow, 900, &s->error);
    if (wait_s < 0) return false;
    std::fprintf(stderr, "bench_server: tables of %d: %d pairs in %.1f s, %d waiting games in %.1f s\n", size,
                 pairs, pairs_s, size - 2, wait_s);
    return true;
}

// One round of every request kind from two games A and B; returns the requests answered, or -1:
// A opens a room, B joins it (MATCHED to both), A asks again while paired (MATCHED), A leaves (no
// reply), B joins a room that does not exist (ERROR), A and B meet by quick match, B leaves.
int request_round(FullServer* s) {
    uint8_t buf[2048];
    const uint32_t ta = s->next_token++, tb = s->next_token++;
    const sockaddr_in& to = s->t.addr;
    if (!send_request(s->a, to, OPEN_ROOM, ta, kRoomBuild) || !await(s->a, WAITING, ta, buf, sizeof buf)) return -1;
    char code[8] = {};
    std::memcpy(code, buf + WAIT_AT_CODE, 6);
    if (!send_request(s->b, to, JOIN_ROOM, tb, kRoomBuild, code) || !await(s->b, MATCHED, tb, buf, sizeof buf) ||
        !await(s->a, MATCHED, ta, buf, sizeof buf))
        return -1;
    if (!send_request(s->a, to, QUICK_MATCH, ta, kRoomBuild) || !await(s->a, MATCHED, ta, buf, sizeof buf)) return -1;
    send_request(s->a, to, LEAVE, ta, kRoomBuild);
    if (!send_request(s->b, to, JOIN_ROOM, tb, kRoomBuild, "#") || !await(s->b, ERROR, tb, buf, sizeof buf)) return -1;
    const uint32_t tc = s->next_token++, td = s->next_token++;
    if (!send_request(s->a, to, QUICK_MATCH, tc, kMatchBuild) || !await(s->a, WAITING, tc, buf, sizeof buf) ||
        !send_request(s->b, to, QUICK_MATCH, td, kMatchBuild) || !await(s->b, MATCHED, td, buf, sizeof buf) ||
        !await(s->a, MATCHED, tc, buf, sizeof buf))
        return -1;
    send_request(s->b, to, LEAVE, td, kMatchBuild);
    return 6;
}

double gRequestRate256 = 0;

void BM_Requests(benchmark::State& state) {
    const int size = int(state.range(0));
    FullServer s;
    s.ready = fill(&s, size);
    if (!s.ready) {
        state.SkipWithError(s.error.c_str());
    } else {
        long rss = 0, hwm = 0;
        memory_kib(s.t.child.pid, &rss, &hwm);
        int64_t answered = 0;
        const auto t0 = Clock::now();
        for (auto _ : state) {
            const int n = request_round(&s);
            if (n < 0) {
                state.SkipWithError("a request went unanswered");
                break;
            }
            answered += n;
        }
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        const double rate = double(answered) / secs;
        state.counters["answered_per_s"] = rate;
        state.counters["rss_kib"] = double(rss);
        if (size == 256) gRequestRate256 = rate;
        add_row("requests answered per s, tables of " + std::to_string(size), fmt("%.0f", rate),
                size != 256 && gRequestRate256 > 0
                    ? "x" + fmt("%.2f", gRequestRate256 / rate) + " slower than at 256 (goal <= 1.2)"
                    : "");
        add_row("resident memory, tables of " + std::to_string(size) + " full",
                fmt("%.1f MiB", double(rss) / 1024), "peak " + fmt("%.1f MiB", double(hwm) / 1024));
    }
    if (s.a >= 0) close(s.a);
    if (s.b >= 0) close(s.b);
    loadgen::close_generator(&s.gen);
    stop_target(&s.t);
}

// ---- relay under load

struct Relays {
    int pairs = 0;
    Target server, forwarder;
    loadgen::Generator gen;
    std::string error;
    bool ready = false;
} gRelays;

void stop_relays() {
    stop_target(&gRelays.server);
    stop_target(&gRelays.forwarder);
    loadgen::close_generator(&gRelays.gen);
    gRelays.pairs = 0;
    gRelays.ready = false;
}

// Both relays for `pairs` pairs on the one core, the server's pairs made through the protocol.
bool relays_for(int pairs) {
    if (gRelays.pairs == pairs) return gRelays.ready;
    stop_relays();
    gRelays.pairs = pairs;
    Relays& r = gRelays;
    if (!loadgen::open_generator(&r.gen, kSenders, &r.error) ||
        !start_target({BENCH_FORWARDER_EXE, std::to_string(pairs), std::to_string(r.gen.port[0]),
                       std::to_string(r.gen.port[1])},
                      &r.forwarder, &r.error) ||
        !start_target(server_argv(kWindow + 2, pairs), &r.server, &r.error))
        return false;
    const double secs = loadgen::setup_pairs(r.gen, r.server.addr, pairs, 0x50000000, 0x10000000, kWindow, 900, &r.error);
    if (secs < 0) return false;
    std::fprintf(stderr, "bench_server: %d pairs made in %.2f s\n", pairs, secs);
    if (pairs == 100000) {
        add_row("time to make 100000 pairs (server on one core)", fmt("%.1f s", secs),
                fmt("%.0f pairs/s (goal < 60 s)", double(pairs) / secs));
    }
    r.ready = true;
    return true;
}

void BM_SetupPairs(benchmark::State& state) {
    for (auto _ : state) {
        stop_relays();
        const auto t0 = Clock::now();
        if (!relays_for(int(state.range(0)))) {
            state.SkipWithError(gRelays.error.c_str());
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Rounds of: at every offered load, the forwarder and then zan-server; a round's ratio is the
// server's peak over the forwarder's. The figure is the median ratio; the peaks are medians too.
void BM_RelayLoad(benchmark::State& state) {
    const int pairs = int(state.range(0));
    const int size = int(state.range(1));
    const std::vector<double> offered =
        gOpt.quick ? std::vector<double>{0} : std::vector<double>{250e3, 500e3, 1e6, 0};   // 0: flat out
    const int rounds = gOpt.quick ? 1 : 5;
    const double warmup = gOpt.quick ? 0.15 : 0.2, window = gOpt.quick ? 0.3 : 0.5;
    for (auto _ : state) {
        if (!relays_for(pairs)) {
            state.SkipWithError(gRelays.error.c_str());
            break;
        }
        const auto t0 = Clock::now();
        std::vector<double> ratios, fwd_peaks, srv_peaks;
        double max_offered = 0;
        uint64_t misdelivered = 0;
        for (int r = 0; r < rounds; r++) {
            double fwd_peak = 0, srv_peak = 0;
            for (double o : offered) {
                for (Target* t : {&gRelays.forwarder, &gRelays.server}) {
                    const loadgen::LoadResult res = loadgen::run_load(gRelays.gen, t->addr, pairs, size, o, warmup,
                                                                      window, gOpt.send_cpus);
                    misdelivered += res.misdelivered;
                    max_offered = std::max(max_offered, res.offered_per_s);
                    double& peak = t == &gRelays.forwarder ? fwd_peak : srv_peak;
                    peak = std::max(peak, res.delivered_per_s);
                }
            }
            fwd_peaks.push_back(fwd_peak);
            srv_peaks.push_back(srv_peak);
            ratios.push_back(fwd_peak > 0 ? srv_peak / fwd_peak : 0);
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        const double ratio = median(ratios), fwd = median(fwd_peaks), srv = median(srv_peaks);
        state.counters["server_per_s"] = srv;
        state.counters["forwarder_per_s"] = fwd;
        state.counters["ratio"] = ratio;
        state.counters["max_offered_per_s"] = max_offered;
        state.counters["misdelivered"] = double(misdelivered);
        std::string ratio_range = fmt("%.2f", *std::min_element(ratios.begin(), ratios.end())) + ".." +
                                  fmt("%.2f", *std::max_element(ratios.begin(), ratios.end()));
        add_row("relayed per s, " + std::to_string(pairs) + " pairs, " + std::to_string(size) + " B",
                fmt("%.0f", srv),
                "forwarder " + fmt("%.0f", fwd) + ", ratio " + fmt("%.2f", ratio) + " (" + ratio_range +
                    ", goal >= 0.9), offered up to " + fmt("%.0f", max_offered) +
                    (misdelivered ? ", MISDELIVERED " + std::to_string(misdelivered) : ""));
    }
}

BENCHMARK(BM_Requests)->Arg(256)->Arg(100000)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RelayLoad)->Args({1, 64})->Args({1, 1200})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_RelayLoad)->Args({1000, 64})->Args({1000, 1200})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SetupPairs)->Arg(100000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_RelayLoad)->Args({100000, 64})->Args({100000, 1200})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Takes this program's own options out of argv.
void parse_own_options(int* argc, char** argv) {
    int out = 1;
    for (int i = 1; i < *argc; i++) {
        const std::string a = argv[i];
        if (a == "--quick") gOpt.quick = true;
        else if (a.rfind("--cpu=", 0) == 0) gOpt.cpu = std::stoi(a.substr(6));
        else if (a.rfind("--gen-cpus=", 0) == 0) {
            int* cpu[] = {&gOpt.recv_cpu, &gOpt.send_cpus[0], &gOpt.send_cpus[1]};
            size_t at = 11;
            for (int* c : cpu) {
                if (at >= a.size()) break;
                *c = std::stoi(a.substr(at));
                const size_t comma = a.find(',', at);
                at = comma == std::string::npos ? a.size() : comma + 1;
            }
        } else argv[out++] = argv[i];
    }
    *argc = out;
    const int cpus = int(sysconf(_SC_NPROCESSORS_ONLN));
    if (gOpt.cpu < 0) gOpt.cpu = cpus - 1;
    if (gOpt.recv_cpu < 0) gOpt.recv_cpu = std::max(0, cpus - 2);
    if (gOpt.send_cpus[0] < 0) gOpt.send_cpus[0] = std::max(0, cpus - 3);
    if (gOpt.send_cpus[1] < 0) gOpt.send_cpus[1] = std::max(0, cpus - 4);
}

}  // namespace

int main(int argc, char** argv) {
    parse_own_options(&argc, argv);
    std::signal(SIGINT, on_stop);
    std::signal(SIGTERM, on_stop);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    loadgen::pin_thread(gOpt.recv_cpu);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    stop_relays();
    std::printf("\nzan-server against bench_forwarder (relays on CPU %d; generator: receiver on %d, senders on %d and %d%s)\n",
                gOpt.cpu, gOpt.recv_cpu, gOpt.send_cpus[0], gOpt.send_cpus[1], gOpt.quick ? "; quick run" : "");
    size_t w = 0;
    for (const Row& r : gRows) w = std::max(w, r.what.size());
    for (const Row& r : gRows) std::printf("  %-*s  %12s  %s\n", int(w), r.what.c_str(), r.figure.c_str(), r.reference.c_str());
    return 0;
}
