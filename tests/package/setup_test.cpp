// The newcomer's set-up: tools/install-packages, which `make`, `make run` and `make test` call first,
// run against stand-ins for dpkg-query, apt-get, sudo and id that record what they were asked; and a
// configure of this tree on a machine without GoogleTest and OpenSSL, which must still build the
// programs and say what the tests lack.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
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

void write_script(const fs::path& p, const std::string& body) {
    std::ofstream(p, std::ios::binary) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

class Scratch : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(scratch_.made()); }
    ScratchDir scratch_{"zan-setup"};
    fs::path dir_ = scratch_.path();
};

struct InstallCase {
    const char* what;
    const char* list;        // the package list given to the script
    const char* installed;   // the packages that the stand-in dpkg-query reports, one a line
    const char* uid;         // what the stand-in id -u prints
    const char* sudo;        // the stand-in sudo: "ok" runs the command, "password" asks one, "" none
    int status;
    const char* calls;        // the stand-ins' log: each call of sudo and apt-get with its arguments
    const char* stderr_has;   // a piece of the script's standard error ("" for anything)
};

class InstallPackages : public Scratch {};

TEST_F(InstallPackages, InstallsWhatIsMissingOrNamesTheCommand) {
    const char* const list = "# comment line\nzan-pkg-a\n\nzan-pkg-b   # why b\nzan-pkg-c with-recommends\n";
    const InstallCase cases[] = {
        {"everything installed", list, "zan-pkg-a\nzan-pkg-b\nzan-pkg-c\n", "0", "ok", 0, "", ""},
        {"root installs what is missing, recommended packages apart", list, "zan-pkg-b\n", "0", "ok", 0,
         "apt-get update -q\n"
         "apt-get install -y -q --no-install-recommends zan-pkg-a\n"
         "apt-get install -y -q zan-pkg-c\n",
         "installing zan-pkg-a zan-pkg-c"},
        {"a user with sudo that asks no password", list, "zan-pkg-a\nzan-pkg-c\n", "1000", "ok", 0,
         "sudo -n true\n"
         "sudo -n apt-get update -q\napt-get update -q\n"
         "sudo -n apt-get install -y -q --no-install-recommends zan-pkg-b\n"
         "apt-get install -y -q --no-install-recommends zan-pkg-b\n",
         ""},
        {"a user whose sudo asks a password gets the command line", list, "zan-pkg-c\n", "1000", "password", 1,
         "sudo -n true\n", "  sudo apt-get install -y zan-pkg-a zan-pkg-b\n"},
        {"a user without sudo gets the command line for su", list, "zan-pkg-a\n", "1000", "", 1, "",
         "  su -c 'apt-get install -y zan-pkg-b zan-pkg-c'\n"},
        {"a command of the package's name counts as installed", "sh\nzan-pkg-a\n", "zan-pkg-a\n", "1000", "password", 0,
         "", ""},
    };
    // The stand-ins and the few real tools that the script and they use are all that PATH holds.
    const fs::path bin = dir_ / "bin", log = dir_ / "calls";
    fs::create_directories(bin);
    for (const std::string tool : {"sh", "sed", "grep", "true"}) {
        const fs::path real = fs::exists("/usr/bin/" + tool) ? "/usr/bin/" + tool : "/bin/" + tool;
        ASSERT_TRUE(fs::exists(real)) << tool;
        fs::create_symlink(real, bin / tool);
    }
    write_script(bin / "dpkg-query",   // -W -f=... NAME: installed when NAME is listed in $ZAN_FAKE_INSTALLED
                 "for a; do name=$a; done\n"
                 "grep -qx \"$name\" \"$ZAN_FAKE_INSTALLED\" && printf 'install ok installed' && exit 0\n"
                 "exit 1\n");
    write_script(bin / "id", "echo \"$ZAN_FAKE_UID\"\n");
    write_script(bin / "apt-get", "echo \"apt-get $*\" >> \"$ZAN_FAKE_LOG\"\n");
    for (const InstallCase& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(bin / "sudo");
        if (*c.sudo)
            write_script(bin / "sudo",
                         "echo \"sudo $*\" >> \"$ZAN_FAKE_LOG\"\n"
                         "[ \"$ZAN_FAKE_SUDO\" = ok ] || exit 1\n"
                         "shift\nexec \"$@\"\n");
        std::ofstream(dir_ / "list") << c.list;
        std::ofstream(dir_ / "installed") << c.installed;
        fs::remove(log);
        std::ofstream(log).close();
        const RunResult r =
            run_program({"/usr/bin/env", "-i", "PATH=" + bin.string(),
                         "ZAN_FAKE_INSTALLED=" + (dir_ / "installed").string(), "ZAN_FAKE_LOG=" + log.string(),
                         std::string("ZAN_FAKE_UID=") + c.uid, std::string("ZAN_FAKE_SUDO=") + c.sudo, "/bin/bash",
                         ZAN_SOURCE_DIR "/tools/install-packages", (dir_ / "list").string()});
        EXPECT_EQ(c.status, r.status) << r.err;
        EXPECT_EQ(c.calls, read_text(log));
        EXPECT_NE(std::string::npos, r.err.find(c.stderr_has)) << r.err;
    }
}

// The tree configured as on a machine with CMake and a compiler alone: the configure passes with a
// warning that names what the tests lack, registers no test (so that `make test`, whose CTest call
// refuses an empty suite, cannot pass), and the server builds and starts.
class BareMachine : public Scratch {};

TEST_F(BareMachine, ConfigureWithoutTestPackagesStillBuildsTheServer) {
    const std::string build = (dir_ / "build").string();
    const RunResult conf =
        run_program({ZAN_CMAKE, "-S", ZAN_SOURCE_DIR, "-B", build, "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON",
                     "-DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON"},
                    nullptr, 120000);
    ASSERT_EQ(0, conf.status) << conf.out << conf.err;
    EXPECT_NE(std::string::npos, conf.err.find("the tests are not built; they need GoogleTest and OpenSSL's libcrypto"))
        << conf.err;
    const RunResult tests = run_program({ZAN_CTEST, "--test-dir", build, "--no-tests=error"});
    EXPECT_NE(0, tests.status) << tests.out;

    const RunResult made =
        run_program({ZAN_CMAKE, "--build", build, "--target", "zan-server", "-j", "2"}, nullptr, 300000);
    ASSERT_EQ(0, made.status) << made.out << made.err;
    Child c;
    ASSERT_TRUE(start_child({build + "/zan-server", "--listen", "127.0.0.1:0"}, &c));
    std::string banner;
    EXPECT_TRUE(read_line(c.out_fd, &banner, 10000));
    EXPECT_EQ(0U, banner.find("zan-server: listening on 127.0.0.1:")) << banner;
    close_child(&c);
}

}   // namespace
