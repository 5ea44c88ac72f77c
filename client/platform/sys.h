// The client library's whole view of its operating system: one non-blocking UDP socket, name
// resolution, the local address used to reach a host, address text, the monotonic clock and the
// random source. sys_posix.cpp implements it for Linux, sys_win32.cpp for Windows (Winsock 2.2);
// CMake compiles exactly one, and both take what is the same on the two systems from sys_common.h.
// No system header is included here: addresses cross this line as NetAddr.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zan::client {

// An IP address and port as plain values.
struct NetAddr {
    uint8_t family;     // 4 for IPv4, 6 for IPv6, 0 for none
    uint16_t port;      // host order
    uint8_t addr[16];   // network order; IPv4 uses the first 4 bytes, the rest are zero
    uint32_t scope;     // IPv6 scope (interface) identifier; 0 when none
};

// Same family, port and address bytes; the scope is not compared.
inline bool net_addr_eq(const NetAddr& a, const NetAddr& b) {
    if (a.family != b.family || a.port != b.port) return false;
    const int n = a.family == 4 ? 4 : 16;
    for (int i = 0; i < n; i++) {
        if (a.addr[i] != b.addr[i]) return false;
    }
    return true;
}

// A socket handle: a file descriptor on POSIX, a SOCKET on Windows, as an integer.
using zc_socket = intptr_t;
constexpr zc_socket ZC_NO_SOCKET = -1;

// Outcomes of zc_recv besides a length.
constexpr int ZC_AGAIN = -1;   // nothing queued now
constexpr int ZC_SKIP = -2;    // one datagram or report was dropped (too long, a port-unreachable); go on
constexpr int ZC_FAIL = -3;    // the socket failed

// Starts and stops the socket library (Winsock 2.2, counted; nothing on POSIX). 0, or -1.
int zc_net_start();
void zc_net_stop();

// Resolves host (a name or a numeric address; IPv6 without brackets) and the decimal port text to
// the first address getaddrinfo gives for UDP. 0, or -1.
int zc_resolve(const char* host, const char* port, NetAddr* out);

// A non-blocking UDP socket of this family (4 or 6) bound to the wildcard address and the port
// (0: any free one). On Windows a port-unreachable report no longer fails later receives. The
// socket, or ZC_NO_SOCKET.
zc_socket zc_udp_open(uint8_t family, uint16_t port);
void zc_udp_close(zc_socket s);

// The port the socket is bound to. 0, or -1.
int zc_udp_port(zc_socket s, uint16_t* port);

// The local address (port 0) this host sends from to reach `to`: the address of a scratch UDP socket
// connected to it, which the system binds on the interface of its route. No datagram is sent. 0, or -1.
int zc_route_source(const NetAddr& to, NetAddr* local);

// One datagram into buf (cap bytes) and its sender. The length, or ZC_AGAIN, ZC_SKIP, ZC_FAIL. A
// datagram longer than cap arrives cut to cap bytes (POSIX) or as ZC_SKIP (Windows).
int zc_recv(zc_socket s, uint8_t* buf, int cap, NetAddr* from);

// Sends n bytes as one datagram to `to`. n, or -1.
int zc_send(zc_socket s, const NetAddr& to, const uint8_t* data, int n);

// Waits up to timeout_ms for the socket to become readable: 1, 0 after the time-out, -1 on failure.
int zc_wait(zc_socket s, int timeout_ms);

// "a.b.c.d:port" or "[v6]:port" (the server's text form of addresses) into out, NUL-terminated;
// "" for family 0. The text's length, or -1 when it does not fit.
int zc_addr_text(const NetAddr& a, char* out, size_t cap);

// Milliseconds of the system's monotonic clock.
uint64_t zc_now_ms();

// Fills n bytes from the system's cryptographic random source. 0, or -1.
int zc_random(void* out, size_t n);

}   // namespace zan::client
