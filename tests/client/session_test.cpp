// The client's state machine driven directly: replies and partner frames handed in by hand, every
// step at a time stamp the test chooses, every datagram it sends recorded (nothing goes on a wire).
// Server replies are built with the protocol module, so that the client reads what a server writes.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "ed25519/ed25519.h"
#include "framing.h"
#include "protocol/protocol.h"
#include "session.h"
#include "signed_manifest.h"

using namespace zan::protocol;
using namespace zan::client;

namespace {

using Bytes = std::vector<uint8_t>;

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

Endpoint ep_of(const NetAddr& a) {
    EndpointValue v{};
    v.family = a.family;
    v.port = a.port;
    std::memcpy(v.address, a.addr, sizeof v.address);
    return endpoint_encode(v);
}

const NetAddr kServer = v4(127, 0, 0, 1, 7100);
const NetAddr kMe = v4(127, 0, 0, 9, 4000);
const NetAddr kPartnerPublic = v4(127, 0, 0, 2, 5000);
const NetAddr kPartnerLocal = v4(127, 0, 0, 3, 5001);
const NetAddr kStranger = v4(127, 0, 0, 4, 5002);
constexpr uint32_t kSession = 0x0a1b2c3d;

struct Sent {
    NetAddr to;
    Bytes bytes;
    uint64_t at;
};

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override { init(defaults()); }

    static SessionConfig defaults() {
        SessionConfig c{};
        c.build_lo = 7;
        c.build_hi = 9;
        std::strcpy(c.player_name, "me");
        session_default_times(&c);
        return c;
    }

    void init(const SessionConfig& cfg) {
        s = std::make_unique<Session>();
        std::memset(s.get(), 0, sizeof(Session));
        session_init(s.get(), cfg, Transport{this, record_send, scripted_random}, kServer, kMe);
        sent.clear();
        script.clear();
        random_counter = 0;   // the same tokens and nonce after every init
        now = 0;
    }

    static int record_send(void* ctx, const NetAddr& to, const uint8_t* d, int n) {
        auto* t = static_cast<SessionTest*>(ctx);
        t->sent.push_back({to, Bytes(d, d + n), t->now});
        return n;
    }

    // The bytes of `script` first (zeros and repeats as a test needs them), then counting bytes, so
    // that tokens and nonces differ and are never 0; or a failing source.
    static int scripted_random(void* ctx, void* out, size_t n) {
        auto* t = static_cast<SessionTest*>(ctx);
        if (t->random_fails) return -1;
        auto* p = static_cast<uint8_t*>(out);
        for (size_t i = 0; i < n; i++) {
            if (!t->script.empty()) {
                p[i] = t->script.front();
                t->script.pop_front();
            } else {
                p[i] = uint8_t(++t->random_counter);
            }
        }
        return 0;
    }
    // Queues these bytes for the next draws, little-endian as tokens and nonces are read.
    void script_u32(uint32_t v) {
        for (int i = 0; i < 4; i++) script.push_back(uint8_t(v >> (8 * i)));
    }
    void script_u64(uint64_t v) {
        for (int i = 0; i < 8; i++) script.push_back(uint8_t(v >> (8 * i)));
    }

    void at(uint64_t t) { now = t; }
    void tick(uint64_t t) {
        now = t;
        session_tick(s.get(), t);
    }
    // Ticks every step ms from the present time up to t.
    void run_to(uint64_t t, uint64_t step = 10) {
        for (uint64_t x = now + step; x <= t; x += step) tick(x);
        if (now < t) tick(t);
    }
    void from(const NetAddr& a, const Bytes& d) { session_datagram(s.get(), a, d.data(), int(d.size()), now); }

    // Requests sent to the server, of one type (or all of them).
    std::vector<Sent> requests(int type = -1) const {
        std::vector<Sent> r;
        for (const Sent& x : sent) {
            if (net_addr_eq(x.to, kServer) && is_message(x.bytes.data(), int(x.bytes.size())) &&
                (type < 0 || x.bytes[AT_TYPE] == type)) {
                r.push_back(x);
            }
        }
        return r;
    }
    // Client frames of one kind sent to one address.
    std::vector<Sent> frames(uint8_t kind, const NetAddr& to) const {
        std::vector<Sent> r;
        for (const Sent& x : sent) {
            if (net_addr_eq(x.to, to) && !x.bytes.empty() && x.bytes[0] == kind) r.push_back(x);
        }
        return r;
    }
    uint32_t token() const { return s->m.token; }   // the pairing's token, as its requests carry it

    std::vector<zan_event> events() {
        std::vector<zan_event> r;
        auto ev = std::make_unique<zan_event>();
        for (int i = 0; i < EVENT_QUEUE_MOST && session_next_event(s.get(), ev.get()) == 1; i++) r.push_back(*ev);
        return r;
    }
    std::vector<int> event_types() {
        std::vector<int> r;
        for (const zan_event& e : events()) r.push_back(e.type);
        return r;
    }

    void wait_reply(const char* code, uint32_t position, uint32_t tok = 0) {
        WaitingReply w{};
        w.token = tok ? tok : token();
        std::memcpy(w.room_code, code, std::strlen(code));
        w.position = position;
        w.public_ep = ep_of(kMe);
        uint8_t out[WAITING_LEN];
        build_wait(out, w);
        from(kServer, Bytes(out, out + WAITING_LEN));
    }
    void match_reply(uint8_t side, uint8_t relay = 1, const NetAddr& pub = kPartnerPublic,
                     const NetAddr& loc = kPartnerLocal, uint32_t tok = 0) {
        MatchedReply m{};
        m.token = tok ? tok : token();
        m.side = side;
        m.relay = relay;
        m.session = kSession;
        m.public_ep = ep_of(pub);
        m.local_ep = ep_of(loc);
        std::strcpy(m.player_name, "partner");
        uint8_t out[MATCHED_LEN];
        build_match(out, m);
        from(kServer, Bytes(out, out + MATCHED_LEN));
    }
    void error_reply(uint8_t code, const char* text, uint32_t tok = 0) {
        uint8_t out[ERROR_LEN];
        build_error(out, tok ? tok : token(), code, text);
        from(kServer, Bytes(out, out + ERROR_LEN));
    }
    static Bytes punch(uint32_t session, uint8_t side, uint8_t flags, uint64_t nonce, uint64_t echo) {
        uint8_t f[PUNCH_LEN];
        build_punch(f, session, side, flags, nonce, echo);
        return Bytes(f, f + PUNCH_LEN);
    }
    static Bytes data(const std::string& text) {
        uint8_t f[FRAME_MAX];
        const int n = build_data(f, reinterpret_cast<const uint8_t*>(text.data()), int(text.size()));
        return Bytes(f, f + n);
    }
    static Bytes keepalive(uint32_t session) {
        uint8_t f[KEEPALIVE_LEN];
        build_keepalive(f, session);
        return Bytes(f, f + KEEPALIVE_LEN);
    }
    static Bytes bye(uint32_t session) {
        uint8_t f[BYE_LEN];
        build_bye(f, session);
        return Bytes(f, f + BYE_LEN);
    }
    // This side's nonce, as its punches carry it.
    uint64_t my_nonce() const { return s->p.nonce; }

    // The partner of a tagging pair (side 1, nonce kPeerNonce): its frames, tagged as its kit tags them.
    static constexpr uint64_t kPeerNonce = 0x5555;
    FrameKey partner_key() const {
        FrameKey k;
        frame_key_derive(&k, kSession, my_nonce(), kPeerNonce);
        return k;
    }
    Bytes tagged(Bytes f, uint8_t side = 1) const {
        const FrameKey k = partner_key();
        f.resize(f.size() + FRAME_TAG_LEN);
        frame_tag(k, side, f.data(), int(f.size()) - FRAME_TAG_LEN, f.data() + f.size() - FRAME_TAG_LEN);
        return f;
    }
    Bytes tdata(const std::string& text, uint32_t seq) const {
        uint8_t f[FRAME_MAX];
        const int n = build_tdata(f, seq, reinterpret_cast<const uint8_t*>(text.data()), int(text.size()));
        return tagged(Bytes(f, f + n - FRAME_TAG_LEN));
    }
    Bytes tkeepalive(const KeepaliveReport& r) const {
        uint8_t f[TKEEPALIVE_LEN];
        build_tkeepalive(f, kSession, r);
        return tagged(Bytes(f, f + TKEEPALIVE_LEN - FRAME_TAG_LEN));
    }
    // Paired as side 0 and the handshake completed with a tagging partner's punch from its public endpoint,
    // confirmed: the partner holds the key too.
    void tagged_direct_at(uint64_t t) {
        pair_at(t);
        from(kPartnerPublic, punch(kSession, 1, PUNCH_CONFIRMED | PUNCH_TAGS, kPeerNonce, my_nonce()));
        ASSERT_EQ(ZAN_STATE_DIRECT, session_state(s.get()));
        ASSERT_TRUE(s->p.tags);
        events();
        sent.clear();
    }
    zan_statistics stats() const {
        zan_statistics st{};
        st.size = sizeof st;
        session_stats(s.get(), &st);
        return st;
    }

    // Paired as side 0 at time t, with the relay on.
    void pair_at(uint64_t t, uint8_t relay = 1) {
        at(t);
        ASSERT_EQ(ZAN_OK, session_start(s.get(), OPEN_ROOM, nullptr, t));
        wait_reply("ABCDEF", 1);
        match_reply(0, relay);
    }
    // Paired and the handshake completed with the partner's punch from the public endpoint.
    void direct_at(uint64_t t) {
        pair_at(t);
        from(kPartnerPublic, punch(kSession, 1, 0, kPeerNonce, my_nonce()));   // a partner that does not tag
        ASSERT_EQ(ZAN_STATE_DIRECT, session_state(s.get()));
        events();
        sent.clear();
    }

    std::unique_ptr<Session> s;
    std::vector<Sent> sent;
    uint64_t now = 0;
    uint32_t random_counter = 0;
    std::deque<uint8_t> script;
    bool random_fails = false;
};

// ---- Requests and their schedule -------------------------------------------------------------------

TEST_F(SessionTest, RequestCarriesTheGamesFields) {
    at(100);
    ASSERT_EQ(ZAN_OK, session_start(s.get(), JOIN_ROOM, "abcdef", 100));
    ASSERT_EQ(1u, requests().size());
    EXPECT_EQ(token(), get32(requests()[0].bytes.data() + AT_TOKEN));
    Request r{};
    const Bytes b = requests()[0].bytes;
    ASSERT_EQ(0, parse_request(b.data(), int(b.size()), &r));
    EXPECT_EQ(REQUEST_LEN, int(b.size()));
    EXPECT_EQ(JOIN_ROOM, r.type);
    EXPECT_NE(0u, r.token);
    EXPECT_EQ(7u, r.build_lo);
    EXPECT_EQ(9u, r.build_hi);
    EXPECT_STREQ("abcdef", r.room_code);   // the server reads either case
    EXPECT_STREQ("me", r.player_name);
    EXPECT_EQ(0, std::memcmp(ep_of(kMe).b, r.local_ep.b, ENDPOINT_LEN));
    EXPECT_EQ(1, b[AT_VERSION]);
}

// A studio ticket of 52 distinct bytes, none of them 0.
Bytes test_ticket(uint8_t first) {
    Bytes t(TICKET_LEN);
    for (int i = 0; i < TICKET_LEN; i++) t[size_t(i)] = uint8_t(first + i);
    return t;
}

Bytes ticket_of(const Bytes& request) {
    return Bytes(request.begin() + REQ_AT_TICKET, request.begin() + REQ_AT_TICKET + TICKET_LEN);
}

// The ticket goes in bytes 92..143 of each request that takes a table entry, its repeats included,
// and changes no other byte; a ticket set or cleared while a request waits goes in its next repeat.
// LEAVE carries none.
TEST_F(SessionTest, TicketGoesInEveryRequestThatTakesAnEntry) {
    const Bytes t = test_ticket(0x41), zeros(TICKET_LEN, 0);
    for (uint8_t kind : {OPEN_ROOM, JOIN_ROOM, QUICK_MATCH}) {
        SCOPED_TRACE(int(kind));
        init(defaults());
        ASSERT_EQ(ZAN_OK, session_start(s.get(), kind, "ABCDEF", 0));
        const Bytes plain = requests()[0].bytes;
        EXPECT_EQ(zeros, ticket_of(plain)) << "no ticket set: the bytes stay zero";

        init(defaults());   // the same token again
        session_set_ticket(s.get(), t.data());
        ASSERT_EQ(ZAN_OK, session_start(s.get(), kind, "ABCDEF", 0));
        run_to(300);   // the first repeat
        ASSERT_EQ(2u, requests(kind).size());
        for (const Sent& x : requests(kind)) {
            EXPECT_EQ(t, ticket_of(x.bytes)) << "at " << x.at;
            Bytes rest = x.bytes;
            std::fill(rest.begin() + REQ_AT_TICKET, rest.begin() + REQ_AT_TICKET + TICKET_LEN, 0);
            EXPECT_EQ(plain, rest) << "only the ticket's bytes differ";
        }
        session_set_ticket(s.get(), nullptr);
        run_to(800);
        ASSERT_EQ(3u, requests(kind).size());
        EXPECT_EQ(zeros, ticket_of(requests(kind)[2].bytes)) << "cleared";
        session_set_ticket(s.get(), t.data());
        run_to(1800);
        ASSERT_EQ(5u, requests(kind).size());   // at 1250 and 1750
        for (size_t i = 3; i < 5; i++) EXPECT_EQ(t, ticket_of(requests(kind)[i].bytes)) << "set while waiting";
        ASSERT_EQ(ZAN_OK, session_cancel(s.get(), 1800));
        ASSERT_EQ(1u, requests(LEAVE).size());
        EXPECT_EQ(zeros, ticket_of(requests(LEAVE)[0].bytes));
    }
}

// A COOKIE for the pairing: the request goes again at the next tick, with the cookie, and so does
// every later one; the same cookie once more hurries nothing; a COOKIE with another token is stale.
TEST_F(SessionTest, ACookieIsSentBackAtOnceAndInEveryLaterRequest) {
    ASSERT_EQ(ZAN_OK, session_start(s.get(), OPEN_ROOM, nullptr, 0));
    const uint8_t c[COOKIE_BYTES] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    uint8_t cookie[COOKIE_BYTES];
    std::memcpy(cookie, c, sizeof c);
    uint8_t reply[COOKIE_LEN];
    build_cookie(reply, token() + 1, cookie);   // not this pairing's
    at(10);
    from(kServer, Bytes(reply, reply + COOKIE_LEN));
    tick(20);
    ASSERT_EQ(1u, requests().size());
    build_cookie(reply, token(), cookie);
    from(kServer, Bytes(reply, reply + COOKIE_LEN));
    tick(30);
    ASSERT_EQ(2u, requests().size());
    EXPECT_EQ(30u, requests()[1].at);
    const Bytes first = requests()[0].bytes, again = requests()[1].bytes;
    EXPECT_EQ(Bytes(c, c + COOKIE_BYTES), Bytes(again.begin() + REQ_AT_COOKIE, again.end()));
    EXPECT_EQ(Bytes(first.begin(), first.begin() + REQ_AT_COOKIE), Bytes(again.begin(), again.begin() + REQ_AT_COOKIE));
    from(kServer, Bytes(reply, reply + COOKIE_LEN));   // the same cookie again: no hurry
    tick(40);
    EXPECT_EQ(2u, requests().size());
    run_to(3000);
    for (const Sent& x : requests()) {
        if (x.at < 30) continue;
        EXPECT_EQ(Bytes(c, c + COOKIE_BYTES), Bytes(x.bytes.begin() + REQ_AT_COOKIE, x.bytes.end())) << x.at;
    }
}

TEST_F(SessionTest, UnansweredRequestRepeatsSoonerFirstThenAtTheRepeatTime) {
    SessionConfig cfg = defaults();
    cfg.repeat_ms = 2000;
    init(cfg);
    ASSERT_EQ(ZAN_OK, session_start(s.get(), QUICK_MATCH, nullptr, 0));
    run_to(8000);
    std::vector<uint64_t> times;
    for (const Sent& x : requests(QUICK_MATCH)) times.push_back(x.at);
    EXPECT_EQ((std::vector<uint64_t>{0, 250, 750, 1750, 3750, 5750, 7750}), times);
}

TEST_F(SessionTest, WaitingGameRepeatsWellInsideTheServersWaitTimeout) {
    SessionConfig cfg = defaults();
    cfg.answer_ms = 60000;   // the server's silence after its WAITING is not what this is about
    init(cfg);
    ASSERT_EQ(ZAN_OK, session_start(s.get(), OPEN_ROOM, nullptr, 0));
    at(20);
    wait_reply("KM7QX2", 1);
    ASSERT_EQ(ZAN_STATE_MATCHING, session_state(s.get()));
    run_to(30000);
    const std::vector<Sent> r = requests(OPEN_ROOM);
    ASSERT_GT(r.size(), 20u);
    EXPECT_EQ(250u, r[1].at);   // the repeat already due, then the waiting game's pace
    for (size_t i = 2; i < r.size(); i++) EXPECT_EQ(500u, r[i].at - r[i - 1].at) << "repeat " << i;
    EXPECT_EQ(r.size(), requests().size());   // nothing but the repeats
}

TEST_F(SessionTest, WaitingIsToldOnlyWhenCodeOrPositionChanges) {
    ASSERT_EQ(ZAN_OK, session_start(s.get(), QUICK_MATCH, nullptr, 0));
    wait_reply("", 3);
    wait_reply("", 3);
    wait_reply("", 2);
    const std::vector<zan_event> e = events();
    ASSERT_EQ(2u, e.size());
    EXPECT_EQ(ZAN_EVENT_WAITING, e[0].type);
    EXPECT_EQ(3u, e[0].position);
    EXPECT_STREQ("", e[0].room_code);
    EXPECT_EQ(2u, e[1].position);
}

TEST_F(SessionTest, ServerFullBacksOffDoublingAndWaitingResetsIt) {
    ASSERT_EQ(ZAN_OK, session_start(s.get(), QUICK_MATCH, nullptr, 0));
    std::vector<uint64_t> gaps;
    uint64_t last = 0;
    for (int i = 0; i < 6; i++) {   // each repeat is refused with ERR_FULL at once
        error_reply(ERR_FULL, TEXT_FULL);
        const size_t before = requests().size();
        for (int k = 0; k < 4000 && requests().size() == before; k++) tick(now + 10);
        gaps.push_back(requests().back().at - last);
        last = requests().back().at;
    }
    EXPECT_EQ((std::vector<uint64_t>{1000, 2000, 4000, 8000, 16000, 16000}), gaps);
    const std::vector<zan_event> e = events();
    ASSERT_EQ(6u, e.size());
    EXPECT_EQ(ZAN_EVENT_BUSY, e[0].type);
    EXPECT_EQ(ERR_FULL, e[0].code);
    EXPECT_STREQ(TEXT_FULL, e[0].text);
    EXPECT_EQ(ZAN_STATE_MATCHING, session_state(s.get()));

    wait_reply("", 1);   // served at last: the next refusal waits one second again
    error_reply(ERR_FULL, TEXT_FULL);
    const uint64_t refused = now;
    const size_t before = requests().size();
    for (int k = 0; k < 4000 && requests().size() == before; k++) tick(now + 10);
    EXPECT_EQ(1000u, requests().back().at - refused);
}

// The times that zan_set_time changes shape the schedules as the defaults do.
TEST_F(SessionTest, SetTimesShapeTheirSchedules) {
    SessionConfig cfg = defaults();
    cfg.first_repeat_ms = 100;
    cfg.punch_ms = 250;
    cfg.busy_first_ms = 300;
    cfg.busy_most_ms = 500;
    init(cfg);
    ASSERT_EQ(ZAN_OK, session_start(s.get(), QUICK_MATCH, nullptr, 0));
    run_to(350);
    std::vector<uint64_t> times;
    for (const Sent& x : requests(QUICK_MATCH)) times.push_back(x.at);
    EXPECT_EQ((std::vector<uint64_t>{0, 100, 300}), times);   // 100, then twice as long
    std::vector<uint64_t> gaps;
    for (int i = 0; i < 3; i++) {
        error_reply(ERR_FULL, TEXT_FULL);
        const uint64_t refused = now;
        const size_t before = requests().size();
        for (int k = 0; k < 100 && requests().size() == before; k++) tick(now + 10);
        gaps.push_back(requests().back().at - refused);
    }
    EXPECT_EQ((std::vector<uint64_t>{300, 500, 500}), gaps);
    init(cfg);
    pair_at(0);
    run_to(600);
    times.clear();
    for (const Sent& x : frames(FRAME_PUNCH, kPartnerPublic)) times.push_back(x.at);
    EXPECT_EQ((std::vector<uint64_t>{0, 250, 500}), times);
}

struct RefusalCase {
    const char* what;
    uint8_t code;
    const char* text;
};
const RefusalCase kRefusals[] = {
    {"wrong code", ERR_NO_ROOM, TEXT_NO_ROOM},
    {"other build", ERR_OTHER_BUILD, "the room's game is another build of the program (both need the "},
    {"other protocol version", ERR_BAD_REQUEST, TEXT_OTHER_VERSION},
    {"ticket refused", ERR_TICKET, TEXT_TICKET},
};

TEST_F(SessionTest, RefusalEndsThePairingWithTheServersCodeAndText) {
    for (const RefusalCase& c : kRefusals) {
        SCOPED_TRACE(c.what);
        init(defaults());
        ASSERT_EQ(ZAN_OK, session_start(s.get(), JOIN_ROOM, "ZZZZZZ", 0));
        error_reply(c.code, c.text);
        const std::vector<zan_event> e = events();
        ASSERT_EQ(1u, e.size());
        EXPECT_EQ(ZAN_EVENT_REFUSED, e[0].type);
        EXPECT_EQ(c.code, e[0].code);
        EXPECT_STREQ(c.text, e[0].text);
        EXPECT_EQ(ZAN_STATE_IDLE, session_state(s.get()));
        run_to(3000);
        EXPECT_EQ(1u, requests().size());   // no repeats after a refusal
    }
}

TEST_F(SessionTest, RepliesWithAnotherTokenAreStale) {
    ASSERT_EQ(ZAN_OK, session_start(s.get(), OPEN_ROOM, nullptr, 0));
    const uint32_t other = token() + 1;
    wait_reply("ABCDEF", 1, other);
    error_reply(ERR_NO_ROOM, TEXT_NO_ROOM, other);
    match_reply(1, 1, kPartnerPublic, kPartnerLocal, other);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(ZAN_STATE_MATCHING, session_state(s.get()));
}

// A MATCHED that names no side of a pair, or no session, is no pairing: the game goes on waiting.
TEST_F(SessionTest, MatchedWithoutASideOrSessionIsIgnored) {
    struct Case {
        const char* what;
        uint8_t side;
        uint32_t session;
    };
    const Case cases[] = {{"side 2", 2, kSession}, {"side 255", 255, kSession}, {"session 0", 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        init(defaults());
        ASSERT_EQ(ZAN_OK, session_start(s.get(), OPEN_ROOM, nullptr, 0));
        MatchedReply m{};
        m.token = token();
        m.side = c.side;
        m.relay = 1;
        m.session = c.session;
        m.public_ep = ep_of(kPartnerPublic);
        m.local_ep = ep_of(kPartnerLocal);
        uint8_t out[MATCHED_LEN];
        build_match(out, m);
        from(kServer, Bytes(out, out + MATCHED_LEN));
        EXPECT_EQ(ZAN_STATE_MATCHING, session_state(s.get()));
        EXPECT_TRUE(events().empty());
        EXPECT_TRUE(frames(FRAME_PUNCH, kPartnerPublic).empty());
    }
}

TEST_F(SessionTest, StartWhileBusyOrWithoutRandomness) {
    ASSERT_EQ(ZAN_OK, session_start(s.get(), OPEN_ROOM, nullptr, 0));
    EXPECT_EQ(ZAN_E_STATE, session_start(s.get(), QUICK_MATCH, nullptr, 0));
    EXPECT_EQ(ZAN_OK, session_cancel(s.get(), 0));
    EXPECT_EQ(ZAN_E_STATE, session_cancel(s.get(), 0));
    random_fails = true;
    EXPECT_EQ(ZAN_E_RANDOM, session_start(s.get(), QUICK_MATCH, nullptr, 0));
    EXPECT_EQ(ZAN_STATE_IDLE, session_state(s.get()));
}

TEST_F(SessionTest, EachPairingDrawsANewToken) {
    ASSERT_EQ(ZAN_OK, session_start(s.get(), OPEN_ROOM, nullptr, 0));
    const uint32_t first = token();
    ASSERT_EQ(ZAN_OK, session_cancel(s.get(), 0));
    sent.clear();
    ASSERT_EQ(ZAN_OK, session_start(s.get(), OPEN_ROOM, nullptr, 0));
    EXPECT_NE(first, token());
}

// A draw of 0, or of a token that another request holds, is drawn again: a token of 0 is ignored by
// the server, a token in use would take another request's replies.
TEST_F(SessionTest, TokensSkipZeroAndTheTokensInUse) {
    script_u32(0);
    script_u32(0x1111);
    ASSERT_EQ(ZAN_OK, session_probe(s.get(), 0));
    EXPECT_EQ(0x1111u, s->probe.token);
    script_u32(0x1111);   // the probe's
    script_u32(0x2222);
    const uint8_t key[32] = {};
    ASSERT_EQ(ZAN_OK, session_fetch_manifest(s.get(), key, 0));
    EXPECT_EQ(0x2222u, s->manifest.token);
    script_u32(0x2222);   // the manifest's
    script_u32(0x1111);   // the probe's
    script_u32(0x3333);
    ASSERT_EQ(ZAN_OK, session_start(s.get(), OPEN_ROOM, nullptr, 0));
    EXPECT_EQ(0x3333u, token());
    ASSERT_EQ(ZAN_OK, session_cancel(s.get(), 0));
    script_u32(0);   // 0 while every other token is taken
    script_u32(0x5555);
    ASSERT_EQ(ZAN_OK, session_start(s.get(), OPEN_ROOM, nullptr, 0));
    EXPECT_EQ(0x5555u, token());
    ASSERT_EQ(ZAN_OK, session_cancel(s.get(), 0));
    for (int i = 0; i < 8; i++) script_u32(0x5555);   // a source that only repeats itself
    EXPECT_EQ(ZAN_E_RANDOM, session_start(s.get(), OPEN_ROOM, nullptr, 0));
}

// The handshake's nonce is never 0, which a PUNCH's echo carries while its sender has heard nothing:
// with a nonce of 0 any stranger's first PUNCH would complete the handshake.
TEST_F(SessionTest, NonceOfZeroIsDrawnAgain) {
    script_u32(0x4444);   // the token
    script_u64(0);
    script_u64(0x5151);
    ASSERT_EQ(ZAN_OK, session_start(s.get(), OPEN_ROOM, nullptr, 0));
    EXPECT_EQ(0x5151u, my_nonce());
    match_reply(0);
    events();
    from(kStranger, punch(kSession, 1, 0, 0x77, 0));
    EXPECT_EQ(ZAN_STATE_CONNECTING, session_state(s.get()));
    EXPECT_TRUE(events().empty());
}

// ---- A server that goes silent ---------------------------------------------------------------------

// Each request ends with ZAN_EVENT_NO_ANSWER once the server has left it unanswered for longer than the
// answer time, counted from the first copy that went unanswered; its repeats go on until then.
TEST_F(SessionTest, ServerSilentForTheAnswerTimeEndsEachRequest) {
    struct Case {
        const char* what;
        int asked;
        bool waiting;           // the server answered the first request with WAITING, then fell silent
        uint64_t silent_from;   // the first request left unanswered
    };
    const Case cases[] = {
        {"a room the server stopped answering", ZAN_ASKED_PAIRING, true, 250},
        {"a quick match never answered", ZAN_ASKED_PAIRING, false, 0},
        {"the manifest", ZAN_ASKED_MANIFEST, false, 0},
        {"the probe", ZAN_ASKED_PROBE, false, 0},
    };
    const uint8_t key[32] = {};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SessionConfig cfg = defaults();
        cfg.answer_ms = 4000;
        init(cfg);
        if (c.asked == ZAN_ASKED_PAIRING) {
            ASSERT_EQ(ZAN_OK, session_start(s.get(), c.waiting ? OPEN_ROOM : QUICK_MATCH, nullptr, 0));
            if (c.waiting) wait_reply("KM7QX2", 1);
        } else if (c.asked == ZAN_ASKED_MANIFEST) {
            ASSERT_EQ(ZAN_OK, session_fetch_manifest(s.get(), key, 0));
        } else {
            ASSERT_EQ(ZAN_OK, session_probe(s.get(), 0));
        }
        events();
        run_to(c.silent_from + 4000);   // silent for exactly the answer time
        EXPECT_TRUE(events().empty());
        const size_t asked = requests().size();
        EXPECT_GE(requests().back().at, c.silent_from + 3500);   // repeated all along
        tick(c.silent_from + 4001);
        const std::vector<zan_event> e = events();
        ASSERT_EQ(1u, e.size());
        EXPECT_EQ(ZAN_EVENT_NO_ANSWER, e[0].type);
        EXPECT_EQ(c.asked, e[0].code);
        EXPECT_EQ(ZAN_STATE_IDLE, session_state(s.get()));
        EXPECT_FALSE(s->manifest.busy || s->probe.busy);
        run_to(30000);
        const size_t leave = c.asked == ZAN_ASKED_PAIRING ? 1 : 0;   // the server is told, in case it hears
        EXPECT_EQ(asked + leave, requests().size());
        EXPECT_EQ(leave, requests(LEAVE).size());
    }
}

TEST_F(SessionTest, CancelEndsEveryRequestUnderWay) {
    const uint8_t key[32] = {};
    ASSERT_EQ(ZAN_OK, session_probe(s.get(), 0));
    ASSERT_EQ(ZAN_OK, session_cancel(s.get(), 0));   // the probe alone is something to cancel
    ASSERT_EQ(ZAN_OK, session_fetch_manifest(s.get(), key, 0));
    ASSERT_EQ(ZAN_OK, session_probe(s.get(), 0));
    ASSERT_EQ(ZAN_OK, session_start(s.get(), QUICK_MATCH, nullptr, 0));
    tick(300);
    ASSERT_EQ(ZAN_OK, session_cancel(s.get(), 300));
    EXPECT_EQ(ZAN_STATE_IDLE, session_state(s.get()));
    const size_t asked = requests().size();
    run_to(30000);
    EXPECT_EQ(asked, requests().size());   // no repeat of any of them
    EXPECT_EQ(1u, requests(LEAVE).size());
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(ZAN_E_STATE, session_cancel(s.get(), 30000));
    ASSERT_EQ(ZAN_OK, session_probe(s.get(), 30000));   // and each may be asked for again
    ASSERT_EQ(ZAN_OK, session_fetch_manifest(s.get(), key, 30000));
}

// ---- Pairing and the handshake ---------------------------------------------------------------------

TEST_F(SessionTest, MatchedPunchesBothEndpointsAtOnceAndEvery100ms) {
    pair_at(0);
    const std::vector<zan_event> e = events();
    ASSERT_EQ(2u, e.size());
    EXPECT_EQ(ZAN_EVENT_MATCHED, e[1].type);
    EXPECT_STREQ("partner", e[1].text);
    EXPECT_EQ(0, e[1].side);
    EXPECT_EQ(1, e[1].relay);
    EXPECT_EQ(ZAN_STATE_CONNECTING, session_state(s.get()));
    run_to(1000);
    for (const NetAddr& to : {kPartnerPublic, kPartnerLocal}) {
        const std::vector<Sent> p = frames(FRAME_PUNCH, to);
        ASSERT_EQ(11u, p.size());   // 0, 100, ..., 1000
        EXPECT_EQ(0u, p[0].at);
        EXPECT_EQ(100u, p[1].at);
        Frame f{};
        ASSERT_EQ(0, parse_frame(p[0].bytes.data(), int(p[0].bytes.size()), &f));
        EXPECT_EQ(kSession, f.session);
        EXPECT_EQ(0, f.side);
        EXPECT_EQ(PUNCH_TAGS, f.flags);   // this side tags its frames
        EXPECT_EQ(my_nonce(), f.nonce);
        EXPECT_NE(0u, f.nonce);
        EXPECT_EQ(0u, f.echo);
    }
}

TEST_F(SessionTest, IPv4GameSeenByADualStackServerIsPunchedAtItsIPv4Address) {
    ASSERT_EQ(ZAN_OK, session_start(s.get(), OPEN_ROOM, nullptr, 0));
    NetAddr mapped{};
    mapped.family = 6;
    mapped.port = 5000;
    const uint8_t v6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 2};
    std::memcpy(mapped.addr, v6, 16);
    match_reply(0, 1, mapped, kPartnerLocal);
    EXPECT_EQ(2, s->p.candidates);
    EXPECT_EQ(1u, frames(FRAME_PUNCH, kPartnerPublic).size());   // 127.0.0.2:5000
}

TEST_F(SessionTest, OneCandidateWhenLocalEqualsPublicOrIsUnusable) {
    struct Case {
        const char* what;
        NetAddr local;
    };
    NetAddr none{};
    NetAddr v6 = kPartnerLocal;
    v6.family = 6;
    const Case cases[] = {{"same as public", kPartnerPublic},
                          {"no endpoint", none},
                          {"other family", v6},
                          {"the server itself", kServer}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        init(defaults());
        ASSERT_EQ(ZAN_OK, session_start(s.get(), OPEN_ROOM, nullptr, 0));
        match_reply(0, 1, kPartnerPublic, c.local);
        EXPECT_EQ(1, s->p.candidates);
        EXPECT_EQ(1u, frames(FRAME_PUNCH, kPartnerPublic).size());
    }
}

struct PunchCase {
    const char* what;
    uint32_t session;
    uint8_t side;
    uint64_t nonce;
    bool echo_mine;   // echo = this side's nonce (else a wrong one)
    bool connects;
};
const PunchCase kPunches[] = {
    {"right session, side and echo", kSession, 1, 0x77, true, true},
    {"another session", kSession ^ 1, 1, 0x77, true, false},
    {"this side's own side", kSession, 0, 0x77, true, false},
    {"an echo that is not this side's nonce", kSession, 1, 0x77, false, false},
    {"a nonce of 0", kSession, 1, 0, true, false},
};

TEST_F(SessionTest, HandshakeTakesThePathOnlyWithSessionSideAndOwnNonce) {
    for (const PunchCase& c : kPunches) {
        SCOPED_TRACE(c.what);
        init(defaults());
        pair_at(0);
        events();
        at(50);
        const uint64_t echo = c.echo_mine ? my_nonce() : my_nonce() + 1;
        from(kStranger, punch(c.session, c.side, 0, c.nonce, echo));
        EXPECT_EQ(c.connects ? ZAN_STATE_DIRECT : ZAN_STATE_CONNECTING, session_state(s.get()));
        const std::vector<zan_event> e = events();
        ASSERT_EQ(c.connects ? 1u : 0u, e.size());
        if (c.connects) {
            EXPECT_EQ(ZAN_EVENT_CONNECTED, e[0].type);
            EXPECT_EQ(ZAN_PATH_DIRECT, e[0].path);
            EXPECT_STREQ("127.0.0.4:5002", e[0].text);   // where the completing punch came from
        }
    }
}

TEST_F(SessionTest, UnconfirmedPunchIsAnsweredOnceWithItsNonceAndConfirmedOneIsNot) {
    pair_at(0);
    at(10);
    sent.clear();
    from(kPartnerLocal, punch(kSession, 1, 0, 0x1234, 0));   // the partner knows nothing of this side yet
    std::vector<Sent> answers = frames(FRAME_PUNCH, kPartnerLocal);
    ASSERT_EQ(1u, answers.size());
    Frame f{};
    ASSERT_EQ(0, parse_frame(answers[0].bytes.data(), PUNCH_LEN, &f));
    EXPECT_EQ(0x1234u, f.echo);
    EXPECT_EQ(PUNCH_TAGS, f.flags);   // this side has not had its own nonce back
    EXPECT_EQ(ZAN_STATE_CONNECTING, session_state(s.get()));

    from(kPartnerLocal, punch(kSession, 1, 0, 0x1234, my_nonce()));   // now it completes here too
    answers = frames(FRAME_PUNCH, kPartnerLocal);
    ASSERT_EQ(2u, answers.size());
    ASSERT_EQ(0, parse_frame(answers[1].bytes.data(), PUNCH_LEN, &f));
    EXPECT_EQ(PUNCH_CONFIRMED | PUNCH_TAGS, f.flags);
    EXPECT_EQ(ZAN_STATE_DIRECT, session_state(s.get()));

    from(kPartnerLocal, punch(kSession, 1, PUNCH_CONFIRMED, 0x1234, my_nonce()));
    EXPECT_EQ(2u, frames(FRAME_PUNCH, kPartnerLocal).size());   // both confirmed: the exchange is over
    run_to(1000);
    EXPECT_EQ(2u, frames(FRAME_PUNCH, kPartnerLocal).size());   // and no more rounds of punches
}

TEST_F(SessionTest, FirstCompletedEndpointWinsAndALaterOneChangesNothing) {
    pair_at(0);
    at(30);
    from(kPartnerLocal, punch(kSession, 1, 0, 0x99, my_nonce()));
    from(kPartnerPublic, punch(kSession, 1, 0, 0x99, my_nonce()));
    EXPECT_TRUE(net_addr_eq(kPartnerLocal, s->p.direct));
    sent.clear();
    ASSERT_EQ(ZAN_OK, session_send(s.get(), reinterpret_cast<const uint8_t*>("x"), 1, 30));
    ASSERT_EQ(1u, sent.size());
    EXPECT_TRUE(net_addr_eq(kPartnerLocal, sent[0].to));
}

// ---- Relay fall-back -------------------------------------------------------------------------------

TEST_F(SessionTest, RelayAfterTheConfiguredTimeWithoutAHandshake) {
    SessionConfig cfg = defaults();
    cfg.relay_after_ms = 2000;
    init(cfg);
    pair_at(1000);
    events();
    run_to(2990);
    EXPECT_EQ(ZAN_STATE_CONNECTING, session_state(s.get()));
    tick(3000);
    EXPECT_EQ(ZAN_STATE_RELAY, session_state(s.get()));
    const std::vector<zan_event> e = events();
    ASSERT_EQ(1u, e.size());
    EXPECT_EQ(ZAN_EVENT_CONNECTED, e[0].type);
    EXPECT_EQ(ZAN_PATH_RELAY, e[0].path);
    const std::vector<Sent> k = frames(FRAME_KEEPALIVE, kServer);
    ASSERT_EQ(1u, k.size());   // the partner hears at once which way this side went
    EXPECT_EQ(3000u, k[0].at);
    const size_t punches = frames(FRAME_PUNCH, kPartnerPublic).size();
    run_to(4990);
    EXPECT_EQ(punches, frames(FRAME_PUNCH, kPartnerPublic).size());   // the 100 ms rounds have stopped
    run_to(5000);                                                     // then a round every direct_retry_ms on the relay
    EXPECT_EQ(punches + 1, frames(FRAME_PUNCH, kPartnerPublic).size());
    EXPECT_EQ(5000u, frames(FRAME_PUNCH, kPartnerPublic).back().at);
}

// On the relay the kit keeps trying the direct path now and then; once a handshake completes there it
// moves back, with a CONNECTED event of the direct path, and does not follow relayed frames that the
// partner sent before its own handshake completed.
TEST_F(SessionTest, BackFromTheRelayToADirectPathThatOpensLater) {
    direct_at(0);
    run_to(1501);   // the direct path falls silent
    ASSERT_EQ(ZAN_STATE_RELAY, session_state(s.get()));
    events();
    for (uint64_t t = 1600; t <= 3500; t += 100) {   // the partner on the relay too
        at(t);
        from(kServer, keepalive(kSession));
        tick(t);
    }
    EXPECT_TRUE(frames(FRAME_PUNCH, kPartnerPublic).empty());
    tick(3501);
    std::vector<Sent> p = frames(FRAME_PUNCH, kPartnerPublic);
    ASSERT_EQ(1u, p.size());   // the first round, direct_retry_ms after the move
    Frame f{};
    ASSERT_EQ(0, parse_frame(p[0].bytes.data(), PUNCH_LEN, &f));
    EXPECT_EQ(0, f.flags & PUNCH_CONFIRMED);   // a new handshake: the old one no longer counts
    at(3600);
    from(kPartnerPublic, punch(kSession, 1, 0, kPeerNonce, my_nonce()));   // the route is back
    EXPECT_EQ(ZAN_STATE_DIRECT, session_state(s.get()));
    const std::vector<zan_event> e = events();
    ASSERT_EQ(1u, e.size());
    EXPECT_EQ(ZAN_EVENT_CONNECTED, e[0].type);
    EXPECT_EQ(ZAN_PATH_DIRECT, e[0].path);
    at(3650);
    from(kServer, keepalive(kSession));   // sent by the partner before it moved
    EXPECT_EQ(ZAN_STATE_DIRECT, session_state(s.get()));
    at(4700);
    from(kServer, keepalive(kSession));   // long after: the partner went back to the relay
    EXPECT_EQ(ZAN_STATE_RELAY, session_state(s.get()));
}

TEST_F(SessionTest, ForcedRelayIsUsedAtOnceAndNoRelayMeansNoPath) {
    SessionConfig cfg = defaults();
    cfg.force_relay = 1;
    init(cfg);
    pair_at(0);
    EXPECT_EQ(ZAN_STATE_RELAY, session_state(s.get()));
    EXPECT_TRUE(frames(FRAME_PUNCH, kPartnerPublic).empty());
    from(kPartnerPublic, punch(kSession, 1, 0, 0x42, my_nonce()));   // the partner still tries: no answer
    EXPECT_TRUE(frames(FRAME_PUNCH, kPartnerPublic).empty());
    EXPECT_EQ(ZAN_STATE_RELAY, session_state(s.get()));

    init(cfg);
    pair_at(0, /*relay=*/0);
    EXPECT_EQ(ZAN_STATE_IDLE, session_state(s.get()));
    const std::vector<zan_event> e = events();
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(ZAN_EVENT_GONE, e.back().type);
    EXPECT_EQ(ZAN_GONE_NO_PATH, e.back().code);
    EXPECT_EQ(1u, requests(LEAVE).size());
}

TEST_F(SessionTest, RelayedFrameFromThePartnerWhileConnectingMovesToTheRelay) {
    pair_at(0);
    events();
    at(400);
    from(kServer, data("hello"));   // the partner already went through the relay
    EXPECT_EQ(ZAN_STATE_RELAY, session_state(s.get()));
    const std::vector<zan_event> e = events();
    ASSERT_EQ(2u, e.size());
    EXPECT_EQ(ZAN_EVENT_CONNECTED, e[0].type);   // the path comes before what arrived on it
    EXPECT_EQ(ZAN_PATH_RELAY, e[0].path);
    EXPECT_EQ(ZAN_EVENT_DATAGRAM, e[1].type);
    EXPECT_EQ("hello", std::string(reinterpret_cast<const char*>(e[1].data), e[1].size));
}

TEST_F(SessionTest, SilentDirectPathGivesWayToTheRelay) {
    direct_at(0);
    run_to(1500);
    EXPECT_EQ(ZAN_STATE_DIRECT, session_state(s.get()));
    tick(1501);
    EXPECT_EQ(ZAN_STATE_RELAY, session_state(s.get()));
    const std::vector<zan_event> e = events();
    ASSERT_EQ(1u, e.size());
    EXPECT_EQ(ZAN_PATH_RELAY, e[0].path);
}

// ---- Keepalives, the pair at the server, silence ----------------------------------------------------

TEST_F(SessionTest, IdlePathCarriesKeepalivesAndGameDatagramsStandForThem) {
    direct_at(0);
    for (uint64_t t = 100; t <= 1400; t += 100) {   // the partner keeps the direct path alive
        at(t);
        from(kPartnerPublic, keepalive(kSession));
        tick(t);
    }
    std::vector<uint64_t> times;
    for (const Sent& k : frames(FRAME_KEEPALIVE, kPartnerPublic)) times.push_back(k.at);
    EXPECT_EQ((std::vector<uint64_t>{500, 1000}), times);
    sent.clear();
    for (uint64_t t = 1500; t <= 2400; t += 100) {   // the game sends: no keepalive is needed
        at(t);
        from(kPartnerPublic, keepalive(kSession));
        ASSERT_EQ(ZAN_OK, session_send(s.get(), reinterpret_cast<const uint8_t*>("p"), 1, t));
        tick(t);
    }
    EXPECT_TRUE(frames(FRAME_KEEPALIVE, kPartnerPublic).empty());
    EXPECT_EQ(10u, frames(FRAME_DATA, kPartnerPublic).size());
}

TEST_F(SessionTest, RelayPathKeepalivesGoToTheServer) {
    SessionConfig cfg = defaults();
    cfg.force_relay = 1;
    init(cfg);
    pair_at(0);
    for (uint64_t t = 100; t <= 1600; t += 100) {
        at(t);
        from(kServer, keepalive(kSession));
        tick(t);
    }
    std::vector<uint64_t> times;
    for (const Sent& k : frames(FRAME_KEEPALIVE, kServer)) times.push_back(k.at);
    EXPECT_EQ((std::vector<uint64_t>{0, 500, 1000, 1500}), times);
    for (const Sent& k : frames(FRAME_KEEPALIVE, kServer)) EXPECT_NE('Z', k.bytes[0]);
}

TEST_F(SessionTest, PairIsRemindedWithARequestTheServerDoesNotKnow) {
    direct_at(0);
    for (uint64_t t = 100; t <= 16000; t += 100) {
        at(t);
        from(kPartnerPublic, keepalive(kSession));
        const size_t before = requests(KEEP_PAIR).size();
        tick(t);
        if (requests(KEEP_PAIR).size() > before) match_reply(0);   // the pair lives
    }
    std::vector<uint64_t> times;
    for (const Sent& r : requests(KEEP_PAIR)) times.push_back(r.at);
    EXPECT_EQ((std::vector<uint64_t>{5000, 10000, 15000}), times);
    EXPECT_EQ(times.size(), requests().size());   // no OPEN_ROOM again: it would open a new room
    Request r{};
    const Bytes b = requests(KEEP_PAIR)[0].bytes;
    ASSERT_EQ(0, parse_request(b.data(), int(b.size()), &r));
    EXPECT_EQ(s->m.token, r.token);   // the paired game's own token
}

TEST_F(SessionTest, ServerTellsItLostThePairOnlyByUnknownRequest) {
    direct_at(0);
    at(100);
    error_reply(ERR_BAD_REQUEST, TEXT_OTHER_VERSION);   // says nothing of the pair
    match_reply(0);                                     // the pair lives: MATCHED again
    EXPECT_EQ(ZAN_STATE_DIRECT, session_state(s.get()));
    EXPECT_TRUE(events().empty());
    error_reply(ERR_BAD_REQUEST, TEXT_UNKNOWN_REQUEST);
    EXPECT_EQ(ZAN_STATE_DIRECT, session_state(s.get()));   // the direct path does not need the server
    const std::vector<zan_event> e = events();
    ASSERT_EQ(1u, e.size());
    EXPECT_EQ(ZAN_EVENT_SERVER_LOST, e[0].type);
    EXPECT_EQ(ZAN_LOST_FORGOT, e[0].code);
    EXPECT_TRUE(requests(LEAVE).empty());
}

TEST_F(SessionTest, PartnerGoneAfterSilenceStrictlyLongerThanTheTimeout) {
    SessionConfig cfg = defaults();
    cfg.gone_after_ms = 4000;
    cfg.force_relay = 1;
    init(cfg);
    pair_at(0);
    at(1000);
    from(kServer, keepalive(kSession));
    events();
    tick(5000);   // silent for exactly the time-out
    EXPECT_EQ(ZAN_STATE_RELAY, session_state(s.get()));
    tick(5001);
    EXPECT_EQ(ZAN_STATE_IDLE, session_state(s.get()));
    const std::vector<zan_event> e = events();
    ASSERT_EQ(1u, e.size());
    EXPECT_EQ(ZAN_EVENT_GONE, e[0].type);
    EXPECT_EQ(ZAN_GONE_SILENT, e[0].code);
    EXPECT_EQ(1u, requests(LEAVE).size());
}

TEST_F(SessionTest, FramesCountOnlyFromThePathsOfThePair) {
    struct Case {
        const char* what;
        NetAddr from;
        Bytes frame;
        bool heard;
    };
    const Case cases[] = {
        {"data from the direct address", kPartnerPublic, data("a"), true},
        {"data through the relay", kServer, data("a"), true},
        {"data from a stranger", kStranger, data("a"), false},
        {"data from the partner's other endpoint", kPartnerLocal, data("a"), false},
        {"keepalive of another session", kPartnerPublic, keepalive(kSession + 1), false},
        {"bye of another session", kPartnerPublic, bye(kSession + 1), false},
        {"an unknown kind", kPartnerPublic, Bytes{0x7f, 1, 2}, false},
        {"a keepalive one byte short", kPartnerPublic, Bytes{FRAME_KEEPALIVE, 1, 2, 3}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        init(defaults());
        direct_at(0);
        at(700);
        from(c.from, c.frame);
        EXPECT_EQ(c.heard ? 700u : 0u, s->p.heard_at);
        const std::vector<int> types = event_types();
        const bool delivered = !types.empty() && types.back() == ZAN_EVENT_DATAGRAM;
        EXPECT_EQ(c.heard && c.frame[0] == FRAME_DATA, delivered);
    }
}

TEST_F(SessionTest, ByeEndsThePairAndCancelSaysByeBeforeLeave) {
    direct_at(0);
    at(10);
    from(kPartnerPublic, bye(kSession));
    std::vector<zan_event> e = events();
    ASSERT_EQ(1u, e.size());
    EXPECT_EQ(ZAN_GONE_LEFT, e[0].code);
    EXPECT_EQ(1u, requests(LEAVE).size());

    init(defaults());
    direct_at(0);
    ASSERT_EQ(ZAN_OK, session_cancel(s.get(), 20));
    ASSERT_EQ(3u, sent.size());   // to the direct address, through the relay, then LEAVE
    EXPECT_TRUE(net_addr_eq(kPartnerPublic, sent[0].to));
    EXPECT_EQ(FRAME_BYE, sent[0].bytes[0]);
    EXPECT_TRUE(net_addr_eq(kServer, sent[1].to));
    EXPECT_EQ(FRAME_BYE, sent[1].bytes[0]);
    EXPECT_EQ(LEAVE, sent[2].bytes[AT_TYPE]);
    EXPECT_EQ(ZAN_STATE_IDLE, session_state(s.get()));
}

TEST_F(SessionTest, SendNeedsAPathAndFitsTheRelaysLargestDatagram) {
    ASSERT_EQ(ZAN_OK, session_start(s.get(), OPEN_ROOM, nullptr, 0));
    const uint8_t big[FRAME_MAX] = {'Z', 'Q', 'R', 'P'};
    EXPECT_EQ(ZAN_E_STATE, session_send(s.get(), big, 1, 0));
    wait_reply("ABCDEF", 1);
    match_reply(0);
    EXPECT_EQ(ZAN_E_STATE, session_send(s.get(), big, 1, 0));   // still looking for a path
    tick(3000);
    ASSERT_EQ(ZAN_STATE_RELAY, session_state(s.get()));
    sent.clear();
    EXPECT_EQ(ZAN_E_TOO_LONG, session_send(s.get(), big, FRAME_PAYLOAD_MAX + 1, 3000));
    EXPECT_EQ(ZAN_OK, session_send(s.get(), big, FRAME_PAYLOAD_MAX, 3000));
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(size_t(FRAME_MAX), sent[0].bytes.size());
    EXPECT_EQ(FRAME_DATA, sent[0].bytes[0]);   // a game datagram that begins with the magic still relays
    EXPECT_EQ(0, std::memcmp(big, sent[0].bytes.data() + 1, FRAME_PAYLOAD_MAX));
}

TEST_F(SessionTest, DatagramsNeverCrowdOutTheNewsThatThePartnerIsGone) {
    direct_at(0);
    for (int i = 0; i < 100; i++) from(kPartnerPublic, data("d"));
    at(20);
    from(kPartnerPublic, bye(kSession));
    const std::vector<int> types = event_types();
    ASSERT_EQ(size_t(EVENT_QUEUE - EVENT_RESERVE + 1), types.size());
    EXPECT_EQ(ZAN_EVENT_GONE, types.back());
    EXPECT_EQ(uint64_t(100 - (EVENT_QUEUE - EVENT_RESERVE)), s->events_lost);
}

TEST_F(SessionTest, ClockThatStepsBackCountsAsStandingStill) {
    SessionConfig cfg = defaults();
    cfg.force_relay = 1;
    init(cfg);
    pair_at(10000);
    tick(500);   // earlier than the pairing: no silence, no underflow
    EXPECT_EQ(ZAN_STATE_RELAY, session_state(s.get()));
    tick(15000);
    EXPECT_EQ(ZAN_STATE_RELAY, session_state(s.get()));
    tick(15001);
    EXPECT_EQ(ZAN_STATE_IDLE, session_state(s.get()));
}

// ---- Tagged frames -----------------------------------------------------------------------------------

// Once both sides tag, a frame reaches the game only when its tag verifies, on either path: a third
// host that forges the partner's or the server's address injects nothing, and keeps nothing alive.
TEST_F(SessionTest, TaggedPairTakesOnlyFramesWhoseTagVerifies) {
    struct Case {
        const char* what;
        NetAddr from;
        Bytes frame;
        bool taken;
    };
    init(defaults());
    tagged_direct_at(0);   // for the partner's key, which needs this side's nonce
    Bytes bad_tag = tdata("INJECTED-as-bob", 0);
    bad_tag.back() ^= 1;
    Bytes bad_byte = tdata("hello", 0);
    bad_byte[TDATA_AT_PAYLOAD] ^= 0x20;
    const Case cases[] = {
        {"tagged data on the direct path", kPartnerPublic, tdata("hello", 0), true},
        {"tagged data through the relay", kServer, tdata("hello", 0), true},
        {"tagged keepalive", kPartnerPublic, tkeepalive({0, 5, 0, NO_ECHO, 0, 0}), true},
        {"a tag that does not verify", kPartnerPublic, bad_tag, false},
        {"a byte changed under the tag", kPartnerPublic, bad_byte, false},
        {"this side's own frame sent back", kPartnerPublic, tagged(Bytes{FRAME_TDATA, 0, 0, 0, 0, 'x'}, 0), false},
        {"untagged data from the partner's address", kPartnerPublic, data("INJECTED-as-bob"), false},
        {"untagged data from the server's address", kServer, data("INJECTED-as-relay"), false},
        {"an untagged keepalive with the session", kPartnerPublic, keepalive(kSession), false},
        {"an untagged bye with the session", kServer, bye(kSession), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        init(defaults());
        tagged_direct_at(0);
        at(700);
        from(c.from, c.frame);
        EXPECT_EQ(c.taken ? 700u : 0u, s->p.heard_at);
        const bool direct = c.taken && !net_addr_eq(c.from, kServer);
        EXPECT_EQ(direct ? 700u : 0u, s->p.heard_direct_at) << "judged by what verifies";
        const std::vector<int> types = event_types();
        const bool delivered = std::find(types.begin(), types.end(), ZAN_EVENT_DATAGRAM) != types.end();
        EXPECT_EQ(c.taken && c.frame[0] == FRAME_TDATA, delivered);
        EXPECT_EQ(c.taken ? 0u : 1u, stats().forged);
        if (!c.taken) {
            EXPECT_EQ(ZAN_STATE_DIRECT, session_state(s.get()));   // nothing moved the path
        }
    }
}

// A flood of forged frames neither keeps a silent direct path alive nor moves a live one to the relay.
TEST_F(SessionTest, FloodOfForgedFramesDoesNotMoveThePath) {
    tagged_direct_at(0);
    for (uint64_t t = 1; t <= 3000; t++) {   // a forged frame every millisecond, from both addresses
        at(t);
        from(kPartnerPublic, data("flood"));
        from(kServer, data("flood"));
        if (t % 100 == 0) from(kPartnerPublic, tkeepalive({uint32_t(t / 100), uint32_t(t), 0, NO_ECHO, 0, 0}));
        tick(t);
    }
    EXPECT_EQ(ZAN_STATE_DIRECT, session_state(s.get()));
    EXPECT_EQ(6000u, stats().forged);
    EXPECT_TRUE(event_types().empty());
    for (uint64_t t = 3001; t <= 6000; t++) {   // the partner falls silent; the flood goes on
        at(t);
        from(kPartnerPublic, data("flood"));
        tick(t);
    }
    EXPECT_EQ(ZAN_STATE_RELAY, session_state(s.get()));   // silence is seen through the flood
}

// A partner whose kit does not tag (its punches lack PUNCH_TAGS) still pairs: frames go both ways
// untagged, and the figures say so.
TEST_F(SessionTest, PartnerThatDoesNotTagPairsUntagged) {
    direct_at(0);
    EXPECT_TRUE(s->p.agreed);
    EXPECT_EQ(0u, stats().tagged);
    at(10);
    from(kPartnerPublic, data("old kit"));
    EXPECT_EQ(std::vector<int>{ZAN_EVENT_DATAGRAM}, event_types());
    ASSERT_EQ(ZAN_OK, session_send(s.get(), reinterpret_cast<const uint8_t*>("x"), 1, 10));
    tick(600);
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(Bytes({FRAME_DATA, 'x'}), sent[0].bytes);
    EXPECT_EQ(keepalive(kSession), sent[1].bytes);
    const uint8_t big[FRAME_PAYLOAD_MAX] = {};
    EXPECT_EQ(ZAN_OK, session_send(s.get(), big, FRAME_PAYLOAD_MAX, 600));   // the whole 1399 bytes
}

TEST_F(SessionTest, TaggingPairSendsTaggedFramesThatThePartnerVerifies) {
    tagged_direct_at(0);
    EXPECT_EQ(1u, stats().tagged);
    ASSERT_EQ(ZAN_OK, session_send(s.get(), reinterpret_cast<const uint8_t*>("pos"), 3, 0));
    const uint8_t big[FRAME_PAYLOAD_MAX] = {};
    EXPECT_EQ(ZAN_E_TOO_LONG, session_send(s.get(), big, TDATA_PAYLOAD_MAX + 1, 0));
    EXPECT_EQ(ZAN_OK, session_send(s.get(), big, TDATA_PAYLOAD_MAX, 0));
    tick(500);
    ASSERT_EQ(ZAN_OK, session_cancel(s.get(), 500));
    const FrameKey k = partner_key();
    std::vector<uint8_t> kinds;
    uint32_t seq = 0;
    for (const Sent& x : sent) {
        if (is_message(x.bytes.data(), int(x.bytes.size()))) continue;   // the LEAVE
        kinds.push_back(x.bytes[0]);
        EXPECT_TRUE(frame_tag_ok(k, 0, x.bytes.data(), int(x.bytes.size()))) << int(x.bytes[0]);
        Frame f{};
        ASSERT_EQ(0, parse_frame(x.bytes.data(), int(x.bytes.size()), &f));
        EXPECT_EQ(seq++, f.seq);
    }
    EXPECT_EQ((std::vector<uint8_t>{FRAME_TDATA, FRAME_TDATA, FRAME_TKEEPALIVE, FRAME_TBYE, FRAME_TBYE}), kinds);
    EXPECT_EQ(size_t(FRAME_MAX), sent[1].bytes.size());   // the longest tagged data still fits the relay
}

// When no punch gets through, the key is agreed through the relay: a PUNCH there, answered by the
// partner's with this side's nonce, and tagged frames from then on.
TEST_F(SessionTest, KeyIsAgreedThroughTheRelayWhenNoPunchGetsThrough) {
    pair_at(0);
    tick(3000);
    ASSERT_EQ(ZAN_STATE_RELAY, session_state(s.get()));
    std::vector<Sent> p = frames(FRAME_PUNCH, kServer);
    ASSERT_EQ(1u, p.size());
    Frame f{};
    ASSERT_EQ(0, parse_frame(p[0].bytes.data(), PUNCH_LEN, &f));
    EXPECT_EQ(PUNCH_TAGS, f.flags);
    run_to(5000);
    EXPECT_EQ(3u, frames(FRAME_PUNCH, kServer).size());   // again every second until agreed
    at(5010);
    from(kServer, punch(kSession, 1, PUNCH_TAGS, kPeerNonce, my_nonce()));
    EXPECT_TRUE(s->p.tags);
    EXPECT_EQ(ZAN_STATE_RELAY, session_state(s.get()));   // a relayed punch never gives a direct path
    p = frames(FRAME_PUNCH, kServer);
    ASSERT_EQ(4u, p.size());   // the answer, so that the partner has its nonce back too
    ASSERT_EQ(0, parse_frame(p.back().bytes.data(), PUNCH_LEN, &f));
    EXPECT_EQ(PUNCH_CONFIRMED | PUNCH_TAGS, f.flags);
    EXPECT_EQ(kPeerNonce, f.echo);
    run_to(8000);
    EXPECT_EQ(4u, frames(FRAME_PUNCH, kServer).size());
    EXPECT_FALSE(frames(FRAME_TKEEPALIVE, kServer).empty());
    from(kServer, tkeepalive({0, 8000, 0, NO_ECHO, 0, 0}));   // the partner's, tagged: it holds the key too
    events();
    from(kServer, data("forged"));
    EXPECT_TRUE(event_types().empty());
    EXPECT_EQ(1u, stats().forged);
}

// A relayed punch that does not echo this side's nonce (anyone with the session could send one) gives
// neither the key nor the news that the partner is alive.
TEST_F(SessionTest, RelayedPunchWithoutThisSidesNonceAgreesNothing) {
    pair_at(0);
    tick(3000);
    at(3100);
    from(kServer, punch(kSession, 1, 0, 0x6666, 0));
    EXPECT_FALSE(s->p.agreed);
    EXPECT_EQ(0u, s->p.heard_at);
}

// Round trips from the time stamps that tagged keepalives echo, less the time the echo was held.
TEST_F(SessionTest, RoundTripFromEchoedTimeStamps) {
    tagged_direct_at(0);
    tick(500);   // this side's keepalive: time 500
    ASSERT_EQ(1u, frames(FRAME_TKEEPALIVE, kPartnerPublic).size());
    at(540);
    from(kPartnerPublic, tkeepalive({0, 9000, 500, 12, 1, 1}));   // held 12 ms at the partner
    EXPECT_EQ(28u, stats().rtt_last_ms);
    EXPECT_EQ(28u, stats().rtt_ms);
    tick(1000);
    const std::vector<Sent> k = frames(FRAME_TKEEPALIVE, kPartnerPublic);
    ASSERT_EQ(2u, k.size());
    Frame f{};
    ASSERT_EQ(0, parse_frame(k[1].bytes.data(), TKEEPALIVE_LEN, &f));
    EXPECT_EQ(1000u, f.time);
    EXPECT_EQ(9000u, f.echo);   // the partner's time, echoed ...
    EXPECT_EQ(460u, f.hold);    // ... after holding it this long
    at(1060);
    from(kPartnerPublic, tkeepalive({1, 9500, 1000, 20, 2, 2}));
    EXPECT_EQ(40u, stats().rtt_last_ms);
    EXPECT_EQ(30u, stats().rtt_ms);   // (7 * 28 + 40) / 8, rounded
    EXPECT_EQ(2u, stats().rtt_samples);
    at(1070);
    from(kPartnerPublic, tkeepalive({2, 9600, 1000, NO_ECHO, 2, 2}));   // nothing to echo: no sample
    EXPECT_EQ(2u, stats().rtt_samples);
}

// Loss each way: the gaps in the partner's sequence numbers here, and the partner's counts of what
// came there.
TEST_F(SessionTest, LossEachWayFromSequenceNumbersAndCounts) {
    tagged_direct_at(0);
    uint32_t seq = 0, sent_by_me = 0;
    for (uint64_t t = 10; t <= 20000; t += 10) {
        at(t);
        if (seq % 10 != 3) from(kPartnerPublic, tdata("p", seq));   // one in ten lost on the way here
        seq++;
        ASSERT_EQ(ZAN_OK, session_send(s.get(), reinterpret_cast<const uint8_t*>("q"), 1, t));
        sent_by_me++;
        if (t % 500 == 0) {   // the partner's report: three in ten of this side's lost on the way there
            const uint32_t high = s->p.tx_seq;
            from(kPartnerPublic, tkeepalive({seq++, uint32_t(t), 0, NO_ECHO, high - high * 3 / 10, high}));
        }
        tick(t);
    }
    EXPECT_NEAR(100, int(stats().loss_in_permille), 5);
    EXPECT_NEAR(300, int(stats().loss_out_permille), 5);
}

// The partner completed its handshake first and already sends: a tagged frame that verifies is as sure
// a sign of the partner as a punch that echoes this side's nonce, so its address becomes the path and
// the datagram is not lost.
TEST_F(SessionTest, TaggedFrameBeforeThisSidesHandshakeTakesThePath) {
    pair_at(0);
    at(40);
    from(kPartnerPublic, punch(kSession, 1, PUNCH_TAGS, kPeerNonce, 0));   // its nonce, not yet this side's echo
    events();
    at(60);
    from(kPartnerLocal, tdata("early", 0));
    EXPECT_EQ(ZAN_STATE_DIRECT, session_state(s.get()));
    EXPECT_TRUE(net_addr_eq(kPartnerLocal, s->p.direct));
    const std::vector<zan_event> e = events();
    ASSERT_EQ(2u, e.size());
    EXPECT_EQ(ZAN_EVENT_CONNECTED, e[0].type);   // the path first, then what came on it
    EXPECT_EQ(ZAN_EVENT_DATAGRAM, e[1].type);
    EXPECT_EQ("early", std::string(reinterpret_cast<const char*>(e[1].data), e[1].size));
    Bytes wrong = tdata("early", 1);
    wrong[TDATA_AT_SEQ] ^= 1;
    init(defaults());
    pair_at(0);
    at(40);
    from(kPartnerPublic, punch(kSession, 1, PUNCH_TAGS, kPeerNonce, 0));
    from(kPartnerLocal, wrong);   // a tag that does not verify takes nothing
    EXPECT_EQ(ZAN_STATE_CONNECTING, session_state(s.get()));
}

// The partner agreed first and its data came through the relay before its punch that gives this side
// the key: the data is kept and reaches the game once the key is agreed, while a frame whose tag does
// not verify then counts as forged.
TEST_F(SessionTest, TaggedDataBeforeThisSideHoldsTheKeyIsKeptUntilAgreement) {
    SessionConfig cfg = defaults();
    cfg.force_relay = 1;
    init(cfg);
    pair_at(0);
    events();
    at(20);
    Bytes junk = tdata("INJECTED", 7);
    junk.back() ^= 1;
    from(kServer, tdata("early", 0));
    from(kServer, junk);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(0u, stats().forged);
    at(30);
    from(kServer, punch(kSession, 1, PUNCH_CONFIRMED | PUNCH_TAGS, kPeerNonce, my_nonce()));
    ASSERT_TRUE(s->p.agreed);
    const std::vector<zan_event> e = events();
    ASSERT_EQ(1u, e.size());
    EXPECT_EQ(ZAN_EVENT_DATAGRAM, e[0].type);
    EXPECT_EQ("early", std::string(reinterpret_cast<const char*>(e[0].data), e[0].size));
    EXPECT_EQ(1u, stats().forged);
    EXPECT_EQ(30u, s->p.heard_at);
}

// This side agreed first (the partner's punch echoed its nonce) while the partner still waits for its
// own echo and sends untagged: that data is the partner's and reaches the game. Once the partner is
// known to hold the key (its confirmed punch, or a tagged frame that verifies), untagged frames are forged.
TEST_F(SessionTest, UntaggedDataIsTakenUntilThePartnerIsKnownToHoldTheKey) {
    struct Case {
        const char* what;
        Bytes proof;   // what shows that the partner holds the key, or nothing
        bool taken;
    };
    const Case cases[] = {
        {"the partner still waits for its echo", {}, true},
        {"after its confirmed punch", punch(kSession, 1, PUNCH_CONFIRMED | PUNCH_TAGS, kPeerNonce, my_nonce()), false},
        {"after a tagged frame that verifies", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SessionConfig cfg = defaults();
        cfg.force_relay = 1;
        init(cfg);
        pair_at(0);
        at(20);
        from(kServer, punch(kSession, 1, PUNCH_TAGS, kPeerNonce, my_nonce()));
        ASSERT_TRUE(s->p.agreed);
        if (!c.proof.empty()) from(kServer, punch(kSession, 1, PUNCH_CONFIRMED | PUNCH_TAGS, kPeerNonce, my_nonce()));
        if (!c.taken && c.proof.empty()) from(kServer, tdata("tagged", 0));
        events();
        at(30);
        from(kServer, data("untagged"));
        const std::vector<zan_event> e = events();
        EXPECT_EQ(c.taken ? 1u : 0u, e.size());
        EXPECT_EQ(c.taken ? 0u : 1u, stats().forged);
    }
}

// A partner whose kit does not tag: its game datagrams that come straight from one of its endpoints
// before this side's handshake completes there are kept, and handed out after the path's event.
TEST_F(SessionTest, UntaggedDatagramsBeforeThisSidesHandshakeAreKept) {
    pair_at(0);
    events();
    at(50);
    for (int i = 0; i < EARLY_KEPT + 2; i++) from(kPartnerPublic, data("early " + std::to_string(i)));
    from(kStranger, data("a stranger's"));
    EXPECT_TRUE(events().empty());
    at(80);
    from(kPartnerPublic, punch(kSession, 1, 0, kPeerNonce, my_nonce()));
    const std::vector<zan_event> e = events();
    ASSERT_EQ(size_t(1 + EARLY_KEPT), e.size());
    EXPECT_EQ(ZAN_EVENT_CONNECTED, e[0].type);
    for (size_t i = 0; i < size_t(EARLY_KEPT); i++) {
        EXPECT_EQ("early " + std::to_string(i),
                  std::string(reinterpret_cast<const char*>(e[1 + i].data), e[1 + i].size));
    }

    // Kept ones whose handshake never completed are not handed out when a direct path opens much later.
    init(defaults());
    pair_at(0);
    at(50);
    from(kPartnerPublic, data("stale"));
    tick(3000);   // the relay
    events();
    run_to(5000);
    at(5010);
    from(kServer, keepalive(kSession));
    from(kPartnerPublic, punch(kSession, 1, 0, kPeerNonce, my_nonce()));
    EXPECT_EQ(std::vector<int>{ZAN_EVENT_CONNECTED}, event_types());
}

// The event queue's size, as the game chose it: what does not fit is counted.
TEST_F(SessionTest, EventQueueOfTheGamesSizeCountsWhatDidNotFit) {
    std::vector<zan_event> big(300);
    session_use_events(s.get(), big.data(), int(big.size()));
    direct_at(0);
    for (int i = 0; i < 400; i++) from(kPartnerPublic, data("d"));
    EXPECT_EQ(size_t(300 - EVENT_RESERVE), event_types().size());
    EXPECT_EQ(uint64_t(400 - (300 - EVENT_RESERVE)), stats().events_dropped);
}

// The log hook hears what happens, at its level and below, and never a nonce or a key.
TEST_F(SessionTest, LogHookHearsPathsAndTagsAtItsLevel) {
    std::vector<std::pair<int32_t, std::string>> lines;
    s->log = [](void* ctx, int32_t level, const char* line) {
        static_cast<std::vector<std::pair<int32_t, std::string>>*>(ctx)->push_back({level, line});
    };
    s->log_ctx = &lines;
    s->log_level = ZAN_LOG_INFO;
    tagged_direct_at(0);
    run_to(1501);   // silent: the relay
    std::vector<std::string> texts;
    for (const auto& l : lines) texts.push_back(l.second);
    EXPECT_EQ((std::vector<std::string>{"paired (side 0, the server relays)", "frames tagged both ways",
                                        "a direct path to 127.0.0.2:5000", "through the relay"}),
              texts);
    char nonce[32];
    std::snprintf(nonce, sizeof nonce, "%llx", static_cast<unsigned long long>(my_nonce()));
    for (const std::string& t : texts) EXPECT_EQ(std::string::npos, t.find(nonce)) << t;
    lines.clear();
    s->log_level = ZAN_LOG_DEBUG;
    tick(5000);   // the pair's reminder to the server
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("request of type 0 sent", lines[0].second);
    lines.clear();
    s->log_level = ZAN_LOG_WARNING;
    at(1600);
    from(kServer, data("forged"));
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(ZAN_LOG_WARNING, lines[0].first);
    EXPECT_EQ("1 frames dropped whose tag did not verify", lines[0].second);
    for (int i = 0; i < 8; i++) from(kServer, data("forged"));
    EXPECT_EQ(1u, lines.size());   // the 10th is told, not each one
    from(kServer, data("forged"));
    EXPECT_EQ(2u, lines.size());
}

// ---- Manifest and probe ----------------------------------------------------------------------------

Bytes signed_manifest(const std::string& body, const uint8_t seed[32]) {
    const std::string text = signed_manifest_text(body, seed);
    return Bytes(text.begin(), text.end());
}

class ManifestTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        for (int i = 0; i < 32; i++) seed[i] = uint8_t(i * 7 + 1);
        ed25519_public_key(key, seed);
    }
    void manifest_reply(const Bytes& m) {
        const uint32_t tok = get32(requests(GET_MANIFEST).at(0).bytes.data() + AT_TOKEN);
        static uint8_t out[MANIFEST_REPLY_MAX];
        const int n = build_manifest(out, tok, m.data(), int(m.size()));
        from(kServer, Bytes(out, out + n));
    }
    uint8_t seed[32];
    uint8_t key[32];
};

TEST_F(ManifestTest, RequestIsPaddedAndRepeatedUntilAnswered) {
    ASSERT_EQ(ZAN_OK, session_fetch_manifest(s.get(), key, 0));
    EXPECT_EQ(ZAN_E_STATE, session_fetch_manifest(s.get(), key, 0));
    run_to(2000);
    const std::vector<Sent> r = requests(GET_MANIFEST);
    std::vector<uint64_t> times;
    for (const Sent& x : r) {
        times.push_back(x.at);
        EXPECT_EQ(size_t(GET_MANIFEST_MIN), x.bytes.size());
    }
    EXPECT_EQ((std::vector<uint64_t>{0, 250, 750, 1250, 1750}), times);   // then every repeat time
    manifest_reply(signed_manifest("version 2\n", seed));
    run_to(4000);
    EXPECT_EQ(5u, requests(GET_MANIFEST).size());
}

TEST_F(ManifestTest, BodyIsHandedOutOnlyWhenItVerifies) {
    struct Case {
        const char* what;
        Bytes manifest;
        bool good;
    };
    const std::string body = "version 2\nurl https://example.invalid/patch\n";
    Bytes tampered = signed_manifest(body, seed);
    tampered[3] ^= 1;
    Bytes upper = signed_manifest(body, seed);
    for (size_t i = body.size() + 10; i < upper.size() - 1; i++) upper[i] = uint8_t(std::toupper(upper[i]));
    Bytes crlf = signed_manifest(body, seed);
    crlf.back() = '\r';
    crlf.push_back('\n');
    Bytes bad_end = signed_manifest(body, seed);
    bad_end.back() = ' ';
    Bytes no_line(body.begin(), body.end());
    uint8_t other_seed[32] = {9};
    const Case cases[] = {
        {"signed", signed_manifest(body, seed), true},
        {"digits in capitals", upper, true},
        {"line ends in CR LF", crlf, true},
        {"a body byte changed", tampered, false},
        {"another key signed it", signed_manifest(body, other_seed), false},
        {"digits followed by a space", bad_end, false},
        {"no signature line", no_line, false},
        {"digits cut short", Bytes(tampered.begin(), tampered.end() - 10), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        init(defaults());
        ASSERT_EQ(ZAN_OK, session_fetch_manifest(s.get(), key, 0));
        manifest_reply(c.manifest);
        if (!c.good) {   // a bad one may be forged: the fetch goes on, and tells why at the answer time
            EXPECT_TRUE(events().empty());
            EXPECT_TRUE(s->manifest.busy);
            run_to(ZAN_DEFAULT_ANSWER_MS + 10);
        }
        const std::vector<zan_event> e = events();
        ASSERT_EQ(1u, e.size());
        EXPECT_EQ(c.good ? ZAN_EVENT_MANIFEST : ZAN_EVENT_MANIFEST_BAD, e[0].type);
        EXPECT_EQ(c.good, s->manifest_ok);
        if (c.good) {
            EXPECT_EQ(body.size(), e[0].size);
            EXPECT_EQ(body, std::string(reinterpret_cast<const char*>(s->manifest_body), size_t(s->manifest_len)));
        } else {
            EXPECT_EQ(0, e[0].code);
            EXPECT_STREQ("the manifest's signature does not verify", e[0].text);
        }
    }
}

// A MANIFEST with another token answers no request of this game: it is dropped, and the fetch goes on.
TEST_F(ManifestTest, ReplyWithAnotherTokenIsNotTheFetchs) {
    ASSERT_EQ(ZAN_OK, session_fetch_manifest(s.get(), key, 0));
    const uint32_t tok = get32(requests(GET_MANIFEST).at(0).bytes.data() + AT_TOKEN);
    const Bytes m = signed_manifest("version 3\n", seed);
    static uint8_t out[MANIFEST_REPLY_MAX];
    const int n = build_manifest(out, tok + 1, m.data(), int(m.size()));
    from(kServer, Bytes(out, out + n));
    EXPECT_TRUE(events().empty());
    EXPECT_FALSE(s->manifest_ok);
    EXPECT_TRUE(s->manifest.busy);
    manifest_reply(m);
    EXPECT_EQ(std::vector<int>{ZAN_EVENT_MANIFEST}, event_types());
}

TEST_F(ManifestTest, NoManifestAtTheServerIsBadWithItsCode) {
    ASSERT_EQ(ZAN_OK, session_fetch_manifest(s.get(), key, 0));
    error_reply(ERR_NO_MANIFEST, TEXT_NO_MANIFEST, get32(requests(GET_MANIFEST)[0].bytes.data() + AT_TOKEN));
    const std::vector<zan_event> e = events();
    ASSERT_EQ(1u, e.size());
    EXPECT_EQ(ZAN_EVENT_MANIFEST_BAD, e[0].type);
    EXPECT_EQ(ERR_NO_MANIFEST, e[0].code);
    EXPECT_STREQ(TEXT_NO_MANIFEST, e[0].text);
}

TEST_F(SessionTest, ProbeIsTheTwelveByteVersionProbeRepeatedUntilAnswered) {
    ASSERT_EQ(ZAN_OK, session_probe(s.get(), 0));
    run_to(800);
    const std::vector<Sent> r = requests();
    ASSERT_EQ(3u, r.size());   // 0, 250, 750
    const uint32_t tok = get32(r[0].bytes.data() + AT_TOKEN);
    EXPECT_EQ(Bytes({'Z', 'Q', 'R', 'P', 0, 0, 0, 0, uint8_t(tok), uint8_t(tok >> 8), uint8_t(tok >> 16),
                     uint8_t(tok >> 24)}),
              r[0].bytes);
    error_reply(ERR_BAD_REQUEST, TEXT_OTHER_VERSION, tok);
    EXPECT_EQ(std::vector<int>{ZAN_EVENT_SERVER_UP}, event_types());
    run_to(3000);
    EXPECT_EQ(3u, requests().size());
}

}   // namespace

// ---- A server that restarts under a pair ---------------------------------------------------------

class ResumeTest : public SessionTest {
protected:
    // Paired as side 1 of room KM7QX2, on a direct path or (force_relay) on the relay, with the times
    // of cfg.
    void paired_on(bool relay, SessionConfig cfg = defaults()) {
        cfg.force_relay = relay ? 1 : 0;
        init(cfg);
        at(0);
        ASSERT_EQ(ZAN_OK, session_start(s.get(), JOIN_ROOM, "km7qx2", 0));
        matched(token(), kSession, 1);
        if (!relay) from(kPartnerPublic, punch(kSession, 0, 0, 0x5555, my_nonce()));
        ASSERT_EQ(relay ? ZAN_STATE_RELAY : ZAN_STATE_DIRECT, session_state(s.get()));
        pair_token = token();
        events();
        sent.clear();
    }
    void matched(uint32_t tok, uint32_t session, uint8_t side, uint8_t relay = 1) {
        MatchedReply m{};
        m.token = tok;
        m.side = side;
        m.relay = relay;
        m.session = session;
        m.public_ep = ep_of(kPartnerPublic);
        m.local_ep = ep_of(kPartnerLocal);
        std::strcpy(m.player_name, "partner");
        std::memcpy(m.room_code, "KM7QX2", 6);
        uint8_t out[MATCHED_LEN];
        build_match(out, m);
        from(kServer, Bytes(out, out + MATCHED_LEN));
    }
    // Partner frames every 100 ms up to t, on the path in use.
    void partner_talks_to(uint64_t t, bool relay) {
        for (uint64_t x = now + 100; x <= t; x += 100) {
            at(x);
            from(relay ? kServer : kPartnerPublic, keepalive(kSession));
            tick(x);
        }
    }
    std::vector<Request> resumes() const {
        std::vector<Request> r;
        for (const Sent& x : requests(RESUME_PAIR)) {
            Request q{};
            if (parse_request(x.bytes.data(), int(x.bytes.size()), &q) == 0) r.push_back(q);
        }
        return r;
    }
    uint32_t pair_token = 0;
};

// The server answers the reminder with "unknown request": lost, not gone, on either path; the game
// asks for the pair again with what MATCHED gave it, under a token of its own for the ask.
TEST_F(ResumeTest, ForgottenPairIsAskedForAgainOnEitherPath) {
    for (bool relay : {false, true}) {
        SCOPED_TRACE(relay ? "relay" : "direct");
        paired_on(relay);
        partner_talks_to(5000, relay);
        ASSERT_EQ(1u, requests(KEEP_PAIR).size());
        error_reply(ERR_BAD_REQUEST, TEXT_UNKNOWN_REQUEST, pair_token);
        EXPECT_EQ(relay ? ZAN_STATE_RELAY : ZAN_STATE_DIRECT, session_state(s.get()));
        const std::vector<zan_event> e = events();
        ASSERT_EQ(1u, e.size());
        EXPECT_EQ(ZAN_EVENT_SERVER_LOST, e[0].type);
        EXPECT_EQ(ZAN_LOST_FORGOT, e[0].code);
        std::vector<Request> r = resumes();
        ASSERT_EQ(1u, r.size());   // at once
        EXPECT_NE(pair_token, r[0].token);
        EXPECT_EQ(kSession, r[0].session);
        EXPECT_EQ(1, r[0].side);
        EXPECT_EQ(7u, r[0].build_lo);
        EXPECT_EQ(9u, r[0].build_hi);
        EXPECT_EQ(0, std::memcmp("KM7QX2\0\0", r[0].room_code, CODE_LEN));   // MATCHED's, not as typed
        EXPECT_STREQ("me", r[0].player_name);

        // A late "unknown request" to an old reminder is not the answer to the ask.
        error_reply(ERR_BAD_REQUEST, TEXT_UNKNOWN_REQUEST, pair_token);
        EXPECT_EQ(relay ? ZAN_STATE_RELAY : ZAN_STATE_DIRECT, session_state(s.get()));
        EXPECT_TRUE(events().empty());
        const uint32_t ask = r[0].token;
        wait_reply("KM7QX2", 1, ask);   // the server holds the ask; the partner's is missing
        partner_talks_to(6000, relay);
        EXPECT_TRUE(events().empty()) << "the server answers: not silent";
        EXPECT_GE(resumes().size(), 3u);   // repeated while waiting
        EXPECT_TRUE(requests(KEEP_PAIR).size() == 1u) << "no reminder while asking for the pair";

        matched(ask ^ 1, kSession, 1);   // another token: not this game's
        matched(ask, kSession ^ 1, 1);   // another pair
        EXPECT_TRUE(events().empty());
        sent.clear();
        matched(ask, kSession, 1);
        EXPECT_EQ(std::vector<int>{ZAN_EVENT_SERVER_BACK}, event_types());
        if (relay) {
            EXPECT_EQ(1u, frames(FRAME_KEEPALIVE, kServer).size()) << "the relay at once";
        }
        partner_talks_to(11000, relay);
        ASSERT_EQ(1u, requests(KEEP_PAIR).size()) << "reminders again, every pair_refresh_ms";
        EXPECT_EQ(ask, get32(requests(KEEP_PAIR)[0].bytes.data() + AT_TOKEN));
        EXPECT_TRUE(resumes().empty());
        EXPECT_TRUE(events().empty());
    }
}

// RESUME_PAIR carries the ticket (the reminder does not); a server that refuses it keeps the pair
// unheld, the game is told once, and the asks carry the ticket the game sets next, whose refusal is
// news again. The pairing goes on throughout.
TEST_F(ResumeTest, RefusedTicketIsToldOnceAndTheAsksCarryTheNextOne) {
    paired_on(false);
    const Bytes t1 = test_ticket(0x10), t2 = test_ticket(0x80);
    session_set_ticket(s.get(), t1.data());
    partner_talks_to(5000, false);
    ASSERT_EQ(1u, requests(KEEP_PAIR).size());
    EXPECT_EQ(Bytes(TICKET_LEN, 0), ticket_of(requests(KEEP_PAIR)[0].bytes)) << "the reminder takes no entry";
    error_reply(ERR_BAD_REQUEST, TEXT_UNKNOWN_REQUEST, pair_token);
    EXPECT_EQ(std::vector<int>{ZAN_EVENT_SERVER_LOST}, event_types());
    ASSERT_EQ(1u, requests(RESUME_PAIR).size());
    EXPECT_EQ(t1, ticket_of(requests(RESUME_PAIR)[0].bytes));
    const uint32_t ask = get32(requests(RESUME_PAIR)[0].bytes.data() + AT_TOKEN);

    error_reply(ERR_TICKET, TEXT_TICKET, ask);
    std::vector<zan_event> e = events();
    ASSERT_EQ(1u, e.size());
    EXPECT_EQ(ZAN_EVENT_REFUSED, e[0].type);
    EXPECT_EQ(ERR_TICKET, e[0].code);
    EXPECT_STREQ(TEXT_TICKET, e[0].text);
    EXPECT_EQ(ZAN_STATE_DIRECT, session_state(s.get()));
    partner_talks_to(7000, false);
    error_reply(ERR_TICKET, TEXT_TICKET, ask);
    EXPECT_TRUE(events().empty()) << "told once";
    EXPECT_GE(requests(RESUME_PAIR).size(), 3u) << "the asks go on";

    session_set_ticket(s.get(), t2.data());
    sent.clear();
    partner_talks_to(8000, false);
    ASSERT_FALSE(requests(RESUME_PAIR).empty());
    for (const Sent& x : requests(RESUME_PAIR)) EXPECT_EQ(t2, ticket_of(x.bytes)) << "at " << x.at;
    error_reply(ERR_TICKET, TEXT_TICKET, ask);
    EXPECT_EQ(std::vector<int>{ZAN_EVENT_REFUSED}, event_types()) << "the new ticket's refusal is news";
    matched(ask, kSession, 1);
    EXPECT_EQ(std::vector<int>{ZAN_EVENT_SERVER_BACK}, event_types());
    EXPECT_EQ(ZAN_STATE_DIRECT, session_state(s.get()));
}

// A server that does not know RESUME_PAIR answers it "unknown request" too: it cannot hold the pair
// again. The direct path plays on without the relay; a relayed pair ends as it did before.
TEST_F(ResumeTest, ServerWithoutResumeEndsOnlyTheRelayedPair) {
    for (bool relay : {false, true}) {
        SCOPED_TRACE(relay ? "relay" : "direct");
        paired_on(relay);
        at(100);
        error_reply(ERR_BAD_REQUEST, TEXT_UNKNOWN_REQUEST, pair_token);
        ASSERT_EQ(1u, resumes().size());
        error_reply(ERR_BAD_REQUEST, TEXT_UNKNOWN_REQUEST, resumes()[0].token);
        if (relay) {
            EXPECT_EQ(ZAN_STATE_IDLE, session_state(s.get()));
            const std::vector<zan_event> e = events();
            ASSERT_EQ(2u, e.size());
            EXPECT_EQ(ZAN_EVENT_GONE, e[1].type);
            EXPECT_EQ(ZAN_GONE_ENDED, e[1].code);
            EXPECT_EQ(1u, requests(LEAVE).size());
            continue;
        }
        EXPECT_EQ(std::vector<int>{ZAN_EVENT_SERVER_LOST}, event_types());
        sent.clear();
        partner_talks_to(20000, false);
        EXPECT_EQ(ZAN_STATE_DIRECT, session_state(s.get()));
        EXPECT_TRUE(requests().empty()) << "nothing more to ask that server";
        tick(20000 + ZAN_DEFAULT_DIRECT_SILENT_MS + 1);   // the direct path silent: no relay to go to
        EXPECT_EQ(ZAN_STATE_DIRECT, session_state(s.get()));
        EXPECT_TRUE(frames(FRAME_KEEPALIVE, kServer).empty());
    }
}

// On the relay, a silent partner makes the game ask the server at once; a server that does not
// answer for ZAN_SERVER_SILENT_MS is lost, and while it is lost the partner's silence is gone only
// ZAN_SERVER_LOST_GRACE_MS later than usual.
TEST_F(ResumeTest, SilentServerOnTheRelayDelaysGone) {
    paired_on(true);
    partner_talks_to(1000, true);   // the partner last heard at 1000
    run_to(1000 + ZAN_DEFAULT_DIRECT_SILENT_MS);
    EXPECT_TRUE(requests(KEEP_PAIR).empty());
    tick(1000 + ZAN_DEFAULT_DIRECT_SILENT_MS + 1);
    ASSERT_EQ(1u, requests(KEEP_PAIR).size()) << "asked at once, not at the next reminder";
    const uint64_t asked = now;
    run_to(asked + ZAN_SERVER_SILENT_MS - 10);
    EXPECT_TRUE(events().empty());
    EXPECT_GE(requests(KEEP_PAIR).size(), 4u);   // repeated as any unanswered request
    run_to(asked + ZAN_SERVER_SILENT_MS);
    const std::vector<zan_event> e = events();
    ASSERT_EQ(1u, e.size());
    EXPECT_EQ(ZAN_EVENT_SERVER_LOST, e[0].type);
    EXPECT_EQ(ZAN_LOST_SILENT, e[0].code);
    run_to(1000 + ZAN_DEFAULT_GONE_AFTER_MS + ZAN_SERVER_LOST_GRACE_MS, 100);
    EXPECT_EQ(ZAN_STATE_RELAY, session_state(s.get()));
    EXPECT_TRUE(events().empty());
    tick(now + 1);
    EXPECT_EQ(ZAN_STATE_IDLE, session_state(s.get()));
    const std::vector<zan_event> g = events();
    ASSERT_EQ(1u, g.size());
    EXPECT_EQ(ZAN_EVENT_GONE, g[0].type);
    EXPECT_EQ(ZAN_GONE_SILENT, g[0].code);
}

// The two times of a restart are the game's own (zan_set_time): the server is lost once the ask has
// gone unanswered for server_silent_ms, and a silent partner on the relay is then gone lost_grace_ms
// later than gone_after_ms, shorter and longer than the defaults alike.
TEST_F(ResumeTest, SetServerTimesMoveTheLossAndThePatience) {
    const struct {
        uint32_t silent_ms, grace_ms;
    } cases[] = {{700, 3000}, {ZAN_SERVER_SILENT_MS + 1000, ZAN_SERVER_LOST_GRACE_MS + 4000}};
    for (const auto& c : cases) {
        SCOPED_TRACE("silent " + std::to_string(c.silent_ms) + " ms, grace " + std::to_string(c.grace_ms) + " ms");
        SessionConfig cfg = defaults();
        cfg.server_silent_ms = c.silent_ms;
        cfg.lost_grace_ms = c.grace_ms;
        paired_on(true, cfg);
        partner_talks_to(1000, true);   // the partner last heard at 1000, and the relay silent from then
        run_to(1000 + ZAN_DEFAULT_DIRECT_SILENT_MS + 1);
        ASSERT_EQ(1u, requests(KEEP_PAIR).size());
        const uint64_t asked = now;
        run_to(asked + c.silent_ms - 1, 1);
        EXPECT_TRUE(events().empty()) << "lost before its time";
        tick(asked + c.silent_ms);
        EXPECT_EQ(std::vector<int>{ZAN_EVENT_SERVER_LOST}, event_types());
        const uint64_t gone_at = 1000 + ZAN_DEFAULT_GONE_AFTER_MS + c.grace_ms;
        run_to(gone_at, 100);
        EXPECT_EQ(ZAN_STATE_RELAY, session_state(s.get())) << "gone before its time";
        EXPECT_TRUE(events().empty());
        tick(gone_at + 1);
        EXPECT_EQ(ZAN_STATE_IDLE, session_state(s.get()));
        EXPECT_EQ(std::vector<int>{ZAN_EVENT_GONE}, event_types());
    }
}

// The server answers again and still holds the pair: it is back, and a partner that stays silent is
// gone at the usual time, since the server vouches that nothing is wrong on its side.
TEST_F(ResumeTest, ServerThatStillHoldsThePairIsBackWithoutAnAsk) {
    paired_on(true);
    partner_talks_to(1000, true);
    run_to(4600);   // asked at 2510, unanswered for 2 s at 4510
    ASSERT_EQ(std::vector<int>{ZAN_EVENT_SERVER_LOST}, event_types());
    matched(pair_token, kSession, 1);
    EXPECT_EQ(std::vector<int>{ZAN_EVENT_SERVER_BACK}, event_types());
    EXPECT_TRUE(resumes().empty());
    const size_t reminders = requests(KEEP_PAIR).size();
    run_to(1000 + ZAN_DEFAULT_GONE_AFTER_MS);
    EXPECT_EQ(reminders, requests(KEEP_PAIR).size()) << "the server vouched for the pair: no new ask";
    tick(1000 + ZAN_DEFAULT_GONE_AFTER_MS + 1);
    EXPECT_EQ(ZAN_STATE_IDLE, session_state(s.get()));
    const std::vector<zan_event> g = events();
    ASSERT_EQ(1u, g.size());
    EXPECT_EQ(ZAN_GONE_SILENT, g[0].code);
}

// A restart under a relayed pair, as it happens: the relay and the server fall silent together; the
// restarted server forgets the pair; the ask brings it back and the partner's frames flow again.
TEST_F(ResumeTest, RelayedPairComesBackAfterARestart) {
    paired_on(true);
    partner_talks_to(2000, true);   // the server dies at 2000
    run_to(6000);                   // it is back at 6000, empty (asked from 3510, lost at 5510)
    ASSERT_EQ(std::vector<int>{ZAN_EVENT_SERVER_LOST}, event_types());
    const std::vector<Sent> asks = requests(KEEP_PAIR);
    ASSERT_FALSE(asks.empty());
    error_reply(ERR_BAD_REQUEST, TEXT_UNKNOWN_REQUEST, pair_token);
    ASSERT_EQ(1u, resumes().size());
    const uint32_t ask = resumes()[0].token;
    run_to(8500);   // the partner's ask comes later (its own reminder schedule)
    EXPECT_EQ(ZAN_STATE_RELAY, session_state(s.get())) << "silent 6.5 s, but the server is lost";
    matched(ask, kSession, 1);
    EXPECT_EQ(std::vector<int>{ZAN_EVENT_SERVER_BACK}, event_types());
    run_to(8500 + ZAN_DEFAULT_GONE_AFTER_MS - 100, 100);
    EXPECT_EQ(ZAN_STATE_RELAY, session_state(s.get())) << "the partner asked too: heard just now";
    events();   // the partner is quiet all this while: the server is asked, and found silent again
    from(kServer, data("again"));
    const std::vector<zan_event> e = events();
    ASSERT_EQ(1u, e.size());
    EXPECT_EQ(ZAN_EVENT_DATAGRAM, e[0].type);
    ASSERT_EQ(ZAN_OK, session_send(s.get(), reinterpret_cast<const uint8_t*>("x"), 1, now));
}
