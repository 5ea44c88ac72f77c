// The ticket encoder and the ticket key file's text.
#include "ticket.h"

#include <cstring>

#include "ed25519/hmac.h"
#include "ed25519/wipe.h"
#include "hex.h"

using namespace zan::ed25519;

// Little-endian stores, a byte at a time.
static void put_le(uint8_t* p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++) p[i] = uint8_t(v >> (8 * i));
}

void ticket_make(uint8_t out[TICKET_LEN], const TicketFields& f, const uint8_t secret[TICKET_SECRET_LEN]) {
    put_le(out + TICKET_AT_KEY_ID, f.key_id, 4);
    put_le(out + TICKET_AT_EXPIRES, f.expires, 8);
    std::memcpy(out + TICKET_AT_PLAYER, f.player_id, PLAYER_ID_LEN);
    // The build goes under the MAC as the request carries it, so a ticket holds for that build alone.
    uint8_t build[12];
    put_le(build, uint32_t(f.build), 4);
    put_le(build + 4, f.build >> 32, 8);
    uint8_t mac[ED_HMAC_LEN];
    ed_hmac_state s;
    ed_hmac_key k;
    ed_hmac_key_init(&k, secret, TICKET_SECRET_LEN);
    ed_hmac_start(&s, k);
    ed_hmac_update(&s, out, TICKET_AT_MAC);
    ed_hmac_update(&s, build, sizeof build);
    ed_hmac_final(&s, mac);
    ed_hmac_key_clear(&k);
    std::memcpy(out + TICKET_AT_MAC, mac, TICKET_MAC_LEN);
    ed_wipe(mac, sizeof mac);
}

void ticket_key_text(char text[TICKET_KEY_FILE_LEN + 1], uint32_t key_id, const uint8_t secret[TICKET_SECRET_LEN]) {
    const uint8_t id[4] = {uint8_t(key_id >> 24), uint8_t(key_id >> 16), uint8_t(key_id >> 8), uint8_t(key_id)};
    hex(id, 4, text);
    text[8] = ' ';
    hex(secret, TICKET_SECRET_LEN, text + 9);
    text[TICKET_KEY_FILE_LEN - 1] = '\n';
    text[TICKET_KEY_FILE_LEN] = '\0';
}

// -1 (all bits set) when any of the n characters at p is an uppercase letter A to F, else 0; without a
// branch on them (the range test as hex.cpp does it).
static int any_upper_digit(const char* p, size_t n) {
    int upper = 0;
    for (size_t i = 0; i < n; i++) {
        const int c = static_cast<unsigned char>(p[i]);
        upper |= (('A' - 1 - c) & (c - 'F' - 1)) >> 8;
    }
    return upper;
}

// Whether the n bytes at p are line ends alone: line feeds, or carriage returns each before one.
static bool only_line_ends(const char* p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (p[i] == '\r' && i + 1 < n && p[i + 1] == '\n') i++;
        else if (p[i] != '\n') return false;
    }
    return true;
}

int ticket_key_parse(const char* text, size_t len, uint32_t* key_id, uint8_t secret[TICKET_SECRET_LEN]) {
    constexpr size_t LINE = TICKET_KEY_FILE_LEN - 1;   // the line without its line feed
    // The shape first, from the file's length and the bytes around the digits, which are no secret.
    if (len < LINE || text[8] != ' ' || !only_line_ends(text + LINE, len - LINE)) return -1;
    char id_text[9];
    std::memcpy(id_text, text, 8);
    id_text[8] = '\0';
    uint8_t id[4];
    if (unhex(id_text, id, 4) != 0 || any_upper_digit(id_text, 8) != 0) return -1;
    const uint32_t v = uint32_t(id[0]) << 24 | uint32_t(id[1]) << 16 | uint32_t(id[2]) << 8 | id[3];
    if (v == 0) return -1;
    // The secret's digits: decoded in constant time, and lowercase as written, checked the same way.
    const int bad = (unhex(text + 9, secret, TICKET_SECRET_LEN) != 0 ? -1 : 0) | any_upper_digit(text + 9, 64);
    if (bad != 0) return -1;
    *key_id = v;
    return 0;
}

int parse_decimal(const char* s, uint64_t max, uint64_t* out) {
    if (*s == '\0') return -1;
    uint64_t v = 0;
    for (const char* p = s; *p; p++) {
        if (*p < '0' || *p > '9') return -1;
        const uint64_t digit = uint64_t(*p - '0');
        if (digit > max || v > (max - digit) / 10) return -1;   // v * 10 + digit would pass max
        v = v * 10 + digit;
    }
    *out = v;
    return 0;
}
