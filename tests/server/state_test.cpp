// The clock formula, a peer's text and comparison, and the Linux platform layer itself: its
// socket over loopback, its clock and its random source.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "server.h"
#include "socket_addresses.h"

namespace {

sockaddr_storage unix_path(const char* path) {
    sockaddr_storage s;
    std::memset(&s, 0, sizeof s);
    sockaddr_un a;
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path, sizeof a.sun_path - 1);
    std::memcpy(&s, &a, sizeof a);
    return s;
}

int len_of(const sockaddr_storage& s) {
    return s.ss_family == AF_INET    ? int(sizeof(sockaddr_in))
           : s.ss_family == AF_INET6 ? int(sizeof(sockaddr_in6))
                                     : int(offsetof(sockaddr_un, sun_path) +
                                           std::strlen(reinterpret_cast<const sockaddr_un*>(&s)->sun_path) + 1);
}

Peer peer(const sockaddr_storage& s, int longer = 0) { return peer_of(s, len_of(s) + longer); }

TEST(Clock, CounterToNanoseconds) {
    EXPECT_EQ(2'500'000'000u, ns_from_counter(25'000'000, 10'000'000));                   // 2.5 s at 10 MHz
    EXPECT_EQ(1'000'000'000'000'000u, ns_from_counter(10'000'000'000'000, 10'000'000));   // no overflow
    EXPECT_EQ(333'333'333u, ns_from_counter(1, 3));                                       // rounded down
    EXPECT_EQ(9'300'000'000'123u, ns_from_counter(9'300'000'000'123, 1'000'000'000));     // nanosecond counter
    // A counter far beyond where c * 10^9 would overflow 64 bits (about 9.2e9 counts).
    EXPECT_EQ(3'000'000'000'000'041u, ns_from_counter(72'000'000'000'001, 24'000'000));
}

// now_ns counts nanoseconds of a monotonic clock: across a pause it advances by what the standard
// library's steady clock, read around it, says (a clock in other units, or one that stands still,
// fails).
TEST(Clock, NowCountsNanosecondsOfTheSteadyClock) {
    using std::chrono::steady_clock;
    const steady_clock::time_point before = steady_clock::now();
    const uint64_t a = now_ns();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const uint64_t b = now_ns();
    const steady_clock::time_point after = steady_clock::now();
    const auto outer = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(after - before).count());
    ASSERT_LE(a, b);
    EXPECT_GE(b - a, 20'000'000u);
    EXPECT_LE(b - a, outer);
}

// sys_wall_ns is Unix time in nanoseconds: what the standard library's system clock, read around it,
// says (a clock of another epoch or unit lands far outside).
TEST(Clock, WallIsUnixTimeInNanoseconds) {
    using std::chrono::system_clock;
    const auto unix_ns = [](system_clock::time_point t) {
        return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
    };
    const uint64_t before = unix_ns(system_clock::now());
    const uint64_t wall = sys_wall_ns();
    const uint64_t after = unix_ns(system_clock::now());
    EXPECT_GE(wall + 1'000'000, before);   // the two clocks may round differently
    EXPECT_LE(wall, after + 1'000'000);
}

TEST(PeerText, Families) {
    char out[96];
    EXPECT_EQ(14, peer_text(peer(v4("127.0.0.1", 7100)), out, sizeof out));
    EXPECT_STREQ("127.0.0.1:7100", out);
    peer_text(peer(v6("::1", 7100)), out, sizeof out);
    EXPECT_STREQ("[::1]:7100", out);
    peer_text(peer(v6("fe80::1", 443, /*scope=*/2)), out, sizeof out);
    EXPECT_STREQ("[fe80::1]:443", out);   // no scope shown
    peer_text(peer(v6("2001:db8:85a3::8a2e:370:7334", 65535)), out, sizeof out);
    EXPECT_STREQ("[2001:db8:85a3::8a2e:370:7334]:65535", out);
    peer_text(peer(unix_path("/tmp/x")), out, sizeof out);
    EXPECT_STREQ("?:0", out);
}

TEST(PeerText, ShortBufferIsCutButTheFullLengthIsReturned) {
    char out[5];
    EXPECT_EQ(14, peer_text(peer(v4("127.0.0.1", 7100)), out, sizeof out));
    EXPECT_STREQ("127.", out);
}

struct EqCase {
    const char* what;
    sockaddr_storage stored, other;
    bool equal;
    int longer = 0;   // bytes added to the other address's length (negative: cut short)
};

TEST(PeerEq, SamePeerByFamilyPortAndAddress) {
    const EqCase cases[] = {
        {"same IPv4", v4("10.0.0.5", 5000), v4("10.0.0.5", 5000), true},
        {"IPv4 port differs", v4("10.0.0.5", 5000), v4("10.0.0.5", 5001), false},
        {"IPv4 address differs", v4("10.0.0.5", 5000), v4("10.0.0.6", 5000), false},
        {"IPv4 cut short", v4("10.0.0.5", 5000), v4("10.0.0.5", 5000), false, -1},
        {"same IPv6", v6("2001:db8::1", 9), v6("2001:db8::1", 9), true},
        {"IPv6 scope ignored", v6("fe80::1", 9, 1), v6("fe80::1", 9, 7), true},
        {"IPv6 flow ignored", v6("2001:db8::1", 9, 0, 0x12345), v6("2001:db8::1", 9, 0, 0), true},
        {"IPv6 port differs", v6("2001:db8::1", 9), v6("2001:db8::1", 10), false},
        {"IPv6 address differs", v6("2001:db8::1", 9), v6("2001:db8::2", 9), false},
        {"IPv6 cut short", v6("2001:db8::1", 9), v6("2001:db8::1", 9), false, -1},
        {"families differ", v4("127.0.0.1", 9), v6("::ffff:127.0.0.1", 9), false},
        // A UDP socket of the internet families reports no other family: such an address is no peer.
        {"other family, same bytes", unix_path("/tmp/a"), unix_path("/tmp/a"), false},
        {"other family, other bytes", unix_path("/tmp/a"), unix_path("/tmp/b"), false},
    };
    for (const EqCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.equal, peer_eq(peer(c.stored), peer(c.other, c.longer)));
        EXPECT_EQ(c.equal, peer_eq(peer(c.other, c.longer), peer(c.stored)));   // either way round
    }
}

// The real socket layer over loopback.
class Platform : public ::testing::Test {
protected:
    void TearDown() override {
        for (zsock s : socks_) close(s);
    }
    zsock listen_on(const sockaddr_storage& addr) {
        zsock s = sys_udp_listen(&addr, len_of(addr));
        if (s != BAD_SOCK) socks_.push_back(s);
        return s;
    }
    std::vector<zsock> socks_;
};

TEST_F(Platform, PortZeroGetsAChosenPort) {
    zsock s = listen_on(v4("127.0.0.1", 0));
    ASSERT_NE(BAD_SOCK, s);
    sockaddr_storage local;
    int len = 0;
    ASSERT_EQ(0, sys_local_addr(s, &local, &len));
    EXPECT_EQ(int(sizeof(sockaddr_in)), len);
    EXPECT_NE(0, ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port));
}

TEST_F(Platform, EmptyQueueFailsAtOnceThenADatagramArrivesWhole) {
    for (const sockaddr_storage& where : {v4("127.0.0.1", 0), v6("::1", 0)}) {
        SCOPED_TRACE(where.ss_family == AF_INET ? "IPv4" : "IPv6");
        zsock a = listen_on(where), b = listen_on(where);
        ASSERT_NE(BAD_SOCK, a);
        ASSERT_NE(BAD_SOCK, b);
        sockaddr_storage a_addr, b_addr, from;
        int a_len = 0, b_len = 0;
        ASSERT_EQ(0, sys_local_addr(a, &a_addr, &a_len));
        ASSERT_EQ(0, sys_local_addr(b, &b_addr, &b_len));

        uint8_t buf[2048];
        int from_len = int(sizeof from);
        EXPECT_LT(sys_recvfrom(a, buf, int(sizeof buf), &from, &from_len), 0);   // non-blocking
        EXPECT_TRUE(sys_last_error() == EAGAIN || sys_last_error() == EWOULDBLOCK);

        const uint8_t msg[5] = {'h', 'e', 'l', 'l', 'o'};
        ASSERT_EQ(5, sys_sendto(b, msg, 5, &a_addr, a_len));
        EXPECT_GT(sys_wait_readable(a, 2000), 0);
        from_len = int(sizeof from);
        ASSERT_EQ(5, sys_recvfrom(a, buf, int(sizeof buf), &from, &from_len));
        EXPECT_EQ(0, std::memcmp(msg, buf, 5));
        EXPECT_TRUE(peer_eq(peer(b_addr), peer_of(from, from_len)));
    }
}

TEST_F(Platform, BindFailureKeepsTheErrorNumber) {
    zsock a = listen_on(v4("127.0.0.1", 0));
    ASSERT_NE(BAD_SOCK, a);
    sockaddr_storage taken;
    int len = 0;
    ASSERT_EQ(0, sys_local_addr(a, &taken, &len));
    EXPECT_EQ(BAD_SOCK, listen_on(taken));
    EXPECT_EQ(EADDRINUSE, sys_last_error());
    EXPECT_EQ(BAD_SOCK, listen_on(v4("192.0.2.1", 0)));   // not an address of this host
    EXPECT_EQ(EADDRNOTAVAIL, sys_last_error());
}

TEST(Random, FillsLargeRequestsAndDiffersBetweenDraws) {
    uint8_t a[4096] = {}, b[4096] = {};
    ASSERT_EQ(0, sys_random(a, sizeof a));
    ASSERT_EQ(0, sys_random(b, sizeof b));
    EXPECT_NE(0, std::memcmp(a, b, sizeof a));
    int zero_tail = 0;   // the end of the buffer is written too (a short read is continued)
    for (size_t i = sizeof a - 64; i < sizeof a; i++) zero_tail += a[i] == 0;
    EXPECT_LT(zero_tail, 16);
}

}   // namespace
