// The one decoder of socket addresses on the data path, and what is worked out from its values.
#include "peer.h"

#include <cstdio>
#include <cstring>

using namespace zan::protocol;

// Starts all zero and is filled only when both the family and the length fit, so a rejected
// address stays FAMILY_NONE. The zero tail after an IPv4 address matters: peer_eq and peer_hash
// read all 16 bytes.
Peer peer_of(const sockaddr_storage& addr, int len) {
    Peer p{};
    if (addr.ss_family == AF_INET && len >= int(sizeof(sockaddr_in))) {
        sockaddr_in a;
        // Copied into a typed local rather than read through a cast pointer, which would break the
        // aliasing rules.
        std::memcpy(&a, &addr, sizeof a);
        p.family = FAMILY_IPV4;
        p.port = sys_ntohs(a.sin_port);
        std::memcpy(p.address, &a.sin_addr, 4);
    } else if (addr.ss_family == AF_INET6 && len >= int(sizeof(sockaddr_in6))) {
        sockaddr_in6 a;
        std::memcpy(&a, &addr, sizeof a);
        p.family = FAMILY_IPV6;
        p.port = sys_ntohs(a.sin6_port);
        std::memcpy(p.address, &a.sin6_addr, 16);
    }
    return p;
}

bool peer_eq(const Peer& a, const Peer& b) {
    return a.family != FAMILY_NONE && a.family == b.family && a.port == b.port &&
           std::memcmp(a.address, b.address, EP_ADDRESS_LEN) == 0;
}

uint32_t peer_hash(const Peer& p, const uint64_t (&key)[PEER_HASH_KEYS]) {
    uint64_t h = key[0] + key[1] * p.family + key[2] * p.port;
    // For IPv4 only the first word can be nonzero, so key[4] to key[6] add nothing.
    for (int i = 0; i < 4; i++) h += key[3 + i] * get32(p.address + 4 * i);
    // The low bits of the sum depend only on the low bits of the keys and values; the top half
    // mixes in all of them.
    return uint32_t(h >> 32);
}

Endpoint peer_endpoint(const Peer& p) {
    EndpointValue v{};
    if (p.family != FAMILY_NONE) {
        v.family = p.family;
        v.port = p.port;
        std::memcpy(v.address, p.address, EP_ADDRESS_LEN);
    }
    return endpoint_encode(v);
}

int peer_text(const Peer& p, char* out, size_t size) {
    char host[65] = "?";
    unsigned port = 0;
    const char* format = "%s:%u";
    if (p.family == FAMILY_IPV4 || p.family == FAMILY_IPV6) {
        const bool v4 = p.family == FAMILY_IPV4;
        // A failed conversion still prints the port, as "?:port" or "[?]:port".
        if (sys_ntop(v4 ? AF_INET : AF_INET6, p.address, host, sizeof host) != 0) std::strcpy(host, "?");
        port = p.port;
        if (!v4) format = "[%s]:%u";
    }
    return std::snprintf(out, size, format, host, port);
}

Peer peer_unmapped(const Peer& p) {
    static constexpr uint8_t MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (p.family != FAMILY_IPV6 || std::memcmp(p.address, MAPPED, sizeof MAPPED) != 0) return p;
    // Zeroed first, so the result equals what peer_of gives for the same native IPv4 address: a
    // tail of 10, 0, 0, 7 moves to bytes 0 to 3.
    Peer v4{};
    v4.family = FAMILY_IPV4;
    v4.port = p.port;
    std::memcpy(v4.address, p.address + 12, 4);
    return v4;
}
