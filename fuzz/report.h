// How a fuzzer reports a fault that no sanitizer sees (a broken invariant, a wrong verdict): one line
// on the standard error that libFuzzer was started with, then abort(), which libFuzzer turns into a
// finding with the input saved. The line survives -close_fd_mask, which silences the code under test.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// The standard error as it was at start-up (duplicated by fuzz_report_init).
inline int& fuzz_report_fd() {
    static int fd = 2;
    return fd;
}

// Whether libFuzzer's flags (the last -close_fd_mask given) send the code's standard error to
// /dev/null.
inline bool fuzz_stderr_discarded(int argc, char** argv) {
    const char flag[] = "-close_fd_mask=";
    bool discarded = false;
    for (int i = 1; i < argc; i++) {
        if (std::strncmp(argv[i], flag, sizeof flag - 1) == 0)
            discarded = (std::strtol(argv[i] + sizeof flag - 1, nullptr, 10) & 2) != 0;
    }
    return discarded;
}

// Called from LLVMFuzzerInitialize, before libFuzzer closes the code's standard error. The code's
// standard error is made line-buffered: a diagnostic line is then one write instead of one for each
// of its parts (the server's verbose mode writes one a datagram), and still whole and in order
// before a sanitizer's report. When libFuzzer discards it (-close_fd_mask with bit 2), nobody reads
// those lines, and a large buffer turns the verbose mode's write a line into one write for many.
inline void fuzz_report_init(int* argc = nullptr, char*** argv = nullptr) {
    const int fd = dup(2);
    if (fd >= 0) fuzz_report_fd() = fd;
    if (argc != nullptr && argv != nullptr && fuzz_stderr_discarded(*argc, *argv)) {
        static char buffer[1 << 16];
        std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
    } else {
        std::setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
    }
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
