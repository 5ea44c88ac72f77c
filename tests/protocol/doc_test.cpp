// doc/protocol.md against protocol/: the document's layout tables, its type and error tables and its
// example datagrams are read from the file itself and checked against the offsets, lengths, codes,
// texts, builders and parsers of the code. A change on one side that the other does not follow fails
// here, with the document's line in the message.
//
// The document marks what is checked with HTML comments, invisible when it is rendered:
//   <!-- layout NAME -->    a table | Offset | Size | Type | Field | Meaning |
//   <!-- table TYPES -->    | type | Name | Direction | Length |
//   <!-- table ERRORS -->   | error_code | Name | Text | Sent when |
//   <!-- example NAME -->   a hexdump -C block of one datagram
//   <!-- decoded NAME -->   a table | Field | Value | of what that datagram holds
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "directory.h"   // the client kit's reading of a fleet's directory
#include "framing.h"     // the client kit's frames
#include "manifest_check.h"
#include "protocol/slots.h"
#include "protocol/protocol.h"
#include "session.h"   // the client kit's fixed times and its pair reminder's request type
#include "server.h"    // the limits per source and their defaults
#include "zan_client.h"

using namespace zan::protocol;
using namespace zan::client;

namespace {

using Bytes = std::vector<uint8_t>;
using Row = std::vector<std::string>;

struct Block {
    int line = 0;                    // the marker's line in the document, for messages
    std::vector<Row> rows;           // table rows without the heading and the rule
    std::vector<std::string> text;   // lines of a fenced block
};

std::string trim(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    const size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

// "`name`" -> "name"; other cells as they stand.
std::string unquote_code(const std::string& s) {
    if (s.size() >= 2 && s.front() == '`' && s.back() == '`') return s.substr(1, s.size() - 2);
    return s;
}

Row split_row(const std::string& line) {
    Row cells;
    std::string cell;
    for (size_t i = 1; i < line.size(); i++) {   // line[0] is the leading '|'
        if (line[i] == '|') {
            cells.push_back(trim(cell));
            cell.clear();
        } else {
            cell += line[i];
        }
    }
    return cells;
}

// The document, cut into its marked blocks: "layout WAITING" -> the rows of the table after it.
class Doc {
public:
    bool load(const std::string& path) {
        std::ifstream in(path);
        if (!in) return false;
        std::string line;
        while (std::getline(in, line)) lines_.push_back(line);
        for (size_t i = 0; i < lines_.size(); i++) {
            const std::string& l = lines_[i];
            if (l.rfind("<!-- ", 0) != 0 || l.size() < 9 || l.compare(l.size() - 4, 4, " -->") != 0) continue;
            const std::string key = l.substr(5, l.size() - 9);
            blocks_[key] = read_block(i + 1);
            blocks_[key].line = int(i) + 1;
        }
        return true;
    }
    const Block* find(const std::string& key) const {
        auto it = blocks_.find(key);
        return it == blocks_.end() ? nullptr : &it->second;
    }
    std::vector<std::string> keys_starting(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& [k, b] : blocks_)
            if (k.rfind(prefix, 0) == 0) out.push_back(k.substr(prefix.size()));
        return out;
    }

private:
    // From line `at` on: blank lines, then either a table (its heading and rule skipped) or a fenced
    // block.
    Block read_block(size_t at) const {
        Block b;
        while (at < lines_.size() && trim(lines_[at]).empty()) at++;
        if (at < lines_.size() && lines_[at].rfind("```", 0) == 0) {
            for (at++; at < lines_.size() && lines_[at].rfind("```", 0) != 0; at++) b.text.push_back(lines_[at]);
            return b;
        }
        for (int n = 0; at < lines_.size() && lines_[at].rfind("|", 0) == 0; at++, n++)
            if (n >= 2) b.rows.push_back(split_row(lines_[at]));
        return b;
    }
    std::vector<std::string> lines_;
    std::map<std::string, Block> blocks_;
};

const Doc& doc() {
    static Doc d;
    static const bool loaded = d.load(ZAN_PROTOCOL_DOC);
    EXPECT_TRUE(loaded) << "cannot read " << ZAN_PROTOCOL_DOC;
    return d;
}

// A number as the document writes it: decimal or 0x hexadecimal; -1 when it is neither.
long long number(const std::string& s) {
    if (s.empty()) return -1;
    char* end = nullptr;
    const long long v = std::strtoll(s.c_str(), &end, s.rfind("0x", 0) == 0 ? 16 : 10);
    return *end == '\0' ? v : -1;
}

// ---- Layout tables -------------------------------------------------------------------------------

struct Field {
    const char* name;
    int offset, size;
};
struct LayoutCase {
    const char* name;
    int length;                  // the message's length (MANIFEST: its fixed part)
    std::vector<Field> fields;   // the named fields that the code has constants for
    int reserved_at = -1;        // a reserved row that the code names, or -1
};

// The size that a row's type implies, or -1 when the type does not fix it ("bytes", "reserved").
int size_of_type(const std::string& type) {
    static const std::map<std::string, int> sizes =
        {{"u8", 1}, {"u16", 2}, {"u32", 4}, {"u64", 8}, {"Endpoint", ENDPOINT_LEN}, {"header", HEADER_LEN}};
    auto it = sizes.find(type);
    if (it != sizes.end()) return it->second;
    if (type.rfind("text[", 0) == 0) return int(number(type.substr(5, type.size() - 6)));
    return -1;
}

const std::vector<LayoutCase>& layout_cases() {
    static const std::vector<LayoutCase> cases = {
        {"HEADER",
         MESSAGE_MIN,
         {{"magic", 0, 4}, {"type", AT_TYPE, 1}, {"version", AT_VERSION, 1}, {"token", AT_TOKEN, 4}}},
        {"ENDPOINT",
         ENDPOINT_LEN,
         {{"family", EP_AT_FAMILY, 1}, {"port", EP_AT_PORT, 2}, {"address", EP_AT_ADDRESS, EP_ADDRESS_LEN}}},
        {"REQUEST",
         REQUEST_LEN,
         {{"token", AT_TOKEN, 4},
          {"build_lo", REQ_AT_BUILD_LO, 4},
          {"build_hi", REQ_AT_BUILD_HI, 8},
          {"local_ep", REQ_AT_LOCAL_EP, ENDPOINT_LEN},
          {"room_code", REQ_AT_ROOM_CODE, CODE_LEN},
          {"player_name", REQ_AT_NAME, NAME_LEN},
          {"ticket", REQ_AT_TICKET, TICKET_LEN},
          {"cookie", REQ_AT_COOKIE, COOKIE_BYTES}}},
        {"GET_MANIFEST", GET_MANIFEST_MIN, {{"token", AT_TOKEN, 4}}},
        {"RESUME_PAIR",
         REQUEST_LEN,
         {{"token", AT_TOKEN, 4},
          {"build_lo", REQ_AT_BUILD_LO, 4},
          {"build_hi", REQ_AT_BUILD_HI, 8},
          {"local_ep", REQ_AT_LOCAL_EP, ENDPOINT_LEN},
          {"room_code", REQ_AT_ROOM_CODE, CODE_LEN},
          {"player_name", REQ_AT_NAME, NAME_LEN},
          {"session", RES_AT_SESSION, 4},
          {"side", RES_AT_SIDE, 1},
          {"ticket", REQ_AT_TICKET, TICKET_LEN},
          {"cookie", REQ_AT_COOKIE, COOKIE_BYTES}}},
        {"WAITING",
         WAITING_LEN,
         {{"token", AT_TOKEN, 4},
          {"room_code", WAIT_AT_CODE, CODE_LEN},
          {"position", WAIT_AT_POSITION, 4},
          {"public_ep", WAIT_AT_PUBLIC_EP, ENDPOINT_LEN}}},
        {"MATCHED",
         MATCHED_LEN,
         {{"token", AT_TOKEN, 4},
          {"side", MATCH_AT_SIDE, 1},
          {"relay", MATCH_AT_RELAY, 1},
          {"session", MATCH_AT_SESSION, 4},
          {"public_ep", MATCH_AT_PUBLIC_EP, ENDPOINT_LEN},
          {"local_ep", MATCH_AT_LOCAL_EP, ENDPOINT_LEN},
          {"player_name", MATCH_AT_NAME, NAME_LEN},
          {"room_code", MATCH_AT_CODE, CODE_LEN}}},
        {"ERROR",
         ERROR_LEN,
         {{"token", AT_TOKEN, 4}, {"error_code", ERR_AT_CODE, 1}, {"message", ERR_AT_TEXT, ERR_TEXT_LEN}}},
        {"MANIFEST", MAN_AT_DATA, {{"token", AT_TOKEN, 4}, {"manifest_len", MAN_AT_LEN, 2}}},
        {"COOKIE", COOKIE_LEN, {{"token", AT_TOKEN, 4}, {"cookie", COOKIE_AT_COOKIE, COOKIE_BYTES}}},
        {"TICKET",
         TICKET_LEN,
         {{"key_id", TICKET_AT_KEY_ID, 4},
          {"expires", TICKET_AT_EXPIRES, 8},
          {"player_id", TICKET_AT_PLAYER, PLAYER_ID_LEN},
          {"mac", TICKET_AT_MAC, TICKET_MAC_LEN}}},
        {"FRAME_DATA", 1, {{"kind", 0, 1}}},
        {"FRAME_KEEPALIVE", KEEPALIVE_LEN, {{"kind", 0, 1}, {"session", 1, 4}}},
        {"FRAME_BYE", BYE_LEN, {{"kind", 0, 1}, {"session", 1, 4}}},
        {"FRAME_PUNCH",
         PUNCH_LEN,
         {{"kind", 0, 1},
          {"session", PUNCH_AT_SESSION, 4},
          {"side", PUNCH_AT_SIDE, 1},
          {"flags", PUNCH_AT_FLAGS, 1},
          {"nonce", PUNCH_AT_NONCE, 8},
          {"echo", PUNCH_AT_ECHO, 8}}},
        {"FRAME_TDATA", TDATA_AT_PAYLOAD, {{"kind", 0, 1}, {"seq", TDATA_AT_SEQ, 4}}},
        {"FRAME_TKEEPALIVE",
         TKEEPALIVE_LEN,
         {{"kind", 0, 1},
          {"session", TK_AT_SESSION, 4},
          {"seq", TK_AT_SEQ, 4},
          {"time", TK_AT_TIME, 4},
          {"echo", TK_AT_ECHO, 4},
          {"hold", TK_AT_HOLD, 4},
          {"rx_count", TK_AT_RX_COUNT, 4},
          {"rx_high", TK_AT_RX_HIGH, 4},
          {"tag", TK_AT_TAG, FRAME_TAG_LEN}}},
        {"FRAME_TBYE",
         TBYE_LEN,
         {{"kind", 0, 1},
          {"session", TBYE_AT_SESSION, 4},
          {"seq", TBYE_AT_SEQ, 4},
          {"tag", TBYE_AT_TAG, FRAME_TAG_LEN}}},
    };
    return cases;
}

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class LayoutTable : public testing::TestWithParam<LayoutCase> {};

// The rows follow each other without a gap, each row's size agrees with its type, they add up to the
// message's length, and every field the code knows stands at the code's offset with the code's size.
TEST_P(LayoutTable, AgreesWithTheCode) {
    const LayoutCase& c = GetParam();
    const Block* b = doc().find(std::string("layout ") + c.name);
    ASSERT_NE(b, nullptr) << "doc/protocol.md has no layout table " << c.name;
    ASSERT_FALSE(b->rows.empty()) << "layout " << c.name << " (line " << b->line << ") has no rows";
    std::map<std::string, std::pair<int, int>> found;   // field -> offset, size
    int at = 0;
    bool variable = false;
    for (const Row& r : b->rows) {
        ASSERT_EQ(r.size(), 5u) << "layout " << c.name << ": a row without five cells";
        const int offset = int(number(r[0]));
        ASSERT_EQ(offset, at) << "layout " << c.name << " (line " << b->line << "): a gap or overlap at " << r[0];
        ASSERT_FALSE(variable) << "layout " << c.name << ": a row after the variable part";
        const long long size = number(r[1]);
        const std::string field = unquote_code(r[3]);
        if (size < 0) {   // MANIFEST's data: N bytes, the rest of the datagram
            variable = true;
            found[field] = {offset, -1};
            continue;
        }
        const int implied = size_of_type(r[2]);
        if (implied >= 0) {
            EXPECT_EQ(size, implied) << "layout " << c.name << ": " << field << " is " << r[2];
        }
        if (r[2] == "reserved") {
            EXPECT_TRUE(field.empty()) << "layout " << c.name << ": a reserved row with a name";
            found["(reserved@" + r[0] + ")"] = {offset, int(size)};
        } else if (!field.empty()) {
            EXPECT_EQ(found.count(field), 0u) << "layout " << c.name << ": " << field << " twice";
            found[field] = {offset, int(size)};
        }
        at += int(size);
    }
    EXPECT_EQ(at, c.length) << "layout " << c.name << ": the rows add up to " << at << " bytes";
    for (const Field& f : c.fields) {
        auto it = found.find(f.name);
        ASSERT_NE(it, found.end()) << "layout " << c.name << " has no field " << f.name;
        EXPECT_EQ(it->second.first, f.offset) << "layout " << c.name << ": offset of " << f.name;
        EXPECT_EQ(it->second.second, f.size) << "layout " << c.name << ": size of " << f.name;
    }
    if (c.reserved_at >= 0) {
        auto it = found.find("(reserved@" + std::to_string(c.reserved_at) + ")");
        ASSERT_NE(it, found.end()) << "layout " << c.name << ": no reserved row at " << c.reserved_at;
        EXPECT_EQ(it->second.first + it->second.second, c.length);
    }
}

INSTANTIATE_TEST_SUITE_P(Doc, LayoutTable, testing::ValuesIn(layout_cases()),
                         [](const testing::TestParamInfo<LayoutCase>& i) { return std::string(i.param.name); });

// Every layout in the document is one that the code is checked against.
TEST(DocLayouts, EveryTableIsChecked) {
    for (const std::string& name : doc().keys_starting("layout ")) {
        bool known = false;
        for (const LayoutCase& c : layout_cases()) known = known || name == c.name;
        EXPECT_TRUE(known) << "layout " << name << " in doc/protocol.md is not checked against the code";
    }
}

// ---- Codes and texts -----------------------------------------------------------------------------

TEST(DocTables, MessageTypesAndLengths) {
    struct Type {
        const char* name;
        uint8_t code;
        int length;
    };
    const Type types[] = {
        {"OPEN_ROOM", OPEN_ROOM, REQUEST_LEN},
        {"JOIN_ROOM", JOIN_ROOM, REQUEST_LEN},
        {"QUICK_MATCH", QUICK_MATCH, REQUEST_LEN},
        {"LEAVE", LEAVE, REQUEST_LEN},
        {"GET_MANIFEST", GET_MANIFEST, GET_MANIFEST_MIN},
        {"RESUME_PAIR", RESUME_PAIR, REQUEST_LEN},
        {"WAITING", WAITING, WAITING_LEN},
        {"MATCHED", MATCHED, MATCHED_LEN},
        {"ERROR", ERROR, ERROR_LEN},
        {"MANIFEST", MANIFEST, MAN_AT_DATA},
        {"COOKIE", COOKIE, COOKIE_LEN},
    };
    const Block* b = doc().find("table TYPES");
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->rows.size(), std::size(types)) << "the type table (line " << b->line << ") lists another set";
    for (const Type& t : types) {
        const Row* row = nullptr;
        for (const Row& r : b->rows)
            if (r.size() == 4 && r[1] == t.name) row = &r;
        ASSERT_NE(row, nullptr) << t.name << " is not in the type table";
        EXPECT_EQ(number((*row)[0]), t.code) << t.name;
        // "160 (at least)", "44", "14 + `manifest_len`": the first number.
        EXPECT_EQ(std::atoi((*row)[3].c_str()), t.length) << t.name;
    }
}

TEST(DocTables, ErrorCodesAndTexts) {
    struct Err {
        const char* name;
        uint8_t code;
        const char* text;
    };
    const Err errors[] = {
        {"ERR_NO_ROOM", ERR_NO_ROOM, TEXT_NO_ROOM},
        {"ERR_OTHER_BUILD", ERR_OTHER_BUILD, TEXT_OTHER_BUILD},
        {"ERR_FULL", ERR_FULL, TEXT_FULL},
        {"ERR_BAD_REQUEST", ERR_BAD_REQUEST, TEXT_OTHER_VERSION},
        {"ERR_BAD_REQUEST", ERR_BAD_REQUEST, TEXT_UNKNOWN_REQUEST},
        {"ERR_NO_MANIFEST", ERR_NO_MANIFEST, TEXT_NO_MANIFEST},
        {"ERR_TICKET", ERR_TICKET, TEXT_TICKET},
    };
    const Block* b = doc().find("table ERRORS");
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->rows.size(), std::size(errors)) << "the error table (line " << b->line << ") lists another set";
    for (const Err& e : errors) {
        const std::string quoted = std::string("\"") + e.text + "\"";
        const Row* row = nullptr;
        for (const Row& r : b->rows)
            if (r.size() == 4 && r[2] == quoted) row = &r;
        ASSERT_NE(row, nullptr) << "the error table lacks the text " << quoted;
        EXPECT_EQ((*row)[1], e.name) << quoted;
        EXPECT_EQ(number((*row)[0]), e.code) << quoted;
    }
}

// The client kit's frame kinds: their codes, their lengths, and none of them the magic's first byte.
TEST(DocTables, FrameKindsAndLengths) {
    struct Kind {
        const char* name;
        uint8_t code;
        int length;
    };
    const Kind kinds[] = {{"DATA", FRAME_DATA, 1},
                          {"KEEPALIVE", FRAME_KEEPALIVE, KEEPALIVE_LEN},
                          {"PUNCH", FRAME_PUNCH, PUNCH_LEN},
                          {"BYE", FRAME_BYE, BYE_LEN},
                          {"TDATA", FRAME_TDATA, TDATA_OVERHEAD},
                          {"TKEEPALIVE", FRAME_TKEEPALIVE, TKEEPALIVE_LEN},
                          {"TBYE", FRAME_TBYE, TBYE_LEN}};
    const Block* b = doc().find("table FRAMES");
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->rows.size(), std::size(kinds)) << "the frame table (line " << b->line << ") lists another set";
    for (const Kind& k : kinds) {
        const Row* row = nullptr;
        for (const Row& r : b->rows)
            if (r.size() == 4 && r[1] == k.name) row = &r;
        ASSERT_NE(row, nullptr) << k.name << " is not in the frame table";
        EXPECT_EQ(number((*row)[0]), k.code) << k.name;
        EXPECT_EQ(std::atoi((*row)[2].c_str()), k.length) << k.name;
        EXPECT_NE(k.code, MAGIC[0]) << k.name << " could begin a protocol message";
    }
    // "1 + n (n from 0 to 1399)": the longest DATA is the longest datagram the server relays.
    EXPECT_EQ(1 + FRAME_PAYLOAD_MAX, FRAME_MAX);
    EXPECT_NE(b->rows[0][2].find(std::to_string(FRAME_PAYLOAD_MAX)), std::string::npos);
    // "13 + n (n from 0 to 1387)": the longest TDATA too is the longest datagram the server relays.
    EXPECT_EQ(TDATA_OVERHEAD + TDATA_PAYLOAD_MAX, FRAME_MAX);
    EXPECT_NE(b->rows[4][2].find(std::to_string(TDATA_PAYLOAD_MAX)), std::string::npos);
}

// The client kit's times as the document gives them, against what zan_config_init and the session's
// defaults (those that zan_set_time changes) really set.
TEST(DocTables, ClientTimes) {
    zan_config cfg;
    zan_config_init(&cfg);
    SessionConfig session{};
    session_default_times(&session);
    struct Time {
        const char* what;   // the start of the row's first cell
        uint32_t ms;
        const char* field;   // "-" for a fixed time
    };
    const Time times[] = {
        {"first repeat", session.first_repeat_ms, "ZAN_TIME_FIRST_REPEAT"},
        {"a request repeated", cfg.repeat_ms, "repeat_ms"},
        {"first wait after ERR_FULL", session.busy_first_ms, "ZAN_TIME_BUSY_FIRST"},
        {"longest wait after ERR_FULL", session.busy_most_ms, "ZAN_TIME_BUSY_MOST"},
        {"a round of punches", session.punch_ms, "ZAN_TIME_PUNCH"},
        {"no direct path", cfg.relay_after_ms, "relay_after_ms"},
        {"a path idle", cfg.keepalive_ms, "keepalive_ms"},
        {"a direct path silent", cfg.direct_silent_ms, "direct_silent_ms"},
        {"the pair reminded", cfg.pair_refresh_ms, "pair_refresh_ms"},
        {"the partner silent", cfg.gone_after_ms, "gone_after_ms"},
        {"a request left unanswered", session.answer_ms, "ZAN_TIME_ANSWER"},
        {"on the relay, a round", session.direct_retry_ms, "ZAN_TIME_DIRECT_RETRY"},
        {"the relay silent", cfg.direct_silent_ms, "direct_silent_ms"},
        {"a reminder or RESUME_PAIR unanswered", session.server_silent_ms, "ZAN_TIME_SERVER_SILENT"},
        {"on the relay with the server lost", session.lost_grace_ms, "ZAN_TIME_SERVER_LOST_GRACE"},
    };
    const Block* b = doc().find("table CLIENT_TIMES");
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->rows.size(), std::size(times)) << "the client's times (line " << b->line << ") list another set";
    for (const Time& t : times) {
        const Row* row = nullptr;
        for (const Row& r : b->rows)
            if (r.size() == 3 && r[0].rfind(t.what, 0) == 0) row = &r;
        ASSERT_NE(row, nullptr) << "no row for " << t.what;
        EXPECT_EQ((*row)[1], std::to_string(t.ms) + " ms") << t.what;
        EXPECT_EQ(unquote_code((*row)[2]), t.field) << t.what;
    }
    // The pair's reminder is a request of a type the server does not know (type 0, section 12.3).
    EXPECT_EQ(KEEP_PAIR, 0);
}

// The limits per source: each row's option and the number its default begins with, as the server has
// them.
TEST(DocTables, SourceLimitDefaults) {
    const struct {
        const char* option;
        uint32_t value;
    } limits[] = {
        {"--source-joins", DEFAULT_SOURCE_LIMITS.failed_joins},
        {"--source-waiting", DEFAULT_SOURCE_LIMITS.waiting},
        {"--source-entries", DEFAULT_SOURCE_LIMITS.entries},
        {"--source-pairs", DEFAULT_SOURCE_LIMITS.pairs},
        {"--source-pairs-held", DEFAULT_SOURCE_LIMITS.pairs_held},
        {"--source-errors", DEFAULT_SOURCE_LIMITS.errors},
        {"--source-resumes", DEFAULT_SOURCE_LIMITS.resumes},
        {"--source-quick-pairs", DEFAULT_SOURCE_LIMITS.quick_pairs},
    };
    const Block* b = doc().find("table SOURCE_LIMITS");
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->rows.size(), std::size(limits)) << "the limits (line " << b->line << ") list another set";
    for (const auto& l : limits) {
        const Row* row = nullptr;
        for (const Row& r : b->rows)
            if (r.size() == 4 && unquote_code(r[3]) == l.option) row = &r;
        ASSERT_NE(row, nullptr) << "no row for " << l.option;
        EXPECT_EQ(std::strtoul((*row)[1].c_str(), nullptr, 10), l.value) << l.option << ": " << (*row)[1];
    }
}

// ---- Examples ------------------------------------------------------------------------------------

// The bytes of a hexdump -C block: offset, up to 16 bytes, |characters|; "*" repeats the line before
// up to the next offset; the last line is the length.
bool hexdump_bytes(const std::vector<std::string>& lines, Bytes* out, std::string* why) {
    Bytes last;
    bool repeat = false;
    for (const std::string& raw : lines) {
        const std::string line = raw.substr(0, raw.find('|'));
        std::istringstream in(line);
        std::string word;
        in >> word;
        if (word == "*") {
            repeat = true;
            continue;
        }
        char* end = nullptr;
        const unsigned long offset = std::strtoul(word.c_str(), &end, 16);
        if (word.size() != 8 || *end != '\0') {
            *why = "bad offset in \"" + raw + "\"";
            return false;
        }
        if (repeat) {
            if (last.empty() || (offset - out->size()) % last.size() != 0) {
                *why = "a * that does not fill whole lines";
                return false;
            }
            while (out->size() < offset) out->insert(out->end(), last.begin(), last.end());
            repeat = false;
        }
        if (offset != out->size()) {
            *why = "offset " + word + " after " + std::to_string(out->size()) + " bytes";
            return false;
        }
        last.clear();
        while (in >> word) {
            if (word.size() != 2 || !std::isxdigit(uint8_t(word[0])) || !std::isxdigit(uint8_t(word[1]))) {
                *why = "bad byte \"" + word + "\"";
                return false;
            }
            last.push_back(uint8_t(std::strtoul(word.c_str(), nullptr, 16)));
        }
        if (last.size() > 16) {
            *why = "more than 16 bytes on a line";
            return false;
        }
        out->insert(out->end(), last.begin(), last.end());
    }
    return !out->empty();
}

Bytes example(const std::string& name) {
    const Block* b = doc().find("example " + name);
    EXPECT_NE(b, nullptr) << "doc/protocol.md has no example " << name;
    if (!b) return {};
    Bytes bytes;
    std::string why;
    EXPECT_TRUE(hexdump_bytes(b->text, &bytes, &why)) << "example " << name << " (line " << b->line << "): " << why;
    return bytes;
}

// The document's "Field | Value" table for an example.
std::map<std::string, std::string> decoded(const std::string& name) {
    std::map<std::string, std::string> values;
    const Block* b = doc().find("decoded " + name);
    EXPECT_NE(b, nullptr) << "doc/protocol.md has no decoded table for " << name;
    if (b)
        for (const Row& r : b->rows)
            if (r.size() == 2) values[unquote_code(r[0])] = r[1];
    return values;
}

std::string hex32(uint32_t v) {
    char s[11];
    std::snprintf(s, sizeof s, "0x%08x", v);
    return s;
}
// A text field as the document shows it, "text"; one that is not NUL-terminated and NUL-filled shows
// as such, so that it never matches.
std::string quoted(const char* field, size_t width) {
    const size_t len = strnlen(field, width);
    for (size_t i = len; i < width; i++)
        if (field[i] != 0) return "(bytes after the NUL)";
    if (len == width) return "(no NUL)";
    return "\"" + std::string(field, len) + "\"";
}
std::string endpoint_text(const Endpoint& ep) {
    EndpointValue v{};
    if (endpoint_decode(ep, &v) != 0) return "(bad family)";
    if (v.family == FAMILY_NONE) return "none";
    if (v.family == FAMILY_IPV4)
        return std::to_string(v.address[0]) + "." + std::to_string(v.address[1]) + "." + std::to_string(v.address[2]) +
               "." + std::to_string(v.address[3]) + ":" + std::to_string(v.port);
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, v.address, text, sizeof text) == nullptr) return "(bad IPv6)";
    return "[" + std::string(text) + "]:" + std::to_string(v.port);
}

// Every field the document states for an example equals what the parser read, and the document
// states every field the test knows for it.
void expect_decoded(const std::string& name, const std::map<std::string, std::string>& parsed) {
    const auto doc_values = decoded(name);
    for (const auto& [field, value] : parsed) {
        auto it = doc_values.find(field);
        if (it == doc_values.end()) {
            ADD_FAILURE() << "decoded " << name << " lacks " << field;
            continue;
        }
        EXPECT_EQ(it->second, value) << "example " << name << ", field " << field;
    }
}

TEST(DocExamples, RequestsDecodeAndRebuildByteForByte) {
    for (const char* name : {"OPEN_ROOM", "JOIN_ROOM", "RESUME_PAIR"}) {
        SCOPED_TRACE(name);
        const Bytes bytes = example(name);
        ASSERT_EQ(bytes.size(), size_t(REQUEST_LEN));
        ASSERT_EQ(is_message(bytes.data(), int(bytes.size())), 1);
        EXPECT_EQ(bytes[AT_VERSION], PROTOCOL_VERSION);
        Request r{};
        ASSERT_EQ(parse_request(bytes.data(), int(bytes.size()), &r), 0);
        uint8_t out[REQUEST_LEN];
        ASSERT_EQ(build_request(out, int(sizeof out), r), REQUEST_LEN);
        EXPECT_EQ(Bytes(out, out + REQUEST_LEN), bytes) << "the example has bytes the builder would not set";
        expect_decoded(name, {{"type", std::to_string(r.type)},
                              {"token", hex32(r.token)},
                              {"build_lo", std::to_string(r.build_lo)},
                              {"build_hi", std::to_string(r.build_hi)},
                              {"local_ep", endpoint_text(r.local_ep)},
                              {"room_code", quoted(r.room_code, CODE_LEN)},
                              {"player_name", quoted(r.player_name, NAME_LEN)}});
        if (r.type == RESUME_PAIR)
            expect_decoded(name, {{"session", hex32(r.session)}, {"side", std::to_string(r.side)}});
    }
}

TEST(DocExamples, GetManifestIsTheBuildersPaddedRequest) {
    const Bytes bytes = example("GET_MANIFEST");
    ASSERT_EQ(bytes.size(), size_t(GET_MANIFEST_MIN));
    const auto values = decoded("GET_MANIFEST");
    ASSERT_EQ(values.count("token"), 1u);
    Request r{};
    r.type = GET_MANIFEST;
    r.token = uint32_t(number(values.at("token")));
    std::vector<uint8_t> out(size_t(GET_MANIFEST_MIN) + 8);
    ASSERT_EQ(build_request(out.data(), int(out.size()), r), GET_MANIFEST_MIN);
    out.resize(size_t(GET_MANIFEST_MIN));
    EXPECT_EQ(out, bytes);
    EXPECT_EQ(values.at("type"), std::to_string(GET_MANIFEST));
}

TEST(DocExamples, RepliesDecodeAndRebuildByteForByte) {
    {
        SCOPED_TRACE("WAITING");
        const Bytes bytes = example("WAITING");
        WaitingReply w{};
        ASSERT_EQ(parse_wait(bytes.data(), int(bytes.size()), &w), 0);
        uint8_t out[WAITING_LEN];
        ASSERT_EQ(build_wait(out, w), WAITING_LEN);
        EXPECT_EQ(Bytes(out, out + WAITING_LEN), bytes);
        expect_decoded("WAITING", {{"token", hex32(w.token)},
                                   {"room_code", quoted(w.room_code, CODE_LEN)},
                                   {"position", std::to_string(w.position)},
                                   {"public_ep", endpoint_text(w.public_ep)}});
    }
    {
        SCOPED_TRACE("MATCHED");
        const Bytes bytes = example("MATCHED");
        MatchedReply m{};
        ASSERT_EQ(parse_match(bytes.data(), int(bytes.size()), &m), 0);
        uint8_t out[MATCHED_LEN];
        ASSERT_EQ(build_match(out, m), MATCHED_LEN);
        EXPECT_EQ(Bytes(out, out + MATCHED_LEN), bytes);
        expect_decoded("MATCHED", {{"token", hex32(m.token)},
                                   {"side", std::to_string(m.side)},
                                   {"relay", std::to_string(m.relay)},
                                   {"session", hex32(m.session)},
                                   {"public_ep", endpoint_text(m.public_ep)},
                                   {"local_ep", endpoint_text(m.local_ep)},
                                   {"player_name", quoted(m.player_name, NAME_LEN)},
                                   {"room_code", quoted(m.room_code, CODE_LEN)}});
    }
    for (const char* name : {"ERROR", "PROBE_ERROR"}) {
        SCOPED_TRACE(name);
        const Bytes bytes = example(name);
        ErrorReply e{};
        ASSERT_EQ(parse_error(bytes.data(), int(bytes.size()), &e), 0);
        uint8_t out[ERROR_LEN];
        ASSERT_EQ(build_error(out, e.token, e.code, e.text), ERROR_LEN);
        EXPECT_EQ(Bytes(out, out + ERROR_LEN), bytes);
        expect_decoded(name, {{"token", hex32(e.token)},
                              {"error_code", std::to_string(e.code)},
                              {"message", quoted(e.text, ERR_TEXT_LEN)}});
    }
}

// The COOKIE example parses, builds back byte for byte from its values, is no longer than the request
// it answers, and the request repeated with its cookie carries it at the document's offset.
TEST(DocExamples, CookieDecodesAndEncodesByteForByte) {
    const Bytes bytes = example("COOKIE");
    uint32_t token = 0;
    uint8_t cookie[COOKIE_BYTES];
    ASSERT_EQ(parse_cookie(bytes.data(), int(bytes.size()), &token, cookie), 0);
    uint8_t out[COOKIE_LEN];
    ASSERT_EQ(build_cookie(out, token, cookie), COOKIE_LEN);
    EXPECT_EQ(Bytes(out, out + COOKIE_LEN), bytes);
    EXPECT_LT(bytes.size(), size_t(REQUEST_LEN));
    std::string hex;
    for (const uint8_t b : cookie) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    expect_decoded("COOKIE", {{"token", hex32(token)}, {"cookie", hex}});
    const Bytes open_room = example("OPEN_ROOM");
    Request r{};
    ASSERT_EQ(parse_request(open_room.data(), int(open_room.size()), &r), 0);
    EXPECT_EQ(r.token, token);   // the example answers the OPEN_ROOM example
    std::memcpy(r.cookie, cookie, COOKIE_BYTES);
    uint8_t again[REQUEST_LEN];
    ASSERT_EQ(build_request(again, int(sizeof again), r), REQUEST_LEN);
    EXPECT_EQ(Bytes(again + REQ_AT_COOKIE, again + REQUEST_LEN), Bytes(cookie, cookie + COOKIE_BYTES));
    EXPECT_EQ(Bytes(again, again + REQ_AT_COOKIE), Bytes(open_room.begin(), open_room.begin() + REQ_AT_COOKIE));
}

// The Endpoint examples decode to what the document says, and encode back from those values.
TEST(DocExamples, EndpointsDecodeAndEncodeByteForByte) {
    for (const char* name : {"ENDPOINT", "ENDPOINT6"}) {
        SCOPED_TRACE(name);
        const Bytes bytes = example(name);
        ASSERT_EQ(bytes.size(), size_t(ENDPOINT_LEN));
        Endpoint ep{};
        std::memcpy(ep.b, bytes.data(), sizeof ep.b);
        EndpointValue v{};
        ASSERT_EQ(endpoint_decode(ep, &v), 0);
        const Endpoint again = endpoint_encode(v);
        EXPECT_EQ(Bytes(again.b, again.b + ENDPOINT_LEN), bytes);
        expect_decoded(name, {{"family", std::to_string(v.family)},
                              {"port", std::to_string(v.port)},
                              {"address and port", endpoint_text(ep)}});
    }
}

// The probe is a message (12 bytes, the magic) of another version, and its answer carries its token.
TEST(DocExamples, ProbeIsTheShortestMessageOfAnotherVersion) {
    const Bytes probe = example("PROBE");
    ASSERT_EQ(probe.size(), size_t(MESSAGE_MIN));
    EXPECT_EQ(is_message(probe.data(), int(probe.size())), 1);
    EXPECT_NE(probe[AT_VERSION], PROTOCOL_VERSION);
    uint8_t built[MESSAGE_MIN];   // the probe the client kit sends, with the example's token
    ASSERT_EQ(build_version_probe(built, get32(probe.data() + AT_TOKEN)), MESSAGE_MIN);
    EXPECT_EQ(Bytes(built, built + MESSAGE_MIN), probe);
    const Bytes answer = example("PROBE_ERROR");
    ErrorReply e{};
    ASSERT_EQ(parse_error(answer.data(), int(answer.size()), &e), 0);
    EXPECT_EQ(e.token, get32(probe.data() + AT_TOKEN));
    EXPECT_EQ(e.code, ERR_BAD_REQUEST);
    EXPECT_STREQ(e.text, TEXT_OTHER_VERSION);
}

int unhex(const std::string& s, uint8_t* out, size_t n) {
    if (s.size() < 2 * n) return -1;
    for (size_t i = 0; i < n; i++) {
        if (!std::isxdigit(uint8_t(s[2 * i])) || !std::isxdigit(uint8_t(s[2 * i + 1]))) return -1;
        out[i] = uint8_t(std::strtoul(s.substr(2 * i, 2).c_str(), nullptr, 16));
    }
    return 0;
}

// The MANIFEST example rebuilds byte for byte, and its manifest's signature line verifies (OpenSSL as
// the reference) with the public key that the document gives, over exactly the body before it.
TEST(DocExamples, ManifestCarriesAVerifyingSignatureLine) {
    const Bytes bytes = example("MANIFEST");
    ManifestReply m{};
    ASSERT_EQ(parse_manifest(bytes.data(), int(bytes.size()), &m), 0);
    static uint8_t out[MANIFEST_REPLY_MAX];
    const int n = build_manifest(out, m.token, m.data, m.len);
    EXPECT_EQ(Bytes(out, out + n), bytes);
    expect_decoded("MANIFEST", {{"token", hex32(m.token)}, {"manifest_len", std::to_string(m.len)}});

    const auto values = decoded("MANIFEST");
    ASSERT_EQ(values.count("public key"), 1u) << "decoded MANIFEST gives no public key";
    uint8_t key[32];
    ASSERT_EQ(unhex(values.at("public key"), key, sizeof key), 0);

    const std::string manifest(reinterpret_cast<const char*>(m.data), size_t(m.len));
    size_t line = manifest.rfind("signature ", 0) == 0 ? 0 : manifest.find("\nsignature ");
    ASSERT_NE(line, std::string::npos) << "no signature line";
    if (line != 0) line++;
    uint8_t sig[64];
    ASSERT_EQ(unhex(manifest.substr(line + 10), sig, sizeof sig), 0);
    const size_t after = line + 10 + 128;
    EXPECT_TRUE(after == manifest.size() || manifest[after] == '\n' || manifest[after] == '\r' || manifest[after] == 0);

    EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, sizeof key);
    ASSERT_NE(pk, nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pk), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx, sig, sizeof sig, m.data, line), 1) << "the example's signature does not verify";
    Bytes changed(m.data, m.data + line);
    changed[0] ^= 1;
    ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pk), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx, sig, sizeof sig, changed.data(), changed.size()), 0);
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pk);
}

// The worked ticket: its key file line is the format's, its bytes decode to the fields stated and
// rebuild byte for byte, and its MAC is HMAC-SHA-512 (OpenSSL as the reference) under the line's
// secret over the ticket's first 36 bytes and the build, as the document defines it, not only as
// ticket_mac_input lays it out.
TEST(DocExamples, TicketIsTheHmacOfItsKeyFile) {
    const Block* line = doc().find("ticket-key TICKET");
    ASSERT_NE(line, nullptr) << "doc/protocol.md has no ticket key file example";
    ASSERT_EQ(line->text.size(), 1u);
    const std::string text = line->text[0];
    ASSERT_EQ(text.size(), 8u + 1 + 64) << text;
    EXPECT_EQ(text[8], ' ');
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef "), std::string::npos) << "not lowercase hexadecimal";
    uint8_t id_bytes[4], secret[32];
    ASSERT_EQ(unhex(text.substr(0, 8), id_bytes, 4), 0);
    ASSERT_EQ(unhex(text.substr(9), secret, 32), 0);
    const uint32_t key_id = uint32_t(id_bytes[0]) << 24 | uint32_t(id_bytes[1]) << 16 | uint32_t(id_bytes[2]) << 8 |
                            id_bytes[3];   // most significant digit first

    const Bytes bytes = example("TICKET");
    ASSERT_EQ(bytes.size(), size_t(TICKET_LEN));
    uint8_t field[TICKET_LEN];
    std::memcpy(field, bytes.data(), TICKET_LEN);
    Ticket t{};
    ASSERT_EQ(parse_ticket(field, &t), 0);
    EXPECT_EQ(t.key_id, key_id) << "the ticket names another key than the file's";
    uint8_t rebuilt[TICKET_LEN];
    build_ticket(rebuilt, t);
    EXPECT_EQ(Bytes(rebuilt, rebuilt + TICKET_LEN), bytes);
    char mac_hex[2 * TICKET_MAC_LEN + 1];
    for (int i = 0; i < TICKET_MAC_LEN; i++) std::snprintf(mac_hex + 2 * i, 3, "%02x", t.mac[i]);
    char player[PLAYER_ID_LEN + 1] = {};
    std::memcpy(player, t.player_id, PLAYER_ID_LEN);
    const auto values = decoded("TICKET");
    ASSERT_EQ(values.count("build_lo") + values.count("build_hi"), 2u);
    const uint32_t build_lo = uint32_t(number(values.at("build_lo")));
    const uint64_t build_hi = uint64_t(number(values.at("build_hi")));
    expect_decoded("TICKET", {{"key_id", hex32(t.key_id)},
                              {"expires", std::to_string(t.expires)},
                              {"player_id", quoted(player, PLAYER_ID_LEN + 1)},
                              {"mac", mac_hex}});

    Bytes message(bytes.begin(), bytes.begin() + 36);
    for (int i = 0; i < 4; i++) message.push_back(uint8_t(build_lo >> (8 * i)));
    for (int i = 0; i < 8; i++) message.push_back(uint8_t(build_hi >> (8 * i)));
    uint8_t input[TICKET_MAC_INPUT_LEN];
    ticket_mac_input(input, field, build_lo, build_hi);
    EXPECT_EQ(Bytes(input, input + TICKET_MAC_INPUT_LEN), message);
    uint8_t mac[64];
    unsigned mac_len = 0;
    ASSERT_NE(HMAC(EVP_sha512(), secret, sizeof secret, message.data(), message.size(), mac, &mac_len), nullptr);
    ASSERT_EQ(mac_len, 64u);
    EXPECT_EQ(Bytes(mac, mac + TICKET_MAC_LEN), Bytes(t.mac, t.mac + TICKET_MAC_LEN)) << "the example's MAC is wrong";
}

std::string hex64(uint64_t v) {
    char s[19];
    std::snprintf(s, sizeof s, "0x%016llx", static_cast<unsigned long long>(v));
    return s;
}

// The client kit's frames: parsed, rebuilt byte for byte, their fields as the document states them.
TEST(DocExamples, FramesDecodeAndRebuildByteForByte) {
    for (const char* name : {"FRAME_PUNCH", "FRAME_PUNCH_ANSWER", "FRAME_KEEPALIVE", "FRAME_DATA"}) {
        SCOPED_TRACE(name);
        const Bytes bytes = example(name);
        Frame f{};
        ASSERT_EQ(parse_frame(bytes.data(), int(bytes.size()), &f), 0);
        EXPECT_EQ(is_message(bytes.data(), int(bytes.size())), 0) << "a frame the server would not relay";
        uint8_t out[FRAME_MAX];
        int n = -1;
        std::map<std::string, std::string> fields = {{"kind", std::to_string(f.kind)}};
        if (f.kind == FRAME_PUNCH) {
            uint8_t p[PUNCH_LEN];
            n = build_punch(p, f.session, f.side, f.flags, f.nonce, f.echo);
            std::memcpy(out, p, sizeof p);
            fields.insert({{"session", hex32(f.session)},
                           {"side", std::to_string(f.side)},
                           {"flags", std::to_string(f.flags)},
                           {"nonce", hex64(f.nonce)},
                           {"echo", hex64(f.echo)}});
        } else if (f.kind == FRAME_KEEPALIVE) {
            uint8_t k[KEEPALIVE_LEN];
            n = build_keepalive(k, f.session);
            std::memcpy(out, k, sizeof k);
            fields["session"] = hex32(f.session);
        } else if (f.kind == FRAME_DATA) {
            n = build_data(out, f.payload, f.payload_len);
            fields["payload"] =
                "\"" + std::string(reinterpret_cast<const char*>(f.payload), size_t(f.payload_len)) + "\"";
        }
        ASSERT_EQ(n, int(bytes.size()));
        EXPECT_EQ(Bytes(out, out + n), bytes);
        expect_decoded(name, fields);
    }
    // The answer echoes the first punch's nonce: the handshake of the document's story.
    Frame first{}, answer{};
    const Bytes a = example("FRAME_PUNCH"), b = example("FRAME_PUNCH_ANSWER");
    ASSERT_EQ(parse_frame(a.data(), int(a.size()), &first), 0);
    ASSERT_EQ(parse_frame(b.data(), int(b.size()), &answer), 0);
    EXPECT_EQ(answer.echo, first.nonce);
    EXPECT_EQ(answer.session, first.session);
    EXPECT_EQ(answer.side, 1 - first.side);
}

// The fleet's example manifest: its signature verifies with the kit's own check and the key the
// document gives, and its directory lines read as the document says.
TEST(DocFleet, DirectoryExampleVerifiesAndReads) {
    const Block* b = doc().find("directory FLEET");
    ASSERT_NE(b, nullptr) << "doc/protocol.md has no directory example";
    std::string file;
    for (const std::string& l : b->text) file += l + "\n";
    const auto values = decoded("FLEET");
    ASSERT_EQ(values.count("public key"), 1u);
    uint8_t key[32];
    ASSERT_EQ(unhex(values.at("public key"), key, sizeof key), 0);
    int body = 0;
    ASSERT_EQ(manifest_verify(reinterpret_cast<const uint8_t*>(file.data()), int(file.size()), key, &body), 0)
        << "the directory example's signature does not verify";
    Directory d{};
    ASSERT_EQ(directory_parse(reinterpret_cast<const uint8_t*>(file.data()), body, &d, nullptr), 0);
    std::map<std::string, std::string> fields = {{"instances", std::to_string(d.instances)},
                                                 {"epoch", std::to_string(d.epoch)},
                                                 {"buckets of build 7", std::to_string(directory_buckets(d, 7, 0))}};
    for (const auto& [field, value] : values) {
        if (field.rfind("instance ", 0) != 0) continue;
        NetAddr a{};
        char text[64] = "none";
        if (directory_instance(d, uint32_t(number(field.substr(9))), &a) == 0) zc_addr_text(a, text, sizeof text);
        fields[field] = text;
    }
    expect_decoded("FLEET", fields);
}

// The quick-match hash and the owners of its slots, row by row as the document gives them.
TEST(DocFleet, QuickMatchSlotsAreTheHash) {
    const Block* b = doc().find("table QM_SLOTS");
    ASSERT_NE(b, nullptr) << "doc/protocol.md has no table QM_SLOTS";
    ASSERT_FALSE(b->rows.empty());
    for (const Row& r : b->rows) {
        ASSERT_EQ(r.size(), 5u);
        SCOPED_TRACE(r[0] + " " + r[1] + " " + r[2]);
        const uint32_t slot =
            quick_match_slot(uint32_t(number(r[0])), 0, uint32_t(number(r[1])), uint32_t(number(r[2])));
        EXPECT_EQ(std::to_string(slot), r[3]);
        EXPECT_EQ(std::to_string(slot_owner(slot, 8)), r[4]);
    }
    // The worked example of the slots' paragraph.
    EXPECT_EQ(slot_of_code("KM7QX2"), 299);
    EXPECT_EQ(slot_owner(299, 8), 2u);
    EXPECT_EQ(slot_first(2, 8), 256u);
    EXPECT_EQ(slot_first(3, 8), 384u);
}

// Every example in the document is one of those decoded above.
TEST(DocExamples, EveryExampleIsChecked) {
    const char* checked[] = {"ENDPOINT",        "ENDPOINT6",
                             "OPEN_ROOM",       "JOIN_ROOM",
                             "RESUME_PAIR",     "GET_MANIFEST",
                             "WAITING",         "MATCHED",
                             "ERROR",           "PROBE",
                             "PROBE_ERROR",     "MANIFEST",
                             "FRAME_PUNCH",     "FRAME_PUNCH_ANSWER",
                             "FRAME_KEEPALIVE", "FRAME_DATA",
                             "COOKIE",          "TICKET"};
    for (const std::string& name : doc().keys_starting("example ")) {
        bool known = false;
        for (const char* c : checked) known = known || name == c;
        EXPECT_TRUE(known) << "example " << name << " in doc/protocol.md is not checked against the code";
    }
}

}   // namespace
