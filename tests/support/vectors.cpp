// A small recursive-descent JSON reader, enough for the test-vector files, and hexadecimal helpers.
#include "vectors.h"

#include <fstream>
#include <sstream>

// Looks only among the string fields: a key that holds an integer gives "" here, just like a
// missing one. Use has() to tell a missing field from an empty string.
std::string TestVector::str(const std::string& key) const {
    auto it = text.find(key);
    return it == text.end() ? std::string() : it->second;
}

// A field written as a string of digits is not converted; it gives fallback.
long long TestVector::num(const std::string& key, long long fallback) const {
    auto it = number.find(key);
    return it == number.end() ? fallback : it->second;
}

namespace {

// A JSON value as far as the vector files need it. Nested objects and arrays are kept so that the
// top level can be read; vectors themselves must be flat.
struct Value {
    // Tells which of the fields below holds the value; the others keep their defaults.
    enum Kind { kNull, kBool, kInt, kString, kArray, kObject } kind = kNull;
    bool boolean = false;
    long long integer = 0;
    std::string string;
    std::vector<Value> items;                             // kArray
    std::vector<std::pair<std::string, Value>> members;   // kObject, in file order
};

// Reads the text once from left to right, with pos_ at the next unread byte. Each reading method
// moves pos_ past what it accepted and returns false on failure, which its callers pass straight
// up, so a Parser is good for one document. It keeps a reference to the text, which must outlive
// it.
class Parser {
public:
    explicit Parser(const std::string& s) : s_(s) {}

    bool document(Value* v) {
        if (!value(v, 0)) return false;
        skip_space();
        // A second value after the first is refused: "{} {}" fails at byte 3.
        if (pos_ != s_.size()) return fail("text after the document");
        return true;
    }

    const std::string& error() const { return error_; }

private:
    // Bounds the recursion of value(), object() and array(), so deeply nested input ends in an
    // error and not in an exhausted stack. The outermost value has depth 0, so depth 32 is still
    // read and 33 is refused.
    static constexpr int kMaxDepth = 32;

    bool fail(const std::string& why) {
        // Only the first reason is kept, with the position at which reading stopped.
        if (error_.empty()) error_ = why + " at byte " + std::to_string(pos_);
        return false;
    }

    void skip_space() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            pos_++;
    }

    bool literal(const char* word) {
        const std::string w(word);
        // compare takes at most the bytes that are left, so a text cut off in the middle of a word
        // is a mismatch and not a read past the end. Letters after the word, as in "truex", are
        // left for the caller to refuse.
        if (s_.compare(pos_, w.size(), w) != 0) return fail("unknown literal");
        pos_ += w.size();
        return true;
    }

    // Picks the reader by the first byte after the white space, without consuming it: the readers
    // of objects, arrays and strings step over their opening byte themselves, and integer() needs
    // to see the sign or first digit.
    bool value(Value* v, int depth) {
        if (depth > kMaxDepth) return fail("nesting too deep");
        skip_space();
        if (pos_ >= s_.size()) return fail("unexpected end");
        const char c = s_[pos_];
        if (c == '{') return object(v, depth);
        if (c == '[') return array(v, depth);
        if (c == '"') {
            v->kind = Value::kString;
            return string(&v->string);
        }
        if (c == 't') {
            v->kind = Value::kBool;
            v->boolean = true;
            return literal("true");
        }
        if (c == 'f') {
            v->kind = Value::kBool;
            v->boolean = false;
            return literal("false");
        }
        if (c == 'n') {
            v->kind = Value::kNull;
            return literal("null");
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            v->kind = Value::kInt;
            return integer(&v->integer);
        }
        return fail(std::string("unexpected character '") + c + "'");
    }

    bool object(Value* v, int depth) {
        v->kind = Value::kObject;
        pos_++;   // '{'
        skip_space();
        // The empty object is handled before the loop, because the loop demands a member each time
        // round. That is also why a comma before the closing brace, as in {"a":1,}, fails with
        // "expected a member name".
        if (pos_ < s_.size() && s_[pos_] == '}') {
            pos_++;
            return true;
        }
        for (;;) {
            skip_space();
            if (pos_ >= s_.size() || s_[pos_] != '"') return fail("expected a member name");
            std::pair<std::string, Value> m;
            if (!string(&m.first)) return false;
            skip_space();
            if (pos_ >= s_.size() || s_[pos_] != ':') return fail("expected ':'");
            pos_++;
            if (!value(&m.second, depth + 1)) return false;
            // Members are appended without a search for the same name, so duplicates all stay, in
            // file order.
            v->members.push_back(std::move(m));
            skip_space();
            if (pos_ < s_.size() && s_[pos_] == ',') {
                pos_++;
                continue;
            }
            if (pos_ < s_.size() && s_[pos_] == '}') {
                pos_++;
                return true;
            }
            return fail("expected ',' or '}'");
        }
    }

    bool array(Value* v, int depth) {
        v->kind = Value::kArray;
        pos_++;   // '['
        skip_space();
        // As in object(), only an array with nothing in it may close here; after a comma value()
        // must find another item, so [1,] is refused at the bracket.
        if (pos_ < s_.size() && s_[pos_] == ']') {
            pos_++;
            return true;
        }
        for (;;) {
            Value item;
            if (!value(&item, depth + 1)) return false;
            v->items.push_back(std::move(item));
            skip_space();
            if (pos_ < s_.size() && s_[pos_] == ',') {
                pos_++;
                continue;
            }
            if (pos_ < s_.size() && s_[pos_] == ']') {
                pos_++;
                return true;
            }
            return fail("expected ',' or ']'");
        }
    }

    // Integers only: the files hold counts such as "repeat", never fractions.
    bool integer(long long* out) {
        bool negative = false;
        if (s_[pos_] == '-') {
            negative = true;
            pos_++;
        }
        // Reached with no digit only after a minus sign, since value() has already seen either a
        // sign or a digit.
        if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') return fail("expected a digit");
        unsigned long long v = 0;
        while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
            // Checks before multiplying, so v never passes 9223372036854775807. With v at
            // 922337203685477580 a further 7 still fits, as (max - 7) / 10 equals v; for an 8 the
            // quotient is one less and the number is refused. The limit is on the digits alone, so
            // it is the same for negative numbers.
            if (v > (9223372036854775807ULL - unsigned(s_[pos_] - '0')) / 10) return fail("integer too large");
            v = v * 10 + unsigned(s_[pos_] - '0');
            pos_++;
        }
        // Without this check 1.5 would be read as 1 and then fail at the point with a less helpful
        // message.
        if (pos_ < s_.size() && (s_[pos_] == '.' || s_[pos_] == 'e' || s_[pos_] == 'E')) {
            return fail("only integers are supported");
        }
        *out = negative ? -static_cast<long long>(v) : static_cast<long long>(v);
        return true;
    }

    // Returns 0 to 15, or -1 for a character that is no hexadecimal digit.
    static int hex_digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool hex4(unsigned* out) {
        if (pos_ + 4 > s_.size()) return fail("short \\u escape");
        unsigned v = 0;
        for (std::size_t i = 0; i < 4; i++) {
            const int d = hex_digit(s_[pos_ + i]);
            if (d < 0) return fail("bad \\u escape");
            v = v << 4 | unsigned(d);
        }
        pos_ += 4;
        *out = v;
        return true;
    }

    // Appends cp as one to four bytes: a lead byte that tells the length, then six bits in each
    // following byte. For 0xe9 the top bits are 3 and the low six 0x29, which gives c3 a9.
    // Surrogates must be ruled out by the caller, as string() does.
    static void put_utf8(std::string* out, unsigned cp) {
        if (cp < 0x80) {
            out->push_back(char(cp));
        } else if (cp < 0x800) {
            out->push_back(char(0xc0 | cp >> 6));
            out->push_back(char(0x80 | (cp & 0x3f)));
        } else if (cp < 0x10000) {
            out->push_back(char(0xe0 | cp >> 12));
            out->push_back(char(0x80 | ((cp >> 6) & 0x3f)));
            out->push_back(char(0x80 | (cp & 0x3f)));
        } else {
            out->push_back(char(0xf0 | cp >> 18));
            out->push_back(char(0x80 | ((cp >> 12) & 0x3f)));
            out->push_back(char(0x80 | ((cp >> 6) & 0x3f)));
            out->push_back(char(0x80 | (cp & 0x3f)));
        }
    }

    // Appends the decoded text to *out, which the callers pass in empty. Bytes from 0x80 up are
    // copied as they are, with no check that they form valid UTF-8.
    bool string(std::string* out) {
        pos_++;   // opening quote
        for (;;) {
            if (pos_ >= s_.size()) return fail("unterminated string");
            const char c = s_[pos_++];
            if (c == '"') return true;
            // The cast matters where char is signed: without it bytes from 0x80 up would be
            // negative and count as control characters.
            if (static_cast<unsigned char>(c) < 0x20) return fail("control character in string");
            if (c != '\\') {
                out->push_back(c);
                continue;
            }
            if (pos_ >= s_.size()) return fail("unterminated escape");
            const char e = s_[pos_++];
            switch (e) {
            case '"':
                out->push_back('"');
                break;
            case '\\':
                out->push_back('\\');
                break;
            case '/':
                out->push_back('/');
                break;
            case 'b':
                out->push_back('\b');
                break;
            case 'f':
                out->push_back('\f');
                break;
            case 'n':
                out->push_back('\n');
                break;
            case 'r':
                out->push_back('\r');
                break;
            case 't':
                out->push_back('\t');
                break;
            case 'u': {
                unsigned cp = 0;
                if (!hex4(&cp)) return false;
                if (cp >= 0xd800 && cp < 0xdc00) {   // high surrogate: a low one must follow
                    unsigned lo = 0;
                    if (s_.compare(pos_, 2, "\\u") != 0) return fail("lone surrogate");
                    pos_ += 2;
                    if (!hex4(&lo)) return false;
                    if (lo < 0xdc00 || lo >= 0xe000) return fail("bad surrogate pair");
                    // Each half carries ten bits above 0x10000: d83d and de00 give 0x10000 +
                    // 0xf400 + 0x200 = 0x1f600.
                    cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
                } else if (cp >= 0xdc00 && cp < 0xe000) {
                    return fail("lone surrogate");
                }
                put_utf8(out, cp);
                break;
            }
            default:
                return fail("unknown escape");
            }
        }
    }

    const std::string& s_;
    std::size_t pos_ = 0;
    std::string error_;
};

}   // namespace

// Works in two steps: Parser builds the whole tree, then the "vectors" array is copied from it
// into flat records. An empty why means that all went well so far, and a failure at either step
// ends in the same place below.
bool parse_vectors(const std::string& json, VectorFile* out, std::string* error) {
    Parser parser(json);
    Value doc;
    std::string why;
    *out = VectorFile();
    if (!parser.document(&doc)) {
        why = parser.error();
    } else if (doc.kind != Value::kObject) {
        why = "the document is not an object";
    } else {
        // Points into doc, which stays unchanged while it is used. If a name is repeated, the last
        // "vectors" member counts, even when an earlier one was an array.
        const Value* vectors = nullptr;
        for (const auto& m : doc.members) {
            if (m.first == "about" && m.second.kind == Value::kString) out->about = m.second.string;
            if (m.first == "vectors") vectors = &m.second;
        }
        if (vectors == nullptr || vectors->kind != Value::kArray) {
            why = "no \"vectors\" array";
        } else {
            for (std::size_t i = 0; i < vectors->items.size() && why.empty(); i++) {
                const Value& item = vectors->items[i];
                if (item.kind != Value::kObject) {
                    why = "vector " + std::to_string(i) + " is not an object";
                    break;
                }
                TestVector tv;
                for (const auto& m : item.members) {
                    if (m.second.kind == Value::kString) {
                        // Within one map a repeated field takes its last value. The same name once
                        // as a string and once as an integer lands in both maps.
                        tv.text[m.first] = m.second.string;
                    } else if (m.second.kind == Value::kInt) {
                        tv.number[m.first] = m.second.integer;
                    } else {
                        why =
                            "vector " + std::to_string(i) + ": field \"" + m.first + "\" is neither string nor integer";
                        // Leaves only the loop over the fields; the outer loop then ends because
                        // why is no longer empty.
                        break;
                    }
                }
                // After a bad field this still adds the incomplete vector, which the reset of *out
                // below throws away.
                out->vectors.push_back(std::move(tv));
            }
        }
    }
    // On failure the caller gets an empty file, never the vectors read before the bad one. error
    // may be null when the reason is not wanted.
    if (!why.empty()) {
        *out = VectorFile();
        if (error != nullptr) *error = why;
        return false;
    }
    return true;
}

bool load_vectors(const std::string& path, VectorFile* out, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    // *out is left as it was when the file cannot be opened, whereas a parse failure empties it.
    if (!in) {
        if (error != nullptr) *error = "cannot open " + path;
        return false;
    }
    std::ostringstream text;
    // An empty file gives an empty text, which the parser refuses with "unexpected end".
    text << in.rdbuf();
    std::string why;
    // The reason is collected locally, so the path can be put before it.
    if (!parse_vectors(text.str(), out, &why)) {
        if (error != nullptr) *error = path + ": " + why;
        return false;
    }
    return true;
}

std::string testdata_path(const std::string& name) {
#ifdef ZAN_TESTDATA_DIR
    return std::string(ZAN_TESTDATA_DIR) + "/" + name;
#else
    // Without the macro the name is taken relative to the current folder.
    return name;
#endif
}

bool hex_to_bytes(const std::string& hex, Bytes* out) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // Two digits make one byte, so an odd count is refused. Empty text is valid and gives no
    // bytes.
    if (hex.size() % 2 != 0) return false;
    Bytes b(hex.size() / 2);
    for (std::size_t i = 0; i < b.size(); i++) {
        const int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        // The first digit is the high half: "a7" gives 10 << 4 | 7 = 0xa7. The result is gathered
        // in b, so *out keeps its old content when a later digit is bad.
        b[i] = std::uint8_t(hi << 4 | lo);
    }
    *out = std::move(b);
    return true;
}

// An empty result stands for bad text as well as for empty text; where that difference matters,
// call hex_to_bytes.
Bytes from_hex(const std::string& hex) {
    Bytes b;
    if (!hex_to_bytes(hex, &b)) b.clear();
    return b;
}

std::string to_hex(const std::uint8_t* p, std::size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    // The size is fixed up front, two digits for each byte, so small values keep their leading
    // zero: 0x0f becomes "0f". With n zero, p is not read.
    std::string s(2 * n, '0');
    for (std::size_t i = 0; i < n; i++) {
        s[2 * i] = kDigits[p[i] >> 4];
        s[2 * i + 1] = kDigits[p[i] & 15];
    }
    return s;
}
