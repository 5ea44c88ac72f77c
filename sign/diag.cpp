// Diagnostics on standard error and results on standard output, each formatted whole before it is
// written, so that a line stays in one piece next to the output of other programs.
#include "diag.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

constexpr char PREFIX[] = "zan-sign: ";
constexpr size_t PREFIX_LEN = sizeof PREFIX - 1;

// Formats prefix, the text and tail into line; the length, or -1 when it does not fit (or the format
// failed).
int compose(char* line, size_t cap, const char* prefix, const char* tail, const char* fmt, va_list ap) {
    const size_t head = std::strlen(prefix), end = std::strlen(tail);
    std::memcpy(line, prefix, head + 1);   // with its zero byte, which vsnprintf then writes over
    const int n = std::vsnprintf(line + head, cap - head, fmt, ap);
    if (n < 0 || head + size_t(n) + end >= cap) return -1;
    std::memcpy(line + head + size_t(n), tail, end + 1);
    return int(head + size_t(n) + end);
}

}   // namespace

void diag(const char* fmt, ...) {
    char line[8192];
    va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
    const int n = compose(line, sizeof line, PREFIX, "\n", fmt, ap);
    va_end(ap);
    if (n >= 0) {
        std::fwrite(line, 1, size_t(n), stderr);
    } else {
        // Too long for the buffer: the stream writes it whole, never cut.
        std::fwrite(PREFIX, 1, PREFIX_LEN, stderr);
        std::vfprintf(stderr, fmt, again);
        std::fputc('\n', stderr);
    }
    va_end(again);
}

int put_result(const char* fmt, ...) {
    char text[8192];
    va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
    const int n = compose(text, sizeof text, "", "", fmt, ap);
    va_end(ap);
    bool ok;
    if (n >= 0) {
        ok = std::fwrite(text, 1, size_t(n), stdout) == size_t(n);
    } else {
        ok = std::vfprintf(stdout, fmt, again) >= 0;
    }
    va_end(again);
    if (!ok || std::fflush(stdout) != 0) {
        diag("standard output: cannot write");
        return -1;
    }
    return 0;
}
