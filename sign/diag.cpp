// Diagnostics on standard error.
#include "diag.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>

void diag(const char* fmt, ...) {
    // One write keeps the line in one piece next to the output of other programs on the same
    // terminal or log.
    char line[8192];
    va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
    int n = std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n >= 0 && size_t(n) < sizeof line) {
        std::fwrite(line, 1, size_t(n), stderr);
    } else if (n >= 0) {
        // Too long for the buffer: the stream writes it whole, never cut.
        std::vfprintf(stderr, fmt, again);
    }
    va_end(again);
}
