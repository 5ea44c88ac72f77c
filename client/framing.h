// The client's own datagrams: what two paired games send each other, straight or through the
// server's relay. Every frame begins with one kind byte; integers are little-endian.
//
//   kind 0x01 DATA       1 + n bytes   the kind, then the game's datagram (n = 0 to 1399)
//   kind 0x02 KEEPALIVE  5 bytes       the kind, the pair's session (u32)
//   kind 0x03 PUNCH     23 bytes       the kind, session (u32), the sender's side (u8), flags (u8),
//                                      the sender's nonce (u64), echo (u64)
//   kind 0x04 BYE        5 bytes       the kind, session (u32): the sender has left the pair
//
// Tagged frames, once both games have said in the handshake that they tag (PUNCH_TAGS): the same
// meaning, a sequence number (u32, counting every tagged frame the sender sends) and a tag
// (frame_tag.h) over every byte before it, as the last TAG_LEN bytes.
//   kind 0x05 TDATA     13 + n bytes   the kind, seq, the game's datagram (n = 0 to 1387), the tag
//   kind 0x06 TKEEPALIVE 37 bytes      the kind, session, seq, time (u32: the sender's clock, ms),
//                                      echo (u32: the last time received from the partner), hold (u32:
//                                      ms from its arrival to this frame; NO_ECHO while none came),
//                                      rx_count (u32: tagged frames received from the partner),
//                                      rx_high (u32: the partner's highest seq received, plus 1), the tag
//   kind 0x07 TBYE      17 bytes       the kind, session, seq, the tag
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
// flags bit 1 (PUNCH_TAGS) says the sender tags its frames. The handshake also runs through the relay,
// to agree on the key when no punch gets through: a relayed PUNCH never gives a direct path, and its
// PUNCH_CONFIRMED says that the sender has had its nonce back on any path.
//
// DATA is accepted only from the chosen direct address or from the server; KEEPALIVE and BYE also
// need the pair's session. Once the key is agreed, only tagged frames whose tag verifies count.
#pragma once

#include <cstdint>

namespace zan::client {

constexpr uint8_t FRAME_DATA = 0x01, FRAME_KEEPALIVE = 0x02, FRAME_PUNCH = 0x03, FRAME_BYE = 0x04;
constexpr uint8_t FRAME_TDATA = 0x05, FRAME_TKEEPALIVE = 0x06, FRAME_TBYE = 0x07;
constexpr uint8_t PUNCH_CONFIRMED = 0x01, PUNCH_TAGS = 0x02;

constexpr int FRAME_MAX = 1400;                    // the largest datagram the server relays
constexpr int FRAME_PAYLOAD_MAX = FRAME_MAX - 1;   // 1399 bytes of a game's datagram in a DATA
constexpr int KEEPALIVE_LEN = 5, BYE_LEN = 5;
constexpr int PUNCH_AT_SESSION = 1, PUNCH_AT_SIDE = 5, PUNCH_AT_FLAGS = 6, PUNCH_AT_NONCE = 7, PUNCH_AT_ECHO = 15,
              PUNCH_LEN = 23;
static_assert(PUNCH_AT_ECHO + 8 == PUNCH_LEN);
constexpr int FRAME_TAG_LEN = 8;   // frame_tag.h's TAG_LEN
constexpr int TDATA_AT_SEQ = 1, TDATA_AT_PAYLOAD = 5, TDATA_OVERHEAD = TDATA_AT_PAYLOAD + FRAME_TAG_LEN;
constexpr int TDATA_PAYLOAD_MAX = FRAME_MAX - TDATA_OVERHEAD;   // 1387
constexpr int TK_AT_SESSION = 1, TK_AT_SEQ = 5, TK_AT_TIME = 9, TK_AT_ECHO = 13, TK_AT_HOLD = 17, TK_AT_RX_COUNT = 21,
              TK_AT_RX_HIGH = 25, TK_AT_TAG = 29, TKEEPALIVE_LEN = 37;
static_assert(TK_AT_TAG + FRAME_TAG_LEN == TKEEPALIVE_LEN);
constexpr int TBYE_AT_SESSION = 1, TBYE_AT_SEQ = 5, TBYE_AT_TAG = 9, TBYE_LEN = 17;
static_assert(TBYE_AT_TAG + FRAME_TAG_LEN == TBYE_LEN);
constexpr uint32_t NO_ECHO = 0xFFFFFFFF;   // a TKEEPALIVE's hold while no time has come to echo

// A frame's fields as plain values; payload points into the parsed datagram.
struct Frame {
    uint8_t kind;
    uint32_t session;                         // KEEPALIVE, PUNCH, BYE
    uint8_t side;                             // PUNCH
    uint8_t flags;                            // PUNCH
    uint64_t nonce;                           // PUNCH
    uint64_t echo;                            // PUNCH; TKEEPALIVE (32 bits)
    const uint8_t* payload;                   // DATA, TDATA
    int payload_len;                          // DATA, TDATA
    bool tagged;                              // TDATA, TKEEPALIVE, TBYE: the last FRAME_TAG_LEN bytes are the tag
    uint32_t seq;                             // tagged frames
    uint32_t time, hold, rx_count, rx_high;   // TKEEPALIVE, whose echo is in echo
};

// The plain kind that a tagged kind stands for (TDATA: DATA, ...); any other kind as it is.
uint8_t plain_kind(uint8_t kind);

// Builders: each writes its frame into out and returns its length.
int build_data(uint8_t (&out)[FRAME_MAX], const uint8_t* payload, int n);   // n: 0..FRAME_PAYLOAD_MAX
int build_keepalive(uint8_t (&out)[KEEPALIVE_LEN], uint32_t session);
int build_bye(uint8_t (&out)[BYE_LEN], uint32_t session);
int build_punch(uint8_t (&out)[PUNCH_LEN], uint32_t session, uint8_t side, uint8_t flags, uint64_t nonce,
                uint64_t echo);

// Tagged frames without their tag: each writes every byte before the tag and returns the whole
// length, tag included; the caller puts the tag into the last FRAME_TAG_LEN bytes.
int build_tdata(uint8_t (&out)[FRAME_MAX], uint32_t seq, const uint8_t* payload, int n);   // n: 0..TDATA_PAYLOAD_MAX
struct KeepaliveReport {
    uint32_t seq, time, echo, hold, rx_count, rx_high;
};
int build_tkeepalive(uint8_t (&out)[TKEEPALIVE_LEN], uint32_t session, const KeepaliveReport& r);
int build_tbye(uint8_t (&out)[TBYE_LEN], uint32_t session, uint32_t seq);

// Reads the frame in the n bytes at d: the kind first, then its exact length (DATA: 1 to FRAME_MAX
// bytes). 0 and *out filled, or -1 for anything else (*out untouched).
int parse_frame(const uint8_t* d, int n, Frame* out);

}   // namespace zan::client
