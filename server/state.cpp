// The server's file-scope state, the stop-signal handler, the diagnostics and the random source.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "server.h"

#include "metrics.h"

using namespace zan::protocol;

ServerOptions sOpt = DEFAULT_OPTIONS;
zsock sSock = BAD_SOCK;
std::atomic<int> sStop{0};
uint8_t sManifest[MANIFEST_MAX];
int32_t sManifestLen = 0;
Waiter* sWait = nullptr;
Pair* sPair = nullptr;

// Only stores to an atomic flag: a handler can interrupt any code, where stdio could deadlock.
void on_signal(int) { sStop.store(1); }

std::atomic<int> sDrain{0};

void on_drain_signal(int) { sDrain.store(1); }

// Before a drain signal the answer is 0 even with empty tables; after it, one pair left makes the
// sum 1 and the answer still 0.
int drain_done() {
    return sDrain.load() != 0 && sMetrics.waiting_rooms + sMetrics.waiting_quick + sMetrics.pairs == 0 ? 1 : 0;
}

// Uses up args, so each call needs its own va_start.
static void write_line(const char* format, va_list args) {
    std::fputs("zan-server: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
}

void diag(const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_line(format, args);
    va_end(args);
}

// Callers' arguments are evaluated even when verbose is off.
void verbose_log(const char* format, ...) {
    if (!sOpt.verbose) return;
    va_list args;
    va_start(args, format);
    write_line(format, args);
    va_end(args);
}

// Exits on failure, so callers have no error to check.
void draw_random(void* out, size_t n) {
    if (sys_random(out, n) != 0) {
        diag("no randomness (BCryptGenRandom)");
        std::exit(EXIT_FAIL);
    }
}
