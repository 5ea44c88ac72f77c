// Start-up steps against the real platform layer: the command line, the range check, number reading,
// splitting and resolving --listen, the manifest file and the tables.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "ed25519/ed25519.h"
#include "manifest.h"
#include "metrics.h"
#include "options.h"
#include "pairs.h"
#include "scratch_dir.h"
#include "server.h"
#include "signed_manifest.h"
#include "waiting.h"

using namespace zan::protocol;

namespace {

// An argv of "zan-server" and the given words; read() runs read_command_line from the defaults. The
// options point into argv, so the object must outlive what is read from them.
class Words {
public:
    explicit Words(std::vector<std::string> args) : words_(std::move(args)) {
        words_.insert(words_.begin(), "zan-server");
        for (std::string& w : words_) argv_.push_back(w.data());
        argv_.push_back(nullptr);
    }
    int read(ServerOptions* opt, const char** culprit = nullptr) {
        *opt = DEFAULT_OPTIONS;
        return read_command_line(int(words_.size()), argv_.data(), opt, culprit);
    }

private:
    std::vector<std::string> words_;
    std::vector<char*> argv_;
};

struct ArgsCase {
    const char* what;
    std::vector<std::string> args;
    int result;
    const char* culprit;   // the argument named in the message, or nullptr
};

const ArgsCase kArgs[] = {
    {"no arguments", {}, ARGS_RUN, nullptr},
    {"-h", {"-h"}, ARGS_HELP, "-h"},
    {"--help", {"--help"}, ARGS_HELP, "--help"},
    {"--version", {"--version"}, ARGS_VERSION, "--version"},
    {"--version after options", {"--verbose", "--max-pairs", "3", "--version", "--bogus"}, ARGS_VERSION, "--version"},
    {"-help only resembles it", {"-help"}, ARGS_UNKNOWN, "-help"},
    {"-H only resembles it", {"-H"}, ARGS_UNKNOWN, "-H"},
    {"--HELP only resembles it", {"--HELP"}, ARGS_UNKNOWN, "--HELP"},
    {"-v is not --version", {"-v"}, ARGS_UNKNOWN, "-v"},
    {"help after options", {"--no-relay", "--max-pairs", "3", "-h"}, ARGS_HELP, "-h"},
    {"help ends the reading before a bad option", {"--help", "--bogus"}, ARGS_HELP, "--help"},
    {"unknown option before --help", {"--bogus", "--help"}, ARGS_UNKNOWN, "--bogus"},
    {"unknown option last", {"--bogus"}, ARGS_UNKNOWN, "--bogus"},
    {"unknown option after a good one", {"--max-pairs", "3", "--bogus", "1"}, ARGS_UNKNOWN, "--bogus"},
    {"positional argument", {"7100", "x"}, ARGS_UNKNOWN, "7100"},
    {"--listen last without value", {"--listen"}, ARGS_NO_VALUE, "--listen"},
    {"--relay-rate last without value", {"--verbose", "--relay-rate"}, ARGS_NO_VALUE, "--relay-rate"},
    {"--metrics last without value", {"--metrics"}, ARGS_NO_VALUE, "--metrics"},
    {"value joined by equals sign", {"--listen=127.0.0.1:1", "x"}, ARGS_UNKNOWN, "--listen=127.0.0.1:1"},
    {"flag options need no value", {"--no-relay", "--verbose"}, ARGS_RUN, nullptr},
    {"--help as the value of --listen", {"--listen", "--help"}, ARGS_RUN, nullptr},
    {"-h as the value of --manifest", {"--manifest", "-h"}, ARGS_RUN, nullptr},
    {"--version as the value of --metrics", {"--metrics", "--version"}, ARGS_RUN, nullptr},
};

TEST(CommandLine, OutcomeTable) {
    for (const ArgsCase& c : kArgs) {
        SCOPED_TRACE(c.what);
        ServerOptions opt;
        const char* culprit = "unset";
        Words words(c.args);   // the culprit points into it
        EXPECT_EQ(c.result, words.read(&opt, &culprit));
        if (c.culprit) {
            EXPECT_STREQ(c.culprit, culprit);
        } else {
            EXPECT_EQ(nullptr, culprit);
        }
    }
}

TEST(CommandLine, EachOptionSetsItsField) {
    ServerOptions opt;
    Words words({"--listen", "[::1]:9", "--manifest", "m.txt", "--no-relay", "--verbose", "--relay-rate", "2048",
                 "--max-waiting", "3", "--max-pairs", "4", "--wait-timeout", "5", "--pair-timeout", "6", "--metrics",
                 "127.0.0.1:9100"});
    ASSERT_EQ(ARGS_RUN, words.read(&opt));
    EXPECT_STREQ("[::1]:9", opt.listen);
    EXPECT_STREQ("127.0.0.1:9100", opt.metrics);
    EXPECT_STREQ("m.txt", opt.manifest_path);
    EXPECT_EQ(0, opt.relay);
    EXPECT_EQ(1, opt.verbose);
    EXPECT_EQ(2048u, opt.relay_rate);
    EXPECT_EQ(3, opt.max_waiting);
    EXPECT_EQ(4, opt.max_pairs);
    EXPECT_EQ(5u, opt.wait_timeout);
    EXPECT_EQ(6u, opt.pair_timeout);
}

TEST(CommandLine, UnsetOptionsKeepTheirDefaults) {
    ServerOptions opt;
    ASSERT_EQ(ARGS_RUN, Words({}).read(&opt));
    EXPECT_STREQ("127.0.0.1:7100", opt.listen);
    EXPECT_EQ(nullptr, opt.manifest_path);
    EXPECT_EQ(1, opt.relay);
    EXPECT_EQ(0, opt.verbose);
    EXPECT_EQ(256, opt.max_waiting);
    EXPECT_EQ(256, opt.max_pairs);
    EXPECT_EQ(10u, opt.wait_timeout);
    EXPECT_EQ(30u, opt.pair_timeout);
    EXPECT_EQ(65536u, opt.relay_rate);
    EXPECT_EQ(nullptr, opt.metrics);
    EXPECT_EQ(1, limits_in_range(opt));
}

TEST(CommandLine, LastValueWinsAndValuesPointIntoArgv) {
    ServerOptions opt;
    Words words({"--max-pairs", "7", "--listen", "1.2.3.4:1", "--max-pairs", "9", "--listen", "--verbose"});
    ASSERT_EQ(ARGS_RUN, words.read(&opt));
    EXPECT_EQ(9, opt.max_pairs);
    EXPECT_STREQ("--verbose", opt.listen);   // taken as the value, not as the flag
    EXPECT_EQ(0, opt.verbose);
}

struct RangeCase {
    const char* what;
    std::vector<std::string> args;
    int in_range;
};

// What the message says of each option's limit.
const char kPairsRange[] = "--max-pairs must be from 1 to 100000";
const char kRateRange[] = "--relay-rate must be at least 1024";
const char kPairTimeoutRange[] = "--pair-timeout must be from 1 to 4294967295";

const RangeCase kRanges[] = {
    {"max-waiting 1 (2 is the least)", {"--max-waiting", "1"}, 0},
    {"max-waiting 2", {"--max-waiting", "2"}, 1},
    {"max-waiting 100000", {"--max-waiting", "100000"}, 1},
    {"max-waiting 100001", {"--max-waiting", "100001"}, 0},
    {"max-waiting negative", {"--max-waiting", "-5"}, 0},
    {"max-waiting beyond 32 bits", {"--max-waiting", "4294967298"}, 0},
    {"max-waiting without digits", {"--max-waiting", "many"}, 0},
    {"max-pairs 0", {"--max-pairs", "0"}, 0},
    {"max-pairs 1", {"--max-pairs", "1"}, 1},
    {"max-pairs 100000", {"--max-pairs", "100000"}, 1},
    {"max-pairs 100001", {"--max-pairs", "100001"}, 0},
    {"relay-rate 1023", {"--relay-rate", "1023"}, 0},
    {"relay-rate 1024", {"--relay-rate", "1024"}, 1},
    {"relay-rate -1 is no number", {"--relay-rate", "-1"}, 0},
    {"relay-rate 4294967295", {"--relay-rate", "4294967295"}, 1},
    {"relay-rate 99999999999999999999", {"--relay-rate", "99999999999999999999"}, 0},
    {"max-pairs 12abc", {"--max-pairs", "12abc"}, 0},
    {"max-pairs 1e9", {"--max-pairs", "1e9"}, 0},
    {"max-sources 1023", {"--max-sources", "1023"}, 0},
    {"max-sources 4194304", {"--max-sources", "4194304"}, 1},
    {"source-errors 0: no limit", {"--source-errors", "0"}, 1},
    {"source-joins -1", {"--source-joins", "-1"}, 0},
    {"wait-timeout 0", {"--wait-timeout", "0"}, 0},
    {"wait-timeout 5s", {"--wait-timeout", "5s"}, 0},
    {"wait-timeout -5", {"--wait-timeout", "-5"}, 0},
    {"wait-timeout with a space", {"--wait-timeout", " 5"}, 0},
    {"wait-timeout with a plus", {"--wait-timeout", "+5"}, 0},
    {"wait-timeout without digits", {"--wait-timeout", "s5"}, 0},
    {"wait-timeout 4294967295", {"--wait-timeout", "4294967295"}, 1},
    {"wait-timeout 4294967296", {"--wait-timeout", "4294967296"}, 0},
    {"pair-timeout 0", {"--pair-timeout", "0"}, 0},
    {"pair-timeout -1", {"--pair-timeout", "-1"}, 0},
    {"pair-timeout empty", {"--pair-timeout", ""}, 0},
};

// --instance K/N: decimal K below N, N from 1 to 1024; anything else fails the range check.
TEST(RangeCheck, InstanceOfAFleet) {
    const struct {
        const char* text;
        uint32_t k, n;   // n 0: refused
    } cases[] = {
        {"0/1", 0, 1},       {"3/8", 3, 8},  {"1023/1024", 1023, 1024},
        {"0/1024", 0, 1024}, {"8/8", 8, 8},  {"0/0", 0, 0},
        {"0/1025", 0, 0},    {"3", 0, 0},    {"/8", 0, 0},
        {"3/", 0, 0},        {"-1/8", 0, 0}, {"1/+8", 0, 0},
        {"a/b", 0, 0},       {"3/8x", 0, 0}, {"99999999999/8", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ServerOptions opt;
        ASSERT_EQ(ARGS_RUN, Words({"--instance", c.text}).read(&opt));
        const bool good = c.n != 0 && c.k < c.n;
        EXPECT_EQ(good, limits_in_range(opt) == 1);
        if (good) {
            EXPECT_EQ(c.k, opt.instance);
            EXPECT_EQ(c.n, opt.instances);
        } else {
            EXPECT_STREQ("--instance must be <k>/<n> with n from 1 to 1024 and k below n", limit_out_of_range(opt));
        }
    }
    ServerOptions opt;
    EXPECT_EQ(ARGS_NO_VALUE, Words({"--instance"}).read(&opt));
}

// A value out of its option's range ends the reading at that option, which the message names with
// the values it allows; limit_out_of_range holds the same bounds for options set otherwise.
TEST(RangeCheck, BoundariesOfEachLimit) {
    for (const RangeCase& c : kRanges) {
        SCOPED_TRACE(c.what);
        ServerOptions opt;
        const char* culprit = nullptr;
        Words words(c.args);
        if (c.in_range) {
            ASSERT_EQ(ARGS_RUN, words.read(&opt, &culprit));
            EXPECT_EQ(nullptr, limit_out_of_range(opt));
        } else {
            ASSERT_EQ(ARGS_BAD_NUMBER, words.read(&opt, &culprit));
            EXPECT_STREQ(c.args[0].c_str(), culprit);
        }
    }
}

// With several limits out of range, the message names the first in the order of the check.
TEST(RangeCheck, TheFirstFailingLimitIsNamed) {
    ServerOptions opt = DEFAULT_OPTIONS;
    opt.pair_timeout = 0;
    opt.relay_rate = 1;
    opt.max_pairs = 0;
    EXPECT_STREQ(kPairsRange, limit_out_of_range(opt));
    opt.max_pairs = 1;
    EXPECT_STREQ(kRateRange, limit_out_of_range(opt));
    opt.relay_rate = 1024;
    EXPECT_STREQ(kPairTimeoutRange, limit_out_of_range(opt));
}

// The reading stops at the first bad number, and names that option.
TEST(CommandLine, TheFirstBadNumberIsNamed) {
    ServerOptions opt;
    const char* culprit = nullptr;
    Words words({"--pair-timeout", "0", "--relay-rate", "1", "--max-pairs", "0"});
    EXPECT_EQ(ARGS_BAD_NUMBER, words.read(&opt, &culprit));
    EXPECT_STREQ("--pair-timeout", culprit);
}

struct NumberCase {
    const char* text;
    uint32_t lo, hi;
    int rc;
    uint32_t value;
};

// Decimal digits alone, within the bounds given; everything strtoul would have let through is refused.
const NumberCase kNumbers[] = {
    {"5", 0, 10, 0, 5},
    {"0", 0, 10, 0, 0},
    {"10", 0, 10, 0, 10},
    {"11", 0, 10, -1, 0},
    {"1", 2, 10, -1, 0},
    {"000000000000000000000042", 0, 100, 0, 42},
    {"4294967295", 0, UINT32_MAX, 0, UINT32_MAX},
    {"4294967296", 0, UINT32_MAX, -1, 0},
    {"18446744073709551616", 0, UINT32_MAX, -1, 0},
    {"99999999999999999999999999999999", 0, UINT32_MAX, -1, 0},
    {"", 0, 10, -1, 0},
    {"5s", 0, 10, -1, 0},
    {"12abc", 0, 100, -1, 0},
    {"1e9", 0, UINT32_MAX, -1, 0},
    {"-5", 0, UINT32_MAX, -1, 0},
    {"+5", 0, 10, -1, 0},
    {" 5", 0, 10, -1, 0},
    {"5 ", 0, 10, -1, 0},
    {"0x10", 0, 100, -1, 0},
};

TEST(Numbers, DecimalDigitsAloneWithinTheBounds) {
    for (const NumberCase& c : kNumbers) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        uint32_t v = 12345;
        EXPECT_EQ(c.rc, read_number(c.text, c.lo, c.hi, &v));
        EXPECT_EQ(c.rc == 0 ? c.value : 12345u, v);
    }
}

// Every option that the usage shows with a number (<n>, <s>, <bytes/s>) has its range, and those
// that take text have none.
TEST(Numbers, EveryNumberOptionOfTheUsageHasItsRange) {
    FILE* f = std::tmpfile();
    ASSERT_NE(nullptr, f);
    write_usage(f);
    std::rewind(f);
    char buf[256];
    int numbers = 0;
    while (std::fgets(buf, sizeof buf, f)) {
        const std::string line = buf;
        if (line.rfind("  --", 0) != 0) continue;
        const size_t end = line.find(' ', 2);
        const std::string option = line.substr(2, end - 2);
        const std::string value = line.substr(end + 1, line.find(' ', end + 1) - end - 1);
        uint32_t lo = 0, hi = 0;
        SCOPED_TRACE(option);
        if (value == "<n>" || value == "<s>" || value == "<bytes/s>") {
            numbers++;
            EXPECT_EQ(0, number_range(option.c_str(), &lo, &hi));
            EXPECT_LE(lo, hi);
        } else {
            EXPECT_EQ(-1, number_range(option.c_str(), &lo, &hi));
        }
    }
    std::fclose(f);
    EXPECT_GE(numbers, 12);
    uint32_t lo = 0, hi = 0;
    EXPECT_EQ(0, number_range("--max-pairs", &lo, &hi));
    EXPECT_EQ(1u, lo);
    EXPECT_EQ(100000u, hi);
}

struct SplitCase {
    const char* what;
    std::string text;
    int rc;
    std::string host, port;
};

const SplitCase kSplits[] = {
    {"IPv4", "127.0.0.1:7100", 0, "127.0.0.1", "7100"},
    {"bracketed IPv6", "[::1]:7100", 0, "::1", "7100"},
    {"bare IPv6: the last colon splits", "::1:7100", 0, "::1", "7100"},
    {"no colon", "7100", -1, "", ""},
    {"bracket without port falls to the last colon", "[::1]", 0, "[:", "1]"},
    {"bracket not followed by colon keeps brackets", "[::1]x:5", 0, "[::1]x", "5"},
    {"empty host", ":7100", 0, "", "7100"},
    {"empty port", "1.2.3.4:", 0, "1.2.3.4", ""},
    {"port cut to 15 characters", "h:1234567890123456789", 0, "h", "123456789012345"},
    {"host of 255 characters", std::string(255, 'a') + ":1", 0, std::string(255, 'a'), "1"},
    {"host of 256 characters", std::string(256, 'a') + ":1", -1, "", ""},
    {"bracketed host of 256 characters", "[" + std::string(256, 'a') + "]:1", -1, "", ""},
};

TEST(Listen, SplitTable) {
    for (const SplitCase& c : kSplits) {
        SCOPED_TRACE(c.what);
        char host[LISTEN_HOST_MAX + 1] = {};
        char port[LISTEN_PORT_MAX + 1] = {};
        ASSERT_EQ(c.rc, split_listen(c.text.c_str(), host, port));
        if (c.rc != 0) continue;
        EXPECT_EQ(c.host, host);
        EXPECT_EQ(c.port, port);
    }
}

struct ResolveCase {
    const char* what;
    std::string text;
    int rc;
    const char* shown;   // peer_text of the resolved address
};

const ResolveCase kResolves[] = {
    {"IPv4", "127.0.0.1:7100", 0, "127.0.0.1:7100"},
    {"IPv4 port 0", "127.0.0.1:0", 0, "127.0.0.1:0"},
    {"every IPv4 interface", "0.0.0.0:7100", 0, "0.0.0.0:7100"},
    {"bracketed IPv6", "[::1]:7100", 0, "[::1]:7100"},
    {"bare IPv6", "::1:7100", 0, "[::1]:7100"},
    {"every IPv6 interface", "[::]:7100", 0, "[::]:7100"},
    {"port text cut before resolving", "127.0.0.1:0000000000071009", 0, "127.0.0.1:7100"},
    {"a name is refused", "localhost:7100", -1, nullptr},
    {"no colon", "7100", -1, nullptr},
    {"no port after brackets", "[::1]", -1, nullptr},
    {"not an address", "1.2.3.4.5:7100", -1, nullptr},
    {"host of 256 characters", std::string(256, '1') + ":7100", -1, nullptr},
    {"port 65535", "127.0.0.1:65535", 0, "127.0.0.1:65535"},
    {"port 65536", "127.0.0.1:65536", -1, nullptr},
    {"port 99999 does not wrap to 34463", "127.0.0.1:99999", -1, nullptr},
    {"port of 15 digits", "127.0.0.1:100000000000000", -1, nullptr},
    {"IPv6 port 99999", "[::1]:99999", -1, nullptr},
    {"text after the brackets", "[::1]x:0", -1, nullptr},
    {"a second opening bracket", "[[::1]:0", -1, nullptr},
    {"a closing bracket without an opening one", "::1]:0", -1, nullptr},
    {"brackets around IPv4", "[127.0.0.1]:0", 0, "127.0.0.1:0"},
};

TEST(Listen, ResolveNumericAddressesOnly) {
    for (const ResolveCase& c : kResolves) {
        SCOPED_TRACE(c.what);
        sockaddr_storage addr;
        int len = 0;
        ASSERT_EQ(c.rc, resolve_listen(c.text.c_str(), &addr, &len));
        if (c.rc != 0) continue;
        EXPECT_EQ(addr.ss_family == AF_INET ? int(sizeof(sockaddr_in)) : int(sizeof(sockaddr_in6)), len);
        char shown[96];
        peer_text(peer_of(addr, len), shown, sizeof shown);
        EXPECT_STREQ(c.shown, shown);
    }
}

// A fresh temporary folder per test, removed with what was written into it. The manifest state
// and its reload bookkeeping start empty and are put back afterwards.
class ManifestFile : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(scratch_.made());
        saved_ = sOpt;
        sManifestLen = 0;
        sReload.store(0);
    }
    void TearDown() override {
        sManifestLen = 0;
        sReload.store(0);
        sOpt = saved_;
        set_manifest_public_key(nullptr);
    }
    std::string write(const char* name, const std::string& bytes) {
        std::string path = dir_ + "/" + name;
        FILE* f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(nullptr, f);
        if (f) {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
        return path;
    }
    static std::string pattern(size_t n, int seed = 3) {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; i++) s[i] = char(i * 7 + size_t(seed));   // binary bytes, CR and LF among them
        return s;
    }
    std::string held() const { return std::string(reinterpret_cast<const char*>(sManifest), size_t(sManifestLen)); }
    // Starts serving `bytes` from the file "m", as --manifest would, and returns its path.
    std::string serve(const std::string& bytes) {
        const std::string path = write("m", bytes);
        sOpt.manifest_path = nullptr;
        EXPECT_EQ(0, load_manifest(path.c_str()));
        manifest_path_ = path;
        sOpt.manifest_path = manifest_path_.c_str();
        return path;
    }
    // One reload check as the tick runs it; what it wrote on stderr.
    static std::string reload() {
        testing::internal::CaptureStderr();
        reload_manifest_if_changed(sReload.exchange(0) != 0);   // as the tick asks
        return testing::internal::GetCapturedStderr();
    }
    ScratchDir scratch_{"zan-options"};
    std::string dir_ = scratch_.path();
    std::string manifest_path_;
    ServerOptions saved_{};
};

const std::string kKey = "0123456789abcdefABCDEF0123456789abcdef0123456789ABCDEF0123456789\n";
// The warning for a manifest file without a signature line.
std::string unsigned_warning(const std::string& path) {
    return "zan-server: " + path +
           ": no signature line: every game will refuse this manifest (zan-sign sign adds one)\n";
}
// An Ed25519 private key as openssl genpkey writes it (a key made for this test alone).
const std::string kPem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIN2ma9xA1yv3MvonPYbK4Ly3WO5rIgqagMCZE8aBb1/s\n"
    "-----END PRIVATE KEY-----\n";

TEST_F(ManifestFile, LargestIsHeldByteForByte) {
    const std::string bytes = pattern(MANIFEST_MAX);
    const std::string path = write("m", bytes);
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, load_manifest(path.c_str()));
    // Held and served, with one warning: these bytes carry no signature line.
    EXPECT_EQ(unsigned_warning(path), testing::internal::GetCapturedStderr());
    ASSERT_EQ(MANIFEST_MAX, sManifestLen);
    EXPECT_EQ(bytes, held());
}

// Without --public-key the server does not check the signature, but a manifest without any
// signature line, which every game refuses, is named at start and at each reload.
TEST_F(ManifestFile, OnlyAManifestWithoutSignatureLineIsWarnedOf) {
    const struct {
        const char* what;
        std::string bytes;
        bool warned;
    } cases[] = {
        {"no signature line", "version 2\nurl https://example.org/g.zip\n", true},
        {"a signature line", "version 2\nsignature " + std::string(128, '0') + "\n", false},
        {"\"signature\" inside a line is none", "version 2 signature \n", true},
        {"empty: no manifest at all", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = write("m", c.bytes);
        testing::internal::CaptureStderr();
        EXPECT_EQ(0, load_manifest(path.c_str()));
        EXPECT_EQ(c.warned ? unsigned_warning(path) : "", testing::internal::GetCapturedStderr());
    }
}

TEST_F(ManifestFile, EmptyMeansNone) {
    const std::string path = write("m", "");
    sManifestLen = 5;
    EXPECT_EQ(0, load_manifest(path.c_str()));
    EXPECT_EQ(0, sManifestLen);
}

// Every file that start-up refuses, with its one line; the server then holds no manifest.
TEST_F(ManifestFile, RefusedFilesTable) {
    std::filesystem::create_directory(dir_ + "/folder");
    const struct {
        const char* what;
        std::string path;
        std::string line;
    } cases[] = {
        {"one byte more than the largest", write("big", pattern(MANIFEST_MAX + 1)),
         "zan-server: " + dir_ + "/big: larger than 1218 bytes\n"},
        {"missing", dir_ + "/absent", "zan-server: cannot read " + dir_ + "/absent: " + std::strerror(ENOENT) + "\n"},
        {"a folder", dir_ + "/folder", "zan-server: cannot read " + dir_ + "/folder: not a regular file\n"},
        {"a secret-key file", write("studio.key", kKey),
         "zan-server: " + dir_ + "/studio.key: a zan-sign secret-key file, not a manifest: refused\n"},
        {"an OpenSSL private key", write("studio.pem", kPem),
         "zan-server: " + dir_ + "/studio.pem: a zan-sign secret-key file, not a manifest: refused\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sManifestLen = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(-1, load_manifest(c.path.c_str()));
        EXPECT_EQ(c.line, testing::internal::GetCapturedStderr());
        EXPECT_EQ(0, sManifestLen);
    }
}

// The secret read by mistake does not stay in the buffer that MANIFEST replies are made from.
TEST_F(ManifestFile, ASecretKeyReadByMistakeIsWiped) {
    const std::string path = write("studio.key", kKey);
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, load_manifest(path.c_str()));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string(kKey.size(), '\0'), std::string(reinterpret_cast<const char*>(sManifest), kKey.size()));
}

struct ShapeCase {
    const char* what;
    std::string bytes;
    int key;
};

std::string with(std::string s, size_t at, char c) {
    s[at] = c;
    return s;
}

// Every form that zan-sign reads as a key: 64 digits of either case, then the end, a line feed, a
// carriage return or a zero byte, then anything, at most 199 bytes. The neighbours of each digit range
// in ASCII ('/', ':', '@', 'G', '`', 'g'), other lengths and other endings are manifests.
const ShapeCase kShapes[] = {
    {"lower case", std::string(64, 'f') + "\n", 1},
    {"upper case", std::string(64, 'F') + "\n", 1},
    {"digits", std::string(64, '0') + "\n", 1},
    {"mixed", kKey, 1},
    {"nines and a's", std::string(32, '9') + std::string(32, 'a') + "\n", 1},
    {"'/' before '0'", with(kKey, 0, '/'), 0},
    {"':' after '9'", with(kKey, 63, ':'), 0},
    {"'@' before 'A'", with(kKey, 10, '@'), 0},
    {"'G' after 'F'", with(kKey, 20, 'G'), 0},
    {"'`' before 'a'", with(kKey, 30, '`'), 0},
    {"'g' after 'f'", with(kKey, 40, 'g'), 0},
    {"a zero byte", with(kKey, 5, '\0'), 0},
    {"a byte above 127 whose low bits are 'F'", with(kKey, 6, char(0xc6)), 0},
    {"63 digits", std::string(63, 'a') + "\n", 0},
    {"65 digits", std::string(65, 'a') + "\n", 0},
    {"no line feed", std::string(64, 'a'), 1},
    {"carriage return instead", std::string(64, 'a') + "\r", 1},
    {"CR LF", std::string(64, 'a') + "\r\n", 1},
    {"a zero byte after the digits", std::string(64, 'a') + std::string(1, '\0'), 1},
    {"further lines after the key", std::string(64, 'a') + "\nx", 1},
    {"199 bytes in all", std::string(64, 'a') + "\n" + std::string(134, 'x'), 1},
    {"200 bytes in all (zan-sign refuses it too)", std::string(64, 'a') + "\n" + std::string(135, 'x'), 0},
    {"a space after the digits", std::string(64, 'a') + " \n", 0},
    {"empty", "", 0},
};

// Private-key armour of OpenSSL and OpenSSH, wherever its BEGIN line stands; public keys,
// certificates and armour words inside a line are not keys.
TEST(KeyFileShape, PrivateKeyArmourIsASecretKey) {
    const std::string openssh =
        "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n"
        "-----END OPENSSH PRIVATE KEY-----\n";
    const ShapeCase cases[] = {
        {"PKCS#8", kPem, 1},
        {"PKCS#8 without its END line", kPem.substr(0, 28), 1},
        {"encrypted PKCS#8", "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIGb\n", 1},
        {"RSA", "-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----\n", 1},
        {"EC, after its parameters",
         "-----BEGIN EC PARAMETERS-----\nBggq\n-----END EC PARAMETERS-----\n"
         "-----BEGIN EC PRIVATE KEY-----\nMHcC\n",
         1},
        {"OpenSSH", openssh, 1},
        {"after a bag's attributes", "Bag Attributes\n    localKeyID: 01\r\n" + kPem, 1},
        {"a public key", "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n-----END PUBLIC KEY-----\n", 0},
        {"a certificate", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n", 0},
        {"BEGIN inside a line", "version 2\nsee -----BEGIN PRIVATE KEY-----\n", 0},
        {"a manifest", "version 2\nurl https://example.com/game-2.zip\n", 0},
        {"empty", "", 0},
    };
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.key, looks_like_private_key(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()));
    }
}

TEST(KeyFileShape, EveryFormZanSignReadsIsASecretKey) {
    for (const ShapeCase& c : kShapes) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.key, looks_like_key_file(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()));
    }
}

TEST_F(ManifestFile, AChangedFileReplacesTheManifestAtTheNextCheck) {
    serve("first manifest");
    EXPECT_EQ("", reload());   // unchanged: not read again
    sOpt.verbose = 1;
    const uint64_t before = sMetrics.manifest_reloads;
    write("m", "the second, longer manifest");
    EXPECT_EQ(unsigned_warning(manifest_path_) + "zan-server: manifest " + manifest_path_ + " reloaded: 27 bytes\n",
              reload());
    EXPECT_EQ("the second, longer manifest", held());
    EXPECT_EQ(before + 1, sMetrics.manifest_reloads);
    EXPECT_EQ("", reload());
    // An empty file is taken too: the server then has no manifest, as at start.
    write("m", "");
    EXPECT_EQ("zan-server: manifest " + manifest_path_ + " reloaded: 0 bytes\n", reload());
    EXPECT_EQ(0, sManifestLen);
}

// Same size, same modification time: only the reload signal makes the server look again. Both
// versions get one whole-second time, which every file system and runtime can set exactly.
TEST_F(ManifestFile, AnUnchangedStampIsReadAgainOnlyWhenAsked) {
    const auto when =
        std::chrono::time_point_cast<std::chrono::seconds>(std::filesystem::file_time_type::clock::now()) -
        std::chrono::hours(1);
    const std::string path = serve("version A");
    std::filesystem::last_write_time(path, when);
    reload();   // takes the file again with that time
    write("m", "version B");
    std::filesystem::last_write_time(path, when);
    EXPECT_EQ("", reload());
    EXPECT_EQ("version A", held());
    on_reload_signal(1);
    reload();
    EXPECT_EQ("version B", held());
    EXPECT_EQ(0, sReload.load());
}

// A file that cannot be taken keeps the manifest held, says so once, and is taken when it is good.
TEST_F(ManifestFile, ABadNewFileKeepsTheOldOneWithOneLine) {
    const std::string keep = " (the manifest held stays)\n";
    const struct {
        const char* what;
        std::function<void(const std::string&)> spoil;
        std::string line;   // after "zan-server: "; @ stands for the path
    } cases[] = {
        {"too large", [&](const std::string&) { write("m", pattern(MANIFEST_MAX + 1)); }, "@: larger than 1218 bytes"},
        {"a secret-key file", [&](const std::string&) { write("m", kKey); },
         "@: a zan-sign secret-key file, not a manifest: refused"},
        {"a PEM private key", [&](const std::string&) { write("m", kPem); },
         "@: a zan-sign secret-key file, not a manifest: refused"},
        {"removed", [](const std::string& p) { std::remove(p.c_str()); },
         std::string("cannot read @: ") + std::strerror(ENOENT)},
        {"a folder in its place",
         [](const std::string& p) {
             std::remove(p.c_str());
             std::filesystem::create_directory(p);
         },
         "cannot read @: not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string good = pattern(100, int(std::strlen(c.what)));
        const std::string path = serve(good);
        const uint64_t failures = sMetrics.manifest_reload_failures;
        c.spoil(path);
        std::string line = c.line;
        line.replace(line.find('@'), 1, path);
        EXPECT_EQ("zan-server: " + line + keep, reload());
        EXPECT_EQ(good, held());
        EXPECT_EQ(failures + 1, sMetrics.manifest_reload_failures);
        EXPECT_EQ("", reload());   // still the same bad file: no second line
        EXPECT_EQ(good, held());
        std::filesystem::remove_all(path);
        write("m", "good again");
        reload();
        EXPECT_EQ("good again", held());
    }
}

// The studio's key pair for the signed manifests below (seed 1, 2, ... 32), and another studio's.
struct Studio {
    uint8_t seed[32];
    uint8_t pk[32];
    explicit Studio(uint8_t first) {
        for (int i = 0; i < 32; i++) seed[i] = uint8_t(first + i);
        ed25519_public_key(pk, seed);
    }
    std::string hex() const {
        static const char digits[] = "0123456789abcdef";
        std::string h;
        for (const uint8_t b : pk) h += {digits[b >> 4], digits[b & 15]};
        return h;
    }
    // The body and its signature line, as zan-sign sign writes them.
    std::string sign(const std::string& body) const { return signed_manifest_text(body, seed); }
};

TEST(ManifestKey, OnlySixtyFourHexDigitsAreAKey) {
    const Studio studio(1);
    std::string upper = studio.hex();
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(0, set_manifest_public_key(studio.hex().c_str()));
    EXPECT_EQ(0, set_manifest_public_key(upper.c_str()));
    for (const std::string& bad : {studio.hex().substr(1), studio.hex() + "0", studio.hex().replace(7, 1, "g"),
                                   studio.hex().replace(0, 1, " "), std::string()}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(-1, set_manifest_public_key(bad.c_str()));
    }
    EXPECT_EQ(0, set_manifest_public_key(nullptr));
}

// What a signed manifest must be, judged alone: each fault with the text of its refusal.
TEST(ManifestKey, SignatureFaultsTable) {
    const Studio studio(1), other(100);
    const std::string body = "version 7\nurl https://example.com/game-7.zip\n";
    const std::string good = studio.sign(body);
    std::string flipped = good;
    flipped[3] ^= 1;
    std::string bad_digit = good;
    bad_digit[body.size() + 20] = 'x';
    const struct {
        const char* what;
        std::string bytes;
        const char* fault;
    } cases[] = {
        {"signed with the key", good, nullptr},
        {"CR LF after the digits", good.substr(0, good.size() - 1) + "\r\n", nullptr},
        {"no line end after the digits", good.substr(0, good.size() - 1), nullptr},
        {"capital digits",
         body +
             [&] {
                 std::string line = good.substr(body.size());
                 for (size_t i = 10; i < line.size(); i++)
                     line[i] = char(std::toupper(static_cast<unsigned char>(line[i])));
                 return line;
             }(),
         nullptr},
        {"an unsigned body", body, "no signature line"},
        {"empty", "", "no signature line"},
        {"another studio's signature", other.sign(body), "its signature does not verify with --public-key"},
        {"a body changed after signing", flipped, "its signature does not verify with --public-key"},
        {"cut inside the body", good.substr(0, body.size() / 2), "no signature line"},
        {"cut inside the digits", good.substr(0, good.size() - 20), "a signature line without 128 hexadecimal digits"},
        {"a digit that is none", bad_digit, "a signature line without 128 hexadecimal digits"},
        {"bytes after the signature line", good + "extra\n", "bytes after the signature line, which it does not cover"},
        {"a private key after the signature line", good + kPem,
         "bytes after the signature line, which it does not cover"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const char* fault =
            manifest_signature_fault(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), studio.pk);
        if (c.fault) {
            ASSERT_NE(nullptr, fault);
            EXPECT_STREQ(c.fault, fault);
        } else {
            EXPECT_EQ(nullptr, fault) << fault;
        }
    }
}

// With the key, start-up refuses a file that does not verify (nothing is held then), and every
// reload that does not verify keeps the manifest held, with one line; a good one is taken.
TEST_F(ManifestFile, WithAKeyOnlyAVerifiedFileIsEverHeld) {
    const Studio studio(1), other(100);
    ASSERT_EQ(0, set_manifest_public_key(studio.hex().c_str()));
    const std::string path = write("m", "version 1\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, load_manifest(path.c_str()));
    EXPECT_EQ("zan-server: " + path + ": no signature line: refused\n", testing::internal::GetCapturedStderr());
    EXPECT_EQ(0, sManifestLen);

    const std::string one = studio.sign("version 1\n");
    serve(one);
    EXPECT_EQ(one, held());
    const std::string keep = ": refused (the manifest held stays)\n";
    const std::string two = studio.sign("version 2, a longer body\n");
    const struct {
        const char* what;
        std::string bytes;
        std::string why;
    } swaps[] = {
        {"another studio's manifest", other.sign("version 2\n"), "its signature does not verify with --public-key"},
        {"half of the next one, as a rewrite in place leaves it", two.substr(0, two.size() - 40),
         "a signature line without 128 hexadecimal digits"},
        {"its body alone", "version 2, a longer body\n", "no signature line"},
        {"emptied", "", "no signature line"},
        {"a PEM private key", kPem, "a zan-sign secret-key file, not a manifest"},
    };
    for (const auto& c : swaps) {
        SCOPED_TRACE(c.what);
        const uint64_t failures = sMetrics.manifest_reload_failures;
        write("m", c.bytes);
        EXPECT_EQ("zan-server: " + path + ": " + c.why + keep, reload());
        EXPECT_EQ(one, held());
        EXPECT_EQ(failures + 1, sMetrics.manifest_reload_failures);
    }
    write("m", two);
    EXPECT_EQ("", reload());
    EXPECT_EQ(two, held());
}

TEST_F(ManifestFile, NoManifestPathMeansNothingToReload) {
    sOpt.manifest_path = nullptr;
    on_reload_signal(1);
    EXPECT_EQ("", reload());
}

}   // namespace
