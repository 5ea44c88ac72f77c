// Test support: a reader for the published test-vector files and hexadecimal helpers.
// The files are JSON: {"about": "...", "vectors": [ {"name": "...", "n": 12, ...}, ... ]}, each vector a
// flat object of string and integer fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// One vector: its string fields and its integer fields, by name.
struct TestVector {
    std::map<std::string, std::string> text;
    std::map<std::string, long long> number;

    bool has(const std::string& key) const { return text.count(key) != 0 || number.count(key) != 0; }
    // The string field key, or "" when there is none.
    std::string str(const std::string& key) const;
    // The integer field key, or fallback when there is none.
    long long num(const std::string& key, long long fallback = 0) const;
};

struct VectorFile {
    std::string about;
    std::vector<TestVector> vectors;
};

// Parses the text of a vector file. Fails (false, with a one-line reason and byte offset in *error)
// on anything that is not such a file: bad JSON, a missing "vectors" array, a vector that is not a flat
// object of strings and integers. Other top-level members are ignored.
bool parse_vectors(const std::string& json, VectorFile* out, std::string* error);
// Reads and parses the file at path.
bool load_vectors(const std::string& path, VectorFile* out, std::string* error);
// The path of a file in the published test-data folder (ZAN_TESTDATA_DIR).
std::string testdata_path(const std::string& name);

// Hexadecimal digits (either case, even count) to bytes; false on anything else.
bool hex_to_bytes(const std::string& hex, Bytes* out);
// As hex_to_bytes, for text known to be good: returns the bytes, or an empty vector on bad text.
Bytes from_hex(const std::string& hex);
// Bytes to lower-case hexadecimal digits.
std::string to_hex(const std::uint8_t* p, std::size_t n);
inline std::string to_hex(const Bytes& b) { return to_hex(b.data(), b.size()); }
