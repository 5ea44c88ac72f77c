// The signer's commands over the fake platform layer: the failures a disk seldom gives on demand (no
// randomness, a full disk in the middle of a write, a rename that is refused, a read error, a clock
// that cannot be read), each with its one line, its exit code and what stays on the fake disk; and
// tickets made at a clock the test sets.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "commands.h"
#include "fake_sign_sys.h"

namespace {

// The seed that the fake random source gives (bytes 00 01 ... 1f) as its key file holds it.
const std::string kKeyFile = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n";
const std::string kBody = "version 2\nurl https://example.org/game-2.zip\n";
// The ticket key that ticket-key makes from the fake random source: the secret 00 01 ... 1f, then the
// key id from the next draw's first four bytes.
const std::string kTicketKeyFile = "00010203 " + kKeyFile;

struct Outcome {
    int status;
    std::string out, err;
};

Outcome run(const std::function<int()>& command) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = command();
    std::string out = testing::internal::GetCapturedStdout();
    return {status, out, testing::internal::GetCapturedStderr()};
}

struct FailureCase {
    const char* what;
    FakeSignCall call;
    int err;
    std::function<int()> command;
    int status;
    std::string message;
    bool output_left;   // whether the output path (k2 or out) exists afterwards
};

const FailureCase kFailures[] = {
    {"keygen: the disk fills", FakeSignCall::create_new_write, ENOSPC, [] { return cmd_keygen("k2"); }, EXIT_FAIL,
     "zan-sign: k2: cannot write: " + std::string(std::strerror(ENOSPC)) + "\n", true},
    {"keygen: the folder refuses", FakeSignCall::create_new, EACCES, [] { return cmd_keygen("k2"); }, EXIT_FAIL,
     "zan-sign: k2: " + std::string(std::strerror(EACCES)) + " (an existing key is never overwritten)\n", false},
    {"sign: the disk fills", FakeSignCall::write, ENOSPC, [] { return cmd_sign("key", "m", "out"); }, EXIT_FAIL,
     "zan-sign: out: cannot write: " + std::string(std::strerror(ENOSPC)) + "\n", false},
    {"sign: the flush fails", FakeSignCall::finish, EIO, [] { return cmd_sign("key", "m", "out"); }, EXIT_FAIL,
     "zan-sign: out: cannot write: " + std::string(std::strerror(EIO)) + "\n", false},
    {"sign: the rename is refused", FakeSignCall::move_over, EXDEV, [] { return cmd_sign("key", "m", "out"); },
     EXIT_FAIL, "zan-sign: out: cannot write: " + std::string(std::strerror(EXDEV)) + "\n", false},
    {"sign: no new file in the folder", FakeSignCall::create_temp, EROFS, [] { return cmd_sign("key", "m", "out"); },
     EXIT_FAIL, "zan-sign: out: cannot write: " + std::string(std::strerror(EROFS)) + "\n", false},
    {"sign: the key file cannot be read", FakeSignCall::read, EIO, [] { return cmd_sign("key", "m", "out"); },
     EXIT_FAIL, "zan-sign: key: " + std::string(std::strerror(EIO)) + "\n", false},
    {"ticket-key: the disk fills", FakeSignCall::create_new_write, ENOSPC, [] { return cmd_ticket_key("k2"); },
     EXIT_FAIL, "zan-sign: k2: cannot write: " + std::string(std::strerror(ENOSPC)) + "\n", true},
    {"ticket-key: the folder refuses", FakeSignCall::create_new, EACCES, [] { return cmd_ticket_key("k2"); }, EXIT_FAIL,
     "zan-sign: k2: " + std::string(std::strerror(EACCES)) + " (an existing key is never overwritten)\n", false},
    {"ticket: the key file cannot be read", FakeSignCall::read, EIO, [] { return cmd_ticket("key", "a", "1", "1"); },
     EXIT_FAIL, "zan-sign: key: " + std::string(std::strerror(EIO)) + "\n", false},
    {"verify: the file cannot be opened", FakeSignCall::open_read, EACCES,
     [] { return cmd_verify("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "m"); }, EXIT_USAGE,
     "zan-sign: m: " + std::string(std::strerror(EACCES)) + "\n", false},
};

class SignCommands : public ::testing::Test {
protected:
    void SetUp() override {
        fake_sign_reset();
        fake_sign.files["key"] = kKeyFile;
        fake_sign.files["m"] = kBody;
    }
    void TearDown() override { fake_sign_reset(); }
};

TEST_F(SignCommands, EachFailedCallGivesOneLineWithTheSystemsReason) {
    for (const FailureCase& c : kFailures) {
        SCOPED_TRACE(c.what);
        SetUp();
        fake_sign.fail_at = c.call;
        fake_sign.fail_errno = c.err;
        const Outcome o = run(c.command);
        EXPECT_EQ(c.status, o.status);
        EXPECT_EQ("", o.out);
        EXPECT_EQ(c.message, o.err);
        const std::string what = c.what;
        const bool keygen = what.rfind("keygen", 0) == 0 || what.rfind("ticket-key", 0) == 0;
        EXPECT_EQ(c.output_left, fake_sign.files.count(keygen ? "k2" : "out") == 1);
        // A failed replacement leaves no new file behind: only the files of the start, and a key file
        // that keygen made before its write failed.
        EXPECT_EQ(c.output_left ? 3U : 2U, fake_sign.files.size());
    }
}

TEST_F(SignCommands, NoRandomnessTouchesNoFile) {
    for (const auto& command : {std::function<int()>([] { return cmd_keygen("k2"); }),
                                std::function<int()>([] { return cmd_ticket_key("k2"); })}) {
        SetUp();
        fake_sign.random_fails = true;
        const Outcome o = run(command);
        EXPECT_EQ(EXIT_FAIL, o.status);
        EXPECT_EQ("zan-sign: no randomness (BCryptGenRandom)\n", o.err);
        EXPECT_EQ(0U, fake_sign.files.count("k2"));
    }
}

// Key id 0 means "no ticket", so a draw of 0 is drawn again; a source that gives nothing else is
// broken. The secret is drawn first, then up to four ids.
TEST_F(SignCommands, TicketKeyNeverHasKeyIdZero) {
    const struct {
        int zero_draws;
        bool made;
    } cases[] = {{0, true}, {1, true}, {4, true}, {5, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.zero_draws) + " draws of zeros first");
        SetUp();
        fake_sign.random_zeros = c.zero_draws;
        const Outcome o = run([] { return cmd_ticket_key("tk"); });
        EXPECT_EQ("", o.out) << "nothing printed, the secret least of all";
        if (c.made) {
            EXPECT_EQ(EXIT_OK, o.status) << o.err;
            const std::string secret = c.zero_draws >= 1 ? std::string(64, '0') : kKeyFile.substr(0, 64);
            EXPECT_EQ("00010203 " + secret + "\n", fake_sign.files["tk"]);
        } else {
            EXPECT_EQ(EXIT_FAIL, o.status);
            EXPECT_EQ("zan-sign: no randomness (BCryptGenRandom)\n", o.err);
            EXPECT_EQ(0U, fake_sign.files.count("tk"));
        }
    }
}

// The expiry is the clock's time plus the life; the fields land at their offsets. (The MAC is checked
// against OpenSSL by the black-box tests and against known tickets by the encoder's.)
TEST_F(SignCommands, TicketExpiresTheGivenSecondsFromNow) {
    fake_sign.files["tk"] = kTicketKeyFile;
    fake_sign.now = 1'800'000'000;
    const Outcome o = run([] { return cmd_ticket("tk", "player-1", "4294967296", "315360000"); });
    ASSERT_EQ(EXIT_OK, o.status) << o.err;
    ASSERT_EQ(105U, o.out.size());
    EXPECT_EQ("03020100", o.out.substr(0, 8)) << "key id, little-endian";
    EXPECT_EQ("00d5157e00000000", o.out.substr(8, 16)) << "2115360000, little-endian";
    EXPECT_EQ("706c617965722d31" + std::string(32, '0'), o.out.substr(24, 48)) << "player id, NUL-padded";
    EXPECT_EQ('\n', o.out.back());
    EXPECT_EQ("", o.err);

    fake_sign.clock_fails = true;
    const Outcome no_clock = run([] { return cmd_ticket("tk", "player-1", "1", "1"); });
    EXPECT_EQ(EXIT_FAIL, no_clock.status);
    EXPECT_EQ("", no_clock.out);
    EXPECT_EQ("zan-sign: the wall clock cannot be read\n", no_clock.err);
}

TEST_F(SignCommands, KeygenThenSignThenVerifyOnTheFakeDisk) {
    const Outcome made = run([] { return cmd_keygen("k2"); });
    ASSERT_EQ(EXIT_OK, made.status) << made.err;
    EXPECT_EQ(kKeyFile, fake_sign.files["k2"]);
    ASSERT_EQ(65U, made.out.size());
    const std::string pub = made.out.substr(0, 64);
    ASSERT_EQ(EXIT_OK, run([] { return cmd_sign("k2", "m", "out"); }).status);
    EXPECT_EQ(0, fake_sign.files["out"].compare(0, kBody.size(), kBody));
    EXPECT_TRUE(fake_sign.removed.empty()) << "the new file took the output's place";
    const Outcome good = run([&] { return cmd_verify(pub.c_str(), "out"); });
    EXPECT_EQ(EXIT_OK, good.status);
    EXPECT_EQ("zan-sign: out: good signature\n", good.out);
}

TEST_F(SignCommands, AKeyThatOthersCanReadNamesTheCommandThatMendsIt) {
    const struct {
        const char* path;
        std::string hint;
    } cases[] = {
        {"key", std::string(SYS_PRIVATE_BEFORE) + "key" + SYS_PRIVATE_AFTER},
        {"my keys/studio.key", std::string(SYS_PRIVATE_BEFORE) + "\"my keys/studio.key\"" + SYS_PRIVATE_AFTER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        fake_sign.files[c.path] = kKeyFile;
        fake_sign.shared.insert(c.path);
        const Outcome o = run([&] { return cmd_public(c.path); });
        EXPECT_EQ(EXIT_OK, o.status);
        EXPECT_EQ(std::string("zan-sign: ") + c.path +
                      ": other users can read this secret-key file; make it private to its owner: " + c.hint + "\n",
                  o.err);
    }
}

TEST_F(SignCommands, ATicketKeyThatOthersCanReadStillServesAfterOneWarning) {
    fake_sign.files["tk"] = kTicketKeyFile;
    fake_sign.shared.insert("tk");
    const Outcome o = run([] { return cmd_ticket("tk", "p", "1", "60"); });
    EXPECT_EQ(EXIT_OK, o.status);
    EXPECT_EQ(105U, o.out.size());
    EXPECT_EQ(std::string("zan-sign: tk: other users can read this ticket key file; make it private to its owner: ") +
                  SYS_PRIVATE_BEFORE + "tk" + SYS_PRIVATE_AFTER + "\n",
              o.err);
}

}   // namespace
