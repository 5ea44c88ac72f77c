// Builders of addresses, requests and messages for the server's tests (see server_support.h).
#include "server_support.h"

#include <algorithm>
#include <cstring>

#include "loop.h"
#include "pairs.h"
#include "waiting.h"

using namespace zan::protocol;

PeerAddress v4(const char* ip, uint16_t port) {
    // The whole record is zeroed first, so the bytes of addr behind the shorter sockaddr_in have a
    // fixed value.
    PeerAddress p;
    std::memset(&p, 0, sizeof p);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    std::memcpy(&p.addr, &a, sizeof a);
    p.addr_len = int32_t(sizeof a);
    // The value is computed from addr and addr_len, so both must be filled in before this.
    p.value = peer_of(p.addr, p.addr_len);
    return p;
}

PeerAddress v6(const char* ip, uint16_t port, uint32_t scope, uint32_t flow) {
    PeerAddress p;
    std::memset(&p, 0, sizeof p);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    // The scope goes in as given, while the port and the flow label are turned into network order.
    a.sin6_scope_id = scope;
    a.sin6_flowinfo = htonl(flow);
    inet_pton(AF_INET6, ip, &a.sin6_addr);
    std::memcpy(&p.addr, &a, sizeof a);
    p.addr_len = int32_t(sizeof a);
    p.value = peer_of(p.addr, p.addr_len);
    return p;
}

Bytes request_bytes(uint8_t type, uint32_t token, const RequestFields& f) {
    Request r{};
    r.type = type;
    r.token = token;
    r.build_lo = f.build.lo;
    r.build_hi = f.build.hi;
    r.local_ep = f.local_ep;
    // r starts as zeros, so a shorter code or name is padded with NULs and a longer one is cut at
    // the field's width.
    std::memcpy(r.room_code, f.code.data(), std::min<size_t>(f.code.size(), CODE_LEN));
    std::memcpy(r.player_name, f.name.data(), std::min<size_t>(f.name.size(), NAME_LEN));
    if (!f.ticket.empty()) {   // an empty vector's data() may be null, which memcpy may not take
        std::memcpy(r.ticket, f.ticket.data(), std::min<size_t>(f.ticket.size(), TICKET_LEN));
    }
    Bytes full(REQUEST_LEN, 0);
    build_request(full.data(), REQUEST_LEN, r);   // types 1 to 4 and the unknown ones: 160 bytes
    // The request is built whole and then fitted: with len 100 the first 100 bytes remain, with
    // len 200 forty zeros follow the 160.
    full.resize(size_t(f.len), 0);
    return full;
}

Bytes message_bytes(uint8_t type, uint8_t version, uint32_t token, int len, bool other_magic) {
    // len must not be negative: as a size_t it would become a huge size.
    Bytes m(size_t(len), 0);
    const uint8_t head[8] = {'Z', 'Q', 'R', other_magic ? uint8_t('Q') : uint8_t('P'), type, version, 0, 0};
    // A message shorter than the head gets only the part that fits: len 3 gives just "ZQR".
    std::memcpy(m.data(), head, std::min<size_t>(8, m.size()));
    if (len >= MESSAGE_MIN) put32(m.data() + AT_TOKEN, token);
    return m;
}

std::string text_at(const Bytes& b, size_t at, size_t width) {
    std::string s;
    // Stops at the field's end, the message's end or the first zero byte, so an offset past the
    // end gives "".
    for (size_t i = at; i < at + width && i < b.size() && b[i] != 0; i++) s.push_back(char(b[i]));
    return s;
}

// The recorded address goes through peer_of as well, so both sides are compared in the same form.
bool sent_to(const FakeSend& s, const PeerAddress& who) { return peer_eq(who.value, peer_of(s.to, s.to_len)); }

Datagram received(const uint8_t* data, int n, const PeerAddress& from) {
    // fake_now is read at the call, so a test must set its clock before it.
    return datagram_of(data, n, from.addr, from.addr_len, fake_now);
}

void handle_request(const uint8_t* data, int n, const PeerAddress& from) {
    Datagram d = received(data, n, from);
    // The single argument selects the server's own overload, so this is no recursion.
    handle_request(d);
}

void relay_datagram(const uint8_t* data, int n, const PeerAddress& from) {
    Datagram d = received(data, n, from);
    relay_datagram(d);
}

Pair* pair_take(const PeerAddress& side0, const PeerAddress& side1) {
    // The order of the sides is kept: side0 fills the first place of the key and side1 the second.
    return pair_take(PairKey{stored_peer(side0), stored_peer(side1), fake_now});
}
