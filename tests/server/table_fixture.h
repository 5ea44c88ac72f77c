// Shared by the table tests: peer addresses, builds, reply helpers, and a fixture that gives every test
// small zeroed tables, default options, zeroed counters and a fresh fake platform (time 0).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fake_sys.h"
#include "metrics.h"
#include "pairs.h"
#include "waiting.h"
#include "wire.h"

struct Build {
    uint32_t lo;
    uint64_t hi;
};

inline PeerAddress v4(const char* ip, uint16_t port) {
    PeerAddress p;
    std::memset(&p, 0, sizeof p);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    std::memcpy(&p.addr, &a, sizeof a);
    p.addr_len = int32_t(sizeof a);
    return p;
}

inline PeerAddress v6(const char* ip, uint16_t port) {
    PeerAddress p;
    std::memset(&p, 0, sizeof p);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &a.sin6_addr);
    std::memcpy(&p.addr, &a, sizeof a);
    p.addr_len = int32_t(sizeof a);
    return p;
}

// The NUL-terminated text of a fixed-width field at offset `at`.
inline std::string text_at(const std::vector<uint8_t>& b, size_t at, size_t width) {
    std::string s;
    for (size_t i = at; i < at + width && i < b.size() && b[i] != 0; i++) s.push_back(char(b[i]));
    return s;
}

inline bool sent_to(const FakeSend& s, const PeerAddress& who) {
    return addr_eq(who, reinterpret_cast<const sockaddr*>(&s.to), s.to_len) == 1;
}

class TablesFixture : public ::testing::Test {
protected:
    void SetUp() override {
        sOpt = DEFAULT_OPTIONS;
        sOpt.max_waiting = 8;
        sOpt.max_pairs = 4;
        sWait = static_cast<Waiter*>(std::calloc(size_t(sOpt.max_waiting), sizeof(Waiter)));
        sPair = static_cast<Pair*>(std::calloc(size_t(sOpt.max_pairs), sizeof(Pair)));
        sStatPairs = sStatRelayed = sStatRefused = 0;
        sMetrics = {};
        fake_reset();
    }
    void TearDown() override {
        std::free(sWait);
        std::free(sPair);
        sWait = nullptr;
        sPair = nullptr;
        sOpt = DEFAULT_OPTIONS;
    }

    static int waiters_in_use() {
        int n = 0;
        for (int i = 0; i < sOpt.max_waiting; i++) n += sWait[i].in_use ? 1 : 0;
        return n;
    }
    static int pairs_in_use() {
        int n = 0;
        for (int i = 0; i < sOpt.max_pairs; i++) n += sPair[i].in_use ? 1 : 0;
        return n;
    }
};
