// What forged requests draw out of zan-server, under each --cookies mode: for one second, version
// probes (12 bytes) and QUICK_MATCHes (160 bytes) forged from a raw socket with source addresses
// spread over 65,536 victims in 127.0.0.0/8, as fast as one thread sends them. The server's own
// counters (/metrics, before and after) give what it sent: ERRORs, COOKIEs, WAITINGs and MATCHEDs.
// Reported: the datagrams and bytes in, the bytes out, and their ratio, the reflection factor, per
// mode and kind; and the pairs the forged requests made. Needs a raw socket (root); says so and exits
// 0 otherwise.
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "forger.h"
#include "metrics_siege.h"
#include "process.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Out {
    double errors, cookies, waiting, pairs;
};

Out counters(uint16_t port) {
    const std::string t = metrics_text_of(port, 2000);
    auto value = [&](const std::string& series) { return double(metric_value(t, series)); };
    Out o{};
    for (const char* code : {"no_room", "other_build", "full", "bad_request", "no_manifest"}) {
        o.errors += value(std::string("zan_refused_total{code=\"") + code + "\"}");
    }
    o.cookies = value("zan_cookies_sent_total");
    o.waiting = value("zan_waiting_entries{kind=\"quick_match\"}");
    o.pairs = value("zan_pairs_made_total");
    return o;
}

std::vector<uint8_t> probe(uint32_t token) {
    std::vector<uint8_t> p = {'Z', 'Q', 'R', 'P', 1, 2, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 4; i++) p[8 + size_t(i)] = uint8_t(token >> (8 * i));
    return p;
}

std::vector<uint8_t> quick_match(uint32_t token) {
    std::vector<uint8_t> r(160, 0);
    const uint8_t head[8] = {'Z', 'Q', 'R', 'P', 3, 1, 0, 0};
    std::memcpy(r.data(), head, sizeof head);
    for (int i = 0; i < 4; i++) r[8 + size_t(i)] = uint8_t(token >> (8 * i));
    r[12] = 7;   // build 7
    return r;
}

}   // namespace

int main() {
    const Forger forger;
    if (!forger.ready()) {
        std::printf("bench_reflection: no raw socket (needs CAP_NET_RAW): nothing measured\n");
        return 0;
    }
    const std::string exe = program_under_test("ZAN_SERVER_EXE", ZAN_SERVER_EXE);
    std::printf(
        "Forged requests for 1 s from 65,536 victim addresses: bytes out per byte in (the reflection factor)\n");
    for (const char* mode : {"never", "pressure", "always"}) {
        for (const bool probes : {true, false}) {
            Child server;
            if (!start_child({exe, "--listen", "127.0.0.1:0", "--metrics", "127.0.0.1:0", "--cookies", mode,
                              "--max-waiting", "100000", "--max-pairs", "100000"},
                             &server)) {
                return 1;
            }
            std::string banner, metrics;
            std::smatch m1, m2;
            if (!read_line(server.out_fd, &banner, 10000) ||
                !std::regex_search(banner, m1, std::regex(R"(127\.0\.0\.1:(\d+))")) ||
                !read_line(server.out_fd, &metrics, 10000) ||
                !std::regex_search(metrics, m2, std::regex(R"(127\.0\.0\.1:(\d+))"))) {
                close_child(&server);
                return 1;
            }
            const uint16_t port = uint16_t(std::stoi(m1[1])), mport = uint16_t(std::stoi(m2[1]));
            const Out before = counters(mport);
            const auto start = Clock::now();
            uint64_t sent = 0, bytes_in = 0;
            for (uint32_t i = 0; Clock::now() - start < std::chrono::seconds(1); i++) {
                const uint32_t victim = 0x7f010000u | (i & 0xffffu);   // 127.1.0.0/16
                const std::vector<uint8_t> d = probes ? probe(i) : quick_match(i + 1);
                if (forger.send(victim, uint16_t(40000 + (i >> 16) % 1000), port, d)) {
                    sent++;
                    bytes_in += d.size();
                }
            }
            usleep(300000);
            const Out after = counters(mport);
            signal_child(server, SIGTERM);
            wait_child(&server, 10000);
            close_child(&server);
            const double errors = after.errors - before.errors, cookies = after.cookies - before.cookies;
            const double waiting = after.waiting - before.waiting, pairs = after.pairs - before.pairs;
            // Each waiting entry got its WAITING (44 bytes); each pair two MATCHED (100 bytes each).
            const double out = errors * 80 + cookies * 28 + waiting * 44 + pairs * (44 + 200);
            std::printf(
                "  --cookies %-8s %-12s %8llu in (%9llu bytes): %7.0f ERRORs, %7.0f COOKIEs, %6.0f entries, "
                "%5.0f pairs; %10.0f bytes out: factor %.3f\n",
                mode, probes ? "probes" : "QUICK_MATCH", (unsigned long long)sent, (unsigned long long)bytes_in, errors,
                cookies, waiting, pairs, out, bytes_in > 0 ? out / double(bytes_in) : 0.0);
        }
    }
    return 0;
}
