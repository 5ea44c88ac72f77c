// The platform layer's batch calls over real loopback sockets: a receive batch takes what is queued,
// in order, each datagram with its sender and the address it was sent to; a send batch sends in order
// and a datagram that the system refuses costs only itself. Linux moves a batch in one call; the
// Windows layer takes one datagram per receive and reports no destination.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "server.h"
#include "socket_addresses.h"

#ifdef _WIN32
constexpr bool kBatches = false;   // one datagram per receive call, destination unknown
void close_socket(zsock s) { closesocket(s); }
#else
#include <unistd.h>
constexpr bool kBatches = true;
void close_socket(zsock s) { close(s); }
#endif

namespace {

#ifdef _WIN32
class Winsock : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(0, sys_net_start()); }
};
::testing::Environment* const kWinsock = ::testing::AddGlobalTestEnvironment(new Winsock);
#endif

int len_of(const sockaddr_storage& s) {
    return s.ss_family == AF_INET ? int(sizeof(sockaddr_in)) : int(sizeof(sockaddr_in6));
}

uint16_t port_of(const sockaddr_storage& s) {
    if (s.ss_family == AF_INET) {
        sockaddr_in a;
        std::memcpy(&a, &s, sizeof a);
        return ntohs(a.sin_port);
    }
    sockaddr_in6 a;
    std::memcpy(&a, &s, sizeof a);
    return ntohs(a.sin6_port);
}

std::string text(const sockaddr_storage& s) {
    char out[80];
    peer_text(peer_of(s, int(sizeof s)), out, sizeof out);
    return out;
}

// What one receive slot got, copied out.
struct Got {
    std::vector<uint8_t> bytes;
    std::string from, dest;
    uint32_t lost;
};

// Sockets made through the layer, closed at the end; and the receiving side's slots.
class Batch : public ::testing::Test {
protected:
    void TearDown() override {
        for (zsock s : socks_) close_socket(s);
    }
    // A socket bound to `where` (port 0: one the system picks); *bound is where it really is.
    zsock open(const sockaddr_storage& where, sockaddr_storage* bound = nullptr) {
        zsock s = sys_udp_listen(&where, len_of(where));
        if (s == BAD_SOCK) return s;
        socks_.push_back(s);
        int len = 0;
        sockaddr_storage b;
        EXPECT_EQ(0, sys_local_addr(s, &b, &len));
        if (bound) *bound = b;
        return s;
    }
    // Receives batches of at most n until `want` datagrams came (or time runs out);
    // the sizes of the batches go to *calls.
    std::vector<Got> receive(zsock s, int want, int n, std::vector<int>* calls = nullptr) {
        std::vector<Got> got;
        // Enough calls for one datagram each, and up to 20 waits of 100 ms for late ones.
        for (int turn = 0, waits = 0; turn < want + 20 && waits < 20 && int(got.size()) < want; turn++) {
            for (int i = 0; i < n; i++) slots_[i] = {bufs_[i], kCap, 0, {}, 0, {}, 0, 0};
            const int r = sys_recv_batch(s, slots_, n);
            if (r < 0) {
                sys_wait_readable(s, 100);
                waits++;
                continue;
            }
            EXPECT_LE(r, n);
            if (calls) calls->push_back(r);
            for (int i = 0; i < r; i++) {
                Got g;
                g.bytes.assign(bufs_[i], bufs_[i] + slots_[i].len);
                EXPECT_EQ(len_of(slots_[i].from), slots_[i].from_len);
                g.from = text(slots_[i].from);
                g.lost = slots_[i].lost;
                if (slots_[i].dest_len > 0) {
                    EXPECT_EQ(len_of(slots_[i].dest), slots_[i].dest_len);
                    EXPECT_EQ(0, port_of(slots_[i].dest));
                    g.dest = text(slots_[i].dest);
                }
                got.push_back(std::move(g));
            }
        }
        return got;
    }
    static constexpr int kCap = 2048;
    std::vector<zsock> socks_;
    SysRecv slots_[SYS_BATCH_MAX];
    uint8_t bufs_[SYS_BATCH_MAX][kCap];
};

std::vector<uint8_t> datagram(size_t n, uint8_t tag) {
    std::vector<uint8_t> d(n);
    for (size_t i = 0; i < n; i++) d[i] = uint8_t(tag + i);
    return d;
}

TEST_F(Batch, ReceivesWhatIsQueuedInOrderWithSendersAndDestination) {
    sockaddr_storage server, a, b;
    const zsock s = open(v4("127.0.0.1"), &server);
    const zsock ga = open(v4("127.0.0.1"), &a);
    const zsock gb = open(v4("127.0.0.1"), &b);
    ASSERT_NE(BAD_SOCK, s);
    ASSERT_NE(BAD_SOCK, ga);
    ASSERT_NE(BAD_SOCK, gb);
    // Lengths at the edges: empty, one byte, the longest handled, the buffer, longer than the buffer.
#ifdef _WIN32
    const size_t lengths[] = {0, 1, 12, 1400, 2048};   // longer: Winsock fails the receive (WSAEMSGSIZE)
#else
    const size_t lengths[] = {0, 1, 12, 1400, 2048, 3000};
#endif
    std::vector<std::vector<uint8_t>> sent;
    for (size_t i = 0; i < std::size(lengths); i++) {
        sent.push_back(datagram(lengths[i], uint8_t(i * 16)));
        const zsock from = i % 2 ? gb : ga;
        ASSERT_EQ(int(lengths[i]), sys_sendto(from, sent[i].data(), int(lengths[i]), &server, len_of(server)));
    }
    std::vector<int> calls;
    const std::vector<Got> got = receive(s, int(sent.size()), SYS_BATCH_MAX, &calls);
    ASSERT_EQ(sent.size(), got.size());
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(i);
        const size_t cut = std::min<size_t>(lengths[i], kCap);
        EXPECT_EQ(std::vector<uint8_t>(sent[i].begin(), sent[i].begin() + long(cut)), got[i].bytes);
        EXPECT_EQ(text(i % 2 ? b : a), got[i].from);
        EXPECT_EQ(kBatches ? "127.0.0.1:0" : "", got[i].dest);
    }
    if (kBatches) {
        EXPECT_EQ(std::vector<int>{int(sent.size())}, calls);   // one call took them all
    }
    slots_[0] = {bufs_[0], kCap, 0, {}, 0, {}, 0, 0};
    EXPECT_LT(sys_recv_batch(s, slots_, 1), 0);   // nothing queued
}

TEST_F(Batch, TakesNoMoreThanAskedAndTheRestStaysQueued) {
    sockaddr_storage server;
    const zsock s = open(v4("127.0.0.1"), &server);
    const zsock g = open(v4("127.0.0.1"));
    ASSERT_NE(BAD_SOCK, s);
    ASSERT_NE(BAD_SOCK, g);
    const int total = SYS_BATCH_MAX + 6;
    for (int i = 0; i < total; i++) {
        const uint8_t d[2] = {uint8_t(i), uint8_t(i >> 8)};
        ASSERT_EQ(2, sys_sendto(g, d, 2, &server, len_of(server)));
    }
    std::vector<int> calls;
    const std::vector<Got> got = receive(s, total, 5, &calls);
    ASSERT_EQ(size_t(total), got.size());
    for (int i = 0; i < total; i++) EXPECT_EQ(uint8_t(i), got[size_t(i)].bytes[0]);
    if (kBatches) {
        ASSERT_EQ(size_t((total + 4) / 5), calls.size());
        for (size_t i = 0; i + 1 < calls.size(); i++) EXPECT_EQ(5, calls[i]);
    }
}

// A receive queue too small for what is sent: the datagrams it held come with a count of 0 lost, and
// the next one queued brings the system's count of those it dropped.
TEST_F(Batch, TheNextDatagramTellsHowManyTheSystemDropped) {
    if (!kBatches) GTEST_SKIP() << "the Windows layer reports no lost datagrams: Winsock counts none for a socket";
    sockaddr_storage server;
    const zsock s = open(v4("127.0.0.1"), &server);
    const zsock g = open(v4("127.0.0.1"));
    ASSERT_NE(BAD_SOCK, s);
    ASSERT_NE(BAD_SOCK, g);
    const int small = 2048;   // the system keeps its own least, some 4 KiB: a few datagrams
    ASSERT_EQ(0, setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof small));
    const std::vector<uint8_t> d = datagram(1000, 1);
    constexpr int kSent = 200;
    for (int i = 0; i < kSent; i++) ASSERT_EQ(1000, sys_sendto(g, d.data(), 1000, &server, len_of(server)));
    std::vector<Got> held;
    for (int i = 0; i < kSent; i++) {   // what the queue held, until it is empty
        slots_[0] = {bufs_[0], kCap, 0, {}, 0, {}, 0, 1};
        if (sys_recv_batch(s, slots_, 1) != 1) break;
        held.push_back({{}, "", "", slots_[0].lost});
    }
    ASSERT_GT(held.size(), 0u);
    ASSERT_LT(held.size(), size_t(kSent) / 2);
    for (const Got& h : held) EXPECT_EQ(0u, h.lost);
    ASSERT_EQ(1000, sys_sendto(g, d.data(), 1000, &server, len_of(server)));
    const std::vector<Got> next = receive(s, 1, 1);
    ASSERT_EQ(1u, next.size());
    EXPECT_EQ(uint32_t(kSent) - uint32_t(held.size()), next[0].lost);
}

// Bound to every address, the server learns which one each datagram was sent to.
TEST_F(Batch, DestinationOfASocketOnEveryAddress) {
    if (!kBatches) GTEST_SKIP() << "the Windows layer reports no destination";
    sockaddr_storage server;
    const zsock s = open(v4("0.0.0.0"), &server);
    const zsock g = open(v4("127.0.0.1"));
    ASSERT_NE(BAD_SOCK, s);
    ASSERT_NE(BAD_SOCK, g);
    const char* to[] = {"127.0.0.1", "127.0.0.2", "127.1.2.3"};
    for (const char* ip : to) {
        const sockaddr_storage d = v4(ip, port_of(server));
        const uint8_t one = 1;
        ASSERT_EQ(1, sys_sendto(g, &one, 1, &d, len_of(d)));
    }
    const std::vector<Got> got = receive(s, 3, SYS_BATCH_MAX);
    ASSERT_EQ(3u, got.size());
    for (size_t i = 0; i < 3; i++) EXPECT_EQ(std::string(to[i]) + ":0", got[i].dest);
}

TEST_F(Batch, DestinationOverIpv6AndDualStack) {
    if (!kBatches) GTEST_SKIP() << "the Windows layer reports no destination";
    sockaddr_storage server;
    const zsock s = open(v6("::"), &server);
    const zsock g6 = open(v6("::1"));
    if (s == BAD_SOCK || g6 == BAD_SOCK) GTEST_SKIP() << "no IPv6 loopback here";
    const sockaddr_storage d6 = v6("::1", port_of(server));
    const uint8_t one = 1;
    ASSERT_EQ(1, sys_sendto(g6, &one, 1, &d6, len_of(d6)));
    std::vector<Got> got = receive(s, 1, SYS_BATCH_MAX);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("[::1]:0", got[0].dest);
    // An IPv4 sender reaches a dual-stack socket as a mapped address, and so does its destination.
    const zsock g4 = open(v4("127.0.0.1"));
    ASSERT_NE(BAD_SOCK, g4);
    const sockaddr_storage d4 = v4("127.0.0.5", port_of(server));
    if (sys_sendto(g4, &one, 1, &d4, len_of(d4)) != 1) GTEST_SKIP() << "the IPv6 socket takes no IPv4 here";
    got = receive(s, 1, SYS_BATCH_MAX);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("[::ffff:127.0.0.5]:0", got[0].dest);
}

// A send batch to several games: every datagram that can go goes, in order, whatever fails beside it.
TEST_F(Batch, SendsInOrderAndAFailureCostsOnlyItself) {
    struct Case {
        const char* name;
        std::vector<int> failing;   // slots given an address the system refuses
    };
    const Case cases[] = {
        {"none fail", {}},
        {"the first fails", {0}},
        {"one in the middle fails", {3}},
        {"the last fails", {7}},
        {"every other fails", {0, 2, 4, 6}},
    };
    sockaddr_storage sink_addr[2];
    const zsock s = open(v4("127.0.0.1"));
    const zsock sink[2] = {open(v4("127.0.0.1"), &sink_addr[0]), open(v4("127.0.0.1"), &sink_addr[1])};
    ASSERT_NE(BAD_SOCK, s);
    ASSERT_NE(BAD_SOCK, sink[0]);
    ASSERT_NE(BAD_SOCK, sink[1]);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        constexpr int n = 8;
        std::vector<std::vector<uint8_t>> data;
        SysSend out[n];
        for (int i = 0; i < n; i++) data.push_back(datagram(size_t(10 + i), uint8_t(i)));
        for (int i = 0; i < n; i++) {
            const bool fails = std::find(c.failing.begin(), c.failing.end(), i) != c.failing.end();
            // Too short an address length is refused by every system.
            out[i] = {data[size_t(i)].data(), int32_t(data[size_t(i)].size()), &sink_addr[i % 2],
                      fails ? 3 : len_of(sink_addr[i % 2]), -1};
        }
        EXPECT_EQ(n - int(c.failing.size()), sys_send_batch(s, out, n));
        for (int k = 0; k < 2; k++) {
            std::vector<std::vector<uint8_t>> want;
            for (int i = k; i < n; i += 2) {
                if (out[i].err == 0) want.push_back(data[size_t(i)]);
            }
            const std::vector<Got> got = receive(sink[k], int(want.size()), SYS_BATCH_MAX);
            ASSERT_EQ(want.size(), got.size());
            for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(want[i], got[i].bytes);
        }
        for (int i = 0; i < n; i++) {
            const bool fails = std::find(c.failing.begin(), c.failing.end(), i) != c.failing.end();
            EXPECT_EQ(fails, out[i].err != 0) << "slot " << i;
        }
    }
}

// A whole batch of the largest size leaves and arrives complete and in order.
TEST_F(Batch, AFullBatchArrivesWhole) {
    sockaddr_storage sink_addr;
    const zsock s = open(v4("127.0.0.1"));
    const zsock sink = open(v4("127.0.0.1"), &sink_addr);
    ASSERT_NE(BAD_SOCK, s);
    ASSERT_NE(BAD_SOCK, sink);
    std::vector<std::vector<uint8_t>> data;
    SysSend out[SYS_BATCH_MAX];
    for (int i = 0; i < SYS_BATCH_MAX; i++) data.push_back(datagram(size_t(1 + i * 21), uint8_t(i)));
    for (int i = 0; i < SYS_BATCH_MAX; i++) {
        out[i] = {data[size_t(i)].data(), int32_t(data[size_t(i)].size()), &sink_addr, len_of(sink_addr), -1};
    }
    EXPECT_EQ(SYS_BATCH_MAX, sys_send_batch(s, out, SYS_BATCH_MAX));
    const std::vector<Got> got = receive(sink, SYS_BATCH_MAX, SYS_BATCH_MAX);
    ASSERT_EQ(size_t(SYS_BATCH_MAX), got.size());
    for (int i = 0; i < SYS_BATCH_MAX; i++) EXPECT_EQ(data[size_t(i)], got[size_t(i)].bytes);
}

}   // namespace
