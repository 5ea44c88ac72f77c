// Start-up steps against the real platform layer: the command line, the range check, number reading,
// splitting and resolving --listen, the manifest file and the tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "options.h"
#include "pairs.h"
#include "server.h"
#include "waiting.h"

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
    int read(ServerOptions* opt) {
        *opt = DEFAULT_OPTIONS;
        return read_command_line(int(words_.size()), argv_.data(), opt);
    }

private:
    std::vector<std::string> words_;
    std::vector<char*> argv_;
};

struct ArgsCase {
    const char* what;
    std::vector<std::string> args;
    int result;
};

const ArgsCase kArgs[] = {
    {"no arguments", {}, ARGS_RUN},
    {"-h", {"-h"}, ARGS_HELP},
    {"--help", {"--help"}, ARGS_HELP},
    {"-help only resembles it", {"-help"}, ARGS_USAGE},
    {"-H only resembles it", {"-H"}, ARGS_USAGE},
    {"--HELP only resembles it", {"--HELP"}, ARGS_USAGE},
    {"help after options", {"--no-relay", "--max-pairs", "3", "-h"}, ARGS_HELP},
    {"help ends the reading before a bad option", {"--help", "--bogus"}, ARGS_HELP},
    {"unknown option before --help", {"--bogus", "--help"}, ARGS_USAGE},
    {"unknown option last", {"--bogus"}, ARGS_USAGE},
    {"positional argument", {"7100", "x"}, ARGS_USAGE},
    {"--listen last without value", {"--listen"}, ARGS_USAGE},
    {"--relay-rate last without value", {"--verbose", "--relay-rate"}, ARGS_USAGE},
    {"value joined by equals sign", {"--listen=127.0.0.1:1", "x"}, ARGS_USAGE},
    {"flag options need no value", {"--no-relay", "--verbose"}, ARGS_RUN},
    {"--help as the value of --listen", {"--listen", "--help"}, ARGS_RUN},
    {"-h as the value of --manifest", {"--manifest", "-h"}, ARGS_RUN},
};

TEST(CommandLine, OutcomeTable) {
    for (const ArgsCase& c : kArgs) {
        SCOPED_TRACE(c.what);
        ServerOptions opt;
        EXPECT_EQ(c.result, Words(c.args).read(&opt));
    }
}

TEST(CommandLine, EachOptionSetsItsField) {
    ServerOptions opt;
    Words words({"--listen", "[::1]:9", "--manifest", "m.txt", "--no-relay", "--verbose", "--relay-rate", "2048",
                 "--max-waiting", "3", "--max-pairs", "4", "--wait-timeout", "5", "--pair-timeout", "6"});
    ASSERT_EQ(ARGS_RUN, words.read(&opt));
    EXPECT_STREQ("[::1]:9", opt.listen);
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

const RangeCase kRanges[] = {
    {"max-waiting 1 (2 is the least)", {"--max-waiting", "1"}, 0},
    {"max-waiting 2", {"--max-waiting", "2"}, 1},
    {"max-waiting 100000", {"--max-waiting", "100000"}, 1},
    {"max-waiting 100001", {"--max-waiting", "100001"}, 0},
    {"max-waiting negative", {"--max-waiting", "-5"}, 0},
    {"max-waiting beyond int range clamps high", {"--max-waiting", "4294967298"}, 0},
    {"max-waiting without digits", {"--max-waiting", "many"}, 0},
    {"max-pairs 0", {"--max-pairs", "0"}, 0},
    {"max-pairs 1", {"--max-pairs", "1"}, 1},
    {"max-pairs 100000", {"--max-pairs", "100000"}, 1},
    {"max-pairs 100001", {"--max-pairs", "100001"}, 0},
    {"relay-rate 1023", {"--relay-rate", "1023"}, 0},
    {"relay-rate 1024", {"--relay-rate", "1024"}, 1},
    {"relay-rate -1 is the largest", {"--relay-rate", "-1"}, 1},
    {"wait-timeout 0", {"--wait-timeout", "0"}, 0},
    {"wait-timeout 5s means 5", {"--wait-timeout", "5s"}, 1},
    {"wait-timeout without digits", {"--wait-timeout", "s5"}, 0},
    {"wait-timeout 4294967296 saturates, not 0", {"--wait-timeout", "4294967296"}, 1},
    {"pair-timeout 0", {"--pair-timeout", "0"}, 0},
    {"pair-timeout -1", {"--pair-timeout", "-1"}, 1},
    {"pair-timeout empty", {"--pair-timeout", ""}, 0},
};

TEST(RangeCheck, BoundariesOfEachLimit) {
    for (const RangeCase& c : kRanges) {
        SCOPED_TRACE(c.what);
        ServerOptions opt;
        ASSERT_EQ(ARGS_RUN, Words(c.args).read(&opt));
        EXPECT_EQ(c.in_range, limits_in_range(opt));
    }
}

struct U32Case {
    const char* text;
    uint32_t value;
};

// As a 32-bit strtoul in base 10 reads them.
const U32Case kU32[] = {
    {"5", 5},
    {"5s", 5},
    {"12abc", 12},
    {"", 0},
    {"abc", 0},
    {"-", 0},
    {"0x10", 0},
    {"  \t+42", 42},
    {"-1", 4294967295u},
    {"-4294967295", 1},
    {"4294967295", 4294967295u},
    {"4294967296", 4294967295u},            // no wrap to 0 with a 64-bit unsigned long
    {"18446744073709551616", 4294967295u},  // beyond 64 bits as well
    {"-4294967296", 4294967295u},           // overflow wins over the sign
    {"000000000000000000000042", 42},
};

TEST(Numbers, ReadU32LikeA32BitStrtoul) {
    for (const U32Case& c : kU32) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        EXPECT_EQ(c.value, read_u32(c.text));
    }
}

struct I32Case {
    const char* text;
    int32_t value;
};

const I32Case kI32[] = {
    {"256", 256},
    {" -5x", -5},
    {"+3", 3},
    {"none", 0},
    {"2147483647", INT32_MAX},
    {"2147483648", INT32_MAX},
    {"4294967298", INT32_MAX},    // would be 2 if cut to 32 bits
    {"-2147483648", INT32_MIN},
    {"-2147483649", INT32_MIN},
    {"99999999999999999999999", INT32_MAX},
};

TEST(Numbers, ReadI32LikeAtoiClampedToTheIntRange) {
    for (const I32Case& c : kI32) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        EXPECT_EQ(c.value, read_i32(c.text));
    }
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
    const char* shown;   // addr_text of the resolved address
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
        addr_text(reinterpret_cast<const sockaddr*>(&addr), shown, sizeof shown);
        EXPECT_STREQ(c.shown, shown);
    }
}

// A fresh temporary folder per test, removed with what was written into it.
class ManifestFile : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zan-options-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        sManifestLen = 0;
    }
    void TearDown() override {
        for (const std::string& f : files_) std::remove(f.c_str());
        rmdir(dir_.c_str());
        sManifestLen = 0;
    }
    std::string write(const char* name, const std::string& bytes) {
        std::string path = dir_ + "/" + name;
        FILE* f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(nullptr, f);
        if (f) {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
        files_.push_back(path);
        return path;
    }
    static std::string pattern(size_t n) {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; i++) s[i] = char(i * 7 + 3);   // binary bytes, CR and LF among them
        return s;
    }
    std::string dir_;
    std::vector<std::string> files_;
};

TEST_F(ManifestFile, LargestIsHeldByteForByte) {
    const std::string bytes = pattern(MANIFEST_MAX);
    const std::string path = write("m", bytes);
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, load_manifest(path.c_str()));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    ASSERT_EQ(MANIFEST_MAX, sManifestLen);
    EXPECT_EQ(0, std::memcmp(bytes.data(), sManifest, bytes.size()));
}

TEST_F(ManifestFile, OneByteMoreIsRefused) {
    const std::string path = write("m", pattern(MANIFEST_MAX + 1));
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, load_manifest(path.c_str()));
    EXPECT_EQ("zan-server: " + path + ": larger than 1218 bytes\n", testing::internal::GetCapturedStderr());
}

TEST_F(ManifestFile, EmptyMeansNone) {
    const std::string path = write("m", "");
    sManifestLen = 5;
    EXPECT_EQ(0, load_manifest(path.c_str()));
    EXPECT_EQ(0, sManifestLen);
}

TEST_F(ManifestFile, MissingFileNamesPathAndReason) {
    const std::string path = dir_ + "/absent";
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, load_manifest(path.c_str()));
    EXPECT_EQ("zan-server: cannot read " + path + ": No such file or directory\n",
              testing::internal::GetCapturedStderr());
}

TEST(Tables, AllocatedZeroFilledAtTheOptionSizes) {
    const ServerOptions saved = sOpt;
    sOpt.max_waiting = 3;
    sOpt.max_pairs = 2;
    ASSERT_EQ(0, alloc_tables());
    const uint8_t* w = reinterpret_cast<const uint8_t*>(sWait);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(sPair);
    for (size_t i = 0; i < 3 * sizeof(Waiter); i++) ASSERT_EQ(0, w[i]) << "waiting byte " << i;
    for (size_t i = 0; i < 2 * sizeof(Pair); i++) ASSERT_EQ(0, p[i]) << "pair byte " << i;
    std::free(sWait);
    std::free(sPair);
    sWait = nullptr;
    sPair = nullptr;
    sOpt = saved;
}

}  // namespace
