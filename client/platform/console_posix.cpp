// zan-client's console on POSIX: poll on the socket and standard input together.
#include "platform/console.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

void console_start() {}

void console_wait(intptr_t sock, bool watch_input, int timeout_ms) {
    pollfd p[2] = {{int(sock), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    poll(p, watch_input ? 2 : 1, timeout_ms);   // an interrupted or failed wait only ends the turn early
}

int console_read(char* buf, size_t cap) {
    pollfd p = {STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&p, 1, 0);
    if (ready < 0) return errno == EINTR ? 0 : -1;
    if (ready == 0) return 0;
    if (p.revents & POLLNVAL) return -1;
    const ssize_t n = read(STDIN_FILENO, buf, cap);   // poll said it will not block
    if (n < 0) return errno == EINTR || errno == EAGAIN ? 0 : -1;
    return n == 0 ? -1 : int(n);
}
