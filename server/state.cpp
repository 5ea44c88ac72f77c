// The server's file-scope state, the stop-signal handler and the address helpers.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "server.h"

using namespace zan::protocol;

ServerOptions    sOpt = DEFAULT_OPTIONS;
zsock            sSock = BAD_SOCK;
std::atomic<int> sStop{0};
uint8_t          sManifest[MANIFEST_MAX];
int32_t          sManifestLen = 0;
Waiter*          sWait = nullptr;
Pair*            sPair = nullptr;
uint64_t         sStatPairs = 0;
uint64_t         sStatRelayed = 0;
uint64_t         sStatRefused = 0;

void on_signal(int) { sStop.store(1); }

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

void verbose_log(const char* format, ...) {
    if (!sOpt.verbose) return;
    va_list args;
    va_start(args, format);
    write_line(format, args);
    va_end(args);
}

void draw_random(void* out, size_t n) {
    if (sys_random(out, n) != 0) {
        diag("no randomness (BCryptGenRandom)");
        std::exit(EXIT_FAIL);
    }
}

int addr_text(const sockaddr* addr, char* out, size_t size) {
    char host[65] = "?";
    unsigned port = 0;
    const char* format = "%s:%u";
    if (addr->sa_family == AF_INET) {
        sockaddr_in a;
        std::memcpy(&a, addr, sizeof a);
        if (sys_ntop(AF_INET, &a.sin_addr, host, sizeof host) != 0) std::strcpy(host, "?");
        port = sys_ntohs(a.sin_port);
    } else if (addr->sa_family == AF_INET6) {
        sockaddr_in6 a;
        std::memcpy(&a, addr, sizeof a);
        if (sys_ntop(AF_INET6, &a.sin6_addr, host, sizeof host) != 0) std::strcpy(host, "?");
        port = sys_ntohs(a.sin6_port);
        format = "[%s]:%u";
    }
    return std::snprintf(out, size, format, host, port);
}

int addr_eq(const PeerAddress& stored, const sockaddr* addr, int len) {
    const sockaddr* s = reinterpret_cast<const sockaddr*>(&stored.addr);
    if (s->sa_family != addr->sa_family) return 0;
    if (s->sa_family == AF_INET) {
        if (len < int(sizeof(sockaddr_in))) return 0;
        sockaddr_in a, b;
        std::memcpy(&a, s, sizeof a);
        std::memcpy(&b, addr, sizeof b);
        return a.sin_port == b.sin_port && std::memcmp(&a.sin_addr, &b.sin_addr, 4) == 0;
    }
    if (s->sa_family == AF_INET6) {
        // Flow information and scope identifier are not part of a peer's identity.
        if (len < int(sizeof(sockaddr_in6))) return 0;
        sockaddr_in6 a, b;
        std::memcpy(&a, s, sizeof a);
        std::memcpy(&b, addr, sizeof b);
        return a.sin6_port == b.sin6_port && std::memcmp(&a.sin6_addr, &b.sin6_addr, 16) == 0;
    }
    if (stored.addr_len != len || len < 0 || len > int(sizeof stored.addr)) return 0;
    return std::memcmp(&stored.addr, addr, size_t(len)) == 0;
}
