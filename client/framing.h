// The client's own datagrams: what two paired games send each other, straight or through the
// server's relay. Every frame begins with one kind byte; integers are little-endian.
//
//   kind 0x01 DATA       1 + n bytes   the kind, then the game's datagram (n = 0 to 1399)
//   kind 0x02 KEEPALIVE  5 bytes       the kind, the pair's session (u32)
//   kind 0x03 PUNCH     23 bytes       the kind, session (u32), the sender's side (u8), flags (u8),
//                                      the sender's nonce (u64), echo (u64)
//   kind 0x04 BYE        5 bytes       the kind, session (u32): the sender has left the pair
//
// No kind byte is 'Z' (0x5A), so no frame ever begins with the protocol's magic: the server relays
// every frame of a paired game and never reads one as a request. The largest frame, a DATA of 1399
// bytes, is 1400 bytes, the largest datagram the server relays.
//
// PUNCH is the handshake that picks a direct path. Each game draws a random nonce of its own at
// pairing (never 0) and sends PUNCH to the partner's public and local endpoints every 100 ms. echo
// carries the last nonce the sender has received from its partner (0 while it has none); flags bit 0
// (PUNCH_CONFIRMED) says the sender has already received its own nonce back. A game takes the source
// address of a PUNCH as its direct path only when the PUNCH carries its session, the partner's side
// and, in echo, the game's own nonce: that nonce travelled only to where the game punched, so neither
// a stray datagram nor a forged one from elsewhere can take the path. A game answers a PUNCH that is
// not yet PUNCH_CONFIRMED with one PUNCH of its own to the sender; a confirmed one is not answered,
// so the exchange ends once both sides are confirmed.
//
// DATA is accepted only from the chosen direct address or from the server; KEEPALIVE and BYE also
// need the pair's session.
#pragma once

#include <cstdint>

constexpr uint8_t FRAME_DATA = 0x01, FRAME_KEEPALIVE = 0x02, FRAME_PUNCH = 0x03, FRAME_BYE = 0x04;
constexpr uint8_t PUNCH_CONFIRMED = 0x01;

constexpr int FRAME_MAX = 1400;                     // the largest datagram the server relays
constexpr int FRAME_PAYLOAD_MAX = FRAME_MAX - 1;    // 1399 bytes of a game's datagram in a DATA
constexpr int KEEPALIVE_LEN = 5, BYE_LEN = 5;
constexpr int PUNCH_AT_SESSION = 1, PUNCH_AT_SIDE = 5, PUNCH_AT_FLAGS = 6, PUNCH_AT_NONCE = 7,
              PUNCH_AT_ECHO = 15, PUNCH_LEN = 23;
static_assert(PUNCH_AT_ECHO + 8 == PUNCH_LEN);

// A frame's fields as plain values; payload points into the parsed datagram.
struct Frame {
    uint8_t        kind;
    uint32_t       session;      // KEEPALIVE, PUNCH, BYE
    uint8_t        side;         // PUNCH
    uint8_t        flags;        // PUNCH
    uint64_t       nonce;        // PUNCH
    uint64_t       echo;         // PUNCH
    const uint8_t* payload;      // DATA
    int            payload_len;  // DATA
};

// Builders: each writes its frame into out and returns its length.
int build_data(uint8_t (&out)[FRAME_MAX], const uint8_t* payload, int n);   // n: 0..FRAME_PAYLOAD_MAX
int build_keepalive(uint8_t (&out)[KEEPALIVE_LEN], uint32_t session);
int build_bye(uint8_t (&out)[BYE_LEN], uint32_t session);
int build_punch(uint8_t (&out)[PUNCH_LEN], uint32_t session, uint8_t side, uint8_t flags, uint64_t nonce,
                uint64_t echo);

// Reads the frame in the n bytes at d: the kind first, then its exact length (DATA: 1 to FRAME_MAX
// bytes). 0 and *out filled, or -1 for anything else (*out untouched).
int parse_frame(const uint8_t* d, int n, Frame* out);
