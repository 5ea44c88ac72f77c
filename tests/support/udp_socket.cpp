/*
 * Wraps one datagram socket that the constructor binds to a loopback address and the destructor
 * closes. The system picks the port, which is read back and kept for port(), so that a peer can be
 * told where to send. A failed bind is recorded rather than thrown, so callers check bound()
 * before they use the socket.
 */
#include "udp_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

UdpSocket::UdpSocket(int family, uint32_t ipv4) : family_(family) {
    fd_ = socket(family, SOCK_DGRAM, 0);
    sockaddr_storage a{};
    socklen_t len = family == AF_INET ? socklen_t(sizeof(sockaddr_in)) : socklen_t(sizeof(sockaddr_in6));
    if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(ipv4);
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
    }
    // The port in a is still zero, which asks the system for a free one; getsockname then
    // overwrites a with the address really bound.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        bind_errno_ = errno;
        return;
    }
    bound_ = true;
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

UdpSocket::~UdpSocket() {
    // A socket that was opened but could not be bound is closed here too.
    if (fd_ >= 0) close(fd_);
}

void UdpSocket::set_receive_buffer(int bytes) const { setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

ssize_t UdpSocket::send_to(const std::vector<uint8_t>& d, const sockaddr* to, socklen_t to_len) const {
    return sendto(fd_, d.data(), d.size(), 0, to, to_len);
}

ssize_t UdpSocket::send_to_loopback(const std::vector<uint8_t>& d, uint16_t port) const {
    // The destination must be of the socket's own family, hence the two branches.
    sockaddr_storage to{};
    if (family_ == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return send_to(d, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in));
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    v6->sin6_addr = in6addr_loopback;
    return send_to(d, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in6));
}

bool UdpSocket::receive(std::vector<uint8_t>* out, int timeout_ms) const {
    pollfd p = {fd_, POLLIN, 0};
    int r;
    do {
        // A signal restarts the wait with the full timeout_ms, so interruptions can make it longer
        // than asked.
        r = poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return false;
    // Larger than any datagram the tests exchange, so none is cut short.
    uint8_t buf[4096];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    // Zero is not an error here: an empty datagram gives true and an empty *out.
    if (n < 0) return false;
    out->assign(buf, buf + n);
    return true;
}
