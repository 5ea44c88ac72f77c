// The matchmaking protocol's byte layouts: the header, every request and reply with its offsets and
// lengths, the type and error codes with their texts, the Endpoint record, name cleaning and room
// codes. The server builds its replies and reads requests through it; a game's client kit builds its
// requests and reads the replies through it. It knows nothing of tables, sockets or time: every
// function works on plain values and byte buffers.
//
// Integers are little-endian and unaligned, so they are read and written a byte at a time; no struct
// is ever laid over a buffer. Text fields have a fixed width, end with a NUL inside the field and are
// NUL-filled after it. Reserved bytes are zero in what is built and not read in what is parsed.
#pragma once

#include <cstddef>
#include <cstdint>

// Everything here is in zan::protocol, so that a game linking the client kit meets none of these
// names in its own global namespace.
namespace zan::protocol {

// ---- Little-endian helpers ---------------------------------------------------------------------

inline uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t get64(const uint8_t* p) { return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32; }
inline void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline void put64(uint8_t* p, uint64_t v) {
    put32(p, uint32_t(v));
    put32(p + 4, uint32_t(v >> 32));
}

// ---- Codes and texts ---------------------------------------------------------------------------

// Message types: requests (game to server), then replies (server to game).
constexpr uint8_t OPEN_ROOM = 1, JOIN_ROOM = 2, QUICK_MATCH = 3, LEAVE = 4, GET_MANIFEST = 5;
// RESUME_PAIR: both games of a pair that a server no longer holds (it restarted) ask for it again with
// what MATCHED gave them; a server that knows the type pairs the two asks into the same pair again.
// Laid out like types 1 to 4, so a server that does not know it answers "unknown request".
constexpr uint8_t RESUME_PAIR = 6;
constexpr uint8_t WAITING = 0x10, MATCHED = 0x11, ERROR = 0x12, MANIFEST = 0x13, COOKIE = 0x14;
constexpr uint8_t PROTOCOL_VERSION = 1;

// Error codes (code 2 is not used) and the texts that go with them. ERR_BAD_REQUEST has two texts.
constexpr uint8_t ERR_NO_ROOM = 1, ERR_OTHER_BUILD = 3, ERR_FULL = 4, ERR_BAD_REQUEST = 5, ERR_NO_MANIFEST = 6,
                  ERR_TICKET = 7;
constexpr const char* TEXT_NO_ROOM = "no room has that code";
constexpr const char* TEXT_OTHER_BUILD = "the room's game is another build of the program (both need the same build)";
constexpr const char* TEXT_FULL = "the server is full";
constexpr const char* TEXT_OTHER_VERSION = "another matchmaking protocol version";
constexpr const char* TEXT_UNKNOWN_REQUEST = "unknown request";
constexpr const char* TEXT_NO_MANIFEST = "this server has no update manifest";
constexpr const char* TEXT_TICKET = "ticket refused";

// ---- Layouts -----------------------------------------------------------------------------------

// Header of every message: magic "ZQRP", type, version, two reserved bytes; then the token (u32).
constexpr uint8_t MAGIC[4] = {'Z', 'Q', 'R', 'P'};
constexpr int AT_TYPE = 4, AT_VERSION = 5, AT_TOKEN = 8, HEADER_LEN = 8;
constexpr int MESSAGE_MIN = AT_TOKEN + 4;   // 12: header and token

// The largest manifest a server hands out, in bytes.
constexpr int MANIFEST_MAX = 1218;

// Endpoint: family (4, 6 or 0), reserved, port (u16, little-endian), 16 address bytes (network order).
constexpr int EP_AT_FAMILY = 0, EP_AT_PORT = 2, EP_AT_ADDRESS = 4, ENDPOINT_LEN = 20;
constexpr int EP_ADDRESS_LEN = 16;
constexpr uint8_t FAMILY_NONE = 0, FAMILY_IPV4 = 4, FAMILY_IPV6 = 6;

// Widths of the text fields: a player's name and a room code (six characters and two NULs).
constexpr int NAME_LEN = 32, CODE_LEN = 8, CODE_CHARS = 6;

// Requests of type 1 to 4 (and the types a server does not know), at least 160 bytes.
constexpr int REQ_AT_BUILD_LO = 12, REQ_AT_BUILD_HI = 16, REQ_AT_LOCAL_EP = 24, REQ_AT_ROOM_CODE = 44, REQ_AT_NAME = 52,
              REQ_AT_RESERVED = 84, REQUEST_LEN = 160;
static_assert(REQ_AT_RESERVED + 76 == REQUEST_LEN);
// The address cookie that a server handed out, repeated at the end of the reserved bytes (all zero:
// none). The reserved bytes before it stay zero.
constexpr int COOKIE_BYTES = 16, REQ_AT_COOKIE = REQUEST_LEN - COOKIE_BYTES;
static_assert(REQ_AT_COOKIE >= REQ_AT_RESERVED);

// The studio ticket a game's backend issued it, in the reserved bytes after RESUME_PAIR's fields and
// before the cookie (all 52 bytes zero: none). Its own offsets: key id (u32, never 0), expiry (u64,
// Unix seconds; refused from that second on), player id (24 bytes, NUL-padded, compared whole), MAC
// (the first 16 bytes of HMAC-SHA-512 over the ticket's first 36 bytes, then build_lo and build_hi).
constexpr int REQ_AT_TICKET = 92, TICKET_LEN = 52;
constexpr int TICKET_AT_KEY_ID = 0, TICKET_AT_EXPIRES = 4, TICKET_AT_PLAYER = 12, TICKET_AT_MAC = 36;
constexpr int PLAYER_ID_LEN = 24, TICKET_MAC_LEN = 16;
static_assert(TICKET_AT_PLAYER + PLAYER_ID_LEN == TICKET_AT_MAC && TICKET_AT_MAC + TICKET_MAC_LEN == TICKET_LEN);
static_assert(REQ_AT_TICKET + TICKET_LEN == REQ_AT_COOKIE);
// The message the ticket's MAC is computed over: the ticket's bytes before the MAC, then the
// request's build_lo (u32) and build_hi (u64), so that a ticket holds for one build alone.
constexpr int TICKET_MAC_INPUT_LEN = TICKET_AT_MAC + 4 + 8;

// COOKIE: header, token, the cookie. Smaller than any request it answers.
constexpr int COOKIE_AT_COOKIE = 12, COOKIE_LEN = COOKIE_AT_COOKIE + COOKIE_BYTES;
static_assert(COOKIE_LEN < REQUEST_LEN);

// RESUME_PAIR: the request layout, room_code the pair's code from MATCHED (all zero for a quick
// match), and in the first reserved bytes the pair's session (u32, not 0) and the sender's side.
constexpr int RES_AT_SESSION = REQ_AT_RESERVED, RES_AT_SIDE = RES_AT_SESSION + 4, RES_AT_RESERVED = RES_AT_SIDE + 1;
static_assert(RES_AT_RESERVED <= REQ_AT_TICKET);   // the ticket and the cookie, if any, follow as in every request

// GET_MANIFEST: header and token, padded to 1232 bytes so that no MANIFEST is longer than its request.
constexpr int GET_MANIFEST_MIN = 14 + MANIFEST_MAX;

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

// The 32 characters of room codes: capitals without I and O, digits 2 to 9.
constexpr char CODE_ALPHABET[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
static_assert(sizeof CODE_ALPHABET == 33);

// ---- Plain values ------------------------------------------------------------------------------

// The protocol's 20-byte address record, kept as its wire bytes.
struct Endpoint {
    uint8_t b[ENDPOINT_LEN];
};

// An Endpoint's fields as plain values. For IPv4 only the first 4 address bytes count.
struct EndpointValue {
    uint8_t family;                    // FAMILY_IPV4, FAMILY_IPV6 or FAMILY_NONE
    uint16_t port;                     // host order
    uint8_t address[EP_ADDRESS_LEN];   // network order
};

// A request of type 1 to 4, or GET_MANIFEST (which carries only the type and token), or any other type
// (laid out like 1 to 4). Text fields are copied byte for byte: fill them with put_text.
struct Request {
    uint8_t type;
    uint32_t token;             // not 0 for types 1 to 4: a server ignores token 0
    uint32_t build_lo;          // build_id, first part
    uint64_t build_hi;          // build_id, second part
    Endpoint local_ep;          // the game's own view of its address
    char room_code[CODE_LEN];   // JOIN_ROOM: the code to join; RESUME_PAIR: the pair's code
    char player_name[NAME_LEN];
    uint8_t ticket[TICKET_LEN];     // the studio ticket as the backend issued it; zeros: none
    uint8_t cookie[COOKIE_BYTES];   // the address cookie the server last handed out; zeros: none
    uint32_t session;               // RESUME_PAIR only: the pair's session from MATCHED
    uint8_t side;                   // RESUME_PAIR only: the sender's side from MATCHED
};

// WAITING's fields.
struct WaitingReply {
    uint32_t token;
    char room_code[CODE_LEN];   // six code characters and two NULs; all zero for a quick match
    uint32_t position;          // 1 for a room; the place in the queue for a quick match
    Endpoint public_ep;         // the waiting game's own address as the server sees it
};

// MATCHED's fields: the receiver's token and side, and the other game's addresses and name.
struct MatchedReply {
    uint32_t token;
    uint8_t side;                 // 0: the game that waited; 1: the game that completed the pair
    uint8_t relay;                // 1 when the server relays the pair's datagrams
    uint32_t session;             // not 0, the same for both games
    Endpoint public_ep;           // the other game's address as the server sees it
    Endpoint local_ep;            // the other game's own view of its address
    char player_name[NAME_LEN];   // the other game's cleaned name
    char room_code[CODE_LEN];     // all zero for a quick match
};

// ERROR's fields.
struct ErrorReply {
    uint32_t token;
    uint8_t code;
    char text[ERR_TEXT_LEN];   // always NUL-terminated
};

// A studio ticket's fields.
struct Ticket {
    uint32_t key_id;                    // the ticket key that made it; 0 in no valid ticket
    uint64_t expires;                   // Unix seconds: valid while the server's wall clock is before it
    uint8_t player_id[PLAYER_ID_LEN];   // the backend's id of the player, all 24 bytes significant
    uint8_t mac[TICKET_MAC_LEN];
};

// MANIFEST's fields; data points into the parsed datagram.
struct ManifestReply {
    uint32_t token;
    int len;   // 0 to MANIFEST_MAX
    const uint8_t* data;
};

// ---- Functions ---------------------------------------------------------------------------------

// 1 when the n bytes at d are a protocol message: at least MESSAGE_MIN bytes beginning with the magic.
int is_message(const uint8_t* d, int n);

// The Endpoint record of plain values: all 20 bytes cleared, then for IPv4 family 4, the port and the
// first 4 address bytes; for IPv6 family 6, the port and all 16; any other family stays all zero.
Endpoint endpoint_encode(const EndpointValue& v);

// The plain values of an Endpoint record (for family 4, address bytes 4 to 15 as they stand).
// Returns 0 for family 4, 6 or 0 (all zero then), -1 for any other family byte.
int endpoint_decode(const Endpoint& ep, EndpointValue* out);

// Copies a request's 32-byte player_name into a cleared 32-byte field: at most 31 bytes up to the
// first NUL, control bytes (1..31, 127) as '?', an empty name as "Player"; always NUL-terminated.
// Bytes after the terminating NUL are not written.
void clean_name(char dst[NAME_LEN], const uint8_t src[NAME_LEN]);

// The room code that a JOIN_ROOM's code field names: at most 7 bytes up to the first NUL, a to z read
// as A to Z, every other byte unchanged, then NULs. A longer code, or one with other bytes, then
// matches no room.
void normalise_code(char out[CODE_LEN], const uint8_t field[CODE_LEN]);

// A room code made of six random bytes: character i is the alphabet's character at the low 5 bits of
// byte i; then two NULs.
void code_from_random(char out[CODE_LEN], const uint8_t random[CODE_CHARS]);

// Copies the text s into a field of width bytes: at most width - 1 characters, NUL-filled after them.
void put_text(char* field, int width, const char* s);

// The length of the request of this type that build_request makes: GET_MANIFEST_MIN for GET_MANIFEST,
// REQUEST_LEN for every other type.
int request_len(uint8_t type);

// Builds the request r into out (cap bytes): every byte set, reserved bytes zero. GET_MANIFEST gets
// only its header and token and is padded with zeros to GET_MANIFEST_MIN; session and side are
// written for RESUME_PAIR alone; the ticket's 52 bytes go out as r.ticket holds them. Returns the length, or -1 when cap is smaller than request_len(r.type).
int build_request(uint8_t* out, int cap, const Request& r);

// The version probe: the header with type 0 and version 0, then the token; MESSAGE_MIN bytes in all.
// A server answers it, whatever it holds, with ERROR ERR_BAD_REQUEST "another matchmaking protocol
// version" carrying the token: the way a game or a monitor sees that it is up. Returns MESSAGE_MIN.
int build_version_probe(uint8_t (&out)[MESSAGE_MIN], uint32_t token);

// Reads a request of type 1 to 4 (or another type but GET_MANIFEST) from the n bytes at d: the
// length (at least REQUEST_LEN) and the magic are checked first; version and token are not. The text
// fields, the ticket's bytes and the cookie are copied as they stand (not cleaned, not normalised,
// not checked); session and side are read for RESUME_PAIR and 0 for every other type. 0, or -1 when
// too short or no magic.
int parse_request(const uint8_t* d, int n, Request* out);

// The fields of a ticket's 52 bytes. 0 when the bytes hold a ticket, -1 when all 52 are zero (no
// ticket; *out is then all zero too). Nothing is checked: that is the server's part.
int parse_ticket(const uint8_t (&bytes)[TICKET_LEN], Ticket* out);

// The 52 bytes of a ticket with these fields, every byte set.
void build_ticket(uint8_t (&out)[TICKET_LEN], const Ticket& t);

// The bytes a ticket's MAC is computed over, from the ticket's 52 bytes and the request's build:
// ticket bytes 0..35, build_lo (u32), build_hi (u64).
void ticket_mac_input(uint8_t (&out)[TICKET_MAC_INPUT_LEN], const uint8_t (&ticket)[TICKET_LEN], uint32_t build_lo,
                      uint64_t build_hi);

// Reply builders: each sets every byte of out (reserved bytes and text tails zero) and returns its
// length. An ERROR's text is cut after its 63rd character. A MANIFEST carries len bytes of data, len
// clamped to 0..MANIFEST_MAX.
int build_error(uint8_t (&out)[ERROR_LEN], uint32_t token, uint8_t code, const char* text);
int build_wait(uint8_t (&out)[WAITING_LEN], const WaitingReply& w);
int build_match(uint8_t (&out)[MATCHED_LEN], const MatchedReply& m);
int build_manifest(uint8_t (&out)[MANIFEST_REPLY_MAX], uint32_t token, const uint8_t* data, int len);
int build_cookie(uint8_t (&out)[COOKIE_LEN], uint32_t token, const uint8_t (&cookie)[COOKIE_BYTES]);

// The type of a reply in the n bytes at d: WAITING, MATCHED, ERROR, MANIFEST or COOKIE when the bytes are a
// message of version 1 with that type, else -1. Lengths are checked by the parse functions.
int reply_type(const uint8_t* d, int n);

// Reply parsers: each checks the length first (WAITING 44, MATCHED 100, ERROR 80 bytes exactly;
// MANIFEST 14 plus its manifest_len, at most MANIFEST_MAX), then the magic, the type and version 1,
// and fills *out. 0, or -1 with *out untouched.
int parse_wait(const uint8_t* d, int n, WaitingReply* out);
int parse_match(const uint8_t* d, int n, MatchedReply* out);
int parse_error(const uint8_t* d, int n, ErrorReply* out);
int parse_manifest(const uint8_t* d, int n, ManifestReply* out);
// COOKIE: exactly COOKIE_LEN bytes; the token and the cookie.
int parse_cookie(const uint8_t* d, int n, uint32_t* token, uint8_t (&cookie)[COOKIE_BYTES]);

}   // namespace zan::protocol
