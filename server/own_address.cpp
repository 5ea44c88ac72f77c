// The server's own addresses (see own_address.h).
#include "own_address.h"

#include <cstring>

using namespace zan::protocol;

constexpr int OWN_MAX = 64;   // host addresses remembered for a wildcard bind
struct OwnAddress {
    uint32_t family;     // 4 or 6
    uint8_t bytes[16];   // 4 or 16 address bytes, network order
};
static OwnAddress sOwn[OWN_MAX];
static int sOwnCount = 0;
static uint16_t sOwnPort = 0;   // host order
static bool sOwnWildcard = false;
static bool sOwnKnown = false;   // false until set_own_addresses has a bound address (unit tests)

void set_own_addresses(const sockaddr_storage& bound, const sockaddr_storage* host, int n) {
    const Peer b = peer_unmapped(peer_of(bound, int(sizeof bound)));
    sOwnKnown = b.family != 0;
    sOwnPort = b.port;
    sOwnCount = 0;
    static constexpr uint8_t ZERO[16] = {};
    sOwnWildcard = b.family != 0 && std::memcmp(b.address, ZERO, b.family == 4 ? 4 : 16) == 0;
    if (!sOwnKnown) return;
    sOwn[sOwnCount].family = b.family;
    std::memcpy(sOwn[sOwnCount].bytes, b.address, 16);
    sOwnCount++;
    for (int i = 0; sOwnWildcard && i < n && sOwnCount < OWN_MAX; i++) {
        const Peer h = peer_unmapped(peer_of(host[i], int(sizeof host[i])));
        if (h.family == 0) continue;
        sOwn[sOwnCount].family = h.family;
        std::memcpy(sOwn[sOwnCount].bytes, h.address, 16);
        sOwnCount++;
    }
}

int is_own_address(const Peer& from) {
    if (!sOwnKnown) return 0;
    const Peer p = peer_unmapped(from);
    if (p.family == 0 || p.port != sOwnPort) return 0;
    const int n = p.family == 4 ? 4 : 16;
    static constexpr uint8_t ZERO[16] = {};
    static constexpr uint8_t LOOP6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // A reply to the unspecified address reaches this host, so it is ours whatever the bind.
    if (std::memcmp(p.address, ZERO, size_t(n)) == 0) return 1;
    if (sOwnWildcard) {
        // A wildcard socket also receives what is sent to any loopback address.
        if (p.family == 4 && p.address[0] == 127) return 1;
        if (p.family == 6 && std::memcmp(p.address, LOOP6, 16) == 0) return 1;
    }
    for (int i = 0; i < sOwnCount; i++) {
        if (sOwn[i].family == p.family && std::memcmp(sOwn[i].bytes, p.address, size_t(n)) == 0) return 1;
    }
    return 0;
}

int is_own_destination(const Peer& from, const Peer& dest) {
    if (!sOwnKnown || dest.family == FAMILY_NONE) return 0;
    const Peer f = peer_unmapped(from), d = peer_unmapped(dest);
    return f.family != FAMILY_NONE && f.family == d.family && f.port == sOwnPort &&
                   std::memcmp(f.address, d.address, f.family == FAMILY_IPV4 ? 4 : 16) == 0
               ? 1
               : 0;
}
