// The directory lines of a signed manifest (directory.h) and the quick-match hash. The body is public
// data that has already verified, so plain early returns are fine here.
#include "directory.h"

#include <cstring>

#include "ed25519/sha512.h"
#include "protocol/protocol.h"
#include "protocol/slots.h"

using namespace zan::protocol;

namespace zan::client {

// ---- Addresses -----------------------------------------------------------------------------------

static int hex_digit(char c) {
    // Letters of both cases give the same value, so "DB8" and "db8" read alike. The -1 for any
    // other character lets parse_ipv6 tell a bad digit from the digit 0.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "a.b.c.d" exactly: four decimal parts of 0 to 255, no leading zeros but a lone 0.
static int parse_ipv4(const char* t, int len, uint8_t out[4]) {
    int part = 0, i = 0;
    while (part < 4) {
        const int start = i;
        uint32_t v = 0;
        while (i < len && t[i] >= '0' && t[i] <= '9' && i - start < 3) v = v * 10 + uint32_t(t[i++] - '0');
        // The loop above takes at most three digits, so v stays at 999 or below and cannot
        // overflow. "256" fails on its value and "01" on its leading zero, while "0" passes. Of
        // "1234" only 123 is taken, and the 4 then fails as a missing dot or, in the last part, as
        // leftover text.
        if (i == start || v > 255 || (t[start] == '0' && i - start > 1)) return -1;
        out[part++] = uint8_t(v);
        if (part < 4) {
            if (i >= len || t[i] != '.') return -1;
            i++;
        }
    }
    return i == len ? 0 : -1;
}

// Eight groups of one to four hexadecimal digits, or fewer around one "::"; the last two groups may
// be written as a dotted IPv4 address.
static int parse_ipv6(const char* t, int len, uint8_t out[16]) {
    // Groups before the "::" go to head and those after it to tail, because the length of the zero
    // run between them is known only once the whole text has been read.
    uint16_t head[8], tail[8];
    int heads = 0, tails = 0;
    bool gap = false;
    int i = 0;
    if (len >= 2 && t[0] == ':' && t[1] == ':') {
        gap = true;
        i = 2;
    } else if (len >= 1 && t[0] == ':') {
        return -1;
    }
    while (i < len) {
        uint16_t* groups = gap ? tail : head;
        int& count = gap ? tails : heads;
        // Tested before each group is stored, this keeps both arrays within their eight entries,
        // since the limit is on the two counts together.
        if (heads + tails >= 8) return -1;
        // A dotted tail: the rest of the text holds a '.' before any ':'.
        int j = i;
        while (j < len && t[j] != ':' && t[j] != '.') j++;
        if (j < len && t[j] == '.') {
            uint8_t v4[4];
            if (heads + tails > 6 || parse_ipv4(t + i, len - i, v4) != 0) return -1;
            groups[count++] = uint16_t(v4[0] << 8 | v4[1]);
            groups[count++] = uint16_t(v4[2] << 8 | v4[3]);
            break;   // the dotted part ends the text
        }
        // An empty group ends here, which is how a third colon in a row is refused: after "::" the
        // next character is again ':' and j stays at i.
        if (j == i || j - i > 4) return -1;
        uint32_t v = 0;
        for (int k = i; k < j; k++) {
            const int d = hex_digit(t[k]);
            if (d < 0) return -1;
            v = v << 4 | uint32_t(d);
        }
        groups[count++] = uint16_t(v);
        i = j;
        if (i == len) break;
        // A ':' follows: another group, or "::" once.
        i++;
        // A "::" at the very end is valid: i reaches len, the loop stops and tail stays empty. A
        // second "::" is refused, as the text would not say how many zeros each stands for.
        if (i < len && t[i] == ':') {
            if (gap) return -1;
            gap = true;
            i++;
        } else if (i == len) {
            return -1;   // a trailing single ':'
        }
    }
    const int total = heads + tails;
    // A "::" must stand for at least one group, so at most seven may be written beside it; without
    // one all eight are needed.
    if (gap ? total > 7 : total != 8) return -1;
    uint16_t all[8] = {};
    for (int k = 0; k < heads; k++) all[k] = head[k];
    // The tail is set against the right end and the middle stays zero. For "2001:db8::1" heads is
    // 2 and tails is 1, so the 1 lands in all[7] and all[2] to all[6] are 0.
    for (int k = 0; k < tails; k++) all[8 - tails + k] = tail[k];
    for (int k = 0; k < 8; k++) {
        out[2 * k] = uint8_t(all[k] >> 8);
        out[2 * k + 1] = uint8_t(all[k]);
    }
    return 0;
}

int parse_numeric_address(const char* text, int len, NetAddr* out) {
    NetAddr a;
    std::memset(&a, 0, sizeof a);
    if (std::memchr(text, ':', size_t(len)) != nullptr) {
        if (parse_ipv6(text, len, a.addr) != 0) return -1;
        a.family = FAMILY_IPV6;
    } else {
        if (parse_ipv4(text, len, a.addr) != 0) return -1;
        a.family = FAMILY_IPV4;
    }
    *out = a;
    return 0;
}

// ---- Lines ---------------------------------------------------------------------------------------

namespace {

constexpr int FIELDS_MAX = 4;

// One line cut into fields at spaces and tabs.
struct Fields {
    // These point into the caller's line and have no terminating zero, so a field must be read
    // with its len and only while the body exists.
    const char* at[FIELDS_MAX];
    int len[FIELDS_MAX];
    int count;   // fields found, FIELDS_MAX + 1 when there were more
};

Fields split_fields(const char* line, int len) {
    Fields f{};
    int i = 0;
    while (i < len) {
        while (i < len && (line[i] == ' ' || line[i] == '\t')) i++;
        if (i == len) break;
        const int start = i;
        while (i < len && line[i] != ' ' && line[i] != '\t') i++;
        // A fifth field sets count to 5 without storing anything. That matches none of the exact
        // counts the line readers ask for, so the extra field makes a directory line bad.
        if (f.count == FIELDS_MAX) {
            f.count = FIELDS_MAX + 1;
            break;
        }
        f.at[f.count] = line + start;
        f.len[f.count] = i - start;
        f.count++;
    }
    return f;
}

bool field_is(const Fields& f, int k, const char* word) {
    // Comparing the lengths first keeps a longer word such as "zan.hosts" from matching
    // "zan.host".
    const int n = int(std::strlen(word));
    return f.len[k] == n && std::memcmp(f.at[k], word, size_t(n)) == 0;
}

// A decimal number of at most `most`, digits only.
bool decimal(const char* t, int len, uint64_t most, uint64_t* out) {
    // UINT64_MAX has 20 digits, so no longer text is needed. Leading zeros are accepted here,
    // unlike in an IPv4 part: "007" is 7.
    if (len == 0 || len > 20) return false;
    uint64_t v = 0;
    for (int i = 0; i < len; i++) {
        if (t[i] < '0' || t[i] > '9') return false;
        const uint64_t d = uint64_t(t[i] - '0');
        // Tests v * 10 + d against most without computing it, so nothing can wrap. With most 65535
        // and v 6553, a 5 passes (65530 / 10 is 6553) and a 6 fails (65529 / 10 is 6552). The
        // subtraction is unsigned, so most must be at least 9.
        if (v > (most - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

// N (build_lo the low 32 bits, build_hi the rest) or LO:HI.
bool build_field(const char* t, int len, uint32_t* lo, uint64_t* hi) {
    const char* colon = static_cast<const char*>(std::memchr(t, ':', size_t(len)));
    uint64_t a = 0, b = 0;
    // Both forms end in the same pair of values: 4294967298 is 2^32 + 2 and gives lo 2 and hi 1,
    // just as "2:1" does.
    if (colon == nullptr) {
        if (!decimal(t, len, UINT64_MAX, &a)) return false;
        *lo = uint32_t(a);
        *hi = a >> 32;
        return true;
    }
    const int left = int(colon - t);
    // An empty side fails on decimal's length check, and a second colon falls into the right part,
    // where it fails as a non-digit.
    if (!decimal(t, left, UINT32_MAX, &a) || !decimal(colon + 1, len - left - 1, UINT64_MAX, &b)) return false;
    *lo = uint32_t(a);
    *hi = b;
    return true;
}

bool host_line(const Fields& f, Directory* d) {
    // The count comes first because the fields read below exist only when it is right; the
    // capacity test keeps the store into d->host in bounds.
    if (f.count != 4 || d->hosts == DIRECTORY_HOSTS_MAX) return false;
    NetAddr a;
    uint64_t port = 0, count = 0;
    if (parse_numeric_address(f.at[1], f.len[1], &a) != 0) return false;
    if (!decimal(f.at[2], f.len[2], 65535, &port) || port == 0) return false;
    if (!decimal(f.at[3], f.len[3], INSTANCES_MAX, &count) || count == 0) return false;
    // The last port is port + count - 1: base 65530 with 6 instances ends at 65535 and passes,
    // with 7 it fails. The sums are 64-bit, so they cannot wrap before the comparison.
    if (port + count - 1 > 65535 || d->instances + count > INSTANCES_MAX) return false;
    // Comparing with the first host is enough, since every later one had to match it to be stored.
    if (d->hosts > 0 && d->host[0].addr.family != a.family) return false;
    a.port = uint16_t(port);
    d->host[d->hosts++] = DirectoryHost{a, uint32_t(count)};
    d->instances += uint32_t(count);
    return true;
}

bool qm_line(const Fields& f, Directory* d) {
    if (f.count != 3 || d->builds == DIRECTORY_BUILDS_MAX) return false;
    QuickBuckets q{};
    uint64_t b = 0;
    if (!build_field(f.at[1], f.len[1], &q.build_lo, &q.build_hi)) return false;
    if (!decimal(f.at[2], f.len[2], QM_BUCKETS_MAX, &b) || b == 0) return false;
    // Compares the parsed values, so a build written once as N and once as LO:HI still counts as a
    // duplicate.
    for (int i = 0; i < d->builds; i++) {
        if (d->qm[i].build_lo == q.build_lo && d->qm[i].build_hi == q.build_hi) return false;
    }
    q.buckets = uint32_t(b);
    d->qm[d->builds++] = q;
    return true;
}

}   // namespace

int directory_parse(const uint8_t* body, int n, Directory* out, int* bad_line) {
    std::memset(out, 0, sizeof *out);
    const char* text = reinterpret_cast<const char*>(body);
    bool epoch_seen = false;
    int line_no = 0;
    // A last line without a line feed ends at n, which puts at on n + 1 and stops the loop.
    for (int at = 0; at < n;) {
        const char* nl = static_cast<const char*>(std::memchr(text + at, '\n', size_t(n - at)));
        const int end = nl ? int(nl - text) : n;
        int len = end - at;
        if (len > 0 && text[at + len - 1] == '\r') len--;
        const char* line = text + at;
        at = end + 1;
        line_no++;
        // The line is counted before it can be skipped, so *bad_line is its number in the whole
        // body. The prefix must start the line: an indented one is skipped.
        if (len < 4 || std::memcmp(line, "zan.", 4) != 0) continue;
        const Fields f = split_fields(line, len);
        bool ok = true;
        if (field_is(f, 0, "zan.host")) {
            ok = host_line(f, out);
        } else if (field_is(f, 0, "zan.epoch")) {
            // A line may give epoch 0 explicitly, so out->epoch cannot show whether one was read;
            // the flag does.
            ok = f.count == 2 && !epoch_seen && decimal(f.at[1], f.len[1], UINT64_MAX, &out->epoch);
            epoch_seen = true;
        } else if (field_is(f, 0, "zan.qm")) {
            ok = qm_line(f, out);
        }
        if (!ok) {
            if (bad_line) *bad_line = line_no;
            // Drops the lines already accepted, so a caller never sees half a directory after a
            // failure.
            std::memset(out, 0, sizeof *out);
            return -1;
        }
    }
    return 0;
}

int directory_instance(const Directory& d, uint32_t k, NetAddr* out) {
    for (int i = 0; i < d.hosts; i++) {
        const DirectoryHost& h = d.host[i];
        // k is made relative to each host in turn. With counts 3 and 2, k = 4 passes the first
        // host, becomes 1 and gives the second host's base port + 1. host_line's range check keeps
        // that sum within 16 bits.
        if (k < h.count) {
            *out = h.addr;
            out->port = uint16_t(h.addr.port + k);
            return 0;
        }
        k -= h.count;
    }
    return -1;
}

int directory_index_of(const Directory& d, const NetAddr& a) {
    uint32_t first = 0;
    for (int i = 0; i < d.hosts; i++) {
        const DirectoryHost& h = d.host[i];
        NetAddr base = a;
        // Taking over the host's base port leaves the port out of the address comparison; its
        // range is tested separately.
        base.port = h.addr.port;
        // The test against the base port comes before the subtraction, which would otherwise turn
        // a lower port into a huge unsigned offset. Base 7000 with count 3 and port 7002 gives
        // first + 2, the reverse of directory_instance.
        if (net_addr_eq(base, h.addr) && a.port >= h.addr.port && uint32_t(a.port - h.addr.port) < h.count) {
            return int(first + uint32_t(a.port - h.addr.port));
        }
        first += h.count;
    }
    return -1;
}

uint32_t directory_buckets(const Directory& d, uint32_t build_lo, uint64_t build_hi) {
    for (int i = 0; i < d.builds; i++) {
        if (d.qm[i].build_lo == build_lo && d.qm[i].build_hi == build_hi) return d.qm[i].buckets;
    }
    return 1;
}

uint32_t quick_match_slot(uint32_t build_lo, uint64_t build_hi, uint32_t bucket, uint32_t attempt) {
    // The fields are packed by hand to 4 + 8 + 4 + 4 bytes, with no struct padding or host byte
    // order. Games meet only if they hash identical bytes, so a change to this layout separates
    // them from games using the old one.
    uint8_t in[20];
    put32(in, build_lo);
    put64(in + 4, build_hi);
    put32(in + 12, bucket);
    put32(in + 16, attempt);
    ed_sha512_state st;
    ed_sha512_init(&st);
    ed_sha512_update(&st, in, sizeof in);
    uint8_t h[64];
    ed_sha512_final(&st, h);
    return uint32_t(h[0] | h[1] << 8) % SLOTS;
}

}   // namespace zan::client
