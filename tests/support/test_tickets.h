// Studio tickets for the tests, made as a game's backend makes them: the fields laid out by
// protocol/ and the MAC from the project's HMAC-SHA-512 (the doc test checks the same against
// OpenSSL's). Header-only; whoever includes it links zan_ed25519 and zan_protocol.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ed25519/hmac.h"
#include "protocol/protocol.h"

struct TestKey {
    uint32_t id;
    uint8_t secret[32];
};

// A key whose secret is 32 bytes counting up from `first`.
inline TestKey test_key(uint32_t id, uint8_t first) {
    TestKey k{id, {}};
    for (int i = 0; i < 32; i++) k.secret[i] = uint8_t(first + i);
    return k;
}

// The 52 bytes of a ticket of key k for the player (up to 24 bytes, NUL-padded), the build and the
// expiry (Unix seconds).
inline std::vector<uint8_t> make_ticket(const TestKey& k, const std::string& player, uint32_t build_lo,
                                        uint64_t build_hi, uint64_t expires) {
    using namespace zan::protocol;
    Ticket t{};
    t.key_id = k.id;
    t.expires = expires;
    std::memcpy(t.player_id, player.data(), player.size() < size_t(PLAYER_ID_LEN) ? player.size() : PLAYER_ID_LEN);
    uint8_t bytes[TICKET_LEN];
    build_ticket(bytes, t);   // the MAC's bytes zero so far: it covers only what comes before them
    uint8_t input[TICKET_MAC_INPUT_LEN];
    ticket_mac_input(input, bytes, build_lo, build_hi);
    uint8_t mac[zan::ed25519::ED_HMAC_LEN];
    zan::ed25519::ed_hmac_sha512(mac, k.secret, sizeof k.secret, input, sizeof input);
    std::memcpy(bytes + TICKET_AT_MAC, mac, TICKET_MAC_LEN);
    return std::vector<uint8_t>(bytes, bytes + TICKET_LEN);
}

// The text of a key file for k, as zan-sign ticket-key writes it.
inline std::string key_file_text(const TestKey& k) {
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (int i = 7; i >= 0; i--) s += hex[(k.id >> (4 * i)) & 15];
    s += ' ';
    for (uint8_t b : k.secret) {
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    return s + "\n";
}
