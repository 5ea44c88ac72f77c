/*
 * Turns numeric text and a port into a zeroed sockaddr_storage, with text that does not parse
 * recorded as a test failure.
 */
#include "socket_addresses.h"

#include <gtest/gtest.h>

#include <cstring>

sockaddr_storage v4(const char* text, uint16_t port) {
    sockaddr_storage s;
    std::memset(&s, 0, sizeof s);
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // EXPECT_EQ does not stop the test: after a failure the function still returns a storage.
    EXPECT_EQ(1, inet_pton(AF_INET, text, &a.sin_addr));
    std::memcpy(&s, &a, sizeof a);
    return s;
}

sockaddr_storage v6(const char* text, uint16_t port, uint32_t scope, uint32_t flow) {
    sockaddr_storage s;
    std::memset(&s, 0, sizeof s);
    sockaddr_in6 a;
    std::memset(&a, 0, sizeof a);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_scope_id = scope;
    // Unlike the scope, the flow label is given in host order and stored in network order.
    a.sin6_flowinfo = htonl(flow);
    EXPECT_EQ(1, inet_pton(AF_INET6, text, &a.sin6_addr));
    std::memcpy(&s, &a, sizeof a);
    return s;
}
