// The server's replies built from table entries and from the datagram they answer, peers as
// Endpoints, and the sends (ERROR counted even when its send fails).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "byte_strings.h"
#include "fake_sys.h"
#include "outbox.h"
#include "server_support.h"
#include "tables.h"
#include "pairs.h"
#include "waiting.h"
#include "replies.h"

using namespace zan::protocol;

namespace {

// Neither scope nor flow is carried.
PeerAddress v6_scoped(const char* ip, uint16_t port) { return v6(ip, port, 3, 0xabcde); }

// Copies out all ENDPOINT_LEN bytes, so a comparison also covers the zero fill after an IPv4
// address.
Bytes ep_bytes(const Endpoint& ep) { return Bytes(ep.b, ep.b + ENDPOINT_LEN); }

// The server keeps its options and its count of refusals in globals, so each test starts from the
// defaults and puts them back. Without that, the verbose flag set by the last test would carry
// over into whatever runs next in the same process.
class Replies : public ::testing::Test {
protected:
    void SetUp() override {
        fake_reset();
        sOpt = DEFAULT_OPTIONS;
        sStatRefused = 0;
    }
    void TearDown() override {
        sOpt = DEFAULT_OPTIONS;
        sStatRefused = 0;
    }
};

TEST_F(Replies, EndpointOfIPv4) {
    // Port 5000 is 0x1388 and goes out low byte first, as 0x88 0x13, while the address keeps its
    // network order. IPv4 fills 4 of the 16 address bytes, hence 12 zeros.
    const Endpoint ep = peer_endpoint(v4("10.0.0.5", 5000).value);
    EXPECT_EQ(cat({{4, 0, 0x88, 0x13, 10, 0, 0, 5}, zeros(12)}), ep_bytes(ep));
}

TEST_F(Replies, EndpointOfIPv6) {
    const Endpoint ep = peer_endpoint(v6_scoped("2001:db8::7", 443).value);
    EXPECT_EQ(cat({{6, 0, 0xBB, 0x01}, {0x20, 0x01, 0x0d, 0xb8}, zeros(11), {7}}), ep_bytes(ep));
}

TEST_F(Replies, EndpointOfAnotherFamilyIsAllZero) {
    sockaddr_storage s;
    // A non-zero fill makes the check count: had the bytes been zero already, copying them from an
    // unknown family would pass too.
    std::memset(&s, 0x5A, sizeof s);
    s.ss_family = AF_UNIX;
    const Endpoint ep = peer_endpoint(peer_of(s, int(sizeof s)));
    EXPECT_EQ(zeros(ENDPOINT_LEN), ep_bytes(ep));
}

TEST_F(Replies, WaitingForARoom) {
    Waiter w{};
    w.in_use = 1;
    w.kind = OPEN_ROOM;
    w.peer = stored_peer(v4("10.0.0.5", 5000));
    // Four different bytes, so a wrong byte order shows: the reply must carry 4, 3, 2, 1.
    w.token = 0x01020304;
    // Six characters without a terminator; the code field of the reply is 8 bytes wide, and its
    // last two must be zero.
    std::memcpy(w.room_code, "KM7QX2", 6);
    send_wait(w, 1);
    ASSERT_EQ(1u, fake_sent.size());
    EXPECT_EQ(0, std::memcmp(&w.peer.addr, &fake_sent[0].to, size_t(w.peer.addr_len)));
    // 44 bytes: magic 4, header 4, token 4, code 8, position 4 and the 20-byte endpoint, which is
    // the waiting game's own address as the server sees it.
    EXPECT_EQ(cat({text("ZQRP"),
                   {0x10, 1, 0, 0},
                   {4, 3, 2, 1},
                   text("KM7QX2"),
                   {0, 0},
                   {1, 0, 0, 0},
                   {4, 0, 0x88, 0x13, 10, 0, 0, 5},
                   zeros(12)}),
              fake_sent[0].bytes);
}

TEST_F(Replies, WaitingForAQuickMatchHasAnAllZeroCode) {
    Waiter w{};
    w.in_use = 1;
    w.kind = QUICK_MATCH;
    w.peer = stored_peer(v6_scoped("2001:db8::7", 443));
    w.token = 9;
    // The position has a different value in each byte, so its order is checked as well: 3, 2, 1,
    // 0.
    send_wait(w, 0x00010203);
    ASSERT_EQ(1u, fake_sent.size());
    EXPECT_EQ(cat({text("ZQRP"),
                   {0x10, 1, 0, 0},
                   {9, 0, 0, 0},
                   zeros(8),
                   {3, 2, 1, 0},
                   {6, 0, 0xBB, 0x01, 0x20, 0x01, 0x0d, 0xb8},
                   zeros(11),
                   {7}}),
              fake_sent[0].bytes);
}

// For side s, the address sent to, the token and the side number come from index s, while the
// endpoints and the name come from index 1 - s. Both sides are sent, so a mixed-up index fails in
// at least one of them.
TEST_F(Replies, MatchedCarriesTheOtherSide) {
    Pair p{};
    p.in_use = 1;
    p.relay = 1;
    p.token[0] = 0x11111111;
    p.token[1] = 0x22222222;
    p.session = 0xDEADBEEF;
    p.public_ep[0] = peer_endpoint(v4("10.0.0.5", 5000).value);
    p.public_ep[1] = peer_endpoint(v4("192.168.1.9", 7).value);
    // The two ranges, 0x40 to 0x53 and 0x80 to 0x93, share no value, so a byte taken from the
    // wrong side is seen.
    for (int i = 0; i < ENDPOINT_LEN; i++) {
        p.local_ep[0].b[i] = uint8_t(0x40 + i);
        p.local_ep[1].b[i] = uint8_t(0x80 + i);
    }
    std::strcpy(p.player_name[0], "alice");
    std::strcpy(p.player_name[1], "bob");
    std::memcpy(p.room_code, "KM7QX2", 6);

    p.peer[0] = stored_peer(v4("10.0.0.5", 5000));
    p.peer[1] = stored_peer(v4("192.168.1.9", 7));
    send_match(p, 0);
    ASSERT_EQ(1u, fake_sent.size());
    EXPECT_EQ(0, std::memcmp(&p.peer[0].addr, &fake_sent[0].to, size_t(p.peer[0].addr_len)));
    // 100 bytes: five 4-byte groups, two 20-byte endpoints, the name padded to 32 and the code
    // padded to 8. In the fourth group the side comes first, then the relay flag.
    EXPECT_EQ(cat({text("ZQRP"),
                   {0x11, 1, 0, 0},
                   {0x11, 0x11, 0x11, 0x11},
                   {0, 1, 0, 0},
                   {0xEF, 0xBE, 0xAD, 0xDE},
                   {4, 0, 7, 0, 192, 168, 1, 9},
                   zeros(12),
                   ep_bytes(p.local_ep[1]),
                   text("bob"),
                   zeros(29),
                   text("KM7QX2"),
                   {0, 0}}),
              fake_sent[0].bytes);

    // With relay 0 and side 1 the group reads 1, 0 where it read 0, 1 before, so swapping the two
    // bytes cannot pass.
    p.relay = 0;
    std::memset(p.room_code, 0, sizeof p.room_code);
    fake_sent.clear();
    send_match(p, 1);
    ASSERT_EQ(1u, fake_sent.size());
    EXPECT_EQ(0, std::memcmp(&p.peer[1].addr, &fake_sent[0].to, size_t(p.peer[1].addr_len)));
    EXPECT_EQ(cat({text("ZQRP"),
                   {0x11, 1, 0, 0},
                   {0x22, 0x22, 0x22, 0x22},
                   {1, 0, 0, 0},
                   {0xEF, 0xBE, 0xAD, 0xDE},
                   {4, 0, 0x88, 0x13, 10, 0, 0, 5},
                   zeros(12),
                   ep_bytes(p.local_ep[0]),
                   text("alice"),
                   zeros(27),
                   zeros(8)}),
              fake_sent[0].bytes);
}

// To the address as received, scope and flow included, whether given as received or as a table
// entry keeps it, and whether it leaves at once or from the outbox's queue.
TEST_F(Replies, SendGoesToTheGivenAddress) {
    const PeerAddress to = (v6_scoped("2001:db8::7", 443));
    const StoredPeer kept = stored_peer(to);
    const uint8_t msg[3] = {1, 2, 3};
    uint8_t area[8] = {};
    for (const bool queued : {false, true}) {
        fake_sent.clear();
        if (queued) outbox_open(area, sizeof area);
        sendto_addr(to, msg, 3);
        sendto_addr(kept, msg, 3);
        // Closing comes before the checks, since queued datagrams need not have left until then.
        if (queued) outbox_close();
        ASSERT_EQ(2u, fake_sent.size());
        for (const FakeSend& s : fake_sent) {
            EXPECT_EQ(Bytes({1, 2, 3}), s.bytes);
            EXPECT_EQ(int(sizeof(sockaddr_in6)), s.to_len);
            // Compares the raw address because peer_eq ignores scope and flow, the very fields
            // this test is about.
            EXPECT_EQ(0, std::memcmp(&to.addr, &s.to, sizeof(sockaddr_in6)));
        }
    }
}

TEST_F(Replies, ErrorCountsAsRefusedEvenWhenTheSendFails) {
    const PeerAddress to = (v4("10.0.0.5", 5000));
    const Bytes request = request_bytes(OPEN_ROOM, 7);
    Datagram d = received(request.data(), int(request.size()), to);
    send_error(d, ERR_FULL, "the server is full");
    ASSERT_EQ(1u, fake_sent.size());
    EXPECT_EQ(80u, fake_sent[0].bytes.size());
    EXPECT_EQ(1u, sStatRefused);

    // From here on sends fail and are not recorded, so fake_sent stays at 1 while the refusal
    // count goes on to 2 and 3.
    fake_send_fails = true;
    testing::internal::CaptureStderr();
    send_error(d, ERR_FULL, "the server is full");
    EXPECT_EQ("", testing::internal::GetCapturedStderr());   // quiet without --verbose
    EXPECT_EQ(2u, sStatRefused);
    EXPECT_EQ(1u, fake_sent.size());

    // The same failure is now reported on stderr, and the count rises just as it did when quiet.
    sOpt.verbose = 1;
    testing::internal::CaptureStderr();
    send_error(d, ERR_FULL, "the server is full");
    EXPECT_EQ("zan-server: send: No route to host\n", testing::internal::GetCapturedStderr());
    EXPECT_EQ(3u, sStatRefused);
}

}   // namespace
