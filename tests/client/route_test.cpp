// Routing through a fleet's directory, on the session driven by hand: which instance each request
// goes to, how a pairing moves on after ERR_FULL or silence, that the pair stays with the instance
// that sent MATCHED, and that the manifest and the probe stay with the configured server. Then the
// C interface's zan_set_directory and zan_route.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "ed25519/ed25519.h"
#include "protocol/protocol.h"
#include "protocol/slots.h"
#include "session.h"
#include "signed_manifest.h"
#include "zan_client.h"

using namespace zan::protocol;
using namespace zan::client;

namespace {

using Bytes = std::vector<uint8_t>;

// Eight instances on two hosts, build 7 with two quick-match buckets (doc/protocol.md's example).
const char kFleet[] = "build 7\nzan.epoch 3\nzan.host 203.0.113.10 7100 4\nzan.host 203.0.113.11 7100 4\nzan.qm 7 2\n";

// The empty braces zero the address bytes that IPv4 does not use.
NetAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
    NetAddr n{};
    n.family = 4;
    n.port = port;
    n.addr[0] = a;
    n.addr[1] = b;
    n.addr[2] = c;
    n.addr[3] = d;
    return n;
}
// An address outside the fleet, so a recorded destination shows whether a request was routed or
// went to the configured server.
const NetAddr kBootstrap = v4(198, 51, 100, 1, 7100);
const NetAddr kMe = v4(10, 0, 0, 9, 4000);
NetAddr instance(uint32_t k) { return v4(203, 0, 113, uint8_t(10 + k / 4), uint16_t(7100 + k % 4)); }

std::string text(const NetAddr& a) {
    char t[64];
    zc_addr_text(a, t, sizeof t);
    return t;
}

// Runs a session without network or clock. What it sends lands in sent, its random bytes come from
// script, and time moves only when a test calls tick. Replies are built from the session's current
// token and fed back in with reply_from.
class RouteTest : public ::testing::Test {
protected:
    void SetUp() override {
        SessionConfig c{};
        c.build_lo = 7;
        session_default_times(&c);
        s = std::make_unique<Session>();
        std::memset(s.get(), 0, sizeof(Session));
        // The fixture passes itself as the context, which record and random cast back.
        session_init(s.get(), c, Transport{this, record, random}, kBootstrap, kMe);
    }
    // Takes a bare body, since route_take_directory gets no signature or key; the C interface's
    // test covers the signed form. A failed ASSERT here leaves only this helper, and the test
    // itself goes on.
    void take(const char* body) {
        ASSERT_EQ(route_take_directory(s.get(), reinterpret_cast<const uint8_t*>(body), int(std::strlen(body))),
                  ZAN_OK);
    }
    // Copies the bytes, since the buffer is only the session's to lend, and returns n as a send
    // that took them whole.
    static int record(void* ctx, const NetAddr& to, const uint8_t* d, int n) {
        auto* t = static_cast<RouteTest*>(ctx);
        t->sent.push_back({to, Bytes(d, d + n)});
        return n;
    }
    // Scripted u32 draws first (for instances and buckets), then counting bytes.
    static int random(void* ctx, void* out, size_t n) {
        auto* t = static_cast<RouteTest*>(ctx);
        auto* p = static_cast<uint8_t*>(out);
        // Chosen byte by byte: a draw longer than the script is finished from the counter, and
        // script bytes left over go into the next draw. A scripted test must therefore match the
        // order and sizes of the session's draws.
        for (size_t i = 0; i < n; i++) p[i] = t->script.empty() ? uint8_t(++t->counter) : t->pop();
        return 0;
    }
    // The script must not be empty; random checks that before it calls.
    uint8_t pop() {
        const uint8_t b = script.front();
        script.pop_front();
        return b;
    }
    // The next draw of 4 bytes after the pairing's token and nonce (12 bytes) gives v.
    void next_draw_after_start(uint32_t v) {
        // Twelve filler bytes use up the token and nonce, so v is not spent on them. v itself is
        // queued low byte first: 5 becomes 5, 0, 0, 0.
        for (int i = 0; i < 12; i++) script.push_back(uint8_t(0x40 + i));
        for (int i = 0; i < 4; i++) script.push_back(uint8_t(v >> (8 * i)));
    }
    // Appends behind what is still queued, so it means the very next draw only once the earlier
    // bytes are used up.
    void next_draw(uint32_t v) {
        for (int i = 0; i < 4; i++) script.push_back(uint8_t(v >> (8 * i)));
    }
    // Where the last request of this type went.
    std::string last_request_to(uint8_t type) const {
        // Searches from the newest backwards, and is_message keeps other datagrams from being read
        // as a request of this type.
        for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
            if (is_message(it->bytes.data(), int(it->bytes.size())) && it->bytes[AT_TYPE] == type) return text(it->to);
        }
        return "none";
    }
    void reply_from(const NetAddr& a, const uint8_t* d, int n) { session_datagram(s.get(), a, d, n, now); }
    // Reads the token at the time of the call, so a pairing must have been started. With the right
    // token, only the sender's address can make the session ignore it.
    void full_from(const NetAddr& a) {
        uint8_t out[ERROR_LEN];
        build_error(out, s->m.token, ERR_FULL, TEXT_FULL);
        reply_from(a, out, ERROR_LEN);
    }
    void matched_from(const NetAddr& a) {
        MatchedReply m{};
        m.token = s->m.token;
        m.session = 0x0a1b2c3d;
        m.relay = 1;
        uint8_t out[MATCHED_LEN];
        build_match(out, m);
        reply_from(a, out, MATCHED_LEN);
    }
    // Empties the queue, so a call counts the busy events since the last one and throws other
    // events away.
    int busy_events() {
        int n = 0;
        zan_event ev;
        while (session_next_event(s.get(), &ev) == 1) n += ev.type == ZAN_EVENT_BUSY;
        return n;
    }
    // Keeps now in step with the session, so replies fed in later carry the time of the last tick.
    void tick(uint64_t t) {
        now = t;
        session_tick(s.get(), t);
    }

    struct Sent {
        NetAddr to;
        Bytes bytes;
    };
    std::unique_ptr<Session> s;
    std::vector<Sent> sent;
    std::deque<uint8_t> script;
    uint8_t counter = 0;
    uint64_t now = 1000;
};

TEST_F(RouteTest, WithoutADirectoryEverythingGoesToTheConfiguredServer) {
    ASSERT_EQ(session_start(s.get(), JOIN_ROOM, "KM7QX2", now), ZAN_OK);
    EXPECT_EQ(last_request_to(JOIN_ROOM), "198.51.100.1:7100");
    take("build 7\nurl x\n");   // a manifest without zan.host lines: one server
    // Ends the join, so the next start is a new pairing made after the directory was offered.
    session_cancel(s.get(), now);
    ASSERT_EQ(session_start(s.get(), OPEN_ROOM, nullptr, now), ZAN_OK);
    EXPECT_EQ(last_request_to(OPEN_ROOM), "198.51.100.1:7100");
}

// Eight instances share 1,024 slots, 128 each: 99 is slot 1023, and 1023 / 128 gives 7. Lower case
// counts as upper. Codes that have no slot, such as IOIOIO and the too short K, go to instance 0.
TEST_F(RouteTest, JoinGoesToTheOwnerOfTheCodesSlot) {
    take(kFleet);
    const struct {
        const char* code;
        uint32_t owner;
    } cases[] = {
        {"KM7QX2", 2}, {"km7qx2", 2}, {"AAAAAA", 0}, {"999999", 7},
        {"Z99999", 5}, {"2AAAAA", 6}, {"IOIOIO", 0}, {"K", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        ASSERT_EQ(session_start(s.get(), JOIN_ROOM, c.code, now), ZAN_OK);
        EXPECT_EQ(last_request_to(JOIN_ROOM), text(instance(c.owner)));
        full_from(instance(c.owner));   // a join does not move: only the owner can have the room
        // Gives the join time to repeat, which must again reach the owner in spite of its
        // ERR_FULL.
        tick(now + 2000);
        EXPECT_EQ(last_request_to(JOIN_ROOM), text(instance(c.owner)));
        session_cancel(s.get(), now);
    }
}

TEST_F(RouteTest, OpenRoomMovesOnAfterFullThenTellsBusy) {
    take(kFleet);
    next_draw_after_start(5);
    ASSERT_EQ(session_start(s.get(), OPEN_ROOM, nullptr, now), ZAN_OK);
    EXPECT_EQ(last_request_to(OPEN_ROOM), text(instance(5)));
    NetAddr at = instance(5);
    // One round more than the fast moves, so the last round meets the wait.
    for (uint32_t move = 1; move <= ROUTE_FAST_MOVES + 1; move++) {
        SCOPED_TRACE(move);
        next_draw(5);   // of the seven others, the sixth: instance 6 when 5 was tried last
        // Counted before the reply, so the checks below see a request sent either on the reply or
        // on the tick at the same time.
        const size_t before = sent.size();
        full_from(at);
        tick(now);
        EXPECT_NE(text(s->server), text(at)) << "moved to another instance";
        if (move <= ROUTE_FAST_MOVES) {
            EXPECT_GT(sent.size(), before) << "at once";
            EXPECT_EQ(busy_events(), 0);
        } else {
            EXPECT_EQ(sent.size(), before) << "after the fast moves, the wait of a full server";
            // The player is told once, and only when the fast moves are used up; until then the
            // session moves on without an event.
            EXPECT_EQ(busy_events(), 1);
            tick(now + FULL_BACKOFF_FIRST_MS);
            EXPECT_GT(sent.size(), before) << "then it goes";
        }
        EXPECT_EQ(last_request_to(OPEN_ROOM), text(s->server));
        // The next ERR_FULL has to come from the instance now in use, or the session would ignore
        // it.
        at = s->server;
    }
    // A reply from an instance the pairing has left changes nothing.
    full_from(instance(5));
    EXPECT_EQ(text(s->server), text(at));
}

TEST_F(RouteTest, AnInstanceThatStaysSilentIsLeft) {
    take(kFleet);
    next_draw_after_start(2);
    ASSERT_EQ(session_start(s.get(), OPEN_ROOM, nullptr, now), ZAN_OK);
    // Queued for the choice after the silence: 0 picks the first of the others, instance 0.
    next_draw(0);
    uint64_t t = now;
    // The steps double, 2 and then 4 times FIRST_REPEAT_MS and so on, to keep up with the growing
    // wait between repeats. No reply is fed in, and after the last step the newest request is
    // still at instance 2.
    for (uint32_t i = 1; i < ROUTE_SILENT_TRIES; i++) tick(t += FIRST_REPEAT_MS << i);
    EXPECT_EQ(last_request_to(OPEN_ROOM), text(instance(2)));
    // Two short ticks are enough to leave the silent instance and ask the next one.
    tick(t += 1);
    tick(t += 1);
    EXPECT_EQ(last_request_to(OPEN_ROOM), text(instance(0)));
}

TEST_F(RouteTest, QuickMatchFollowsTheBuildsHash) {
    take(kFleet);
    next_draw_after_start(1);   // bucket 1 of 2
    ASSERT_EQ(session_start(s.get(), QUICK_MATCH, nullptr, now), ZAN_OK);
    // The document's table: bucket 1, attempts 0, 1, 2 go to instances 0, 1, 7.
    EXPECT_EQ(last_request_to(QUICK_MATCH), text(instance(0)));
    // ERR_FULL raises the attempt and keeps the bucket. The next instance comes from the hash, so
    // no further draw is scripted.
    full_from(instance(0));
    tick(now);
    EXPECT_EQ(last_request_to(QUICK_MATCH), text(instance(1)));
    full_from(instance(1));
    tick(now);
    EXPECT_EQ(last_request_to(QUICK_MATCH), text(instance(7)));
    // Ties the expected instance to the hash itself: attempt 2 of bucket 1 falls in a slot that
    // instance 7 owns.
    EXPECT_EQ(slot_owner(quick_match_slot(7, 0, 1, 2), 8), 7u);
}

TEST_F(RouteTest, ThePairStaysWithTheInstanceThatSentMatched) {
    take(kFleet);
    ASSERT_EQ(session_start(s.get(), JOIN_ROOM, "999999", now), ZAN_OK);
    // This reply and the next carry the pairing's own token, so the sender's address alone
    // decides.
    matched_from(instance(3));   // not the owner: ignored
    EXPECT_EQ(session_state(s.get()), ZAN_STATE_MATCHING);
    matched_from(kBootstrap);
    EXPECT_EQ(session_state(s.get()), ZAN_STATE_MATCHING);
    matched_from(instance(7));
    EXPECT_NE(session_state(s.get()), ZAN_STATE_MATCHING);
    // Drops the requests sent while matching, so the loop below sees only what follows MATCHED.
    sent.clear();
    tick(now + 3500);   // no direct path: the relay, through the instance
    // Counted from the tick before, which moved now: the two ticks are at 4500 and 10000 when the
    // test starts at 1000.
    tick(now + 5500);   // and the pair's reminder
    ASSERT_FALSE(sent.empty());
    for (const auto& x : sent) EXPECT_EQ(text(x.to), text(instance(7)));
    session_cancel(s.get(), now);
    EXPECT_EQ(last_request_to(LEAVE), text(instance(7)));
}

TEST_F(RouteTest, TheManifestAndTheProbeStayWithTheConfiguredServer) {
    take(kFleet);
    ASSERT_EQ(session_start(s.get(), JOIN_ROOM, "AAAAAA", now), ZAN_OK);
    // Any key will do, since no manifest is answered here and nothing gets verified.
    const uint8_t key[32] = {1};
    ASSERT_EQ(session_probe(s.get(), now), ZAN_OK);
    ASSERT_EQ(session_fetch_manifest(s.get(), key, now), ZAN_OK);
    EXPECT_EQ(last_request_to(0), "198.51.100.1:7100");
    EXPECT_EQ(last_request_to(GET_MANIFEST), "198.51.100.1:7100");
    uint8_t out[ERROR_LEN];
    build_error(out, s->probe.token, ERR_BAD_REQUEST, TEXT_OTHER_VERSION);
    reply_from(kBootstrap, out, ERROR_LEN);
    EXPECT_FALSE(s->probe.busy) << "the probe's answer from the configured server";
    // The same sender as the probe's answer, but with the pairing's token. The join is with
    // instance 0, so this ERR_NO_ROOM must not end it.
    build_error(out, s->m.token, ERR_NO_ROOM, TEXT_NO_ROOM);
    reply_from(kBootstrap, out, ERROR_LEN);
    EXPECT_EQ(session_state(s.get()), ZAN_STATE_MATCHING) << "the pairing hears only its instance";
}

TEST_F(RouteTest, DirectoriesThatAreNotTaken) {
    take(kFleet);
    // The fleet's epoch is 3, so 2 would be a step back. The two bodies after it have epoch 4, so
    // it is not their epoch that gets them refused.
    const char* lower = "zan.epoch 2\nzan.host 10.0.0.1 7100 1\n";
    EXPECT_EQ(route_take_directory(s.get(), reinterpret_cast<const uint8_t*>(lower), int(std::strlen(lower))),
              ZAN_E_STATE);
    // The session's own address and configured server are IPv4, so an IPv6 fleet does not fit it.
    const char* v6 = "zan.epoch 4\nzan.host 2001:db8::1 7100 1\n";
    EXPECT_EQ(route_take_directory(s.get(), reinterpret_cast<const uint8_t*>(v6), int(std::strlen(v6))),
              ZAN_E_ARGUMENT);
    const char* bad = "zan.epoch 4\nzan.host 10.0.0.1 7100\n";
    EXPECT_EQ(route_take_directory(s.get(), reinterpret_cast<const uint8_t*>(bad), int(std::strlen(bad))),
              ZAN_E_ARGUMENT);
    // 99 belongs to instance 7 of the fleet, whereas the refused bodies have at most one instance.
    ASSERT_EQ(session_start(s.get(), JOIN_ROOM, "999999", now), ZAN_OK);
    EXPECT_EQ(last_request_to(JOIN_ROOM), text(instance(7))) << "the directory in use stays";
}

TEST(RouteApi, SetDirectoryVerifiesAndRouteNamesTheInstance) {
    zan_config cfg;
    zan_config_init(&cfg);
    cfg.server = "127.0.0.1:7100";
    cfg.build_lo = 7;
    zan_client* c = nullptr;
    ASSERT_EQ(zan_create(&cfg, &c), ZAN_OK);
    uint8_t seed[32], pk[32], other[32];
    for (int i = 0; i < 32; i++) seed[i] = uint8_t(3 * i + 5);
    ed25519_public_key(pk, seed);
    std::memcpy(other, pk, 32);
    // One flipped bit makes it a different key for the same file.
    other[0] ^= 1;
    const std::string file = signed_manifest_text("zan.epoch 1\nzan.host 127.0.0.1 7200 4\n", seed);
    const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
    char route[64];
    ASSERT_EQ(zan_route(c, route, sizeof route), ZAN_OK);
    EXPECT_STREQ(route, "127.0.0.1:7100");
    EXPECT_EQ(zan_set_directory(c, bytes, uint32_t(file.size()), other), ZAN_E_ARGUMENT) << "another key";
    std::string changed = file;
    // The first line takes bytes 0 to 11, so this is the z of zan.host: inside the signed body,
    // which starts the file.
    changed[12] = '9';
    EXPECT_EQ(zan_set_directory(c, reinterpret_cast<const uint8_t*>(changed.data()), uint32_t(changed.size()), pk),
              ZAN_E_ARGUMENT)
        << "a changed byte";
    ASSERT_EQ(zan_set_directory(c, bytes, uint32_t(file.size()), pk), ZAN_OK);
    // Slot 1023 belongs to the last of four instances, index 3, so the route becomes port 7200 +
    // 3.
    ASSERT_EQ(zan_join_room(c, "99AAAA", zan_now_ms()), ZAN_OK);
    ASSERT_EQ(zan_route(c, route, sizeof route), ZAN_OK);
    EXPECT_STREQ(route, "127.0.0.1:7203");
    // The text has 14 characters and needs a byte for its end, so 8 cannot hold it.
    EXPECT_EQ(zan_route(c, route, 8), ZAN_E_SMALL);
    EXPECT_EQ(zan_set_directory(nullptr, bytes, uint32_t(file.size()), pk), ZAN_E_ARGUMENT);
    EXPECT_EQ(zan_use_directory(c, nullptr, 0), ZAN_E_ARGUMENT);
    zan_destroy(c, zan_now_ms());
}

}   // namespace
