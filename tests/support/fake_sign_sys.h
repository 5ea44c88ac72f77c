// A fake of the signer's platform layer for unit tests of its commands: files live in a map, the
// random source hands out a fixed pattern (or zeros, or fails) on demand, the clock reads what the
// test set, and any one file call can be made to fail with the error number the test chooses.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "platform/sys.h"

// The file calls that a test can make fail (fake_sign.fail_at).
enum class FakeSignCall { none, create_new, create_new_write, open_read, read, create_temp, write, finish, move_over };

struct FakeSignSys {
    std::map<std::string, std::string> files;    // path -> bytes; every path is a regular file
    std::set<std::string> shared;                // files that other users can read
    bool random_fails = false;                   // sys_random reports failure
    int random_zeros = 0;                        // this many calls of sys_random give zeros first
    uint64_t now = 1'800'000'000;                // sys_unix_seconds, Unix seconds
    bool clock_fails = false;                    // sys_unix_seconds reports failure
    FakeSignCall fail_at = FakeSignCall::none;   // this call fails, with fail_errno
    int fail_errno = 0;
    std::set<std::string> removed;   // what sys_remove was asked to remove
};
extern FakeSignSys fake_sign;

// Back to an empty file system with nothing failing.
void fake_sign_reset();
