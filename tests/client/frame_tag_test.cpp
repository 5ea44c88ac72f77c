// Frame tags against OpenSSL's HMAC-SHA512 as the independent reference: the pair key from the two
// nonces and the session, then each frame's tag over the sender's side and the frame's bytes; and a
// tag that any changed bit, side or key makes fail.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

#include "frame_tag.h"
#include "protocol/protocol.h"

namespace {

using namespace zan::client;

using Bytes = std::vector<uint8_t>;

// OpenSSL sets len to the digest's size, 64 bytes for SHA-512; callers cut the result to what they
// need.
Bytes reference_hmac(const Bytes& key, const Bytes& message) {
    uint8_t out[64];
    unsigned len = 0;
    HMAC(EVP_sha512(), key.data(), int(key.size()), message.data(), message.size(), out, &len);
    return Bytes(out, out + len);
}

// The nonces are laid out by the protocol's own put64, so they have the byte order of the wire.
Bytes le64(uint64_t v) {
    Bytes b(8);
    zan::protocol::put64(b.data(), v);
    return b;
}

// Takes a by value, so it can append to its own copy and leave the caller's bytes alone.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The tag as the document describes it, built from OpenSSL's HMAC alone.
Bytes reference_tag(uint32_t session, uint64_t n0, uint64_t n1, uint8_t side, const Bytes& frame) {
    Bytes s(4);
    zan::protocol::put32(s.data(), session);
    const std::string label = "zan frames";
    // The two nonces are the key, n0 first, and the label with the session number is the message.
    // Swapping the nonces gives another key.
    Bytes pair_key = reference_hmac(cat(le64(n0), le64(n1)), cat(Bytes(label.begin(), label.end()), s));
    // Only the first 32 of the 64 bytes go on as the key; the full digest would give other tags.
    pair_key.resize(32);
    // The side goes in front of the frame as one byte, so the same frame from the other side has
    // another tag.
    Bytes tag = reference_hmac(pair_key, cat(Bytes{side}, frame));
    tag.resize(TAG_LEN);
    return tag;
}

TEST(FrameTag, MatchesHmacSha512OverThePairKey) {
    struct Case {
        const char* what;
        uint32_t session;
        uint64_t n0, n1;
        uint8_t side;
        Bytes frame;
    };
    // 31 is odd, so the byte pattern repeats only after 256 bytes, and a lost or repeated 128-byte
    // block changes the tag.
    Bytes long_frame(1392);
    for (size_t i = 0; i < long_frame.size(); i++) long_frame[i] = uint8_t(i * 31 + 7);
    // The empty frame has length 0 and perhaps a null data pointer, so frame_tag may not read
    // through it. 200 bytes are more than one 128-byte SHA-512 block.
    const Case cases[] = {
        {"empty", 0x0a1b2c3d, 0x8f3e5a7c1b2d4e60, 0x2c4b6d8f0a1e3b57, 0, {}},
        {"a keepalive's bytes, side 1",
         0x0a1b2c3d,
         0x8f3e5a7c1b2d4e60,
         0x2c4b6d8f0a1e3b57,
         1,
         {6, 0x3d, 0x2c, 0x1b, 0x0a, 0, 0, 0, 0}},
        {"a frame across two blocks", 1, 1, 2, 0, Bytes(200, 0xab)},
        {"the longest data", 0xffffffff, ~uint64_t(0), 1, 1, long_frame},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FrameKey k;
        frame_key_derive(&k, c.session, c.n0, c.n1);
        uint8_t tag[TAG_LEN];
        frame_tag(k, c.side, c.frame.data(), int(c.frame.size()), tag);
        EXPECT_EQ(reference_tag(c.session, c.n0, c.n1, c.side, c.frame), Bytes(tag, tag + TAG_LEN));
    }
}

TEST(FrameTag, AnyChangedBitSideOrKeyFails) {
    FrameKey k, other;
    frame_key_derive(&k, 7, 11, 13);
    // Differs from k in the second nonce alone.
    frame_key_derive(&other, 7, 11, 14);
    Bytes f = {5, 1, 0, 0, 0, 'p', 'o', 's'};
    // Makes room for the tag before any pointer is taken, since growing the vector can move its
    // bytes.
    f.resize(f.size() + TAG_LEN);
    // The tag covers the eight frame bytes only and is written right behind them. frame_tag_ok
    // below gets the length with the tag included.
    frame_tag(k, 1, f.data(), int(f.size()) - TAG_LEN, f.data() + f.size() - TAG_LEN);
    ASSERT_TRUE(frame_tag_ok(k, 1, f.data(), int(f.size())));
    EXPECT_FALSE(frame_tag_ok(k, 0, f.data(), int(f.size())));
    EXPECT_FALSE(frame_tag_ok(other, 1, f.data(), int(f.size())));
    // Shorter than a tag, so there is no frame to split off; it must be refused by length alone.
    EXPECT_FALSE(frame_tag_ok(k, 1, f.data(), TAG_LEN - 1));
    // Runs over the tag's own bits as well as the frame's. Bit 13, for example, is bit 5 of byte
    // 1.
    for (size_t i = 0; i < f.size() * 8; i++) {
        Bytes bent = f;
        bent[i / 8] ^= uint8_t(1 << (i % 8));
        EXPECT_FALSE(frame_tag_ok(k, 1, bent.data(), int(bent.size()))) << "bit " << i;
    }
}

}   // namespace
