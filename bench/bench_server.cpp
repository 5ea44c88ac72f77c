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
// relays' core), --gen-cpus=R,S1,S2 (the generator's receiver and senders), --clients=N (request
// clients in flight, 32). It ends with its table.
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
    int clients = 32;   // request clients in flight at once
} gOpt;

constexpr int kWindow = 512;   // requests in flight while tables are filled
constexpr int kSenders = 2;    // the generator's sockets and sender threads under load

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

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "lowest..highest" of the rounds' ratios.
std::string range_of(const std::vector<double>& v) {
    if (v.empty()) return "";
    return fmt("%.2f", *std::min_element(v.begin(), v.end())) + ".." +
           fmt("%.2f", *std::max_element(v.begin(), v.end()));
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
// where the measured games make pair after pair from one address (`source_limits` false). The
// tables are filled to the last entries, where the default --cookies pressure would answer every
// request with a COOKIE, which the generator does not repeat: --cookies never (bench_limits
// measures what a cookie's check costs).
std::vector<std::string> server_argv(int max_waiting, int max_pairs, bool source_limits = true) {
    std::vector<std::string> argv = {program_under_test("ZAN_SERVER_EXE", ZAN_SERVER_EXE),
                                     "--listen",
                                     "127.0.0.1:0",
                                     "--max-waiting",
                                     std::to_string(max_waiting),
                                     "--max-pairs",
                                     std::to_string(max_pairs),
                                     "--wait-timeout",
                                     "1000000",
                                     "--pair-timeout",
                                     "1000000",
                                     "--relay-rate",
                                     "4294967295",
                                     "--cookies",
                                     "never"};
    if (!source_limits) argv.push_back("--no-source-limits");
    return argv;
}

// The processor time a process has had so far, in nanoseconds (/proc/<pid>/schedstat).
uint64_t cpu_ns(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/schedstat");
    unsigned long long ns = 0;
    f >> ns;
    return ns;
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

// A server whose tables of `size` entries are full but for what the measured clients need (two
// waiting entries each at most, as B's quick match needs an entry of its own before it meets A's,
// and one pair), pinned to the relays' core.
struct FullServer {
    int size = 0;
    int first_game = 0;   // its games: pairs, then waiting games, then the measured clients
    Target t;
    std::string error;
    bool ready = false;
};

bool fill(FullServer* s, const loadgen::Generator& gen, int size, int first_game) {
    s->size = size;
    s->first_game = first_game;
    if (!start_target(server_argv(size, size, false), &s->t, &s->error)) return false;
    const int pairs = size - gOpt.clients, waiting = size - 2 * gOpt.clients;
    const double pairs_s = loadgen::setup_pairs(gen, s->t.addr, pairs, 0x40000000, 0x10000000, kWindow, 900, &s->error);
    if (pairs_s < 0) return false;
    const double wait_s = loadgen::fill_waiting(gen, s->t.addr, first_game + 2 * pairs, waiting, 0x30000000, 0x20000000,
                                                kWindow, 900, &s->error);
    if (wait_s < 0) return false;
    std::fprintf(stderr, "bench_server: tables of %d: %d pairs in %.1f s, %d waiting games in %.1f s\n", size, pairs,
                 pairs_s, waiting, wait_s);
    return true;
}

int client_games(const FullServer& s) {
    return s.first_game + 2 * (s.size - gOpt.clients) + (s.size - 2 * gOpt.clients);
}

// Both full servers, 256 and 100,000 entries, measured in turn, several rounds: a round's ratio is
// the rate at 256 over the rate at 100,000. The figures are the medians.
void BM_Requests(benchmark::State& state) {
    const int rounds = gOpt.quick ? 1 : 5;
    const double seconds = gOpt.quick ? 0.5 : 1.5;
    for (auto _ : state) {
        loadgen::Generator gen;
        FullServer small, large;
        std::string error;
        // Fillers must not share addresses with the setup of pairs: each server its own game range.
        const bool ok =
            loadgen::open_generator(&gen, 2, &error) && fill(&large, gen, 100000, 0) && fill(&small, gen, 256, 350000);
        if (!ok) {
            state.SkipWithError((error + large.error + small.error).c_str());
        } else {
            // Per round and server: requests answered per second, and the server's own processor time
            // per request answered. The clients may be what limits the rate; the time per request is
            // the server's cost whatever the rate.
            std::vector<double> at_small, at_large, ratios, us_small, us_large, cost_ratios;
            uint32_t token = 0x60000000;
            uint64_t resent = 0, refused = 0;
            for (int r = 0; r < rounds; r++) {
                for (FullServer* fs : {&small, &large}) {
                    const uint64_t cpu0 = cpu_ns(fs->t.child.pid);
                    const loadgen::RequestLoad l = loadgen::request_load(gen, fs->t.addr, client_games(*fs),
                                                                         gOpt.clients, 0x50000000, token, seconds);
                    const uint64_t cpu1 = cpu_ns(fs->t.child.pid);
                    token += 0x01000000;
                    resent += l.resent;
                    refused += l.refused;
                    (fs == &small ? at_small : at_large).push_back(double(l.answered) / l.seconds);
                    (fs == &small ? us_small : us_large)
                        .push_back(l.answered > 0 ? double(cpu1 - cpu0) / 1000 / double(l.answered) : 0);
                }
                ratios.push_back(at_large.back() > 0 ? at_small.back() / at_large.back() : 0);
                cost_ratios.push_back(us_small.back() > 0 ? us_large.back() / us_small.back() : 0);
            }
            long rss_small = 0, hwm_small = 0, rss_large = 0, hwm_large = 0;
            memory_kib(small.t.child.pid, &rss_small, &hwm_small);
            memory_kib(large.t.child.pid, &rss_large, &hwm_large);
            const double rs = median(at_small), rl = median(at_large), ratio = median(ratios);
            const double cs = median(us_small), cl = median(us_large), cost_ratio = median(cost_ratios);
            state.counters["answered_per_s_256"] = rs;
            state.counters["answered_per_s_100000"] = rl;
            state.counters["ratio"] = ratio;
            state.counters["server_us_per_request_256"] = cs;
            state.counters["server_us_per_request_100000"] = cl;
            state.counters["resent"] = double(resent);
            state.counters["refused"] = double(refused);
            add_row("requests answered per s, tables of 256", fmt("%.0f", rs),
                    std::to_string(gOpt.clients) + " clients in flight; server " + fmt("%.2f", cs) +
                        " us per request, so " + fmt("%.0f", 1e6 / cs) + " per s at full load");
            add_row("requests answered per s, tables of 100000", fmt("%.0f", rl),
                    "256's rate over this " + fmt("%.2f", ratio) + " (" + range_of(ratios) + "); server " +
                        fmt("%.2f", cl) + " us per request, " + fmt("%.2f", cost_ratio) + " of 256's (" +
                        range_of(cost_ratios) + ", goal <= 1.2)");
            add_row("resident memory, tables of 256 full", fmt("%.1f MiB", double(rss_small) / 1024),
                    "peak " + fmt("%.1f MiB", double(hwm_small) / 1024));
            add_row("resident memory, tables of 100000 full", fmt("%.1f MiB", double(rss_large) / 1024),
                    "peak " + fmt("%.1f MiB", double(hwm_large) / 1024));
        }
        stop_target(&small.t);
        stop_target(&large.t);
        loadgen::close_generator(&gen);
    }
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
    const double secs =
        loadgen::setup_pairs(r.gen, r.server.addr, pairs, 0x50000000, 0x10000000, kWindow, 900, &r.error);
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
                    const loadgen::LoadResult res =
                        loadgen::run_load(gRelays.gen, t->addr, pairs, size, o, warmup, window, gOpt.send_cpus);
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
        const std::string ratio_range = range_of(ratios);
        add_row("relayed per s, " + std::to_string(pairs) + " pairs, " + std::to_string(size) + " B", fmt("%.0f", srv),
                "forwarder " + fmt("%.0f", fwd) + ", ratio " + fmt("%.2f", ratio) + " (" + ratio_range +
                    ", goal >= 0.9), offered up to " + fmt("%.0f", max_offered) +
                    (misdelivered ? ", MISDELIVERED " + std::to_string(misdelivered) : ""));
    }
}

BENCHMARK(BM_Requests)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_RelayLoad)->Args({1, 64})->Args({1, 1200})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_RelayLoad)->Args({1000, 64})->Args({1000, 1200})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SetupPairs)->Arg(100000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_RelayLoad)
    ->Args({100000, 64})
    ->Args({100000, 1200})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// Takes this program's own options out of argv.
void parse_own_options(int* argc, char** argv) {
    int out = 1;
    for (int i = 1; i < *argc; i++) {
        const std::string a = argv[i];
        if (a == "--quick") gOpt.quick = true;
        else if (a.rfind("--clients=", 0) == 0) gOpt.clients = std::max(1, std::min(1000, std::stoi(a.substr(10))));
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

}   // namespace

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
    std::printf(
        "\nzan-server against bench_forwarder (relays on CPU %d; generator: receiver on %d, senders on %d and %d%s)\n",
        gOpt.cpu, gOpt.recv_cpu, gOpt.send_cpus[0], gOpt.send_cpus[1], gOpt.quick ? "; quick run" : "");
    size_t w = 0;
    for (const Row& r : gRows) w = std::max(w, r.what.size());
    for (const Row& r : gRows)
        std::printf("  %-*s  %12s  %s\n", int(w), r.what.c_str(), r.figure.c_str(), r.reference.c_str());
    return 0;
}
