// bench_scaling: what a fleet of 4 instances on 4 cores of one host does against one instance on one
// core, under the same two loads, measured in the same run, round after round:
//   - relay: pairs made through the protocol at the instance that their quick matches go to, relaying
//     at a fixed offered rate per instance (well above what one core relays), delivered per second;
//   - requests: the closed loop of every request kind (open, join, repeat, leave, join of a missing
//     room, quick match), answered per second, each client at one instance: rooms it opens there,
//     quick-match builds that the directory sends there, missing codes in its slots.
// Each server runs pinned to a core of its own (taskset); each instance has a load generator of its
// own (one receiver and `--senders` sender threads, each pinned to a core of the generator's list).
// The figure is the ratio of the 4 instances' summed throughput to the one instance's, the median of
// the rounds, with the absolute rates beside it. Loopback only; every wait is bounded; the servers
// started here are ended by their process ids.
//   bench_scaling [--cpus=A,B,C,D] [--gen-cpus=LIST] [--senders=S] [--pairs=P] [--size=BYTES]
//                 [--offered=PER_S] [--clients=C] [--seconds=T] [--rounds=R]
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "directory.h"
#include "loadgen.h"
#include "process.h"
#include "protocol/slots.h"

namespace {

constexpr int kFleet = 4;      // instances of the fleet under test
constexpr int kWindow = 512;   // pair requests in flight while pairs are made
constexpr uint32_t kPairBuilds = 0x40000000, kRoomBuilds = 0x50000000, kMatchBuilds = 0x60000000;

struct Options {
    std::vector<int> cpus;       // the servers' cores: the one instance on the first
    std::vector<int> gen_cpus;   // the generators' threads, in turn
    int senders = 1;             // sender threads of each instance's generator
    int pairs = 1000;            // relayed pairs at each instance
    int size = 64;               // bytes of a relayed datagram
    double offered = 600000;     // datagrams a second offered to each instance
    int clients = 64;            // request clients at each instance
    double seconds = 1.0;        // each measured window
    int rounds = 4;
} gOpt;

std::vector<int> parse_list(const std::string& s) {
    std::vector<int> v;
    size_t at = 0;
    for (int i = 0; i < 64 && at < s.size(); i++) {
        v.push_back(std::stoi(s.substr(at)));
        const size_t comma = s.find(',', at);
        at = comma == std::string::npos ? s.size() : comma + 1;
    }
    return v;
}

bool parse_options(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto value = [&](const char* name) {
            return a.rfind(name, 0) == 0 ? a.substr(std::strlen(name)) : std::string();
        };
        if (!value("--cpus=").empty()) gOpt.cpus = parse_list(value("--cpus="));
        else if (!value("--gen-cpus=").empty()) gOpt.gen_cpus = parse_list(value("--gen-cpus="));
        else if (!value("--senders=").empty())
            gOpt.senders = std::clamp(std::stoi(value("--senders=")), 1, loadgen::MAX_SOCKETS);
        else if (!value("--pairs=").empty()) gOpt.pairs = std::clamp(std::stoi(value("--pairs=")), 1, 20000);
        else if (!value("--size=").empty()) gOpt.size = std::clamp(std::stoi(value("--size=")), 16, 1200);
        else if (!value("--offered=").empty()) gOpt.offered = std::max(0.0, std::stod(value("--offered=")));
        else if (!value("--clients=").empty()) gOpt.clients = std::clamp(std::stoi(value("--clients=")), 1, 1000);
        else if (!value("--seconds=").empty()) gOpt.seconds = std::clamp(std::stod(value("--seconds=")), 0.2, 30.0);
        else if (!value("--rounds=").empty()) gOpt.rounds = std::clamp(std::stoi(value("--rounds=")), 1, 20);
        else {
            std::fprintf(stderr, "bench_scaling: unknown option %s\n", a.c_str());
            return false;
        }
    }
    const int n = int(sysconf(_SC_NPROCESSORS_ONLN));
    if (gOpt.cpus.empty()) {
        for (int k = 0; k < kFleet; k++) gOpt.cpus.push_back(std::max(0, n - kFleet + k));
    }
    if (int(gOpt.cpus.size()) < kFleet) {
        std::fprintf(stderr, "bench_scaling: --cpus needs %d cores\n", kFleet);
        return false;
    }
    if (gOpt.gen_cpus.empty()) {
        for (int c = 0; c < n - kFleet; c++) gOpt.gen_cpus.push_back(c);
    }
    return true;
}

// The servers started here, so that a stop signal ends them too (by their process ids).
constexpr int kServers = 2 * kFleet;
volatile sig_atomic_t gPid[kServers];

void on_stop(int sig) {
    for (int i = 0; i < kServers; i++) {
        if (gPid[i] > 0) kill(pid_t(gPid[i]), SIGTERM);
    }
    _exit(128 + sig);
}

struct Server {
    Child child;
    sockaddr_in addr{};
};

// Instance k of n, pinned to `cpu`, on a port of 127.0.0.1 that the system picks. Long time-outs
// keep every game for the whole run, and the relay's rate cap never limits it; the generator's games
// make request after request from one address, so the limits per source are off. The tables have
// twice the room the run needs, so that their pressure never asks for address cookies.
bool start_server(int slot, int k, int n, int cpu, Server* s, std::string* error) {
    const std::vector<std::string> argv =
        {"taskset",           "-c",
         std::to_string(cpu), program_under_test("ZAN_SERVER_EXE", ZAN_SERVER_EXE),
         "--listen",          "127.0.0.1:0",
         "--instance",        std::to_string(k) + "/" + std::to_string(n),
         "--max-waiting",     std::to_string(2 * (gOpt.pairs + 4 * gOpt.clients) + kWindow),
         "--max-pairs",       std::to_string(2 * (gOpt.pairs + 2 * gOpt.clients)),
         "--wait-timeout",    "1000000",
         "--pair-timeout",    "1000000",
         "--relay-rate",      "4294967295",
         "--no-source-limits"};
    if (!start_child(argv, &s->child)) {
        *error = "cannot start zan-server";
        return false;
    }
    gPid[slot] = s->child.pid;
    std::string banner;
    const size_t at = read_line(s->child.out_fd, &banner, 10000) ? banner.find("127.0.0.1:") : std::string::npos;
    if (at == std::string::npos) {
        *error = "no banner from zan-server: " + banner;
        return false;
    }
    s->addr = loadgen::loopback(uint16_t(std::stoi(banner.substr(at + 10))));
    return true;
}

void stop_server(int slot, Server* s) {
    if (s->child.pid <= 0) return;
    gPid[slot] = 0;
    signal_child(s->child, SIGTERM);
    wait_child(&s->child, 10000);
    close_child(&s->child);
}

// What the directory of a fleet of n sends to instance k: builds whose quick matches (one bucket,
// first attempt) go to its slots, and a code in its slots that no room of this run holds.
struct Routes {
    std::vector<uint32_t> pair_builds, match_builds;
    char missing_code[8] = {};
};

void routes_for(int k, int n, Routes* r) {
    auto owned = [&](uint32_t build) {
        return int(zan::protocol::slot_owner(zan::client::quick_match_slot(build, 0, 0, 0), uint32_t(n))) == k;
    };
    // Builds of each kind at each instance never repeat across instances: each search starts where
    // the instance's own range starts.
    const uint32_t spread = 0x01000000u * uint32_t(k);
    for (uint32_t b = kPairBuilds + spread;
         int(r->pair_builds.size()) < gOpt.pairs && b < kPairBuilds + spread + 0x00ffffffu; b++) {
        if (owned(b)) r->pair_builds.push_back(b);
    }
    for (uint32_t b = kMatchBuilds + spread;
         int(r->match_builds.size()) < gOpt.clients && b < kMatchBuilds + spread + 0x00ffffffu; b++) {
        if (owned(b)) r->match_builds.push_back(b);
    }
    // The missing room: the slot's first two characters and four that the run's few open rooms are
    // most unlikely to hold.
    const uint32_t slot = zan::protocol::slot_first(uint32_t(k), uint32_t(n));
    r->missing_code[0] = zan::protocol::CODE_ALPHABET[slot / 32];
    r->missing_code[1] = zan::protocol::CODE_ALPHABET[slot % 32];
    for (int i = 2; i < 6; i++) r->missing_code[i] = zan::protocol::CODE_ALPHABET[31];
}

// One instance's share of the run: its server, its generator, what its directory sends there.
struct Lane {
    Server* server = nullptr;
    loadgen::Generator gen;
    Routes routes;
    int cpus[loadgen::MAX_SOCKETS] = {-1, -1, -1, -1};   // its senders
    int recv_cpu = -1;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Figures {
    double offered = 0, relayed = 0, answered = 0;
    uint64_t misdelivered = 0, resent = 0, refused = 0;
};

// The relay load on every lane at once, each lane's receiver on a thread of its own: the summed
// deliveries per second.
void relay_round(std::vector<Lane>& lanes, Figures* f) {
    std::vector<loadgen::LoadResult> res(lanes.size());
    std::vector<std::thread> t;
    for (size_t i = 0; i < lanes.size(); i++) {
        t.emplace_back([&, i] {
            loadgen::pin_thread(lanes[i].recv_cpu);
            res[i] = loadgen::run_load(lanes[i].gen, lanes[i].server->addr, gOpt.pairs, gOpt.size, gOpt.offered, 0.3,
                                       gOpt.seconds, lanes[i].cpus);
        });
    }
    for (std::thread& x : t) x.join();
    for (const loadgen::LoadResult& r : res) {
        f->offered += r.offered_per_s;
        f->relayed += r.delivered_per_s;
        f->misdelivered += r.misdelivered;
    }
}

// The request load on every lane at once: the summed answers per second.
void request_round(std::vector<Lane>& lanes, uint32_t token, Figures* f) {
    std::vector<loadgen::RequestLoad> res(lanes.size());
    std::vector<std::thread> t;
    for (size_t i = 0; i < lanes.size(); i++) {
        t.emplace_back([&, i] {
            loadgen::pin_thread(lanes[i].recv_cpu);
            loadgen::Routed routed;
            routed.match_builds = lanes[i].routes.match_builds.data();
            routed.missing_code = lanes[i].routes.missing_code;
            res[i] = loadgen::request_load(lanes[i].gen, lanes[i].server->addr, 2 * gOpt.pairs, gOpt.clients,
                                           kRoomBuilds + 0x01000000u * uint32_t(i), token, gOpt.seconds, routed);
        });
    }
    for (std::thread& x : t) x.join();
    for (const loadgen::RequestLoad& r : res) {
        f->answered += r.seconds > 0 ? double(r.answered) / r.seconds : 0;
        f->resent += r.resent;
        f->refused += r.refused;
    }
}

int run() {
    std::string error;
    // The one instance runs on each of the fleet's cores in turn, round after round, so that a core
    // that others load more than the rest weighs on both sides alike: one such server a core.
    Server one[kFleet], fleet[kFleet];
    std::vector<Lane> single(kFleet), many(kFleet);
    size_t next_cpu = 0;
    auto take_cpu = [&] { return gOpt.gen_cpus.empty() ? -1 : gOpt.gen_cpus[next_cpu++ % gOpt.gen_cpus.size()]; };
    // The lanes of the fleet take the generator's cores first; the one instance's lane has the same
    // cores as the fleet's first lane, so that both measure the same generator.
    for (Lane& l : many) {
        l.recv_cpu = take_cpu();
        for (int s = 0; s < gOpt.senders; s++) l.cpus[s] = take_cpu();
    }
    bool ok = true;
    for (int k = 0; ok && k < kFleet; k++) {
        Lane& s = single[size_t(k)];
        s.recv_cpu = many[size_t(k)].recv_cpu;
        std::copy(many[size_t(k)].cpus, many[size_t(k)].cpus + loadgen::MAX_SOCKETS, s.cpus);
        s.server = &one[k];
        many[size_t(k)].server = &fleet[k];
        routes_for(0, 1, &s.routes);
        routes_for(k, kFleet, &many[size_t(k)].routes);
        ok = start_server(k, 0, 1, gOpt.cpus[size_t(k)], &one[k], &error) &&
             start_server(kFleet + k, k, kFleet, gOpt.cpus[size_t(k)], &fleet[k], &error);
    }
    std::vector<Lane*> lanes;
    for (int k = 0; k < kFleet; k++) lanes.insert(lanes.end(), {&single[size_t(k)], &many[size_t(k)]});
    for (Lane* l : lanes) {
        if (!ok) break;
        ok = int(l->routes.pair_builds.size()) == gOpt.pairs && int(l->routes.match_builds.size()) == gOpt.clients;
        if (!ok) error = "too few builds route to an instance";
        ok = ok && loadgen::open_generator(&l->gen, gOpt.senders, &error) &&
             loadgen::setup_pairs(l->gen, l->server->addr, gOpt.pairs, 0, 0x10000000, kWindow, 120, &error,
                                  l->routes.pair_builds.data()) >= 0;
    }
    if (!ok) std::fprintf(stderr, "bench_scaling: %s\n", error.c_str());
    std::vector<double> offered1, offered4, relay1, relay4, req1, req4, relay_ratio, req_ratio;
    Figures total;
    uint32_t token = 0x20000000;
    for (int r = 0; ok && r < gOpt.rounds; r++) {
        Figures a, b;
        std::vector<Lane> alone(1);
        alone[0] = single[size_t(r % kFleet)];
        relay_round(alone, &a);
        relay_round(many, &b);
        request_round(alone, token, &a);
        token += 0x01000000;
        request_round(many, token, &b);
        token += 0x01000000;
        relay1.push_back(a.relayed);
        relay4.push_back(b.relayed);
        req1.push_back(a.answered);
        req4.push_back(b.answered);
        relay_ratio.push_back(a.relayed > 0 ? b.relayed / a.relayed : 0);
        req_ratio.push_back(a.answered > 0 ? b.answered / a.answered : 0);
        total.misdelivered += a.misdelivered + b.misdelivered;
        total.resent += a.resent + b.resent;
        total.refused += a.refused + b.refused;
        offered1.push_back(a.offered);
        offered4.push_back(b.offered);
        std::fprintf(
            stderr,
            "bench_scaling: round %d (one instance on core %d): relayed %.0f vs %.0f (%.2f; offered %.0f vs %.0f), "
            "answered %.0f vs %.0f (%.2f)\n",
            r + 1, gOpt.cpus[size_t(r % kFleet)], b.relayed, a.relayed, relay_ratio.back(), b.offered, a.offered,
            b.answered, a.answered, req_ratio.back());
    }
    for (int k = 0; k < kFleet; k++) {
        stop_server(k, &one[k]);
        stop_server(kFleet + k, &fleet[k]);
    }
    for (Lane* l : lanes) loadgen::close_generator(&l->gen);
    if (!ok) return 1;
    auto range = [](const std::vector<double>& v) {
        char b[64];
        std::snprintf(b, sizeof b, "%.2f..%.2f", *std::min_element(v.begin(), v.end()),
                      *std::max_element(v.begin(), v.end()));
        return std::string(b);
    };
    std::string gen;
    for (const Lane& l : many) {
        gen += " " + std::to_string(l.recv_cpu);
        for (int s = 0; s < gOpt.senders; s++) gen += "," + std::to_string(l.cpus[s]);
    }
    std::printf(
        "\n4 instances on cores %d,%d,%d,%d against 1 on each of them in turn; generator lanes (receiver,senders):%s\n",
        gOpt.cpus[0], gOpt.cpus[1], gOpt.cpus[2], gOpt.cpus[3], gen.c_str());
    std::printf(
        "  relay, %d pairs an instance, %d B, offered %.0f/s an instance (sent %.0f/s and %.0f/s): 4 instances %.0f/s, "
        "1 instance %.0f/s, ratio %.2f (%s, goal >= 3.6)%s\n",
        gOpt.pairs, gOpt.size, gOpt.offered, median(offered4), median(offered1), median(relay4), median(relay1),
        median(relay_ratio), range(relay_ratio).c_str(),
        total.misdelivered ? (", MISDELIVERED " + std::to_string(total.misdelivered)).c_str() : "");
    std::printf(
        "  requests, %d clients an instance: 4 instances %.0f/s, 1 instance %.0f/s, ratio %.2f (%s, goal >= 3.6); "
        "resent %llu, refused %llu\n",
        gOpt.clients, median(req4), median(req1), median(req_ratio), range(req_ratio).c_str(),
        static_cast<unsigned long long>(total.resent), static_cast<unsigned long long>(total.refused));
    return 0;
}

}   // namespace

int main(int argc, char** argv) {
    if (!parse_options(argc, argv)) return 2;
    std::signal(SIGINT, on_stop);
    std::signal(SIGTERM, on_stop);
    return run();
}
