// Datagrams written out piece by piece in the tests: texts, runs of zeros, and their concatenation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}
inline Bytes zeros(size_t n) { return Bytes(n, 0); }
inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
