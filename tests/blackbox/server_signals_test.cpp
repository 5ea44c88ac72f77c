// zan-server and the reload signal when it holds no manifest.
#include "server_blackbox.h"

namespace {

// SIGHUP asks for a reload; without a manifest there is nothing to read, and the server serves on
// (the signal's default action would end it).
TEST(ServerSignals, AReloadSignalWithoutAManifestChangesNothing) {
    if (under_launcher()) GTEST_SKIP() << "no SIGHUP on Windows";
    Server server;
    ASSERT_TRUE(server.start(AF_INET, {})) << server.banner();
    Game g(AF_INET);
    Bytes got;
    server.send(g, message(0, 0, 0x51, 12));   // answered: the handlers are in place
    ASSERT_TRUE(g.receive(&got));
    server.signal(SIGHUP);
    server.send(g, message(0, 0, 0x52, 12));
    ASSERT_TRUE(g.receive(&got));
    EXPECT_EQ(error_reply(0x52, 5, "another matchmaking protocol version"), got);
    int status = -1;
    EXPECT_EQ(summary(0, 0, 2), server.stop(SIGTERM, &status));
    EXPECT_EQ(0, status);
    EXPECT_EQ("", server.err_line());
}

}   // namespace
