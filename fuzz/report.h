// How a fuzzer reports a fault that no sanitizer sees (a broken invariant, a wrong verdict): one line
// on the standard error that libFuzzer was started with, then abort(), which libFuzzer turns into a
// finding with the input saved. The line survives -close_fd_mask, which silences the code under test.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

// The standard error as it was at start-up (duplicated by fuzz_report_init).
inline int& fuzz_report_fd() {
    static int fd = 2;
    return fd;
}

// Called from LLVMFuzzerInitialize, before libFuzzer closes the code's standard error.
inline void fuzz_report_init() {
    const int fd = dup(2);
    if (fd >= 0) fuzz_report_fd() = fd;
}

[[noreturn]] inline void fuzz_fail(const char* what) {
    dprintf(fuzz_report_fd(), "==fuzz finding== %s\n", what);
    std::abort();
}
