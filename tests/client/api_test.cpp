// The C interface of zan_client.h: its refusals (null handles, bad settings, small buffers, calls in
// the wrong state), the local address it reports, and a manifest fetch over a real loopback socket
// whose other end the test plays, with the times the test chooses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ed25519/ed25519.h"
#include "protocol/protocol.h"
#include "platform/sys.h"
#include "signed_manifest.h"
#include "zan_client.h"

using namespace zan::protocol;
using namespace zan::client;

namespace {

uint16_t socket_port(intptr_t s) {
    uint16_t port = 0;
    return zc_udp_port(s, &port) == 0 ? port : 0;
}

// One datagram on s within about timeout_ms, or false.
bool receive(zc_socket s, std::vector<uint8_t>* d, NetAddr* from, int timeout_ms) {
    uint8_t buf[2048];
    for (int waited = 0; waited <= timeout_ms; waited += 50) {
        zc_wait(s, 50);
        const int n = zc_recv(s, buf, int(sizeof buf), from);
        if (n >= 0) {
            d->assign(buf, buf + n);
            return true;
        }
    }
    return false;
}

zan_config config_for(const std::string& server) {
    static std::string kept;
    kept = server;
    zan_config cfg;
    zan_config_init(&cfg);
    cfg.server = kept.c_str();
    return cfg;
}

TEST(ClientApi, NullHandleIsRefusedEverywhere) {
    uint8_t buf[64];
    char text[64];
    uint32_t size = 0;
    zan_event ev;
    const uint8_t key[32] = {};
    const int results[] = {
        zan_open_room(nullptr, 0),
        zan_join_room(nullptr, "ABCDEF", 0),
        zan_quick_match(nullptr, 0),
        zan_cancel(nullptr, 0),
        zan_fetch_manifest(nullptr, key, 0),
        zan_manifest(nullptr, buf, sizeof buf, &size),
        zan_probe(nullptr, 0),
        zan_poll(nullptr, 0),
        zan_next_event(nullptr, &ev),
        zan_send(nullptr, buf, 1, 0),
        zan_state(nullptr),
        zan_local_address(nullptr, text, sizeof text),
        zan_public_address(nullptr, text, sizeof text),
        zan_wait(nullptr, 0),
        zan_set_time(nullptr, ZAN_TIME_ANSWER, 1000),
        zan_set_ticket(nullptr, nullptr, 0),
        zan_stats(nullptr, nullptr),
        zan_resolve(nullptr, nullptr),
        zan_create_with(nullptr, nullptr, nullptr),
        zan_create(nullptr, nullptr),
    };
    for (size_t i = 0; i < sizeof results / sizeof results[0]; i++)
        EXPECT_EQ(ZAN_E_ARGUMENT, results[i]) << "call " << i;
    EXPECT_EQ(-1, zan_socket(nullptr));
    zan_destroy(nullptr, 0);    // ignored
    zan_config_init(nullptr);   // ignored
}

TEST(ClientApi, CreateRefusesBadSettings) {
    struct Case {
        const char* what;
        const char* server;
        void (*change)(zan_config*);
        int result;
    };
    const Case cases[] = {
        {"no server", nullptr, nullptr, ZAN_E_ARGUMENT},
        {"no port", "127.0.0.1", nullptr, ZAN_E_RESOLVE},
        {"empty port", "127.0.0.1:", nullptr, ZAN_E_RESOLVE},
        {"port 0", "127.0.0.1:0", nullptr, ZAN_E_RESOLVE},
        {"port above 65535", "127.0.0.1:65536", nullptr, ZAN_E_RESOLVE},
        {"IPv6 without brackets", "::1:7100", nullptr, ZAN_E_RESOLVE},
        {"IPv6 bracket not closed", "[::1:7100", nullptr, ZAN_E_RESOLVE},
        {"no host", ":7100", nullptr, ZAN_E_RESOLVE},
        {"a host that does not exist", "no-such-host.invalid:7100", nullptr, ZAN_E_RESOLVE},
        {"relay time 0", "127.0.0.1:7100", [](zan_config* c) { c->relay_after_ms = 0; }, ZAN_E_ARGUMENT},
        {"gone time 0", "127.0.0.1:7100", [](zan_config* c) { c->gone_after_ms = 0; }, ZAN_E_ARGUMENT},
        {"repeat beyond the server's wait", "127.0.0.1:7100", [](zan_config* c) { c->repeat_ms = 10000; },
         ZAN_E_ARGUMENT},
        {"force_relay neither 0 nor 1", "127.0.0.1:7100", [](zan_config* c) { c->force_relay = 2; }, ZAN_E_ARGUMENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zan_config cfg;
        zan_config_init(&cfg);
        cfg.server = c.server;
        if (c.change) c.change(&cfg);
        zan_client* h = reinterpret_cast<zan_client*>(&cfg);   // must be set to NULL on failure
        EXPECT_EQ(c.result, zan_create(&cfg, &h));
        EXPECT_EQ(nullptr, h);
    }
    zan_config cfg = config_for("127.0.0.1:7100");
    EXPECT_EQ(ZAN_E_ARGUMENT, zan_create(&cfg, nullptr));
}

TEST(ClientApi, LocalAddressIsTheBoundPortOnTheRouteToTheServer) {
    struct Case {
        const char* server;
        const char* prefix;
    };
    const Case cases[] = {{"127.0.0.1:7100", "127.0.0.1:"}, {"[::1]:7100", "[::1]:"}, {"localhost:7100", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        zan_config cfg = config_for(c.server);
        zan_client* h = nullptr;
        ASSERT_EQ(ZAN_OK, zan_create(&cfg, &h));
        char text[64];
        ASSERT_EQ(ZAN_OK, zan_local_address(h, text, sizeof text));
        const std::string shown = text;
        EXPECT_EQ(0u, shown.rfind(c.prefix, 0)) << shown;   // not 0.0.0.0 or [::]
        EXPECT_EQ(std::string::npos, shown.find("0.0.0.0"));
        const uint16_t port = socket_port(zan_socket(h));
        EXPECT_NE(0, port);
        EXPECT_EQ(":" + std::to_string(port), shown.substr(shown.rfind(':')));
        zan_destroy(h, 0);
    }
}

TEST(ClientApi, SmallBuffersAndCallsInTheWrongState) {
    zan_config cfg = config_for("127.0.0.1:7100");
    zan_client* h = nullptr;
    ASSERT_EQ(ZAN_OK, zan_create(&cfg, &h));
    char text[64];
    EXPECT_EQ(ZAN_E_SMALL, zan_local_address(h, text, 9));   // "127.0.0.1:" alone needs 10 and a NUL
    EXPECT_EQ(ZAN_E_ARGUMENT, zan_local_address(h, nullptr, 64));
    ASSERT_EQ(ZAN_OK, zan_public_address(h, text, 1));   // nothing heard yet: the empty text fits
    EXPECT_STREQ("", text);
    uint8_t buf[8];
    uint32_t size = 99;
    EXPECT_EQ(ZAN_E_STATE, zan_manifest(h, buf, sizeof buf, &size));   // nothing fetched
    EXPECT_EQ(ZAN_E_ARGUMENT, zan_manifest(h, buf, sizeof buf, nullptr));
    EXPECT_EQ(ZAN_E_STATE, zan_send(h, "x", 1, 0));   // not connected
    EXPECT_EQ(ZAN_E_ARGUMENT, zan_send(h, nullptr, 1, 0));
    EXPECT_EQ(ZAN_E_STATE, zan_cancel(h, 0));   // nothing to cancel
    EXPECT_EQ(ZAN_E_ARGUMENT, zan_join_room(h, "", 0));
    EXPECT_EQ(ZAN_E_ARGUMENT, zan_join_room(h, "ABCDEFGH", 0));
    EXPECT_EQ(ZAN_E_ARGUMENT, zan_join_room(h, nullptr, 0));
    EXPECT_EQ(ZAN_E_ARGUMENT, zan_fetch_manifest(h, nullptr, 0));
    EXPECT_EQ(ZAN_E_ARGUMENT, zan_next_event(h, nullptr));
    zan_event ev;
    EXPECT_EQ(0, zan_next_event(h, &ev));
    EXPECT_EQ(ZAN_STATE_IDLE, zan_state(h));
    ASSERT_EQ(ZAN_OK, zan_open_room(h, 0));
    EXPECT_EQ(ZAN_STATE_MATCHING, zan_state(h));
    EXPECT_EQ(ZAN_E_STATE, zan_open_room(h, 0));
    EXPECT_EQ(ZAN_E_STATE, zan_quick_match(h, 0));
    EXPECT_EQ(ZAN_E_STATE, zan_join_room(h, "ABCDEF", 0));
    EXPECT_EQ(ZAN_E_STATE, zan_send(h, "x", 1, 0));
    const uint8_t key[32] = {};
    EXPECT_EQ(ZAN_OK, zan_fetch_manifest(h, key, 0));   // beside a pairing
    EXPECT_EQ(ZAN_E_STATE, zan_fetch_manifest(h, key, 0));
    EXPECT_EQ(ZAN_OK, zan_probe(h, 0));
    EXPECT_EQ(ZAN_E_STATE, zan_probe(h, 0));
    EXPECT_EQ(ZAN_OK, zan_cancel(h, 0));
    EXPECT_EQ(ZAN_STATE_IDLE, zan_state(h));
    zan_destroy(h, 0);
}

TEST(ClientApi, SetTimeTakesAKnownTimeFromAMillisecondToADay) {
    zan_config cfg = config_for("127.0.0.1:7100");
    zan_client* h = nullptr;
    ASSERT_EQ(ZAN_OK, zan_create(&cfg, &h));
    EXPECT_EQ(ZAN_OK, zan_set_time(h, ZAN_TIME_ANSWER, 1));
    EXPECT_EQ(ZAN_OK, zan_set_time(h, ZAN_TIME_ANSWER, 86400000));
    EXPECT_EQ(ZAN_E_ARGUMENT, zan_set_time(h, ZAN_TIME_ANSWER, 0));
    EXPECT_EQ(ZAN_E_ARGUMENT, zan_set_time(h, ZAN_TIME_ANSWER, 86400001));
    EXPECT_EQ(ZAN_E_ARGUMENT, zan_set_time(h, 0, 1000));
    EXPECT_EQ(ZAN_E_ARGUMENT, zan_set_time(h, 999, 1000));
    EXPECT_EQ(ZAN_E_ARGUMENT, zan_set_time(h, ZAN_TIME_SERVER_LOST_GRACE + 1, 1000));
    for (int32_t which : {ZAN_TIME_DIRECT_RETRY, ZAN_TIME_FIRST_REPEAT, ZAN_TIME_PUNCH, ZAN_TIME_BUSY_FIRST,
                          ZAN_TIME_BUSY_MOST, ZAN_TIME_SERVER_SILENT, ZAN_TIME_SERVER_LOST_GRACE}) {
        EXPECT_EQ(ZAN_OK, zan_set_time(h, which, 1234)) << which;
        EXPECT_EQ(ZAN_OK, zan_set_time(h, which, 86400000)) << which;
        EXPECT_EQ(ZAN_E_ARGUMENT, zan_set_time(h, which, 0)) << which;
        EXPECT_EQ(ZAN_E_ARGUMENT, zan_set_time(h, which, 86400001)) << which;
    }
    zan_destroy(h, 0);
}

// A name longer than the 31 bytes a request holds is cut at a UTF-8 character boundary; what fits is
// sent byte for byte. The request is read off a loopback socket that plays the server.
TEST(ClientApi, LongNameIsCutAtACharacterBoundary) {
    struct Case {
        const char* what;
        std::string name, sent;
    };
    const std::string a29(29, 'a'), a30(30, 'a'), a31(31, 'a');
    const Case cases[] = {
        {"31 bytes fit", a31, a31},
        {"32 ASCII bytes: the last goes", a31 + "b", a31},
        {"a two-byte character across the cut goes whole", a30 + "\xc3\xa9", a30},
        {"a two-byte character that ends at the cut stays", a29 + "\xc3\xa9" + "x", a29 + "\xc3\xa9"},
        {"a three-byte character across the cut goes whole", a29 + "\xe2\x82\xac", a29},
        {"a four-byte character across the cut goes whole", a30 + "\xf0\x9f\x8e\xb2", a30},
        {"bytes that are no UTF-8 are sent as they are", std::string(31, '\xff'), std::string(31, '\xff')},
    };
    ASSERT_EQ(0, zc_net_start());
    const zc_socket server = zc_udp_open(4, 0);
    ASSERT_NE(ZC_NO_SOCKET, server);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zan_config cfg = config_for("127.0.0.1:" + std::to_string(socket_port(server)));
        cfg.player_name = c.name.c_str();
        zan_client* h = nullptr;
        ASSERT_EQ(ZAN_OK, zan_create(&cfg, &h));
        ASSERT_EQ(ZAN_OK, zan_open_room(h, 0));
        std::vector<uint8_t> req;
        NetAddr from;
        ASSERT_TRUE(receive(server, &req, &from, 3000));
        Request r{};
        ASSERT_EQ(0, parse_request(req.data(), int(req.size()), &r));
        const char* begin = r.player_name;
        const char* end = std::find(begin, begin + sizeof r.player_name, '\0');
        EXPECT_EQ(c.sent, std::string(begin, end));
        zan_destroy(h, 0);
        while (receive(server, &req, &from, 0)) {}   // the LEAVE
    }
    zc_udp_close(server);
    zc_net_stop();
}

// zan_set_ticket takes ZAN_TICKET_LEN bytes or none; any other length, or no bytes for that length,
// is refused and leaves the ticket held as it was. Read off a loopback socket that plays the server.
TEST(ClientApi, SetTicketTakesItsLengthOrNothing) {
    ASSERT_EQ(0, zc_net_start());
    const zc_socket server = zc_udp_open(4, 0);
    ASSERT_NE(ZC_NO_SOCKET, server);
    zan_config cfg = config_for("127.0.0.1:" + std::to_string(socket_port(server)));
    zan_client* h = nullptr;
    ASSERT_EQ(ZAN_OK, zan_create(&cfg, &h));
    uint8_t ticket[ZAN_TICKET_LEN + 1];
    for (size_t i = 0; i < sizeof ticket; i++) ticket[i] = uint8_t(0xa0 + i);
    // The ticket that went out in the next quick match's request, and the LEAVE after it.
    auto sent_ticket = [&]() {
        EXPECT_EQ(ZAN_OK, zan_quick_match(h, 0));
        std::vector<uint8_t> req;
        NetAddr from;
        EXPECT_TRUE(receive(server, &req, &from, 3000));
        EXPECT_EQ(REQUEST_LEN, int(req.size()));
        zan_cancel(h, 0);
        std::vector<uint8_t> leave;
        while (receive(server, &leave, &from, 200)) {}
        return req.size() == REQUEST_LEN ? std::vector<uint8_t>(req.begin() + 92, req.begin() + 144)
                                         : std::vector<uint8_t>();
    };
    const std::vector<uint8_t> set(ticket, ticket + ZAN_TICKET_LEN), none(ZAN_TICKET_LEN, 0);
    EXPECT_EQ(none, sent_ticket());
    ASSERT_EQ(ZAN_OK, zan_set_ticket(h, ticket, ZAN_TICKET_LEN));
    for (size_t len : {size_t(1), size_t(ZAN_TICKET_LEN - 1), size_t(ZAN_TICKET_LEN + 1), size_t(2 * ZAN_TICKET_LEN)}) {
        EXPECT_EQ(ZAN_E_ARGUMENT, zan_set_ticket(h, ticket, len)) << len;
    }
    EXPECT_EQ(ZAN_E_ARGUMENT, zan_set_ticket(h, nullptr, ZAN_TICKET_LEN));
    EXPECT_EQ(set, sent_ticket()) << "refusals leave the ticket as it was";
    EXPECT_EQ(ZAN_OK, zan_set_ticket(h, ticket, 0));   // len 0 clears, whatever bytes points to
    EXPECT_EQ(none, sent_ticket());
    ASSERT_EQ(ZAN_OK, zan_set_ticket(h, ticket, ZAN_TICKET_LEN));
    EXPECT_EQ(ZAN_OK, zan_set_ticket(h, nullptr, 0));
    EXPECT_EQ(none, sent_ticket());
    zan_destroy(h, 0);
    zc_udp_close(server);
    zc_net_stop();
}

// zan_create_with: an address resolved beforehand (no name needed), the queue's size, refusals; and
// zan_stats, which writes no more than the caller's record holds.
TEST(ClientApi, CreateWithOptionsAndStatsOfAnOlderRecord) {
    ASSERT_EQ(0, zc_net_start());
    const zc_socket server = zc_udp_open(4, 0);
    ASSERT_NE(ZC_NO_SOCKET, server);
    zan_address a{};
    ASSERT_EQ(ZAN_OK, zan_resolve(("127.0.0.1:" + std::to_string(socket_port(server))).c_str(), &a));
    EXPECT_EQ(4, a.family);
    EXPECT_EQ(socket_port(server), a.port);
    EXPECT_EQ(ZAN_E_RESOLVE, zan_resolve("127.0.0.1", &a));   // no port
    zan_config cfg;
    zan_config_init(&cfg);   // no server name at all
    zan_options opt;
    zan_options_init(&opt);
    EXPECT_EQ(sizeof opt, opt.size);
    EXPECT_EQ(64u, opt.event_queue);
    opt.server_address = &a;
    opt.event_queue = 16;
    zan_client* h = nullptr;
    ASSERT_EQ(ZAN_OK, zan_create_with(&cfg, &opt, &h));
    ASSERT_EQ(ZAN_OK, zan_probe(h, 0));
    std::vector<uint8_t> req;
    NetAddr from;
    ASSERT_TRUE(receive(server, &req, &from, 3000));   // the probe went to the address given
    EXPECT_EQ(size_t(MESSAGE_MIN), req.size());
    zan_statistics st;
    std::memset(&st, 0xab, sizeof st);
    st.size = 12;   // a record of an older header: size, path, tagged
    ASSERT_EQ(ZAN_OK, zan_stats(h, &st));
    EXPECT_EQ(12u, st.size);
    EXPECT_EQ(0, st.path);
    EXPECT_EQ(0u, st.tagged);
    EXPECT_EQ(0xababababu, st.rtt_ms);   // past the caller's size: untouched
    st.size = 4;
    EXPECT_EQ(ZAN_E_ARGUMENT, zan_stats(h, &st));
    st.size = sizeof st;
    ASSERT_EQ(ZAN_OK, zan_stats(h, &st));
    EXPECT_EQ(-1, st.heard_ago_ms);
    zan_destroy(h, 0);
    struct Case {
        const char* what;
        void (*change)(zan_options*);
    };
    const Case bad[] = {
        {"a queue of 15", [](zan_options* o) { o->event_queue = 15; }},
        {"a queue of 65537", [](zan_options* o) { o->event_queue = 65537; }},
        {"a record of 4 bytes", [](zan_options* o) { o->size = 4; }},
        {"a negative log level", [](zan_options* o) { o->log_level = -1; }},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.what);
        zan_options o = opt;
        c.change(&o);
        EXPECT_EQ(ZAN_E_ARGUMENT, zan_create_with(&cfg, &o, &h));
        EXPECT_EQ(nullptr, h);
    }
    zan_address port0 = a;
    port0.port = 0;
    zan_options o = opt;
    o.server_address = &port0;
    EXPECT_EQ(ZAN_E_ARGUMENT, zan_create_with(&cfg, &o, &h));
    o.server_address = nullptr;   // and then a name is needed after all
    EXPECT_EQ(ZAN_E_ARGUMENT, zan_create_with(&cfg, &o, &h));
    zc_udp_close(server);
    zc_net_stop();
}

TEST(ClientApi, ResultTextsAreNamed) {
    for (int r = ZAN_E_RANDOM; r <= ZAN_OK; r++) EXPECT_STRNE("unknown result", zan_result_text(r)) << r;
    EXPECT_STREQ("unknown result", zan_result_text(-99));
}

// The manifest over a real loopback socket: the test's socket plays the server, and the client runs
// at times the test picks (its socket is waited on with a bound, never slept on).
TEST(ClientApi, ManifestOverLoopbackAndItsBuffer) {
    // The test's end is the client's own platform layer, so that this runs on every platform.
    ASSERT_EQ(0, zc_net_start());
    const zc_socket server = zc_udp_open(4, 0);
    ASSERT_NE(ZC_NO_SOCKET, server);
    zan_config cfg = config_for("127.0.0.1:" + std::to_string(socket_port(server)));
    zan_client* h = nullptr;
    ASSERT_EQ(ZAN_OK, zan_create(&cfg, &h));
    uint8_t seed[32], key[32];
    for (int i = 0; i < 32; i++) seed[i] = uint8_t(200 - i);
    ed25519_public_key(key, seed);
    ASSERT_EQ(ZAN_OK, zan_fetch_manifest(h, key, 1000));

    std::vector<uint8_t> req;
    NetAddr from;
    ASSERT_TRUE(receive(server, &req, &from, 3000));
    ASSERT_EQ(size_t(GET_MANIFEST_MIN), req.size());
    ASSERT_EQ(GET_MANIFEST, req[AT_TYPE]);

    const std::string body = "build 12\n";
    const std::string text = signed_manifest_text(body, seed);
    static uint8_t reply[MANIFEST_REPLY_MAX];
    const int n = build_manifest(reply, get32(req.data() + AT_TOKEN), reinterpret_cast<const uint8_t*>(text.data()),
                                 int(text.size()));
    ASSERT_EQ(n, zc_send(server, from, reply, n));

    zan_event ev{};
    bool got = false;
    for (int i = 0; i < 100 && !got; i++) {   // at most 100 waits of 50 ms for the datagram
        zan_wait(h, 50);
        ASSERT_EQ(ZAN_OK, zan_poll(h, 1010));
        got = zan_next_event(h, &ev) == 1;
    }
    ASSERT_TRUE(got);
    ASSERT_EQ(ZAN_EVENT_MANIFEST, ev.type);
    ASSERT_EQ(body.size(), ev.size);
    uint8_t small[4];
    uint32_t size = 0;
    EXPECT_EQ(ZAN_E_SMALL, zan_manifest(h, small, sizeof small, &size));
    EXPECT_EQ(body.size(), size);   // what is needed
    uint8_t whole[ZAN_MAX_MANIFEST];
    ASSERT_EQ(ZAN_OK, zan_manifest(h, whole, sizeof whole, &size));
    EXPECT_EQ(body, std::string(reinterpret_cast<const char*>(whole), size));
    zan_destroy(h, 1020);
    zc_udp_close(server);
    zc_net_stop();
}

// The times of a server restart reach the pair through zan_set_time. Over a real loopback socket the
// test plays a server that pairs the game on its relay and then falls silent, with a partner that
// never speaks; the game runs at times the test picks, 10 ms apart.
TEST(ClientApi, ServerRestartTimesReachThePair) {
    ASSERT_EQ(0, zc_net_start());
    const zc_socket server = zc_udp_open(4, 0);
    ASSERT_NE(ZC_NO_SOCKET, server);
    zan_config cfg = config_for("127.0.0.1:" + std::to_string(socket_port(server)));
    cfg.force_relay = 1;
    zan_client* h = nullptr;
    ASSERT_EQ(ZAN_OK, zan_create(&cfg, &h));
    constexpr uint32_t silent_ms = 300, grace_ms = 700;   // both far from their defaults
    ASSERT_EQ(ZAN_OK, zan_set_time(h, ZAN_TIME_SERVER_SILENT, silent_ms));
    ASSERT_EQ(ZAN_OK, zan_set_time(h, ZAN_TIME_SERVER_LOST_GRACE, grace_ms));
    ASSERT_EQ(ZAN_OK, zan_quick_match(h, 0));

    std::vector<uint8_t> req;
    NetAddr from;
    ASSERT_TRUE(receive(server, &req, &from, 3000));
    ASSERT_EQ(QUICK_MATCH, req[AT_TYPE]);
    MatchedReply m{};
    m.token = get32(req.data() + AT_TOKEN);
    m.side = 1;
    m.relay = 1;
    m.session = 0x5eed;
    std::strcpy(m.player_name, "partner");
    uint8_t reply[MATCHED_LEN];
    build_match(reply, m);
    ASSERT_EQ(int(MATCHED_LEN), zc_send(server, from, reply, int(MATCHED_LEN)));

    constexpr uint64_t matched = 10;
    zan_event ev{};
    bool paired = false;
    for (int i = 0; i < 100 && !paired; i++) {   // at most 100 waits of 50 ms for the datagram
        zan_wait(h, 50);
        ASSERT_EQ(ZAN_OK, zan_poll(h, matched));
        while (zan_next_event(h, &ev) == 1) paired = paired || ev.type == ZAN_EVENT_MATCHED;
    }
    ASSERT_TRUE(paired);
    ASSERT_EQ(ZAN_STATE_RELAY, zan_state(h));
    uint64_t lost_at = 0, gone_at = 0;
    for (uint64_t t = matched + 10; t <= 30000 && gone_at == 0; t += 10) {
        ASSERT_EQ(ZAN_OK, zan_poll(h, t));
        while (zan_next_event(h, &ev) == 1) {
            if (ev.type == ZAN_EVENT_SERVER_LOST && lost_at == 0) lost_at = t;
            if (ev.type == ZAN_EVENT_GONE) gone_at = t;
        }
    }
    // The relay silent for longer than direct_silent_ms: the game asks the server at the next step,
    // and the server that leaves the ask unanswered for silent_ms is lost.
    const uint64_t asked = matched + ZAN_DEFAULT_DIRECT_SILENT_MS + 10;
    EXPECT_EQ(asked + silent_ms, lost_at);
    // The partner, silent from the pairing on, is gone at the first step past gone_after_ms + grace_ms.
    EXPECT_EQ(matched + ZAN_DEFAULT_GONE_AFTER_MS + grace_ms + 10, gone_at);
    zan_destroy(h, gone_at);
    zc_udp_close(server);
    zc_net_stop();
}

}   // namespace
