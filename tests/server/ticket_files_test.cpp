// The ticket key files through the real platform layer: refusals at start that name the file and
// the line and hold no byte of the secret, two files of one key id, and the reload that takes a whole
// new set or keeps the old one.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "metrics.h"
#include "scratch_dir.h"
#include "server.h"
#include "test_tickets.h"
#include "tickets.h"

using namespace zan::protocol;

namespace {

constexpr uint64_t kUnix = 1'700'000'000;
const TestKey kKey = test_key(0x1f2e3d4c, 0x10);
const TestKey kNewKey = test_key(0x00000007, 0xa0);
constexpr uint32_t kBuildLo = 77;
constexpr uint64_t kBuildHi = 0x7777;

std::string secret_hex() { return key_file_text(kKey).substr(9, 64); }

class TicketKeyFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(scratch_.made());
        saved_ = sOpt;
    }
    void TearDown() override {
        ticket_keys_clear();
        sOpt = saved_;
    }
    std::string write(const char* name, const std::string& text) {
        std::string path = scratch_.path() + "/" + name;
        FILE* f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(nullptr, f);
        if (f) {
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
        return path;
    }
    // Loads the files as start-up does; what it wrote on stderr.
    std::string load(const std::vector<std::string>& paths, int* rc) {
        paths_ = paths;
        sOpt.ticket_key_count = int32_t(paths_.size());
        for (size_t i = 0; i < paths_.size() && i < size_t(TICKET_KEYS_MAX); i++)
            sOpt.ticket_keys[i] = paths_[i].c_str();
        testing::internal::CaptureStderr();
        *rc = ticket_keys_load(sOpt.ticket_keys, sOpt.ticket_key_count, "");
        return testing::internal::GetCapturedStderr();
    }
    static std::string reload(bool asked) {
        testing::internal::CaptureStderr();
        reload_ticket_keys_if_changed(asked);
        return testing::internal::GetCapturedStderr();
    }
    static bool valid_for(const TestKey& k) {
        Request r{};
        r.build_lo = kBuildLo;
        r.build_hi = kBuildHi;
        const auto t = make_ticket(k, "ada", kBuildLo, kBuildHi, kUnix + 60);
        std::memcpy(r.ticket, t.data(), TICKET_LEN);
        Ticket out{};
        return ticket_check(r, kUnix, &out) == TICKET_VALID;
    }
    ScratchDir scratch_{"zan-tickets"};
    std::vector<std::string> paths_;
    ServerOptions saved_{};
};

// Refusals at start name the file, and the line of a malformed one, in one line that holds no byte of
// the secret; two files of one key id are refused.
TEST_F(TicketKeyFiles, RefusalsNameTheFileAndLine) {
    const std::string good = write("good.key", key_file_text(kKey));
    const std::string twice = write("twice.key", key_file_text(test_key(kKey.id, 0x55)));
    const std::string two_lines = write("two.key", "1f2e3d4c " + secret_hex() + "\n" + secret_hex() + "\n");
    const std::string missing = scratch_.path() + "/none.key";
    int rc = 0;
    EXPECT_EQ("", load({good}, &rc));
    EXPECT_EQ(0, rc);
    EXPECT_EQ(1, ticket_keys_held());
    const struct {
        std::vector<std::string> paths;
        std::string err;
    } cases[] = {
        {{twice, good},
         "zan-server: " + good + ": key id 1f2e3d4c is also the key id of " + twice +
             ": each key needs an id of its own\n"},
        {{two_lines}, "zan-server: " + two_lines + " line 2: more than the one line of a ticket key file\n"},
        {{missing}, "zan-server: cannot read ticket key file " + missing + ": No such file or directory\n"},
        {{scratch_.path()}, "zan-server: cannot read ticket key file " + scratch_.path() + ": not a regular file\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        EXPECT_EQ(c.err, load(c.paths, &rc));
        EXPECT_EQ(-1, rc);
        EXPECT_EQ(1, ticket_keys_held());   // the set held before stays
        EXPECT_TRUE(valid_for(kKey));
    }
}

// At reload (the signal, or a file that changed) every file is read again and the new set replaces the
// old whole; a set that cannot be read whole leaves the old one, with one line, and is not read again
// until a file changes.
TEST_F(TicketKeyFiles, ReloadTakesAWholeSetOrKeepsTheOld) {
    const std::string a = write("a.key", key_file_text(kKey));
    int rc = 0;
    load({a}, &rc);
    ASSERT_EQ(0, rc);
    EXPECT_EQ("", reload(false));   // nothing changed, nothing asked
    const uint64_t reloads = sMetrics.ticket_key_reloads, failures = sMetrics.ticket_key_reload_failures;

    write("a.key", key_file_text(kNewKey));   // a new file of its own size: its stamp differs
    write("a.key", key_file_text(kNewKey) + "\n");
    EXPECT_EQ("", reload(false));
    EXPECT_TRUE(valid_for(kNewKey));
    EXPECT_FALSE(valid_for(kKey));
    EXPECT_EQ(reloads + 1, sMetrics.ticket_key_reloads);

    write("a.key", "garbage\n");
    EXPECT_EQ("zan-server: " + a +
                  " line 1: the line does not begin with a key id of 8 lowercase hexadecimal digits (the ticket keys "
                  "held stay)\n",
              reload(false));
    EXPECT_TRUE(valid_for(kNewKey));
    EXPECT_EQ(failures + 1, sMetrics.ticket_key_reload_failures);
    EXPECT_EQ("", reload(false));   // unchanged since: not read again

    write("a.key", key_file_text(kKey));
    EXPECT_EQ("", reload(true));
    EXPECT_TRUE(valid_for(kKey));
}

}   // namespace
