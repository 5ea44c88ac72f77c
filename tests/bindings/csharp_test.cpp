// The C# kit (bindings/csharp) as a game studio uses it: Mono's compiler builds the binding and its
// test program, which loads this build's libzan_client.so, pairs two sessions through a real
// zan-server on loopback, exchanges datagrams both ways and verifies a manifest signed by zan-sign.
#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "process.h"
#include "zan_client.h"
#include "scratch_dir.h"

namespace {

bool have_command(const char* name) {
    return run_tool({"/bin/sh", "-c", std::string("command -v ") + name}).status == 0;
}

TEST(CSharpBinding, PairsExchangesAndVerifiesUnderMono) {
    if (!have_command("mcs") || !have_command("mono"))
        GTEST_SKIP() << "Mono is missing (Debian packages mono-mcs and mono-runtime): the C# kit is not tested";
    // A library built with AddressSanitizer can be loaded only by a program whose first library is the
    // sanitizer's runtime, which Mono's is not; the plain build runs this test.
    if (ZAN_SANITIZED)
        GTEST_SKIP() << "this build's libzan_client.so has AddressSanitizer, which Mono cannot load: the C# kit "
                        "is tested in the build without sanitizers";
    ScratchDir scratch("zan-csharp");
    ASSERT_TRUE(scratch.made());
    const std::string dir = scratch.path(), src = ZAN_CSHARP_DIR;

    // The binding as a library of its own, and the test program against it, as a game's build would.
    const RunResult lib = run_tool({"mcs", "-unsafe", "-warnaserror", "-target:library", "-out:" + dir + "/Zan.dll",
                                    src + "/Native.cs", src + "/Session.cs"},
                                   120000);
    ASSERT_EQ(0, lib.status) << lib.out << lib.err;
    const RunResult exe = run_tool({"mcs", "-unsafe", "-warnaserror", "-r:" + dir + "/Zan.dll",
                                    "-out:" + dir + "/SessionTest.exe", src + "/tests/SessionTest.cs"},
                                   120000);
    ASSERT_EQ(0, exe.status) << exe.out << exe.err;

    // A signed manifest for the server to hand out.
    const RunResult key = run_program({ZAN_SIGN_EXE, "keygen", dir + "/studio.key"});
    ASSERT_EQ(0, key.status) << key.err;
    const std::string body = "version 7\nurl https://example.org/game-7.zip\n";
    std::ofstream(dir + "/manifest.txt", std::ios::binary) << body;
    ASSERT_EQ(0,
              run_program({ZAN_SIGN_EXE, "sign", dir + "/studio.key", dir + "/manifest.txt", dir + "/manifest.signed"})
                  .status);

    Child server;
    ASSERT_TRUE(
        start_child({ZAN_SERVER_EXE, "--listen", "127.0.0.1:0", "--manifest", dir + "/manifest.signed"}, &server));
    std::string banner;
    ASSERT_TRUE(read_line(server.out_fd, &banner, 10000)) << read_all(server.err_fd, 1000);
    const size_t at = banner.find("127.0.0.1:");
    ASSERT_NE(std::string::npos, at) << banner;
    const std::string address = banner.substr(at, banner.find(' ', at) - at);

    // The C layouts that the binding's records must match.
    const std::string layout = std::to_string(sizeof(zan_config)) + "," + std::to_string(sizeof(zan_event)) + "," +
                               std::to_string(sizeof(zan_statistics)) + "," + std::to_string(sizeof(zan_options)) +
                               "," + std::to_string(sizeof(zan_address)) + "," +
                               std::to_string(offsetof(zan_event, size));

    // Mono finds libzan_client.so by the loader's path, as an installed game finds it in the system's.
    const RunResult run =
        run_tool({"/usr/bin/env", std::string("LD_LIBRARY_PATH=") + ZAN_CLIENT_LIB_DIR, "mono",
                  dir + "/SessionTest.exe", address, key.out.substr(0, 64), dir + "/manifest.txt", layout},
                 120000);
    EXPECT_EQ(0, run.status) << run.out << run.err;
    EXPECT_NE(std::string::npos, run.out.find("connected: ")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("manifest: 45 bytes verified")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("ticket: in the request's bytes 92..143")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("\nok\n")) << run.out;

    signal_child(server, SIGTERM);
    EXPECT_EQ(0, wait_child(&server, 10000));
    close_child(&server);
}

// The binding's TimeKind numbers are the header's ZAN_TIME_ values, one for one: a number that drifted
// would set another time than the game asked for, or none. Read from the source; Mono is not needed.
TEST(CSharpBinding, TimeKindsAreTheHeadersNumbers) {
    std::ifstream in(std::string(ZAN_CSHARP_DIR) + "/Native.cs");
    std::ostringstream text;
    text << in.rdbuf();
    const std::string src = text.str();
    const size_t at = src.find("enum TimeKind");
    ASSERT_NE(at, std::string::npos);
    const std::string body = src.substr(at, src.find('}', at) - at);
    std::map<std::string, int> got;
    static const std::regex member(R"((\w+) = (\d+),)");
    for (std::sregex_iterator i(body.begin(), body.end(), member), end; i != end; ++i)
        got[(*i)[1]] = std::stoi((*i)[2]);
    const std::map<std::string, int> want = {
        {"Answer", ZAN_TIME_ANSWER},
        {"DirectRetry", ZAN_TIME_DIRECT_RETRY},
        {"FirstRepeat", ZAN_TIME_FIRST_REPEAT},
        {"Punch", ZAN_TIME_PUNCH},
        {"BusyFirst", ZAN_TIME_BUSY_FIRST},
        {"BusyMost", ZAN_TIME_BUSY_MOST},
        {"ServerSilent", ZAN_TIME_SERVER_SILENT},
        {"ServerLostGrace", ZAN_TIME_SERVER_LOST_GRACE},
    };
    EXPECT_EQ(want, got);
}

}   // namespace
