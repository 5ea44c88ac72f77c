// The client fuzzer's driver: the client kit's state machine fed whatever the network may bring (datagrams from
// the server's address, from the partner's endpoints and from strangers, some of them well-formed
// replies and punches built from the input so that the deeper states are reached), with the game's
// calls and the clock's steps in between. After every step the checks below must hold.
//
// Input: a flag byte (bit 0: force_relay), then steps, each an operation byte and its operands:
//   0 time      advance the clock by the next byte times 10 ms, then tick
//   1 raw       a datagram from the server, the partner's public or local endpoint, or a stranger
//               (next byte % 4), of the next byte's length (times 6, at most 1400), from the input
//   2 call      a call of the game: start (room, join or quick by the next byte), cancel, manifest,
//               probe, send
//   3 reply     WAITING, MATCHED or ERROR from the server with the pairing's token and fields read
//               from the input
//   4 punch     a PUNCH with the pair's session from a partner endpoint or through the relay, its echo
//               this side's nonce or not, its flags (PUNCH_TAGS too) and nonce from the input
//   5 frame     a KEEPALIVE, BYE or DATA from the direct address or through the relay, untagged or
//               tagged under the pair's key (one byte bent or not)
//   6 events    every queued event taken
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "client_driver.h"
#include "frame_tag.h"
#include "framing.h"
#include "protocol/protocol.h"
#include "session.h"

using namespace zan::protocol;
using namespace zan::client;

namespace {

NetAddr v4(uint8_t last, uint16_t port) {
    NetAddr a{};
    a.family = 4;
    a.port = port;
    a.addr[0] = 127;
    a.addr[3] = last;
    return a;
}

const NetAddr kServer = v4(1, 7100), kPublic = v4(2, 5000), kLocal = v4(3, 5001), kStranger = v4(4, 5002);

struct Input {
    const uint8_t* d;
    size_t n, at;
    uint8_t byte() { return at < n ? d[at++] : 0; }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++) v |= uint32_t(byte()) << (8 * i);
        return v;
    }
};

struct World {
    std::unique_ptr<Session> s;
    uint64_t now = 0;
    uint32_t counter = 0;
    bool forced = false;
    std::vector<std::pair<NetAddr, std::vector<uint8_t>>> sent;
    std::vector<NetAddr> completed;   // addresses that sent a PUNCH with the pair's session and this side's nonce
};

// Whether a tagged frame's tag verifies under the key the session has agreed, or, before agreement,
// under the key of the partner's nonce it has heard: only the partner can have made such a tag.
bool partners_tag(const Session& s, const uint8_t* d, int n) {
    if (s.p.agreed) return s.p.tags && frame_tag_ok(s.p.key, uint8_t(1 - s.p.side), d, n);
    if (s.p.peer_nonce == 0) return false;
    FrameKey k;
    const uint64_t mine = s.p.nonce, peer = s.p.peer_nonce;
    frame_key_derive(&k, s.p.session, s.p.side == 0 ? mine : peer, s.p.side == 0 ? peer : mine);
    return frame_tag_ok(k, uint8_t(1 - s.p.side), d, n);
}

// Hands a datagram to the session, noting first whether it completes the handshake from `from`: a
// PUNCH that echoes this side's nonce, or a tagged frame of the partner's.
void feed(World& w, const NetAddr& from, const uint8_t* d, int n) {
    const Session& s = *w.s;
    Frame f;
    if (parse_frame(d, n, &f) == 0 && !net_addr_eq(from, kServer)) {
        const bool punch = f.kind == FRAME_PUNCH && f.session == s.p.session && f.side == 1 - s.p.side &&
                           f.nonce != 0 && f.echo == s.p.nonce;
        if (punch || (f.tagged && partners_tag(s, d, n))) w.completed.push_back(from);
    }
    session_datagram(w.s.get(), from, d, n, w.now);
}

int record(void* ctx, const NetAddr& to, const uint8_t* d, int n) {
    static_cast<World*>(ctx)->sent.push_back({to, std::vector<uint8_t>(d, d + n)});
    return n;
}

int counting_random(void* ctx, void* out, size_t n) {
    auto* w = static_cast<World*>(ctx);
    auto* p = static_cast<uint8_t*>(out);
    for (size_t i = 0; i < n; i++) p[i] = uint8_t(++w->counter * 37u);
    return 0;
}

// What must hold after every step: nullptr, or the check that failed.
const char* check(World& w) {
    const Session& s = *w.s;
    if (s.event_count < 0 || s.event_count > EVENT_QUEUE) return "event count";
    if (s.stage == Stage::direct) {
        bool known = false;
        for (const NetAddr& a : w.completed) known = known || net_addr_eq(a, s.p.direct);
        if (!s.p.confirmed || !known) return "a direct path that no handshake completed";
    }
    if ((s.stage == Stage::connecting || s.stage == Stage::direct || s.stage == Stage::relay) && s.p.session == 0) {
        return "paired without a session";
    }
    for (const auto& [to, d] : w.sent) {
        if (d.empty() || d.size() > size_t(FRAME_MAX)) return "datagram length";
        if (net_addr_eq(to, kServer) && is_message(d.data(), int(d.size()))) {
            if (d[AT_VERSION] == PROTOCOL_VERSION && d.size() < size_t(REQUEST_LEN)) return "short request";
            continue;
        }
        Frame f;
        if (parse_frame(d.data(), int(d.size()), &f) != 0) return "a frame of the client that it cannot read";
        if (d[0] == 'Z') return "a frame that the server would read as a request";
        if (f.kind == FRAME_PUNCH && w.forced && !net_addr_eq(to, kServer)) return "a punch that should not leave";
        if (f.kind != FRAME_PUNCH && s.p.tags != f.tagged) return "a frame tagged against the pair's agreement";
        if (f.tagged && !frame_tag_ok(s.p.key, s.p.side, d.data(), int(d.size()))) return "a tag that does not verify";
    }
    w.sent.clear();
    return nullptr;
}

void reply(World& w, Input& in) {
    Session& s = *w.s;
    const uint8_t which = in.byte() % 3;
    uint8_t out[MATCHED_LEN];
    int n = 0;
    if (which == 0) {
        WaitingReply r{};
        r.token = s.m.token;
        for (char& ch : r.room_code) ch = char(in.byte() % 2 ? 'A' + in.byte() % 26 : 0);
        r.position = in.byte();
        uint8_t wait[WAITING_LEN];
        n = build_wait(wait, r);
        std::memcpy(out, wait, size_t(n));
    } else if (which == 1) {
        MatchedReply m{};
        m.token = s.m.token;
        m.side = in.byte() % 3;   // 2 is no side at all
        m.relay = in.byte() % 2;
        m.session = in.byte() % 8 == 0 ? 0 : 0x0a1b2c3d;
        EndpointValue pub{}, loc{};
        pub.family = FAMILY_IPV4;
        pub.port = in.byte() % 4 == 0 ? 0 : kPublic.port;
        std::memcpy(pub.address, kPublic.addr, 4);
        loc.family = uint8_t(in.byte() % 2 ? FAMILY_IPV4 : FAMILY_IPV6);
        loc.port = kLocal.port;
        std::memcpy(loc.address, kLocal.addr, 4);
        m.public_ep = endpoint_encode(pub);
        m.local_ep = endpoint_encode(loc);
        n = build_match(out, m);
    } else {
        static const uint8_t codes[] = {ERR_NO_ROOM, ERR_OTHER_BUILD, ERR_FULL, ERR_BAD_REQUEST, ERR_NO_MANIFEST};
        const uint8_t code = codes[in.byte() % 5];
        const char* text = in.byte() % 2 ? TEXT_UNKNOWN_REQUEST : TEXT_OTHER_VERSION;
        const uint32_t tokens[] = {s.m.token, s.manifest.token, s.probe.token, in.u32()};
        uint8_t err[ERROR_LEN];
        n = build_error(err, tokens[in.byte() % 4], code, text);
        feed(w, kServer, err, n);
        return;
    }
    feed(w, kServer, out, n);
}

// One step; nullptr, or what went wrong inside it.
const char* step(World& w, Input& in) {
    Session& s = *w.s;
    switch (in.byte() % 7) {
    case 0:
        w.now += uint64_t(in.byte()) * 10;
        session_tick(&s, w.now);
        break;
    case 1: {
        const NetAddr from[] = {kServer, kPublic, kLocal, kStranger};
        const NetAddr& a = from[in.byte() % 4];
        const size_t len = std::min<size_t>(size_t(in.byte()) * 6, FRAME_MAX);
        uint8_t buf[FRAME_MAX + 1] = {};
        for (size_t i = 0; i < len; i++) buf[i] = in.byte();
        feed(w, a, buf, int(len));
        break;
    }
    case 2: {
        uint8_t payload[FRAME_PAYLOAD_MAX + 1] = {};
        const uint8_t key[32] = {};
        switch (in.byte() % 7) {
        case 0:
        case 1:
        case 2: {
            const uint8_t kinds[] = {OPEN_ROOM, JOIN_ROOM, QUICK_MATCH};
            if (session_start(&s, kinds[in.byte() % 3], "abcdef", w.now) == ZAN_OK) w.completed.clear();
            break;
        }
        case 3:
            session_cancel(&s, w.now);
            break;
        case 4:
            session_fetch_manifest(&s, key, w.now);
            break;
        case 5:
            session_probe(&s, w.now);
            break;
        default:
            session_send(&s, payload, uint32_t(in.byte()) * 6, w.now);
            break;
        }
        break;
    }
    case 3:
        reply(w, in);
        break;
    case 4: {
        const uint8_t f = in.byte();
        uint8_t p[PUNCH_LEN];
        build_punch(p, s.p.session, uint8_t(1 - s.p.side), uint8_t((f & PUNCH_CONFIRMED) | (f & 16 ? PUNCH_TAGS : 0)),
                    in.u32() | 1, f & 2 ? s.p.nonce : in.u32());
        feed(w, f & 32 ? kServer : f & 4 ? kLocal : kPublic, p, PUNCH_LEN);
        break;
    }
    case 5: {
        const uint8_t f = in.byte();
        const NetAddr& from = f & 8 ? kServer : s.p.direct;
        uint8_t keepalive[KEEPALIVE_LEN], bye[BYE_LEN], data[FRAME_MAX];
        if (f & 16) {   // tagged, as the partner tags them (when the key is agreed), one byte bent or not
            uint8_t t[FRAME_MAX];
            const uint8_t text[] = "tagged";
            const KeepaliveReport r{in.u32(), in.u32(), in.u32(), in.byte() % 2 ? NO_ECHO : in.u32(),
                                    in.u32(), in.u32()};
            int n = 0;
            if (f % 3 == 0) {
                uint8_t k[TKEEPALIVE_LEN];
                n = build_tkeepalive(k, s.p.session, r);
                std::memcpy(t, k, size_t(n));
            } else if (f % 3 == 1) {
                uint8_t b[TBYE_LEN];
                n = build_tbye(b, s.p.session, r.seq);
                std::memcpy(t, b, size_t(n));
            } else {
                n = build_tdata(t, r.seq, text, int(sizeof text));
            }
            frame_tag(s.p.key, uint8_t(1 - s.p.side), t, n - FRAME_TAG_LEN, t + n - FRAME_TAG_LEN);
            if (f & 64) t[in.byte() % n] ^= uint8_t(1 + in.byte() % 255);
            feed(w, from, t, n);
        } else if (f % 3 == 0) {
            feed(w, from, keepalive, build_keepalive(keepalive, s.p.session));
        } else if (f % 3 == 1) {
            feed(w, from, bye, build_bye(bye, s.p.session));
        } else {
            const uint8_t text[] = "ZQRP and more";   // a game datagram that begins with the magic
            feed(w, from, data, build_data(data, text, int(sizeof text)));
        }
        break;
    }
    default: {
        auto ev = std::make_unique<zan_event>();
        for (int i = 0; i <= EVENT_QUEUE && session_next_event(&s, ev.get()) == 1; i++) {
            if (ev->type == ZAN_EVENT_DATAGRAM && ev->size > ZAN_MAX_PAYLOAD) return "datagram event size";
        }
        if (s.event_count != 0) return "events left after taking them all";
        break;
    }
    }
    return nullptr;
}

}   // namespace

const char* run_client_input(const uint8_t* data, size_t size) {
    Input in{data, size, 0};
    World w;
    w.s = std::make_unique<Session>();
    std::memset(w.s.get(), 0, sizeof(Session));
    const uint8_t flags = in.byte();
    w.forced = flags & 1;
    SessionConfig cfg{};
    cfg.force_relay = w.forced ? 1 : 0;
    session_default_times(&cfg);
    session_init(w.s.get(), cfg, Transport{&w, record, counting_random}, kServer, v4(9, 4000));
    for (int steps = 0; steps < 4096 && in.at < in.n; steps++) {
        const char* problem = step(w, in);
        if (!problem) problem = check(w);
        if (problem) return problem;
    }
    return nullptr;
}
