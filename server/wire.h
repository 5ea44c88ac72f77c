// Every byte layout of the matchmaking protocol, and the one road by which replies leave the server.
// Integers are little-endian and unaligned, so they are read and written a byte at a time; no struct
// is ever laid over a buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server.h"

inline uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t get64(const uint8_t* p) { return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32; }
inline void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
}
inline void put64(uint8_t* p, uint64_t v) { put32(p, uint32_t(v)); put32(p + 4, uint32_t(v >> 32)); }

// Message types.
constexpr uint8_t OPEN_ROOM = 1, JOIN_ROOM = 2, QUICK_MATCH = 3, LEAVE = 4, GET_MANIFEST = 5;
constexpr uint8_t WAITING = 0x10, MATCHED = 0x11, ERROR = 0x12, MANIFEST = 0x13;
constexpr uint8_t PROTOCOL_VERSION = 1;

// Error codes (code 2 is not used).
constexpr uint8_t ERR_NO_ROOM = 1, ERR_OTHER_BUILD = 3, ERR_FULL = 4, ERR_BAD_REQUEST = 5, ERR_NO_MANIFEST = 6;

// Header of every message: magic "ZQRP", type, version, two reserved bytes; then the token.
constexpr uint8_t MAGIC[4] = {'Z', 'Q', 'R', 'P'};
constexpr int AT_TYPE = 4, AT_VERSION = 5, AT_TOKEN = 8, HEADER_LEN = 8;
constexpr int MESSAGE_MIN = AT_TOKEN + 4;                 // 12: header and token

// Requests of type 1 to 4 (and the undefined types), at least 160 bytes.
constexpr int REQ_AT_BUILD_LO = 12, REQ_AT_BUILD_HI = 16, REQ_AT_LOCAL_EP = 24, REQ_AT_ROOM_CODE = 44,
              REQ_AT_NAME = 52, REQ_AT_RESERVED = 84, REQUEST_LEN = 160;
static_assert(REQ_AT_RESERVED + 76 == REQUEST_LEN);
constexpr int GET_MANIFEST_MIN = 14 + MANIFEST_MAX;       // 1232: no MANIFEST is longer than its request

// Endpoint: family (4, 6 or 0), reserved, port (u16, little-endian), 16 address bytes (network order).
constexpr int EP_AT_FAMILY = 0, EP_AT_PORT = 2, EP_AT_ADDRESS = 4, ENDPOINT_LEN = 20;
constexpr int NAME_LEN = 32, CODE_LEN = 8;

// WAITING: header, token, room code (8), position (u32), public endpoint.
constexpr int WAIT_AT_CODE = 12, WAIT_AT_POSITION = 20, WAIT_AT_PUBLIC_EP = 24, WAITING_LEN = 44;
static_assert(WAIT_AT_PUBLIC_EP + ENDPOINT_LEN == WAITING_LEN);

// MATCHED: header, token, side, relay, 2 reserved, session, the other game's public and local
// endpoints and name, the room code.
constexpr int MATCH_AT_SIDE = 12, MATCH_AT_RELAY = 13, MATCH_AT_SESSION = 16, MATCH_AT_PUBLIC_EP = 20,
              MATCH_AT_LOCAL_EP = 40, MATCH_AT_NAME = 60, MATCH_AT_CODE = 92, MATCHED_LEN = 100;
static_assert(MATCH_AT_CODE + CODE_LEN == MATCHED_LEN);

// ERROR: header, token, code, 3 reserved, 64-byte text (at most 63 characters and a NUL).
constexpr int ERR_AT_CODE = 12, ERR_AT_TEXT = 16, ERR_TEXT_LEN = 64, ERROR_LEN = 80;
static_assert(ERR_AT_TEXT + ERR_TEXT_LEN == ERROR_LEN);

// MANIFEST: header, token, length (u16), the manifest's bytes.
constexpr int MAN_AT_LEN = 12, MAN_AT_DATA = 14, MANIFEST_REPLY_MAX = MAN_AT_DATA + MANIFEST_MAX;

// The protocol's 20-byte address record, kept as its wire bytes.
struct Endpoint {
    uint8_t b[ENDPOINT_LEN];
};

// Fills ep from a socket address: all zero, then family, port (host order, written little-endian)
// and address bytes for IPv4 and IPv6; other families leave it all zero.
void put_ep(Endpoint& ep, const sockaddr* addr);

// Copies a request's 32-byte player_name into a cleared 32-byte field: at most 31 bytes up to the
// first NUL, control bytes (1..31, 127) as '?', an empty name as "Player"; always NUL-terminated.
void clean_name(char dst[NAME_LEN], const uint8_t src[NAME_LEN]);

// Builders: each sets every byte of out (reserved bytes and text tails zero) and returns its length.
int build_error(uint8_t (&out)[ERROR_LEN], uint32_t token, uint8_t code, const char* text);
int build_wait(uint8_t (&out)[WAITING_LEN], const Waiter& w, uint32_t position);
int build_match(uint8_t (&out)[MATCHED_LEN], const Pair& p, int side);
int build_manifest(uint8_t (&out)[MANIFEST_REPLY_MAX], uint32_t token, const uint8_t* data, int len);

// Sends one datagram on sSock; a failure is dropped after a verbose "send:" line.
void sendto_addr(const PeerAddress& to, const uint8_t* data, int n);

// ERROR to `to`, counted in sStatRefused whether or not the send succeeded.
void send_error(const PeerAddress& to, uint32_t token, uint8_t code, const char* text);
// WAITING to the waiter's peer.
void send_wait(const Waiter& w, uint32_t position);
// MATCHED to side `side` (0 or 1) of the pair.
void send_match(const Pair& p, int side);
