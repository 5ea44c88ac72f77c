// zan-server and the files an operator gives it: start-up failures and their exit codes, the
// manifest handed out whole, replaced on disk and read again on a signal.
#include "server_blackbox.h"

namespace {

// Runs the server against files in a fresh folder, in two ways. A table of bad or early-ending
// command lines runs each to its exit and compares status, stdout and stderr whole, with this
// usage text as the expected output of help and part of some errors. The other tests keep a server
// running, ask for its manifest over UDP, and in two of them change the file underneath it. Those
// poll until the wanted bytes arrive, because a new file is noticed some time after the rename.
// Each running server is stopped at the end and its counts are checked.
const char kUsage[] =
    "usage: zan-server [options]\n"
    "  --listen <addr>:<port>   where to listen (default 127.0.0.1:7100; 0.0.0.0:7100 or [::]:7100 for\n"
    "                           every interface; port 0: any free one, printed)\n"
    "  --manifest <file>        a signed update manifest to hand out (zan-sign; at most 1218 bytes);\n"
    "                           read again when the file changes (and on SIGHUP)\n"
    "  --public-key <hex>       hand the manifest out only while its signature verifies with this key\n"
    "                           (64 hexadecimal digits, from zan-sign public); otherwise keep the last good one\n"
    "  --no-relay               no relay: games that cannot reach each other directly fail\n"
    "  --relay-rate <bytes/s>   the relay's limit per game (default 65536)\n"
    "  --max-waiting <n>        rooms and quick-match requests at once (default 256)\n"
    "  --max-pairs <n>          pairs at once, two games each (default 256)\n"
    "  --wait-timeout <s>       a waiting game silent that long is forgotten (default 10)\n"
    "  --pair-timeout <s>       a pair with no traffic that long is forgotten (default 30)\n"
    "  --max-sources <n>        sources (IPv4 addresses, IPv6 /64s) the limits below remember (default 65536)\n"
    "  --source-joins <n>       failed JOIN_ROOMs (no such room) a second from one source (default 5)\n"
    "  --source-waiting <n>     rooms and quick-match requests one source may hold at once (default 32)\n"
    "  --source-entries <n>     rooms and quick-match requests a second one source may start (default 10)\n"
    "  --source-pairs <n>       pairs one source may make a minute (default 30)\n"
    "  --source-pairs-held <n>  sides of pairs one source may hold at once (default 64)\n"
    "  --source-errors <n>      ERROR replies a second to one source (default 10)\n"
    "  --source-resumes <n>     sessions a second one source may try with RESUME_PAIR (default 10)\n"
    "  --source-quick-pairs <n> quick-match pairs a minute one source may be part of (default 3); past\n"
    "                           that its queued quick matches wait, skipped by the partner search;\n"
    "                           0 for any of these: no limit\n"
    "  --no-source-limits       none of the limits per source\n"
    "  --reply-budget <bytes/s> ERROR replies a second from the whole server, to all sources (default\n"
    "                           1000000; 0: no budget)\n"
    "  --cookies <when>         never, pressure (default: while a table is 90% full or the server drops\n"
    "                           for load) or always: when a request must prove its address with a cookie\n"
    "                           first\n"
    "  --ticket-key <file>      serve only requests with a studio ticket made with this key (zan-sign\n"
    "                           ticket-key); up to 8 of them, for rotation; read again on SIGHUP and\n"
    "                           when a file changes\n"
    "  --metrics <addr>:<port>  HTTP for monitors there: /metrics (Prometheus), /healthz (default off)\n"
    "  --instance <k>/<n>       instance k (0 to n-1) of a fleet of n (1 to 1024, default 0/1): opens\n"
    "                           rooms only with codes of its own share; --source-joins is divided by n\n"
    "  --drain <addr>:<port>    serve nothing: ask the server with that metrics listener to drain, and\n"
    "                           wait until it has exited (SIGUSR1 to a server's own process does the same)\n"
    "  --verbose                a line per event on stderr (addresses, names, codes)\n"
    "  --version                the program's name and version\n";
const char kListenWants[] = "zan-server: --listen wants <numeric addr>:<port> or [<IPv6>]:<port>\n";
const char kMetricsWants[] = "zan-server: --metrics wants <numeric addr>:<port> or [<IPv6>]:<port>\n";
// Begins the complaints about a rule that is not a plain number range: a budget of 0 or at least
// 1024, a cookie mode by name, at most 8 ticket keys.
const std::string kOutOfRange = "zan-server: a limit is out of range: ";
const std::string kWants = "zan-server: ";   // a number option's message begins with its name
// The warning at start for the test manifest of 1218 bytes, which carries no signature line.
const std::string kUnsignedM1218 =
    "zan-server: @/m1218: no signature line: every game will refuse this manifest (zan-sign sign adds one)\n";

// A fresh folder with manifest files of 0, 1218 and 1219 bytes, a zan-sign secret-key file, a folder
// and a FIFO; removed with all that a test wrote into it.
class ServerFiles : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests can rely on these files.
    void SetUp() override {
        ASSERT_TRUE(scratch_.made());
        manifest_.resize(1219);
        // The bytes run 5, 34, 63 and so on, modulo 256. As 29 is odd, 256 neighbours all differ,
        // so a copy shifted by a few bytes or with a piece missing does not compare equal.
        for (size_t i = 0; i < manifest_.size(); i++) manifest_[i] = uint8_t(i * 29 + 5);
        write("m0", Bytes());
        // 1218 bytes is the largest manifest accepted; m1219 is the same content with one byte
        // more, which puts it just over the limit.
        write("m1218", Bytes(manifest_.begin(), manifest_.begin() + 1218));
        write("m1219", manifest_);
        // 8 + 48 + 8 = 64 hexadecimal digits in mixed case and a line end, so the refusal of a
        // secret key is tried with capitals too.
        write("studio.key", text("c0ffee00" + std::string(48, '7') + "DEADBEEF\n"));
        // Ticket keys: two of one id, and one whose secret has a capital (its line named, its digits not).
        write("ticket-a.key", text("1f2e3d4c " + std::string(64, 'a') + "\n"));
        // The same id as ticket-a with another secret: the clash must be found by the id alone,
        // not by equal contents.
        write("ticket-b.key", text("1f2e3d4c " + std::string(64, 'b') + "\n"));
        write("ticket-bad.key", text("\n1f2e3d4c " + std::string(63, 'c') + "C\n"));
        // The secret has its full 64 digits (63 and one), so the capital is the one thing wrong
        // with it.
        write("ticket-capital.key", text("1f2e3d4c " + std::string(63, 'c') + "C\n"));
        ASSERT_EQ(0, mkdir(path("folder").c_str(), 0700));
        // Opening a FIFO for reading blocks while it has no writer, and none comes here: a server
        // that opened it plainly would hang instead of exiting.
        ASSERT_EQ(0, mkfifo(path("fifo").c_str(), 0600));
    }
    // Creates or truncates the file in the test's folder, in binary so that line ends stay as
    // given. The file is empty or partial for a moment, so a file that a running server watches is
    // changed by a rename instead. Must return void, as ASSERT_NE leaves it with a plain return.
    void write(const char* name, const Bytes& b) {
        FILE* f = std::fopen((dir_ + "/" + name).c_str(), "wb");
        ASSERT_NE(nullptr, f);
        // An empty vector may have a null data pointer, so nothing is written and the file stays
        // at 0 bytes.
        if (!b.empty()) std::fwrite(b.data(), 1, b.size(), f);
        std::fclose(f);
    }
    // Puts new bytes in place of the file `name` at once, as an operator's deploy does: a temporary
    // file beside it, renamed over it.
    void replace(const char* name, const Bytes& b) {
        // The temporary file lies in the same folder, hence on the same file system, where a
        // rename swaps the name in one step: a reader opens either the old file or the complete
        // new one.
        write("replacement.tmp", b);
        ASSERT_EQ(0, std::rename(path("replacement.tmp").c_str(), path(name).c_str()));
    }
    std::string path(const char* name) const { return dir_ + "/" + name; }
    // Must be declared before dir_, which is initialised from its path: members are built in the
    // order of their declaration.
    ScratchDir scratch_{"zan-server"};
    std::string dir_ = scratch_.path();
    // All 1219 bytes; the tests use the first 1218 as the largest manifest that can be served.
    Bytes manifest_;
};

// One command line that makes the server exit by itself, with the exact result expected.
struct StartCase {
    const char* what;
    std::vector<std::string> args;   // "@" stands for the folder of manifest files
    int status;
    // Both are compared whole, line ends included. In err an "@" stands for the folder too, as
    // messages name the files.
    std::string out, err;
    bool posix_only = false;   // Wine binds a UDP socket to an address that no interface has
};

// Runs each command line to its end. Cases with two mistakes fix the order of the checks: a number
// out of range is reported before a missing manifest, and a missing manifest before a bad --listen
// address.
TEST_F(ServerFiles, StartUpFailuresTable) {
    const std::string absent_err = "zan-server: cannot read @/absent: No such file or directory\n";
    // What the system calls the error of binding an address that no interface here has.
    // What the system calls it; on Windows the number, after the system's own text where it has one,
    // which the loop below sets aside, since it differs by language and by Windows (or Wine).
    const std::string no_such_address = under_launcher() ? "Winsock error 10049" : std::strerror(EADDRNOTAVAIL);
    // Which argument counts as a value matters here: after --listen, "--help" is read as the
    // address and prints no usage. The nine ticket keys name a file that does not exist, so their
    // expected message also shows that the count is checked before a key file is read.
    const StartCase cases[] = {
        {"--help", {"--help"}, 0, kUsage, ""},
        {"-h ends the reading", {"-h", "--bogus"}, 0, kUsage, ""},
        {"--version", {"--version"}, 0, std::string("zan-server ") + ZAN_VERSION + "\n", ""},
        {"--version ends the reading",
         {"--no-relay", "--version", "--max-pairs", "0"},
         0,
         std::string("zan-server ") + ZAN_VERSION + "\n",
         ""},
        {"-help is unknown", {"-help"}, 2, "", "zan-server: unknown option -help\n" + std::string(kUsage)},
        {"-H is unknown", {"-H"}, 2, "", "zan-server: unknown option -H\n" + std::string(kUsage)},
        {"--HELP is unknown", {"--HELP"}, 2, "", "zan-server: unknown option --HELP\n" + std::string(kUsage)},
        {"an unknown option comes before --help",
         {"--bogus", "--help"},
         2,
         "",
         "zan-server: unknown option --bogus\n" + std::string(kUsage)},
        {"--listen without value", {"--listen"}, 2, "", "zan-server: --listen wants a value\n" + std::string(kUsage)},
        {"max-waiting 1",
         {"--max-waiting", "1"},
         2,
         "",
         kWants + "--max-waiting wants a whole number from 2 to 100000\n"},
        {"max-pairs 0", {"--max-pairs", "0"}, 2, "", kWants + "--max-pairs wants a whole number from 1 to 100000\n"},
        {"max-pairs 12abc",
         {"--max-pairs", "12abc"},
         2,
         "",
         kWants + "--max-pairs wants a whole number from 1 to 100000\n"},
        {"max-pairs 1e9",
         {"--max-pairs", "1e9"},
         2,
         "",
         kWants + "--max-pairs wants a whole number from 1 to 100000\n"},
        {"relay-rate 1023",
         {"--relay-rate", "1023"},
         2,
         "",
         kWants + "--relay-rate wants a whole number from 1024 to 4294967295\n"},
        {"relay-rate 99999999999999999999",
         {"--relay-rate", "99999999999999999999"},
         2,
         "",
         kWants + "--relay-rate wants a whole number from 1024 to 4294967295\n"},
        {"wait-timeout 0",
         {"--wait-timeout", "0"},
         2,
         "",
         kWants + "--wait-timeout wants a whole number from 1 to 4294967295\n"},
        {"wait-timeout -5",
         {"--wait-timeout", "-5"},
         2,
         "",
         kWants + "--wait-timeout wants a whole number from 1 to 4294967295\n"},
        {"pair-timeout without digits",
         {"--pair-timeout", "x"},
         2,
         "",
         kWants + "--pair-timeout wants a whole number from 1 to 4294967295\n"},
        {"source-errors 0.5",
         {"--source-errors", "0.5"},
         2,
         "",
         kWants + "--source-errors wants a whole number from 0 to 4294967295\n"},
        {"reply-budget 1023",
         {"--reply-budget", "1023"},
         2,
         "",
         kOutOfRange + "--reply-budget must be 0 or at least 1024\n"},
        {"range before manifest",
         {"--manifest", "@/absent", "--max-pairs", "0"},
         2,
         "",
         kWants + "--max-pairs wants a whole number from 1 to 100000\n"},
        {"an empty argument",
         {""},
         2,
         "",
         "zan-server: unknown option \"\" (an empty argument)\n" + std::string(kUsage)},
        {"missing manifest", {"--manifest", "@/absent"}, 2, "", absent_err},
        {"cookies of no known mode",
         {"--cookies", "sometimes"},
         2,
         "",
         kOutOfRange + "--cookies must be never, pressure or always\n"},
        {"a public key that is no key",
         {"--public-key", "a5a14a48"},
         2,
         "",
         "zan-server: --public-key wants 64 hexadecimal digits (what zan-sign public prints)\n"},
        {"an unsigned manifest under a public key",
         {"--manifest", "@/m1218", "--public-key", std::string(64, '0')},
         2,
         "",
         "zan-server: @/m1218: no signature line: refused\n"},
        {"a ticket key file that is not there",
         {"--ticket-key", "@/absent"},
         2,
         "",
         "zan-server: cannot read ticket key file @/absent: No such file or directory\n"},
        {"a ticket key file with a capital in its secret",
         {"--ticket-key", "@/ticket-a.key", "--ticket-key", "@/ticket-capital.key"},
         2,
         "",
         "zan-server: @/ticket-capital.key line 1: the secret after the space is not 64 lowercase hexadecimal "
         "digits followed by the line's end\n"},
        {"a ticket key file with an empty first line",
         {"--ticket-key", "@/ticket-bad.key"},
         2,
         "",
         "zan-server: @/ticket-bad.key line 1: the line does not begin with a key id of 8 lowercase hexadecimal "
         "digits\n"},
        {"two ticket keys of one id",
         {"--ticket-key", "@/ticket-a.key", "--ticket-key", "@/ticket-b.key"},
         2,
         "",
         "zan-server: @/ticket-b.key: key id 1f2e3d4c is also the key id of @/ticket-a.key: each key needs an id of "
         "its own\n"},
        {"nine ticket keys",
         {"--ticket-key", "@/a", "--ticket-key", "@/a", "--ticket-key", "@/a", "--ticket-key", "@/a", "--ticket-key",
          "@/a", "--ticket-key", "@/a", "--ticket-key", "@/a", "--ticket-key", "@/a", "--ticket-key", "@/a"},
         2,
         "",
         kOutOfRange + "--ticket-key may be given at most 8 times\n"},
        {"--ticket-key without value",
         {"--ticket-key"},
         2,
         "",
         "zan-server: --ticket-key wants a value\n" + std::string(kUsage)},
        {"manifest of 1219 bytes", {"--manifest", "@/m1219"}, 2, "", "zan-server: @/m1219: larger than 1218 bytes\n"},
        {"a secret-key file as the manifest",
         {"--manifest", "@/studio.key"},
         2,
         "",
         "zan-server: @/studio.key: a zan-sign secret-key file, not a manifest: refused\n"},
        {"a folder as the manifest",
         {"--manifest", "@/folder"},
         2,
         "",
         "zan-server: cannot read @/folder: not a regular file\n"},
        {"a FIFO as the manifest: refused, not waited on",
         {"--manifest", "@/fifo"},
         2,
         "",
         "zan-server: cannot read @/fifo: not a regular file\n"},
        {"a device as the manifest",
         {"--manifest", "/dev/null"},
         2,
         "",
         "zan-server: cannot read /dev/null: not a regular file\n"},
        {"manifest before --listen", {"--listen", "--help", "--manifest", "@/absent"}, 2, "", absent_err},
        {"--help as the address, after manifest and tables",
         {"--manifest", "@/m1218", "--listen", "--help"},
         2,
         "",
         kUnsignedM1218 + kListenWants},
        {"a name", {"--listen", "localhost:7100"}, 2, "", kListenWants},
        {"no colon", {"--listen", "7100"}, 2, "", kListenWants},
        {"no port", {"--listen", "[::1]"}, 2, "", kListenWants},
        {"host of 256 characters", {"--listen", std::string(256, '1') + ":7100"}, 2, "", kListenWants},
        {"port 99999",
         {"--listen", "127.0.0.1:99999"},
         2,
         "",
         "zan-server: --listen 127.0.0.1:99999: the port is out of range (0 to 65535)\n"},
        {"port 65536",
         {"--listen", "[::1]:65536"},
         2,
         "",
         "zan-server: --listen [::1]:65536: the port is out of range (0 to 65535)\n"},
        {"text after the brackets", {"--listen", "[::1]x:0"}, 2, "", kListenWants},
        {"an address of no interface here",
         {"--listen", "192.0.2.1:7100"},
         2,
         "",
         "zan-server: cannot listen on 192.0.2.1:7100: " + no_such_address + "\n",
         true},
        {"--metrics without value",
         {"--metrics"},
         2,
         "",
         "zan-server: --metrics wants a value\n" + std::string(kUsage)},
        {"--metrics with a name", {"--metrics", "localhost:9100"}, 2, "", kMetricsWants},
        {"--metrics port 70000",
         {"--metrics", "127.0.0.1:70000"},
         2,
         "",
         "zan-server: --metrics 127.0.0.1:70000: the port is out of range (0 to 65535)\n"},
        {"--metrics on an address of no interface here",
         {"--metrics", "192.0.2.1:9100"},
         2,
         "",
         "zan-server: cannot listen on 192.0.2.1:9100: " + no_such_address + "\n"},
    };
    // Replaces each "@" in turn, as one message may name two files (the ticket keys of one id).
    // The search restarts from the front after each replacement, so the folder's own path must
    // contain no "@", or the loop would not end.
    auto fill = [&](std::string s) {
        for (size_t at; (at = s.find('@')) != std::string::npos;) s.replace(at, 1, dir_);
        return s;
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.posix_only && under_launcher()) continue;
        std::vector<std::string> argv = {kServer};
        // Without this the case would use the default port 7100, which may be taken. The pair goes
        // in front, so an option tested for its missing value is still the last argument, and a
        // --listen later in the case overrides this one.
        if (!c.args.empty() && c.args[0] != "--listen") {
            argv.insert(argv.end(), {"--listen", "127.0.0.1:0"});   // a failure after start-up frees its port
        }
        for (const std::string& a : c.args) argv.push_back(fill(a));
        const RunResult r = run_program(argv, nullptr, 10000);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.out, r.out);
        std::string got = r.err;
        // Turns ": some text (Winsock error 10049)" into ": Winsock error 10049". The text may
        // hold no colon, so the match starts at the last ": " and leaves the address and port
        // before it alone. Output without such text passes unchanged.
        if (under_launcher())
            got = std::regex_replace(got, std::regex(R"(: [^:\n]+ \((Winsock error \d+)\)\n)"), ": $1\n");
        EXPECT_EQ(fill(c.err), got) << r.err;
    }
}

// Checks the limit from both sides: the largest manifest fits a reply of 1232 bytes, and a request
// must be at least as long as that reply to be answered.
TEST_F(ServerFiles, LargestManifestIsHandedOutWhole) {
    Server server;
    ASSERT_TRUE(server.start(AF_INET, {"--manifest", path("m1218")})) << server.banner();
    EXPECT_NE(std::string::npos, server.banner().find("(relay on, manifest yes)"));
    Game g(AF_INET);
    Bytes got;
    // The two requests differ in their token. Had this one been answered, its reply with 0x31
    // would be read first and the comparison with 0x32 would fail.
    server.send(g, message(5, 1, 0x31, 1231));   // too short for the reply: ignored
    server.send(g, message(5, 1, 0x32, 1232));
    ASSERT_TRUE(g.receive(&got));
    // The header, token and length take 4 + 4 + 4 + 2 = 14 bytes, and 14 + 1218 = 1232. The length
    // is little-endian: C2 04 is 0x04C2, or 1218.
    EXPECT_EQ(cat({text("ZQRP"),
                   {0x13, 1, 0, 0},
                   {0x32, 0, 0, 0},
                   {0xC2, 0x04},
                   Bytes(manifest_.begin(), manifest_.begin() + 1218)}),
              got);
    int status = -1;
    // No refusal is counted, so the request that was too short is dropped without entering the
    // summary.
    EXPECT_EQ(summary(0, 0, 0), server.stop(SIGTERM, &status));
    EXPECT_EQ(0, status);
}

// A file of 0 bytes is no start-up error: the server runs, shows "manifest none", and answers a
// request with error 6, which counts as one refusal.
TEST_F(ServerFiles, EmptyManifestIsNone) {
    Server server;
    ASSERT_TRUE(server.start(AF_INET6, {"--manifest", path("m0"), "--no-relay"})) << server.banner();
    EXPECT_NE(std::string::npos, server.banner().find("(relay off, manifest none)"));
    Game g(AF_INET6);
    Bytes got;
    server.send(g, message(5, 1, 0x33, 1400));
    ASSERT_TRUE(g.receive(&got));
    EXPECT_EQ(error_reply(0x33, 6, "this server has no update manifest"), got);
    int status = -1;
    EXPECT_EQ(summary(0, 0, 1), server.stop(SIGINT, &status));
    EXPECT_EQ(0, status);
}

// Asks for the manifest every 100 ms until the reply holds `want` (at most about 3 s). True once it does.
bool manifest_becomes(Server& server, const Game& g, const Bytes& want) {
    // The whole expected datagram, so the length field is checked along with the bytes.
    const Bytes reply = cat({text("ZQRP"), {0x13, 1, 0, 0}, le32(0x4d), le16(uint16_t(want.size())), want});
    for (int i = 0; i < 30; i++) {
        // 1232 bytes is enough for the largest manifest, so a request is not dropped for its size,
        // whichever version the server holds. One token serves all tries, so a late reply to an
        // earlier one still counts.
        server.send(g, message(5, 1, 0x4d, 1232));
        Bytes got;
        // Silence for 500 ms or another manifest leads to the next try. A match returns at once,
        // so the same call also checks that the old manifest is still served.
        if (g.receive(&got, 500) && got == reply) return true;
        usleep(100 * 1000);
    }
    return false;
}

// The next line on the server's standard error that contains `part`, among at most ten.
bool err_line_with(Server& server, const std::string& part, std::string* line) {
    // Lines without the part are read and gone, so callers must ask for messages in the order in
    // which the server writes them.
    for (int i = 0; i < 10; i++) {
        *line = server.err_line();
        // An empty line means that none came in time; waiting further would only repeat that
        // timeout.
        if (line->empty()) return false;
        if (line->find(part) != std::string::npos) return true;
    }
    return false;
}

// Sets up a relaying pair and an open room, swaps the manifest twice, first for a file that is
// refused and then for a good one, and shows that the pair and the room outlive both.
TEST_F(ServerFiles, AManifestReplacedOnDiskIsServedWithNoGameLost) {
    write("live", text("manifest one\n"));
    Server server;
    // With --verbose a good reload writes the line that is checked below. It adds other lines to
    // stderr as well, which err_line_with skips.
    ASSERT_TRUE(server.start(AF_INET, {"--manifest", path("live"), "--verbose"})) << server.banner();
    // The asker has a socket of its own, so manifest replies do not mix with what the games
    // receive.
    Game a(AF_INET), b(AF_INET), host(AF_INET), guest(AF_INET), asker(AF_INET);
    Bytes got;
    ASSERT_TRUE(manifest_becomes(server, asker, text("manifest one\n")));
    // A pair, and a room that waits.
    server.send(a, request(3, 0x0A));
    // The first game gets two datagrams, one that it waits and one that it is matched. Both must
    // be read, or the relayed text below would not be the next thing in these sockets.
    ASSERT_TRUE(a.receive(&got));
    server.send(b, request(3, 0x0B));
    ASSERT_TRUE(a.receive(&got));
    ASSERT_TRUE(b.receive(&got));
    server.send(host, request(1, 0x0C));
    ASSERT_TRUE(host.receive(&got));
    // The six characters of the code follow the 12 bytes of header and token. They are copied now
    // because got is reused. The host stays silent from here on, so the join must come within the
    // default wait timeout of 10 s.
    const std::string code(got.begin() + 12, got.begin() + 18);

    // A secret-key file put in its place is refused, once, and the manifest held stays.
    replace("live", text(std::string(64, 'a') + "\n"));
    std::string line;
    ASSERT_TRUE(err_line_with(server, "secret-key", &line));
    EXPECT_EQ("zan-server: " + path("live") +
                  ": a zan-sign secret-key file, not a manifest: refused"
                  " (the manifest held stays)",
              line);
    // Asked after the refusal has been logged, so the answer comes from a server that has already
    // looked at the bad file.
    ASSERT_TRUE(manifest_becomes(server, asker, text("manifest one\n")));

    // A good one is taken at once.
    const Bytes two = Bytes(manifest_.begin(), manifest_.begin() + 1218);
    replace("live", two);
    // The new bytes also show that a manifest may grow on reload, from 13 bytes to the full 1218.
    ASSERT_TRUE(manifest_becomes(server, asker, two));
    ASSERT_TRUE(err_line_with(server, "reloaded", &line));
    EXPECT_EQ("zan-server: manifest " + path("live") + " reloaded: 1218 bytes", line);

    // The pair still relays, and the room can still be joined.
    server.send(a, text("still here"));
    ASSERT_TRUE(b.receive(&got));
    EXPECT_EQ(text("still here"), got);
    server.send(guest, request(2, 0x0D, zeros(20), code));
    // The join is answered to both sides: the waiting host hears of it as well as the guest.
    ASSERT_TRUE(host.receive(&got));
    EXPECT_EQ(100u, got.size());
    ASSERT_TRUE(guest.receive(&got));
    EXPECT_EQ(100u, got.size());
    int status = -1;
    // Two pairs, one by quick match and one by room; the 10 bytes are the text "still here",
    // relayed once.
    EXPECT_EQ(summary(2, 10, 0), server.stop(SIGTERM, &status));
    EXPECT_EQ(0, status);
}

// New bytes of the same size with the old modification time pass the check unseen; SIGHUP asks
// for them anyway. (POSIX only: Windows has no such signal.)
TEST_F(ServerFiles, TheReloadSignalReadsAFileWhoseStampDidNotChange) {
    if (under_launcher()) GTEST_SKIP() << "no SIGHUP on Windows";
    // Both versions are 22 bytes long and have a signature line. Without one the server would warn
    // on stderr, which must be empty at the end.
    write("live", text("version A\nsignature A\n"));
    struct stat before;
    // Taken before the server starts, so these are the times of the file that it loads first.
    ASSERT_EQ(0, stat(path("live").c_str(), &before));
    Server server;
    ASSERT_TRUE(server.start(AF_INET6, {"--manifest", path("live")})) << server.banner();
    Game g(AF_INET6);
    // An answer also shows that the loop runs with its handlers in place; SIGHUP would otherwise
    // end the process by default.
    ASSERT_TRUE(manifest_becomes(server, g, text("version A\nsignature A\n")));
    // Made aside with the old time and renamed over the file, so that no tick sees it half done.
    write("next", text("version B\nsignature B\n"));
    const timespec times[2] = {before.st_atim, before.st_mtim};
    // The time is set before the rename, which keeps it. Done afterwards, a tick in between could
    // see a fresh time and reload without the signal.
    ASSERT_EQ(0, utimensat(AT_FDCWD, path("next").c_str(), times, 0));
    ASSERT_EQ(0, std::rename(path("next").c_str(), path("live").c_str()));
    usleep(1200 * 1000);   // two ticks at least
    // Still the old version after the ticks: this makes the signal below the cause of the change.
    ASSERT_TRUE(manifest_becomes(server, g, text("version A\nsignature A\n")));
    server.signal(SIGHUP);
    EXPECT_TRUE(manifest_becomes(server, g, text("version B\nsignature B\n")));
    int status = -1;
    EXPECT_EQ(summary(0, 0, 0), server.stop(SIGTERM, &status));
    EXPECT_EQ(0, status);
    // Read after the stop, so a line written at any point of the run would show here.
    EXPECT_EQ("", server.err_line());   // not verbose: a good reload says nothing
}

}   // namespace
