// Encoding of every reply, the name cleaning, the Endpoint record and the sends.
#include "wire.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "pairs.h"
#include "waiting.h"

// Turns table entries into reply datagrams and sends them. Each builder fills a caller's buffer,
// whose size is fixed by its array type, and returns the length to send; the builders touch no
// socket and no shared state. The send functions pair a builder with a stack buffer and pass the
// result to sendto_addr, where sSock is used and a failure ends, so callers never learn of it.
static void put_header(uint8_t* out, uint8_t type) {
    std::memcpy(out, MAGIC, sizeof MAGIC);
    out[AT_TYPE] = type;
    out[AT_VERSION] = PROTOCOL_VERSION;
    // Zeroed here because build_manifest, unlike the other builders, does not clear its buffer
    // first.
    out[6] = 0;
    out[7] = 0;
}

void put_ep(Endpoint& ep, const sockaddr* addr) {
    std::memset(ep.b, 0, sizeof ep.b);
    if (addr->sa_family == AF_INET) {
        sockaddr_in a;
        // Copied out rather than read through a cast pointer, which avoids alignment and aliasing
        // trouble.
        std::memcpy(&a, addr, sizeof a);
        ep.b[EP_AT_FAMILY] = 4;
        put16(ep.b + EP_AT_PORT, sys_ntohs(a.sin_port));
        std::memcpy(ep.b + EP_AT_ADDRESS, &a.sin_addr, 4);
    } else if (addr->sa_family == AF_INET6) {
        sockaddr_in6 a;
        std::memcpy(&a, addr, sizeof a);
        ep.b[EP_AT_FAMILY] = 6;
        put16(ep.b + EP_AT_PORT, sys_ntohs(a.sin6_port));
        std::memcpy(ep.b + EP_AT_ADDRESS, &a.sin6_addr, 16);
    }
}

// Stops at the first zero byte or after NAME_LEN - 1 bytes, so src needs no terminator and dst
// always gets one. Bytes from 128 up pass unchanged, which keeps UTF-8 text whole, though the
// length limit can cut a character in two.
void clean_name(char dst[NAME_LEN], const uint8_t src[NAME_LEN]) {
    int i = 0;
    for (; i < NAME_LEN - 1 && src[i] != 0; i++) {
        uint8_t c = src[i];
        dst[i] = (c < 32 || c == 127) ? '?' : char(c);
    }
    if (i == 0) {
        // Seven bytes: the six letters and their zero byte.
        std::memcpy(dst, "Player", 7);
        return;
    }
    dst[i] = 0;
}

int build_error(uint8_t (&out)[ERROR_LEN], uint32_t token, uint8_t code, const char* text) {
    std::memset(out, 0, sizeof out);   // reserved bytes and the tail of the text go out as zero
    put_header(out, ERROR);
    put32(out + AT_TOKEN, token);
    out[ERR_AT_CODE] = code;
    // Copies at most ERR_TEXT_LEN - 1 bytes, so a longer text is cut and still ends in a zero from
    // the memset.
    std::memcpy(out + ERR_AT_TEXT, text, std::min<size_t>(std::strlen(text), ERR_TEXT_LEN - 1));
    return ERROR_LEN;
}

int build_wait(uint8_t (&out)[WAITING_LEN], const Waiter& w, uint32_t position) {
    std::memset(out, 0, sizeof out);
    put_header(out, WAITING);
    put32(out + AT_TOKEN, w.token);
    std::memcpy(out + WAIT_AT_CODE, w.room_code, CODE_LEN);
    put32(out + WAIT_AT_POSITION, position);
    Endpoint ep;
    put_ep(ep, reinterpret_cast<const sockaddr*>(&w.peer.addr));
    std::memcpy(out + WAIT_AT_PUBLIC_EP, ep.b, ENDPOINT_LEN);
    return WAITING_LEN;
}

int build_match(uint8_t (&out)[MATCHED_LEN], const Pair& p, int side) {
    // Each side gets its own token but the other's endpoints and name: for side 0, token[0] goes
    // out with public_ep[1].
    const int other = 1 - side;
    std::memset(out, 0, sizeof out);
    put_header(out, MATCHED);
    put32(out + AT_TOKEN, p.token[side]);
    out[MATCH_AT_SIDE] = uint8_t(side);
    out[MATCH_AT_RELAY] = uint8_t(p.relay);
    put32(out + MATCH_AT_SESSION, p.session);
    std::memcpy(out + MATCH_AT_PUBLIC_EP, p.public_ep[other].b, ENDPOINT_LEN);
    std::memcpy(out + MATCH_AT_LOCAL_EP, p.local_ep[other].b, ENDPOINT_LEN);
    std::memcpy(out + MATCH_AT_NAME, p.player_name[other], NAME_LEN);
    std::memcpy(out + MATCH_AT_CODE, p.room_code, CODE_LEN);
    return MATCHED_LEN;
}

int build_manifest(uint8_t (&out)[MANIFEST_REPLY_MAX], uint32_t token, const uint8_t* data, int len) {
    // Bounds the copy to the buffer; a negative length becomes 0, and data is then not read.
    len = std::clamp(len, 0, MANIFEST_MAX);
    put_header(out, MANIFEST);
    put32(out + AT_TOKEN, token);
    put16(out + MAN_AT_LEN, uint16_t(len));
    if (len > 0) std::memcpy(out + MAN_AT_DATA, data, size_t(len));
    return MAN_AT_DATA + len;
}

void sendto_addr(const PeerAddress& to, const uint8_t* data, int n) {
    if (sys_sendto(sSock, data, n, &to.addr, to.addr_len) < 0 && sOpt.verbose) {
        std::fprintf(stderr, "zan-server: send: %s\n", sys_error_text(sys_last_error()));
    }
}

void send_error(const PeerAddress& to, uint32_t token, uint8_t code, const char* text) {
    uint8_t out[ERROR_LEN];
    sendto_addr(to, out, build_error(out, token, code, text));
    sStatRefused++;   // a refused request counts whether or not its ERROR got out
}

void send_wait(const Waiter& w, uint32_t position) {
    uint8_t out[WAITING_LEN];
    sendto_addr(w.peer, out, build_wait(out, w, position));
}

void send_match(const Pair& p, int side) {
    uint8_t out[MATCHED_LEN];
    sendto_addr(p.peer[side], out, build_match(out, p, side));
}
