// The drain in batches against the fake platform: receiving a batch and sending the queued replies
// and relayed datagrams together must look exactly like handling one datagram at a time. The same
// script of datagrams goes once through handle_datagram directly and once through the inbox and
// drain(); every send (bytes, destination, order), every verbose line, the counters and both tables
// must come out the same. And the outbox's own promise: a relayed datagram leaves from the receive
// buffer, anything else and every destination are copied when queued.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fake_sys.h"
#include "loop.h"
#include "outbox.h"
#include "table_fixture.h"

using namespace zan::protocol;

namespace {

using Bytes = std::vector<uint8_t>;

struct Datagram {
    Bytes bytes;
    PeerAddress from;
};

Bytes request(uint8_t type, uint32_t token, uint32_t build, const char* code = "") {
    Request r{};
    r.type = type;
    r.token = token;
    r.build_lo = build;
    std::strncpy(r.room_code, code, CODE_LEN - 1);
    put_text(r.player_name, NAME_LEN, "drain");
    Bytes b(REQUEST_LEN);
    b.resize(size_t(build_request(b.data(), int(b.size()), r)));
    return b;
}

Bytes raw(uint8_t type, uint8_t version, uint32_t token, size_t len) {
    Bytes b(len, 0);
    const uint8_t head[] = {'Z', 'Q', 'R', 'P', type, version, 0, 0};
    std::memcpy(b.data(), head, std::min(len, sizeof head));
    if (len >= 12) put32(b.data() + AT_TOKEN, token);
    return b;
}

Bytes game(size_t len, uint8_t tag) {
    Bytes b(len);
    for (size_t i = 0; i < len; i++) b[i] = uint8_t(tag + i * 7);
    b[0] = 0x47;   // never the magic
    return b;
}

// Rounds of a busy server: a quick-match pair that relays both ways, a room, a join that misses,
// a LEAVE right after a relayed datagram (the datagram must still reach the partner), datagrams from
// nobody, a version error, a GET_MANIFEST, and a new game at a paired address. 18 datagrams a round,
// so the batches of a drain cut the rounds at changing places.
std::vector<Datagram> script(int rounds) {
    std::vector<Datagram> s;
    for (int r = 0; r < rounds; r++) {
        const uint16_t port = uint16_t(6000 + 10 * r);
        const PeerAddress a = v4("10.1.0.1", port), b = v4("10.1.0.2", port), c = v4("10.1.0.3", port);
        const PeerAddress d = v6("2001:db8::4", port), nobody = v4("10.9.9.9", 9);
        const uint32_t t = uint32_t(100 * r + 1), build = uint32_t(500 + r);
        s.push_back({request(QUICK_MATCH, t, build), a});
        s.push_back({request(QUICK_MATCH, t + 1, build), b});   // MATCHED to a, then to b
        s.push_back({game(40, uint8_t(r)), a});
        s.push_back({game(1, uint8_t(r + 1)), b});
        s.push_back({request(OPEN_ROOM, t + 2, build), c});
        s.push_back({request(JOIN_ROOM, t + 3, build, "NOROOM"), d});
        s.push_back({game(1400, uint8_t(r + 2)), b});
        s.push_back({game(300, uint8_t(r + 3)), a});
        s.push_back({request(LEAVE, t, build), a});   // the pair ends after a's datagram
        s.push_back({game(20, uint8_t(r + 4)), b});   // nobody's now: dropped
        s.push_back({game(20, uint8_t(r + 5)), nobody});
        s.push_back({raw(OPEN_ROOM, 2, t + 4, 12), nobody});   // another version
        s.push_back({raw(GET_MANIFEST, 1, t + 5, GET_MANIFEST_MIN), d});
        s.push_back({request(QUICK_MATCH, t + 2, build + 1000), c});   // gives up c's room
        s.push_back({request(QUICK_MATCH, t + 7, build + 1000), d});
        s.push_back({request(OPEN_ROOM, t + 8, build), c});   // a new game at a paired address
        s.push_back({game(33, uint8_t(r + 6)), d});           // d's pair is gone with it: dropped
        s.push_back({request(LEAVE, t + 8, build), c});       // the room closes again
    }
    return s;
}

struct Outcome {
    std::vector<FakeSend> sent;
    std::string err;
    uint64_t pairs, relayed, refused;
    std::vector<uint8_t> wait, pair;   // both tables, byte for byte
};

bool same_sends(const std::vector<FakeSend>& x, const std::vector<FakeSend>& y, std::string* why) {
    if (x.size() != y.size()) {
        *why = "counts differ: " + std::to_string(x.size()) + " and " + std::to_string(y.size());
        return false;
    }
    for (size_t i = 0; i < x.size(); i++) {
        if (x[i].bytes != y[i].bytes || x[i].to_len != y[i].to_len ||
            std::memcmp(&x[i].to, &y[i].to, size_t(x[i].to_len)) != 0) {
            *why = "send " + std::to_string(i) + " differs";
            return false;
        }
    }
    return true;
}

struct Mode {
    const char* name;
    bool verbose;
    bool sends_fail;
};

class Drain : public TablesFixture, public ::testing::WithParamInterface<Mode> {
protected:
    // Runs the script from fresh tables, either straight through handle_datagram or through drains.
    Outcome run(const std::vector<Datagram>& s, bool drained) {
        clear_tables();   // through the tables' own release, which keeps their indexes in step
        sStatPairs = sStatRelayed = sStatRefused = 0;
        sReplyBudget = {};
        fake_reset();
        fake_now = 50 * NS_PER_S;
        fake_send_fails = GetParam().sends_fail;
        sOpt.verbose = GetParam().verbose ? 1 : 0;
        testing::internal::CaptureStderr();
        if (drained) {
            for (const Datagram& d : s) fake_inbox.push_back({d.bytes, d.from.addr, d.from.addr_len});
            for (int turns = 0; turns < 1000 && !fake_inbox.empty(); turns++) drain();
            EXPECT_TRUE(fake_inbox.empty());
        } else {
            for (const Datagram& d : s)
                handle_datagram(d.bytes.data(), int(d.bytes.size()), d.from.addr, d.from.addr_len);
        }
        Outcome o;
        o.err = testing::internal::GetCapturedStderr();
        o.sent = fake_sent;
        o.pairs = sStatPairs;
        o.relayed = sStatRelayed;
        o.refused = sStatRefused;
        for (int i = 0; i < sOpt.max_waiting; i++) {
            const auto* b = reinterpret_cast<const uint8_t*>(&sWait[i]);
            o.wait.insert(o.wait.end(), b, b + sizeof(Waiter));
        }
        for (int i = 0; i < sOpt.max_pairs; i++) {
            const auto* b = reinterpret_cast<const uint8_t*>(&sPair[i]);
            o.pair.insert(o.pair.end(), b, b + sizeof(Pair));
        }
        return o;
    }
};

TEST_P(Drain, BatchesLookLikeOneDatagramAtATime) {
    const std::vector<Datagram> s = script(12);   // 216 datagrams: batches of 64, 64, 64, 24
    const Outcome one = run(s, false);
    const Outcome batched = run(s, true);
    std::string why;
    EXPECT_TRUE(same_sends(one.sent, batched.sent, &why)) << why;
    EXPECT_EQ(one.err, batched.err);
    EXPECT_EQ(one.pairs, batched.pairs);
    EXPECT_EQ(one.relayed, batched.relayed);
    EXPECT_EQ(one.refused, batched.refused);
    EXPECT_TRUE(one.wait == batched.wait);
    EXPECT_TRUE(one.pair == batched.pair);
    // The script does what it says: pairs made, datagrams relayed, requests refused.
    EXPECT_EQ(24u, one.pairs);
    EXPECT_GT(one.relayed, 0u);
    EXPECT_GT(one.refused, 0u);
    if (!GetParam().sends_fail) {
        EXPECT_GT(one.sent.size(), 12u * 9);
    }
    if (GetParam().verbose && GetParam().sends_fail) {
        EXPECT_NE(std::string::npos, one.err.find("send: "));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, Drain,
                         ::testing::Values(Mode{"quiet", false, false}, Mode{"verbose", true, false},
                                           Mode{"quiet_failing_sends", false, true},
                                           Mode{"verbose_failing_sends", true, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// What is queued is what leaves: a datagram in the receive area is sent from there (a change to it
// before the flush shows), a reply from elsewhere and every destination are copied when queued.
TEST_F(TablesFixture, OutboxSendsInPlaceAndCopiesTheRest) {
    uint8_t area[256];
    std::memset(area, 0x11, sizeof area);
    uint8_t reply[16];
    std::memset(reply, 0x22, sizeof reply);
    PeerAddress to = v4("10.2.0.1", 7000);
    const PeerAddress first = to;

    outbox_open(area, 200);            // the receive area: the first 200 bytes
    sendto_addr(to, area + 100, 50);   // in the area
    sendto_addr(to, reply, 16);        // not in it
    sendto_addr(to, area + 190, 20);   // runs past the area's end: copied
    EXPECT_TRUE(fake_sent.empty());    // nothing leaves before the flush
    std::memset(area, 0x33, sizeof area);
    std::memset(reply, 0x44, sizeof reply);
    to = v4("10.2.0.2", 7001);
    outbox_flush();

    ASSERT_EQ(3u, fake_sent.size());
    EXPECT_EQ(Bytes(50, 0x33), fake_sent[0].bytes);   // sent from where it was received
    EXPECT_EQ(Bytes(16, 0x22), fake_sent[1].bytes);   // the copy made when queued
    EXPECT_EQ(Bytes(20, 0x11), fake_sent[2].bytes);
    for (const FakeSend& s : fake_sent) EXPECT_TRUE(sent_to(s, first));

    // More than one batch call's worth before a flush: all leave, in order.
    for (int i = 0; i < 3 * SYS_BATCH_MAX; i++) {
        const uint8_t b = uint8_t(i);
        sendto_addr(first, &b, 1);
    }
    outbox_close();
    ASSERT_EQ(3u + 3 * SYS_BATCH_MAX, fake_sent.size());
    for (int i = 0; i < 3 * SYS_BATCH_MAX; i++) EXPECT_EQ(Bytes(1, uint8_t(i)), fake_sent[size_t(3 + i)].bytes);

    // Closed: a send leaves at once.
    sendto_addr(first, reply, 4);
    EXPECT_EQ(4u + 3 * SYS_BATCH_MAX, fake_sent.size());
}

}   // namespace
