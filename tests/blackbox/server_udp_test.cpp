// zan-server as two games meet it over real UDP sockets on 127.0.0.1 and [::1]: pairing through a
// room and by quick match, the relay both ways, garbage ignored; its verbose lines and stop summary.
#include "server_blackbox.h"

namespace {

// Reads four bytes with the lowest first: {4, 3, 2, 1} gives 0x01020304. The casts come before the
// shifts so that a high byte of 0x80 or more does not overflow a signed int. There is no bounds
// check, so callers assert the size first.
uint32_t get32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
// Copies n bytes starting at offset at; at + n must not pass the end. For the 44-byte wait reply,
// slice(wait, 18, 26) ends exactly there.
Bytes slice(const Bytes& b, size_t at, size_t n) { return Bytes(b.begin() + long(at), b.begin() + long(at + n)); }
std::string hex32(uint32_t v) {
    // Eight digits and the terminating zero. Leading zeros are kept, so 0xB becomes "0000000b", as
    // the server's session numbers are printed.
    char s[9];
    std::snprintf(s, sizeof s, "%08x", v);
    return s;
}

// The parameter is the address family, used for the server and the games alike, so each test runs
// once over IPv4 and once over IPv6.
class ServerUdp : public ::testing::TestWithParam<int> {
protected:
    int family() const { return GetParam(); }
};

// GoogleTest appends this to the test names, so it may hold only letters, digits and underscores,
// and must differ between the parameters.
std::string family_name(const ::testing::TestParamInfo<int>& info) { return info.param == AF_INET ? "IPv4" : "IPv6"; }

TEST_P(ServerUdp, TwoGamesPairThroughARoomAndRelayBothWays) {
    Server server;
    ASSERT_TRUE(server.start(family(), {"--verbose"})) << server.banner();
    EXPECT_NE(std::string::npos, server.banner().find("(relay on, manifest none)"));
    Game a(family()), b(family());
    // Both blocks are 20 bytes and deliberately different. Each must come back unchanged in the
    // other game's pairing reply, so a mix-up of the two would show.
    const Bytes a_local = cat({{4, 0, 0x10, 0x27, 192, 168, 0, 10}, zeros(12)});
    const Bytes b_local = cat({{6, 0, 0x11, 0x27}, Bytes(16, 0xfe)});

    server.send(a, request(1, 0xA1A1A1A1, a_local, "", "alice"));
    Bytes wait;
    ASSERT_TRUE(a.receive(&wait));
    // 12 bytes of header, 6 of code, 2 zeros, 4 more bytes and the 20-byte endpoint under which
    // the server sees the game.
    ASSERT_EQ(44u, wait.size());
    EXPECT_EQ(cat({text("ZQRP"), {0x10, 1, 0, 0}, {0xA1, 0xA1, 0xA1, 0xA1}}), slice(wait, 0, 12));
    const std::string code(wait.begin() + 12, wait.begin() + 18);
    // The alphabet leaves out I, O, 0 and 1.
    EXPECT_EQ(std::string::npos, code.find_first_not_of("ABCDEFGHJKLMNPQRSTUVWXYZ23456789"));
    EXPECT_EQ(cat({{0, 0}, {1, 0, 0, 0}, a.endpoint()}), slice(wait, 18, 26));
    EXPECT_EQ("zan-server: room " + code + " opened", server.err_line());

    // The code is sent back in lower case to show that joining ignores case; the replies below
    // still carry it in upper case. The cast is needed because tolower is undefined for negative
    // char values.
    std::string typed = code;
    for (char& c : typed) c = char(std::tolower(static_cast<unsigned char>(c)));
    server.send(b, request(2, 0xB2, b_local, typed, "bob"));
    Bytes ma, mb;
    ASSERT_TRUE(a.receive(&ma));
    ASSERT_TRUE(b.receive(&mb));
    ASSERT_EQ(100u, ma.size());
    ASSERT_EQ(100u, mb.size());
    // The server chooses the session number, so it is read from a's reply and then required in b's
    // reply and in the verbose lines.
    const uint32_t session = get32(ma, 16);
    EXPECT_NE(0u, session);
    Bytes name_bob = text("bob"), name_alice = text("alice");
    name_bob.resize(32, 0);
    name_alice.resize(32, 0);
    // The reply crosses over: a gets b's endpoint, local block and name, and b gets a's. Byte 12
    // is 0 for the game that opened the room and 1 for the one that joined.
    EXPECT_EQ(cat({text("ZQRP"),
                   {0x11, 1, 0, 0},
                   {0xA1, 0xA1, 0xA1, 0xA1},
                   {0, 1, 0, 0},
                   le32(session),
                   b.endpoint(),
                   b_local,
                   name_bob,
                   text(code),
                   {0, 0}}),
              ma);
    EXPECT_EQ(cat({text("ZQRP"),
                   {0x11, 1, 0, 0},
                   {0xB2, 0, 0, 0},
                   {1, 1, 0, 0},
                   le32(session),
                   a.endpoint(),
                   a_local,
                   name_alice,
                   text(code),
                   {0, 0}}),
              mb);
    EXPECT_EQ("zan-server: paired " + a.shown() + " and " + b.shown() + " (session " + hex32(session) + ", room " +
                  code + ")",
              server.err_line());

    const Bytes hello = text("hello");
    const Bytes back = text("hi back!");
    Bytes got;
    server.send(a, hello);
    ASSERT_TRUE(b.receive(&got));
    EXPECT_EQ(hello, got);
    server.send(b, back);
    ASSERT_TRUE(a.receive(&got));
    EXPECT_EQ(back, got);

    server.send(a, request(4, 0xA1A1A1A1));
    // The two directions are counted apart: 5 bytes of "hello" from a and 8 of "hi back!" from b.
    // Together they give the 13 in the stop summary.
    EXPECT_EQ("zan-server: pair " + hex32(session) + " ended (left): relayed 5 / 8 bytes, dropped 0 / 0",
              server.err_line());

    int status = -1;
    EXPECT_EQ(summary(1, 13, 0), server.stop(SIGTERM, &status));
    EXPECT_EQ(0, status);
}

TEST_P(ServerUdp, TwoGamesPairByQuickMatchAndRelayBothWays) {
    Server server;
    ASSERT_TRUE(server.start(family(), {"--verbose"})) << server.banner();
    Game a(family()), b(family()), c(family());

    server.send(a, request(3, 0x0A));
    Bytes wait;
    ASSERT_TRUE(a.receive(&wait));
    // The same 44-byte layout as for a room, but the eight bytes of code and padding are zero
    // because a quick match has no code.
    EXPECT_EQ(cat({text("ZQRP"), {0x10, 1, 0, 0}, {0x0A, 0, 0, 0}, zeros(8), {1, 0, 0, 0}, a.endpoint()}), wait);

    server.send(b, request(3, 0x0B));
    Bytes ma, mb;
    ASSERT_TRUE(a.receive(&ma));
    ASSERT_TRUE(b.receive(&mb));
    ASSERT_EQ(100u, ma.size());
    ASSERT_EQ(100u, mb.size());
    const uint32_t session = get32(ma, 16);
    EXPECT_EQ(session, get32(mb, 16));
    // The game that waited gets 0 and the one that completed the pair gets 1, just as opener and
    // joiner do for a room.
    EXPECT_EQ(Bytes({0, 1, 0, 0}), slice(ma, 12, 4));
    EXPECT_EQ(Bytes({1, 1, 0, 0}), slice(mb, 12, 4));
    EXPECT_EQ(b.endpoint(), slice(ma, 20, 20));
    EXPECT_EQ(a.endpoint(), slice(mb, 20, 20));
    EXPECT_EQ(zeros(8), slice(ma, 92, 8));
    EXPECT_EQ("zan-server: paired " + a.shown() + " and " + b.shown() + " (session " + hex32(session) +
                  ", quick match)",
              server.err_line());

    const Bytes big(100, 0x5A);
    // Requests need at least 12 bytes, so the magic alone does not stop this datagram from being
    // relayed.
    const Bytes short_magic = cat({text("ZQRP"), {1, 1, 0, 0, 9, 9, 9}});   // 11 bytes: a game datagram
    Bytes got;
    server.send(a, big);
    ASSERT_TRUE(b.receive(&got));
    EXPECT_EQ(big, got);
    server.send(b, short_magic);
    ASSERT_TRUE(a.receive(&got));
    EXPECT_EQ(short_magic, got);

    // Two refusals by the loop itself: another protocol version, and no manifest to hand out.
    server.send(c, message(3, 2, 0x0C, 12));
    ASSERT_TRUE(c.receive(&got));
    EXPECT_EQ(error_reply(0x0C, 5, "another matchmaking protocol version"), got);
    // The token is 0 here and the server still answers, echoing it, whereas an OPEN_ROOM with
    // token 0 is dropped in silence.
    server.send(c, message(5, 1, 0, 1232));
    ASSERT_TRUE(c.receive(&got));
    EXPECT_EQ(error_reply(0, 6, "this server has no update manifest"), got);

    int status = -1;
    // 100 + 11 relayed bytes and the two refusals sent to c. The pair is still open at the stop
    // and counts all the same.
    EXPECT_EQ(summary(1, 111, 2), server.stop(SIGINT, &status));
    EXPECT_EQ(0, status);
}

TEST_P(ServerUdp, GarbageIsIgnoredAndTheProbeAfterItAnswered) {
    Server server;
    ASSERT_TRUE(server.start(family(), {"--verbose"})) << server.banner();
    Game g(family());
    Bytes noise(500);
    // A fixed pattern keeps the run repeatable. It starts with byte 11, so it cannot be taken for
    // a message with the magic.
    for (size_t i = 0; i < noise.size(); i++) noise[i] = uint8_t(i * 37 + 11);
    const Bytes garbage[] = {
        {},                                           // empty
        message(1, 2, 0x51, 1401),                    // a version error, but too long
        cat({text("ZQRP"), {1, 2, 0, 0, 1, 2, 3}}),   // 11 bytes with the magic
        noise,                                        // from no pair
        message(5, 1, 0x52, 1231),                    // GET_MANIFEST one byte short
        [] {
            Bytes r = request(1, 0x53);
            r.pop_back();
            return r;
        }(),                // OPEN_ROOM of 159 bytes
        request(1, 0),      // token 0
        request(4, 0x54),   // LEAVE from nobody
    };
    for (const Bytes& d : garbage) server.send(g, d);
    // Sent last from the same socket, so a reply to any of the garbage would normally arrive first
    // and fail the comparison below.
    server.send(g, message(1, 2, 0x7E57, 12));
    Bytes got;
    ASSERT_TRUE(g.receive(&got));
    EXPECT_EQ(error_reply(0x7E57, 5, "another matchmaking protocol version"), got);
    // Waits a little longer for a late second reply, which the first receive would not notice.
    EXPECT_FALSE(g.receive(&got, 200));

    int status = -1;
    // Only the probe counts as refused; the eight ignored datagrams leave no trace in the summary.
    EXPECT_EQ(summary(0, 0, 1), server.stop(SIGTERM, &status));
    EXPECT_EQ(0, status);
    EXPECT_EQ("", server.err_line());   // nothing said about any of it, even in verbose mode
}

INSTANTIATE_TEST_SUITE_P(Loopback, ServerUdp, ::testing::Values(AF_INET, AF_INET6), family_name);

}   // namespace
