// The client's state machine: matchmaking requests and their repetition, the punch handshake, the
// choice between a direct path and the relay, keepalives, silence, the manifest fetch and the probe.
// It does no input or output of its own: datagrams come in through session_datagram, leave through
// the Transport's send, and every step runs at the time stamp its caller gives (milliseconds).
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame_tag.h"
#include "framing.h"
#include "platform/sys.h"
#include "protocol/protocol.h"
#include "route.h"
#include "zan_client.h"

namespace zan::client {

// How the session reaches the world: sending datagrams and drawing random bytes. The library wires
// them to the socket and the system's source; tests to a recorder and a script.
struct Transport {
    void* ctx;
    int (*send)(void* ctx, const NetAddr& to, const uint8_t* data, int n);   // n, or -1
    int (*random)(void* ctx, void* out, size_t n);                           // 0, or -1
};

// The validated settings: the times of zan_config in milliseconds, none of them 0.
struct SessionConfig {
    uint32_t build_lo;
    uint64_t build_hi;
    char player_name[zan::protocol::NAME_LEN];   // NUL-filled
    uint32_t force_relay;
    uint32_t relay_after_ms;
    uint32_t gone_after_ms;
    uint32_t repeat_ms;
    uint32_t keepalive_ms;
    uint32_t direct_silent_ms;
    uint32_t pair_refresh_ms;
    uint32_t answer_ms;          // a request that the server leaves unanswered this long has failed
    uint32_t direct_retry_ms;    // on the relay, a round of punches this often, to find a direct path
    uint32_t first_repeat_ms;    // the first repeat of an unanswered request (FIRST_REPEAT_MS)
    uint32_t punch_ms;           // the rounds of punches while connecting (PUNCH_INTERVAL_MS)
    uint32_t busy_first_ms;      // the first wait after ERR_FULL (FULL_BACKOFF_FIRST_MS), doubling ...
    uint32_t busy_most_ms;       // ... up to this (FULL_BACKOFF_MAX_MS)
    uint32_t server_silent_ms;   // the pair's ask unanswered this long: the server is lost
    uint32_t lost_grace_ms;      // on the relay with the server lost, the partner's extra silence
};

// Sets the times of cfg to the kit's defaults (ZAN_DEFAULT_*_MS), as zan_config_init does for the
// C interface's record; the build, the name and force_relay are left as they are.
void session_default_times(SessionConfig* cfg);

// The defaults of the times that zan_config does not hold (zan_set_time sets them). The schedule of a
// request that is repeated until answered: the first repeat after FIRST_REPEAT_MS, each next one after
// twice as long, up to the configured repeat time.
constexpr uint32_t FIRST_REPEAT_MS = 250;
constexpr uint32_t PUNCH_INTERVAL_MS = 100;
constexpr uint32_t FULL_BACKOFF_FIRST_MS = 1000, FULL_BACKOFF_MAX_MS = 16000;   // after ERR_FULL
// On the relay before the key is agreed, a PUNCH through the server this often (an older partner,
// which never answers one, costs the relay a few bytes a second).
constexpr uint32_t RELAY_HANDSHAKE_MS = 1000;
// A side that has just taken a direct path does not follow its partner back onto the relay for this
// long: the partner's relayed frames sent before its own handshake completed are still on their way.
constexpr uint32_t FOLLOW_GRACE_MS = 1000;
constexpr uint32_t RTT_MOST_MS = 60000;   // a longer round trip is taken for a clock's jump, not a sample
constexpr uint32_t LOSS_WINDOW = 1024;    // loss is estimated over about the last this many frames
// A request type that the server does not know: from a paired game it only renews the pair and
// brings MATCHED again, and once the pair is over it brings ERROR "unknown request" and changes
// nothing, where a repeated OPEN_ROOM or QUICK_MATCH would open a room or queue again.
constexpr uint8_t KEEP_PAIR = 0;
constexpr int EVENT_QUEUE = 64;   // the queue's size unless the game chose another
constexpr int EVENT_QUEUE_LEAST = 16, EVENT_QUEUE_MOST = 65536;
constexpr int EVENT_RESERVE = 8;   // slots that game datagrams may not take, kept for state events
constexpr int EARLY_KEPT = 8;      // game datagrams kept that came before this side's handshake

enum class Stage : uint8_t { idle, matching, connecting, direct, relay };

// How the server holds the pair, as its answers to the reminders show it. A server that restarts
// forgets its pairs; then both games ask for theirs again (RESUME_PAIR) while their path carries on.
struct ServerHold {
    bool asking;                               // a reminder or RESUME_PAIR is out and unanswered
    bool answered;                             // the server has answered since the ask began (WAITING for RESUME_PAIR)
    uint64_t asked_since;                      // when the unanswered asking began
    uint64_t ask_at;                           // when the ask is sent (again)
    uint32_t unanswered;                       // asks sent since the last answer
    uint64_t answered_at;                      // the server's last MATCHED for the pair
    bool lost;                                 // SERVER_LOST told, SERVER_BACK not yet
    bool resuming;                             // the server forgot the pair: RESUME_PAIR with a new token
    bool unheld;                               // the server cannot take the pair back: no relay, no more asks
    bool ticket_told;                          // the game was told that RESUME_PAIR's ticket was refused
    char room_code[zan::protocol::CODE_LEN];   // MATCHED's, all 8 bytes, for RESUME_PAIR
};

// The pairing's request while the game waits for a partner.
struct Matching {
    uint8_t kind;                              // OPEN_ROOM, JOIN_ROOM or QUICK_MATCH
    char join_code[zan::protocol::CODE_LEN];   // JOIN_ROOM's code as given
    uint32_t token;                            // this pairing's token, drawn afresh for each
    uint64_t request_at;                       // when the request is sent next
    uint32_t unanswered;                       // requests sent since the last reply
    bool answered;                             // a reply came for this pairing
    uint32_t backoff_ms;                       // the wait after the next ERR_FULL
    char wait_code[zan::protocol::CODE_LEN];   // the last WAITING's code and position, so that only changes are told
    uint32_t wait_position;
    bool pending;             // a request has gone out since the last reply ...
    uint64_t pending_since;   // ... the first of them at this time
};

// A loss estimate from counts of frames sent and received, reported now and then.
struct LossEstimate {
    bool base_ok;   // base_high and base_count hold an earlier report
    uint32_t base_high, base_count;
    uint64_t frames;   // frames the estimate has seen, up to LOSS_WINDOW counting
    uint32_t ppm;      // frames lost, per million
};

// What the pair's frames did, by path: zan_stats' counters.
struct PathCounters {
    uint64_t sent, sent_bytes, received, received_bytes;
};

// The pair, from MATCHED on.
struct PairView {
    uint32_t session;
    uint8_t side;
    bool relay_ok;          // the server relays for this pair
    NetAddr candidate[2];   // the partner's public and local endpoints, where usable
    int candidates;
    uint64_t nonce;        // this side's handshake nonce, drawn when the pairing starts
    uint64_t peer_nonce;   // the partner's, 0 until heard
    bool confirmed;        // a PUNCH came back with this side's nonce ...
    NetAddr direct;        // ... from this address: the direct path
    uint64_t matched_at;
    uint64_t punch_at;          // the next round of punches
    uint64_t heard_at;          // the partner last heard on any path
    uint64_t heard_direct_at;   // the partner last heard on the direct path
    uint64_t sent_at;           // the last frame sent on the path in use
    uint64_t direct_since;      // when the direct path was last taken
    uint64_t refresh_at;        // the next reminder of the pair to the server

    // Tags. agreed: a PUNCH that echoed this side's nonce (or a tagged frame that verified) has given
    // the partner's nonce, key_nonce, and its word on tags; tags: both sides tag from then on.
    bool agreed;
    bool tags;
    bool peer_agreed;   // the partner holds the key too (its confirmed punch, or a tag that verified)
    uint64_t key_nonce;
    FrameKey key;
    uint64_t relay_punch_at;   // the next PUNCH through the relay while not agreed
    uint32_t tx_seq;           // the next tagged frame's sequence number
    uint64_t keepalive_at;     // the last keepalive sent (a tagging pair sends one this often, always)
    // What tagged frames from the partner told.
    uint32_t rx_count, rx_high;   // tagged frames received; the highest sequence number, plus 1
    bool relay_seq_ok;            // relay_seq holds the sequence number of the last relayed frame
    uint32_t relay_seq;
    bool peer_time_ok;   // peer_time, from the partner's last TKEEPALIVE, is to be echoed
    uint32_t peer_time;
    uint64_t peer_time_at;   // when it came
    uint32_t rtt_ms, rtt_last_ms, rtt_samples;
    LossEstimate loss_in, loss_out;
    PathCounters direct_count, relay_count;
    uint64_t relay_lost, forged;
    ServerHold hold;
};

// A request repeated until the server answers it, or until the answer time has passed: the manifest
// fetch and the probe.
struct Repeated {
    bool busy;
    uint32_t token;
    uint64_t at;   // when it is sent next
    uint32_t unanswered;
    uint64_t started;   // when it was asked for
};

struct Session {
    SessionConfig cfg;
    Transport tx;
    NetAddr server;                     // where requests go and relayed frames come from: the instance of the
                                        // pairing (route.h), the configured server without a directory
    NetAddr bootstrap;                  // the configured server: the manifest fetch and the probe go there
    Router route;                       // the fleet's directory and the pairing's instance
    zan::protocol::Endpoint local_ep;   // this game's own view of its address, sent in every request
    NetAddr public_addr;                // this game as the server sees it (WAITING); family 0 before
    uint64_t last_now;                  // the latest time stamp seen; earlier ones count as this
    Stage stage;
    Matching m;
    PairView p;
    uint8_t cookie[zan::protocol::COOKIE_BYTES];   // the server's last address cookie, sent in
                                                   // every request; zeros: none asked for
    uint8_t ticket[zan::protocol::TICKET_LEN];     // the studio ticket the game set, sent in every
                                                   // OPEN_ROOM, JOIN_ROOM, QUICK_MATCH and RESUME_PAIR;
                                                   // zeros: none

    Repeated manifest;
    uint8_t manifest_key[32];
    bool manifest_ok;   // manifest_body holds a verified body
    uint8_t manifest_body[zan::protocol::MANIFEST_MAX];
    int manifest_len;
    char manifest_why[64];   // why the last MANIFEST of this fetch was not good; "" when none came
    Repeated probe;

    // Events, oldest first, in a ring of event_cap: own_events, or a larger buffer of the game's choice.
    zan_event own_events[EVENT_QUEUE];
    zan_event* events;
    int event_cap;
    int event_head;
    int event_count;
    uint64_t events_lost;

    // The game's log, or none (log null): lines of level log_level and below.
    void (*log)(void* ctx, int32_t level, const char* line);
    void* log_ctx;
    int32_t log_level;

    // Game datagrams that came straight from one of the partner's endpoints before this side's own
    // handshake had completed there (a partner whose kit does not tag): handed out once it completes
    // from the same address.
    struct Early {
        NetAddr from;
        int len;
        uint8_t data[FRAME_PAYLOAD_MAX];
    } early[EARLY_KEPT];
    int early_count;

    // Tagged frames that came before this side held the pair's key (the partner agreed first and
    // already sends): checked once the key is agreed, and counted as forged only if they fail then.
    struct Unverified {
        NetAddr from;
        bool relayed;
        int len;
        uint8_t data[FRAME_MAX];
    } unverified[EARLY_KEPT];
    int unverified_count;
};

// Sets up a cleared session. local_ep is the address this game reports to its partner.
void session_init(Session* s, const SessionConfig& cfg, const Transport& tx, const NetAddr& server,
                  const NetAddr& local);

// Events into the game's buffer of cap slots (EVENT_QUEUE_LEAST to EVENT_QUEUE_MOST), which outlives
// the session, instead of the session's own EVENT_QUEUE. Only while no event is queued.
void session_use_events(Session* s, zan_event* buf, int cap);

// Starts a pairing: OPEN_ROOM, JOIN_ROOM (code: 1 to 7 characters) or QUICK_MATCH. The first request
// leaves at once. ZAN_OK, ZAN_E_STATE unless idle, ZAN_E_RANDOM.
int session_start(Session* s, uint8_t kind, const char* code, uint64_t now);

// The studio ticket for the requests sent from now on: the TICKET_LEN bytes at bytes, or none (null).
// The kit does not look inside it; the server checks it.
void session_set_ticket(Session* s, const uint8_t* bytes);

// Ends every request under way: the pairing (BYE to a partner, LEAVE to the server; idle), the
// manifest fetch and the probe, without an event. ZAN_OK, or ZAN_E_STATE when none was under way.
int session_cancel(Session* s, uint64_t now);

// Starts the manifest fetch, or the probe. ZAN_OK, ZAN_E_STATE while one is under way, ZAN_E_RANDOM.
int session_fetch_manifest(Session* s, const uint8_t public_key[32], uint64_t now);
int session_probe(Session* s, uint64_t now);

// One received datagram of n bytes from `from`.
void session_datagram(Session* s, const NetAddr& from, const uint8_t* d, int n, uint64_t now);

// Runs every timer that is due at now.
void session_tick(Session* s, uint64_t now);

// A game datagram to the partner on the path in use. ZAN_OK, ZAN_E_STATE, ZAN_E_TOO_LONG, ZAN_E_NETWORK.
int session_send(Session* s, const uint8_t* data, uint32_t n, uint64_t now);

// The oldest event into *ev: 1, or 0 when there is none.
int session_next_event(Session* s, zan_event* ev);

// ZAN_STATE_ of the session.
int session_state(const Session* s);

// The pairing's figures, into a whole zan_stats record (size aside).
void session_stats(const Session* s, zan_statistics* st);

}   // namespace zan::client
