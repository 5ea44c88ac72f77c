// The directory of a fleet: which instances of zan-server there are, read from lines of the signed
// manifest's body that the studio writes and signs with zan-sign like any other line.
//
//   zan.host ADDRESS BASEPORT COUNT   COUNT instances on ADDRESS (IPv4 or IPv6, numeric), ports
//                                     BASEPORT to BASEPORT + COUNT - 1; instance indexes run in line
//                                     order, so the first line's instances are 0 to COUNT - 1
//   zan.epoch E                       the directory's epoch (a decimal number; 0 without the line)
//   zan.qm BUILD B                    B quick-match buckets for games of BUILD (1 where no line names
//                                     the build); BUILD is N (build_lo the low 32 bits of N, build_hi
//                                     the rest, as zan-client --build takes it) or LO:HI
//
// Fields are separated by spaces or tabs; a line may end in a carriage return before its line feed.
// Any other line, including other lines that begin with "zan.", is the studio's own and is skipped.
// Nothing here checks a signature: the caller hands in a body only after it has verified.
#pragma once

#include <cstdint>

#include "platform/sys.h"

namespace zan::client {

constexpr int DIRECTORY_HOSTS_MAX = 64;     // zan.host lines (the shortest is 21 bytes: 58 in a manifest)
constexpr int DIRECTORY_BUILDS_MAX = 32;    // zan.qm lines
constexpr uint32_t QM_BUCKETS_MAX = 1024;   // as many buckets as slots at the most

struct DirectoryHost {
    NetAddr addr;     // the address, with the base port
    uint32_t count;   // instances on consecutive ports from it, at least 1
};

struct QuickBuckets {
    uint32_t build_lo;
    uint64_t build_hi;
    uint32_t buckets;   // 1 to QM_BUCKETS_MAX
};

struct Directory {
    int hosts;   // zan.host lines; 0: no directory, one server as without one
    DirectoryHost host[DIRECTORY_HOSTS_MAX];
    uint32_t instances;   // their counts added up: 1 to INSTANCES_MAX when hosts > 0
    uint64_t epoch;
    int builds;
    QuickBuckets qm[DIRECTORY_BUILDS_MAX];
};

// Reads the directory lines of a body of n bytes into *out (cleared first). 0 when every directory
// line is well formed (hosts 0 when there is none); -1 when one is not, with *bad_line (if not null)
// the number of the first bad line, from 1. A bad line is a zan.host, zan.epoch or zan.qm line with
// a field missing, extra or out of range; a second zan.epoch or a second zan.qm for one build; more
// than DIRECTORY_HOSTS_MAX hosts or DIRECTORY_BUILDS_MAX builds; more than INSTANCES_MAX instances in
// all; a port range beyond 65535; or hosts of both address families (a game's one socket reaches one).
int directory_parse(const uint8_t* body, int n, Directory* out, int* bad_line);

// The address and port of instance k (< d.instances) into *out. 0, or -1 when there is no such one.
int directory_instance(const Directory& d, uint32_t k, NetAddr* out);

// The index of the instance at this address and port, or -1 when it is none of the directory's.
int directory_index_of(const Directory& d, const NetAddr& a);

// The quick-match buckets of a build: its zan.qm line's B, or 1.
uint32_t directory_buckets(const Directory& d, uint32_t build_lo, uint64_t build_hi);

// The slot (0 to SLOTS - 1) that a quick match of this build, bucket and attempt goes to: the first
// two bytes of SHA-512 over build_lo (4 bytes), build_hi (8), bucket (4) and attempt (4), all
// little-endian, read as a little-endian u16, modulo SLOTS. Every game of a build computes the same.
uint32_t quick_match_slot(uint32_t build_lo, uint64_t build_hi, uint32_t bucket, uint32_t attempt);

// A numeric IPv4 ("a.b.c.d") or IPv6 address text (with "::" and a dotted IPv4 tail; no brackets,
// no scope) of len bytes into out's family and address bytes (port and scope left 0). 0, or -1.
int parse_numeric_address(const char* text, int len, NetAddr* out);

}   // namespace zan::client
