// The host's own addresses as the real platform layer lists them at start (for a wildcard bind,
// every one of them with the server's port is the server's own address).
#include <gtest/gtest.h>

#include <cstring>

#include "platform/sys.h"

// Every host has a loopback interface: its address is listed, and only IPv4 and IPv6 addresses are.
TEST(HostAddresses, ListTheLoopbackAddressAndOnlyIpAddresses) {
    sockaddr_storage list[64];
    const int n = sys_host_addresses(list, 64);
    ASSERT_GT(n, 0);
    ASSERT_LE(n, 64);
    bool loopback = false;
    for (int i = 0; i < n; i++) {
        const int family = list[i].ss_family;
        ASSERT_TRUE(family == AF_INET || family == AF_INET6) << family;
        if (family == AF_INET) {
            sockaddr_in a;
            std::memcpy(&a, &list[i], sizeof a);
            const uint8_t* b = reinterpret_cast<const uint8_t*>(&a.sin_addr);
            loopback = loopback || b[0] == 127;
        } else {
            sockaddr_in6 a;
            std::memcpy(&a, &list[i], sizeof a);
            static const uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
            loopback = loopback || std::memcmp(&a.sin6_addr, one, 16) == 0;
        }
    }
    EXPECT_TRUE(loopback);
    // A short list is cut, not overrun.
    sockaddr_storage one[1];
    EXPECT_EQ(1, sys_host_addresses(one, 1));
}
