// The files of deploy/ as the tools that read them see them: systemd's own check of the fleet's
// template unit and target, the template's command line for each instance, its options, settings,
// checks and hardening against those of the single service; the Kubernetes files against the API
// schema (the npm package kubernetes-models, installed here from the registry; skipped when the
// registry cannot be reached) and against what a schema cannot see; and the container image, built
// where a builder runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;

bool have_command(const char* name) {
    return run_tool({"/bin/sh", "-c", std::string("command -v ") + name + " >/dev/null"}).status == 0;
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// The values of the lines "key=..." of a unit file, in their order.
std::vector<std::string> unit_values(const std::string& unit, const std::string& key) {
    std::vector<std::string> out;
    std::istringstream lines(unit);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(key + "=", 0) == 0) out.push_back(line.substr(key.size() + 1));
    }
    return out;
}

// The value of the first line "key=..." of a unit file.
std::string unit_value(const std::string& unit, const std::string& key) {
    const std::vector<std::string> all = unit_values(unit, key);
    return all.empty() ? "" : all[0];
}

// The unit's lines from DynamicUser= up to the [Install] section: its confinement.
std::set<std::string> hardening(const std::string& unit) {
    std::set<std::string> out;
    bool in = false;
    std::istringstream lines(unit);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("DynamicUser=", 0) == 0) in = true;
        if (line.rfind("[Install]", 0) == 0) in = false;
        if (in && !line.empty() && line[0] != '#') out.insert(line);
    }
    return out;
}

const fs::path kTemplate = ZAN_SOURCE_DIR "/deploy/systemd/zan-server@.service";
const fs::path kTarget = ZAN_SOURCE_DIR "/deploy/systemd/zan-fleet.target";

TEST(SystemdFleet, UnitsPassSystemdAnalyzeVerify) {
    if (!have_command("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is missing (Debian package systemd)";
    ScratchDir dir("zan-fleet-units");
    ASSERT_TRUE(dir.made());
    // An instance of the template, the target beside it, and the man pages its Documentation names.
    const fs::path root(dir.path());
    fs::copy_file(kTemplate, root / "zan-server@3.service");
    fs::copy_file(kTarget, root / "zan-fleet.target");
    fs::create_directories(root / "man" / "man1");
    for (const char* page : {"zan-server.1", "zan-sign.1"}) {
        fs::copy_file(fs::path(ZAN_MAN_SOURCE_DIR) / page, root / "man" / "man1" / page);
    }
    const RunResult r = run_tool({"/usr/bin/env", "MANPATH=" + (root / "man").string(), "systemd-analyze", "verify",
                                  (root / "zan-server@3.service").string(), (root / "zan-fleet.target").string()},
                                 60000);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("", r.out + r.err);
}

// The command line that a unit's ExecStart gives the server, with the server replaced by a program
// that prints its arguments, for instance K of the template (K fills in %i) and the runtime folder.
std::string command_line(const std::string& unit, int instance, const std::string& runtime,
                         const std::vector<std::string>& env) {
    std::string line = unit_value(unit, "ExecStart");
    const std::string head = "/bin/sh -c '";
    if (line.rfind(head, 0) != 0 || line.back() != '\'') return "(not a /bin/sh -c line)";
    line = line.substr(head.size(), line.size() - head.size() - 1);
    line = std::regex_replace(line, std::regex("%i"), std::to_string(instance));
    line = std::regex_replace(line, std::regex("\\$\\$"), "$");
    line = std::regex_replace(line, std::regex("exec [^ ]*/zan-server "), "exec printf '%s ' ");
    std::vector<std::string> argv = {"/usr/bin/env", "-i", "RUNTIME_DIRECTORY=" + runtime};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {"/bin/sh", "-c", line});
    const RunResult r = run_tool(argv);
    return r.status == 0 ? r.out : "(exit " + std::to_string(r.status) + ") " + r.err;
}

// The template's command line for instance K: the slots, the ports and the manifest of each instance.
std::string command_of(int instance, const std::vector<std::string>& env) {
    return command_line(read_text(kTemplate), instance, "/run/zan-server-" + std::to_string(instance), env);
}

// A public key as zan-sign public prints one.
const std::string kKey = "1782e3053e72300c0e138e3c91e4435d0e450de8f0dacb2af95260b522582acb";

TEST(SystemdFleet, EachInstanceGetsItsSlotsAndPorts) {
    const std::vector<std::string> base = {"ZAN_INSTANCES=8", "ZAN_ADDRESS=0.0.0.0", "ZAN_BASE_PORT=7100",
                                           "ZAN_METRICS_ADDRESS=127.0.0.1", "ZAN_METRICS_BASE_PORT=9100"};
    struct Case {
        const char* what;
        int instance;
        std::vector<std::string> env;
        std::string args;
    };
    const Case cases[] = {
        {"the first instance", 0, {}, "--instance 0/8 --listen 0.0.0.0:7100 --metrics 127.0.0.1:9100 "},
        {"instance 3", 3, {}, "--instance 3/8 --listen 0.0.0.0:7103 --metrics 127.0.0.1:9103 "},
        {"a second host's first instance",
         4,
         {"ZAN_FIRST_INSTANCE=4"},
         "--instance 4/8 --listen 0.0.0.0:7100 --metrics 127.0.0.1:9100 "},
        {"no metrics", 2, {"ZAN_METRICS_BASE_PORT="}, "--instance 2/8 --listen 0.0.0.0:7102 "},
        {"IPv6, a manifest, its key and options",
         1,
         {"ZAN_ADDRESS=[::]", "ZAN_MANIFEST=/etc/zan/m", "ZAN_PUBLIC_KEY=" + kKey,
          "ZAN_OPTIONS=--verbose  --max-pairs 4096"},
         "--instance 1/8 --listen [::]:7101 --metrics 127.0.0.1:9101 --manifest /run/zan-server-1/manifest.signed "
         "--public-key " +
             kKey + " --verbose --max-pairs 4096 "},
        {"no file names expanded",
         5,
         {"ZAN_OPTIONS=--verbose *"},
         "--instance 5/8 --listen 0.0.0.0:7105 --metrics 127.0.0.1:9105 --verbose * "},
        {"two ticket keys, one option each, before the options",
         7,
         {"ZAN_TICKET_KEY=/etc/zan/new.key /etc/zan/old.key", "ZAN_OPTIONS=--verbose"},
         "--instance 7/8 --listen 0.0.0.0:7107 --metrics 127.0.0.1:9107 --ticket-key "
         "/run/zan-server-7/ticket-1.key --ticket-key /run/zan-server-7/ticket-2.key --verbose "},
        {"cookies, before the options that may override them",
         6,
         {"ZAN_COOKIES=pressure", "ZAN_OPTIONS=--cookies never"},
         "--instance 6/8 --listen 0.0.0.0:7106 --metrics 127.0.0.1:9106 --cookies pressure --cookies never "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> env = base;
        env.insert(env.end(), c.env.begin(), c.env.end());
        EXPECT_EQ(command_of(c.instance, env), c.args);
    }
}

// The settings file as shipped, read as systemd reads it (KEY=VALUE lines), gives instance 0 a whole
// command line, and one that asks every request for an address cookie.
TEST(SystemdFleet, TheShippedSettingsGiveAFleetWithCookiesAlways) {
    std::vector<std::string> env;
    std::istringstream lines(read_text(ZAN_SOURCE_DIR "/deploy/systemd/zan-fleet.default"));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] != '#' && line.find('=') != std::string::npos) env.push_back(line);
    }
    EXPECT_EQ(command_of(0, env), "--instance 0/4 --listen 0.0.0.0:7100 --metrics 127.0.0.1:9100 --cookies always ");
}

// The words of a command line printed as command_line prints it, without the options named in drop
// and their values.
std::vector<std::string> without(const std::string& line, const std::set<std::string>& drop) {
    std::vector<std::string> out;
    std::istringstream words(line);
    for (std::string w; words >> w;) {
        if (drop.count(w) != 0) {
            words >> w;
            continue;
        }
        out.push_back(w);
    }
    return out;
}

// The names of the settings (KEY=VALUE lines) of a settings file.
std::set<std::string> setting_names(const fs::path& file) {
    std::set<std::string> out;
    std::istringstream lines(read_text(file));
    for (std::string line; std::getline(lines, line);) {
        const size_t eq = line.find('=');
        if (!line.empty() && line[0] != '#' && eq != std::string::npos) out.insert(line.substr(0, eq));
    }
    return out;
}

// The scripts that a unit's lines of key run, by file name and each with its arguments, in their
// order; "+" in front of one that runs with full privileges.
std::vector<std::string> scripts(const std::string& unit, const std::string& key) {
    std::vector<std::string> out;
    for (const std::string& v : unit_values(unit, key)) {
        const std::string head = v.rfind('+', 0) == 0 ? "+" : "";
        const std::string run = v.substr(head.size());
        if (run.rfind("/bin/sh ", 0) != 0 || run.rfind("/bin/sh -c ", 0) == 0) continue;
        std::istringstream words(run.substr(8));
        std::string script;
        words >> script;
        std::string line = head + fs::path(script).filename().string();
        for (std::string w; words >> w;) line += " " + w;
        out.push_back(line);
    }
    return out;
}

// An instance gets every option that the single service gives its server beside those of its place
// in the fleet (its slots, its port, its metrics listener), from settings of the same names, and runs
// the same checks before its start and at its reload, each told the fleet's settings file for its
// messages: a setting of the single service that the fleet leaves out is found here.
TEST(SystemdFleet, InstancesGetEverythingTheSingleServiceGives) {
    const std::string single = read_text(ZAN_SINGLE_UNIT), fleet = read_text(kTemplate);
    const std::vector<std::string> env = {"ZAN_LISTEN=0.0.0.0:7100",
                                          "ZAN_INSTANCES=4",
                                          "ZAN_ADDRESS=0.0.0.0",
                                          "ZAN_BASE_PORT=7100",
                                          "ZAN_METRICS_ADDRESS=127.0.0.1",
                                          "ZAN_METRICS_BASE_PORT=9100",
                                          "ZAN_MANIFEST=/etc/zan/m",
                                          "ZAN_PUBLIC_KEY=" + kKey,
                                          "ZAN_TICKET_KEY=/etc/zan/new.key /etc/zan/old.key",
                                          "ZAN_COOKIES=always",
                                          "ZAN_OPTIONS=--verbose"};
    const std::vector<std::string> alone = without(command_line(single, 0, "/run/zan", env), {"--listen"});
    for (const char* option : {"--public-key", "--ticket-key"})
        ASSERT_NE(std::find(alone.begin(), alone.end(), option), alone.end()) << "the test sets every setting";
    EXPECT_EQ(without(command_line(fleet, 2, "/run/zan", env), {"--instance", "--listen", "--metrics"}), alone);

    std::set<std::string> wanted = setting_names(ZAN_SOURCE_DIR "/packaging/zan-server.default");
    wanted.erase("ZAN_LISTEN");   // the fleet's address and base ports stand for it
    const std::set<std::string> have = setting_names(ZAN_SOURCE_DIR "/deploy/systemd/zan-fleet.default");
    for (const std::string& name : wanted) EXPECT_EQ(have.count(name), 1u) << name << " is not a fleet setting";

    const std::string settings = unit_value(fleet, "EnvironmentFile");
    ASSERT_FALSE(settings.empty());
    for (const char* key : {"ExecStartPre", "ExecReload"}) {
        SCOPED_TRACE(key);
        std::vector<std::string> told = scripts(single, key);
        EXPECT_FALSE(told.empty());
        for (std::string& s : told) s += " " + settings;   // the single service's take their default
        EXPECT_EQ(scripts(fleet, key), told);
    }
}

TEST(SystemdFleet, HardeningIsThatOfTheSingleService) {
    const std::set<std::string> single = hardening(read_text(ZAN_SINGLE_UNIT));
    const std::set<std::string> fleet = hardening(read_text(kTemplate));
    ASSERT_GT(single.size(), 20u);
    EXPECT_EQ(single, fleet);
    const std::string unit = read_text(kTemplate);
    EXPECT_EQ(unit_value(unit, "WantedBy"), "zan-fleet.target");
    EXPECT_EQ(unit_value(unit, "PartOf"), "zan-fleet.target");
    EXPECT_NE(unit_value(unit, "ExecStop").find("kill -USR1 $MAINPID"), std::string::npos) << "stop drains first";
}

// ---- Kubernetes ------------------------------------------------------------------------------------

class KubernetesFleet : public ::testing::Test {
protected:
    // kubernetes-models and a YAML reader, installed once into the build folder from the project's
    // own package.json. Skips when node or npm is missing or the registry cannot be reached.
    static void SetUpTestSuite() {
        if (!have_command("node") || !have_command("npm")) {
            skip_ = "node and npm are missing (Debian packages nodejs, npm)";
            return;
        }
        const fs::path dir = ZAN_DEPLOY_CHECK_DIR;
        fs::create_directories(dir);
        fs::copy_file(ZAN_DEPLOY_TEST_DIR "/package.json", dir / "package.json", fs::copy_options::overwrite_existing);
        if (fs::exists(dir / "node_modules" / "kubernetes-models" / "package.json")) return;
        const RunResult r = run_tool({"npm", "install", "--no-audit", "--no-fund", "--prefix", dir.string()}, 240000);
        if (r.status != 0) {
            std::string why = r.err.substr(0, 300);
            skip_ = "kubernetes-models could not be installed from the npm registry: " + why;
        }
    }
    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
    }
    // Runs the checks on a file; the status and what they printed.
    static RunResult check(const fs::path& file) {
        fs::copy_file(ZAN_DEPLOY_TEST_DIR "/check_kubernetes.mjs",
                      fs::path(ZAN_DEPLOY_CHECK_DIR) / "check_kubernetes.mjs", fs::copy_options::overwrite_existing);
        return run_tool({"node", std::string(ZAN_DEPLOY_CHECK_DIR) + "/check_kubernetes.mjs", file.string()}, 60000);
    }
    static std::string skip_;
};
std::string KubernetesFleet::skip_;

const fs::path kFleetYaml = ZAN_SOURCE_DIR "/deploy/kubernetes/zan-fleet.yaml";

TEST_F(KubernetesFleet, FilesPassTheSchemaAndTheFleetChecks) {
    const RunResult r = check(kFleetYaml);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(r.out.find("ok: 12 objects, 8 instances"), std::string::npos) << r.out;
}

// Each fault that the checks exist for, made in a copy of the file, is found.
TEST_F(KubernetesFleet, TheChecksFindEachFault) {
    const std::string good = read_text(kFleetYaml);
    struct Case {
        const char* what;
        std::string from, to;
        const char* fault;
    };
    const Case cases[] = {
        {"the source address rewritten", "  externalTrafficPolicy: Local\n  loadBalancerIP: 198.51.100.13",
         "  externalTrafficPolicy: Cluster\n  loadBalancerIP: 198.51.100.13",
         "zan-3: externalTrafficPolicy is not Local"},
        {"a pod without its Service", "  replicas: 8\n", "  replicas: 9\n", "no Service for pod ordinal 8"},
        {"a Service beyond replicas", "  replicas: 8\n", "  replicas: 7\n", "pod ordinal 7, beyond replicas 7"},
        {"the wrong listen port", "- 0.0.0.0:7100", "- 0.0.0.0:7101", "not the --listen port"},
        {"a directory of the wrong size", "zan.host 198.51.100.17 7100 1\n", "", "the directory lists 7 instances"},
        {"a schema fault", "      port: 9100\n", "      port: metrics9100\n", "must be integer"},
        {"no drain", "\"--drain\", ", "", "no preStop drain"},
        {"privileges", "privileged: false", "privileged: true", "may gain privileges"},
        {"no cookies", "            - --cookies\n            - always\n", "", "does not get --cookies always"},
        {"cookies under pressure", "            - always\n", "            - pressure\n",
         "does not get --cookies always"},
        {"a manifest without its key", "            - --public-key\n            - $(ZAN_PUBLIC_KEY)\n", "",
         "gets --manifest without --public-key"},
        {"a key that is no key", "  public-key: 1782e3053e72300c", "  public-key: 1782e3053e72300",
         "not 64 hex digits"},
        {"another signer's key", "  public-key: 1782e3053e72300c", "  public-key: 2782e3053e72300c",
         "manifest does not verify with the server's --public-key"},
        {"a manifest changed after signing", "zan.qm 7 4\n", "zan.qm 7 5\n",
         "manifest does not verify with the server's --public-key"},
    };
    ScratchDir dir("zan-k8s");
    ASSERT_TRUE(dir.made());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t at = good.find(c.from);
        ASSERT_NE(at, std::string::npos) << "the file no longer has: " << c.from;
        std::string bad = good;
        bad.replace(at, c.from.size(), c.to);
        const fs::path file = fs::path(dir.path()) / "bad.yaml";
        write_text(file, bad);
        const RunResult r = check(file);
        EXPECT_EQ(1, r.status) << r.out << r.err;
        EXPECT_NE(r.out.find(c.fault), std::string::npos) << r.out;
    }
}

// ---- The container image ---------------------------------------------------------------------------

// The strings of the Containerfile's exec-form instruction (ENTRYPOINT, CMD): ["a", "b"].
std::vector<std::string> exec_form(const std::string& file, const std::string& instruction) {
    std::istringstream lines(file);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(instruction + " [", 0) != 0) continue;
        std::vector<std::string> out;
        static const std::regex word(R"re("([^"]*)")re");
        for (std::sregex_iterator i(line.begin(), line.end(), word), end; i != end; ++i) out.push_back((*i)[1]);
        return out;
    }
    return {};
}

// The image run with its default arguments listens for games and monitors and asks every request for
// an address cookie.
TEST(ContainerImage, DefaultArgumentsAskForCookiesAlways) {
    const std::string file = read_text(ZAN_SOURCE_DIR "/deploy/container/Containerfile");
    EXPECT_EQ(exec_form(file, "ENTRYPOINT"), std::vector<std::string>{"/usr/bin/zan-server"});
    const std::vector<std::string> want = {"--listen",     "0.0.0.0:7100", "--metrics",
                                           "0.0.0.0:9100", "--cookies",    "always"};
    EXPECT_EQ(exec_form(file, "CMD"), want);
}

TEST(ContainerImage, BuildsWhereABuilderRuns) {
    std::string builder, why = "no podman, buildah or docker";
    for (const char* b : {"podman", "buildah", "docker"}) {
        if (!have_command(b)) continue;
        const RunResult info = run_tool({b, "info"}, 30000);
        if (info.status == 0) {
            builder = b;
            break;
        }
        why = std::string(b) + " is here but cannot build: " + (info.err + info.out).substr(0, 200);
    }
    if (builder.empty()) GTEST_SKIP() << "no container builder runs on this machine (" << why << ")";
    const std::vector<std::string> argv =
        builder == "buildah" ? std::vector<std::string>{"buildah",     "bud",
                                                        "-f",          ZAN_SOURCE_DIR "/deploy/container/Containerfile",
                                                        "-t",          "zan-server:test",
                                                        ZAN_SOURCE_DIR}
                             : std::vector<std::string>{builder,       "build",
                                                        "-f",          ZAN_SOURCE_DIR "/deploy/container/Containerfile",
                                                        "-t",          "zan-server:test",
                                                        ZAN_SOURCE_DIR};
    const RunResult r = run_tool(argv, 1200000);
    EXPECT_EQ(0, r.status) << r.out << r.err;
}

}   // namespace
