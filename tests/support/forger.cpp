#include "forger.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

// IPPROTO_RAW: every datagram carries its own IP header.
Forger::Forger() : fd_(socket(AF_INET, SOCK_RAW, IPPROTO_RAW)), pkt_(sizeof(iphdr) + sizeof(udphdr) + kPayloadMax) {}

Forger::~Forger() {
    if (fd_ >= 0) close(fd_);
}

bool Forger::send_to(uint32_t src_ip, uint16_t src_port, uint32_t dst_ip, uint16_t dst_port, const uint8_t* data,
                     size_t n) const {
    if (n > kPayloadMax) {
        errno = EMSGSIZE;
        return false;
    }
    uint8_t* pkt = pkt_.data();
    const size_t len = sizeof(iphdr) + sizeof(udphdr) + n;
    iphdr ip{};
    ip.version = 4;
    ip.ihl = 5;
    ip.ttl = 64;
    ip.protocol = IPPROTO_UDP;
    ip.tot_len = htons(uint16_t(len));
    ip.saddr = htonl(src_ip);
    ip.daddr = htonl(dst_ip);   // the system fills in the id and the header checksum
    udphdr udp{};
    udp.source = htons(src_port);
    udp.dest = htons(dst_port);
    udp.len = htons(uint16_t(sizeof(udphdr) + n));
    udp.check = 0;
    std::memcpy(pkt, &ip, sizeof ip);
    std::memcpy(pkt + sizeof ip, &udp, sizeof udp);
    if (n > 0) std::memcpy(pkt + sizeof ip + sizeof udp, data, n);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(dst_ip);
    return sendto(fd_, pkt, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == ssize_t(len);
}

bool Forger::send(uint32_t src_ip, uint16_t src_port, uint16_t to_port, const std::vector<uint8_t>& payload) const {
    return send_to(src_ip, src_port, INADDR_LOOPBACK, to_port, payload.data(), payload.size());
}

bool Forger::send(uint32_t src_ip, uint16_t src_port, uint16_t to_port, const std::string& payload) const {
    return send_to(src_ip, src_port, INADDR_LOOPBACK, to_port, reinterpret_cast<const uint8_t*>(payload.data()),
                   payload.size());
}
