// A UDP socket of the black-box tests on a loopback address of its own: bound at start to a port the
// system picks, datagrams sent to a given address, the next datagram received within a time limit.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <vector>

class UdpSocket {
public:
    // A socket of family AF_INET or AF_INET6 bound to its loopback address (for AF_INET: ipv4, in host
    // order, such as another 127.x address). bound() tells whether that worked; errno_at_bind() why not.
    explicit UdpSocket(int family, uint32_t ipv4 = INADDR_LOOPBACK);
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    bool bound() const { return bound_; }
    int errno_at_bind() const { return bind_errno_; }
    int family() const { return family_; }
    uint16_t port() const { return port_; }

    // Room for `bytes` of datagrams waiting to be read (for the replies of a flood).
    void set_receive_buffer(int bytes) const;

    // What sendto returns for the whole datagram d.
    ssize_t send_to(const std::vector<uint8_t>& d, const sockaddr* to, socklen_t to_len) const;
    // The same, to the port on the loopback address of the socket's family (127.0.0.1 or ::1).
    ssize_t send_to_loopback(const std::vector<uint8_t>& d, uint16_t port) const;

    // The next datagram within timeout_ms; false when none came.
    bool receive(std::vector<uint8_t>* out, int timeout_ms) const;

private:
    int fd_ = -1;
    int family_;
    bool bound_ = false;
    int bind_errno_ = 0;
    uint16_t port_ = 0;
};
