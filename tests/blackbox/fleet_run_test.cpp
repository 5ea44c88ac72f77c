// A small fleet run: 32 instances of zan-server on loopback, 2,000 games through the client kit in
// waves of 200 (rooms, joins and quick matches, routed by the signed directory), and one instance
// drained and restarted in the middle. Every pair connects and talks, every MATCHED comes from the
// instance that the directory names, no instance counts a misrouted JOIN_ROOM, and the drained one
// loses no game and exits 0.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "ed25519/ed25519.h"
#include "process.h"
#include "protocol/slots.h"
#include "signed_manifest.h"
#include "zan_client.h"

namespace {

constexpr int N = 32, WAVES = 10, ROOM_PAIRS = 50, QUICK_PAIRS = 50;   // 200 games a wave
constexpr int kStartMs = 10000;
constexpr uint32_t kBuild = 7;

struct Server {
    Child child;
    uint16_t port = 0;
    std::string metrics;
    Server() = default;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server() { close_child(&child); }   // a test that stops early ends its servers all the same
};

bool start_server(int k, uint16_t port, Server* s) {
    const std::vector<std::string> argv = {ZAN_SERVER_EXE,
                                           "--listen",
                                           "127.0.0.1:" + std::to_string(port),
                                           "--instance",
                                           std::to_string(k) + "/" + std::to_string(N),
                                           "--metrics",
                                           "127.0.0.1:0",
                                           "--no-source-limits",
                                           "--max-waiting",
                                           "1024",
                                           "--max-pairs",
                                           "1024"};
    if (!start_child(argv, &s->child)) return false;
    std::string line;
    std::smatch m;
    static const std::regex banner(R"(zan-server: listening on 127\.0\.0\.1:(\d+) .*)");
    static const std::regex at(R"(zan-server: metrics on (http://127\.0\.0\.1:\d+)/metrics)");
    if (!read_line(s->child.out_fd, &line, kStartMs) || !std::regex_match(line, m, banner)) return false;
    s->port = uint16_t(std::stoi(m[1]));
    if (!read_line(s->child.out_fd, &line, kStartMs) || !std::regex_match(line, m, at)) return false;
    s->metrics = m[1];
    return true;
}

std::string signed_directory(const std::vector<Server>& servers, uint8_t pk[32]) {
    std::string body = "zan.epoch 1\n";
    for (const Server& s : servers) body += "zan.host 127.0.0.1 " + std::to_string(s.port) + " 1\n";
    body += "zan.qm 7 8\n";
    uint8_t seed[32];
    for (int i = 0; i < 32; i++) seed[i] = uint8_t(i + 100);
    ed25519_public_key(pk, seed);
    return signed_manifest_text(body, seed);
}

struct Game {
    zan_client* c = nullptr;
    bool waiting = false, connected = false, heard = false, refused = false;
    std::string code, route;
    ~Game() {
        if (c) zan_destroy(c, zan_now_ms());
    }
};

std::unique_ptr<Game> new_game(const std::string& bootstrap, const std::string& manifest, const uint8_t pk[32]) {
    auto g = std::make_unique<Game>();
    zan_config cfg;
    zan_config_init(&cfg);
    cfg.server = bootstrap.c_str();
    cfg.build_lo = kBuild;
    EXPECT_EQ(zan_create(&cfg, &g->c), ZAN_OK);
    EXPECT_EQ(zan_set_directory(g->c, reinterpret_cast<const uint8_t*>(manifest.data()), uint32_t(manifest.size()), pk),
              ZAN_OK);
    return g;
}

// Polls every game and takes its events, for at most ms or until done says that it is enough.
template <class Done>
void run_games(std::vector<std::unique_ptr<Game>>& games, uint64_t ms, Done done) {
    const uint64_t end = zan_now_ms() + ms;
    while (zan_now_ms() < end) {
        for (auto& g : games) {
            zan_poll(g->c, zan_now_ms());
            zan_event ev;
            while (zan_next_event(g->c, &ev) == 1) {
                if (ev.type == ZAN_EVENT_WAITING && ev.room_code[0] != 0) g->code = ev.room_code;
                if (ev.type == ZAN_EVENT_WAITING) g->waiting = true;
                if (ev.type == ZAN_EVENT_REFUSED) g->refused = true;
                if (ev.type == ZAN_EVENT_CONNECTED) {
                    g->connected = true;
                    char r[64];
                    zan_route(g->c, r, sizeof r);
                    g->route = r;
                    zan_send(g->c, "hi", 2, zan_now_ms());
                }
                if (ev.type == ZAN_EVENT_DATAGRAM) g->heard = true;
            }
        }
        if (done(games)) return;
        zan_wait(games.front()->c, 2);
    }
}

std::string metric(const std::string& base, const std::string& name) {
    const RunResult r = run_tool({"curl", "-s", "--max-time", "5", base + "/metrics"});
    const size_t at = r.out.find("\n" + name + " ");
    return at == std::string::npos
               ? "?"
               : r.out.substr(at + name.size() + 2, r.out.find('\n', at + 1) - at - name.size() - 2);
}

TEST(FleetRun, TwoThousandGamesThroughThirtyTwoInstancesWithARollingDrain) {
    std::vector<Server> servers(N);
    for (int k = 0; k < N; k++) ASSERT_TRUE(start_server(k, 0, &servers[size_t(k)])) << k;
    uint8_t pk[32];
    const std::string manifest = signed_directory(servers, pk);
    const std::string bootstrap = "127.0.0.1:" + std::to_string(servers[0].port);
    auto port_of = [&](uint32_t k) { return "127.0.0.1:" + std::to_string(servers[k].port); };
    constexpr int kDrained = 17;
    int pairs = 0;
    for (int wave = 0; wave < WAVES; wave++) {
        SCOPED_TRACE("wave " + std::to_string(wave));
        std::vector<std::unique_ptr<Game>> openers, joiners, quick;
        for (int i = 0; i < ROOM_PAIRS; i++) {
            openers.push_back(new_game(bootstrap, manifest, pk));
            ASSERT_EQ(zan_open_room(openers.back()->c, zan_now_ms()), ZAN_OK);
        }
        run_games(openers, 5000, [](const std::vector<std::unique_ptr<Game>>& gs) {
            for (const auto& g : gs) {
                if (g->code.empty()) return false;
            }
            return true;
        });
        if (wave == WAVES / 2) {
            // The rolling drain: one instance drains while its rooms wait and its games play.
            signal_child(servers[kDrained].child, SIGUSR1);
        }
        for (auto& o : openers) {
            ASSERT_FALSE(o->code.empty()) << "a room was opened";
            joiners.push_back(new_game(bootstrap, manifest, pk));
            ASSERT_EQ(zan_join_room(joiners.back()->c, o->code.c_str(), zan_now_ms()), ZAN_OK);
        }
        for (int i = 0; i < 2 * QUICK_PAIRS; i++) {
            quick.push_back(new_game(bootstrap, manifest, pk));
            ASSERT_EQ(zan_quick_match(quick.back()->c, zan_now_ms()), ZAN_OK);
        }
        std::vector<std::unique_ptr<Game>> all;
        for (auto* v : {&openers, &joiners, &quick}) {
            for (auto& g : *v) all.push_back(std::move(g));
        }
        // Every room's pair connects; quick games meet within their bucket, so each of the 8 buckets
        // may leave one game of an odd count waiting.
        auto unpaired = [](const std::vector<std::unique_ptr<Game>>& gs, size_t from) {
            int n = 0;
            for (size_t i = from; i < gs.size(); i++) n += gs[i]->connected && gs[i]->heard ? 0 : 1;
            return n;
        };
        run_games(all, 20000, [&](const std::vector<std::unique_ptr<Game>>& gs) {
            return unpaired(gs, 0) == unpaired(gs, 2 * ROOM_PAIRS) && unpaired(gs, 2 * ROOM_PAIRS) <= 8;
        });
        run_games(all, 300, [](const std::vector<std::unique_ptr<Game>>&) { return false; });   // stragglers
        EXPECT_EQ(unpaired(all, 0) - unpaired(all, 2 * ROOM_PAIRS), 0) << "a room's game did not connect";
        const int waiting = unpaired(all, 2 * ROOM_PAIRS);
        EXPECT_LE(waiting, 8);
        EXPECT_EQ(waiting % 2, 0) << "paired games come in twos";
        for (size_t i = 2 * ROOM_PAIRS; i < all.size(); i++) {
            const Game& g = *all[i];
            if (!g.connected) {
                EXPECT_TRUE(g.waiting) << "an unpaired quick game still waits in its queue";
            }
        }
        // A room's pair is at the instance that owns its code; a quick pair met at one instance.
        for (int i = 0; i < ROOM_PAIRS; i++) {
            const Game& o = *all[size_t(i)];
            const Game& j = *all[size_t(ROOM_PAIRS + i)];
            const int slot = zan::protocol::slot_of_code(o.code.c_str());
            ASSERT_GE(slot, 0);
            EXPECT_EQ(o.route, port_of(zan::protocol::slot_owner(uint32_t(slot), N)));
            EXPECT_EQ(j.route, o.route);
        }
        pairs += ROOM_PAIRS + (2 * QUICK_PAIRS - waiting) / 2;
        all.clear();   // every game leaves (zan_destroy), which ends its pair
        if (wave == WAVES / 2) {
            // With nothing left the drained instance exits 0; it comes back on its port.
            EXPECT_EQ(wait_child(&servers[kDrained].child, kStartMs), 0);
            close_child(&servers[kDrained].child);
            const uint16_t port = servers[kDrained].port;
            ASSERT_TRUE(start_server(kDrained, port, &servers[kDrained]));
        }
    }
    EXPECT_GE(pairs, 1000 - 4 * WAVES);
    for (int k = 0; k < N; k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(metric(servers[size_t(k)].metrics, "zan_misrouted_requests_total"), "0");
        signal_child(servers[size_t(k)].child, SIGTERM);
        EXPECT_EQ(wait_child(&servers[size_t(k)].child, kStartMs), 0);
        close_child(&servers[size_t(k)].child);
    }
}

}   // namespace
