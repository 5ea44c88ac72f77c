// The client's own frames: builders and the one parser (layouts in framing.h).
#include "framing.h"

#include <cstring>

#include "protocol/protocol.h"

using namespace zan::protocol;

static_assert(FRAME_DATA != 'Z' && FRAME_KEEPALIVE != 'Z' && FRAME_PUNCH != 'Z' && FRAME_BYE != 'Z');

int build_data(uint8_t (&out)[FRAME_MAX], const uint8_t* payload, int n) {
    out[0] = FRAME_DATA;
    if (n > 0) std::memcpy(out + 1, payload, size_t(n));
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
    if (n < 1 || n > FRAME_MAX) return -1;
    Frame f;
    std::memset(&f, 0, sizeof f);
    f.kind = d[0];
    switch (f.kind) {
    case FRAME_DATA:
        f.payload = d + 1;
        f.payload_len = n - 1;
        break;
    case FRAME_KEEPALIVE:
    case FRAME_BYE:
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
    default:
        return -1;
    }
    *out = f;
    return 0;
}
