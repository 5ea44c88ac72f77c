// The client library's platform layer on Windows: Winsock 2.2, the performance counter for the
// clock and BCryptGenRandom for randomness.
#include "platform/sys.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <bcrypt.h>   // after <windows.h>, whose types it uses

// SIO_UDP_CONNRESET, the switch that stops an ICMP port-unreachable from failing the next receive on
// a UDP socket (punches at a partner's closed port leave such reports): _WSAIOW(IOC_VENDOR, 12),
// written out because older mingw-w64 headers lack it and the macro's arithmetic mixes signedness.
static constexpr DWORD UDP_CONNRESET = 0x80000000u | 0x18000000u | 12u;

static int to_sockaddr(const NetAddr& a, sockaddr_storage* ss) {
    std::memset(ss, 0, sizeof *ss);
    if (a.family == 4) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(ss);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(a.port);
        std::memcpy(&v4->sin_addr, a.addr, 4);
        return int(sizeof *v4);
    }
    if (a.family == 6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(ss);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(a.port);
        std::memcpy(&v6->sin6_addr, a.addr, 16);
        v6->sin6_scope_id = a.scope;
        return int(sizeof *v6);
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

static SOCKET sock_of(zc_socket s) { return SOCKET(uintptr_t(s)); }

int zc_net_start() {
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return -1;
    if (wsa.wVersion != MAKEWORD(2, 2)) {
        WSACleanup();
        return -1;
    }
    return 0;
}

void zc_net_stop() { WSACleanup(); }

int zc_resolve(const char* host, const char* port, NetAddr* out) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, port, &hints, &res) != 0) return -1;
    int rc = -1;
    for (const addrinfo* r = res; r && rc != 0; r = r->ai_next) {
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
    const int len = to_sockaddr(any, &ss);
    if (len == 0) return ZC_NO_SOCKET;
    SOCKET s = socket(ss.ss_family, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) return ZC_NO_SOCKET;
    u_long nonblocking = 1;
    if (bind(s, reinterpret_cast<const sockaddr*>(&ss), len) != 0 || ioctlsocket(s, static_cast<long>(FIONBIO), &nonblocking) != 0) {
        closesocket(s);
        return ZC_NO_SOCKET;
    }
    DWORD off = 0;
    DWORD returned = 0;
    WSAIoctl(s, UDP_CONNRESET, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr);
    return zc_socket(uintptr_t(s));
}

void zc_udp_close(zc_socket s) {
    if (s != ZC_NO_SOCKET) closesocket(sock_of(s));
}

int zc_udp_port(zc_socket s, uint16_t* port) {
    sockaddr_storage ss;
    int len = int(sizeof ss);
    NetAddr a;
    if (getsockname(sock_of(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0 || !from_sockaddr(ss, &a)) return -1;
    *port = a.port;
    return 0;
}

int zc_route_source(const NetAddr& to, NetAddr* local) {
    sockaddr_storage ss;
    const int len = to_sockaddr(to, &ss);
    if (len == 0) return -1;
    SOCKET s = socket(ss.ss_family, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) return -1;
    int rc = -1;
    sockaddr_storage mine;
    int mine_len = int(sizeof mine);
    // connect on a UDP socket sends nothing: it picks the route and binds the socket's source address.
    if (connect(s, reinterpret_cast<const sockaddr*>(&ss), len) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&mine), &mine_len) == 0 && from_sockaddr(mine, local)) {
        local->port = 0;
        rc = 0;
    }
    closesocket(s);
    return rc;
}

int zc_recv(zc_socket s, uint8_t* buf, int cap, NetAddr* from) {
    sockaddr_storage ss;
    int len = int(sizeof ss);
    const int n = recvfrom(sock_of(s), reinterpret_cast<char*>(buf), cap, 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n == SOCKET_ERROR) {
        const int err = WSAGetLastError();
        if (err == WSAEWOULDBLOCK) return ZC_AGAIN;
        // WSAEMSGSIZE: a datagram longer than buf (its rest is dropped); WSAECONNRESET: a port-unreachable
        // report that got through although it was switched off.
        if (err == WSAEMSGSIZE || err == WSAECONNRESET || err == WSAEINTR) return ZC_SKIP;
        return ZC_FAIL;
    }
    if (!from_sockaddr(ss, from)) return ZC_SKIP;
    return n;
}

int zc_send(zc_socket s, const NetAddr& to, const uint8_t* data, int n) {
    sockaddr_storage ss;
    const int len = to_sockaddr(to, &ss);
    if (len == 0 || n < 0) return -1;
    const int sent = sendto(sock_of(s), reinterpret_cast<const char*>(data), n, 0,
                            reinterpret_cast<const sockaddr*>(&ss), len);
    return sent == n ? n : -1;
}

int zc_wait(zc_socket s, int timeout_ms) {
    WSAPOLLFD p;
    p.fd = sock_of(s);
    p.events = POLLRDNORM;
    p.revents = 0;
    const int r = WSAPoll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
    if (r == SOCKET_ERROR) return -1;
    return r > 0 ? 1 : 0;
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

uint64_t zc_now_ms() {
    LARGE_INTEGER c, f;
    QueryPerformanceCounter(&c);
    QueryPerformanceFrequency(&f);
    // Whole seconds and the remainder apart, so that the product never overflows 64 bits.
    const uint64_t count = uint64_t(c.QuadPart), freq = uint64_t(f.QuadPart);
    return count / freq * 1000u + count % freq * 1000u / freq;
}

int zc_random(void* out, size_t n) {
    auto* p = static_cast<PUCHAR>(out);
    while (n > 0) {   // BCryptGenRandom takes at most ULONG_MAX bytes a call
        const ULONG part = n > ULONG_MAX ? ULONG_MAX : ULONG(n);
        if (BCryptGenRandom(nullptr, p, part, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return -1;
        p += part;
        n -= part;
    }
    return 0;
}
