// bench_fleet: a fleet of zan-server instances on loopback and games of the client kit routed by the
// signed directory. Two figures: how many games a second pair up through the fleet (every pair at the
// instance the directory names), and the quick-match wait with players of one build arriving at a
// rate over B buckets, against ln 50 * B / rate for its 99th percentile. Then a kill -9 of one
// instance while pairs play through the relay: only its own pairs stop, and new rooms and quick
// matches started after it pair at the others (the kit moves a request on after three unanswered
// tries).
//   bench_fleet [--instances=N] [--games=G] [--rate=L] [--buckets=B] [--seconds=T] [--kill-pairs=P]
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "directory.h"
#include "ed25519/ed25519.h"
#include "process.h"
#include "protocol/slots.h"
#include "zan_client.h"

namespace {

constexpr int kStartMs = 10000;
constexpr uint32_t kBuild = 7;

struct Server {
    Child child;
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    Server() = default;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server() { close_child(&child); }   // a run that ends early ends its servers all the same
};

// Instance k of a fleet lives at 127.0.1.(1 + k / 64), port BASE_PORT + k % 64: a directory of one
// zan.host line per 64 instances, so that even 1,024 of them fit a manifest.
constexpr int BASE_PORT = 21000, PER_HOST = 64;

bool start_server(int k, int n, Server* s) {
    if (n > 1) {
        s->host = "127.0.1." + std::to_string(1 + k / PER_HOST);
        s->port = uint16_t(BASE_PORT + k % PER_HOST);
    }
    const std::string listen = s->host + ":" + std::to_string(s->port);
    const std::vector<std::string> argv = {ZAN_SERVER_EXE, "--listen", listen, "--instance",
                                           std::to_string(k) + "/" + std::to_string(n), "--no-source-limits",
                                           "--max-waiting", "4096", "--max-pairs", "4096"};
    if (!start_child(argv, &s->child)) return false;
    std::string line;
    std::smatch m;
    static const std::regex banner(R"(zan-server: listening on [0-9.]+:(\d+) .*)");
    if (!read_line(s->child.out_fd, &line, kStartMs) || !std::regex_match(line, m, banner)) return false;
    s->port = uint16_t(std::stoi(m[1]));
    return true;
}

std::string signed_directory(const std::vector<Server>& servers, uint32_t buckets, uint8_t pk[32]) {
    std::string body = "zan.epoch 1\n";
    for (size_t i = 0; i < servers.size(); i += PER_HOST) {
        const size_t count = std::min(servers.size() - i, size_t(PER_HOST));
        body += "zan.host " + servers[i].host + " " + std::to_string(servers[i].port) + " " + std::to_string(count) + "\n";
    }
    body += "zan.qm 7 " + std::to_string(buckets) + "\n";
    uint8_t seed[32], sig[64];
    for (int i = 0; i < 32; i++) seed[i] = uint8_t(i + 1);
    ed25519_public_key(pk, seed);
    ed25519_sign(sig, reinterpret_cast<const uint8_t*>(body.data()), body.size(), seed);
    static const char digits[] = "0123456789abcdef";
    body += "signature ";
    for (uint8_t b : sig) body += std::string{digits[b >> 4], digits[b & 15]};
    return body + "\n";
}

struct Game {
    zan_client* c = nullptr;
    std::string code, route;
    bool matched = false, connected = false;
    int received = 0;   // game datagrams from the partner
    uint64_t started = 0, matched_at = 0;
    ~Game() {
        if (c) zan_destroy(c, zan_now_ms());
    }
};

// A game of the kit with the signed directory; `relay`: its pair plays through the relay alone.
std::unique_ptr<Game> new_game(const std::string& bootstrap, const std::string& manifest, const uint8_t pk[32],
                               bool relay = false) {
    auto g = std::make_unique<Game>();
    zan_config cfg;
    zan_config_init(&cfg);
    cfg.server = bootstrap.c_str();
    cfg.build_lo = kBuild;
    cfg.force_relay = relay ? 1 : 0;
    if (zan_create(&cfg, &g->c) != ZAN_OK ||
        zan_set_directory(g->c, reinterpret_cast<const uint8_t*>(manifest.data()), uint32_t(manifest.size()), pk) != ZAN_OK) {
        std::fprintf(stderr, "bench_fleet: a game could not start\n");
        std::exit(1);
    }
    g->started = zan_now_ms();
    return g;
}

void poll_all(std::vector<std::unique_ptr<Game>>& games) {
    for (auto& g : games) {
        if (!g) continue;
        zan_poll(g->c, zan_now_ms());
        zan_event ev;
        while (zan_next_event(g->c, &ev) == 1) {
            if (ev.type == ZAN_EVENT_WAITING && ev.room_code[0] != 0) g->code = ev.room_code;
            if (ev.type == ZAN_EVENT_CONNECTED) g->connected = true;
            if (ev.type == ZAN_EVENT_DATAGRAM) g->received++;
            if (ev.type == ZAN_EVENT_MATCHED && !g->matched) {
                g->matched = true;
                g->matched_at = zan_now_ms();
                char r[64];
                zan_route(g->c, r, sizeof r);
                g->route = r;
            }
        }
    }
}

long arg(int argc, char** argv, const char* name, long def) {
    const size_t n = std::strlen(name);
    for (int i = 1; i < argc; i++) {
        if (std::strncmp(argv[i], name, n) == 0 && argv[i][n] == '=') return std::strtol(argv[i] + n + 1, nullptr, 10);
    }
    return def;
}


std::string where(const Server& s) { return s.host + ":" + std::to_string(s.port); }

// Room pairs in waves of 100, each game of the kit: the opener at games[2i], its partner at 2i+1.
// `relay`: the pairs play through the relay alone. Waits up to 5 s a wave for each step.
void make_room_pairs(std::vector<std::unique_ptr<Game>>* games, int pairs, const std::string& boot,
                     const std::string& dir, const uint8_t pk[32], bool relay) {
    for (int done = 0; done < pairs; done += 100) {
        const size_t first = games->size();
        const int wave = std::min(100, pairs - done);
        for (int i = 0; i < wave; i++) {
            games->push_back(new_game(boot, dir, pk, relay));
            zan_open_room(games->back()->c, zan_now_ms());
            games->push_back(nullptr);
        }
        for (uint64_t end = zan_now_ms() + 5000; zan_now_ms() < end;) {
            poll_all(*games);
            bool all = true;
            for (size_t i = first; i < games->size(); i += 2) all = all && !(*games)[i]->code.empty();
            if (all) break;
        }
        for (size_t i = first; i < games->size(); i += 2) {
            (*games)[i + 1] = new_game(boot, dir, pk, relay);
            if (!(*games)[i]->code.empty()) zan_join_room((*games)[i + 1]->c, (*games)[i]->code.c_str(), zan_now_ms());
        }
        for (uint64_t end = zan_now_ms() + 5000; zan_now_ms() < end;) {
            poll_all(*games);
            bool all = true;
            for (size_t i = first; i < games->size(); i++) all = all && (*games)[i]->matched && (*games)[i]->connected;
            if (all) break;
        }
    }
}

// kill -9 of the instance that bucket 0 of the build's quick matches goes to, while `pairs` room pairs
// and as many quick-match games (a bucket's share of which pair at that instance) play through the
// relay. A game still plays when it hears its partner in the 3 s after the kill. New work started
// just after it: 100 room pairs and 100 quick-match games, all of which must pair at other instances.
bool kill_one(std::vector<Server>& servers, const std::string& manifest, const uint8_t pk[32], int pairs,
              uint32_t buckets) {
    const uint32_t n = uint32_t(servers.size());
    const uint32_t victim = zan::protocol::slot_owner(zan::client::quick_match_slot(kBuild, 0, 0, 0), n);
    const std::string victim_at = where(servers[victim]), boot = where(servers[victim == 0 ? 1 : 0]);
    std::vector<std::unique_ptr<Game>> play;
    make_room_pairs(&play, pairs, boot, manifest, pk, true);
    const size_t first_quick = play.size();
    for (int i = 0; i < pairs; i++) {
        play.push_back(new_game(boot, manifest, pk, true));
        zan_quick_match(play.back()->c, zan_now_ms());
    }
    for (uint64_t end = zan_now_ms() + 10000; zan_now_ms() < end;) {
        poll_all(play);
        // An odd bucket leaves one game waiting.
        const auto playing_now = std::count_if(play.begin() + long(first_quick), play.end(),
                                               [](const auto& g) { return g->connected; });
        if (playing_now >= pairs - 2 * long(buckets)) break;
    }
    int playing = 0, at_victim = 0;
    std::vector<bool> counted(play.size());
    for (size_t i = 0; i < play.size(); i++) {
        if (!play[i]->matched || !play[i]->connected) continue;
        counted[i] = true;
        playing++;
        at_victim += play[i]->route == victim_at ? 1 : 0;
    }
    signal_child(servers[victim].child, SIGKILL);
    wait_child(&servers[victim].child, kStartMs);
    const uint64_t killed = zan_now_ms();
    for (auto& g : play) g->received = 0;

    std::vector<std::unique_ptr<Game>> rooms, quick;
    for (int i = 0; i < 100; i++) {
        rooms.push_back(new_game(boot, manifest, pk));
        zan_open_room(rooms.back()->c, zan_now_ms());
        rooms.push_back(nullptr);
        quick.push_back(new_game(boot, manifest, pk));
        zan_quick_match(quick.back()->c, zan_now_ms());
    }
    // Datagrams every 100 ms from every playing game; the new rooms' partners join as codes come.
    uint64_t next_send = killed;
    for (uint64_t end = killed + 30000; zan_now_ms() < end;) {
        const uint64_t now = zan_now_ms();
        if (now >= next_send && now < killed + 3000) {
            for (auto& g : play) zan_send(g->c, "x", 1, now);
            next_send = now + 100;
        }
        poll_all(play);
        poll_all(quick);
        for (size_t i = 0; i < rooms.size(); i += 2) {
            if (rooms[i + 1] == nullptr && !rooms[i]->code.empty()) {
                rooms[i + 1] = new_game(boot, manifest, pk);
                zan_join_room(rooms[i + 1]->c, rooms[i]->code.c_str(), zan_now_ms());
            }
        }
        poll_all(rooms);
        const auto done = [](const std::vector<std::unique_ptr<Game>>& v) {
            return std::all_of(v.begin(), v.end(), [](const auto& g) { return g && g->matched; });
        };
        // The quick matches of an odd bucket leave one game waiting; those need not finish.
        const int quick_matched = int(std::count_if(quick.begin(), quick.end(), [](const auto& g) { return g->matched; }));
        if (now >= killed + 3500 && done(rooms) && quick_matched >= int(quick.size()) - 8) break;
    }
    int lost_own = 0, lost_other = 0;
    for (size_t i = 0; i < play.size(); i++) {
        if (counted[i] && play[i]->received == 0) (play[i]->route == victim_at ? lost_own : lost_other)++;
    }
    int room_pairs = 0, room_at_victim = 0, quick_matched = 0, quick_at_victim = 0;
    double room_wait = 0, quick_wait = 0;
    for (size_t i = 0; i < rooms.size(); i += 2) {
        if (rooms[i + 1] == nullptr || !rooms[i]->matched || !rooms[i + 1]->matched) continue;
        room_pairs++;
        room_at_victim += rooms[i]->route == victim_at ? 1 : 0;
        room_wait = std::max(room_wait, double(rooms[i + 1]->matched_at - rooms[i]->started) / 1000.0);
    }
    for (const auto& g : quick) {
        if (!g->matched) continue;
        quick_matched++;
        quick_at_victim += g->route == victim_at ? 1 : 0;
        quick_wait = std::max(quick_wait, double(g->matched_at - g->started) / 1000.0);
    }
    std::printf("kill -9 of instance %u (%s) with %d games playing through the relay: %d of its %d games stopped, "
                "%d of the other %d (goal 0); after it %d of 100 new room pairs (%d at it, longest %.2f s) and %d of "
                "100 quick-match games (%d at it, longest %.2f s) paired\n",
                victim, victim_at.c_str(), playing, lost_own, at_victim, lost_other, playing - at_victim, room_pairs,
                room_at_victim, room_wait, quick_matched, quick_at_victim, quick_wait);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int n = int(arg(argc, argv, "--instances", 64));
    const int games = int(arg(argc, argv, "--games", 4000));
    const double rate = double(arg(argc, argv, "--rate", 40));
    const uint32_t buckets = uint32_t(arg(argc, argv, "--buckets", 4));
    const double seconds = double(arg(argc, argv, "--seconds", 20));
    const int kill_pairs = int(std::clamp(arg(argc, argv, "--kill-pairs", 400), 0L, 4000L));
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);

    std::vector<Server> servers(static_cast<size_t>(n));
    for (int k = 0; k < n; k++) {
        if (!start_server(k, n, &servers[size_t(k)])) {
            std::fprintf(stderr, "bench_fleet: instance %d did not start\n", k);
            return 1;
        }
    }
    uint8_t pk[32];
    const std::string manifest = signed_directory(servers, buckets, pk);
    const std::string bootstrap = servers[0].host + ":" + std::to_string(servers[0].port);

    // 1. Rooms through the fleet, in waves of 100 pairs: the pair at the owner of its code. The same
    // games through one server alone (--instance 0/1, a directory of one) are the reference.
    struct Rooms {
        int pairs = 0, at_owner = 0;
        double games_per_s = 0;
    };
    auto rooms = [&](const std::vector<Server>& fleet, const std::string& dir) {
        Rooms r;
        const std::string boot = fleet[0].host + ":" + std::to_string(fleet[0].port);
        const uint32_t size = uint32_t(fleet.size());
        const uint64_t t0 = zan_now_ms();
        for (int done = 0; done < games; done += 200) {
            std::vector<std::unique_ptr<Game>> wave;
            for (int i = 0; i < 100; i++) {
                wave.push_back(new_game(boot, dir, pk));
                zan_open_room(wave.back()->c, zan_now_ms());
            }
            for (uint64_t end = zan_now_ms() + 5000; zan_now_ms() < end;) {
                poll_all(wave);
                if (std::all_of(wave.begin(), wave.end(), [](const auto& g) { return !g->code.empty(); })) break;
            }
            for (int i = 0; i < 100; i++) {
                wave.push_back(new_game(boot, dir, pk));
                zan_join_room(wave.back()->c, wave[size_t(i)]->code.c_str(), zan_now_ms());
            }
            for (uint64_t end = zan_now_ms() + 5000; zan_now_ms() < end;) {
                poll_all(wave);
                if (std::all_of(wave.begin(), wave.end(), [](const auto& g) { return g->matched; })) break;
            }
            for (int i = 0; i < 100; i++) {
                const Game& o = *wave[size_t(i)];
                const Game& j = *wave[size_t(100 + i)];
                if (!o.matched || !j.matched) continue;
                r.pairs++;
                const int slot = zan::protocol::slot_of_code(o.code.c_str());
                const std::string owner =
                    fleet[zan::protocol::slot_owner(uint32_t(slot), size)].host + ":" + std::to_string(fleet[zan::protocol::slot_owner(uint32_t(slot), size)].port);
                r.at_owner += o.route == owner && j.route == owner ? 1 : 0;
            }
        }
        r.games_per_s = 2.0 * r.pairs / (double(zan_now_ms() - t0) / 1000.0);
        return r;
    };
    std::vector<Server> alone(1);
    if (!start_server(0, 1, &alone[0])) return 1;
    const Rooms one = rooms(alone, signed_directory(alone, buckets, pk));
    const Rooms many = rooms(servers, manifest);
    std::printf("rooms: %d instances %d of %d pairs made, %d at the owner of their code, %.0f games/s; one server "
                "%d pairs, %.0f games/s; ratio %.2f\n",
                n, many.pairs, games / 2, many.at_owner, many.games_per_s, one.pairs, one.games_per_s,
                many.games_per_s / one.games_per_s);
    signal_child(alone[0].child, 15);
    wait_child(&alone[0].child, kStartMs);

    // 2. Quick matches arriving at `rate` a second over `buckets` buckets.
    std::mt19937_64 rng(7);
    std::exponential_distribution<double> gap(rate);
    std::vector<std::unique_ptr<Game>> quick;
    const uint64_t q0 = zan_now_ms();
    double next = 0;
    while (double(zan_now_ms() - q0) / 1000.0 < seconds + 10) {
        const double now_s = double(zan_now_ms() - q0) / 1000.0;
        while (next <= now_s && next < seconds) {
            quick.push_back(new_game(bootstrap, manifest, pk));
            zan_quick_match(quick.back()->c, zan_now_ms());
            next += gap(rng);
        }
        poll_all(quick);
        // Paired games leave once matched, so that their sockets do not pile up.
        for (auto& g : quick) {
            if (g && g->matched && zan_now_ms() - g->matched_at > 200) {
                zan_cancel(g->c, zan_now_ms());
            }
        }
        if (now_s >= seconds && std::all_of(quick.begin(), quick.end(), [](const auto& g) { return g->matched; })) break;
    }
    std::vector<double> waits;
    int unmatched = 0;
    for (const auto& g : quick) {
        if (g->matched) {
            waits.push_back(double(g->matched_at - g->started) / 1000.0);
        } else {
            unmatched++;
        }
    }
    std::sort(waits.begin(), waits.end());
    auto pct = [&](double p) { return waits.empty() ? 0.0 : waits[std::min(waits.size() - 1, size_t(p * double(waits.size())))]; };
    const double formula = std::log(50.0) * double(buckets) / rate;
    std::printf("quick match, %.0f a second over %u buckets for %.0f s: %zu matched (%d still waiting at the end), "
                "wait p50 %.3f s, p99 %.3f s; ln 50 * B / rate = %.3f s, ratio p99 / formula %.2f\n",
                rate, buckets, seconds, waits.size(), unmatched, pct(0.5), pct(0.99), formula, pct(0.99) / formula);
    quick.clear();
    if (kill_pairs > 0 && n > 1 && !kill_one(servers, manifest, pk, kill_pairs, buckets)) return 1;
    for (Server& s : servers) {
        signal_child(s.child, 15);
        wait_child(&s.child, kStartMs);
        close_child(&s.child);
    }
    return 0;
}
