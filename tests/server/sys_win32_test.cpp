// The server's Windows platform layer on its own: the socket over loopback with Winsock's error
// numbers, the port-unreachable switch, datagrams too long for the buffer, the error texts, the clock,
// the random source and the stop signals. Runs in the Windows build (under Wine when cross-built).
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "server.h"

namespace {

// Winsock must be started before the first socket call, as main does; once for the whole binary.
class Winsock : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(0, sys_net_start()); }
};
::testing::Environment* const kWinsock = ::testing::AddGlobalTestEnvironment(new Winsock);

sockaddr_storage loopback(int family) {
    sockaddr_storage s;
    std::memset(&s, 0, sizeof s);
    if (family == AF_INET) {
        sockaddr_in& a = reinterpret_cast<sockaddr_in&>(s);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
        sockaddr_in6& a = reinterpret_cast<sockaddr_in6&>(s);
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
    }
    return s;
}

int len_of(const sockaddr_storage& s) {
    return s.ss_family == AF_INET ? int(sizeof(sockaddr_in)) : int(sizeof(sockaddr_in6));
}

// Sockets made through the layer, each with the address it is bound to; closed at the end.
class WinSocket : public ::testing::Test {
protected:
    void TearDown() override {
        for (zsock s : socks_) closesocket(s);
    }
    zsock open(int family, sockaddr_storage* bound = nullptr) {
        const sockaddr_storage where = loopback(family);
        zsock s = sys_udp_listen(&where, len_of(where));
        if (s == BAD_SOCK) return s;
        socks_.push_back(s);
        if (bound) {
            int len = 0;
            EXPECT_EQ(0, sys_local_addr(s, bound, &len));
            EXPECT_EQ(len_of(where), len);
        }
        return s;
    }
    void close_last() {
        closesocket(socks_.back());
        socks_.pop_back();
    }
    // Waits (bounded) for one datagram and returns its length, or the failed call's negative value.
    static int receive(zsock s, uint8_t* buf, int cap, sockaddr_storage* from, int* from_len) {
        sys_wait_readable(s, 2000);
        *from_len = int(sizeof *from);
        return sys_recvfrom(s, buf, cap, from, from_len);
    }
    std::vector<zsock> socks_;
};

TEST_F(WinSocket, EmptyQueueIsWouldBlockThenADatagramArrivesWholeWithItsSender) {
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        sockaddr_storage a_addr, b_addr, from;
        zsock a = open(family, &a_addr), b = open(family, &b_addr);
        ASSERT_NE(BAD_SOCK, a);
        ASSERT_NE(BAD_SOCK, b);
        uint8_t buf[2048];
        int from_len = int(sizeof from);
        EXPECT_LT(sys_recvfrom(a, buf, int(sizeof buf), &from, &from_len), 0);   // at once: non-blocking
        EXPECT_EQ(WSAEWOULDBLOCK, sys_last_error());

        const uint8_t msg[5] = {'h', 'e', 'l', 'l', 'o'};
        ASSERT_EQ(5, sys_sendto(b, msg, 5, &a_addr, len_of(a_addr)));
        ASSERT_EQ(5, receive(a, buf, int(sizeof buf), &from, &from_len));
        EXPECT_EQ(0, std::memcmp(msg, buf, 5));
        EXPECT_TRUE(peer_eq(peer_of(b_addr, len_of(b_addr)), peer_of(from, from_len)));

        // The family numbers are Windows' own (AF_INET6 is 23), and the text is still the usual one.
        char text[96];
        peer_text(peer_of(from, from_len), text, sizeof text);
        const unsigned port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(b_addr).sin_port
                                                      : reinterpret_cast<sockaddr_in6&>(b_addr).sin6_port);
        EXPECT_EQ((family == AF_INET ? "127.0.0.1:" : "[::1]:") + std::to_string(port), text);
    }
}

// A datagram sent to a game that has gone away draws an ICMP port unreachable. Unless the socket is
// told otherwise, Windows then fails the next receive with WSAECONNRESET, which ends every drain early.
// (Wine never reports it, so there this case passes either way.)
TEST_F(WinSocket, PortUnreachableDoesNotFailTheNextReceive) {
    sockaddr_storage a_addr, gone_addr, from;
    zsock a = open(AF_INET, &a_addr);
    ASSERT_NE(BAD_SOCK, open(AF_INET, &gone_addr));
    close_last();
    zsock b = open(AF_INET);
    ASSERT_NE(BAD_SOCK, a);
    ASSERT_NE(BAD_SOCK, b);
    sys_udp_no_connreset(a);
    const uint8_t msg[3] = {1, 2, 3};
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        sys_sendto(a, msg, 3, &gone_addr, len_of(gone_addr));
        ASSERT_EQ(3, sys_sendto(b, msg, 3, &a_addr, len_of(a_addr)));
        uint8_t buf[16];
        int from_len = 0;
        EXPECT_EQ(3, receive(a, buf, int(sizeof buf), &from, &from_len)) << "Winsock error " << sys_last_error();
    }
}

// A datagram longer than the buffer fails its receive, and Winsock drops it: the next one comes
// through, so the server cannot stall on one over-long datagram.
TEST_F(WinSocket, OverlongDatagramFailsItsReceiveAndIsGone) {
    sockaddr_storage a_addr, from;
    zsock a = open(AF_INET, &a_addr), b = open(AF_INET);
    ASSERT_NE(BAD_SOCK, a);
    ASSERT_NE(BAD_SOCK, b);
    const std::vector<uint8_t> big(3000, 0x5a);
    ASSERT_EQ(3000, sys_sendto(b, big.data(), 3000, &a_addr, len_of(a_addr)));
    const uint8_t small[4] = {9, 8, 7, 6};
    ASSERT_EQ(4, sys_sendto(b, small, 4, &a_addr, len_of(a_addr)));
    uint8_t buf[2048];
    int from_len = 0;
    EXPECT_LT(receive(a, buf, int(sizeof buf), &from, &from_len), 0);
    EXPECT_EQ(WSAEMSGSIZE, sys_last_error());
    ASSERT_EQ(4, receive(a, buf, int(sizeof buf), &from, &from_len));
    EXPECT_EQ(0, std::memcmp(small, buf, 4));
}

// The start-up message "cannot listen on ...: Winsock error %d" carries the failed call's number.
TEST_F(WinSocket, BindFailureKeepsTheWinsockErrorNumber) {
    sockaddr_storage taken;
    ASSERT_NE(BAD_SOCK, open(AF_INET, &taken));
    EXPECT_EQ(BAD_SOCK, sys_udp_listen(&taken, len_of(taken)));
    EXPECT_EQ(WSAEADDRINUSE, sys_last_error());   // not the number of the closesocket that followed
}

// The verbose "send: %s" line: the C runtime has no text for Winsock's numbers, the system has.
TEST(WinErrorText, WinsockNumbersGetTheSystemsTextOthersTheCRuntimes) {
    const std::string reset = sys_error_text(WSAECONNRESET);
    EXPECT_FALSE(reset.empty());
    EXPECT_NE("Unknown error", reset);
    EXPECT_EQ(std::string::npos, reset.find_first_of("\r\n")) << reset;   // one line
    EXPECT_NE(' ', reset.back());
    EXPECT_STREQ(std::strerror(ENOENT), sys_error_text(ENOENT));
}

// The start-up message "cannot listen on ...: %s": the system's text, then the number; the number
// alone where the system has no text for it (Wine has none for Winsock's).
TEST(WinErrorText, ASocketErrorIsTheSystemsTextWithItsNumber) {
    const std::string denied = sys_socket_error_text(ERROR_ACCESS_DENIED);   // a text every system has
    const std::string number = " (Winsock error 5)";
    ASSERT_GT(denied.size(), number.size()) << denied;
    EXPECT_EQ(number, denied.substr(denied.size() - number.size())) << denied;
    EXPECT_EQ(std::string::npos, denied.find_first_of("\r\n")) << denied;   // one line
    EXPECT_NE(' ', denied[0]);
    EXPECT_NE('.', denied[denied.size() - number.size() - 1]) << denied;
    const std::string in_use = sys_socket_error_text(WSAEADDRINUSE);
    EXPECT_TRUE(in_use == "Winsock error 10048" ||
                (in_use.size() > 22 && in_use.substr(in_use.size() - 22) == " (Winsock error 10048)"))
        << in_use;
    EXPECT_EQ("Winsock error 99999", std::string(sys_socket_error_text(99999)));   // a number without text
}

TEST(WinClock, MovesForwardInNanoseconds) {
    const uint64_t a = now_ns();
    Sleep(50);
    const uint64_t b = now_ns();
    EXPECT_GE(b - a, 40'000'000u);   // counts turned into nanoseconds, not raw counts
    EXPECT_LT(b - a, 10'000'000'000u);
}

// Unix time, not FILETIME's count from 1601 nor its 100 ns steps: within a second of time().
TEST(WinClock, WallIsUnixTimeInNanoseconds) {
    const uint64_t before = uint64_t(std::time(nullptr));
    const uint64_t wall = sys_wall_ns() / NS_PER_S;
    const uint64_t after = uint64_t(std::time(nullptr));
    EXPECT_GE(wall + 1, before);
    EXPECT_LE(wall, after + 1);
}

TEST(WinRandom, FillsLargeRequestsAndDiffersBetweenDraws) {
    uint8_t a[4096] = {}, b[4096] = {};
    ASSERT_EQ(0, sys_random(a, sizeof a));
    ASSERT_EQ(0, sys_random(b, sizeof b));
    EXPECT_NE(0, std::memcmp(a, b, sizeof a));
    int zero_tail = 0;
    for (size_t i = sizeof a - 64; i < sizeof a; i++) zero_tail += a[i] == 0;
    EXPECT_LT(zero_tail, 16);
}

int sSignals = 0;
void count_signal(int) { sSignals++; }

// The C runtime resets a signal to its default action before it calls the handler; a second Ctrl+C
// must still reach the handler instead of ending the process without its stop summary.
TEST(WinSignals, EveryStopSignalReachesTheHandlerNotOnlyTheFirst) {
    sSignals = 0;
    sys_catch_stop_signals(count_signal);
    std::raise(SIGINT);
    std::raise(SIGINT);
    std::raise(SIGTERM);
    std::raise(SIGTERM);
    EXPECT_EQ(4, sSignals);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}

}   // namespace
