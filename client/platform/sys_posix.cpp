// The client library's platform layer on Linux: BSD sockets, getaddrinfo, clock_gettime's monotonic
// clock and getrandom.
#include "platform/sys.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>   // for platform/sys_common.h, included inside the namespace below
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zan::client {

// A socket handle as the system calls take it, and this system's way to open a UDP socket of an
// address family and to close one.
using native_socket = int;
static native_socket sock_of(zc_socket s) { return native_socket(s); }
static bool udp_socket(int family, native_socket* s) {
    *s = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return *s >= 0;
}
static void close_socket(native_socket s) { close(s); }

#include "platform/sys_common.h"   // after the system headers and the four above, which it uses

int zc_net_start() { return 0; }
void zc_net_stop() {}

zc_socket zc_udp_open(uint8_t family, uint16_t port) {
    native_socket s;
    if (!bound_udp_socket(family, port, &s)) return ZC_NO_SOCKET;
    const int flags = fcntl(s, F_GETFL);
    if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) {
        close_socket(s);
        return ZC_NO_SOCKET;
    }
    return s;
}

int zc_recv(zc_socket s, uint8_t* buf, int cap, NetAddr* from) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    const ssize_t n = recvfrom(sock_of(s), buf, size_t(cap), 0, reinterpret_cast<sockaddr*>(&ss), &len);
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
    const ssize_t sent = sendto(sock_of(s), data, size_t(n), 0, reinterpret_cast<const sockaddr*>(&ss), len);
    return sent == ssize_t(n) ? n : -1;
}

int zc_wait(zc_socket s, int timeout_ms) {
    pollfd p = {sock_of(s), POLLIN, 0};
    const int r = poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
    if (r < 0) return errno == EINTR ? 0 : -1;
    return r > 0 ? 1 : 0;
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

}   // namespace zan::client
