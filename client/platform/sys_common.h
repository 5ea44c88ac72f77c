// The part of the client library's platform layer that reads the same on Linux and on Windows: the
// sockaddr <-> NetAddr conversions and what is written on them and on the handle calls alone
// (resolution, the bound socket, closing, the bound port, the source of a route, address text).
// Both systems have BSD-style sockets, socklen_t (an int on Windows), getaddrinfo and inet_ntop;
// what differs is the handle and the calls that open and close one. Included by sys_posix.cpp and
// sys_win32.cpp only, once each, after their system headers and after each defines for its own
// handles native_socket, sock_of, udp_socket and close_socket.
#pragma once

#include <cstdio>
#include <cstring>

#include "platform/sys.h"

// sockaddr <-> NetAddr; only IPv4 and IPv6 are known. The sockaddr's length, 0 for another family.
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
        a->scope = uint32_t(v6->sin6_scope_id);
        return true;
    }
    return false;
}

// The address the system has bound s to; false when it cannot tell or it is of another family.
static bool bound_address(native_socket s, NetAddr* a) {
    sockaddr_storage ss;
    socklen_t len = socklen_t(sizeof ss);
    return getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && from_sockaddr(ss, a);
}

// A UDP socket of the family (4 or 6) bound to the wildcard address and the port; false when any
// step fails, with nothing left open.
static bool bound_udp_socket(uint8_t family, uint16_t port, native_socket* s) {
    NetAddr any;
    std::memset(&any, 0, sizeof any);
    any.family = family;
    any.port = port;
    sockaddr_storage ss;
    const socklen_t len = to_sockaddr(any, &ss);
    if (len == 0 || !udp_socket(ss.ss_family, s)) return false;
    if (bind(*s, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
        close_socket(*s);
        return false;
    }
    return true;
}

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

int zc_addr_text(const NetAddr& a, char* out, size_t cap) {
    if (cap == 0) return -1;
    out[0] = '\0';
    if (a.family == 0) return 0;
    char ip[INET6_ADDRSTRLEN];
    uint8_t bytes[16];
    std::memcpy(bytes, a.addr, sizeof bytes);   // inet_ntop takes a non-const pointer on older headers
    if (!inet_ntop(a.family == 4 ? AF_INET : AF_INET6, bytes, ip, sizeof ip)) return -1;
    const int n = std::snprintf(out, cap, a.family == 4 ? "%s:%u" : "[%s]:%u", ip, unsigned(a.port));
    if (n < 0 || size_t(n) >= cap) {
        out[0] = '\0';
        return -1;
    }
    return n;
}

void zc_udp_close(zc_socket s) {
    if (s != ZC_NO_SOCKET) close_socket(sock_of(s));
}

int zc_udp_port(zc_socket s, uint16_t* port) {
    NetAddr a;
    if (!bound_address(sock_of(s), &a)) return -1;
    *port = a.port;
    return 0;
}

int zc_route_source(const NetAddr& to, NetAddr* local) {
    sockaddr_storage ss;
    const socklen_t len = to_sockaddr(to, &ss);
    if (len == 0) return -1;
    native_socket s;
    if (!udp_socket(ss.ss_family, &s)) return -1;
    int rc = -1;
    // connect on a UDP socket sends nothing: it picks the route and binds the socket's source address.
    if (connect(s, reinterpret_cast<const sockaddr*>(&ss), len) == 0 && bound_address(s, local)) {
        local->port = 0;
        rc = 0;
    }
    close_socket(s);
    return rc;
}
