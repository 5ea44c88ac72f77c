// bench_fleet: a fleet of zan-server instances on loopback and games of the client kit routed by the
// signed directory. Two figures: how many games a second pair up through the fleet (every pair at the
// instance the directory names), and the quick-match wait with players of one build arriving at a
// rate over B buckets, against ln 50 * B / rate for its 99th percentile. Then a kill -9 of one
// instance while pairs play through the relay: only its own pairs stop, and new rooms and quick
// matches started after it pair at the others (the kit moves a request on after three unanswered
// tries). With --sessions=S, S games of the kit's own session code (its transport replaced by the load
// generator's sockets, each game from an address of its own) pair through the fleet, rooms and quick
// matches, each MATCHED checked against the instance the directory predicts.
//   bench_fleet [--instances=N] [--games=G] [--rate=L] [--buckets=B] [--seconds=T] [--kill-pairs=P]
//               [--sessions=S]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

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
#include "loadgen.h"
#include "manifest_check.h"
#include "session.h"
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
    const std::vector<std::string> argv =
        {ZAN_SERVER_EXE,       "--listen",      listen, "--instance",  std::to_string(k) + "/" + std::to_string(n),
         "--no-source-limits", "--max-waiting", "4096", "--max-pairs", "4096"};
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
        body +=
            "zan.host " + servers[i].host + " " + std::to_string(servers[i].port) + " " + std::to_string(count) + "\n";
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
    if (zan_create(&cfg, &g->c) != ZAN_OK || zan_set_directory(g->c, reinterpret_cast<const uint8_t*>(manifest.data()),
                                                               uint32_t(manifest.size()), pk) != ZAN_OK) {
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
        const auto playing_now =
            std::count_if(play.begin() + long(first_quick), play.end(), [](const auto& g) { return g->connected; });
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
        const int quick_matched =
            int(std::count_if(quick.begin(), quick.end(), [](const auto& g) { return g->matched; }));
        if (now >= killed + 3500 && done(rooms) && quick_matched >= int(quick.size()) - 8) break;
    }
    int lost_own = 0, lost_other = 0;
    for (size_t i = 0; i < play.size(); i++) {
        if (!counted[i] || play[i]->received != 0) continue;
        if (play[i]->route == victim_at) {
            lost_own++;
        } else if (++lost_other <= 10) {
            std::fprintf(stderr, "bench_fleet: a game at %s stopped (%s, state %d)\n", play[i]->route.c_str(),
                         i < first_quick ? "room" : "quick match", zan_state(play[i]->c));
        }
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
    std::printf(
        "kill -9 of instance %u (%s) with %d games playing through the relay: %d of its %d games stopped, "
        "%d of the other %d (goal 0); after it %d of 100 new room pairs (%d at it, longest %.2f s) and %d of "
        "100 quick-match games (%d at it, longest %.2f s) paired\n",
        victim, victim_at.c_str(), playing, lost_own, at_victim, lost_other, playing - at_victim, room_pairs,
        room_at_victim, room_wait, quick_matched, quick_at_victim, quick_wait);
    return true;
}

// Batches of received datagrams on the generator's sockets, each handed on with its game (from the
// address it was sent to), its sender and its bytes.
struct Receiver {
    static constexpr int kBatch = 64;
    static constexpr int kControl = CMSG_SPACE(sizeof(in_pktinfo));
    mmsghdr msg[kBatch];
    iovec iov[kBatch];
    sockaddr_in from[kBatch];
    uint8_t buf[kBatch][2048];
    uint8_t control[kBatch][kControl];

    template <typename F>
    void take(const loadgen::Generator& g, F on_datagram) {
        pollfd p[loadgen::MAX_SOCKETS];
        for (int i = 0; i < g.sockets; i++) p[i] = {g.fd[i], POLLIN, 0};
        poll(p, nfds_t(g.sockets), 1);
        for (int sk = 0; sk < g.sockets; sk++) {
            for (int round = 0; round < 64; round++) {
                for (int i = 0; i < kBatch; i++) {
                    iov[i] = {buf[i], sizeof buf[i]};
                    std::memset(&msg[i], 0, sizeof msg[i]);
                    msg[i].msg_hdr.msg_name = &from[i];
                    msg[i].msg_hdr.msg_namelen = sizeof from[i];
                    msg[i].msg_hdr.msg_iov = &iov[i];
                    msg[i].msg_hdr.msg_iovlen = 1;
                    msg[i].msg_hdr.msg_control = control[i];
                    msg[i].msg_hdr.msg_controllen = kControl;
                }
                const int n = recvmmsg(g.fd[sk], msg, kBatch, MSG_DONTWAIT, nullptr);
                for (int i = 0; i < n; i++) {
                    uint32_t dest = 0;
                    for (cmsghdr* c = CMSG_FIRSTHDR(&msg[i].msg_hdr); c != nullptr;
                         c = CMSG_NXTHDR(&msg[i].msg_hdr, c)) {
                        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                            in_pktinfo info;
                            std::memcpy(&info, CMSG_DATA(c), sizeof info);
                            dest = ntohl(info.ipi_addr.s_addr);
                        }
                    }
                    on_datagram(loadgen::game_of(g, sk, dest), from[i], buf[i], int(msg[i].msg_len));
                }
                if (n < kBatch) break;
            }
        }
    }
};

// ---- many games through the kit's own session code, each from an address of its own

// The sessions' world: the load generator's few sockets speak for every game (game k at
// 127.64.0.0 + k), and the kit's Transport of each session sends through them.
struct SimWorld {
    loadgen::Generator gen;
    std::mt19937_64 rng{11};
};

struct SimGame {
    SimWorld* world = nullptr;
    int k = 0;
};

zan::client::NetAddr net_addr_of(const sockaddr_in& a) {
    zan::client::NetAddr n{};
    n.family = 4;
    n.port = ntohs(a.sin_port);
    std::memcpy(n.addr, &a.sin_addr.s_addr, 4);
    return n;
}

int sim_send(void* ctx, const zan::client::NetAddr& to, const uint8_t* data, int n) {
    const SimGame* g = static_cast<const SimGame*>(ctx);
    if (to.family != 4) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(to.port);
    std::memcpy(&a.sin_addr.s_addr, to.addr, 4);
    return loadgen::send_from(g->world->gen, g->k, a, data, n) ? n : -1;
}

int sim_random(void* ctx, void* out, size_t n) {
    SimGame* g = static_cast<SimGame*>(ctx);
    auto* p = static_cast<uint8_t*>(out);
    for (size_t i = 0; i < n; i++) p[i] = uint8_t(g->world->rng());
    return 0;
}

// `count` games (count / 2 pairs: the first half by rooms, the second by quick match) of the kit's
// session code, at most `window` pairings under way at once; each pair leaves once both of its games
// have MATCHED. Every MATCHED must come from the instance the directory names: the owner of the
// room code's slot, or of the quick match's slot for its bucket and attempt.
bool simulate_sessions(const std::vector<Server>& servers, const std::string& manifest, const uint8_t pk[32], int count,
                       int window) {
    namespace zc = zan::client;
    SimWorld world;
    std::string error;
    if (!loadgen::open_generator(&world.gen, loadgen::MAX_SOCKETS, &error)) {
        std::fprintf(stderr, "bench_fleet: %s\n", error.c_str());
        return false;
    }
    const auto* man = reinterpret_cast<const uint8_t*>(manifest.data());
    int body = 0;
    if (zc::manifest_verify(man, int(manifest.size()), pk, &body) != 0) return false;
    zc::SessionConfig cfg{};
    session_default_times(&cfg);
    cfg.build_lo = kBuild;
    cfg.force_relay = 1;
    std::memcpy(cfg.player_name, "sim", 3);
    sockaddr_in boot_sa{};
    boot_sa.sin_family = AF_INET;
    boot_sa.sin_port = htons(servers[0].port);
    inet_pton(AF_INET, servers[0].host.c_str(), &boot_sa.sin_addr);
    const zc::NetAddr boot = net_addr_of(boot_sa);
    const uint32_t n = uint32_t(servers.size());

    // A session is large (its manifest, directory and events), so the games under way share a pool of
    // them; each game keeps its own address all the same.
    const int pool_size = 2 * window;
    std::unique_ptr<zc::Session[]> pool(new zc::Session[size_t(pool_size)]());
    std::vector<SimGame> ctx(static_cast<size_t>(pool_size));
    std::vector<int> slot_of(static_cast<size_t>(count), -1), free_slots;
    for (int i = pool_size - 1; i >= 0; i--) free_slots.push_back(i);
    auto S = [&](int k) -> zc::Session& { return pool[size_t(slot_of[size_t(k)])]; };
    std::vector<uint8_t> matched(static_cast<size_t>(count)), active(static_cast<size_t>(count));
    std::vector<std::string> codes(static_cast<size_t>(count));
    int made = 0, at_predicted = 0, started = 0, done_pairs = 0, refused = 0;
    auto begin_pair = [&](int p) {
        for (int side = 0; side < 2; side++) {
            const int k = 2 * p + side;
            const int slot = free_slots.back();
            free_slots.pop_back();
            slot_of[size_t(k)] = slot;
            ctx[size_t(slot)] = {&world, k};
            zc::session_init(&S(k), cfg, zc::Transport{&ctx[size_t(slot)], sim_send, sim_random}, boot,
                             net_addr_of(loadgen::game_addr(world.gen, k)));
            zc::route_take_directory(&S(k), man, body);
            active[size_t(k)] = 1;
        }
        const bool room = 2 * p < count / 2;
        const uint64_t now = zan_now_ms();
        zc::session_start(&S(2 * p), room ? zan::protocol::OPEN_ROOM : zan::protocol::QUICK_MATCH, nullptr, now);
        if (!room) zc::session_start(&S(2 * p + 1), zan::protocol::QUICK_MATCH, nullptr, now);
    };
    // The instance that should have sent MATCHED to game k.
    auto predicted = [&](int k) {
        const zc::Session& x = S(k);
        const int room_of = k - k % 2;
        const uint32_t slot = 2 * (k / 2) < count / 2
                                  ? uint32_t(zan::protocol::slot_of_code(codes[size_t(room_of)].c_str()))
                                  : zc::quick_match_slot(kBuild, 0, x.route.bucket, x.route.attempt);
        return int(zan::protocol::slot_owner(slot, n));
    };
    auto* rx = new Receiver;
    const uint64_t t0 = zan_now_ms();
    const int pairs = count / 2;
    std::vector<int> live;   // games under way
    uint64_t last_tick = 0;
    uint64_t progress_at = t0, last_match = t0;
    int progress = 0;
    while (done_pairs < pairs && zan_now_ms() - t0 < 600000) {
        // A quick match left alone in its bucket at the end waits for nobody: stop 10 s after the last
        // pairing ends.
        if (made != progress) {
            progress = made;
            progress_at = zan_now_ms();
        } else if (started == pairs && zan_now_ms() - progress_at > 10000) {
            break;
        }
        while (started < pairs && started - done_pairs < window) {
            begin_pair(started);
            live.push_back(2 * started);
            live.push_back(2 * started + 1);
            started++;
        }
        rx->take(world.gen, [&](int k, const sockaddr_in& from, const uint8_t* d, int len) {
            if (k >= 0 && k < count && active[size_t(k)])
                zc::session_datagram(&S(k), net_addr_of(from), d, len, zan_now_ms());
        });
        const uint64_t now = zan_now_ms();
        const bool tick = now - last_tick >= 5;
        if (tick) last_tick = now;
        size_t kept = 0;
        for (const int k : live) {
            zc::Session& x = S(k);
            if (tick) zc::session_tick(&x, now);
            zan_event ev;
            while (zc::session_next_event(&x, &ev) == 1) {
                if (ev.type == ZAN_EVENT_WAITING && ev.room_code[0] != 0 && k % 2 == 0 && codes[size_t(k)].empty()) {
                    codes[size_t(k)] = ev.room_code;
                    zc::session_start(&S(k + 1), zan::protocol::JOIN_ROOM, ev.room_code, now);
                } else if (ev.type == ZAN_EVENT_MATCHED && !matched[size_t(k)]) {
                    matched[size_t(k)] = 1;
                    made++;
                    last_match = now;
                    at_predicted += zc::directory_index_of(x.route.dir, x.server) == predicted(k) ? 1 : 0;
                } else if (ev.type == ZAN_EVENT_REFUSED || ev.type == ZAN_EVENT_NO_ANSWER) {
                    refused++;
                    matched[size_t(k)] = 2;
                }
            }
            const int other = k ^ 1;
            if (matched[size_t(k)] && matched[size_t(other)] && k % 2 == 1) {
                zc::session_cancel(&S(k - 1), now);
                zc::session_cancel(&S(k), now);
                free_slots.push_back(slot_of[size_t(k - 1)]);
                free_slots.push_back(slot_of[size_t(k)]);
                active[size_t(k - 1)] = active[size_t(k)] = 0;
                done_pairs++;
            }
            if (active[size_t(k)]) live[kept++] = k;
        }
        live.resize(kept);
        // Games whose partner already left are taken off too.
        kept = 0;
        for (const int k : live) {
            if (active[size_t(k)]) live[kept++] = k;
        }
        live.resize(kept);
    }
    // The games left alone in a bucket leave, so that no later game of the build meets one of them.
    for (const int k : live) zc::session_cancel(&S(k), zan_now_ms());
    delete rx;
    const double secs = double(std::max(last_match, t0 + 1) - t0) / 1000.0;
    loadgen::close_generator(&world.gen);
    std::printf(
        "sessions of the kit's own code (%zu bytes each), each game from its own address, %d at most under "
        "way: %d of %d games MATCHED in %.1f s (%.0f games/s; the rest alone in a quick-match bucket at the "
        "end), %d at the instance the directory predicts, %d refused or unanswered\n",
        sizeof(zc::Session), 2 * window, made, count, secs, double(made) / secs, at_predicted, refused);
    return at_predicted == made;
}

}   // namespace

int main(int argc, char** argv) {
    const int n = int(arg(argc, argv, "--instances", 64));
    const int games = int(arg(argc, argv, "--games", 4000));
    const double rate = double(arg(argc, argv, "--rate", 40));
    const uint32_t buckets = uint32_t(arg(argc, argv, "--buckets", 4));
    const double seconds = double(arg(argc, argv, "--seconds", 20));
    const int kill_pairs = int(std::clamp(arg(argc, argv, "--kill-pairs", 400), 0L, 4000L));
    const int sessions = int(std::clamp(arg(argc, argv, "--sessions", 0), 0L, long(loadgen::MAX_GAMES))) / 2 * 2;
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
                const std::string owner = fleet[zan::protocol::slot_owner(uint32_t(slot), size)].host + ":" +
                                          std::to_string(fleet[zan::protocol::slot_owner(uint32_t(slot), size)].port);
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
    std::printf(
        "rooms: %d instances %d of %d pairs made, %d at the owner of their code, %.0f games/s; one server "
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
        if (now_s >= seconds && std::all_of(quick.begin(), quick.end(), [](const auto& g) { return g->matched; }))
            break;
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
    auto pct = [&](double p) {
        return waits.empty() ? 0.0 : waits[std::min(waits.size() - 1, size_t(p * double(waits.size())))];
    };
    const double formula = std::log(50.0) * double(buckets) / rate;
    std::printf(
        "quick match, %.0f a second over %u buckets for %.0f s: %zu matched (%d still waiting at the end), "
        "wait p50 %.3f s, p99 %.3f s; ln 50 * B / rate = %.3f s, ratio p99 / formula %.2f\n",
        rate, buckets, seconds, waits.size(), unmatched, pct(0.5), pct(0.99), formula, pct(0.99) / formula);
    quick.clear();
    if (sessions > 0 && !simulate_sessions(servers, manifest, pk, sessions, 2000)) return 1;
    if (kill_pairs > 0 && n > 1 && !kill_one(servers, manifest, pk, kill_pairs, buckets)) return 1;
    for (Server& s : servers) {
        signal_child(s.child, 15);
        wait_child(&s.child, kStartMs);
        close_child(&s.child);
    }
    return 0;
}
