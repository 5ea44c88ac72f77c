// The metrics listener under attack: the built zan-server with --metrics, a monitor's GET /healthz
// and a game's probe datagram timed, first with nobody else on the listener (the reference) and then
// under 200 slowloris connections from 200 addresses together with a flood of 10,000 new connections
// a second that send nothing. Each figure is printed as the ratio to its reference beside the
// absolute numbers, all from the same run.
//
//   bench_metrics [--probes N] [--flood PER_SECOND] [--slowloris N]
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "metrics_siege.h"
#include "process.h"
#include "udp_socket.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
    int answered = 0;   // health checks answered 200 within 1 s
    int probes = 0;
    double median_s = 0, max_s = 0;
    int udp_answered = 0;   // probe datagrams answered within 1 s
    double udp_median_s = 0;
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The 12-byte probe of another protocol version: the server answers it with an ERROR.
std::vector<uint8_t> version_probe(uint32_t token) {
    std::vector<uint8_t> p = {'Z', 'Q', 'R', 'P', 1, 2, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 4; i++) p[8 + size_t(i)] = uint8_t(token >> (8 * i));
    return p;
}

Figures measure(uint16_t metrics_port, uint16_t udp_port, int probes) {
    Figures f;
    f.probes = probes;
    UdpSocket game(AF_INET, 0x7F000001);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(udp_port);
    std::vector<double> waits, udp_waits;
    for (int i = 0; i < probes; i++) {
        const HealthProbe h = probe_health(metrics_port, 1000);
        f.answered += h.ok ? 1 : 0;
        waits.push_back(h.seconds);
        f.max_s = std::max(f.max_s, h.seconds);
        const auto start = Clock::now();
        game.send_to(version_probe(uint32_t(i)), reinterpret_cast<sockaddr*>(&to), sizeof to);
        std::vector<uint8_t> r;
        if (game.receive(&r, 1000)) {
            f.udp_answered++;
            udp_waits.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        }
        usleep(200000);
    }
    f.median_s = median(waits);
    f.udp_median_s = median(udp_waits);
    return f;
}

int arg_int(int argc, char** argv, const char* name, int fallback) {
    for (int i = 1; i + 1 < argc; i++) {
        if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
    }
    return fallback;
}

}   // namespace

int main(int argc, char** argv) {
    const int probes = arg_int(argc, argv, "--probes", 15);
    const int flood = arg_int(argc, argv, "--flood", 10000);
    const int slowloris = arg_int(argc, argv, "--slowloris", 200);
    Child server;
    const std::string exe = program_under_test("ZAN_SERVER_EXE", ZAN_SERVER_EXE);
    if (!start_child({exe, "--listen", "127.0.0.1:0", "--metrics", "127.0.0.1:0"}, &server)) {
        std::fprintf(stderr, "bench_metrics: cannot start %s\n", exe.c_str());
        return 1;
    }
    std::string banner, metrics_line;
    std::smatch m1, m2;
    static const std::regex udp(R"(zan-server: listening on 127\.0\.0\.1:(\d+) .*)");
    static const std::regex http(R"(zan-server: metrics on http://127\.0\.0\.1:(\d+)/metrics)");
    if (!read_line(server.out_fd, &banner, 10000) || !std::regex_match(banner, m1, udp) ||
        !read_line(server.out_fd, &metrics_line, 10000) || !std::regex_match(metrics_line, m2, http)) {
        std::fprintf(stderr, "bench_metrics: no banner from the server\n");
        close_child(&server);
        return 1;
    }
    const uint16_t udp_port = uint16_t(std::stoi(m1[1])), metrics_port = uint16_t(std::stoi(m2[1]));

    const Figures quiet = measure(metrics_port, udp_port, probes);
    SiegePlan plan;
    plan.port = metrics_port;
    plan.slowloris = slowloris;
    plan.flood_per_second = flood;
    Figures attacked;
    SiegeCounts counts{};
    double siege_s = 0;
    {
        Siege siege(plan);
        for (int i = 0; i < 200 && siege.slowloris_open() < slowloris; i++) usleep(10000);
        usleep(1000000);
        const auto start = Clock::now();
        attacked = measure(metrics_port, udp_port, probes);
        siege_s = std::chrono::duration<double>(Clock::now() - start).count() + 1.0;
        counts = siege.counts();
    }
    signal_child(server, SIGTERM);
    wait_child(&server, 10000);
    close_child(&server);

    std::printf("Health checks answered 200 within 1 s, and their wait (quiet listener / %d slowloris and a flood):\n",
                slowloris);
    std::printf("  answered      %2d of %d / %2d of %d\n", quiet.answered, quiet.probes, attacked.answered,
                attacked.probes);
    std::printf("  median wait   %.2f ms / %.2f ms (ratio %.2f)\n", quiet.median_s * 1e3, attacked.median_s * 1e3,
                quiet.median_s > 0 ? attacked.median_s / quiet.median_s : 0);
    std::printf("  longest wait  %.2f ms / %.2f ms (ratio %.2f)\n", quiet.max_s * 1e3, attacked.max_s * 1e3,
                quiet.max_s > 0 ? attacked.max_s / quiet.max_s : 0);
    std::printf("Game probes answered within 1 s: %d / %d; median wait %.3f ms / %.3f ms (ratio %.2f)\n",
                quiet.udp_answered, attacked.udp_answered, quiet.udp_median_s * 1e3, attacked.udp_median_s * 1e3,
                quiet.udp_median_s > 0 ? attacked.udp_median_s / quiet.udp_median_s : 0);
    std::printf(
        "The attack: %llu slowloris connections opened (%d kept open), %llu flood connections in %.1f s "
        "(%.0f a second, %d asked for)\n",
        (unsigned long long)counts.slowloris_opened, slowloris, (unsigned long long)counts.flood_opened, siege_s,
        double(counts.flood_opened) / siege_s, flood);
    return attacked.answered == attacked.probes ? 0 : 1;
}
