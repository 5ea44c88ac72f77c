// The .deb as an operator gets it: CPack makes it from this build, dpkg-deb unpacks it into a scratch
// root, and the tests look at what it holds and run what it installed: the programs, and the systemd
// unit's start commands exactly as systemd would run them, with the settings of the shipped
// environment file; the checks of the fleet's template (deploy/systemd) too, which run the same
// helpers with the fleet's settings. systemd-analyze checks the unit where it is installed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "process.h"

namespace {

namespace fs = std::filesystem;

bool have_command(const char* name) {
    return run_program({"/bin/sh", "-c", std::string("command -v ") + name}).status == 0;
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every path the package installs is absolute; this is where it lands in the scratch root.
fs::path under(const fs::path& root, const std::string& installed) { return root / installed.substr(1); }

// The words that the unit's n-th Key= line (from 0) runs, after systemd's own expansion: a line
// "/bin/sh -c '<script>'" gives /bin/sh, -c and the script with each "$$" turned into one "$"; any
// other line gives its words. A leading "+" (systemd: with full privileges) is dropped. Empty when the
// unit has no such line.
std::vector<std::string> unit_command(const std::string& unit, const std::string& key, int n = 0) {
    std::istringstream lines(unit);
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, key.size() + 1, key + "=") != 0 || n-- != 0) continue;
        std::string value = line.substr(key.size() + 1);
        if (!value.empty() && value[0] == '+') value.erase(0, 1);
        const std::string head = "/bin/sh -c '";
        if (value.compare(0, head.size(), head) != 0) {
            std::istringstream words(value);
            std::vector<std::string> argv;
            for (std::string w; words >> w;) argv.push_back(w);
            return argv;
        }
        const std::string quoted = value.substr(head.size(), value.size() - head.size() - 1);
        std::string script;
        for (size_t i = 0; i < quoted.size(); i++) {
            if (quoted[i] == '$' && i + 1 < quoted.size() && quoted[i + 1] == '$') {
                script += '$';
                i++;
            } else if (quoted[i] == '$') {
                return {"systemd would expand a single $ itself: " + quoted};
            } else {
                script += quoted[i];
            }
        }
        return {"/bin/sh", "-c", script};
    }
    return {};
}

// The value of the unit's n-th Key= line (from 0), as written.
std::string unit_line(const std::string& unit, const std::string& key, int n) {
    std::istringstream lines(unit);
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, key.size() + 1, key + "=") == 0 && n-- == 0) return line.substr(key.size() + 1);
    return "";
}

// KEY=value lines of an environment file (no quoting: the shipped file uses none).
std::map<std::string, std::string> read_env_file(const fs::path& p) {
    std::map<std::string, std::string> env;
    std::istringstream lines(read_text(p));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        const size_t eq = line.find('=');
        if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
}

// Asks the server that printed banner ("zan-server: listening on 127.0.0.1:<port> ...") for its
// manifest over loopback UDP and gives the reply ("" when none comes). A reply also shows that the
// loop runs, so that the signal handlers, installed after the banner, are in place.
// The reply of the server whose banner this is to the request, from one socket; "" when none came
// within 5 s. A COOKIE to a 160-byte request is answered as the client kit does: the request again
// with the cookie at offset 144, and that reply.
std::string ask(const std::string& banner, std::string request) {
    const std::string at = "listening on 127.0.0.1:";
    const size_t p = banner.find(at);
    if (p == std::string::npos) return "";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::stoi(banner.substr(p + at.size()))));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return "";
    std::string reply;
    for (int round = 0; round < 2; round++) {
        reply.clear();
        if (sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
            static_cast<ssize_t>(request.size()))
            break;
        pollfd pf = {fd, POLLIN, 0};
        char buf[1500];
        if (poll(&pf, 1, 5000) == 1) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n > 0) reply.assign(buf, static_cast<size_t>(n));
        }
        if (request.size() != 160 || reply.size() != 28 || reply[4] != 0x14) break;
        request.replace(144, 16, reply.substr(12));
    }
    close(fd);
    return reply;
}

std::string ask_manifest(const std::string& banner) {
    std::string request(1232, '\0');   // GET_MANIFEST: "ZQRP", type 5, version 1, token 7, zeros
    request.replace(0, 9, std::string("ZQRP\x05\x01\0\0\x07", 9));
    return ask(banner, request);
}

class Package : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!have_command("dpkg-deb")) {
            skip_ = "dpkg-deb is missing (Debian package dpkg): no .deb to look at";
            return;
        }
        char tmpl[] = "/tmp/zan-package-XXXXXX";
        if (!mkdtemp(tmpl)) {
            skip_ = "no scratch folder";
            return;
        }
        dir_ = tmpl;
        const RunResult made =
            run_program({ZAN_CPACK, "-G", "DEB", "--config", ZAN_CPACK_CONFIG, "-B", (dir_ / "out").string()}, nullptr,
                        120000);
        made_ = "cpack: " + std::to_string(made.status) + "\n" + made.out + made.err;
        // Four packages, each unpacked into the one root as installing all of them would, with its
        // control files in a folder of its own.
        root_ = dir_ / "root";
        fs::create_directories(dir_ / "control");
        for (const auto& e : fs::directory_iterator(dir_ / "out")) {
            if (e.path().extension() != ".deb") continue;
            const std::string name = e.path().filename().string();
            const std::string package = name.substr(0, name.find('_'));
            debs_[package] = e.path();
            const RunResult x = run_program({"dpkg-deb", "-x", e.path().string(), root_.string()});
            const RunResult c =
                run_program({"dpkg-deb", "-e", e.path().string(), (dir_ / "control" / package).string()});
            if (x.status != 0 || c.status != 0) made_ += x.err + c.err;
        }
        if (debs_.size() != 4 || made.status != 0) {
            made_ += "packages made: " + std::to_string(debs_.size()) + " of 4";
            debs_.clear();
            return;
        }
        for (const char* name : {"zan-server-manifest", "zan-server-ticket-keys"}) {
            const fs::path helper = under(root_, std::string(ZAN_LIBEXECDIR) + "/" + name);
            const std::string relocated = relocate(read_text(helper));
            std::ofstream(helper, std::ios::binary | std::ios::trunc) << relocated;
        }
        fs::create_directories(run_dir());
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        ASSERT_EQ(4U, debs_.size()) << made_;
    }

    // A unit and the settings file that it reads, with the name it reads it by: the single service
    // as installed, or an instance of the fleet's template (deploy/systemd), which runs the helpers
    // that the .deb installs.
    struct Service {
        std::string unit;
        fs::path settings;
        std::string settings_name;   // its EnvironmentFile=
    };
    static Service single_service() {
        return {read_text(under(root_, ZAN_UNIT_FILE)), under(root_, ZAN_ENV_FILE), ZAN_ENV_FILE};
    }
    static Service fleet_instance() {
        const std::string unit = read_text(ZAN_FLEET_UNIT);
        return {unit, ZAN_FLEET_SETTINGS, unit_line(unit, "EnvironmentFile", 0)};
    }

    // The unit's command under key with the environment of its settings file, changed by overrides,
    // as systemd gives it to the service (nothing else of this test's environment), and the runtime
    // folder of RuntimeDirectory=.
    static std::vector<std::string> command_of(const Service& service, const std::string& key,
                                               const std::map<std::string, std::string>& overrides, int n = 0) {
        std::map<std::string, std::string> env = read_env_file(service.settings);
        env["RUNTIME_DIRECTORY"] = run_dir().string();
        for (const auto& [k, v] : overrides) env[k] = v;
        std::vector<std::string> argv = {"/usr/bin/env", "-i", "PATH=/usr/bin:/bin"};
        for (const auto& [k, v] : env) argv.push_back(k + "=" + v);
        for (const std::string& word : unit_command(service.unit, key, n)) argv.push_back(relocate(word));
        return argv;
    }
    // The same for the single service.
    static std::vector<std::string> service_command(const std::string& key,
                                                    const std::map<std::string, std::string>& overrides, int n = 0) {
        return command_of(single_service(), key, overrides, n);
    }
    // Both, each named for a trace; the fleet's settings file is another than the single service's.
    static std::vector<std::pair<std::string, Service>> both_services() {
        const Service fleet = fleet_instance();
        EXPECT_NE(fleet.settings_name, ZAN_ENV_FILE);
        return {{"the single service", single_service()}, {"an instance of the fleet", fleet}};
    }
    static fs::path run_dir() { return dir_ / "run"; }

    // The unit and its helper name the installed files; here they are in the scratch root.
    static std::string relocate(std::string text) {
        for (const std::string dir : {ZAN_BINDIR, ZAN_LIBEXECDIR}) {
            const std::string moved = under(root_, dir).string();
            for (size_t at = text.find(dir + "/"); at != std::string::npos;
                 at = text.find(dir + "/", at + moved.size()))
                text.replace(at, dir.size(), moved);
        }
        return text;
    }

    static inline std::string skip_, made_;
    static inline fs::path dir_, root_;
    static inline std::map<std::string, fs::path> debs_;   // package name -> its .deb
};

// The Debian split: which package holds which file.
TEST_F(Package, EachPackageHoldsItsOwnFiles) {
    const std::string bin = ZAN_BINDIR, man = ZAN_MANDIR + std::string("/man1"), lib = ZAN_LIBDIR,
                      include = ZAN_INCLUDEDIR;
    const struct {
        std::string package, path;
        bool executable;
    } files[] = {
        {"zan-server", bin + "/zan-server", true},
        {"zan-server", bin + "/zan-client", true},
        {"zan-server", man + "/zan-server.1.gz", false},
        {"zan-server", man + "/zan-client.1.gz", false},
        {"zan-server", ZAN_UNIT_FILE, false},
        {"zan-server", ZAN_ENV_FILE, false},
        {"zan-server", std::string(ZAN_LIBEXECDIR) + "/zan-server-manifest", true},
        {"zan-server", std::string(ZAN_LIBEXECDIR) + "/zan-server-ticket-keys", true},
        {"zan-server", "/usr/share/doc/zan-server/README.md", false},
        {"zan-sign", bin + "/zan-sign", true},
        {"zan-sign", man + "/zan-sign.1.gz", false},
        {"libzan-client0", lib + "/libzan_client.so.0", false},
        {"libzan-client-dev", lib + "/libzan_client.so", false},
        {"libzan-client-dev", lib + "/libzan_client.a", false},
        {"libzan-client-dev", lib + "/libzan_protocol.a", false},
        {"libzan-client-dev", lib + "/libzan_ed25519.a", false},
        {"libzan-client-dev", include + "/zan_client.h", false},
        {"libzan-client-dev", lib + "/cmake/zan_client/zan_clientConfig.cmake", false},
        {"libzan-client-dev", lib + "/cmake/zan_client/zan_clientTargets.cmake", false},
        {"libzan-client-dev", lib + "/pkgconfig/zan-client.pc", false},
    };
    std::map<std::string, std::string> listed;   // package -> dpkg-deb's list of its files
    for (const auto& [package, deb] : debs_) listed[package] = run_program({"dpkg-deb", "-c", deb.string()}).out;
    for (const auto& f : files) {
        SCOPED_TRACE(f.package + ": " + f.path);
        const fs::path p = under(root_, f.path);
        ASSERT_TRUE(fs::exists(p));
        EXPECT_EQ(f.executable, access(p.c_str(), X_OK) == 0);
        for (const auto& [package, list] : listed)
            EXPECT_EQ(package == f.package, list.find(" ." + f.path + "\n") != std::string::npos ||
                                                list.find(" ." + f.path + " -> ") != std::string::npos)
                << package;
    }
    // Every package has its copyright file and its changelog.
    for (const auto& [package, deb] : debs_) {
        SCOPED_TRACE(package);
        EXPECT_NE(std::string::npos, listed[package].find("./usr/share/doc/" + package + "/copyright\n"));
        EXPECT_NE(std::string::npos, listed[package].find("./usr/share/doc/" + package + "/changelog.gz\n"));
    }
    // The environment file is the operator's: an upgrade must keep their edits.
    EXPECT_EQ(std::string(ZAN_ENV_FILE) + "\n", read_text(dir_ / "control" / "zan-server" / "conffiles"));
    // The shared library: its shlibs entry, and dpkg runs ldconfig after installing or removing it.
    EXPECT_EQ("libzan_client 0 libzan-client0 (>= " ZAN_VERSION ")\n",
              read_text(dir_ / "control" / "libzan-client0" / "shlibs"));
    EXPECT_EQ("activate-noawait ldconfig\n", read_text(dir_ / "control" / "libzan-client0" / "triggers"));
    EXPECT_NE(std::string::npos, read_text(dir_ / "control" / "libzan-client-dev" / "control")
                                     .find("Depends: libzan-client0 (= " ZAN_VERSION ")"));
}

// lintian, as a Debian archive would run it: no error and no warning on any of the packages.
TEST_F(Package, LintianFindsNoErrorOrWarning) {
    if (!have_command("lintian")) GTEST_SKIP() << "lintian is missing (Debian package lintian)";
    for (const auto& [package, deb] : debs_) {
        SCOPED_TRACE(package);
        const RunResult r = run_tool({"lintian", "--pedantic", "--fail-on", "error,warning", deb.string()}, 300000);
        EXPECT_EQ(0, r.status) << r.out << r.err;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);)
            EXPECT_FALSE(line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) << line;
    }
}

// The programs are built with the distribution's hardening: fortified C library calls, and the
// relocations read-only and bound at start.
TEST_F(Package, ProgramsAreHardened) {
    if (!have_command("readelf")) GTEST_SKIP() << "readelf is missing (Debian package binutils)";
    if (ZAN_SANITIZED)
        GTEST_SKIP() << "this build's programs carry the sanitizers' runtime, not a package's hardening: the "
                        "build without sanitizers checks it";
    for (const std::string name : {"zan-server", "zan-sign", "zan-client"}) {
        SCOPED_TRACE(name);
        const std::string exe = under(root_, std::string(ZAN_BINDIR) + "/" + name).string();
        const RunResult dyn = run_tool({"readelf", "-d", "-W", exe});
        EXPECT_NE(std::string::npos, dyn.out.find("BIND_NOW")) << dyn.out;
        EXPECT_NE(std::string::npos, run_tool({"readelf", "-l", "-W", exe}).out.find("GNU_RELRO"));
        EXPECT_NE(std::string::npos, run_tool({"readelf", "--dyn-syms", "-W", exe}).out.find("_chk@"));
    }
}

TEST_F(Package, InstalledProgramsTellTheirVersion) {
    for (const char* name : {"zan-server", "zan-sign", "zan-client"}) {
        SCOPED_TRACE(name);
        const RunResult r = run_program({under(root_, std::string(ZAN_BINDIR) + "/" + name).string(), "--version"});
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ(std::string(name) + " " + ZAN_VERSION + "\n", r.out);
        EXPECT_EQ("", r.err);
    }
}

// The shipped settings start the server with its defaults and no manifest: the check before the
// start passes without a manifest, and the server gets no empty --listen or --manifest.
TEST_F(Package, ShippedSettingsStartTheServerWithoutManifest) {
    const RunResult pre = run_program(service_command("ExecStartPre", {}));
    EXPECT_EQ(0, pre.status) << pre.out << pre.err;

    // The shipped ZAN_LISTEN is empty (the server's 127.0.0.1:7100); a free port keeps tests apart.
    Child c;
    ASSERT_TRUE(start_child(service_command("ExecStart", {{"ZAN_LISTEN", "127.0.0.1:0"}}), &c));
    std::string banner;
    ASSERT_TRUE(read_line(c.out_fd, &banner, 10000)) << read_all(c.err_fd, 1000);
    EXPECT_TRUE(banner.find("(relay on, manifest none)") != std::string::npos) << banner;
    const std::string reply = ask_manifest(banner);
    ASSERT_GE(reply.size(), 13U);
    EXPECT_EQ(0x12, reply[4]);   // ERROR
    EXPECT_EQ(6, reply[12]);     // ERR_NO_MANIFEST
    signal_child(c, SIGTERM);    // the shell has become the server (exec): its pid is the server's
    EXPECT_EQ(0, wait_child(&c, 10000));
    close_child(&c);
}

// A configured manifest is checked before the start and at each reload: the server gets the copy in
// its runtime folder only when the copy's signature by the configured key is good, and a failed check
// leaves the copy served so far; a failure's line names the unit's settings file (the fleet's, when
// an instance of the fleet runs the check). With a copy in place the server hands it out, with
// ZAN_OPTIONS split into its words.
TEST_F(Package, StartAndReloadCheckTheManifestSignature) {
    const std::string sign = under(root_, std::string(ZAN_BINDIR) + "/zan-sign").string();
    const fs::path work = dir_ / "a folder with spaces";
    fs::create_directories(work);
    const RunResult key = run_program({sign, "keygen", (work / "studio.key").string()});
    const RunResult other = run_program({sign, "keygen", (work / "other.key").string()});
    ASSERT_EQ(0, key.status) << key.err;
    ASSERT_EQ(0, other.status) << other.err;
    const std::string pub = key.out.substr(0, 64), other_pub = other.out.substr(0, 64);
    auto signed_manifest = [&](const std::string& body, const fs::path& out) {
        std::ofstream(work / "manifest.txt", std::ios::binary | std::ios::trunc) << body;
        const RunResult r =
            run_program({sign, "sign", (work / "studio.key").string(), (work / "manifest.txt").string(), out.string()});
        EXPECT_EQ(0, r.status) << r.err;
        return read_text(out);
    };
    const fs::path manifest = work / "manifest.signed", tampered = work / "tampered.signed";
    const std::string good = signed_manifest("version 2\nurl https://example.org/game-2.zip\n", manifest);
    std::string bad = good;
    bad[8] = '3';
    std::ofstream(tampered, std::ios::binary) << bad;
    const fs::path served = run_dir() / "manifest.signed";

    // The single service's check, and the same helper run by an instance of the fleet: each line
    // names the settings file of the unit that ran it.
    for (const auto& [who, service] : both_services()) {
        SCOPED_TRACE(who);
        const std::string& env_file = service.settings_name;
        const struct {
            const char* what;
            std::string manifest, key;
            int status;         // of the check: zan-sign verify's, or cp's for a file it cannot copy
            std::string says;   // in its line on standard error: the operator's own names
        } cases[] = {
            {"good signature", manifest.string(), pub, 0, ""},
            {"another key", manifest.string(), other_pub, 1,
             "zan-server-manifest: " + manifest.string() + ": BAD signature: it is not signed by ZAN_PUBLIC_KEY of " +
                 env_file + "\n"},
            {"a changed byte", tampered.string(), pub, 1,
             "zan-server-manifest: " + tampered.string() + ": BAD signature: it is not signed by ZAN_PUBLIC_KEY of " +
                 env_file + "\n"},
            {"no key configured", manifest.string(), "", 2,
             "zan-server-manifest: ZAN_PUBLIC_KEY is empty in " + env_file +
                 ": set it to the key that zan-sign public prints (or empty ZAN_MANIFEST)\n"},
            {"a key that is none", manifest.string(), "a5a14a48", 2,
             "zan-server-manifest: ZAN_PUBLIC_KEY in " + env_file + " is not a public key (64 hexadecimal digits)\n"},
            {"a missing file", (work / "none.signed").string(), pub, 1, (work / "none.signed").string()},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            fs::remove_all(run_dir());
            fs::create_directories(run_dir());
            const RunResult pre = run_program(
                command_of(service, "ExecStartPre", {{"ZAN_MANIFEST", c.manifest}, {"ZAN_PUBLIC_KEY", c.key}}));
            EXPECT_EQ(c.status, pre.status) << pre.out << pre.err;
            EXPECT_EQ("", pre.out);
            if (c.status == 0 || c.says.back() == '\n') {
                EXPECT_EQ(c.says, pre.err);
            } else {
                EXPECT_NE(std::string::npos, pre.err.find(c.says)) << pre.err;   // cp's own line names the file
            }
            EXPECT_EQ(c.status == 0 ? good : "", fs::exists(served) ? read_text(served) : "");
            EXPECT_EQ(c.status == 0 ? 1 : 0,
                      std::distance(fs::directory_iterator(run_dir()), fs::directory_iterator()));
        }
    }

    // After a good check the server starts with the copy.
    const std::map<std::string, std::string> settings = {{"ZAN_MANIFEST", manifest.string()}, {"ZAN_PUBLIC_KEY", pub}};
    ASSERT_EQ(0, run_program(service_command("ExecStartPre", settings)).status);
    Child c;
    ASSERT_TRUE(start_child(service_command("ExecStart", {{"ZAN_LISTEN", "127.0.0.1:0"},
                                                          {"ZAN_MANIFEST", manifest.string()},
                                                          {"ZAN_OPTIONS", "--no-relay  --max-pairs 8"}}),
                            &c));
    std::string banner;
    ASSERT_TRUE(read_line(c.out_fd, &banner, 10000)) << read_all(c.err_fd, 1000);
    EXPECT_TRUE(banner.find("(relay off, manifest yes)") != std::string::npos) << banner;
    const std::string reply = ask_manifest(banner);
    ASSERT_EQ(14 + good.size(), reply.size());
    EXPECT_EQ(0x13, reply[4]);   // MANIFEST, the file byte for byte
    EXPECT_EQ(good, reply.substr(14));

    // A reload after the operator's file went bad keeps the checked copy, and the server the manifest
    // it has; after a good new one the server hands out the new one within a few seconds (it reads
    // its copy again when that changes, and at once on the reload's SIGHUP).
    std::ofstream(manifest, std::ios::binary | std::ios::trunc) << bad;
    const std::vector<std::string> reload = service_command("ExecReload", settings);
    EXPECT_EQ(1, run_program(reload).status);
    EXPECT_EQ(good, read_text(served));
    EXPECT_EQ(good, ask_manifest(banner).substr(14));
    const std::string next = signed_manifest("version 3\nurl https://example.org/game-3.zip\n", manifest);
    EXPECT_EQ(0, run_program(reload).status);
    EXPECT_EQ(next, read_text(served));
    signal_child(c, SIGHUP);   // what the unit's second ExecReload line does
    std::string now_served;
    for (int i = 0; i < 50 && now_served != next; i++) {
        const std::string r = ask_manifest(banner);
        now_served = r.size() > 14 ? r.substr(14) : "";
        if (now_served != next) usleep(100000);
    }
    EXPECT_EQ(next, now_served);
    EXPECT_EQ("/bin/sh -c 'kill -HUP $MAINPID'", unit_line(read_text(under(root_, ZAN_UNIT_FILE)), "ExecReload", 2));

    signal_child(c, SIGTERM);
    EXPECT_EQ(0, wait_child(&c, 10000));
    close_child(&c);
}

// ZAN_TICKET_KEY's files (a root-only key and one more, for a rotation) are copied into the runtime
// folder for the service's own user, readable by it alone, and the server gets one --ticket-key for
// each: a QUICK_MATCH without a ticket is refused with ERROR 7. A file that is not there, or more than
// eight, stops the start with one line that names the setting and the unit's settings file (the
// fleet's, when an instance of the fleet runs it).
TEST_F(Package, TicketKeysAreCopiedForTheServiceAndGiven) {
    const std::string sign = under(root_, std::string(ZAN_BINDIR) + "/zan-sign").string();
    const fs::path work = dir_ / "ticket-keys";   // the setting is split at spaces
    fs::create_directories(work);
    const std::string a = (work / "new.key").string(), b = (work / "old.key").string();
    ASSERT_EQ(0, run_program({sign, "ticket-key", a}).status);
    ASSERT_EQ(0, run_program({sign, "ticket-key", b}).status);
    const std::string keys = a + " " + b;
    // The helper's line of the unit is the second ExecStartPre and the second ExecReload.
    const RunResult pre = run_program(service_command("ExecStartPre", {{"ZAN_TICKET_KEY", keys}}, 1));
    EXPECT_EQ(0, pre.status) << pre.err;
    EXPECT_EQ("", pre.out + pre.err);
    for (const auto& [copy, from] : {std::pair{"ticket-1.key", a}, std::pair{"ticket-2.key", b}}) {
        SCOPED_TRACE(copy);
        const fs::path p = run_dir() / copy;
        EXPECT_EQ(read_text(from), read_text(p));
        EXPECT_EQ(fs::perms::owner_read, fs::status(p).permissions() & fs::perms::all);
    }
    EXPECT_EQ(0, run_program(service_command("ExecReload", {{"ZAN_TICKET_KEY", keys}}, 1)).status);

    Child c;
    ASSERT_TRUE(
        start_child(service_command("ExecStart", {{"ZAN_LISTEN", "127.0.0.1:0"}, {"ZAN_TICKET_KEY", keys}}), &c));
    std::string banner;
    ASSERT_TRUE(read_line(c.out_fd, &banner, 10000)) << read_all(c.err_fd, 1000);
    std::string quick(160, '\0');   // QUICK_MATCH, token 7, no ticket; the service sets --cookies always
    quick.replace(0, 9, std::string("ZQRP\x03\x01\0\0\x07", 9));
    const std::string reply = ask(banner, quick);
    ASSERT_GE(reply.size(), 13U);
    EXPECT_EQ(0x12, reply[4]);   // ERROR
    EXPECT_EQ(7, reply[12]);     // ERR_TICKET
    signal_child(c, SIGTERM);
    EXPECT_EQ(0, wait_child(&c, 10000));
    close_child(&c);

    // Refused by the single service and by an instance of the fleet alike, each naming its own
    // settings file.
    for (const auto& [who, service] : both_services()) {
        SCOPED_TRACE(who);
        const std::string& env_file = service.settings_name;
        const struct {
            std::string keys, err;
        } refusals[] = {
            {a + " " + (work / "absent.key").string(), "zan-server-ticket-keys: " + (work / "absent.key").string() +
                                                           " (ZAN_TICKET_KEY in " + env_file +
                                                           "): not a readable regular file\n"},
            {keys + " " + keys + " " + keys + " " + keys + " " + a,
             "zan-server-ticket-keys: ZAN_TICKET_KEY in " + env_file + " names more than 8 files\n"},
        };
        for (const auto& r : refusals) {
            SCOPED_TRACE(r.keys);
            const RunResult got = run_program(command_of(service, "ExecStartPre", {{"ZAN_TICKET_KEY", r.keys}}, 1));
            EXPECT_EQ(2, got.status);
            EXPECT_EQ(r.err, got.err);
        }
    }
}

// systemd's own check of the installed unit: its settings, its commands, and its man pages, which
// it finds through MANPATH in the scratch root.
TEST_F(Package, UnitPassesSystemdAnalyzeVerify) {
    if (!have_command("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is missing (Debian package systemd)";
    const std::string manpath = under(root_, ZAN_MANDIR).string();
    const RunResult r = run_program({"/usr/bin/env", "MANPATH=" + manpath, "systemd-analyze", "verify",
                                     under(root_, ZAN_UNIT_FILE).string()},
                                    nullptr, 60000);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("", r.out + r.err);
}

}   // namespace
