// `cmake --install` of this build as an administrator or a packager runs it: with a prefix of their
// own, and staged under DESTDIR. Everything it writes lands under that prefix, the unit names the
// programs where they landed, and a game builds against the installed kit from outside the source
// tree, through find_package(zan_client) and through pkg-config.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Installs this build with the given prefix (and DESTDIR, when not empty) and gives every path the
// install wrote, from the manifest it leaves in the build folder (the paths without DESTDIR).
std::vector<std::string> install(const std::string& prefix, const std::string& destdir, std::string* log) {
    std::vector<std::string> argv = {"/usr/bin/env"};
    if (!destdir.empty()) argv.push_back("DESTDIR=" + destdir);
    for (const char* w : {ZAN_CMAKE, "--install", ZAN_BUILD_DIR, "--prefix"}) argv.push_back(w);
    argv.push_back(prefix);
    const RunResult r = run_tool(argv, 120000);
    *log = r.out + r.err;
    if (r.status != 0) return {};
    std::vector<std::string> written;
    std::istringstream lines(read_text(fs::path(ZAN_BUILD_DIR) / "install_manifest.txt"));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) written.push_back(line);
    return written;
}

class Install : public ::testing::Test {
protected:
    ScratchDir scratch_{"zan-install"};
    std::string dir_ = scratch_.path();
};

TEST_F(Install, EverythingLandsUnderThePrefixAndTheUnitNamesIt) {
    ASSERT_TRUE(scratch_.made());
    const struct {
        const char* what;
        std::string prefix, destdir;
    } cases[] = {
        {"a prefix of the administrator's", dir_ + "/opt/zan", ""},
        {"staged under DESTDIR", "/opt/zan", dir_ + "/stage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string log;
        const std::vector<std::string> written = install(c.prefix, c.destdir, &log);
        ASSERT_GT(written.size(), 10U) << log;
        const std::string root = c.destdir + c.prefix;
        // The manifest names the installed paths (without DESTDIR); each is under the prefix and was
        // written there, staged under DESTDIR when that was given.
        for (const std::string& path : written) {
            EXPECT_EQ(0U, path.rfind(c.prefix + "/", 0)) << path;
            EXPECT_TRUE(fs::exists(fs::symlink_status(c.destdir + path))) << path;
        }
        const std::string unit = read_text(root + "/lib/systemd/system/zan-server.service");
        EXPECT_NE(std::string::npos, unit.find("exec " + c.prefix + "/bin/zan-server ")) << unit;
        EXPECT_NE(std::string::npos, unit.find("EnvironmentFile=" + c.prefix + "/etc/default/zan-server\n")) << unit;
        EXPECT_NE(std::string::npos,
                  unit.find("ExecStartPre=/bin/sh " + c.prefix + "/libexec/zan/zan-server-manifest\n"))
            << unit;
        const std::string helper = read_text(root + "/libexec/zan/zan-server-manifest");
        EXPECT_NE(std::string::npos, helper.find(c.prefix + "/bin/zan-sign verify")) << helper;
        EXPECT_TRUE(fs::is_regular_file(root + "/etc/default/zan-server"));
    }
}

// examples/pair_positions.c built against the installed kit, outside the source tree: with CMake's
// find_package (the shared library and the archive) and with pkg-config (both again). Each program
// runs: without arguments it prints its usage and exits 2, which needs the library loaded.
TEST_F(Install, AGameBuildsAgainstTheInstalledKit) {
    // A kit built with the sanitizers links only into a game built with them too, which a studio's
    // game is not; the build without sanitizers runs this.
    if (ZAN_SANITIZED)
        GTEST_SKIP() << "this build's kit carries the sanitizers' runtime, which a game's own build does not "
                        "link: the build without sanitizers checks it";
    ASSERT_TRUE(scratch_.made());
    const std::string prefix = dir_ + "/kit";
    std::string log;
    ASSERT_FALSE(install(prefix, "", &log).empty()) << log;
    const std::string game = dir_ + "/game";
    fs::create_directories(game);
    fs::copy_file(ZAN_EXAMPLE_SOURCE, game + "/pair_positions.c");
    std::ofstream(game + "/CMakeLists.txt")
        << "cmake_minimum_required(VERSION 3.16)\n"
           "project(game C)\n"
           "find_package(zan_client 1.0 REQUIRED)\n"
           "add_executable(game_shared pair_positions.c)\n"
           "target_link_libraries(game_shared PRIVATE zan_client::zan_client)\n"
           "add_executable(game_static pair_positions.c)\n"
           "target_link_libraries(game_static PRIVATE zan_client::zan_client_static)\n";
    const RunResult conf =
        run_tool({ZAN_CMAKE, "-S", game, "-B", game + "/build", "-DCMAKE_PREFIX_PATH=" + prefix}, 120000);
    ASSERT_EQ(0, conf.status) << conf.out << conf.err;
    const RunResult build = run_tool({ZAN_CMAKE, "--build", game + "/build"}, 120000);
    ASSERT_EQ(0, build.status) << build.out << build.err;

    // pkg-config finds the kit by its file alone; the shared library at run time by the loader's path.
    const std::string pc = "PKG_CONFIG_PATH=" + prefix + "/" + ZAN_LIBDIR_REL + "/pkgconfig";
    const std::string cc = "cc";
    for (const char* how : {"", "--static"}) {
        const std::string out = game + "/pc_game" + (how[0] ? "_static" : "");
        const std::string script = "set -e; flags=$(pkg-config " + std::string(how) + " --cflags --libs zan-client); " +
                                   cc + " -o '" + out + "' '" + game + "/pair_positions.c' " +
                                   (how[0] ? "-Wl,-Bstatic $flags -Wl,-Bdynamic" : "$flags");
        const RunResult r = run_tool({"/usr/bin/env", pc, "/bin/sh", "-c", script}, 120000);
        ASSERT_EQ(0, r.status) << script << "\n" << r.out << r.err;
    }

    const std::string lib_path = "LD_LIBRARY_PATH=" + prefix + "/" + ZAN_LIBDIR_REL;
    for (const std::string& exe :
         {game + "/build/game_shared", game + "/build/game_static", game + "/pc_game", game + "/pc_game_static"}) {
        SCOPED_TRACE(exe);
        const RunResult r = run_tool({"/usr/bin/env", lib_path, exe});
        EXPECT_EQ(2, r.status) << r.err;
        EXPECT_EQ(0U, r.err.rfind("usage: pair_positions", 0)) << r.err;
    }
}

}   // namespace
