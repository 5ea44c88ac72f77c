// Encoding and decoding of every message of the matchmaking protocol, the Endpoint record, name
// cleaning and room codes.
#include "protocol/protocol.h"

#include <cstring>

namespace zan::protocol {

// The length of s, at most max: the text may lack a NUL within max bytes.
static size_t text_len(const char* s, size_t max) {
    // The bound is tested before s[n] is read, so a field filled to its width without a NUL is not
    // overrun, and with max 0 nothing is read.
    size_t n = 0;
    while (n < max && s[n] != 0) n++;
    return n;
}

// Sets the first 8 bytes alone. The reserved bytes 6 and 7 are zeroed here because
// build_version_probe and build_manifest do not clear their buffer first.
static void put_header(uint8_t* out, uint8_t type) {
    std::memcpy(out, MAGIC, sizeof MAGIC);
    out[AT_TYPE] = type;
    out[AT_VERSION] = PROTOCOL_VERSION;
    out[6] = 0;
    out[7] = 0;
}

// 1 when the n bytes at d hold a version-1 message of this type and exactly len bytes.
static int is_reply(const uint8_t* d, int n, uint8_t type, int len) {
    // The length comes first: is_message and the two byte reads then stay inside the datagram. It
    // must match exactly, so one trailing byte is enough to refuse a reply.
    return n == len && is_message(d, n) && d[AT_TYPE] == type && d[AT_VERSION] == PROTOCOL_VERSION;
}

// The length test keeps memcmp off a short datagram, and a negative n fails too. Type and version
// are not looked at, so a version probe passes here.
int is_message(const uint8_t* d, int n) { return n >= MESSAGE_MIN && std::memcmp(d, MAGIC, sizeof MAGIC) == 0 ? 1 : 0; }

Endpoint endpoint_encode(const EndpointValue& v) {
    Endpoint ep;
    // Clearing first keeps unused bytes of v.address off the wire for IPv4, so two records of the
    // same IPv4 address and port are equal byte for byte.
    std::memset(ep.b, 0, sizeof ep.b);
    int address_len = 0;
    if (v.family == FAMILY_IPV4) address_len = 4;
    if (v.family == FAMILY_IPV6) address_len = EP_ADDRESS_LEN;
    if (address_len == 0) return ep;   // no address: all zero, family 0
    ep.b[EP_AT_FAMILY] = v.family;
    put16(ep.b + EP_AT_PORT, v.port);
    std::memcpy(ep.b + EP_AT_ADDRESS, v.address, size_t(address_len));
    return ep;
}

int endpoint_decode(const Endpoint& ep, EndpointValue* out) {
    const uint8_t family = ep.b[EP_AT_FAMILY];
    // Refused before anything is stored, so *out is unchanged on -1.
    if (family != FAMILY_NONE && family != FAMILY_IPV4 && family != FAMILY_IPV6) return -1;
    out->family = family;
    out->port = get16(ep.b + EP_AT_PORT);
    std::memcpy(out->address, ep.b + EP_AT_ADDRESS, EP_ADDRESS_LEN);
    return 0;
}

void clean_name(char dst[NAME_LEN], const uint8_t src[NAME_LEN]) {
    int i = 0;
    // Stops at index 30 at the latest, which leaves dst[31] for the NUL even when src has none.
    for (; i < NAME_LEN - 1 && src[i] != 0; i++) {
        const uint8_t c = src[i];
        // One byte in gives one byte out, and bytes from 128 up pass unchanged.
        dst[i] = (c < 32 || c == 127) ? '?' : char(c);
    }
    if (i == 0) {
        // Seven bytes are the six letters and their NUL. The return matters: i is still 0, so the
        // last line would blank the name again.
        std::memcpy(dst, "Player", 7);
        return;
    }
    dst[i] = 0;
}

void normalise_code(char out[CODE_LEN], const uint8_t field[CODE_LEN]) {
    std::memset(out, 0, CODE_LEN);
    // Seven bytes are read though a code has six, so that a longer code stays wrong: "abcdefg"
    // becomes "ABCDEFG" and is not cut to "ABCDEF".
    for (int i = 0; i < CODE_LEN - 1 && field[i] != 0; i++) {
        const uint8_t c = field[i];
        out[i] = char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
}

void code_from_random(char out[CODE_LEN], const uint8_t random[CODE_CHARS]) {
    std::memset(out, 0, CODE_LEN);
    // The mask keeps the index within the 32 characters. As 256 is a multiple of 32, each
    // character stands for 8 byte values and uniform bytes give uniform characters. Byte 35 gives
    // index 3, 'D'.
    for (int i = 0; i < CODE_CHARS; i++) out[i] = CODE_ALPHABET[random[i] & 31];
}

void put_text(char* field, int width, const char* s) {
    // Without this, width - 1 would turn into a huge size_t below.
    if (width <= 0) return;
    const size_t n = text_len(s, size_t(width - 1));
    // The field is cleared before s is copied, so s must not lie inside it.
    std::memset(field, 0, size_t(width));
    std::memcpy(field, s, n);
}

int request_len(uint8_t type) { return type == GET_MANIFEST ? GET_MANIFEST_MIN : REQUEST_LEN; }

int build_request(uint8_t* out, int cap, const Request& r) {
    const int len = request_len(r.type);
    // Checked before the first write, so a buffer that is too small is left untouched.
    if (cap < len) return -1;
    std::memset(out, 0, size_t(len));
    put_header(out, r.type);
    put32(out + AT_TOKEN, r.token);
    if (r.type == GET_MANIFEST) return len;   // nothing after the token is read
    put32(out + REQ_AT_BUILD_LO, r.build_lo);
    put64(out + REQ_AT_BUILD_HI, r.build_hi);
    std::memcpy(out + REQ_AT_LOCAL_EP, r.local_ep.b, ENDPOINT_LEN);
    std::memcpy(out + REQ_AT_ROOM_CODE, r.room_code, CODE_LEN);
    std::memcpy(out + REQ_AT_NAME, r.player_name, NAME_LEN);
    std::memcpy(out + REQ_AT_TICKET, r.ticket, TICKET_LEN);
    std::memcpy(out + REQ_AT_COOKIE, r.cookie, COOKIE_BYTES);
    // Session takes bytes 84 to 87 and side byte 88, clear of the ticket at 92. For other types
    // these bytes keep the zeros of the memset.
    if (r.type == RESUME_PAIR) {
        put32(out + RES_AT_SESSION, r.session);
        out[RES_AT_SIDE] = r.side;
    }
    return len;
}

int build_version_probe(uint8_t (&out)[MESSAGE_MIN], uint32_t token) {
    // put_header stores PROTOCOL_VERSION, so the version must be overwritten after this call, not
    // before.
    put_header(out, 0);
    out[AT_VERSION] = 0;   // any version but PROTOCOL_VERSION is answered; 0 is never a real one
    put32(out + AT_TOKEN, token);
    return MESSAGE_MIN;
}

int parse_request(const uint8_t* d, int n, Request* out) {
    // REQUEST_LEN is a minimum here, unlike the exact lengths of the replies: bytes from 160 on
    // are ignored.
    if (n < REQUEST_LEN || !is_message(d, n)) return -1;
    out->type = d[AT_TYPE];
    out->token = get32(d + AT_TOKEN);
    out->build_lo = get32(d + REQ_AT_BUILD_LO);
    out->build_hi = get64(d + REQ_AT_BUILD_HI);
    std::memcpy(out->local_ep.b, d + REQ_AT_LOCAL_EP, ENDPOINT_LEN);
    // The code and the name may arrive without a NUL, so they are not C strings until
    // normalise_code and clean_name have bounded them.
    std::memcpy(out->room_code, d + REQ_AT_ROOM_CODE, CODE_LEN);
    std::memcpy(out->player_name, d + REQ_AT_NAME, NAME_LEN);
    std::memcpy(out->ticket, d + REQ_AT_TICKET, TICKET_LEN);
    std::memcpy(out->cookie, d + REQ_AT_COOKIE, COOKIE_BYTES);
    const bool resume = out->type == RESUME_PAIR;   // elsewhere these bytes are reserved, not read
    out->session = resume ? get32(d + RES_AT_SESSION) : 0;
    out->side = resume ? d[RES_AT_SIDE] : 0;
    return 0;
}

int parse_ticket(const uint8_t (&bytes)[TICKET_LEN], Ticket* out) {
    uint8_t any = 0;
    // The OR of all bytes is zero only when each byte is zero, so a single set bit makes the
    // ticket count as present.
    for (const uint8_t b : bytes) any |= b;
    out->key_id = get32(bytes + TICKET_AT_KEY_ID);
    out->expires = get64(bytes + TICKET_AT_EXPIRES);
    std::memcpy(out->player_id, bytes + TICKET_AT_PLAYER, PLAYER_ID_LEN);
    std::memcpy(out->mac, bytes + TICKET_AT_MAC, TICKET_MAC_LEN);
    return any != 0 ? 0 : -1;
}

void build_ticket(uint8_t (&out)[TICKET_LEN], const Ticket& t) {
    // The four fields lie end to end, 4 + 8 + 24 + 16 = 52 bytes, so no clearing is needed.
    put32(out + TICKET_AT_KEY_ID, t.key_id);
    put64(out + TICKET_AT_EXPIRES, t.expires);
    std::memcpy(out + TICKET_AT_PLAYER, t.player_id, PLAYER_ID_LEN);
    std::memcpy(out + TICKET_AT_MAC, t.mac, TICKET_MAC_LEN);
}

void ticket_mac_input(uint8_t (&out)[TICKET_MAC_INPUT_LEN], const uint8_t (&ticket)[TICKET_LEN], uint32_t build_lo,
                      uint64_t build_hi) {
    // The MAC's offset, 36, is also the length of what precedes it. The ticket's own MAC bytes are
    // not read, so the result is the same before and after the MAC is filled in.
    std::memcpy(out, ticket, TICKET_AT_MAC);
    put32(out + TICKET_AT_MAC, build_lo);
    put64(out + TICKET_AT_MAC + 4, build_hi);
}

int build_error(uint8_t (&out)[ERROR_LEN], uint32_t token, uint8_t code, const char* text) {
    std::memset(out, 0, sizeof out);   // reserved bytes and the tail of the text go out as zero
    put_header(out, ERROR);
    put32(out + AT_TOKEN, token);
    out[ERR_AT_CODE] = code;
    // At most 63 bytes are copied, without a NUL. The terminator is a zero left by the memset: an
    // 80-character text fills bytes 16 to 78 and byte 79 ends it.
    std::memcpy(out + ERR_AT_TEXT, text, text_len(text, ERR_TEXT_LEN - 1));
    return ERROR_LEN;
}

int build_wait(uint8_t (&out)[WAITING_LEN], const WaitingReply& w) {
    std::memset(out, 0, sizeof out);
    put_header(out, WAITING);
    put32(out + AT_TOKEN, w.token);
    std::memcpy(out + WAIT_AT_CODE, w.room_code, CODE_LEN);
    put32(out + WAIT_AT_POSITION, w.position);
    std::memcpy(out + WAIT_AT_PUBLIC_EP, w.public_ep.b, ENDPOINT_LEN);
    return WAITING_LEN;
}

int build_match(uint8_t (&out)[MATCHED_LEN], const MatchedReply& m) {
    // Bytes 14 and 15, between relay and session, are set by this line alone.
    std::memset(out, 0, sizeof out);
    put_header(out, MATCHED);
    put32(out + AT_TOKEN, m.token);
    out[MATCH_AT_SIDE] = m.side;
    out[MATCH_AT_RELAY] = m.relay;
    put32(out + MATCH_AT_SESSION, m.session);
    std::memcpy(out + MATCH_AT_PUBLIC_EP, m.public_ep.b, ENDPOINT_LEN);
    std::memcpy(out + MATCH_AT_LOCAL_EP, m.local_ep.b, ENDPOINT_LEN);
    std::memcpy(out + MATCH_AT_NAME, m.player_name, NAME_LEN);
    std::memcpy(out + MATCH_AT_CODE, m.room_code, CODE_LEN);
    return MATCHED_LEN;
}

int build_manifest(uint8_t (&out)[MANIFEST_REPLY_MAX], uint32_t token, const uint8_t* data, int len) {
    if (len < 0) len = 0;
    // Longer data is cut, not refused, and the length field takes the clamped value so that
    // parse_manifest's exact check holds. A len of 5000 becomes 1218 and the message 1232 bytes.
    if (len > MANIFEST_MAX) len = MANIFEST_MAX;
    put_header(out, MANIFEST);
    put32(out + AT_TOKEN, token);
    put16(out + MAN_AT_LEN, uint16_t(len));
    // With len 0 data is not touched and may be null.
    if (len > 0) std::memcpy(out + MAN_AT_DATA, data, size_t(len));
    // Bytes of out past this length are not written, so send only as many as are returned.
    return MAN_AT_DATA + len;
}

int reply_type(const uint8_t* d, int n) {
    // is_message must come first: it proves that the version and type bytes exist.
    if (!is_message(d, n) || d[AT_VERSION] != PROTOCOL_VERSION) return -1;
    const uint8_t type = d[AT_TYPE];
    return type == WAITING || type == MATCHED || type == ERROR || type == MANIFEST || type == COOKIE ? type : -1;
}

int parse_wait(const uint8_t* d, int n, WaitingReply* out) {
    if (!is_reply(d, n, WAITING, WAITING_LEN)) return -1;
    // The token is handed over, not compared. Matching a reply to its request is up to the caller,
    // for the other reply parsers too.
    out->token = get32(d + AT_TOKEN);
    std::memcpy(out->room_code, d + WAIT_AT_CODE, CODE_LEN);
    out->position = get32(d + WAIT_AT_POSITION);
    std::memcpy(out->public_ep.b, d + WAIT_AT_PUBLIC_EP, ENDPOINT_LEN);
    return 0;
}

int parse_match(const uint8_t* d, int n, MatchedReply* out) {
    if (!is_reply(d, n, MATCHED, MATCHED_LEN)) return -1;
    out->token = get32(d + AT_TOKEN);
    // Side, relay and session are passed on as received, with no check of their range.
    out->side = d[MATCH_AT_SIDE];
    out->relay = d[MATCH_AT_RELAY];
    out->session = get32(d + MATCH_AT_SESSION);
    std::memcpy(out->public_ep.b, d + MATCH_AT_PUBLIC_EP, ENDPOINT_LEN);
    std::memcpy(out->local_ep.b, d + MATCH_AT_LOCAL_EP, ENDPOINT_LEN);
    std::memcpy(out->player_name, d + MATCH_AT_NAME, NAME_LEN);
    std::memcpy(out->room_code, d + MATCH_AT_CODE, CODE_LEN);
    return 0;
}

int parse_error(const uint8_t* d, int n, ErrorReply* out) {
    if (!is_reply(d, n, ERROR, ERROR_LEN)) return -1;
    out->token = get32(d + AT_TOKEN);
    out->code = d[ERR_AT_CODE];
    std::memcpy(out->text, d + ERR_AT_TEXT, ERR_TEXT_LEN);
    out->text[ERR_TEXT_LEN - 1] = 0;   // a sender that filled all 64 bytes still gives a text
    return 0;
}

int parse_manifest(const uint8_t* d, int n, ManifestReply* out) {
    // The length field at bytes 12 and 13 is read before is_reply has checked n, so this test must
    // stand ahead of it.
    if (n < MAN_AT_DATA) return -1;
    const int len = get16(d + MAN_AT_LEN);
    // The stated length must account for the whole datagram: a length of 100 needs n to be 114.
    if (len > MANIFEST_MAX || !is_reply(d, n, MANIFEST, MAN_AT_DATA + len)) return -1;
    out->token = get32(d + AT_TOKEN);
    out->len = len;
    // Nothing is copied, so the buffer at d must stay alive and unchanged while out->data is in
    // use.
    out->data = d + MAN_AT_DATA;
    return 0;
}

int build_cookie(uint8_t (&out)[COOKIE_LEN], uint32_t token, const uint8_t (&cookie)[COOKIE_BYTES]) {
    std::memset(out, 0, sizeof out);
    put_header(out, COOKIE);
    put32(out + AT_TOKEN, token);
    std::memcpy(out + COOKIE_AT_COOKIE, cookie, COOKIE_BYTES);
    return COOKIE_LEN;
}

int parse_cookie(const uint8_t* d, int n, uint32_t* token, uint8_t (&cookie)[COOKIE_BYTES]) {
    // Neither *token nor cookie is written unless this check passes.
    if (!is_reply(d, n, COOKIE, COOKIE_LEN)) return -1;
    *token = get32(d + AT_TOKEN);
    // These bytes go into Request::cookie as they are, and build_request repeats them at offset
    // 144.
    std::memcpy(cookie, d + COOKIE_AT_COOKIE, COOKIE_BYTES);
    return 0;
}

}   // namespace zan::protocol
