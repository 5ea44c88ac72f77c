// What the server's unit tests, the fuzz drivers and their replay tests build again and again:
// socket addresses of each family, requests and raw messages in the protocol's layout, and small
// readers of what the fake platform recorded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "datagram.h"
#include "fake_sys.h"
#include "protocol/protocol.h"
#include "server.h"
#include "tables.h"

using Bytes = std::vector<uint8_t>;

struct Build {
    uint32_t lo;
    uint64_t hi;
};

// A numeric IPv4 or IPv6 address and port as recvfrom would give it (scope and flow for IPv6).
PeerAddress v4(const char* ip, uint16_t port);
PeerAddress v6(const char* ip, uint16_t port, uint32_t scope = 0, uint32_t flow = 0);

inline const sockaddr* sa(const PeerAddress& p) { return reinterpret_cast<const sockaddr*>(&p.addr); }

// The record of n bytes at data from `from`, as the loop makes it for a datagram received at fake_now.
Datagram received(const uint8_t* data, int n, const PeerAddress& from);

// handle_request and relay_datagram of n bytes at data from `from`, handed over in that record.
void handle_request(const uint8_t* data, int n, const PeerAddress& from);
void relay_datagram(const uint8_t* data, int n, const PeerAddress& from);

// pair_take of the two addresses at fake_now, each side's source found from its address.
Pair* pair_take(const PeerAddress& side0, const PeerAddress& side1);

// What a request carries besides its type and token; the defaults are a plain game's.
struct RequestFields {
    Build build = {77, 0x7777};
    std::string code;              // room_code field, up to 8 bytes as given
    std::string name = "tester";   // player_name field, up to 32 bytes as given
    zan::protocol::Endpoint local_ep = {};
    std::vector<uint8_t> ticket;            // the studio ticket's 52 bytes; empty: none (zeros)
    int len = zan::protocol::REQUEST_LEN;   // cut or padded (with zeros) to this length
};

// A request of type 1 to 4 (or another type) in the protocol's layout.
Bytes request_bytes(uint8_t type, uint32_t token, const RequestFields& f = {});

// A datagram of len bytes: the magic (or "ZQRQ"), type, version, token when it fits, the rest zero.
Bytes message_bytes(uint8_t type, uint8_t version, uint32_t token, int len, bool other_magic = false);

// The NUL-terminated text of a fixed-width field at offset `at`.
std::string text_at(const Bytes& b, size_t at, size_t width);

// 1 when the recorded send went to this peer (by peer_eq).
bool sent_to(const FakeSend& s, const PeerAddress& who);
