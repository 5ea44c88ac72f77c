// Studio tickets against the built programs over loopback: zan-sign makes the key and the tickets as a
// studio's backend would, zan-server is run with --ticket-key. A flood from a thousand addresses
// without tickets takes nothing and gets ERROR 7 while two honest players with tickets are paired;
// two players behind one address both get in where the address's own share would let in one. Under
// --cookies never and always (where every request proves its address first). Every datagram goes to a
// server started here; it is ended by its process id.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "server_blackbox.h"

namespace {

const std::string kSign = program_under_test("ZAN_SIGN_EXE", ZAN_SIGN_EXE);
constexpr int kQuietMs = 300;
constexpr uint32_t kBuild = 41;

constexpr uint8_t QUICK_MATCH = 3, WAITING = 0x10, MATCHED = 0x11, ERROR = 0x12, COOKIE = 0x14;
constexpr uint8_t ERR_FULL = 4, ERR_TICKET = 7;

uint32_t ip4(int a, int b, int c, int d) {
    return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d);
}

// A QUICK_MATCH of build kBuild (build_hi 0), with the ticket (52 bytes, or none) at offset 92.
Bytes quick_match(uint32_t token, const Bytes& ticket = {}) {
    Bytes r = request(QUICK_MATCH, token, zeros(20), "", "player", kBuild, 0);
    std::copy(ticket.begin(), ticket.end(), r.begin() + 92);
    return r;
}

// The reply's type, and for an ERROR its code: ERROR * 256 + code.
int kind(const Bytes& d) {
    if (d.size() < 13) return -1;
    return d[4] == ERROR ? ERROR * 256 + d[12] : d[4];
}

// A UDP socket on a loopback address of its own, which keeps the server's cookie for its requests.
class Sock {
public:
    explicit Sock(uint32_t ip) : sock_(AF_INET, ip) {
        EXPECT_TRUE(sock_.bound()) << std::strerror(sock_.errno_at_bind());
        sock_.set_receive_buffer(1 << 18);
    }
    bool bound() const { return sock_.bound(); }
    uint16_t port() const { return sock_.port(); }
    // Sends r with the cookie held (if any) at offset 144.
    void send(Bytes r, uint16_t to_port) const {
        std::copy(cookie_.begin(), cookie_.end(), r.begin() + 144);
        EXPECT_EQ(ssize_t(r.size()), sock_.send_to_loopback(r, to_port));
    }
    bool receive(Bytes* out, int timeout_ms = kReplyMs) const { return sock_.receive(out, timeout_ms); }
    // The next reply that is not a COOKIE, the request repeated every half second until one comes (as
    // a game repeats, since a datagram may be lost: Wine's sockets drop some under a flood); a COOKIE
    // is kept, and the request sent again with it.
    bool answer(const Bytes& r, uint16_t to_port, Bytes* out) {
        for (int i = 0; i < 12; i++) {
            send(r, to_port);
            if (!receive(out, kReplyMs / 6)) continue;
            if (out->size() != 28 || (*out)[4] != COOKIE) return true;
            cookie_.assign(out->begin() + 12, out->end());
        }
        return false;
    }
    // The next reply of this kind, passing over others (the answers to a request's repeats).
    bool await(int k, Bytes* out) const {
        for (int i = 0; i < 20; i++) {
            if (!receive(out)) return false;
            if (kind(*out) == k) return true;
        }
        return false;
    }
    // Every datagram already queued (the caller has waited for the replies to arrive).
    std::vector<Bytes> drain() const {
        std::vector<Bytes> all;
        Bytes d;
        while (all.size() < 10000 && receive(&d, 0)) all.push_back(d);
        return all;
    }

private:
    UdpSocket sock_;
    Bytes cookie_;
};

// A studio's key and its tickets, made by zan-sign as a backend would make them.
class Studio {
public:
    Studio() {
        if (!dir_.made()) return;
        const RunResult k = run_program({kSign, "ticket-key", key_path()});
        EXPECT_EQ(0, k.status) << k.err;
        ok_ = k.status == 0;
    }
    bool ok() const { return ok_; }
    std::string key_path() const { return dir_.path() + "/ticket.key"; }
    // The 52 bytes of a ticket for the player, for build kBuild, valid for ten minutes.
    Bytes ticket(const std::string& player) const {
        const RunResult r = run_program({kSign, "ticket", key_path(), player, std::to_string(kBuild), "600"});
        EXPECT_EQ(0, r.status) << r.err;
        Bytes t;
        for (size_t i = 0; i + 1 < r.out.size() && t.size() < 52; i += 2)
            t.push_back(uint8_t(std::stoul(r.out.substr(i, 2), nullptr, 16)));
        EXPECT_EQ(52u, t.size()) << r.out;
        return t;
    }

private:
    ScratchDir dir_{"zan-tickets"};
    bool ok_ = false;
};

// A thousand sockets and a few more need more descriptors than a shell's usual soft limit of 1024.
bool enough_descriptors(rlim_t want) {
    rlimit l{};
    if (getrlimit(RLIMIT_NOFILE, &l) != 0) return false;
    if (l.rlim_cur >= want) return true;
    if (l.rlim_max < want) return false;
    l.rlim_cur = want;
    return setrlimit(RLIMIT_NOFILE, &l) == 0;
}

// A thousand addresses (127.5.0.1 to 127.5.3.250) flood QUICK_MATCH without tickets, three rounds,
// while Ada and then Bo ask with their tickets: Ada waits alone and is paired with Bo, and the flood
// gets nothing but ERROR 7 and takes no entry, in a waiting table of 16 that a flood served would fill.
TEST(Tickets, AFloodWithoutTicketsTakesNothingWhileTicketHoldersPair) {
    if (!enough_descriptors(2048)) GTEST_SKIP() << "fewer than 2048 file descriptors allowed: no room for 1000 sockets";
    Studio studio;
    ASSERT_TRUE(studio.ok());
    const Bytes ada_ticket = studio.ticket("ada"), bo_ticket = studio.ticket("bo");
    for (const char* mode : {"never", "always"}) {
        SCOPED_TRACE(std::string("--cookies ") + mode);
        const bool cookies = std::string(mode) == "always";
        Server server;
        ASSERT_TRUE(
            server.start(AF_INET, {"--ticket-key", studio.key_path(), "--cookies", mode, "--max-waiting", "16"}))
            << server.banner();
        std::vector<std::unique_ptr<Sock>> flood;
        for (int i = 0; i < 1000; i++) flood.push_back(std::make_unique<Sock>(ip4(127, 5, i / 250, i % 250 + 1)));
        if (cookies) {
            // Each address proves itself first, as a flood from real addresses can: its cookie is held.
            Bytes reply;
            for (auto& s : flood) {
                ASSERT_TRUE(s->answer(quick_match(1), server.port(), &reply));
                EXPECT_EQ(ERROR * 256 + ERR_TICKET, kind(reply));
            }
        }
        Sock ada(ip4(127, 0, 0, 1)), bo(ip4(127, 0, 0, 2));
        Bytes reply;
        int sent = 0;
        for (int round = 0; round < 3; round++) {
            for (auto& s : flood) {
                s->send(quick_match(uint32_t(100 + round)), server.port());
                if (++sent % 50 == 0) usleep(2000);   // paced, so that the server's queue drops none
            }
            if (round == 0) {
                ASSERT_TRUE(ada.answer(quick_match(7, ada_ticket), server.port(), &reply));
                EXPECT_EQ(WAITING, kind(reply)) << "Ada, first in the queue";
            }
            if (round == 1) {
                ASSERT_TRUE(bo.answer(quick_match(8, bo_ticket), server.port(), &reply));
                EXPECT_EQ(MATCHED, kind(reply)) << "Bo, paired with Ada";
                EXPECT_TRUE(ada.await(MATCHED, &reply)) << "Ada, paired with Bo";
            }
        }
        usleep(kQuietMs * 1000);   // the last replies on their way
        size_t refused = 0, taken = 0, other = 0;
        for (auto& s : flood) {
            for (const Bytes& d : s->drain()) {
                const int k = kind(d);
                if (k == ERROR * 256 + ERR_TICKET) refused++;
                else if (k == WAITING || k == MATCHED) taken++;
                else if (k != COOKIE) other++;   // a COOKIE late for a repeat of the proof, at most
            }
        }
        EXPECT_EQ(0u, taken) << "the flood got a place";
        EXPECT_EQ(0u, other) << "the flood got something besides ERROR 7";
        EXPECT_GE(double(refused), 3000 * (under_launcher() ? 0.4 : 0.9));
        // The flood holds no entry: sixteen more players with tickets all get one.
        for (int i = 0; i < 16; i++) {
            Sock p(ip4(127, 6, 0, i + 1));
            ASSERT_TRUE(p.answer(quick_match(uint32_t(200 + i), studio.ticket("late" + std::to_string(i))),
                                 server.port(), &reply));
            EXPECT_TRUE(kind(reply) == WAITING || kind(reply) == MATCHED) << "player " << i << ": " << kind(reply);
        }
        int status = -1;
        // Ada and Bo's pair, and the late players' eight.
        const std::string summary = server.stop(SIGTERM, &status);
        EXPECT_EQ(0, status);
        EXPECT_NE(std::string::npos, summary.find(": 9 pairs made")) << summary;
    }
}

// Two players behind one address (two ports of 127.0.0.9), each with a ticket, both get a waiting
// entry and are paired, where the address's own share (--source-waiting 1, --source-pairs-held 1)
// would have let in one; a game at that address without a ticket gets ERROR 7.
TEST(Tickets, TwoPlayersBehindOneAddressBothGetIn) {
    Studio studio;
    ASSERT_TRUE(studio.ok());
    for (const char* mode : {"never", "always"}) {
        SCOPED_TRACE(std::string("--cookies ") + mode);
        Server server;
        ASSERT_TRUE(server.start(AF_INET, {"--ticket-key", studio.key_path(), "--cookies", mode, "--source-waiting",
                                           "1", "--source-pairs-held", "1"}))
            << server.banner();
        Sock cy(ip4(127, 0, 0, 9)), dee(ip4(127, 0, 0, 9)), stranger(ip4(127, 0, 0, 9));
        Bytes reply;
        ASSERT_TRUE(stranger.answer(quick_match(5), server.port(), &reply));
        EXPECT_EQ(ERROR * 256 + ERR_TICKET, kind(reply));
        ASSERT_TRUE(cy.answer(quick_match(6, studio.ticket("cy")), server.port(), &reply));
        EXPECT_EQ(WAITING, kind(reply));
        ASSERT_TRUE(dee.answer(quick_match(7, studio.ticket("dee")), server.port(), &reply));
        EXPECT_EQ(MATCHED, kind(reply)) << "not ERR_FULL (" << ERR_FULL << "): a share of its own";
        EXPECT_TRUE(cy.await(MATCHED, &reply));
        int status = -1;
        const std::string summary = server.stop(SIGTERM, &status);
        EXPECT_EQ(0, status);
        EXPECT_NE(std::string::npos, summary.find(": 1 pairs made")) << summary;
    }
}

}   // namespace
