// The protocol's byte layouts pinned byte for byte: the Endpoint record, name cleaning, room codes,
// every request and reply with its reserved zeros, and the parsers' length and header checks.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "byte_strings.h"
#include "protocol/protocol.h"

using namespace zan::protocol;

namespace {

// Copies the record into a vector, so that a failed comparison prints both byte strings and the
// record can be a part of a longer expected message in cat().
Bytes ep_bytes(const Endpoint& ep) { return Bytes(ep.b, ep.b + ENDPOINT_LEN); }

// A datagram of n bytes in a heap block of exactly n bytes, as a parser meets it: the sanitizer build
// then reports any read past its end, which a larger or padded buffer would hide.
class Exact {
public:
    // n must not be negative, as the cast to size_t would turn it into a huge allocation. With n =
    // 0 the block is empty and its pointer must not be read through.
    Exact(const uint8_t* src, int n) : bytes_(new uint8_t[size_t(n)]), n_(n) {
        // An empty source may have a null pointer, which memcpy must not be given even for a
        // length of 0.
        if (n > 0) std::memcpy(bytes_.get(), src, size_t(n));
    }
    const uint8_t* data() const { return bytes_.get(); }
    int size() const { return n_; }

private:
    // The block is freed with the Exact. A temporary lasts to the end of the statement that makes
    // it, long enough for a parser call; whoever keeps a pointer into the block needs a named
    // Exact.
    std::unique_ptr<uint8_t[]> bytes_;
    int n_;
};

// Address bytes that the list leaves out stay zero. The list must not be longer than the address
// array, since the loop does not check.
EndpointValue value(uint8_t family, uint16_t port, std::initializer_list<uint8_t> address) {
    EndpointValue v{};
    v.family = family;
    v.port = port;
    size_t i = 0;
    for (uint8_t b : address) v.address[i++] = b;
    return v;
}

// The port is stored low byte first at bytes 2 and 3: 5000 is 0x1388 and gives 88 13, 443 is
// 0x01BB and gives BB 01. An IPv4 address takes bytes 4 to 7 and leaves twelve zeros.
TEST(Endpoint, EncodesEachFamily) {
    // 10.0.0.5 port 5000; 2001:db8::7 port 443; family 0 and an unknown family give all zero.
    EXPECT_EQ(cat({{4, 0, 0x88, 0x13, 10, 0, 0, 5}, zeros(12)}),
              ep_bytes(endpoint_encode(value(4, 5000, {10, 0, 0, 5, 0xEE, 0xEE}))));   // bytes 4..15 not carried
    EXPECT_EQ(cat({{6, 0, 0xBB, 0x01}, {0x20, 0x01, 0x0d, 0xb8}, zeros(11), {7}}),
              ep_bytes(endpoint_encode(value(6, 443, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}))));
    // Port and address are set here on purpose: with a family other than 4 or 6 neither may reach
    // the record.
    EXPECT_EQ(zeros(ENDPOINT_LEN), ep_bytes(endpoint_encode(value(0, 99, {1, 2, 3, 4}))));
    EXPECT_EQ(zeros(ENDPOINT_LEN), ep_bytes(endpoint_encode(value(5, 99, {1, 2, 3, 4}))));
}

TEST(Endpoint, DecodesWhatWasEncodedAndRefusesOtherFamilies) {
    // Both port bytes have their top bit set and differ, so a swap or a sign extension on the way
    // back would change the value.
    const EndpointValue v6 = value(6, 0xFEDC, {0x20, 0x01, 0x0d, 0xb8, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0xAB, 0xCD});
    EndpointValue out{};
    ASSERT_EQ(0, endpoint_decode(endpoint_encode(v6), &out));
    EXPECT_EQ(6, out.family);
    EXPECT_EQ(0xFEDC, out.port);
    EXPECT_EQ(0, std::memcmp(v6.address, out.address, EP_ADDRESS_LEN));

    // out still holds the IPv6 result, so family, port and the first four address bytes must all
    // be overwritten by this decode.
    ASSERT_EQ(0, endpoint_decode(endpoint_encode(value(4, 7, {127, 0, 0, 1})), &out));
    EXPECT_EQ(4, out.family);
    EXPECT_EQ(7, out.port);
    EXPECT_EQ(Bytes({127, 0, 0, 1}), Bytes(out.address, out.address + 4));

    // Made by hand, because endpoint_encode turns family 5 into an all-zero record and could not
    // produce this one.
    Endpoint odd{};
    odd.b[EP_AT_FAMILY] = 5;
    EXPECT_EQ(-1, endpoint_decode(odd, &out));
}

// A name as it stands in the message and the string expected from it. A field longer than NAME_LEN
// is cut by the test before clean_name sees it.
struct NameCase {
    const char* what;
    std::string field;
    std::string cleaned;
};

// Control bytes and DEL are replaced one for one, so the length stays the same. Player stands in
// for an empty name, not for one whose characters were all replaced.
TEST(Names, CleanNameTable) {
    const NameCase cases[] = {
        {"empty becomes Player", std::string(32, '\0'), "Player"},
        {"plain", "alice", "alice"},
        {"single control byte", std::string("\x01", 1), "?"},
        {"only control bytes are not Player", "\x1f\x02\x7f", "???"},
        {"tab and DEL", "a\tb\x7f", "a?b?"},
        {"space and tilde kept", " ~", " ~"},
        {"bytes 128 to 255 unchanged", "\x80\xc3\xa9\xff", "\x80\xc3\xa9\xff"},
        {"stops at the first NUL", std::string("ab\0cd", 5), "ab"},
        {"40 characters cut to 31", std::string(40, 'x'), std::string(31, 'x')},
        {"exactly 31 characters", std::string(31, 'y'), std::string(31, 'y')},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Zero-filled, so a field shorter than NAME_LEN ends in a NUL as it would in a request.
        uint8_t src[NAME_LEN] = {};
        char dst[NAME_LEN] = {};
        // Of the 40 x's 32 are copied, which leaves src without any NUL. clean_name then has to
        // stop by length, and keeps 31 to leave room for its own terminator.
        std::memcpy(src, c.field.data(), std::min<size_t>(c.field.size(), NAME_LEN));
        clean_name(dst, src);
        EXPECT_EQ(c.cleaned, std::string(dst));
        // With 31 characters kept, index 31 is the terminator; shorter names must leave it zero
        // too.
        EXPECT_EQ(0, dst[NAME_LEN - 1]);
    }
}

struct CodeCase {
    const char* what;
    std::string field;   // up to 8 bytes of the request's room_code
    std::string code;    // the normalised code; all bytes after it are NUL
};

TEST(RoomCodes, NormaliseTable) {
    const CodeCase cases[] = {
        {"small letters read as capitals", "abcdef", "ABCDEF"},
        {"capitals and digits unchanged", "KM7QX2", "KM7QX2"},
        {"seven characters are read", "ABCDEFG", "ABCDEFG"},
        {"the eighth byte is not", "ABCDEFGH", "ABCDEFG"},
        {"stops at the first NUL", std::string("AB\0CD", 5), "AB"},
        {"other bytes unchanged", "a-\xe9z", "A-\xe9Z"},
        {"empty", "", ""},
    };
    // Each field may be at most CODE_LEN bytes, as the memcpy below takes its whole size.
    for (const CodeCase& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t field[CODE_LEN] = {};
        std::memcpy(field, c.field.data(), c.field.size());
        char out[CODE_LEN];
        // Filled with a byte that is not zero, so the NULs expected after the code must have been
        // written by normalise_code.
        std::memset(out, 0x55, sizeof out);
        normalise_code(out, field);
        Bytes expect = text(c.code);
        // The expected code is padded to the full field: AB becomes 41 42 and six zeros, so the CD
        // behind the NUL must not come through.
        expect.resize(CODE_LEN, 0);
        EXPECT_EQ(expect, Bytes(out, out + CODE_LEN));
    }
}

// The low five bits of the six bytes are 0, 31, 8, 24, 31 and 7, which index the code alphabet as
// A, 9, J, 2, 9 and H. 7 gives H and 8 gives J, so the alphabet has no I. The high bits of the
// third to fifth bytes must make no difference.
TEST(RoomCodes, FromRandomUsesTheLowFiveBits) {
    const uint8_t r[CODE_CHARS] = {0, 31, 32 + 8, 0xE0 | 24, 0xFF, 7};
    char out[CODE_LEN];
    std::memset(out, 0x55, sizeof out);
    code_from_random(out, r);
    EXPECT_EQ(cat({text("A9J29H"), zeros(2)}), Bytes(out, out + CODE_LEN));
}

// The size given to put_text includes the terminator, so a field of 8 holds 7 characters. The rest
// of the field is filled with zeros, not left as it was.
TEST(Text, PutTextCutsAndFills) {
    char field[8];
    std::memset(field, 0x55, sizeof field);
    put_text(field, 8, "abc");
    EXPECT_EQ(cat({text("abc"), zeros(5)}), Bytes(field, field + 8));
    // Ten characters go into the field used before: 0123456 is kept, and the last byte is NUL
    // although the text had more.
    put_text(field, 8, "0123456789");
    EXPECT_EQ(cat({text("0123456"), zeros(1)}), Bytes(field, field + 8));
}

// ---- Requests ----

Request sample_request(uint8_t type) {
    // The numbers have a different value in each byte, so a wrong offset or byte order shows in
    // the comparison. Session, side, ticket and cookie stay zero until a test sets them.
    Request r{};
    r.type = type;
    r.token = 0x01020304;
    r.build_lo = 0x0A0B0C0D;
    r.build_hi = 0x1122334455667788;
    // The bytes 0x40 to 0x53 are no valid Endpoint. Requests carry the record as it is; decoding
    // it is a separate step.
    for (int i = 0; i < ENDPOINT_LEN; i++) r.local_ep.b[i] = uint8_t(0x40 + i);
    // Small letters on purpose: neither build_request nor parse_request normalises the code, so
    // abc must come out as abc.
    put_text(r.room_code, CODE_LEN, "abc");
    put_text(r.player_name, NAME_LEN, "alice");
    return r;
}

// The fields add up to 160 bytes: 12 of header and token, 12 of build, 20 of endpoint, 8 of code,
// 32 of name and 76 reserved. Type 9 is built and parsed like the four named ones, so judging the
// type is left to the caller.
TEST(Requests, LayoutOfTypesOneToFour) {
    for (uint8_t type : {OPEN_ROOM, JOIN_ROOM, QUICK_MATCH, LEAVE, uint8_t(9)}) {
        SCOPED_TRACE(int(type));
        const Request r = sample_request(type);
        // Four bytes more than a request needs. The builder is told the full size but must return
        // the request's own length and leave the spare bytes alone.
        uint8_t out[REQUEST_LEN + 4];
        std::memset(out, 0xAA, sizeof out);
        ASSERT_EQ(REQUEST_LEN, build_request(out, int(sizeof out), r));
        EXPECT_EQ(cat({text("ZQRP"),
                       {type, 1, 0, 0},
                       {4, 3, 2, 1},
                       {0x0D, 0x0C, 0x0B, 0x0A},
                       {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11},
                       ep_bytes(r.local_ep),
                       text("abc"),
                       zeros(5),
                       text("alice"),
                       zeros(27),
                       zeros(76)}),
                  Bytes(out, out + REQUEST_LEN));
        EXPECT_EQ(0xAA, out[REQUEST_LEN]);   // nothing written past the request

        Request back{};
        // The block is gone once this statement ends, so the fields compared below must have been
        // copied out of it.
        ASSERT_EQ(0, parse_request(Exact(out, REQUEST_LEN).data(), REQUEST_LEN, &back));
        EXPECT_EQ(type, back.type);
        EXPECT_EQ(r.token, back.token);
        EXPECT_EQ(r.build_lo, back.build_lo);
        EXPECT_EQ(r.build_hi, back.build_hi);
        EXPECT_EQ(ep_bytes(r.local_ep), ep_bytes(back.local_ep));
        EXPECT_EQ(0, std::memcmp(r.room_code, back.room_code, CODE_LEN));
        EXPECT_EQ(0, std::memcmp(r.player_name, back.player_name, NAME_LEN));
    }
}

// RESUME_PAIR is the request layout with the session and the side in the first reserved bytes;
// every other type leaves those bytes zero when built and reads them as 0.
TEST(Requests, ResumePairCarriesSessionAndSide) {
    // The session takes bytes 84 to 87, low byte first, and the side byte 88. The 71 zeros
    // expected after them are 3 bytes of padding, an empty ticket of 52 and an empty cookie of 16.
    Request r = sample_request(RESUME_PAIR);
    r.session = 0x0a1b2c3d;
    r.side = 1;
    uint8_t out[REQUEST_LEN];
    ASSERT_EQ(REQUEST_LEN, build_request(out, int(sizeof out), r));
    EXPECT_EQ(cat({text("ZQRP"),
                   {RESUME_PAIR, 1, 0, 0},
                   {4, 3, 2, 1},
                   {0x0D, 0x0C, 0x0B, 0x0A},
                   {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11},
                   ep_bytes(r.local_ep),
                   text("abc"),
                   zeros(5),
                   text("alice"),
                   zeros(27),
                   {0x3d, 0x2c, 0x1b, 0x0a, 1},
                   zeros(71)}),
              Bytes(out, out + REQUEST_LEN));
    Request back{};
    ASSERT_EQ(0, parse_request(out, REQUEST_LEN, &back));
    EXPECT_EQ(0x0a1b2c3du, back.session);
    EXPECT_EQ(1, back.side);

    // The same bytes under another type are reserved: neither written nor read.
    r.type = QUICK_MATCH;
    // r still has its session and side, and out still has their bytes from the first build. The
    // zeros below therefore show that the builder skips the fields by type and also clears their
    // place.
    ASSERT_EQ(REQUEST_LEN, build_request(out, int(sizeof out), r));
    EXPECT_EQ(zeros(76), Bytes(out + REQ_AT_RESERVED, out + REQUEST_LEN));
    // Set by hand, as the builder does not write these under QUICK_MATCH. The request must still
    // be accepted, and since back holds the session and side of the parse before, the parser has
    // to set both to 0.
    out[RES_AT_SESSION] = 0x77;
    out[RES_AT_SIDE] = 1;
    ASSERT_EQ(0, parse_request(out, REQUEST_LEN, &back));
    EXPECT_EQ(0u, back.session);
    EXPECT_EQ(0, back.side);
}

// The ticket sits between RESUME_PAIR's fields and the cookie, carried and read byte for byte; its
// fields are little-endian at their own offsets, and the MAC's input is its first 36 bytes and the
// request's build.
TEST(Requests, TicketIsCarriedAtNinetyTwoAndReadFieldByField) {
    // Offsets in the ticket follow from the field sizes: key_id at 0, expires at 4, player_id at
    // 12 with 24 bytes, and the MAC at 36 with 16, which makes 52.
    Ticket t{};
    t.key_id = 0x1f2e3d4c;
    t.expires = 0x0102030405060708;
    std::memcpy(t.player_id, "player-7", 8);
    for (int i = 0; i < TICKET_MAC_LEN; i++) t.mac[i] = uint8_t(0xc0 + i);
    Request r = sample_request(RESUME_PAIR);
    r.session = 0x0a1b2c3d;
    r.side = 1;
    // The request holds the ticket already encoded, so build_request and parse_request copy its
    // bytes without looking into them.
    build_ticket(r.ticket, t);
    for (int i = 0; i < COOKIE_BYTES; i++) r.cookie[i] = uint8_t(0xe0 + i);
    // Written out by hand rather than taken from build_ticket, so that builder and parser cannot
    // pass by sharing the same wrong layout.
    const Bytes ticket = cat({{0x4c, 0x3d, 0x2e, 0x1f},
                              {8, 7, 6, 5, 4, 3, 2, 1},
                              text("player-7"),
                              zeros(16),
                              {0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7},
                              {0xc8, 0xc9, 0xca, 0xcb, 0xcc, 0xcd, 0xce, 0xcf}});
    ASSERT_EQ(size_t(TICKET_LEN), ticket.size());
    EXPECT_EQ(ticket, Bytes(r.ticket, r.ticket + TICKET_LEN));

    // Unlike session and side, ticket and cookie do not depend on the type: both types must carry
    // them.
    for (uint8_t type : {OPEN_ROOM, RESUME_PAIR}) {
        SCOPED_TRACE(int(type));
        r.type = type;
        uint8_t out[REQUEST_LEN];
        ASSERT_EQ(REQUEST_LEN, build_request(out, int(sizeof out), r));
        const Bytes session = type == RESUME_PAIR ? Bytes{0x3d, 0x2c, 0x1b, 0x0a, 1} : zeros(5);
        // Five bytes of session and side plus three zeros put the ticket at 84 + 8 = 92, and its
        // 52 bytes bring the cookie to 144.
        EXPECT_EQ(cat({session, zeros(3), ticket}), Bytes(out + REQ_AT_RESERVED, out + REQ_AT_COOKIE));
        EXPECT_EQ(0xe0, out[REQ_AT_COOKIE]);
        Request back{};
        ASSERT_EQ(0, parse_request(Exact(out, REQUEST_LEN).data(), REQUEST_LEN, &back));
        EXPECT_EQ(ticket, Bytes(back.ticket, back.ticket + TICKET_LEN));
        EXPECT_EQ(0, std::memcmp(r.cookie, back.cookie, COOKIE_BYTES));
    }

    Ticket got{};
    ASSERT_EQ(0, parse_ticket(r.ticket, &got));
    EXPECT_EQ(t.key_id, got.key_id);
    EXPECT_EQ(t.expires, got.expires);
    EXPECT_EQ(0, std::memcmp(t.player_id, got.player_id, PLAYER_ID_LEN));
    EXPECT_EQ(0, std::memcmp(t.mac, got.mac, TICKET_MAC_LEN));

    uint8_t input[TICKET_MAC_INPUT_LEN];
    // The input is 36 + 4 + 8 = 48 bytes and leaves out the MAC itself. The build comes from the
    // request and not from the ticket, so the same ticket sent with another build gives a
    // different input.
    ticket_mac_input(input, r.ticket, r.build_lo, r.build_hi);
    EXPECT_EQ(cat({Bytes(ticket.begin(), ticket.begin() + TICKET_AT_MAC),
                   {0x0D, 0x0C, 0x0B, 0x0A},
                   {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}}),
              Bytes(input, input + TICKET_MAC_INPUT_LEN));
}

// All 52 bytes zero is no ticket; any one byte set is a ticket (to be checked, and refused if bad).
TEST(Requests, TicketOfZerosIsNone) {
    uint8_t bytes[TICKET_LEN] = {};
    Ticket got{};
    EXPECT_EQ(-1, parse_ticket(bytes, &got));
    // The first byte of key_id, the first of expires, the last of player_id and the last of the
    // MAC: a check that stopped early or looked at one field would miss some of them.
    for (int at : {0, 4, 35, 51}) {
        SCOPED_TRACE(at);
        bytes[at] = 1;
        EXPECT_EQ(0, parse_ticket(bytes, &got));
        // Cleared again, so that each round has exactly one byte set.
        bytes[at] = 0;
    }
}

// The sample also has a build, an endpoint, a code and a name, but this type sends 12 bytes of
// header and token, and the other 1220 must be zero.
TEST(Requests, GetManifestIsPaddedToItsMinimum) {
    const Request r = sample_request(GET_MANIFEST);
    std::vector<uint8_t> out(GET_MANIFEST_MIN, 0xAA);
    ASSERT_EQ(1232, request_len(GET_MANIFEST));
    ASSERT_EQ(GET_MANIFEST_MIN, build_request(out.data(), int(out.size()), r));
    EXPECT_EQ(cat({text("ZQRP"), {5, 1, 0, 0}, {4, 3, 2, 1}, zeros(1232 - 12)}), out);
}

// Type and version are both 0, and the token follows as in any other message: 0x5eed0001 gives 01
// 00 ed 5e.
TEST(Requests, VersionProbeIsTwelveBytesOfVersionZero) {
    uint8_t out[MESSAGE_MIN];
    std::memset(out, 0xAA, sizeof out);
    ASSERT_EQ(MESSAGE_MIN, build_version_probe(out, 0x5eed0001));
    EXPECT_EQ(cat({text("ZQRP"), {0, 0, 0, 0}, {0x01, 0x00, 0xed, 0x5e}}), Bytes(out, out + MESSAGE_MIN));
}

TEST(Requests, TooSmallABufferOrARequestIsRefused) {
    uint8_t out[REQUEST_LEN];
    EXPECT_EQ(-1, build_request(out, REQUEST_LEN - 1, sample_request(OPEN_ROOM)));
    // The buffer size is checked against the length of the type at hand: 160 bytes do for
    // OPEN_ROOM but not for the 1232 of GET_MANIFEST.
    EXPECT_EQ(-1, build_request(out, REQUEST_LEN, sample_request(GET_MANIFEST)));

    // A good request first, so that the refusals after it come from the length or the magic alone.
    ASSERT_EQ(REQUEST_LEN, build_request(out, REQUEST_LEN, sample_request(OPEN_ROOM)));
    Request back{};
    EXPECT_EQ(-1, parse_request(Exact(out, REQUEST_LEN - 1).data(), REQUEST_LEN - 1, &back));
    EXPECT_EQ(-1, parse_request(Exact(out, 0).data(), 0, &back));
    out[3] = 'Q';
    EXPECT_EQ(-1, parse_request(Exact(out, REQUEST_LEN).data(), REQUEST_LEN, &back));
}

// ---- Replies ----

TEST(Replies, ErrorCutsTheOtherBuildTextTo63Characters) {
    uint8_t out[ERROR_LEN];
    std::memset(out, 0xAA, sizeof out);
    // 80 is 12 bytes of header and token, 4 for the code and 64 for the text.
    ASSERT_EQ(80, build_error(out, 0x0A0B0C0D, ERR_OTHER_BUILD, TEXT_OTHER_BUILD));
    // The full text has 74 characters. 63 of them fit before the terminator, so the cut falls
    // after the space that follows the last "the".
    const Bytes expect = cat({text("ZQRP"),
                              {0x12, 1, 0, 0},
                              {0x0D, 0x0C, 0x0B, 0x0A},
                              {3, 0, 0, 0},
                              text("the room's game is another build of the program (both need the "),
                              {0}});
    EXPECT_EQ(expect, Bytes(out, out + sizeof out));
    EXPECT_EQ(0, out[79]);
}

TEST(Replies, ErrorTextTailIsZero) {
    uint8_t out[ERROR_LEN];
    std::memset(out, 0xAA, sizeof out);
    build_error(out, 0, ERR_BAD_REQUEST, TEXT_UNKNOWN_REQUEST);
    // The 15 characters of the text and 49 zeros fill the field of 64; without the zeros the
    // buffer's old bytes would be sent along.
    EXPECT_EQ(cat({text("ZQRP"), {0x12, 1, 0, 0}, zeros(4), {5, 0, 0, 0}, text("unknown request"), zeros(49)}),
              Bytes(out, out + sizeof out));
}

TEST(Replies, CodesAndTexts) {
    // Pins the text as longer than its field, which the test of the cut at 63 characters depends
    // on.
    EXPECT_EQ(74u, std::strlen(TEXT_OTHER_BUILD));
    // The codes are compared with plain numbers because the numbers are what goes over the wire;
    // renumbering a constant has to fail here.
    const struct {
        uint8_t code;
        const char* text;
        int expect_code;
        const char* expect_text;
    } table[] = {
        {ERR_NO_ROOM, TEXT_NO_ROOM, 1, "no room has that code"},
        {ERR_FULL, TEXT_FULL, 4, "the server is full"},
        {ERR_BAD_REQUEST, TEXT_OTHER_VERSION, 5, "another matchmaking protocol version"},
        {ERR_BAD_REQUEST, TEXT_UNKNOWN_REQUEST, 5, "unknown request"},
        {ERR_NO_MANIFEST, TEXT_NO_MANIFEST, 6, "this server has no update manifest"},
        {ERR_TICKET, TEXT_TICKET, 7, "ticket refused"},
        {ERR_OTHER_BUILD, TEXT_OTHER_BUILD, 3, "the room's game is another build of the program (both need the"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.expect_text);
        EXPECT_EQ(c.expect_code, c.code);
        // Compares as many characters as expect_text has, which is why the last row can give just
        // the start of its long text.
        EXPECT_EQ(0, std::strncmp(c.expect_text, c.text, std::strlen(c.expect_text)));
    }
}

// An empty code stands for a quick match, whose WAITING has eight zeros where the room code would
// be.
WaitingReply sample_wait(const char* code, uint32_t position) {
    WaitingReply w{};
    w.token = 0x01020304;
    put_text(w.room_code, CODE_LEN, code);
    w.position = position;
    w.public_ep = endpoint_encode(value(4, 5000, {10, 0, 0, 5}));
    return w;
}

TEST(Replies, WaitingForARoomAndForAQuickMatch) {
    uint8_t out[WAITING_LEN];
    std::memset(out, 0xAA, sizeof out);
    // 44 is 12 bytes of header and token, 8 of code, 4 of position and 20 of endpoint.
    ASSERT_EQ(44, build_wait(out, sample_wait("KM7QX2", 1)));
    EXPECT_EQ(cat({text("ZQRP"),
                   {0x10, 1, 0, 0},
                   {4, 3, 2, 1},
                   text("KM7QX2"),
                   {0, 0},
                   {1, 0, 0, 0},
                   {4, 0, 0x88, 0x13, 10, 0, 0, 5},
                   zeros(12)}),
              Bytes(out, out + sizeof out));

    // Filled anew, so that the zeros in place of the code cannot be left over from the reply
    // before.
    std::memset(out, 0xAA, sizeof out);
    ASSERT_EQ(44, build_wait(out, sample_wait("", 0x00010203)));
    EXPECT_EQ(cat({text("ZQRP"),
                   {0x10, 1, 0, 0},
                   {4, 3, 2, 1},
                   zeros(8),
                   {3, 2, 1, 0},
                   {4, 0, 0x88, 0x13, 10, 0, 0, 5},
                   zeros(12)}),
              Bytes(out, out + sizeof out));
}

MatchedReply sample_match() {
    MatchedReply m{};
    m.token = 0x11111111;
    m.side = 1;
    m.relay = 1;
    m.session = 0xDEADBEEF;
    m.public_ep = endpoint_encode(value(4, 7, {192, 168, 1, 9}));
    // As in the sample request, these bytes are no valid Endpoint: the reply passes the record on
    // without decoding it.
    for (int i = 0; i < ENDPOINT_LEN; i++) m.local_ep.b[i] = uint8_t(0x80 + i);
    put_text(m.player_name, NAME_LEN, "bob");
    put_text(m.room_code, CODE_LEN, "KM7QX2");
    return m;
}

TEST(Replies, MatchedLayout) {
    const MatchedReply m = sample_match();
    uint8_t out[MATCHED_LEN];
    std::memset(out, 0xAA, sizeof out);
    // The 100 bytes are 12 of header and token, 4 for side, relay and two zeros, 4 of session, two
    // endpoints of 20, 32 of name and 8 of code.
    ASSERT_EQ(100, build_match(out, m));
    EXPECT_EQ(cat({text("ZQRP"),
                   {0x11, 1, 0, 0},
                   {0x11, 0x11, 0x11, 0x11},
                   {1, 1, 0, 0},
                   {0xEF, 0xBE, 0xAD, 0xDE},
                   {4, 0, 7, 0, 192, 168, 1, 9},
                   zeros(12),
                   ep_bytes(m.local_ep),
                   text("bob"),
                   zeros(29),
                   text("KM7QX2"),
                   {0, 0}}),
              Bytes(out, out + sizeof out));
}

TEST(Replies, ManifestOf1000Bytes) {
    uint8_t data[1000];
    // The product is cut to its low byte, which gives 256 different values before it repeats, so
    // data copied from or to a wrong offset would not match.
    for (int i = 0; i < 1000; i++) data[i] = uint8_t(i * 13);
    uint8_t out[MANIFEST_REPLY_MAX];
    // The data starts at 14, after the 12 bytes of header and token and a 16-bit length: 1000 is
    // 0x03E8 and is written E8 03.
    ASSERT_EQ(1014, build_manifest(out, 0x0000BEEF, data, 1000));
    EXPECT_EQ(cat({text("ZQRP"), {0x13, 1, 0, 0}, {0xEF, 0xBE, 0, 0}, {0xE8, 0x03}, Bytes(data, data + 1000)}),
              Bytes(out, out + 1014));
    // An empty manifest is a valid reply of 14 bytes, and the length field must be written as 0
    // over the 1000 left there.
    EXPECT_EQ(14, build_manifest(out, 1, data, 0));
    EXPECT_EQ(0, get16(out + MAN_AT_LEN));
}

// A MANIFEST carries len bytes of data with len clamped to 0..MANIFEST_MAX, whatever the caller passed:
// the length field, the bytes written and the length returned agree.
TEST(Replies, ManifestLengthIsClamped) {
    // Ten bytes more than the most a reply carries, so the case of MANIFEST_MAX + 1 names a length
    // the caller really has.
    std::vector<uint8_t> data(MANIFEST_MAX + 10, 0x6D);
    const struct {
        int given, carried;
    } cases[] = {{-1, 0}, {-1000, 0}, {0, 0}, {MANIFEST_MAX, MANIFEST_MAX}, {MANIFEST_MAX + 1, MANIFEST_MAX}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        uint8_t out[MANIFEST_REPLY_MAX];
        std::memset(out, 0xAA, sizeof out);
        ASSERT_EQ(MAN_AT_DATA + c.carried, build_manifest(out, 9, data.data(), c.given));
        EXPECT_EQ(c.carried, get16(out + MAN_AT_LEN));
        ManifestReply back{};
        // The temporary block is freed after this statement, so back.data must not be followed
        // afterwards; the length is a plain number and may be read.
        ASSERT_EQ(0, parse_manifest(Exact(out, MAN_AT_DATA + c.carried).data(), MAN_AT_DATA + c.carried, &back));
        EXPECT_EQ(c.carried, back.len);
    }
}

// An ERROR from any sender, not only from build_error: its text reaches the reader NUL-terminated
// within the field, even when the sender filled all 64 bytes.
TEST(Replies, ErrorTextIsTerminatedWhateverTheSenderPut) {
    const struct {
        const char* what;
        Bytes text;   // the 64 bytes of the field
        std::string read;
    } cases[] = {
        {"64 characters, no NUL", Bytes(ERR_TEXT_LEN, 'x'), std::string(ERR_TEXT_LEN - 1, 'x')},
        {"63 characters and a NUL", cat({Bytes(ERR_TEXT_LEN - 1, 'y'), {0}}), std::string(ERR_TEXT_LEN - 1, 'y')},
        {"bytes after the NUL", cat({text("full"), {0}, Bytes(ERR_TEXT_LEN - 5, 'z')}), "full"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Put together by hand, because build_error ends its text within the field and so cannot
        // make the case of 64 characters without a NUL.
        const Bytes d = cat({text("ZQRP"), {0x12, 1, 0, 0}, {7, 0, 0, 0}, {ERR_FULL, 0, 0, 0}, c.text});
        ASSERT_EQ(size_t(ERROR_LEN), d.size());
        ErrorReply er;
        // Not zero anywhere, so a NUL found in the text later was put there by parse_error.
        std::memset(&er, 0x5A, sizeof er);
        ASSERT_EQ(0, parse_error(Exact(d.data(), ERROR_LEN).data(), ERROR_LEN, &er));
        EXPECT_EQ(ERR_FULL, er.code);
        EXPECT_EQ(0, er.text[ERR_TEXT_LEN - 1]);
        // The search is bounded by the field, so a missing terminator fails the test instead of
        // running on past the array.
        const void* nul = std::memchr(er.text, 0, ERR_TEXT_LEN);
        ASSERT_NE(nullptr, nul);
        EXPECT_EQ(c.read, std::string(er.text, size_t(static_cast<const char*>(nul) - er.text)));
    }
}

// Each parser reads back what its builder wrote.
TEST(Replies, ParsersReadWhatTheBuildersWrote) {
    uint8_t w[WAITING_LEN];
    build_wait(w, sample_wait("KM7QX2", 3));
    EXPECT_EQ(WAITING, reply_type(w, WAITING_LEN));
    WaitingReply wr{};
    ASSERT_EQ(0, parse_wait(Exact(w, WAITING_LEN).data(), WAITING_LEN, &wr));
    EXPECT_EQ(0x01020304u, wr.token);
    EXPECT_STREQ("KM7QX2", wr.room_code);
    EXPECT_EQ(3u, wr.position);
    // The sample's endpoint does not depend on code or position, so any call of sample_wait gives
    // the expected one.
    EXPECT_EQ(ep_bytes(sample_wait("", 0).public_ep), ep_bytes(wr.public_ep));

    uint8_t m[MATCHED_LEN];
    const MatchedReply sent = sample_match();
    build_match(m, sent);
    EXPECT_EQ(MATCHED, reply_type(m, MATCHED_LEN));
    MatchedReply mr{};
    ASSERT_EQ(0, parse_match(Exact(m, MATCHED_LEN).data(), MATCHED_LEN, &mr));
    EXPECT_EQ(sent.token, mr.token);
    EXPECT_EQ(sent.side, mr.side);
    EXPECT_EQ(sent.relay, mr.relay);
    EXPECT_EQ(sent.session, mr.session);
    EXPECT_EQ(ep_bytes(sent.public_ep), ep_bytes(mr.public_ep));
    EXPECT_EQ(ep_bytes(sent.local_ep), ep_bytes(mr.local_ep));
    EXPECT_EQ(0, std::memcmp(sent.player_name, mr.player_name, NAME_LEN));
    EXPECT_EQ(0, std::memcmp(sent.room_code, mr.room_code, CODE_LEN));

    uint8_t e[ERROR_LEN];
    build_error(e, 77, ERR_OTHER_BUILD, TEXT_OTHER_BUILD);
    EXPECT_EQ(ERROR, reply_type(e, ERROR_LEN));
    ErrorReply er{};
    ASSERT_EQ(0, parse_error(Exact(e, ERROR_LEN).data(), ERROR_LEN, &er));
    EXPECT_EQ(77u, er.token);
    EXPECT_EQ(ERR_OTHER_BUILD, er.code);
    EXPECT_EQ(std::string(TEXT_OTHER_BUILD, 63), er.text);

    const uint8_t data[3] = {'a', 'b', 'c'};
    uint8_t f[MANIFEST_REPLY_MAX];
    const int n = build_manifest(f, 5, data, 3);
    EXPECT_EQ(MANIFEST, reply_type(f, n));
    ManifestReply fr{};
    // Named, and not a temporary as above, because fr.data points into this block and is compared
    // with it below.
    const Exact received(f, n);
    ASSERT_EQ(0, parse_manifest(received.data(), n, &fr));
    EXPECT_EQ(5u, fr.token);
    EXPECT_EQ(3, fr.len);
    EXPECT_EQ(received.data() + MAN_AT_DATA, fr.data);   // the data stays in the datagram
}

// Runs a parser on the first n bytes of d, copied to a block of exactly n bytes; -1 when it refused
// and left its output as it was, -2 when it refused but wrote, 0 when it accepted.
template <class Reply>
int parse_into(int (*parse)(const uint8_t*, int, Reply*), const Bytes& d, int n) {
    // Exact copies n bytes out of d and would read past its end if n were larger. EXPECT is used
    // because ASSERT returns no value and so needs a void function.
    EXPECT_LE(size_t(n), d.size());
    const Exact received(d.data(), n);
    Reply r;
    std::memset(&r, 0x5A, sizeof r);
    Reply before;
    // A byte copy takes any padding in Reply along, which a plain assignment need not do. The
    // memcmp below covers the padding too and could otherwise report a write that never happened.
    std::memcpy(&before, &r, sizeof r);
    if (parse(received.data(), n, &r) == 0) return 0;
    return std::memcmp(&before, &r, sizeof r) == 0 ? -1 : -2;
}

// The reply structs differ in type, so each case wraps its parser in a lambda without captures,
// which converts to this common function pointer.
struct ParserCase {
    const char* what;
    Bytes reply;   // a good reply of this type
    int (*parse)(const Bytes& d, int n);
};

template <size_t N>
Bytes bytes_of(const uint8_t (&b)[N], int n) {
    // b is a reference and is read here, after both arguments have been evaluated. That is why a
    // call can pass the buffer together with the builder that fills it and returns n.
    return Bytes(b, b + size_t(n));
}

// A reply that is one byte short or long, of another type or version, or without the magic, is
// refused and leaves the output as it was.
TEST(Replies, ParsersCheckLengthAndHeaderFirst) {
    uint8_t w[WAITING_LEN], m[MATCHED_LEN], e[ERROR_LEN], f[MANIFEST_REPLY_MAX];
    const uint8_t data[10] = {};
    const ParserCase cases[] = {
        {"WAITING", bytes_of(w, build_wait(w, sample_wait("AB", 1))),
         [](const Bytes& d, int n) { return parse_into(parse_wait, d, n); }},
        {"MATCHED", bytes_of(m, build_match(m, sample_match())),
         [](const Bytes& d, int n) { return parse_into(parse_match, d, n); }},
        {"ERROR", bytes_of(e, build_error(e, 1, ERR_FULL, TEXT_FULL)),
         [](const Bytes& d, int n) { return parse_into(parse_error, d, n); }},
        {"MANIFEST", bytes_of(f, build_manifest(f, 1, data, 10)),
         [](const Bytes& d, int n) { return parse_into(parse_manifest, d, n); }},
    };
    for (const ParserCase& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes d = c.reply;
        // Taken before the resize, so n stays the length of the good reply while d has one byte
        // more.
        const int n = int(d.size());
        d.resize(d.size() + 1, 0);   // room for the one-too-long case
        // The untouched reply must pass first; each refusal below then has a single cause.
        ASSERT_EQ(0, c.parse(d, n));
        EXPECT_EQ(-1, c.parse(d, n - 1));
        // The byte added is harmless in itself, but lengths must match exactly: the MANIFEST of 10
        // bytes is accepted at 24 and neither at 23 nor at 25.
        EXPECT_EQ(-1, c.parse(d, n + 1));
        EXPECT_EQ(-1, c.parse(d, 0));
        d[AT_VERSION] = 2;
        EXPECT_EQ(-1, c.parse(d, n));
        EXPECT_EQ(-1, reply_type(Exact(d.data(), n).data(), n));
        // Each changed header byte is put back before the next is changed, so that the faults do
        // not hide one another.
        d[AT_VERSION] = PROTOCOL_VERSION;
        const uint8_t type = d[AT_TYPE];
        // Swapped for another real reply type: the header stays well formed, and the parser has to
        // refuse the reply because it is not its own type.
        d[AT_TYPE] = type == WAITING ? MATCHED : WAITING;
        EXPECT_EQ(-1, c.parse(d, n));
        d[AT_TYPE] = type;
        d[0] = 'X';
        EXPECT_EQ(-1, c.parse(d, n));
        EXPECT_EQ(-1, reply_type(Exact(d.data(), n).data(), n));
    }
    // A manifest_len above MANIFEST_MAX is refused even when the datagram is that long.
    Bytes big(MAN_AT_DATA + MANIFEST_MAX + 1, 0);
    std::memcpy(big.data(), "ZQRP\x13\x01", 6);
    // Length field and datagram size agree here, so the limit of MANIFEST_MAX is the one reason
    // left to refuse it.
    put16(big.data() + MAN_AT_LEN, uint16_t(MANIFEST_MAX + 1));
    EXPECT_EQ(-1, parse_into(parse_manifest, big, int(big.size())));
    // 13 bytes hold the header and token but half of the length field. The parser must check the
    // size before it reads that field, or it would read past the block.
    EXPECT_EQ(-1, parse_into(parse_manifest, big, 13));
}

// Twelve bytes are the header and the token, the least a message can be. The magic is compared
// exactly, so a small r is enough to fail it.
TEST(Messages, IsMessageNeedsTheMagicAndTwelveBytes) {
    uint8_t m[12] = {'Z', 'Q', 'R', 'P', 1, 1, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(1, is_message(m, 12));
    EXPECT_EQ(0, is_message(m, 11));
    m[2] = 'r';
    EXPECT_EQ(0, is_message(m, 12));
}

TEST(LittleEndian, GetAndPut) {
    uint8_t b[8];
    put64(b, 0x0102030405060708);
    EXPECT_EQ(Bytes({8, 7, 6, 5, 4, 3, 2, 1}), Bytes(b, b + 8));
    EXPECT_EQ(0x0102030405060708u, get64(b));
    // The shorter reads start at the same address and so give the low part of the number: bytes 8
    // 7 6 5 are 0x05060708.
    EXPECT_EQ(0x05060708u, get32(b));
    EXPECT_EQ(0x0708u, get16(b));
    put16(b, 0xFFFE);
    EXPECT_EQ(0xFFFEu, get16(b));
    // The top bit is set, so the last byte must be 0x80 and the first 1; bytes 4 to 7 are not
    // looked at.
    put32(b, 0x80000001);
    EXPECT_EQ(Bytes({1, 0, 0, 0x80}), Bytes(b, b + 4));
}

}   // namespace
