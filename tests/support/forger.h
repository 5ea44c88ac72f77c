// Forged source addresses for the attack tests and the benchmarks: UDP datagrams over IPv4 written
// whole, IP header included, on a raw socket, so that they seem to come from any address and port.
// The raw socket needs CAP_NET_RAW (root); ready() says whether it could be made. One thread at a
// time sends through a Forger.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class Forger {
public:
    Forger();
    ~Forger();
    Forger(const Forger&) = delete;
    Forger& operator=(const Forger&) = delete;

    bool ready() const { return fd_ >= 0; }

    // One datagram of n bytes (at most kPayloadMax) from src_ip:src_port to dst_ip:dst_port, addresses
    // in host order, with no UDP checksum (which IPv4 allows). False when it was not sent, with errno
    // set by the failed call (EMSGSIZE for a payload too long).
    bool send_to(uint32_t src_ip, uint16_t src_port, uint32_t dst_ip, uint16_t dst_port, const uint8_t* data,
                 size_t n) const;

    // The same to 127.0.0.1:to_port.
    bool send(uint32_t src_ip, uint16_t src_port, uint16_t to_port, const std::vector<uint8_t>& payload) const;
    bool send(uint32_t src_ip, uint16_t src_port, uint16_t to_port, const std::string& payload) const;

    static constexpr size_t kPayloadMax = 65535 - 20 - 8;   // an IPv4 datagram's whole length, less the headers

private:
    int fd_ = -1;
    mutable std::vector<uint8_t> pkt_;   // the datagram being written, headers and payload
};
