// How a fuzzer reports a fault that no sanitizer sees (a broken invariant, a wrong verdict): one line
// on the standard error that libFuzzer was started with, then abort(), which libFuzzer turns into a
// finding with the input saved. The line survives -close_fd_mask, which silences the code under test.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

// The standard error as it was at start-up (duplicated by fuzz_report_init).
inline int& fuzz_report_fd() {
    static int fd = 2;
    return fd;
}

// Called from LLVMFuzzerInitialize, before libFuzzer closes the code's standard error. The code's
// standard error is made line-buffered: a diagnostic line is then one write instead of one for each
// of its parts (the server's verbose mode writes one a datagram), and still whole and in order
// before a sanitizer's report.
inline void fuzz_report_init() {
    const int fd = dup(2);
    if (fd >= 0) fuzz_report_fd() = fd;
    std::setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
}

[[noreturn]] inline void fuzz_fail(const char* what) {
    dprintf(fuzz_report_fd(), "==fuzz finding== %s\n", what);
    std::abort();
}

// The datagram fuzzers' closing line, beside libFuzzer's final statistics: how many datagrams the run
// handed to the server (count(), read at exit) and how many a second. Called once, from
// LLVMFuzzerInitialize.
inline void fuzz_report_datagrams_at_exit(uint64_t (*count)()) {
    static uint64_t (*sCount)() = nullptr;
    static std::chrono::steady_clock::time_point sStart;
    sCount = count;
    sStart = std::chrono::steady_clock::now();
    std::atexit([] {
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - sStart).count();
        const auto n = static_cast<unsigned long long>(sCount());
        dprintf(fuzz_report_fd(), "==datagrams== %llu in %.1f s, %.0f a second\n", n, s, s > 0 ? double(n) / s : 0.0);
    });
}
