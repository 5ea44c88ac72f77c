// The client library's platform layer on Linux: BSD sockets, getaddrinfo, clock_gettime's monotonic
// clock and getrandom.
#include "platform/sys.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

// sockaddr <-> NetAddr; only IPv4 and IPv6 are known.
static socklen_t to_sockaddr(const NetAddr& a, sockaddr_storage* ss) {
    std::memset(ss, 0, sizeof *ss);
    if (a.family == 4) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(ss);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(a.port);
        std::memcpy(&v4->sin_addr, a.addr, 4);
        return socklen_t(sizeof *v4);
    }
    if (a.family == 6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(ss);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(a.port);
        std::memcpy(&v6->sin6_addr, a.addr, 16);
        v6->sin6_scope_id = a.scope;
        return socklen_t(sizeof *v6);
    }
    return 0;
}

static bool from_sockaddr(const sockaddr_storage& ss, NetAddr* a) {
    std::memset(a, 0, sizeof *a);
    if (ss.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&ss);
        a->family = 4;
        a->port = ntohs(v4->sin_port);
        std::memcpy(a->addr, &v4->sin_addr, 4);
        return true;
    }
    if (ss.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        a->family = 6;
        a->port = ntohs(v6->sin6_port);
        std::memcpy(a->addr, &v6->sin6_addr, 16);
        a->scope = v6->sin6_scope_id;
        return true;
    }
    return false;
}

int zc_net_start() { return 0; }
void zc_net_stop() {}

int zc_resolve(const char* host, const char* port, NetAddr* out) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, port, &hints, &res) != 0) return -1;
    int rc = -1;
    for (const addrinfo* r = res; r && rc != 0; r = r->ai_next) {   // the first IPv4 or IPv6 answer
        if (!r->ai_addr || r->ai_addrlen > sizeof(sockaddr_storage)) continue;
        sockaddr_storage ss;
        std::memset(&ss, 0, sizeof ss);
        std::memcpy(&ss, r->ai_addr, r->ai_addrlen);
        if (from_sockaddr(ss, out)) rc = 0;
    }
    if (res) freeaddrinfo(res);
    return rc;
}

zc_socket zc_udp_open(uint8_t family, uint16_t port) {
    NetAddr any;
    std::memset(&any, 0, sizeof any);
    any.family = family;
    any.port = port;
    sockaddr_storage ss;
    const socklen_t len = to_sockaddr(any, &ss);
    if (len == 0) return ZC_NO_SOCKET;
    const int s = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return ZC_NO_SOCKET;
    const int flags = fcntl(s, F_GETFL);
    if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0 ||
        bind(s, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
        close(s);
        return ZC_NO_SOCKET;
    }
    return s;
}

void zc_udp_close(zc_socket s) {
    if (s != ZC_NO_SOCKET) close(int(s));
}

int zc_udp_port(zc_socket s, uint16_t* port) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    NetAddr a;
    if (getsockname(int(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0 || !from_sockaddr(ss, &a)) return -1;
    *port = a.port;
    return 0;
}

int zc_route_source(const NetAddr& to, NetAddr* local) {
    sockaddr_storage ss;
    const socklen_t len = to_sockaddr(to, &ss);
    if (len == 0) return -1;
    const int s = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    int rc = -1;
    sockaddr_storage mine;
    socklen_t mine_len = sizeof mine;
    // connect on a UDP socket sends nothing: it picks the route and binds the socket's source address.
    if (connect(s, reinterpret_cast<const sockaddr*>(&ss), len) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&mine), &mine_len) == 0 && from_sockaddr(mine, local)) {
        local->port = 0;
        rc = 0;
    }
    close(s);
    return rc;
}

int zc_recv(zc_socket s, uint8_t* buf, int cap, NetAddr* from) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    const ssize_t n = recvfrom(int(s), buf, size_t(cap), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return ZC_AGAIN;
        if (errno == EINTR || errno == ECONNREFUSED) return ZC_SKIP;
        return ZC_FAIL;
    }
    if (!from_sockaddr(ss, from)) return ZC_SKIP;   // no other family is ever spoken to
    return int(n);
}

int zc_send(zc_socket s, const NetAddr& to, const uint8_t* data, int n) {
    sockaddr_storage ss;
    const socklen_t len = to_sockaddr(to, &ss);
    if (len == 0 || n < 0) return -1;
    const ssize_t sent = sendto(int(s), data, size_t(n), 0, reinterpret_cast<const sockaddr*>(&ss), len);
    return sent == ssize_t(n) ? n : -1;
}

int zc_wait(zc_socket s, int timeout_ms) {
    pollfd p = {int(s), POLLIN, 0};
    const int r = poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
    if (r < 0) return errno == EINTR ? 0 : -1;
    return r > 0 ? 1 : 0;
}

int zc_addr_text(const NetAddr& a, char* out, size_t cap) {
    if (cap == 0) return -1;
    out[0] = '\0';
    if (a.family == 0) return 0;
    char ip[INET6_ADDRSTRLEN];
    if (!inet_ntop(a.family == 4 ? AF_INET : AF_INET6, a.addr, ip, sizeof ip)) return -1;
    const int n = std::snprintf(out, cap, a.family == 4 ? "%s:%u" : "[%s]:%u", ip, unsigned(a.port));
    if (n < 0 || size_t(n) >= cap) {
        out[0] = '\0';
        return -1;
    }
    return n;
}

uint64_t zc_now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000u + uint64_t(t.tv_nsec) / 1000000u;
}

int zc_random(void* out, size_t n) {
    auto* p = static_cast<uint8_t*>(out);
    for (int tries = 0; n > 0 && tries < 64; tries++) {   // getrandom may return less, or be interrupted
        const ssize_t got = getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        p += got;
        n -= size_t(got);
    }
    return n == 0 ? 0 : -1;
}
