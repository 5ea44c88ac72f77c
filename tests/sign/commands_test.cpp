// The signer's commands over the fake platform layer: the failures a disk seldom gives on demand (no
// randomness, a full disk in the middle of a write, a rename that is refused, a read error), each
// with its one line, its exit code and what stays on the fake disk.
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
        const bool keygen = std::string(c.what).rfind("keygen", 0) == 0;
        EXPECT_EQ(c.output_left, fake_sign.files.count(keygen ? "k2" : "out") == 1);
        // A failed replacement leaves no new file behind: only the files of the start, and a key file
        // that keygen made before its write failed.
        EXPECT_EQ(c.output_left ? 3U : 2U, fake_sign.files.size());
    }
}

TEST_F(SignCommands, NoRandomnessTouchesNoFile) {
    fake_sign.random_fails = true;
    const Outcome o = run([] { return cmd_keygen("k2"); });
    EXPECT_EQ(EXIT_FAIL, o.status);
    EXPECT_EQ("zan-sign: no randomness (BCryptGenRandom)\n", o.err);
    EXPECT_EQ(0U, fake_sign.files.count("k2"));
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

}   // namespace
