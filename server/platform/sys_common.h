// The part of the server's platform layer that reads the same on Linux and on Windows: the numeric
// resolution of --listen and the loop that reads a file whole. Both systems have getaddrinfo; what
// differs in reading is the call that reads. Included by sys_posix.cpp and sys_win32.cpp only, once
// each, after their system headers and after each defines read_some(fd, buf, n): one read of at most
// n bytes, its count (0 at the end) or a negative value on an error.
#pragma once

#include <cstring>

#include "platform/sys.h"

int sys_resolve(const char* host, const char* port, sockaddr_storage* out, int* out_len) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;   // numeric hosts only: names are refused
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = 0;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, port, &hints, &res) != 0) return -1;
    int rc = -1;
    if (res && res->ai_addr && size_t(res->ai_addrlen) <= sizeof *out) {
        std::memset(out, 0, sizeof *out);
        std::memcpy(out, res->ai_addr, size_t(res->ai_addrlen));
        *out_len = int(res->ai_addrlen);
        rc = 0;
    }
    if (res) freeaddrinfo(res);
    return rc;
}

// Reads the open file fd into buf, at most cap bytes, their count in *len; *more is 1 when at least
// one byte follows them (read aside, never into buf). A read error ends the data like its end does.
static void read_whole(int fd, uint8_t* buf, size_t cap, size_t* len, int* more) {
    size_t have = 0;
    while (have < cap) {   // every pass takes at least one byte or ends
        const auto got = read_some(fd, buf + have, cap - have);
        if (got <= 0) break;
        have += size_t(got);
    }
    uint8_t extra;
    *more = have == cap && read_some(fd, &extra, 1) == 1 ? 1 : 0;
    *len = have;
}
