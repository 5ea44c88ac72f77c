// Studio tickets: the key files, the keys held, the wall clock and the check (see tickets.h).
#include "tickets.h"

#include <cstring>

#include "ed25519/hmac.h"
#include "ed25519/wipe.h"
#include "manifest.h"
#include "metrics.h"
#include "replies.h"
#include "server.h"
#include "source_limits.h"

using namespace zan::protocol;
using namespace zan::ed25519;

namespace {

static_assert(TICKET_VERDICTS == TICKET_COUNTS, "one counter per verdict");

constexpr int KEY_ID_DIGITS = 8, SECRET_DIGITS = 2 * TICKET_SECRET_LEN;
constexpr size_t KEY_LINE_LEN = KEY_ID_DIGITS + 1 + SECRET_DIGITS;   // without its line end

// A key as the check uses it: its id and the HMAC pad states of its secret. The secret itself is
// not kept.
struct TicketKey {
    uint32_t id;
    ed_hmac_key mac;
};

// The keys held, and a second set that a load fills before it replaces the first whole. Both are
// fixed tables: nothing is allocated at a reload.
struct KeySet {
    TicketKey key[TICKET_KEYS_MAX];
    int n;
};
KeySet sHeld = {};
KeySet sStaging = {};

FileSeen sSeen[TICKET_KEYS_MAX] = {};   // each key file as last looked at

uint64_t sWallOffset = 0;   // Unix time in ns minus now_ns, modulo 2^64
bool sWallKnown = false;

void clear_set(KeySet& s) {
    for (TicketKey& k : s.key) ed_hmac_key_clear(&k.mac);
    ed_wipe(&s, sizeof s);
}

// The value of a lowercase hexadecimal digit, or -1. Branches on public text only (the key id).
int digit_value(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// 0xff when lo <= v <= hi, else 0, without a branch.
uint32_t in_range_mask(uint32_t v, uint32_t lo, uint32_t hi) {
    return uint32_t(int32_t(~((v - lo) | (hi - v))) >> 31) & 0xffu;
}

// Reads 2 * n lowercase hexadecimal digits of a secret into n bytes. Every digit takes the same
// steps, a bad one only marks the result: 0, or -1 once all are read when any was no such digit.
int unhex_secret(const uint8_t* text, uint8_t* out, size_t n) {
    uint32_t bad = 0;
    for (size_t i = 0; i < 2 * n; i++) {
        const uint32_t c = text[i];
        const uint32_t num = in_range_mask(c, '0', '9'), low = in_range_mask(c, 'a', 'f');
        bad |= ~(num | low) & 0xffu;
        const uint32_t v = ((c - '0') & num) | ((c - 'a' + 10) & low);
        if (i % 2 == 0) {
            out[i / 2] = uint8_t(v << 4);
        } else {
            out[i / 2] = uint8_t(out[i / 2] | v);
        }
    }
    return bad == 0 ? 0 : -1;
}

// The length of the line end at p (n bytes left): 1 for a line feed, 2 for a carriage return and a
// line feed, 0 for the end of the text, -1 for anything else.
int line_end(const uint8_t* p, size_t n) {
    if (n == 0) return 0;
    if (p[0] == '\n') return 1;
    if (n >= 2 && p[0] == '\r' && p[1] == '\n') return 2;
    return -1;
}

// Reads the key file at path into slot i of s. 0, or -1 after its one line on stderr.
int load_one(const char* path, KeySet& s, int i, FileStamp* stamp, const char* tail) {
    uint8_t text[TICKET_KEY_FILE_MAX];
    size_t got = 0;
    int more = 0;
    const int err = sys_read_file(path, text, sizeof text, &got, &more, stamp);
    int rc = -1;
    if (err == FILE_NOT_REGULAR) {
        diag("cannot read ticket key file %s: not a regular file%s", path, tail);
    } else if (err != 0) {
        diag("cannot read ticket key file %s: %s%s", path, std::strerror(err), tail);
    } else if (more) {
        diag("%s: larger than %d bytes, not a ticket key file%s", path, TICKET_KEY_FILE_MAX, tail);
    } else {
        uint32_t id = 0;
        uint8_t secret[TICKET_SECRET_LEN];
        int line = 0;
        if (const char* why = ticket_key_parse(text, got, &id, secret, &line)) {
            diag("%s line %d: %s%s", path, line, why, tail);
        } else {
            s.key[i].id = id;
            ed_hmac_key_init(&s.key[i].mac, secret, sizeof secret);
            rc = 0;
        }
        ed_wipe(secret, sizeof secret);
    }
    ed_wipe(text, sizeof text);
    return rc;
}

// Loads the n files into sStaging and checks that their ids differ; on success sHeld becomes it.
int load_all(const char* const* paths, int n, FileStamp* stamps, const char* tail) {
    clear_set(sStaging);
    int rc = 0;
    for (int i = 0; i < n && rc == 0; i++) {
        rc = load_one(paths[i], sStaging, i, &stamps[i], tail);
        for (int j = 0; j < i && rc == 0; j++) {
            if (sStaging.key[j].id != sStaging.key[i].id) continue;
            diag("%s: key id %08x is also the key id of %s: each key needs an id of its own%s", paths[i],
                 unsigned(sStaging.key[i].id), paths[j], tail);
            rc = -1;
        }
    }
    if (rc == 0) {
        sStaging.n = n;
        clear_set(sHeld);
        std::memcpy(&sHeld, &sStaging, sizeof sHeld);
    }
    clear_set(sStaging);
    return rc;
}

// The held key of this id, or nullptr. Ids are public: the search may branch on them.
const TicketKey* key_of(uint32_t id) {
    for (int i = 0; i < sHeld.n; i++) {
        if (sHeld.key[i].id == id) return &sHeld.key[i];
    }
    return nullptr;
}

uint64_t sQuietUntil = 0;   // no verbose line about a refused ticket before this time stamp

const char* verdict_text(TicketVerdict v) {
    switch (v) {
    case TICKET_MISSING:
        return "no ticket";
    case TICKET_UNKNOWN_KEY:
        return "a key id of no key held";
    case TICKET_BAD_MAC:
        return "a MAC of no key held, or of another build";
    case TICKET_EXPIRED:
        return "expired";
    default:
        return "valid";
    }
}

}   // namespace

const char* ticket_key_parse(const uint8_t* text, size_t n, uint32_t* id, uint8_t (&secret)[TICKET_SECRET_LEN],
                             int* line) {
    *line = 1;
    if (n == 0) return "empty; a ticket key file holds the key id, a space and the secret on one line";
    uint32_t v = 0;
    for (int i = 0; i < KEY_ID_DIGITS; i++) {
        const int d = size_t(i) < n ? digit_value(text[i]) : -1;
        if (d < 0) return "the line does not begin with a key id of 8 lowercase hexadecimal digits";
        v = v << 4 | uint32_t(d);
    }
    if (v == 0) return "key id 00000000: a key id is never 0";
    if (n <= size_t(KEY_ID_DIGITS) || text[KEY_ID_DIGITS] != ' ') return "no space after the key id";
    const bool whole = n >= KEY_LINE_LEN && line_end(text + KEY_LINE_LEN, n - KEY_LINE_LEN) >= 0;
    // Only the line's length is looked at before the digits are read: it is no secret.
    if (!whole || unhex_secret(text + KEY_ID_DIGITS + 1, secret, TICKET_SECRET_LEN) != 0) {
        ed_wipe(secret, sizeof secret);
        return "the secret after the space is not 64 lowercase hexadecimal digits followed by the line's end";
    }
    size_t at = KEY_LINE_LEN + size_t(line_end(text + KEY_LINE_LEN, n - KEY_LINE_LEN));
    for (int next = 2; at < n; next++) {
        const int end = line_end(text + at, n - at);
        if (end <= 0) {
            *line = next;
            ed_wipe(secret, sizeof secret);
            return "more than the one line of a ticket key file";
        }
        at += size_t(end);
    }
    *id = v;
    return nullptr;
}

int ticket_keys_load(const char* const* paths, int n, const char* tail) {
    if (n > TICKET_KEYS_MAX) {
        diag("at most %d ticket key files%s", TICKET_KEYS_MAX, tail);
        return -1;
    }
    FileStamp stamps[TICKET_KEYS_MAX] = {};
    if (load_all(paths, n, stamps, tail) != 0) return -1;
    for (int i = 0; i < n; i++) sSeen[i] = FileSeen{stamps[i], 0};
    return 0;
}

void reload_ticket_keys_if_changed(bool asked) {
    const int n = sOpt.ticket_key_count;
    if (n <= 0 || n > TICKET_KEYS_MAX) return;
    bool changed = asked;
    for (int i = 0; i < n; i++) {
        if (file_changed(sOpt.ticket_keys[i], &sSeen[i])) changed = true;   // every file is looked at
    }
    if (!changed) return;
    FileStamp stamps[TICKET_KEYS_MAX] = {};
    if (load_all(sOpt.ticket_keys, n, stamps, " (the ticket keys held stay)") != 0) {
        sMetrics.ticket_key_reload_failures++;
        return;
    }
    // What was read, should a file have changed since it was looked at.
    for (int i = 0; i < n; i++) sSeen[i] = FileSeen{stamps[i], 0};
    sMetrics.ticket_key_reloads++;
    verbose_log("ticket keys reloaded: %d held", sHeld.n);
}

int ticket_keys_set(const uint32_t* ids, const uint8_t (*secrets)[TICKET_SECRET_LEN], int n) {
    if (n < 0 || n > TICKET_KEYS_MAX) return -1;
    for (int i = 0; i < n; i++) {
        if (ids[i] == 0) return -1;
        for (int j = 0; j < i; j++) {
            if (ids[j] == ids[i]) return -1;
        }
    }
    clear_set(sHeld);
    for (int i = 0; i < n; i++) {
        sHeld.key[i].id = ids[i];
        ed_hmac_key_init(&sHeld.key[i].mac, secrets[i], TICKET_SECRET_LEN);
    }
    sHeld.n = n;
    return 0;
}

int ticket_keys_held() { return sHeld.n; }

void ticket_keys_clear() {
    clear_set(sHeld);
    clear_set(sStaging);
}

void wall_clock_set(uint64_t t, uint64_t wall_ns) {
    sWallKnown = wall_ns != 0;
    sWallOffset = wall_ns - t;   // modulo 2^64: t + offset is the wall clock again
}

uint64_t unix_seconds(uint64_t t) { return sWallKnown ? (t + sWallOffset) / NS_PER_S : UINT64_MAX; }

TicketVerdict ticket_check(const Request& r, uint64_t unix_s, Ticket* t) {
    if (parse_ticket(r.ticket, t) != 0) return TICKET_MISSING;
    const TicketKey* k = key_of(t->key_id);
    if (k == nullptr) return TICKET_UNKNOWN_KEY;
    uint8_t input[TICKET_MAC_INPUT_LEN];
    ticket_mac_input(input, r.ticket, r.build_lo, r.build_hi);
    uint8_t mac[ED_HMAC_LEN];
    ed_hmac(mac, k->mac, input, sizeof input);
    const bool genuine = ed_hmac_equal(mac, t->mac, TICKET_MAC_LEN);
    ed_wipe(mac, sizeof mac);   // the right MAC for bytes a forger chose: no copy stays behind
    if (!genuine) return TICKET_BAD_MAC;
    return unix_s < t->expires ? TICKET_VALID : TICKET_EXPIRED;
}

int ticket_gate(Datagram& d) {
    if (sHeld.n == 0) return 1;
    const uint8_t type = d.req.type;
    if (type != OPEN_ROOM && type != JOIN_ROOM && type != QUICK_MATCH && type != RESUME_PAIR) return 1;
    Ticket t;
    const TicketVerdict v = ticket_check(d.req, unix_seconds(d.now), &t);
    sMetrics.tickets[v]++;
    if (v == TICKET_VALID) {
        d.source = player_source_ref(t.player_id);
        return 1;
    }
    if (sOpt.verbose && d.now >= sQuietUntil) {
        // At most one line a second: a flood of requests without tickets is counted, not shown.
        sQuietUntil = d.now + NS_PER_S;
        char from[80];
        peer_text(d.from.value, from, sizeof from);
        verbose_log("ticket refused from %s (%s); more refusals this second are counted, not shown", from,
                    verdict_text(v));
    }
    send_error(d, ERR_TICKET, TEXT_TICKET);
    return 0;
}
