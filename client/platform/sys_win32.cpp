// The client library's platform layer on Windows: Winsock 2.2, the performance counter for the
// clock and BCryptGenRandom for randomness.
#include "platform/sys.h"

#include <climits>
#include <cstdio>   // for platform/sys_common.h, included inside the namespace below
#include <cstring>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <bcrypt.h>   // after <windows.h>, whose types it uses

namespace zan::client {

// SIO_UDP_CONNRESET, the switch that stops an ICMP port-unreachable from failing the next receive on
// a UDP socket (punches at a partner's closed port leave such reports): _WSAIOW(IOC_VENDOR, 12),
// written out because older mingw-w64 headers lack it and the macro's arithmetic mixes signedness.
static constexpr DWORD UDP_CONNRESET = 0x80000000u | 0x18000000u | 12u;

// A socket handle as the system calls take it, and this system's way to open a UDP socket of an
// address family and to close one.
using native_socket = SOCKET;
static native_socket sock_of(zc_socket s) { return native_socket(uintptr_t(s)); }
static bool udp_socket(int family, native_socket* s) {
    *s = socket(family, SOCK_DGRAM, 0);
    return *s != INVALID_SOCKET;
}
static void close_socket(native_socket s) { closesocket(s); }

#include "platform/sys_common.h"   // after the system headers and the four above, which it uses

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

zc_socket zc_udp_open(uint8_t family, uint16_t port) {
    native_socket s;
    if (!bound_udp_socket(family, port, &s)) return ZC_NO_SOCKET;
    u_long nonblocking = 1;
    if (ioctlsocket(s, static_cast<long>(FIONBIO), &nonblocking) != 0) {
        close_socket(s);
        return ZC_NO_SOCKET;
    }
    DWORD off = 0;
    DWORD returned = 0;
    WSAIoctl(s, UDP_CONNRESET, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr);
    return zc_socket(uintptr_t(s));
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
    const socklen_t len = to_sockaddr(to, &ss);
    if (len == 0 || n < 0) return -1;
    const int sent =
        sendto(sock_of(s), reinterpret_cast<const char*>(data), n, 0, reinterpret_cast<const sockaddr*>(&ss), len);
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

}   // namespace zan::client
