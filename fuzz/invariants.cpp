// The invariants of the server's tables, counters and replies (see invariants.h).
#include "invariants.h"

#include <cstring>

#include "pairs.h"
#include "plain_bytes.h"
#include "waiting.h"
#include "replies.h"

using namespace zan::protocol;

// Judges the server's state and output without changing either, with each check stopping at the
// first broken rule. Counters are compared as two snapshots, one from before a step and one from
// after it. The tables are walked slot by slot up to the limits in sOpt, waiting entries first and
// then pairs, and a reply is read as raw bytes against sOpt and the loaded manifest. The same
// predicates for room codes and names serve the tables and the replies, so a field is held to one
// rule both where it is stored and where it is sent.
Counters counters_now() { return Counters{sStatPairs, sStatRelayed, sStatRefused}; }

// Equal values pass, since a step may leave a counter alone. The order of the arguments matters:
// swapped snapshots would report growth as a fall.
const char* check_counters(const Counters& before, const Counters& after) {
    if (after.pairs < before.pairs) return "sStatPairs went down";
    if (after.relayed < before.relayed) return "sStatRelayed went down";
    if (after.refused < before.refused) return "sStatRefused went down";
    return nullptr;
}

int same_peer(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return 0;
    if (a.ss_family == AF_INET) {
        sockaddr_in x, y;
        // Copying into the typed struct avoids reading the storage through a pointer of another
        // type. Ports stay in network order, as equality needs no conversion, and the padding of
        // sockaddr_in is left out.
        std::memcpy(&x, &a, sizeof x);
        std::memcpy(&y, &b, sizeof y);
        return x.sin_port == y.sin_port && std::memcmp(&x.sin_addr, &y.sin_addr, sizeof x.sin_addr) == 0;
    }
    if (a.ss_family == AF_INET6) {
        sockaddr_in6 x, y;
        std::memcpy(&x, &a, sizeof x);
        std::memcpy(&y, &b, sizeof y);
        return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
    }
    // For other families every byte of the storage counts, so two all-zero addresses from
    // stored_addr are equal.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

sockaddr_storage stored_addr(const StoredPeer& p) {
    sockaddr_storage a{};
    // A length outside 1 to sizeof p.addr copies nothing and leaves family 0, which is_peer then
    // refuses.
    if (p.addr_len > 0 && p.addr_len <= int(sizeof p.addr)) plain_copy(&a, p.addr, size_t(p.addr_len));
    return a;
}

// The characters of CODE_ALPHABET, looked up by their byte.
struct CodeChars {
    // There is one flag for every byte value, so a lookup by uint8_t needs no bounds check. The
    // constructor stops at the alphabet's NUL without marking it, so NUL is not a code character.
    bool in[256];
    constexpr CodeChars() : in() {
        for (const char* c = CODE_ALPHABET; *c != 0; c++) in[uint8_t(*c)] = true;
    }
};
constexpr CodeChars kCodeChars;

// Six characters of the code alphabet, then two NULs.
static bool is_room_code(const char* code) {
    // A code that ends after three characters fails at i = 3, because NUL is not in the table. The
    // cast keeps a char above 127 from becoming a negative index.
    for (int i = 0; i < 6; i++) {
        if (!kCodeChars.in[uint8_t(code[i])]) return false;
    }
    return code[6] == 0 && code[7] == 0;
}

// What clean_name leaves in a cleared field: 1 to 31 bytes without control characters, then NULs.
static bool is_clean_name(const char* name) {
    size_t len = 0;
    while (len < NAME_LEN && name[len] != 0) {
        // As an unsigned byte, a value of 128 or more passes the test below; as a signed char it
        // would be negative and count as a control character.
        const uint8_t c = uint8_t(name[len]);
        if (c < 32 || c == 127) return false;
        len++;
    }
    // A name that fills the field without a NUL fails on len < NAME_LEN. The rest must be zero
    // too: "Bob", a NUL and then an old "x" gives len 3 and fails, which catches remains of a
    // longer name.
    return len >= 1 && len < NAME_LEN && plain_zero(name + len, NAME_LEN - len);
}

static bool is_peer(const StoredPeer& p) {
    const int f = stored_addr(p).ss_family;
    return (f == AF_INET || f == AF_INET6) && p.addr_len > 0 && p.addr_len <= int(sizeof p.addr);
}

// The Endpoint that peer_endpoint makes of an address of this family: family 4 or 6, reserved byte zero.
static bool is_public_ep(const Endpoint& ep, const StoredPeer& p) {
    // Any family but AF_INET is taken as 6, so is_peer must have accepted p first, as check_pairs
    // makes sure.
    return ep.b[EP_AT_FAMILY] == (stored_addr(p).ss_family == AF_INET ? 4 : 6) && ep.b[1] == 0;
}

static const char* check_waiters(uint64_t now) {
    for (int32_t i = 0; i < sOpt.max_waiting; i++) {
        const Waiter& w = sWait[i];
        if (w.in_use == 0) {
            // Freeing an entry must clear all of it: resetting in_use alone would be reported
            // here.
            if (!plain_zero(&w, sizeof w)) return "a free waiting entry is not all zero bytes";
            continue;
        }
        if (w.in_use != 1) return "a waiting entry's in_use is neither 0 nor 1";
        if (w.kind == OPEN_ROOM) {
            if (!is_room_code(w.room_code)) return "a room's code is not six alphabet characters and two NULs";
        } else if (w.kind == QUICK_MATCH) {
            if (!plain_zero(w.room_code, CODE_LEN)) return "a quick-match request has a room code";
        } else if (w.kind == RESUME_PAIR) {
            if (w.session == 0 || w.side > 1) return "an ask for a pair has session 0 or no side";
        } else {
            return "a waiting entry's kind is neither OPEN_ROOM, QUICK_MATCH nor RESUME_PAIR";
        }
        // The converse of the RESUME_PAIR rule: the other kinds must leave both fields at zero.
        if (w.kind != RESUME_PAIR && (w.session != 0 || w.side != 0)) return "a room or quick match has a session";
        if (w.held_back > 1 || (w.held_back && w.kind != QUICK_MATCH) || w.zero != 0)
            return "a waiting entry is held back but is no quick match, or its flag is neither 0 nor 1";
        if (w.token == 0) return "a waiting entry has token 0";
        if (!is_peer(w.peer)) return "a waiting entry's address is neither IPv4 nor IPv6";
        if (!is_clean_name(w.player_name)) return "a waiting entry's name is not a cleaned name";
        // With the next test this gives created <= last_heard <= now, so the creation time cannot
        // lie in the future either.
        if (w.created > w.last_heard) return "a waiting entry was heard before it was made";
        if (uint64_t(w.last_heard) > now) return "a waiting entry was heard in the future";
        // Comparing each entry only with those before it covers every pair of entries once: entry
        // 2 meets 0 and 1. The entries before it have already passed the tests above.
        for (int32_t j = 0; j < i; j++) {
            const Waiter& o = sWait[j];
            if (!o.in_use) continue;
            // Neither half is unique alone: different peers may hold the same token, and one
            // address may have several requests under different tokens.
            if (o.token == w.token && same_peer(stored_addr(o.peer), stored_addr(w.peer))) {
                return "two waiting entries share a token and an address";
            }
            // Both kinds are tested because quick matches all carry the same all-zero code and
            // would otherwise count as duplicates.
            if (o.kind == OPEN_ROOM && w.kind == OPEN_ROOM && std::memcmp(o.room_code, w.room_code, CODE_LEN) == 0) {
                return "two open rooms share a code";
            }
        }
    }
    return nullptr;
}

static const char* check_pairs(uint64_t now) {
    uint64_t taken = 0, relayed = 0;
    for (int32_t i = 0; i < sOpt.max_pairs; i++) {
        const Pair& p = sPair[i];
        if (p.in_use == 0) {
            if (!plain_zero(&p, sizeof p)) return "a free pair is not all zero bytes";
            continue;
        }
        if (p.in_use != 1) return "a pair's in_use is neither 0 nor 1";
        taken++;
        if (p.session == 0) return "a taken pair has session 0";
        if (p.relay != uint32_t(sOpt.relay)) return "a pair's relay flag is not the options' one";
        // All zero has to be allowed separately, since is_room_code refuses a NUL among the first
        // six bytes.
        if (!plain_zero(p.room_code, CODE_LEN) && !is_room_code(p.room_code)) {
            return "a pair's room code is neither a code nor all zero";
        }
        if (uint64_t(p.last_activity) > now) return "a pair was active in the future";
        for (int s = 0; s < 2; s++) {
            if (p.token[s] == 0) return "a pair side has token 0";
            if (!is_peer(p.peer[s])) return "a pair side's address is neither IPv4 nor IPv6";
            if (!is_public_ep(p.public_ep[s], p.peer[s]))
                return "a pair side's public endpoint does not fit its address";
            if (!is_clean_name(p.player_name[s])) return "a pair side's name is not a cleaned name";
            if (p.credit[s] < 0) return "a pair side's credit is below 0";
            // The credit may equal the rate, so a full side holds exactly sOpt.relay_rate.
            if (p.credit[s] > int64_t(sOpt.relay_rate)) return "a pair side's credit is above the relay rate";
            if (uint64_t(p.refill_time[s]) > now) return "a pair side was topped up in the future";
            relayed += p.relayed[s];
        }
    }
    // This is a bound and not an equality, because the totals keep counting pairs that have since
    // been freed: with 5 made and 2 freed, 3 are taken. The same holds for the relayed bytes
    // below.
    if (taken > sStatPairs) return "more pairs are taken than were made";
    if (relayed > sStatRelayed) return "the pairs relayed more bytes than sStatRelayed counts";
    return nullptr;
}

const char* check_tables(uint64_t now) {
    // A fault among the waiting entries hides any in the pairs. The time must come from the clock
    // that stamps the entries.
    if (const char* fault = check_waiters(now)) return fault;
    return check_pairs(now);
}

// The texts of the error codes as they arrive: cut after their 63rd character.
static bool is_error_text(uint8_t code, const uint8_t* text) {
    static const struct {
        uint8_t code;
        const char* text;
    } known[] = {
        {ERR_NO_ROOM, "no room has that code"},
        {ERR_OTHER_BUILD, "the room's game is another build of the program (both need the "},
        {ERR_FULL, "the server is full"},
        {ERR_BAD_REQUEST, "another matchmaking protocol version"},
        {ERR_BAD_REQUEST, "unknown request"},
        {ERR_NO_MANIFEST, "this server has no update manifest"},
    };
    for (const auto& k : known) {
        const size_t len = std::strlen(k.text);
        // A mismatch moves on to the next entry, since ERR_BAD_REQUEST is listed with two texts.
        // The bytes after the text must be zero up to ERR_TEXT_LEN; the ERR_OTHER_BUILD text is
        // already 63 characters long, the most that arrives.
        if (k.code == code && plain_equal(text, k.text, len) && plain_zero(text + len, ERR_TEXT_LEN - len)) {
            return true;
        }
    }
    return false;
}

// Here there is no socket address to compare with, so either family passes, unlike in
// is_public_ep.
static bool is_ep(const uint8_t* ep) { return (ep[EP_AT_FAMILY] == 4 || ep[EP_AT_FAMILY] == 6) && ep[1] == 0; }

const char* check_reply(const uint8_t* d, size_t n) {
    // This comes first so that the header reads below stay inside the datagram. Each case likewise
    // tests its own length before it reads its fields.
    if (n < size_t(HEADER_LEN) + 4) return "a reply shorter than a header and a token";
    if (std::memcmp(d, MAGIC, sizeof MAGIC) != 0) return "a reply without the magic";
    if (d[AT_VERSION] != PROTOCOL_VERSION) return "a reply of another version";
    if (d[6] != 0 || d[7] != 0) return "a reply's header has reserved bytes that are not zero";
    switch (d[AT_TYPE]) {
    case WAITING:
        if (n != size_t(WAITING_LEN)) return "a WAITING that is not 44 bytes long";
        if (!plain_zero(d + WAIT_AT_CODE, CODE_LEN) && !is_room_code(reinterpret_cast<const char*>(d + WAIT_AT_CODE))) {
            return "a WAITING's code is neither a room code nor all zero";
        }
        // Positions in the queue count from 1.
        if (get32(d + WAIT_AT_POSITION) == 0) return "a WAITING with position 0";
        if (!is_ep(d + WAIT_AT_PUBLIC_EP)) return "a WAITING's endpoint is not an address";
        return nullptr;
    case MATCHED:
        if (n != size_t(MATCHED_LEN)) return "a MATCHED that is not 100 bytes long";
        if (d[MATCH_AT_SIDE] > 1) return "a MATCHED's side is neither 0 nor 1";
        if (d[MATCH_AT_RELAY] != uint8_t(sOpt.relay)) return "a MATCHED's relay flag is not the options' one";
        if (d[14] != 0 || d[15] != 0) return "a MATCHED's reserved bytes are not zero";
        if (get32(d + MATCH_AT_SESSION) == 0) return "a MATCHED with session 0";
        if (!is_ep(d + MATCH_AT_PUBLIC_EP)) return "a MATCHED's public endpoint is not an address";
        if (!is_clean_name(reinterpret_cast<const char*>(d + MATCH_AT_NAME)))
            return "a MATCHED's name is not a cleaned name";
        if (!plain_zero(d + MATCH_AT_CODE, CODE_LEN) &&
            !is_room_code(reinterpret_cast<const char*>(d + MATCH_AT_CODE))) {
            return "a MATCHED's code is neither a room code nor all zero";
        }
        return nullptr;
    case ERROR:
        if (n != size_t(ERROR_LEN)) return "an ERROR that is not 80 bytes long";
        if (d[13] != 0 || d[14] != 0 || d[15] != 0) return "an ERROR's reserved bytes are not zero";
        if (!is_error_text(d[ERR_AT_CODE], d + ERR_AT_TEXT)) return "an ERROR with an unknown code or text";
        return nullptr;
    case MANIFEST:
        if (n < size_t(MAN_AT_DATA)) return "a MANIFEST shorter than its header";
        if (sManifestLen == 0) return "a MANIFEST from a server without a manifest";
        // The length field and the datagram's size are both tied to sManifestLen before the bytes
        // are compared, which keeps that comparison inside both buffers. A manifest of 300 bytes
        // needs a field of 300 and a datagram of 314.
        if (get16(d + MAN_AT_LEN) != sManifestLen) return "a MANIFEST whose length field is not the manifest's";
        if (n != size_t(MAN_AT_DATA) + size_t(sManifestLen)) return "a MANIFEST that is not 14 + its manifest long";
        if (!plain_equal(d + MAN_AT_DATA, sManifest, size_t(sManifestLen)))
            return "a MANIFEST's bytes differ from the file";
        return nullptr;
    default:
        return "a reply of an unknown type";
    }
}
