// zan-sign as the operator runs it: every command in a fresh temporary folder, checking standard
// output, standard error, the exit code and the files byte for byte. OpenSSL's libcrypto is the
// independent reference for the keys, the signatures and the tickets' MACs.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "process.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;

const char kUsage[] =
    "usage: zan-sign keygen <secret-key-file> | public <secret-key-file> |\n"
    "                sign <secret-key-file> <manifest> <signed-manifest> | verify <public-hex> <file>\n"
    "       zan-sign ticket-key <ticket-key-file> |\n"
    "                ticket <ticket-key-file> <player-id> <build> <seconds>\n"
    "       zan-sign --help | --version\n";

std::string to_hex(const std::string& bytes) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

std::string from_hex(const std::string& text) {
    std::string b;
    for (size_t i = 0; i + 1 < text.size(); i += 2) b += char(std::stoi(text.substr(i, 2), nullptr, 16));
    return b;
}

std::string upper(std::string s) {
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The seed of RFC 8032 section 7.1, test 1, as the key file of most tests holds it.
const std::string kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

// OpenSSL's Ed25519 as the reference.
std::string ossl_public(const std::string& seed) {
    EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
    unsigned char pk[32];
    size_t n = sizeof pk;
    bool ok = k && EVP_PKEY_get_raw_public_key(k, pk, &n) == 1 && n == 32;
    EVP_PKEY_free(k);
    return ok ? std::string(reinterpret_cast<char*>(pk), 32) : std::string();
}

std::string ossl_sign(const std::string& seed, const std::string& msg) {
    EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    size_t n = sizeof sig;
    bool ok = k && ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, k) == 1 &&
              EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(k);
    return ok && n == 64 ? std::string(reinterpret_cast<char*>(sig), 64) : std::string();
}

bool ossl_verify(const std::string& pk, const std::string& sig, const std::string& msg) {
    EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(pk.data()), pk.size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = k && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, k) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                               reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(k);
    return ok;
}

const std::string kSeed = from_hex(kSeedHex);
const std::string kPublicHex = to_hex(ossl_public(kSeed));

// The signed form of body under the test key, made by OpenSSL.
std::string signed_by_openssl(const std::string& body) {
    return body + "signature " + to_hex(ossl_sign(kSeed, body)) + "\n";
}

// A manifest body of exactly n bytes (n >= 1) whose last byte is a line feed.
std::string body_of(size_t n) {
    std::string b;
    while (b.size() + 1 < n) b += char('a' + b.size() % 26);
    return b + "\n";
}

const std::string kBody = "version=1.4.2\nurl=https://example.invalid/zan-1.4.2.zip\r\nsha256=00ff\n";

// A ticket key file as ticket-key writes it, and its two parts.
const std::string kTicketIdHex = "1f2e3d4c";
const std::string kTicketSecretHex = "c0ffee00112233445566778899aabbccddeeff00112233445566778899aabbcc";
const std::string kTicketKey = kTicketIdHex + " " + kTicketSecretHex + "\n";
// A player id of 12 characters that takes 24 bytes, as many as a ticket holds: é, twelve times.
const std::string kTwelveAcute = [] {
    std::string s;
    for (int i = 0; i < 12; i++) s += "\xc3\xa9";
    return s;
}();
const char kNotTicketKey[] = "not a ticket key (8 hex digits of a key id other than 0, a space, 64 hex digits)\n";

std::string le(uint64_t v, int bytes) {
    std::string b;
    for (int i = 0; i < bytes; i++) b += char(uint8_t(v >> (8 * i)));
    return b;
}

uint64_t get_le(const std::string& b, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; i--) v = v << 8 | static_cast<unsigned char>(b[at + size_t(i)]);
    return v;
}

// The first 16 bytes of OpenSSL's HMAC-SHA-512 of msg under key.
std::string ossl_hmac16(const std::string& key, const std::string& msg) {
    unsigned char out[64];
    unsigned int n = 0;
    const bool ok = HMAC(EVP_sha512(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
                         msg.size(), out, &n) != nullptr &&
                    n == 64;
    return ok ? std::string(reinterpret_cast<char*>(out), 16) : std::string();
}

// True when zan-sign runs natively, so that POSIX file modes, links, devices and resource limits apply
// to it; not when a launcher (wine, for the Windows build) starts it.
bool native() {
    const char* launcher = std::getenv("ZAN_LAUNCHER");
    return !(launcher && *launcher);
}

#define SKIP_UNLESS_NATIVE() \
    if (!native()) GTEST_SKIP() << "POSIX file semantics of a native run"

// The reason that a message gives for a failed system call: strerror's text natively; on Windows the
// system's own text and its number, "<text> (Windows error <n>)", whose words are the system's (and
// Wine's differ from Windows'), so that expect_run keeps the number alone.
std::string reason(const char* posix, unsigned windows) {
    return native() ? posix : "Windows error " + std::to_string(windows);
}
std::string no_file() { return reason("No such file or directory", 2); }     // ERROR_FILE_NOT_FOUND
std::string no_folder() { return reason("No such file or directory", 3); }   // ERROR_PATH_NOT_FOUND
std::string exists_already() { return reason("File exists", 80); }           // ERROR_FILE_EXISTS

// Standard error with each Windows reason cut down to its number; the system's words must be there.
std::string numbers_only(const std::string& err) {
    static const std::regex windows_reason(R"(: [^:\n()]+ \((Windows error \d+)\))");
    return native() ? err : std::regex_replace(err, windows_reason, ": $1");
}

void expect_run(const RunResult& r, int status, const std::string& out, const std::string& err) {
    EXPECT_EQ(status, r.status);
    EXPECT_EQ(out, r.out);
    EXPECT_EQ(err, numbers_only(r.err)) << r.err;
}

// Each test runs zan-sign in its own fresh folder, with relative paths, so that the messages are known.
class SignCli : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(scratch_.made());
        put("key", kSeedHex + "\n");
        chmod(path("key").c_str(), 0600);   // as keygen makes it: no warning about its mode
    }

    // A run that does not end within timeout_ms is killed and reported with status -1.
    RunResult run(const std::vector<std::string>& args, int timeout_ms = 20000) {
        std::vector<std::string> argv = {program_under_test("ZAN_SIGN_EXE", ZAN_SIGN_EXE)};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, dir_.c_str(), timeout_ms);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    void put(const std::string& name, const std::string& bytes) {
        std::ofstream(path(name), std::ios::binary | std::ios::trunc) << bytes;
    }
    bool exists(const std::string& name) const {
        struct stat st;
        return lstat(path(name).c_str(), &st) == 0;
    }
    std::string get(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    unsigned mode(const std::string& name) const {
        struct stat st;
        return stat(path(name).c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0u;
    }
    // A command that makes a key file, given a path that exists: it refuses, and the file stays as it
    // was; a link, even one that leads nowhere, is an existing path: its target is not made.
    void expect_existing_path_kept(const std::string& command) {
        put("old", "precious bytes\n");
        chmod(path("old").c_str(), 0644);
        expect_run(run({command, "old"}), 1, "",
                   "zan-sign: old: " + exists_already() + " (an existing key is never overwritten)\n");
        EXPECT_EQ("precious bytes\n", get("old"));
        if (!native()) return;
        EXPECT_EQ(0644u, mode("old"));
        ASSERT_EQ(0, symlink("target", path("link").c_str()));
        expect_run(run({command, "link"}), 1, "",
                   "zan-sign: link: " + exists_already() + " (an existing key is never overwritten)\n");
        EXPECT_FALSE(exists("target"));
    }
    // The names in the folder, so that a test sees a left-over file.
    std::set<std::string> names() const {
        std::set<std::string> n;
        for (const auto& e : fs::directory_iterator(dir_)) n.insert(e.path().filename().string());
        return n;
    }

    ScratchDir scratch_{"zan-sign-cli"};
    std::string dir_ = scratch_.path();
};

// Every other command line says what is wrong in one line, then shows the usage; nothing is made.
TEST_F(SignCli, UsageForEveryOtherCommandLine) {
    const struct {
        std::vector<std::string> args;
        std::string why;
    } lines[] = {
        {{}, "no command given"},
        {{"keygen"}, "keygen wants 1 argument: <secret-key-file>"},
        {{"Keygen", "k2"}, "unknown command \"Keygen\""},
        {{"KEYGEN", "k2"}, "unknown command \"KEYGEN\""},
        {{"public", "key", "key"}, "public wants 1 argument: <secret-key-file>"},
        {{"sign", "key", "m"}, "sign wants 3 arguments: <secret-key-file> <manifest> <signed-manifest>"},
        {{"sign", "key", "m", "out", "extra"},
         "sign wants 3 arguments: <secret-key-file> <manifest> <signed-manifest>"},
        {{"verify", kPublicHex}, "verify wants 2 arguments: <public-hex> <file>"},
        {{"verify", kPublicHex, "f", "g"}, "verify wants 2 arguments: <public-hex> <file>"},
        {{"keygen", "k2", "k3"}, "keygen wants 1 argument: <secret-key-file>"},
        {{"help"}, "unknown command \"help\""},
        {{"-help"}, "unknown command \"-help\""},
        {{"--help", "key"}, "--help takes no arguments"},
        {{"-h", "key"}, "-h takes no arguments"},
        {{"--version", "key"}, "--version takes no arguments"},
        {{"public"}, "public wants 1 argument: <secret-key-file>"},
        {{""}, "unknown command \"\""},
        {{"ticket-key"}, "ticket-key wants 1 argument: <ticket-key-file>"},
        {{"ticket-key", "tk", "tk2"}, "ticket-key wants 1 argument: <ticket-key-file>"},
        {{"ticket", "tk", "player", "7"}, "ticket wants 4 arguments: <ticket-key-file> <player-id> <build> <seconds>"},
        {{"ticket", "tk", "player", "7", "60", "x"},
         "ticket wants 4 arguments: <ticket-key-file> <player-id> <build> <seconds>"},
        {{"tickets", "tk"}, "unknown command \"tickets\""},
    };
    for (const auto& line : lines) {
        std::string shown;
        for (const auto& a : line.args) shown += a + " ";
        SCOPED_TRACE("zan-sign " + shown);
        expect_run(run(line.args), 2, "", "zan-sign: " + line.why + "\n" + kUsage);
    }
    EXPECT_EQ(std::set<std::string>{"key"}, names()) << "no file was made";
}

// One row per message of the program: the files in the folder beforehand, the command, the outcome.
struct Row {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> args;
    int status;
    std::string out, err;
};

TEST_F(SignCli, MessagesAndExitCodes) {
    const std::string good = signed_by_openssl(kBody);
    const std::string kNoPlayer = "zan-sign: not a player id (1 to 24 bytes)\n";
    const std::string kNoBuild = "zan-sign: not a build (a whole number from 0 to 18446744073709551615)\n";
    const std::string kNoLife =
        "zan-sign: not a ticket's life (a whole number of seconds from 1 to 315360000, ten years)\n";
    const Row rows[] = {
        {"public: key file missing", {}, {"public", "nokey"}, 1, "", "zan-sign: nokey: " + no_file() + "\n"},
        {"public: key file of 200 bytes",
         {{"big", kSeedHex + "\n" + std::string(135, '#')}},
         {"public", "big"},
         1,
         "",
         "zan-sign: big: larger than 199 bytes\n"},
        {"public: no key",
         {{"bad", "hello\n"}},
         {"public", "bad"},
         1,
         "",
         "zan-sign: bad: not a secret key (64 hex digits)\n"},
        {"public: prints the key", {}, {"public", "key"}, 0, kPublicHex + "\n", ""},
        {"keygen: folder missing",
         {},
         {"keygen", "nodir/k"},
         1,
         "",
         "zan-sign: nodir/k: " + no_folder() + " (an existing key is never overwritten)\n"},
        {"sign: key missing, manifest not read",
         {},
         {"sign", "nokey", "nomanifest", "out"},
         1,
         "",
         "zan-sign: nokey: " + no_file() + "\n"},
        {"sign: bad key",
         {{"bad", kSeedHex.substr(1) + "\n"}, {"m", kBody}},
         {"sign", "bad", "m", "out"},
         1,
         "",
         "zan-sign: bad: not a secret key (64 hex digits)\n"},
        {"sign: manifest missing",
         {},
         {"sign", "key", "nomanifest", "out"},
         1,
         "",
         "zan-sign: nomanifest: " + no_file() + "\n"},
        {"sign: manifest of 961 bytes",
         {{"m", body_of(961)}},
         {"sign", "key", "m", "out"},
         1,
         "",
         "zan-sign: m: larger than 960 bytes\n"},
        {"sign: empty manifest",
         {{"m", ""}},
         {"sign", "key", "m", "out"},
         1,
         "",
         "zan-sign: m: empty, or its last line has no newline\n"},
        {"sign: no final newline",
         {{"m", "a=1\nb=2"}},
         {"sign", "key", "m", "out"},
         1,
         "",
         "zan-sign: m: empty, or its last line has no newline\n"},
        {"sign: ends with a carriage return",
         {{"m", "a=1\r"}},
         {"sign", "key", "m", "out"},
         1,
         "",
         "zan-sign: m: empty, or its last line has no newline\n"},
        {"sign: first line is a signature line",
         {{"m", good.substr(kBody.size())}},
         {"sign", "key", "m", "out"},
         1,
         "",
         "zan-sign: m: empty, or its last line has no newline\n"},
        {"sign: output folder missing",
         {{"m", kBody}},
         {"sign", "key", "m", "nodir/out"},
         1,
         "",
         "zan-sign: nodir/out: cannot write: " + no_folder() + "\n"},
        {"sign: output is a folder",
         {{"m", kBody}},
         {"sign", "key", "m", "."},
         1,
         "",
         "zan-sign: .: not a regular file\n"},
        {"sign: output is a full device",
         {{"m", kBody}},
         {"sign", "key", "m", "/dev/full"},
         1,
         "",
         "zan-sign: /dev/full: cannot write: No space left on device\n"},
        {"sign: output to a device that takes it", {{"m", kBody}}, {"sign", "key", "m", "/dev/null"}, 0, "", ""},
        {"verify: 63 digits",
         {{"f", good}},
         {"verify", kPublicHex.substr(1), "f"},
         2,
         "",
         "zan-sign: not a public key (64 hex digits)\n"},
        {"verify: 65 digits",
         {{"f", good}},
         {"verify", kPublicHex + "0", "f"},
         2,
         "",
         "zan-sign: not a public key (64 hex digits)\n"},
        {"verify: not hex",
         {{"f", good}},
         {"verify", "x" + kPublicHex.substr(1), "f"},
         2,
         "",
         "zan-sign: not a public key (64 hex digits)\n"},
        {"verify: file missing", {}, {"verify", kPublicHex, "nofile"}, 2, "", "zan-sign: nofile: " + no_file() + "\n"},
        {"verify: file of 1101 bytes",
         {{"f", good + std::string(1101 - good.size(), 'x')}},
         {"verify", kPublicHex, "f"},
         2,
         "",
         "zan-sign: f: larger than 1100 bytes\n"},
        {"verify: good", {{"f", good}}, {"verify", kPublicHex, "f"}, 0, "zan-sign: f: good signature\n", ""},
        {"ticket-key: folder missing",
         {},
         {"ticket-key", "nodir/tk"},
         1,
         "",
         "zan-sign: nodir/tk: " + no_folder() + " (an existing key is never overwritten)\n"},
        {"ticket: empty player id", {{"tk", kTicketKey}}, {"ticket", "tk", "", "7", "60"}, 2, "", kNoPlayer},
        {"ticket: 25 bytes of UTF-8 in 13 characters",
         {{"tk", kTicketKey}},
         {"ticket", "tk", kTwelveAcute + "x", "7", "60"},
         2,
         "",
         kNoPlayer},
        {"ticket: 25-byte player id",
         {{"tk", kTicketKey}},
         {"ticket", "tk", std::string(25, 'p'), "7", "60"},
         2,
         "",
         kNoPlayer},
        {"ticket: build 2^64",
         {{"tk", kTicketKey}},
         {"ticket", "tk", "p", "18446744073709551616", "60"},
         2,
         "",
         kNoBuild},
        {"ticket: negative build", {{"tk", kTicketKey}}, {"ticket", "tk", "p", "-1", "60"}, 2, "", kNoBuild},
        {"ticket: build in hex", {{"tk", kTicketKey}}, {"ticket", "tk", "p", "0x10", "60"}, 2, "", kNoBuild},
        {"ticket: empty build", {{"tk", kTicketKey}}, {"ticket", "tk", "p", "", "60"}, 2, "", kNoBuild},
        {"ticket: 0 seconds", {{"tk", kTicketKey}}, {"ticket", "tk", "p", "7", "0"}, 2, "", kNoLife},
        {"ticket: ten years and a second",
         {{"tk", kTicketKey}},
         {"ticket", "tk", "p", "7", "315360001"},
         2,
         "",
         kNoLife},
        {"ticket: seconds with a unit", {{"tk", kTicketKey}}, {"ticket", "tk", "p", "7", "60s"}, 2, "", kNoLife},
        {"ticket: arguments before the key file", {}, {"ticket", "notk", "p", "7", "0"}, 2, "", kNoLife},
        {"ticket: key file missing",
         {},
         {"ticket", "notk", "p", "7", "60"},
         1,
         "",
         "zan-sign: notk: " + no_file() + "\n"},
        {"ticket: a secret-key file",
         {},
         {"ticket", "key", "p", "7", "60"},
         1,
         "",
         std::string("zan-sign: key: ") + kNotTicketKey},
        {"ticket: key id 0",
         {{"tk", "00000000 " + kTicketSecretHex + "\n"}},
         {"ticket", "tk", "p", "7", "60"},
         1,
         "",
         std::string("zan-sign: tk: ") + kNotTicketKey},
        {"ticket: 63 digits of secret",
         {{"tk", kTicketIdHex + " " + kTicketSecretHex.substr(1) + "\n"}},
         {"ticket", "tk", "p", "7", "60"},
         1,
         "",
         std::string("zan-sign: tk: ") + kNotTicketKey},
        {"ticket: key file of 257 bytes",
         {{"tk", kTicketKey + std::string(257 - kTicketKey.size(), '\n')}},
         {"ticket", "tk", "p", "7", "60"},
         1,
         "",
         "zan-sign: tk: larger than 256 bytes\n"},
        {"ticket: uppercase digits",
         {{"tk", "1F2E3D4C " + kTicketSecretHex + "\n"}},
         {"ticket", "tk", "p", "7", "60"},
         1,
         "",
         std::string("zan-sign: tk: ") + kNotTicketKey},
        {"verify: bad", {{"f", kBody}}, {"verify", kPublicHex, "f"}, 1, "zan-sign: f: BAD signature\n", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (!native() && row.args.back().rfind("/dev/", 0) == 0) continue;
        for (const auto& [name, bytes] : row.files) put(name, bytes);
        expect_run(run(row.args), row.status, row.out, row.err);
        EXPECT_FALSE(exists("out")) << "a refused sign writes nothing";
        for (const auto& f : row.files) fs::remove(path(f.first));
    }
    EXPECT_EQ(kSeedHex + "\n", get("key"));
}

TEST_F(SignCli, KeygenWritesANewKeyFileAndPrintsItsPublicKey) {
    RunResult r = run({"keygen", "k2"});
    ASSERT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    std::string file = get("k2");
    ASSERT_EQ(65u, file.size());
    EXPECT_EQ('\n', file[64]);
    std::string digits = file.substr(0, 64);
    EXPECT_EQ(std::string::npos, digits.find_first_not_of("0123456789abcdef")) << digits;
    if (native()) {
        EXPECT_EQ(0600u, mode("k2"));
    }
    // The printed key is the seed's, by the reference; the seed itself is never printed.
    EXPECT_EQ(to_hex(ossl_public(from_hex(digits))) + "\n", r.out);
    EXPECT_EQ(std::string::npos, r.out.find(digits));
    expect_run(run({"public", "k2"}), 0, r.out, "");

    // A second key is another key.
    ASSERT_EQ(0, run({"keygen", "k3"}).status);
    EXPECT_NE(digits, get("k3").substr(0, 64));
}

TEST_F(SignCli, KeygenNeverTouchesAnExistingPath) { expect_existing_path_kept("keygen"); }

TEST_F(SignCli, TicketKeyWritesANewOwnerOnlyKeyFileAndPrintsNothing) {
    expect_run(run({"ticket-key", "tk"}), 0, "", "");
    const std::string file = get("tk");
    ASSERT_EQ(74u, file.size());
    EXPECT_EQ(' ', file[8]);
    EXPECT_EQ('\n', file[73]);
    const std::string digits = file.substr(0, 8) + file.substr(9, 64);
    EXPECT_EQ(std::string::npos, digits.find_first_not_of("0123456789abcdef")) << file;
    EXPECT_NE("00000000", file.substr(0, 8));
    if (native()) {
        EXPECT_EQ(0600u, mode("tk"));
    }
    // The file serves at once; a second key is another key.
    EXPECT_EQ(0, run({"ticket", "tk", "p", "1", "60"}).status);
    ASSERT_EQ(0, run({"ticket-key", "tk2"}).status);
    EXPECT_NE(file.substr(9, 64), get("tk2").substr(9, 64));
    EXPECT_NE(file.substr(0, 8), get("tk2").substr(0, 8));

    // An existing path, its own key file or a link that leads nowhere included, is never opened.
    expect_run(run({"ticket-key", "tk"}), 1, "",
               "zan-sign: tk: " + exists_already() + " (an existing key is never overwritten)\n");
    EXPECT_EQ(file, get("tk"));
    expect_existing_path_kept("ticket-key");
}

// Each ticket's fields at their offsets, its expiry the run's wall clock plus the life, and its MAC
// OpenSSL's HMAC-SHA-512 under the secret over bytes 0..35, build_lo (u32) and build_hi (u64).
TEST_F(SignCli, TicketsCarryTheHmacSha512OfTheirFieldsAndBuild) {
    put("tk", kTicketKey);
    chmod(path("tk").c_str(), 0600);
    const std::string secret = from_hex(kTicketSecretHex);
    const struct {
        std::string player;
        uint64_t build;
        const char* build_text;
        uint64_t seconds;
    } cases[] = {
        {"alice", 7, "7", 3600},
        {"alice", 8, "8", 3600},
        {std::string(24, 'z'), 0, "0", 1},
        {"studio:account/0042", (uint64_t(1) << 32) + 5, "4294967301", 315360000},
        {"\xc3\xa9", UINT64_MAX, "18446744073709551615", 86400},
        {"\xd0\xb8\xd0\xb3\xd1\x80\xd0\xbe\xd0\xba-\xe9\x8d\xb5", 3, "3", 60},   // a word in Cyrillic and one in CJK
        {kTwelveAcute, 4, "4", 60},                                              // 24 bytes of UTF-8 in 12 characters
    };
    // The wall clock as zan-sign reads it: time() may take a coarser clock that lags it by a tick,
    // and a ticket made just after a second began then seemed to expire a second late.
    const auto unix_seconds = [] {
        return uint64_t(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
    };
    std::set<std::string> macs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.player + " build " + c.build_text);
        const uint64_t before = unix_seconds();
        const RunResult r = run({"ticket", "tk", c.player, c.build_text, std::to_string(c.seconds)});
        const uint64_t after = unix_seconds();
        ASSERT_EQ(0, r.status) << r.err;
        EXPECT_EQ("", r.err);
        ASSERT_EQ(105u, r.out.size());
        ASSERT_EQ('\n', r.out.back());
        const std::string hex = r.out.substr(0, 104);
        ASSERT_EQ(std::string::npos, hex.find_first_not_of("0123456789abcdef")) << hex;
        const std::string t = from_hex(hex);
        EXPECT_EQ(0x1f2e3d4cu, get_le(t, 0, 4));
        const uint64_t expires = get_le(t, 4, 8);
        EXPECT_LE(before + c.seconds, expires);
        EXPECT_GE(after + c.seconds, expires);
        std::string player = c.player;
        player.resize(24, '\0');
        EXPECT_EQ(to_hex(player), to_hex(t.substr(12, 24)));
        const std::string mac =
            ossl_hmac16(secret, t.substr(0, 36) + le(c.build & 0xffffffff, 4) + le(c.build >> 32, 8));
        EXPECT_EQ(to_hex(mac), to_hex(t.substr(36, 16)));
        macs.insert(t.substr(36, 16));
    }
    EXPECT_EQ(std::size(cases), macs.size()) << "builds 7 and 8 give different MACs";
}

// Paths in other scripts than the ANSI code page's, as an operator types them: each command takes
// them whole, makes and reads the files of those very names, and its messages give them back as they
// came (UTF-8).
TEST_F(SignCli, PathsInAnyScriptComeThroughWhole) {
    const std::string key = "cl\xc3\xa9-\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87-\xe9\x8d\xb5";   // clé-ключ-鍵
    const std::string manifest = "manifeste-\xc3\xa9t\xc3\xa9";                           // manifeste-été
    const std::string out = "\xd0\xbf\xd0\xbe\xd0\xb4-\xe7\xad\xbe\xe5\x90\x8d";          // под-签名
    const std::string tickets =
        "\xce\xb5\xce\xb9\xcf\x83\xce\xb9\xcf\x84\xce\xae\xcf\x81\xce\xb9\xce\xb1";   // εισιτήρια
    const RunResult made = run({"keygen", key});
    ASSERT_EQ(0, made.status) << made.err;
    EXPECT_EQ(65u, get(key).size()) << "the key file has the name given";
    expect_run(run({"public", key}), 0, made.out, "");
    expect_run(run({"keygen", key}), 1, "",
               "zan-sign: " + key + ": " + exists_already() + " (an existing key is never overwritten)\n");
    put(manifest, kBody);
    expect_run(run({"sign", key, manifest, out}), 0, "", "");
    EXPECT_EQ(kBody, get(out).substr(0, kBody.size()));
    const std::string pub = made.out.substr(0, 64);
    expect_run(run({"verify", pub, out}), 0, "zan-sign: " + out + ": good signature\n", "");
    expect_run(run({"verify", pub, out + "-"}), 2, "", "zan-sign: " + out + "-: " + no_file() + "\n");
    expect_run(run({"ticket-key", tickets}), 0, "", "");
    EXPECT_EQ(74u, get(tickets).size());
    EXPECT_EQ(0, run({"ticket", tickets, "p", "1", "60"}).status);
    EXPECT_EQ((std::set<std::string>{"key", key, manifest, out, tickets}), names()) << "no other names";
}

TEST_F(SignCli, SignAppendsTheSignatureLineOfTheBody) {
    put("m", kBody);
    expect_run(run({"sign", "key", "m", "out"}), 0, "", "");
    std::string out = get("out");
    // Ed25519 is deterministic, so the reference gives the very same bytes.
    EXPECT_EQ(signed_by_openssl(kBody), out);
    ASSERT_EQ(kBody.size() + 139, out.size());
    EXPECT_TRUE(ossl_verify(ossl_public(kSeed), from_hex(out.substr(kBody.size() + 10, 128)), kBody));
    expect_run(run({"verify", kPublicHex, "out"}), 0, "zan-sign: out: good signature\n", "");
    EXPECT_EQ(kBody, get("m")) << "the input is not changed";
    EXPECT_EQ((std::set<std::string>{"key", "m", "out"}), names()) << "no file is left behind";
}

TEST_F(SignCli, SignTakesExactly960Bytes) {
    put("m", body_of(960));
    expect_run(run({"sign", "key", "m", "out"}), 0, "", "");
    EXPECT_EQ(signed_by_openssl(body_of(960)), get("out"));
    EXPECT_EQ(1099u, get("out").size());
    expect_run(run({"verify", kPublicHex, "out"}), 0, "zan-sign: out: good signature\n", "");
}

TEST_F(SignCli, ReSigningDropsTheOldLineAndGivesTheSameBytes) {
    // Input whose third line is a signature line: the body is the first two lines; the rest goes.
    put("m", "a=1\nb=2\nsignature 00\nc=3\n");
    expect_run(run({"sign", "key", "m", "once"}), 0, "", "");
    EXPECT_EQ(signed_by_openssl("a=1\nb=2\n"), get("once"));

    expect_run(run({"sign", "key", "once", "twice"}), 0, "", "");
    EXPECT_EQ(get("once"), get("twice"));

    // The output may be the input: it is replaced by its re-signed form.
    put("inplace", signed_by_openssl(kBody) + "signature ffff\ntrailer\n");
    expect_run(run({"sign", "key", "inplace", "inplace"}), 0, "", "");
    EXPECT_EQ(signed_by_openssl(kBody), get("inplace"));
    expect_run(run({"sign", "key", "inplace", "./inplace"}), 0, "", "");
    EXPECT_EQ(signed_by_openssl(kBody), get("inplace"));
}

TEST_F(SignCli, SignNeverWritesOverTheKeyFile) {
    put("m", kBody);
    fs::create_directory(path("sub"));
    std::vector<std::string> outs = {"key", "./key", "sub/../key", dir_ + "/key"};
    if (native()) {
        ASSERT_EQ(0, symlink("key", path("keylink").c_str()));
        ASSERT_EQ(0, link(path("key").c_str(), path("keyhard").c_str()));
        outs.insert(outs.end(), {"keylink", "keyhard"});
    }
    for (const std::string& out : outs) {
        SCOPED_TRACE(out);
        expect_run(run({"sign", "key", "m", out}), 1, "",
                   "zan-sign: " + out + ": is the secret-key file; it is never overwritten\n");
        EXPECT_EQ(kSeedHex + "\n", get("key"));
    }
    if (!native()) return;
    // Also when the key is named through the link and the output is the file itself.
    expect_run(run({"sign", "keylink", "m", "key"}), 1, "",
               "zan-sign: key: is the secret-key file; it is never overwritten\n");
    EXPECT_EQ(kSeedHex + "\n", get("key"));
    EXPECT_TRUE(fs::is_symlink(path("keylink")));
}

// Runs with the size of any file the child writes limited to limit bytes; the limit's signal is
// ignored, so an over-long write falls short or fails with EFBIG as a full disk would.
RunResult run_with_file_limit(rlim_t limit, const std::function<RunResult()>& run) {
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit small = old;
    small.rlim_cur = limit;
    void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &small);
    RunResult r = run();
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    return r;
}

TEST_F(SignCli, AFailedWriteLeavesTheOldOutputAsItWas) {
    SKIP_UNLESS_NATIVE();
    const std::string body = body_of(800);   // 939 bytes signed: more than the limit below
    put("m", body);
    put("out", "the old signed manifest\n");
    chmod(path("out").c_str(), 0640);
    RunResult r = run_with_file_limit(512, [&] { return run({"sign", "key", "m", "out"}); });
    expect_run(r, 1, "", "zan-sign: out: cannot write: File too large\n");
    EXPECT_EQ("the old signed manifest\n", get("out"));
    EXPECT_EQ(0640u, mode("out"));
    EXPECT_EQ((std::set<std::string>{"key", "m", "out"}), names()) << "the new file is removed";

    // The same input, once the limit is gone, replaces it.
    expect_run(run({"sign", "key", "m", "out"}), 0, "", "");
    EXPECT_EQ(signed_by_openssl(body), get("out"));
}

TEST_F(SignCli, KeygenReportsAShortWrite) {
    SKIP_UNLESS_NATIVE();
    RunResult r = run_with_file_limit(10, [&] { return run({"keygen", "k2"}); });
    expect_run(r, 1, "", "zan-sign: k2: cannot write: File too large\n");
    // The file that was made stays, and blocks a second keygen until the operator removes it.
    EXPECT_TRUE(exists("k2"));
    EXPECT_EQ(1, run({"keygen", "k2"}).status);
}

TEST_F(SignCli, ALinkAsOutputStaysALink) {
    SKIP_UNLESS_NATIVE();
    put("m", kBody);
    fs::create_directory(path("real"));
    put("real/signed", "old\n");
    ASSERT_EQ(0, symlink("real/signed", path("out").c_str()));
    ASSERT_EQ(0, symlink("out", path("out2").c_str()));   // a chain of two links
    expect_run(run({"sign", "key", "m", "out2"}), 0, "", "");
    EXPECT_TRUE(fs::is_symlink(path("out")));
    EXPECT_TRUE(fs::is_symlink(path("out2")));
    EXPECT_EQ("real/signed", fs::read_symlink(path("out")).string());
    EXPECT_EQ(signed_by_openssl(kBody), get("real/signed"));
    EXPECT_EQ(std::set<std::string>{"signed"}, [&] {
        std::set<std::string> n;
        for (const auto& e : fs::directory_iterator(path("real"))) n.insert(e.path().filename().string());
        return n;
    }());

    // A link that leads to no file yet: the file is made where it points.
    ASSERT_EQ(0, symlink("real/new", path("dangling").c_str()));
    expect_run(run({"sign", "key", "m", "dangling"}), 0, "", "");
    EXPECT_TRUE(fs::is_symlink(path("dangling")));
    EXPECT_EQ(signed_by_openssl(kBody), get("real/new"));
}

TEST_F(SignCli, ANewOutputGetsThePermissionsOfAPlainCreateAnOldOneKeepsItsOwn) {
    SKIP_UNLESS_NATIVE();
    put("m", kBody);
    mode_t saved = umask(027);
    RunResult fresh = run({"sign", "key", "m", "new"});
    umask(saved);
    ASSERT_EQ(0, fresh.status);
    EXPECT_EQ(0640u, mode("new"));

    // Whatever the umask, a replaced file keeps the bits its owner gave it.
    saved = umask(077);
    for (unsigned bits : {0600u, 0640u, 0644u, 0664u, 0604u}) {
        SCOPED_TRACE(bits);
        put("old", "x\n");
        chmod(path("old").c_str(), bits);
        expect_run(run({"sign", "key", "m", "old"}), 0, "", "");
        EXPECT_EQ(signed_by_openssl(kBody), get("old"));
        EXPECT_EQ(bits, mode("old"));
    }
    umask(saved);

    // 0640 means little with another group: the owner and group stay too, where the user may set
    // them (root may give a file to anyone).
    if (geteuid() != 0) return;
    put("theirs", "x\n");
    ASSERT_EQ(0, chown(path("theirs").c_str(), 65534, 65534));
    chmod(path("theirs").c_str(), 0640);
    expect_run(run({"sign", "key", "m", "theirs"}), 0, "", "");
    struct stat st;
    ASSERT_EQ(0, stat(path("theirs").c_str(), &st));
    EXPECT_EQ(65534u, st.st_uid);
    EXPECT_EQ(65534u, st.st_gid);
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ(signed_by_openssl(kBody), get("theirs"));
}

// The account the program runs as when the test runs as root, who may write into any folder: the
// program is started through setpriv as nobody, so that a folder's permissions bind it.
const char kNobody[] = "65534";

TEST_F(SignCli, AFolderWithoutRoomForANewFileIsWrittenInPlace) {
    SKIP_UNLESS_NATIVE();
    const bool root = geteuid() == 0;
    if (root && access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "running as root needs setpriv";
    fs::create_directory(path("ro"));
    put("m", kBody);
    put("ro/out", "the old signed manifest\n");
    chmod(path("ro/out").c_str(), 0646);   // others (nobody) may write the file itself
    chmod(path("m").c_str(), 0644);
    chmod(path("key").c_str(), 0644);
    chmod(dir_.c_str(), 0755);
    chmod(path("ro").c_str(), 0555);   // but nobody may make a file in its folder
    std::vector<std::string> argv = {program_under_test("ZAN_SIGN_EXE", ZAN_SIGN_EXE), "sign", "key", "m", "ro/out"};
    if (root) argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid", kNobody, "--regid", kNobody, "--clear-groups"});
    RunResult r = run_program(argv, dir_.c_str());
    chmod(path("ro").c_str(), 0755);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.out);
    EXPECT_EQ("zan-sign: key: other users can read this secret-key file; make it private to its owner: chmod 600 key\n",
              r.err);
    EXPECT_EQ(signed_by_openssl(kBody), get("ro/out"));
    EXPECT_EQ(0646u, mode("ro/out"));
    EXPECT_EQ(std::set<std::string>{"out"}, [&] {
        std::set<std::string> n;
        for (const auto& e : fs::directory_iterator(path("ro"))) n.insert(e.path().filename().string());
        return n;
    }());

    // A file that may not be written either stays as it was.
    put("ro/out", "the old signed manifest\n");
    chmod(path("ro/out").c_str(), 0644);
    chmod(path("ro").c_str(), 0555);
    r = run_program(argv, dir_.c_str());
    chmod(path("ro").c_str(), 0755);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("zan-sign: ro/out: cannot write: Permission denied\n")) << r.err;
    EXPECT_EQ("the old signed manifest\n", get("ro/out"));
}

TEST_F(SignCli, HelpAndVersionGoToStandardOutput) {
    expect_run(run({"--help"}), 0, kUsage, "");
    expect_run(run({"-h"}), 0, kUsage, "");
    expect_run(run({"--version"}), 0, std::string("zan-sign ") + ZAN_VERSION + "\n", "");
}

TEST_F(SignCli, APathThatIsNoRegularFileIsRefusedWithoutWaiting) {
    // A pipe with nobody at its other end blocks whoever opens it in the ordinary way; the program
    // must look before it opens, and say so in one line. Each run has a few seconds to finish.
    put("m", kBody);
    put("f", signed_by_openssl(kBody));
    fs::create_directory(path("folder"));
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    std::vector<Case> cases = {
        {"key is a folder", {"public", "folder"}, 1, "zan-sign: folder: not a regular file\n"},
        {"manifest is a folder", {"sign", "key", "folder", "out"}, 1, "zan-sign: folder: not a regular file\n"},
        {"verify input is a folder", {"verify", kPublicHex, "folder"}, 2, "zan-sign: folder: not a regular file\n"},
    };
    if (native()) {
        ASSERT_EQ(0, mkfifo(path("fifo").c_str(), 0600));
        std::vector<Case> posix = {
            {"key is a pipe", {"public", "fifo"}, 1, "zan-sign: fifo: not a regular file\n"},
            {"sign's key is a pipe", {"sign", "fifo", "m", "out"}, 1, "zan-sign: fifo: not a regular file\n"},
            {"manifest is a pipe", {"sign", "key", "fifo", "out"}, 1, "zan-sign: fifo: not a regular file\n"},
            {"verify input is a pipe", {"verify", kPublicHex, "fifo"}, 2, "zan-sign: fifo: not a regular file\n"},
            {"output is a pipe", {"sign", "key", "m", "fifo"}, 1, "zan-sign: fifo: not a regular file\n"},
            {"key is a device", {"public", "/dev/zero"}, 1, "zan-sign: /dev/zero: not a regular file\n"},
            {"manifest is a device",
             {"sign", "key", "/dev/null", "out"},
             1,
             "zan-sign: /dev/null: not a regular file\n"},
            {"verify input is a device",
             {"verify", kPublicHex, "/dev/zero"},
             2,
             "zan-sign: /dev/zero: not a regular file\n"},
        };
        cases.insert(cases.end(), posix.begin(), posix.end());
    } else {
        std::vector<Case> windows = {
            {"key is a device", {"public", "NUL"}, 1, "zan-sign: NUL: not a regular file\n"},
            {"manifest is a device", {"sign", "key", "NUL", "out"}, 1, "zan-sign: NUL: not a regular file\n"},
            {"verify input is a device", {"verify", kPublicHex, "NUL"}, 2, "zan-sign: NUL: not a regular file\n"},
        };
        cases.insert(cases.end(), windows.begin(), windows.end());
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_run(run(c.args, 5000), c.status, "", c.err);
        EXPECT_FALSE(exists("out"));
    }
}

TEST_F(SignCli, AKeyThatOthersCanReadIsNamedInOneWarning) {
    // Under Wine the file's mode becomes its access list, which the Windows build reads; Wine gives
    // the group's bits no entry of their own.
    put("m", kBody);
    // The warning names the command that mends it: chmod natively, icacls for the Windows build.
    const std::string warning =
        "zan-sign: key: other users can read this secret-key file; make it private to its owner: " +
        std::string(native() ? "chmod 600 key" : "icacls key /inheritance:r /grant:r %USERNAME%:F") + "\n";
    struct Case {
        unsigned bits;
        bool warned, warned_under_wine;
    };
    for (const Case c :
         {Case{0600, false, false}, Case{0400, false, false}, Case{0700, false, false}, Case{0620, false, false},
          Case{0640, true, false}, Case{0604, true, true}, Case{0644, true, true}}) {
        SCOPED_TRACE(c.bits);
        chmod(path("key").c_str(), c.bits);
        const std::string err = (native() ? c.warned : c.warned_under_wine) ? warning : "";
        expect_run(run({"public", "key"}), 0, kPublicHex + "\n", err);
        expect_run(run({"sign", "key", "m", "out"}), 0, "", err);
        EXPECT_EQ(signed_by_openssl(kBody), get("out"));
    }
}

TEST_F(SignCli, ALongPathKeepsItsWholeDiagnostic) {
    SKIP_UNLESS_NATIVE();
    // Longer than any path the system takes, and than any fixed line the program might format into.
    std::string deep;
    while (deep.size() < 20000) deep += "./";
    deep += "absent";
    put("m", kBody);
    expect_run(run({"public", deep}), 1, "", "zan-sign: " + deep + ": File name too long\n");
    expect_run(run({"verify", kPublicHex, deep}), 2, "", "zan-sign: " + deep + ": File name too long\n");
    expect_run(run({"keygen", deep}), 1, "",
               "zan-sign: " + deep + ": File name too long (an existing key is never overwritten)\n");
    expect_run(run({"sign", "key", "m", deep}), 1, "", "zan-sign: " + deep + ": cannot write: File name too long\n");
}

struct VerifyCase {
    const char* what;
    std::string file;
    std::string key;
    int status;
};

TEST_F(SignCli, VerifyVerdicts) {
    const std::string sig = to_hex(ossl_sign(kSeed, kBody));
    const std::string line = "signature " + sig;
    std::string changed = kBody;
    changed[5] ^= 1;
    std::string no_point = "02" + std::string(62, '0');
    const std::string big_body = body_of(1100 - 139);
    const VerifyCase cases[] = {
        {"lowercase key", kBody + line + "\n", kPublicHex, 0},
        {"uppercase key", kBody + line + "\n", upper(kPublicHex), 0},
        {"key followed by a line feed", kBody + line + "\n", kPublicHex + "\n", 0},
        {"uppercase signature digits", kBody + "signature " + upper(sig) + "\n", kPublicHex, 0},
        {"CR LF after the digits", kBody + line + "\r\n", kPublicHex, 0},
        {"end of file after the digits", kBody + line, kPublicHex, 0},
        {"zero byte after the digits", kBody + line + std::string(1, '\0') + "x", kPublicHex, 0},
        {"lines after the signature line", kBody + line + "\nsignature 00\nmore\n", kPublicHex, 0},
        {"1100 bytes", signed_by_openssl(big_body), kPublicHex, 0},
        {"no signature line", kBody, kPublicHex, 1},
        {"127 digits", kBody + line.substr(0, line.size() - 1) + "\n", kPublicHex, 1},
        {"129 digits", kBody + line + "0\n", kPublicHex, 1},
        {"space after the digits", kBody + line + " \n", kPublicHex, 1},
        {"one changed byte of the body", changed + line + "\n", kPublicHex, 1},
        {"line feed dropped from the body", kBody.substr(0, kBody.size() - 1) + line + "\n", kPublicHex, 1},
        {"other key", kBody + line + "\n", to_hex(ossl_public(std::string(32, '\x01'))), 1},
        {"key that is no point", kBody + line + "\n", no_point, 1},
        {"indented signature line", kBody + " " + line + "\n", kPublicHex, 1},
        {"first line a signature line: empty body", "signature " + to_hex(ossl_sign(kSeed, "")) + "\n", kPublicHex, 0},
    };
    ASSERT_EQ(1100u, signed_by_openssl(big_body).size());
    for (const VerifyCase& c : cases) {
        SCOPED_TRACE(c.what);
        put("f", c.file);
        const char* verdict = c.status == 0 ? "zan-sign: f: good signature\n" : "zan-sign: f: BAD signature\n";
        expect_run(run({"verify", c.key, "f"}), c.status, verdict, "");
    }
}

TEST_F(SignCli, ALostResultIsAFailure) {
    // A public key that never reached its file must not be reported as printed.
    SKIP_UNLESS_NATIVE();
    std::string exe = program_under_test("ZAN_SIGN_EXE", ZAN_SIGN_EXE);
    RunResult r = run_program({"/bin/sh", "-c", "exec \"$0\" public key >/dev/full", exe}, dir_.c_str());
    expect_run(r, 1, "", "zan-sign: standard output: cannot write\n");
}

}   // namespace
