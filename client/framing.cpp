// The client's own frames: builders and the one parser (layouts in framing.h).
#include "framing.h"

#include <cstring>

#include "protocol/protocol.h"
#include "zan_client.h"

using namespace zan::protocol;

namespace zan::client {

// Checked at compile time; a new frame kind has to be added to this list to be covered.
static_assert(FRAME_DATA != 'Z' && FRAME_KEEPALIVE != 'Z' && FRAME_PUNCH != 'Z' && FRAME_BYE != 'Z' &&
              FRAME_TDATA != 'Z' && FRAME_TKEEPALIVE != 'Z' && FRAME_TBYE != 'Z');

// Ties the limits computed from the layout, 1400 - 13 = 1387 and 1400 - 1 = 1399, to those in
// zan_client.h, so changing one alone stops the build.
static_assert(TDATA_PAYLOAD_MAX == ZAN_MAX_TAGGED_PAYLOAD && FRAME_PAYLOAD_MAX == ZAN_MAX_PAYLOAD);

uint8_t plain_kind(uint8_t kind) {
    // PUNCH has no tagged form and passes through the default, as do the plain kinds.
    switch (kind) {
    case FRAME_TDATA:
        return FRAME_DATA;
    case FRAME_TKEEPALIVE:
        return FRAME_KEEPALIVE;
    case FRAME_TBYE:
        return FRAME_BYE;
    default:
        return kind;
    }
}

int build_tdata(uint8_t (&out)[FRAME_MAX], uint32_t seq, const uint8_t* payload, int n) {
    out[0] = FRAME_TDATA;
    put32(out + TDATA_AT_SEQ, seq);
    // n is not checked against the buffer here, so the caller must keep to TDATA_PAYLOAD_MAX. With
    // n = 0 payload is not touched.
    if (n > 0) std::memcpy(out + TDATA_AT_PAYLOAD, payload, size_t(n));
    // The length already counts the tag that is still to be written: n = 100 returns 113, and the
    // tag belongs at bytes 105 to 112.
    return TDATA_OVERHEAD + n;
}

int build_tkeepalive(uint8_t (&out)[TKEEPALIVE_LEN], uint32_t session, const KeepaliveReport& r) {
    out[0] = FRAME_TKEEPALIVE;
    put32(out + TK_AT_SESSION, session);
    put32(out + TK_AT_SEQ, r.seq);
    put32(out + TK_AT_TIME, r.time);
    put32(out + TK_AT_ECHO, r.echo);
    put32(out + TK_AT_HOLD, r.hold);
    put32(out + TK_AT_RX_COUNT, r.rx_count);
    put32(out + TK_AT_RX_HIGH, r.rx_high);
    // Bytes 29 to 36 are still unset at this point; the tag must cover the 29 before them, so it
    // can only be computed now.
    return TKEEPALIVE_LEN;
}

int build_tbye(uint8_t (&out)[TBYE_LEN], uint32_t session, uint32_t seq) {
    out[0] = FRAME_TBYE;
    put32(out + TBYE_AT_SESSION, session);
    put32(out + TBYE_AT_SEQ, seq);
    return TBYE_LEN;
}

int build_data(uint8_t (&out)[FRAME_MAX], const uint8_t* payload, int n) {
    out[0] = FRAME_DATA;
    if (n > 0) std::memcpy(out + 1, payload, size_t(n));
    // An empty datagram still makes a frame of one byte, which parse_frame accepts with
    // payload_len 0.
    return 1 + n;
}

int build_keepalive(uint8_t (&out)[KEEPALIVE_LEN], uint32_t session) {
    out[0] = FRAME_KEEPALIVE;
    put32(out + 1, session);
    return KEEPALIVE_LEN;
}

int build_bye(uint8_t (&out)[BYE_LEN], uint32_t session) {
    out[0] = FRAME_BYE;
    put32(out + 1, session);
    return BYE_LEN;
}

int build_punch(uint8_t (&out)[PUNCH_LEN], uint32_t session, uint8_t side, uint8_t flags, uint64_t nonce,
                uint64_t echo) {
    out[0] = FRAME_PUNCH;
    put32(out + PUNCH_AT_SESSION, session);
    out[PUNCH_AT_SIDE] = side;
    out[PUNCH_AT_FLAGS] = flags;
    put64(out + PUNCH_AT_NONCE, nonce);
    put64(out + PUNCH_AT_ECHO, echo);
    return PUNCH_LEN;
}

int parse_frame(const uint8_t* d, int n, Frame* out) {
    // The lower bound makes reading d[0] valid.
    if (n < 1 || n > FRAME_MAX) return -1;
    Frame f;
    // Fields that a kind does not carry read as 0, and tagged stays false for the plain kinds.
    std::memset(&f, 0, sizeof f);
    f.kind = d[0];
    switch (f.kind) {
    case FRAME_DATA:
        // Nothing is copied, so the payload lasts only as long as the caller's datagram buffer.
        f.payload = d + 1;
        f.payload_len = n - 1;
        break;
    case FRAME_KEEPALIVE:
    case FRAME_BYE:
        // One length serves both kinds because KEEPALIVE_LEN and BYE_LEN are both 5; if either
        // changes, the two cases must be split.
        if (n != KEEPALIVE_LEN) return -1;
        f.session = get32(d + 1);
        break;
    case FRAME_PUNCH:
        if (n != PUNCH_LEN) return -1;
        f.session = get32(d + PUNCH_AT_SESSION);
        f.side = d[PUNCH_AT_SIDE];
        f.flags = d[PUNCH_AT_FLAGS];
        f.nonce = get64(d + PUNCH_AT_NONCE);
        f.echo = get64(d + PUNCH_AT_ECHO);
        break;
    case FRAME_TDATA:
        if (n < TDATA_OVERHEAD) return -1;
        // This only marks that a tag is present. Its bytes are not verified here, so the caller
        // has to check them before relying on the fields.
        f.tagged = true;
        f.seq = get32(d + TDATA_AT_SEQ);
        f.payload = d + TDATA_AT_PAYLOAD;
        // The overhead includes the tag, so the payload stops before it: 113 bytes give 100, and
        // 13 give an empty payload.
        f.payload_len = n - TDATA_OVERHEAD;
        break;
    case FRAME_TKEEPALIVE:
        if (n != TKEEPALIVE_LEN) return -1;
        f.tagged = true;
        f.session = get32(d + TK_AT_SESSION);
        f.seq = get32(d + TK_AT_SEQ);
        f.time = get32(d + TK_AT_TIME);
        f.echo = get32(d + TK_AT_ECHO);
        f.hold = get32(d + TK_AT_HOLD);
        f.rx_count = get32(d + TK_AT_RX_COUNT);
        f.rx_high = get32(d + TK_AT_RX_HIGH);
        break;
    case FRAME_TBYE:
        if (n != TBYE_LEN) return -1;
        f.tagged = true;
        f.session = get32(d + TBYE_AT_SESSION);
        f.seq = get32(d + TBYE_AT_SEQ);
        break;
    default:
        return -1;
    }
    *out = f;
    return 0;
}

}   // namespace zan::client
