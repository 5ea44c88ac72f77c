// The datagram fuzzer's player and judge (see datagram_driver.h). Each datagram goes through the loop's
// own classification (handle_datagram) into small tables; after each one the table invariants must
// hold and what was sent must be what the protocol allows for that datagram: nothing for what it drops,
// one answer to the sender for a request it answers, the datagram itself to the partner for a relay.
#include "datagram_driver.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "cookies.h"
#include "fake_sys.h"
#include "invariants.h"
#include "loop.h"
#include "metrics.h"
#include "pairs.h"
#include "plain_bytes.h"
#include "reference_side.h"
#include "protocol/slots.h"
#include "source_limits.h"
#include "waiting.h"
#include "replies.h"

#if defined(__has_include)
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(addr, size)   ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

using namespace zan::protocol;

namespace {

// The longest datagram the input language makes: a raw datagram's 11-bit length, a game datagram of
// 2048 bytes.
constexpr size_t DATAGRAM_CAP = 2048;

// One datagram as the player builds it, in place: no allocation per step.
struct Datagram {
    uint8_t b[DATAGRAM_CAP];
    size_t n = 0;
};

bool same_bytes(const std::vector<uint8_t>& sent, const Datagram& d) {
    return sent.size() == d.n && plain_equal(sent.data(), d.b, d.n);
}

// Where each datagram is handed to the server: one heap block, reused, whose bytes past the
// datagram's length are poisoned for AddressSanitizer. A read past a datagram's end is then a
// finding, as in a block of exactly its size, without an allocation for every datagram (under the
// sanitizer each allocation takes fresh memory, which cost more than handling the datagram). Only
// the bytes between the last datagram's end and this one's change their state.
class Delivery {
public:
    Delivery() { ASAN_POISON_MEMORY_REGION(block_, DATAGRAM_CAP); }

    const uint8_t* hold(const Datagram& d) {
        if (d.n > held_) ASAN_UNPOISON_MEMORY_REGION(block_ + held_, d.n - held_);
        if (d.n < held_) ASAN_POISON_MEMORY_REGION(block_ + d.n, held_ - d.n);
        held_ = d.n;
        plain_copy(block_, d.b, d.n);
        return block_;
    }

private:
    uint8_t* block_ = new uint8_t[DATAGRAM_CAP];   // kept for the process's life
    size_t held_ = 0;                              // bytes of block_ not poisoned
};

Delivery& delivery() {
    static Delivery d;
    return d;
}

// nullptr when the reference's tables, counters, source records and drop counts are the server's
// byte for byte, else a text naming the first difference.
const char* reference_difference() {
    ReferenceView ref{};
    reference_view(&ref);
    if (const char* f = tables_difference(tables_view(), ref.tables)) return f;
    if ((sSources == nullptr) != (ref.sources == nullptr) || sSourceSlots != ref.source_slots)
        return "the reference holds another table of sources";
    if (sSources == nullptr) return nullptr;
    if (!plain_equal(sSources, ref.sources, size_t(sSourceSlots) * sizeof(Source)))
        return "a source's record differs from the reference's";
    if (!plain_equal(&sLimitDrops, &ref.drops, sizeof ref.drops))
        return "the limits' drops differ from the reference's";
    return nullptr;
}

constexpr int WAIT_ENTRIES = 4, PAIR_ENTRIES = 2, SENDERS = 8;

uint64_t gPlayed = 0;   // datagrams_played()

struct Sender {
    sockaddr_storage addr;
    int len;
};

// Loopback senders, their address bytes written out (no text parsing): IPv4 127.0.0.x and IPv6 ::1,
// plus 127.0.0.1 mapped into IPv6.
Sender v4(uint8_t last, uint16_t port) {
    Sender s{};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    const uint8_t ip[4] = {127, 0, 0, last};
    std::memcpy(&a.sin_addr, ip, sizeof ip);
    std::memcpy(&s.addr, &a, sizeof a);
    s.len = int(sizeof a);
    return s;
}

Sender v6(bool mapped_v4, uint16_t port, uint32_t scope, uint32_t flow) {
    Sender s{};
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_scope_id = scope;
    a.sin6_flowinfo = htonl(flow);
    uint8_t ip[16] = {};
    if (mapped_v4) {
        ip[10] = ip[11] = 0xff;
        ip[12] = 127;
        ip[15] = 1;
    } else {
        ip[15] = 1;
    }
    std::memcpy(&a.sin6_addr, ip, sizeof ip);
    std::memcpy(&s.addr, &a, sizeof a);
    s.len = int(sizeof a);
    return s;
}

// Sender 5 is sender 3 with another scope and flow label: the same peer. Sender 6 is IPv4 127.0.0.1
// mapped into IPv6, another family and so another peer than sender 0.
const Sender kSenders[SENDERS] = {
    v4(1, 40000),           v4(1, 40001),           v4(2, 40000),          v6(false, 40000, 0, 0),
    v6(false, 40001, 0, 0), v6(false, 40000, 3, 7), v6(true, 40000, 0, 0), v4(3, 40000),
};

// The sources of the senders, by the rule of the limits (written apart from the server's): 127.0.0.1
// with any port and mapped into IPv6 is one, 127.0.0.2 another, ::1 with any port, scope or flow a
// third, 127.0.0.3 a fourth. Two sources of one address each can make a pair for which a source of
// three ports, holding three sides of a full table of two pairs, gives one up.
constexpr int kSourceOf[SENDERS] = {0, 0, 1, 2, 2, 2, 0, 3};
constexpr int SOURCES = 4;

// Each source's record as the limits key it: the IPv4 address in host order, or the first 64 bits of
// the IPv6 address (those of ::1 are all zero).
constexpr struct {
    uint32_t family;
    uint64_t bits;
} kSourceKey[SOURCES] = {{FAMILY_IPV4, 0x7f000001},
                         {FAMILY_IPV4, 0x7f000002},
                         {FAMILY_IPV6, 0},
                         {FAMILY_IPV4, 0x7f000003}};

// Limits tight enough that short inputs reach every one of them, and loose enough that one source
// can hold more than its fair share of a full table (two waiting entries of four; three sides of the
// four of two pairs), so that a newcomer takes its place. The four sources fit in one
// window of the source table, so a table of two windows behaves as a large one would (no source is
// ever forgotten) and costs little to clear and to compare after every datagram.
constexpr SourceLimits kTightLimits = {1, 2 * SOURCE_WINDOW, 1, 2, 1, 4, 3, 1, 1, 1};

constexpr uint32_t kTokens[4] = {0, 1, 2, 0xffffffff};
constexpr uint32_t kBuildLo[4] = {1, 1, 2, 0};
constexpr uint64_t kBuildHi[4] = {1, 2, 1, 0};
constexpr int kRequestLens[8] = {160, 159, 12, 200, 1400, 1401, 1232, 1231};
constexpr uint32_t kRates[4] = {1024, 1400, 65536, 0xffffffff};
constexpr int kManifestLens[4] = {0, 1, 1000, MANIFEST_MAX};

// The manifest's bytes, made once; every input copies them in whole.
struct ManifestBytes {
    uint8_t b[MANIFEST_MAX];
    constexpr ManifestBytes() : b() {
        for (int i = 0; i < MANIFEST_MAX; i++) b[i] = uint8_t(i * 7 + 3);
    }
};
constexpr ManifestBytes kManifest;

// The bytes of one step, read with bounds: past the end everything reads as zero.
struct Reader {
    const uint8_t* p;
    size_t left;
    uint8_t byte() {
        if (left == 0) return 0;
        left--;
        return *p++;
    }
    void take(size_t n, Datagram& out) {
        n = n < left ? n : left;
        plain_copy(out.b, p, n);
        out.n = n;
        p += n;
        left -= n;
    }
};

// Clock steps: 25 ms per unit of the upper seven bits, plus one nanosecond when bit 0 is set, so that
// silence of exactly a time-out and of one nanosecond more are both reachable.
uint64_t delta_of(uint8_t b) { return uint64_t(b >> 1) * 25'000'000 + (b & 1); }

struct Player {
    uint64_t last_tick = 0;
    Datagram built[2];   // the last datagram delivered (for the repeat step) and the next
    Datagram* last = &built[0];
    Datagram* next = &built[1];
    char code[CODE_LEN] = {};   // the last room code a WAITING carried
    size_t step = 0;
    std::string fault;

    bool fail(const char* what) {
        char head[64];
        std::snprintf(head, sizeof head, "step %lu: ", static_cast<unsigned long>(step));
        fault = std::string(head) + what;
        return false;
    }

    // A request of type 1..4 (or any other type) in the layout the protocol gives it, into r.
    void request(Datagram& r, uint8_t type, uint8_t flags, uint8_t code_choice, uint32_t token, int sender) {
        r.n = size_t(kRequestLens[flags & 7]);
        plain_fill(r.b, 0, r.n);
        uint8_t full[REQUEST_LEN] = {};
        std::memcpy(full, MAGIC, sizeof MAGIC);
        full[AT_TYPE] = type;
        full[AT_VERSION] = (flags & 0x20) ? 2 : PROTOCOL_VERSION;
        put32(full + AT_TOKEN, token);
        put32(full + REQ_AT_BUILD_LO, kBuildLo[(flags >> 3) & 3]);
        put64(full + REQ_AT_BUILD_HI, kBuildHi[(flags >> 3) & 3]);
        for (int i = 0; i < ENDPOINT_LEN; i++) full[REQ_AT_LOCAL_EP + i] = uint8_t(sender * 16 + i);
        char* room = reinterpret_cast<char*>(full + REQ_AT_ROOM_CODE);
        switch (code_choice & 7) {
        case 0:
        case 1:
        case 2:
        case 3:
            std::memcpy(room, sWait[(code_choice & 3) % sOpt.max_waiting].room_code, CODE_LEN);
            break;
        case 4:   // small letters find the room of the capitals
            for (int i = 0; i < CODE_LEN; i++)
                room[i] = char(this->code[i] >= 'A' && this->code[i] <= 'Z' ? this->code[i] + 32 : this->code[i]);
            break;
        case 5:   // seven characters match no room
            std::memcpy(room, this->code, CODE_LEN);
            room[6] = 'Q';
            break;
        case 6:
            break;   // empty
        default:
            std::memcpy(room, this->code, CODE_LEN);
            break;
        }
        if (code_choice & 8) room[6] = room[7] = 'Z';   // no NUL inside the field
        if (type == RESUME_PAIR) {
            // A session that no pair has, 0, or one a pair holds (as after a restart, both sides' asks
            // are made by the same senders); sides 0, 1 and one out of range.
            const uint32_t sessions[4] = {0, 0x0a1b2c3d, sPair[0].session, sPair[sOpt.max_pairs - 1].session};
            const uint8_t sides[4] = {0, 1, 0, 2};
            put32(full + RES_AT_SESSION, sessions[(code_choice >> 4) & 3]);
            full[RES_AT_SIDE] = sides[code_choice >> 6];
        }
        char* name = reinterpret_cast<char*>(full + REQ_AT_NAME);
        if (flags & 0x80) {
            // empty: becomes "Player"
        } else if (flags & 0x40) {
            for (int i = 0; i < NAME_LEN; i++) name[i] = char(i % 3 == 0 ? 0x7f : i % 3 == 1 ? 0x80 : 0x09);
        } else {
            std::memcpy(name, "player ", 7);   // "player 0" to "player 7"
            name[7] = char('0' + sender);
        }
        plain_copy(r.b, full, r.n < sizeof full ? r.n : sizeof full);
    }

    // A game datagram whose length matters to the relay: 1 to 1399 in steps of 6, then the edges.
    static void game_datagram(Datagram& d, uint8_t b) {
        static const struct {
            int n;
            bool magic;
        } edges[] = {
            {1400, false}, {1401, false}, {0, false},    {11, true},    {12, true},   {4, true},
            {2048, false}, {1024, false}, {1025, false}, {1023, false}, {1399, true}, {3, false},
            {1, true},     {100, false},  {1400, true},  {2, false},    {65, false},  {500, false},
            {700, false},  {1200, false}, {1300, false}, {1350, false},
        };
        d.n = size_t(b < 234 ? 6 * b + 1 : edges[b - 234].n);
        plain_fill(d.b, uint8_t('g' + b), d.n);
        if (b >= 234 && edges[b - 234].magic) std::memcpy(d.b, MAGIC, std::min<size_t>(sizeof MAGIC, d.n));
    }

    // The tables as the last step left them, which the next datagram finds: brought up to date after
    // each step that changed them (a datagram, a tick), so that a datagram that changes nothing costs
    // one comparison and no copy.
    Waiter seen_wait[WAIT_ENTRIES];
    Pair seen_pair[PAIR_ENTRIES];

    void see_tables() {
        plain_copy(seen_wait, sWait, sizeof(Waiter) * size_t(sOpt.max_waiting));
        plain_copy(seen_pair, sPair, sizeof(Pair) * size_t(sOpt.max_pairs));
    }

    bool tables_as_seen() const {
        return plain_equal(seen_wait, sWait, sizeof(Waiter) * size_t(sOpt.max_waiting)) &&
               plain_equal(seen_pair, sPair, sizeof(Pair) * size_t(sOpt.max_pairs));
    }

    // The invariants after a step. Tables that are byte for byte what they were after the last step
    // that was checked still keep every invariant (time only moves on, the counters only grow, and
    // the indexes change only with the tables), so the walks are left out then. A source's counts
    // that went wrong without a change to the tables stay wrong, and the next step that changes the
    // tables, or the end of the input, finds them.
    bool check_step(bool tables_changed = true) {
        if (!tables_changed) return true;
        if (const char* f = check_tables(fake_now)) return fail(f);
        if (const char* f = tables_index_fault()) return fail(f);
        if (sSources != nullptr && !check_sources()) return false;
        return true;
    }

    // With the limits on: each source's record holds exactly the waiting entries and pair sides that
    // its senders have in the tables, and no more than its share of waiting entries (a pair's waiting
    // side may go past its share of sides by the entries it held, so sides are bounded by both).
    // The source of an address held in a table: that of the first sender that is the same peer.
    static int source_of_peer(const sockaddr_storage& a) {
        for (int s = 0; s < SENDERS; s++) {
            if (same_peer(a, kSenders[s].addr)) return kSourceOf[s];
        }
        return -1;
    }

    bool check_sources() {
        uint32_t waiting_of[SOURCES] = {}, sides_of[SOURCES] = {};
        for (int i = 0; i < sOpt.max_waiting; i++) {
            const int src = sWait[i].in_use ? source_of_peer(stored_addr(sWait[i].peer)) : -1;
            if (src >= 0) waiting_of[src]++;
        }
        for (int i = 0; i < sOpt.max_pairs; i++) {
            for (int k = 0; k < 2; k++) {
                const int src = sPair[i].in_use ? source_of_peer(stored_addr(sPair[i].peer[k])) : -1;
                if (src >= 0) sides_of[src]++;
            }
        }
        for (int src = 0; src < SOURCES; src++) {
            const uint32_t waiting = waiting_of[src], sides = sides_of[src];
            // The source's record, found by a walk of the whole table rather than the server's own
            // lookup: the one record with its key, if any.
            const Source* rec = nullptr;
            for (uint32_t i = 0; i < sSourceSlots; i++) {
                const Source& r = sSources[i];
                if (r.family != kSourceKey[src].family || r.bits != kSourceKey[src].bits) continue;
                if (rec != nullptr) return fail("a source has two records");
                rec = &r;
            }
            const uint32_t held = rec ? rec->waiting : 0, held_sides = rec ? rec->sides : 0;
            if (held != waiting) return fail("a source's count of waiting entries differs from the table");
            if (held_sides != sides) return fail("a source's count of pair sides differs from the table");
            if (waiting > sOpt.limits.waiting) return fail("a source holds more waiting entries than its share");
            if (sides > sOpt.limits.pairs_held + sOpt.limits.waiting)
                return fail("a source holds more pair sides than its share allows");
        }
        return true;
    }

    // In twin mode every datagram and tick also runs, first, on the linear reference's copy of the
    // tables, from the same random state; then the indexed server must send the same datagrams and
    // leave the same tables and counters.
    bool twin = false;
    uint64_t reference_last_tick = 0;
    FakeRandomMark reference_random{};

    template <class Step>
    void run_reference(Step on_reference) {
        const FakeRandomMark start = fake_random_mark();
        on_reference();
        reference_random = fake_random_where();
        fake_random_rewind(start);
    }

    bool same_as_reference() {
        const ReferenceSent sent = reference_sent();
        if (fake_sent.size() != sent.count) return fail("the reference sent another number of datagrams");
        for (size_t i = 0; i < fake_sent.size(); i++) {
            const FakeSend& a = fake_sent[i];
            const FakeSend& b = sent.sends[i];
            if (a.bytes.size() != b.bytes.size() || !plain_equal(a.bytes.data(), b.bytes.data(), a.bytes.size()))
                return fail("the reference sent other bytes");
            if (a.to_len != b.to_len || !plain_equal(&a.to, &b.to, sizeof a.to))
                return fail("the reference sent to another address");
        }
        if (!(fake_random_where() == reference_random)) return fail("the reference drew other random bytes");
        if (const char* f = reference_difference()) return fail(f);
        return true;
    }

    // One datagram from sender s; in twin mode compared with the reference.
    // Readable up to the datagram's end only: a read past it is a finding, not a look at stale bytes.
    bool deliver(const Datagram& bytes, int s) {
        gPlayed++;
        const uint8_t* d = delivery().hold(bytes);
        if (!twin) return judge(bytes, d, s);
        run_reference([&] { reference_datagram(d, int(bytes.n), kSenders[s].addr, kSenders[s].len); });
        return judge(bytes, d, s) && same_as_reference();
    }

    // Delivers the datagram this step built, which is then the last one.
    bool deliver_next(int s) {
        std::swap(last, next);
        return deliver(*last, s);
    }

    bool tick() {
        if (twin) run_reference([&] { reference_tick(&reference_last_tick); });
        const Counters before = counters_now();
        fake_clear_sent();
        tick_if_due(&last_tick);
        see_tables();
        if (const char* f = check_counters(before, counters_now())) return fail(f);
        if (!check_step()) return false;
        return !twin || same_as_reference();
    }

    // One datagram from sender s, judged, and then the code of a room it opened: in the instance's
    // own slots, and for the only instance (0/1) the one that the first six random bytes drawn give,
    // as a server alone has always drawn it, unless that code was in use and drawn again.
    bool judge(const Datagram& bytes, const uint8_t* d, int s) {
        const FakeRandomMark random_before = fake_random_mark();
        char open_before[WAIT_ENTRIES][CODE_CHARS];
        int opened_rooms = 0;
        for (int i = 0; i < sOpt.max_waiting; i++) {
            if (sWait[i].in_use && sWait[i].room_code[0] != 0)
                std::memcpy(open_before[opened_rooms++], sWait[i].room_code, CODE_CHARS);
        }
        const auto was_open = [&](const char* room) {
            for (int i = 0; i < opened_rooms; i++) {
                if (std::memcmp(open_before[i], room, CODE_CHARS) == 0) return true;
            }
            return false;
        };
        if (!judge_datagram(bytes, d, s)) return false;
        // The WAITING of a RESUME_PAIR carries the code of the pair it asks for, no new room's.
        if (bytes.n >= size_t(MESSAGE_MIN) && bytes.b[AT_TYPE] == RESUME_PAIR) return true;
        for (const FakeSend& f : fake_sent) {
            // A relayed game datagram may have a WAITING's length and type byte: only the server's own
            // replies count.
            if (f.bytes.size() != size_t(WAITING_LEN) || !is_message(f.bytes.data(), int(f.bytes.size())) ||
                f.bytes[AT_TYPE] != WAITING || f.bytes[WAIT_AT_CODE] == 0) {
                continue;
            }
            char opened[CODE_LEN] = {};
            std::memcpy(opened, f.bytes.data() + WAIT_AT_CODE, CODE_CHARS);
            if (was_open(opened)) continue;   // a repeated OPEN_ROOM: the room's own code
            const int slot = slot_of_code(opened);
            if (slot < 0 || slot_owner(uint32_t(slot), sOpt.instances) != sOpt.instance) {
                return fail("a new room's code lies outside the instance's slots");
            }
            if (sOpt.instances != 1) continue;
            uint8_t r[CODE_CHARS];
            for (size_t i = 0; i < sizeof r; i++) r[i] = fake_random_drawn(random_before, i);
            char first[CODE_LEN];
            code_from_random(first, r);
            if (!was_open(first) && std::memcmp(opened, first, CODE_CHARS) != 0) {
                return fail("the only instance's new room code is not the one its six random bytes give");
            }
        }
        return true;
    }

    // One datagram from sender s, through the loop's classification, judged afterwards.
    // d: the datagram's bytes as the server reads them.
    bool judge_datagram(const Datagram& bytes, const uint8_t* d, int s) {
        const Sender& from = kSenders[s];
        const int n = int(bytes.n);

        const bool ignored = n == 0 || n > DATAGRAM_MAX;
        const bool protocol = !ignored && n >= MESSAGE_MIN && std::memcmp(d, MAGIC, sizeof MAGIC) == 0;
        const uint32_t token = protocol ? get32(d + AT_TOKEN) : 0;
        const bool v1 = protocol && d[AT_VERSION] == PROTOCOL_VERSION;
        const uint8_t type = protocol ? d[AT_TYPE] : 0;

        // The sender's pair, found apart from the server's own search: first pair, side 0 first.
        int pair = -1, side = 0;
        for (int i = 0; i < sOpt.max_pairs && pair < 0; i++) {
            if (!sPair[i].in_use) continue;
            for (int k = 0; k < 2 && pair < 0; k++) {
                if (same_peer(stored_addr(sPair[i].peer[k]), from.addr)) pair = i, side = k;
            }
        }
        const bool relay_before = pair >= 0 && sPair[pair].relay != 0;
        const uint64_t dropped_before = pair >= 0 ? sPair[pair].dropped[side] : 0;
        const Counters before = counters_now();
        const LimitDrops drops_before = sLimitDrops;
        const uint64_t ignored_resumes_before = sMetrics.ignored[IGNORED_BAD_RESUME];
        const uint64_t resumed_before = sMetrics.pairs_resumed;

        fake_clear_sent();
        handle_datagram(d, n, from.addr, from.len);
        // What the limits held back of this datagram's answer: an ERROR not sent, a JOIN_ROOM dropped.
        const bool error_held =
            sLimitDrops.errors != drops_before.errors || sLimitDrops.reply_budget != drops_before.reply_budget;
        const bool join_dropped = sLimitDrops.failed_joins != drops_before.failed_joins;
        const bool resume_dropped = sLimitDrops.resumes != drops_before.resumes ||
                                    sMetrics.ignored[IGNORED_BAD_RESUME] != ignored_resumes_before;

        const Counters after = counters_now();
        if (const char* f = check_counters(before, after)) return fail(f);
        const bool unchanged = tables_as_seen();
        if (!unchanged) see_tables();
        if (!check_step(!unchanged)) return false;
        if (fake_send_fails) {
            // Nothing leaves, so there is no reply to judge: the tables and counters above must still hold.
            if (!fake_sent.empty()) return fail("a send went out while every send fails");
            if (ignored && !unchanged) return fail("a dropped datagram changed the tables");
            return true;
        }

        if (ignored || (!protocol && !relay_before)) {
            // Dropped: too long, empty, or a game datagram of no relayed pair.
            if (!fake_sent.empty()) return fail("a reply or relay for a datagram that is dropped");
            if (!unchanged) return fail("a dropped datagram changed the tables");
            if (std::memcmp(&before, &after, sizeof before) != 0) return fail("a dropped datagram changed a counter");
            return true;
        }
        if (!protocol) {
            // Relayed within the rate, or dropped by it and counted.
            if (fake_sent.size() > 1) return fail("one game datagram was sent more than once");
            if (after.pairs != before.pairs || after.refused != before.refused)
                return fail("a relay changed a counter other than sStatRelayed");
            if (fake_sent.empty()) {
                if (after.relayed != before.relayed)
                    return fail("a datagram that was not relayed was counted as relayed");
                if (sPair[pair].dropped[side] != dropped_before + uint64_t(n))
                    return fail("a datagram the rate dropped is not counted in dropped");
                return true;
            }
            const FakeSend& out = fake_sent[0];
            if (!same_bytes(out.bytes, bytes)) return fail("a relayed datagram was changed");
            if (!same_peer(out.to, stored_addr(sPair[pair].peer[1 - side])) ||
                out.to_len != sPair[pair].peer[1 - side].addr_len) {
                return fail("a datagram was relayed to another address than the partner's");
            }
            if (after.relayed != before.relayed + uint64_t(n))
                return fail("a relayed datagram is not counted in sStatRelayed");
            return true;
        }

        // A protocol message: every reply is one of the protocol's, in its exact length.
        size_t errors = 0, matched = 0, to_sender = 0;
        for (const FakeSend& out : fake_sent) {
            if (const char* f = check_reply(out.bytes.data(), out.bytes.size())) return fail(f);
            const uint8_t t = out.bytes[AT_TYPE];
            if (t == ERROR) errors++;
            if (t == MATCHED) matched++;
            if (same_peer(out.to, from.addr) && get32(out.bytes.data() + AT_TOKEN) == token) to_sender++;
            if (t == WAITING && out.bytes[WAIT_AT_CODE] != 0)
                std::memcpy(code, out.bytes.data() + WAIT_AT_CODE, CODE_LEN);
            if (t != MATCHED && !same_peer(out.to, from.addr))
                return fail("a WAITING, ERROR or MANIFEST went to another address than the sender's");
            if (t != MATCHED && get32(out.bytes.data() + AT_TOKEN) != token)
                return fail("a reply carries another token than the request's");
        }
        if (after.refused - before.refused != errors) return fail("sStatRefused did not grow by the ERRORs sent");
        if (after.relayed != before.relayed) return fail("a protocol message changed sStatRelayed");
        if (!v1 || type == GET_MANIFEST) {
            // Answered by the loop itself: the version error, or the manifest (none for a short request).
            if (!unchanged) return fail("a version error or GET_MANIFEST changed the tables");
            size_t want = (!v1 || n >= GET_MANIFEST_MIN) ? 1 : 0;
            if (error_held && fake_sent.empty()) want = 0;   // its ERROR was held back by the limit
            if (fake_sent.size() != want)
                return fail(want ? "a version error or GET_MANIFEST got no single reply"
                                 : "a GET_MANIFEST shorter than 1232 bytes was answered");
            if (want && !v1 &&
                (fake_sent[0].bytes[AT_TYPE] != ERROR || fake_sent[0].bytes[ERR_AT_CODE] != ERR_BAD_REQUEST)) {
                return fail("a message of another version got something else than ERR_BAD_REQUEST");
            }
            if (want && v1 && fake_sent[0].bytes[AT_TYPE] != (sManifestLen ? MANIFEST : ERROR)) {
                return fail("a GET_MANIFEST got something else than the MANIFEST or ERR_NO_MANIFEST");
            }
            return true;
        }
        if (n < REQUEST_LEN || token == 0) {
            if (!fake_sent.empty()) return fail("a request shorter than 160 bytes or with token 0 was answered");
            if (!unchanged) return fail("a request shorter than 160 bytes or with token 0 changed the tables");
            return true;
        }
        if (type == LEAVE) {
            if (!fake_sent.empty()) return fail("a LEAVE was answered");
            if (after.pairs != before.pairs) return fail("a LEAVE made a pair");
            return true;
        }
        // Any other request gets exactly one answer to its sender; a pair made sends a MATCHED to each side.
        // With the limits, a JOIN_ROOM past its bucket gets nothing, and an ERROR may be held back.
        const bool silenced =
            to_sender == 0 && fake_sent.empty() &&
            (error_held || (join_dropped && type == JOIN_ROOM) || (resume_dropped && type == RESUME_PAIR));
        if (to_sender != 1 && !silenced) return fail("a request did not get exactly one answer to its sender");
        if (join_dropped && !(type == JOIN_ROOM && fake_sent.empty() && unchanged)) {
            return fail("a JOIN_ROOM dropped by its limit was answered or changed the tables");
        }
        if (resume_dropped && !(type == RESUME_PAIR && fake_sent.empty() && unchanged)) {
            return fail("a RESUME_PAIR dropped unread or by its limit was answered or changed the tables");
        }
        const bool resumed = sMetrics.pairs_resumed != resumed_before;
        if (fake_sent.size() > 2) return fail("more than two replies to one request");
        if (fake_sent.size() == 2) {
            const FakeSend& a = fake_sent[0];
            const FakeSend& b = fake_sent[1];
            if (matched != 2) return fail("two replies to one request that are not both MATCHED");
            if (a.bytes[MATCH_AT_SIDE] != 0 || b.bytes[MATCH_AT_SIDE] != 1)
                return fail("the MATCHED of a new pair are not side 0 first, then side 1");
            if (get32(a.bytes.data() + MATCH_AT_SESSION) != get32(b.bytes.data() + MATCH_AT_SESSION))
                return fail("the two MATCHED of a pair carry other sessions");
            if (resumed) {
                // The pair again: the session and the sides that the asks carried.
                if (type != RESUME_PAIR) return fail("a pair was resumed by another request than RESUME_PAIR");
                const FakeSend& mine = same_peer(a.to, from.addr) ? a : b;
                if (get32(mine.bytes.data() + AT_TOKEN) != token)
                    return fail("a resumed pair's MATCHED did not go to the asking game");
                if (get32(mine.bytes.data() + MATCH_AT_SESSION) != get32(bytes.b + RES_AT_SESSION) ||
                    mine.bytes[MATCH_AT_SIDE] != bytes.b[RES_AT_SIDE]) {
                    return fail("a resumed pair has another session or side than its ask");
                }
                if (after.pairs != before.pairs + 1) return fail("a resumed pair is not counted among the pairs made");
                if (sMetrics.pairs_resumed != resumed_before + 1)
                    return fail("two MATCHED for one resumed pair, counted otherwise");
            } else {
                if (!same_peer(b.to, from.addr) || get32(b.bytes.data() + AT_TOKEN) != token)
                    return fail("the second MATCHED did not go to the game that completed the pair");
                if (after.pairs != before.pairs + 1) return fail("a new pair is not counted in sStatPairs");
            }
        } else if (after.pairs != before.pairs || resumed) {
            return fail("a pair was counted without a new pair's two MATCHED");
        }
        return true;
    }

    // The options byte and the limits switch: sOpt and the manifest.
    static void apply_options(uint8_t opt, bool limits, uint32_t instance, uint32_t instances) {
        sOpt = DEFAULT_OPTIONS;
        sOpt.instance = instance;
        sOpt.instances = instances;
        sOpt.relay = (opt & 1) ? 0 : 1;
        sOpt.verbose = (opt >> 1) & 1;
        sOpt.relay_rate = kRates[(opt >> 2) & 3];
        sOpt.max_waiting = (opt & 0x40) ? 2 : WAIT_ENTRIES;
        sOpt.max_pairs = (opt & 0x80) ? 1 : PAIR_ENTRIES;
        sOpt.wait_timeout = 1;
        sOpt.pair_timeout = 2;
        sOpt.cookies = COOKIES_NEVER;   // every request reaches the tables and their judges
        sManifestLen = kManifestLens[(opt >> 4) & 3];
        sOpt.limits = kTightLimits;
        sOpt.limits.on = limits ? 1 : 0;
        plain_copy(sManifest, kManifest.b, sizeof kManifest.b);
    }

    bool play(const uint8_t* data, size_t size) {
        Reader in{data, size};
        in.byte();   // the options, applied before the tables were made
        see_tables();

        while (in.left > 0) {
            step++;
            const uint8_t c = in.byte();
            const int s = c & 7;
            const uint8_t choice = (c >> 3) & 3;
            switch (c >> 5) {
            case 0: {
                size_t n = in.byte();
                n |= size_t(in.byte()) << 8;
                in.take(n & 0x7ff, *next);
                if (!deliver_next(s)) return false;
                break;
            }
            case 1: {
                const uint8_t type = in.byte(), flags = in.byte(), code_choice = in.byte();
                request(*next, type, flags, code_choice, kTokens[choice], s);
                if (!deliver_next(s)) return false;
                break;
            }
            case 2:
                game_datagram(*next, in.byte());
                if (!deliver_next(s)) return false;
                break;
            case 3:
                fake_now += delta_of(in.byte());
                if (choice == 3) fake_send_fails = !fake_send_fails;
                break;
            case 4:
                fake_now += delta_of(in.byte());
                if (!tick()) return false;
                break;
            case 5: {
                const size_t k = in.byte() & 15;
                for (size_t i = 0; i < k && in.left > 0; i++) fake_random.push_back(in.byte());
                break;
            }
            case 6:
                if (!deliver(*last, s)) return false;
                break;
            default:
                in.take(in.byte(), *next);
                if (!deliver_next(s)) return false;
                break;
            }
        }
        return check_step();   // the whole walk once more, whatever the last steps changed
    }
};

}   // namespace

static std::string run(const uint8_t* data, size_t size, bool limits, bool twin, uint32_t instance = 0,
                       uint32_t instances = 1) {
    // The last input's tables, kept until now for whoever looks at them, are emptied in place for
    // this one (allocated anew only when their sizes change): allocations cost more than a short input.
    if (!twin) reference_stop();
    Player::apply_options(size > 0 ? data[0] : 0, limits, instance, instances);
    if ((twin ? reference_begin() : tables_reset()) != 0) return "no memory for the tables";
    fake_reset();   // after the tables, which draw their hash keys
    // None when the limits are off; the reply budget full again for each input, on both sides.
    if (twin) {
        if (reference_sources() != 0) return "no memory for the sources";
    } else {
        if (alloc_sources() != 0) return "no memory for the sources";
        sReplyBudget = ReplyBudget{};
    }
    sStatPairs = sStatRelayed = sStatRefused = 0;
    fake_now = 1000 * NS_PER_S;   // any start: only differences of time stamps count
    Player p;
    p.twin = twin;
    p.play(data, size);
    // Outside a run no limits apply, as before it; both blocks of records serve the next input.
    if (twin) reference_end();
    sSources = nullptr;
    sSourceSlots = 0;
    fake_clear_sent();
    fake_random.clear();
    return p.fault;
}

std::string run_datagram_input(const uint8_t* data, size_t size, bool limits) { return run(data, size, limits, false); }

std::string run_twin_input(const uint8_t* data, size_t size, bool limits) { return run(data, size, limits, true); }

std::string run_fleet_input(const uint8_t* data, size_t size, uint32_t instance, uint32_t instances) {
    return run(data, size, false, true, instance, instances);
}

uint64_t datagrams_played() { return gPlayed; }
