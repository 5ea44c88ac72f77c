/* zan_client.h: the game's side of zan, as a C interface.
 *
 * One handle per copy of the game. It owns one UDP socket, used for matchmaking with zan-server, for
 * punching a direct path to the partner, for the relay through the server when no direct path works,
 * and for the game's own datagrams. Everything is single-threaded and non-blocking: the game calls
 * zan_poll once a frame with its current time, then reads events with zan_next_event until there are
 * none. No call blocks except zan_create (which may resolve a host name; zan_create_with with an
 * address from zan_resolve does not), zan_resolve and zan_wait (which waits only as long as it is
 * told). All memory is taken in zan_create and given back in zan_destroy.
 *
 * Time: every call that may send or time something out takes now_ms, milliseconds of any monotonic
 * clock the game likes (zan_now_ms is one). The handle never reads a clock itself, so a test can run
 * a whole session at the times it chooses. A now_ms smaller than an earlier one counts as the earlier.
 *
 * Results: functions that can fail return ZAN_OK (0) or one of the negative ZAN_E_ codes below;
 * zan_result_text names them. Nothing throws; no C++ exception ever crosses this interface. A null
 * handle is refused with ZAN_E_ARGUMENT (or ignored where the function returns nothing).
 *
 * Delivery: a game datagram is delivered at most once in the common case, but like any UDP datagram
 * it may be lost, arrive out of order, or (rarely, from the network) twice; the kit adds no
 * retransmission and no ordering. The largest is ZAN_MAX_TAGGED_PAYLOAD (1387 bytes) when the pair's
 * frames carry tags (zan_stats), ZAN_MAX_PAYLOAD (1399) with a partner whose kit does not tag; a game
 * that keeps to 1387 never meets the difference. Through the relay, the server forwards each game's
 * frames within its --relay-rate (65536 bytes a second per game by default, each frame counted whole
 * with the kit's 13 bytes of framing and tag; a burst of one second's worth passes at once); beyond
 * it the server drops frames without a word, which shows as loss (zan_stats' loss_out_permille).
 *
 * Tags: once both sides have said so in their handshake, every frame carries a tag (HMAC-SHA512 keyed
 * from both handshake nonces, which never pass an off-path host), and only frames whose tag verifies
 * count. This keeps a third host that forges the partner's or the server's source address from
 * injecting datagrams, keeping a dead path alive, or moving a live one to the relay. It does not
 * protect against a host on the path that saw the handshake, nor against loss; and nothing is
 * encrypted: anyone on the path, the server included, can read the datagrams. With a partner whose
 * kit does not tag, frames go untagged both ways (zan_stats' tagged is 0).
 *
 * Threads: a handle may be used from one thread at a time (calls on it need no lock of the kit's, but
 * two threads must not call on it at once); different handles may be used from different threads.
 * zan_create copies what cfg points to (server, player_name): the game may free it afterwards.
 *
 * A session, from the game's side:
 *   zan_config_init(&cfg); cfg.server = "play.example.org:7100"; cfg.build_lo = 42;
 *   zan_create(&cfg, &c);
 *   zan_quick_match(c, now);              (or zan_open_room / zan_join_room)
 *   each frame: zan_poll(c, now); while (zan_next_event(c, &ev) == 1) { ... }
 *   on ZAN_EVENT_CONNECTED: zan_send(c, bytes, n, now) as often as the game likes
 *   zan_destroy(c, now);                  (tells the partner and the server that this game left)
 */
#ifndef ZAN_CLIENT_H
#define ZAN_CLIENT_H

#include <stddef.h>
#include <stdint.h>

/* A Windows program that links libzan_client.dll defines ZAN_CLIENT_SHARED (CMake's zan_client_shared
 * does it for its users); the DLL's exports are listed in client/zan_client.def. */
#if defined(_WIN32)
#if defined(ZAN_CLIENT_SHARED)
#define ZAN_API __declspec(dllimport)
#else
#define ZAN_API
#endif
#elif defined(__GNUC__)
#define ZAN_API __attribute__((visibility("default")))
#else
#define ZAN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Results. */
#define ZAN_OK         0
#define ZAN_E_ARGUMENT (-1) /* a null pointer, or a value out of its range */
#define ZAN_E_STATE    (-2) /* not possible in the handle's present state (see zan_state) */
#define ZAN_E_SMALL    (-3) /* the caller's buffer is too small; nothing was written to it */
#define ZAN_E_TOO_LONG (-4) /* a game datagram longer than ZAN_MAX_PAYLOAD (ZAN_MAX_TAGGED_PAYLOAD) */
#define ZAN_E_RESOLVE  (-5) /* the server's HOST:PORT does not resolve, or is malformed */
#define ZAN_E_NETWORK  (-6) /* the socket could not be made or used */
#define ZAN_E_MEMORY   (-7) /* no memory for the handle */
#define ZAN_E_RANDOM   (-8) /* the system's random source failed */

/* The largest game datagram zan_send takes and a ZAN_EVENT_DATAGRAM carries, in bytes; on a pair whose
 * frames carry tags (zan_stats' tagged), zan_send takes at most ZAN_MAX_TAGGED_PAYLOAD. */
#define ZAN_MAX_PAYLOAD        1399
#define ZAN_MAX_TAGGED_PAYLOAD 1387
/* The largest manifest body zan_manifest hands out, in bytes. */
#define ZAN_MAX_MANIFEST 1218

/* Default times, in milliseconds (zan_config_init sets them). */
#define ZAN_DEFAULT_RELAY_AFTER_MS   3000  /* no direct path by then: use the relay */
#define ZAN_DEFAULT_GONE_AFTER_MS    5000  /* the partner silent this long is gone */
#define ZAN_DEFAULT_REPEAT_MS        500   /* a waiting game repeats its request this often */
#define ZAN_DEFAULT_KEEPALIVE_MS     500   /* an idle path carries a keepalive this often */
#define ZAN_DEFAULT_DIRECT_SILENT_MS 1500  /* a direct path silent this long gives way to the relay */
#define ZAN_DEFAULT_PAIR_REFRESH_MS  5000  /* a paired game reminds the server of its pair this often */
#define ZAN_DEFAULT_ANSWER_MS        10000 /* a request the server leaves unanswered this long has failed */
#define ZAN_DEFAULT_DIRECT_RETRY_MS  2000  /* on the relay, a round of punches this often */

/* What zan_state reports. */
#define ZAN_STATE_IDLE       0 /* nothing asked yet, or the last pairing ended (refused, cancelled, gone) */
#define ZAN_STATE_MATCHING   1 /* a room, join or quick match is being asked for or waited on */
#define ZAN_STATE_CONNECTING 2 /* paired; looking for a path to the partner */
#define ZAN_STATE_DIRECT     3 /* connected straight to the partner */
#define ZAN_STATE_RELAY      4 /* connected through the server's relay */

/* Event types. */
#define ZAN_EVENT_WAITING 1 /* the server holds the request: room_code (a room) or position (a queue) */
#define ZAN_EVENT_BUSY    2 /* the server is full (code 4, text); the request is repeated later */
#define ZAN_EVENT_REFUSED 3 /* the server refused the request: code and text are the server's */
#define ZAN_EVENT_MATCHED 4 /* paired: text is the partner's name, side and relay as the server said */
#define ZAN_EVENT_CONNECTED \
    5                             /* a path to the partner: path; for a direct path text is its address.
                                     It comes again whenever the path changes: to the relay when the
                                     direct path falls silent or the partner moved there, and back to a
                                     direct path when a later round of punches completes its handshake */
#define ZAN_EVENT_DATAGRAM     6  /* a game datagram from the partner: size bytes in data */
#define ZAN_EVENT_GONE         7  /* the partner is gone: code is one of ZAN_GONE_ */
#define ZAN_EVENT_MANIFEST     8  /* the manifest verified: size is its body's length (zan_manifest) */
#define ZAN_EVENT_MANIFEST_BAD 9  /* no good manifest: code 0 and a text, or the server's code and text */
#define ZAN_EVENT_SERVER_UP    10 /* the server answered zan_probe */
#define ZAN_EVENT_NO_ANSWER \
    11 /* the server left a request unanswered for the answer time: code is
                                     the request, one of ZAN_ASKED_ (see zan_set_time) */

/* The requests of ZAN_EVENT_NO_ANSWER. */
#define ZAN_ASKED_PAIRING  1 /* a room, join or quick match: waiting ends, the handle is idle */
#define ZAN_ASKED_MANIFEST 2 /* the manifest fetch */
#define ZAN_ASKED_PROBE    3 /* the probe: the server is down, or does not reach this game */

#define ZAN_EVENT_SERVER_LOST 12 /* paired: the server went silent or forgot the pair; code is one of ZAN_LOST_ */
#define ZAN_EVENT_SERVER_BACK 13 /* the server holds the pair again (after ZAN_EVENT_SERVER_LOST) */
/* A server that stops or restarts forgets its pairs; the games do not have to. After SERVER_LOST the
 * pairing goes on: a direct path carries on as it was, whatever the server says, and the kit asks the
 * server to take the pair back (both games do, with what MATCHED gave them), so that the relay works
 * again once it answers; SERVER_BACK says it did. On the relay nothing passes between the two events;
 * there the partner's silence becomes ZAN_EVENT_GONE only the lost server's grace later than
 * gone_after_ms (ZAN_TIME_SERVER_LOST_GRACE, default ZAN_SERVER_LOST_GRACE_MS), and a server that
 * cannot take the pair back (one older than this request) ends a relayed pair with GONE
 * (ZAN_GONE_ENDED), as every server restart did before. A game built against an older zan_client.h
 * gets these two event types as numbers it does not know and should skip them; it no longer sees a
 * restart end a direct pair. */
#define ZAN_SERVER_LOST_GRACE_MS 10000 /* the default of ZAN_TIME_SERVER_LOST_GRACE */

/* Paths of ZAN_EVENT_CONNECTED. */
#define ZAN_PATH_DIRECT 1
#define ZAN_PATH_RELAY  2

/* Reasons of ZAN_EVENT_GONE. */
#define ZAN_GONE_SILENT  1 /* nothing heard from the partner for gone_after_ms */
#define ZAN_GONE_LEFT    2 /* the partner said it was leaving */
#define ZAN_GONE_ENDED   3 /* on the relay: the server no longer holds the pair and cannot take it back */
#define ZAN_GONE_NO_PATH 4 /* no direct path, and the server relays nothing */

/* Reasons of ZAN_EVENT_SERVER_LOST. */
#define ZAN_LOST_SILENT      1    /* the pair's reminder went unanswered for ZAN_TIME_SERVER_SILENT */
#define ZAN_LOST_FORGOT      2    /* the server answered that it holds no such pair (it restarted, say) */
#define ZAN_SERVER_SILENT_MS 2000 /* the default of ZAN_TIME_SERVER_SILENT */

/* The server's error codes, as ZAN_EVENT_REFUSED, ZAN_EVENT_BUSY and ZAN_EVENT_MANIFEST_BAD carry them. */
#define ZAN_ERR_NO_ROOM     1 /* no room has that code */
#define ZAN_ERR_OTHER_BUILD 3 /* the room's game is another build */
#define ZAN_ERR_FULL        4 /* the server is full */
#define ZAN_ERR_BAD_REQUEST 5 /* another protocol version, or a request the server does not know */
#define ZAN_ERR_NO_MANIFEST 6 /* the server has no update manifest */
#define ZAN_ERR_TICKET      7 /* no valid studio ticket for this build and time (zan_set_ticket) */

typedef struct zan_client zan_client; /* opaque */

/* What zan_create needs. Start from zan_config_init, then set at least server. */
typedef struct zan_config {
    const char* server;      /* "host:port", "a.b.c.d:port" or "[v6]:port"; copied by zan_create */
    const char* player_name; /* shown to the partner; at most 31 bytes are sent; NULL: none */
    uint32_t build_lo;       /* the game's build: two games meet only when both parts are equal */
    uint64_t build_hi;
    uint32_t force_relay;      /* 1: skip the direct attempt and use the relay at once */
    uint32_t relay_after_ms;   /* no direct path within this time after pairing: use the relay */
    uint32_t gone_after_ms;    /* the partner silent this long (on every path) is gone */
    uint32_t repeat_ms;        /* a waiting game's request is repeated this often (at most 9000) */
    uint32_t keepalive_ms;     /* a path idle this long carries a keepalive */
    uint32_t direct_silent_ms; /* a direct path silent this long gives way to the relay */
    uint32_t pair_refresh_ms;  /* while paired, the server is reminded of the pair this often */
    uint16_t local_port;       /* the UDP port to bind; 0: any free port */
    uint16_t reserved;         /* 0 */
} zan_config;

/* One event. Fields that an event type does not name are zero. */
typedef struct zan_event {
    int32_t type;                  /* ZAN_EVENT_ */
    int32_t code;                  /* REFUSED, BUSY, MANIFEST_BAD: the server's code; GONE: ZAN_GONE_ */
    int32_t path;                  /* CONNECTED: ZAN_PATH_ */
    int32_t side;                  /* MATCHED: 0 when this game waited, 1 when it completed the pair */
    int32_t relay;                 /* MATCHED: 1 when the server relays for this pair */
    uint32_t position;             /* WAITING: 1 for a room; a quick match's place in the queue */
    char room_code[8];             /* WAITING, MATCHED: the room's code, NUL-terminated; "" for quick match */
    char text[64];                 /* REFUSED, BUSY, MANIFEST_BAD: a reason; MATCHED: the partner's name;
                                    CONNECTED (direct): the partner's address, "a.b.c.d:port" or "[v6]:port" */
    uint32_t size;                 /* DATAGRAM: bytes in data; MANIFEST: the body's length */
    uint8_t data[ZAN_MAX_PAYLOAD]; /* DATAGRAM: the datagram; bytes past size are left as they were */
} zan_event;

/* What zan_stats reports. Counters belong to the present or last pairing and start at 0 with each
 * new one. The caller sets size to sizeof(zan_statistics) of the header it was built with; zan_stats
 * writes the fields that lie within that size, so that the record can grow without breaking a game
 * built on an earlier header. */
typedef struct zan_statistics {
    uint32_t size;              /* set by the caller: sizeof(zan_statistics) */
    int32_t path;               /* ZAN_PATH_DIRECT or ZAN_PATH_RELAY while connected, else 0 */
    uint32_t tagged;            /* 1: both sides tag their frames and only frames whose tag verifies
                                    count; 0: the partner's kit does not tag (or the handshake that
                                    agrees on it has not completed yet) */
    uint32_t rtt_ms;            /* the round trip to the partner, smoothed; 0 before the first sample.
                                    Frames are timed when zan_poll takes them, so a sample also holds
                                    the time a frame waited in the socket on either side: poll often
                                    (or wait on zan_socket) for a sharp figure */
    uint32_t rtt_last_ms;       /* the last sample */
    uint32_t rtt_samples;       /* samples so far (only a tagging partner echoes time stamps) */
    uint32_t loss_in_permille;  /* estimate of the partner's frames lost on the way here, per 1000 */
    uint32_t loss_out_permille; /* estimate of this side's frames lost on the way there, per 1000 */
    uint64_t direct_sent;       /* frames (datagrams) sent on the direct path, and their bytes */
    uint64_t direct_sent_bytes;
    uint64_t direct_received; /* frames received on the direct path that counted, and their bytes */
    uint64_t direct_received_bytes;
    uint64_t relay_sent; /* the same through the server's relay */
    uint64_t relay_sent_bytes;
    uint64_t relay_received;
    uint64_t relay_received_bytes;
    uint64_t relay_lost;     /* the partner's frames that the relay never brought: gaps in the
                                    sequence numbers of relayed frames (tagging partners only) */
    uint64_t forged;         /* frames dropped on the pair's paths because their tag did not
                                    verify, or because they had none while both sides tag */
    uint64_t events_dropped; /* events that found the queue full, since zan_create */
    int64_t heard_ago_ms;    /* since the partner was last heard on any path, at the latest time
                                    the handle was given; -1 when not paired */
} zan_statistics;

/* Log levels of zan_options' log: a line of a level is written when log_level is at least that. */
#define ZAN_LOG_WARNING 1 /* a request left unanswered, a full server, frames whose tag failed */
#define ZAN_LOG_INFO    2 /* pairing, each path taken, whether frames are tagged */
#define ZAN_LOG_DEBUG   3 /* every pairing request sent and every reply that came */

/* An IP address and port as plain values, for a server address that the game has resolved itself. */
typedef struct zan_address {
    uint8_t family;   /* 4 (IPv4) or 6 (IPv6) */
    uint8_t reserved; /* 0 */
    uint16_t port;    /* host byte order, not 0 */
    uint8_t addr[16]; /* network byte order; IPv4 in the first 4 bytes, the rest 0 */
    uint32_t scope;   /* IPv6 scope (interface) identifier; 0 when none */
} zan_address;

/* What zan_create_with takes beside zan_config. Start from zan_options_init; size lets the record grow
 * (zan_create_with reads only the fields within it). */
typedef struct zan_options {
    uint32_t size;        /* sizeof(zan_options), set by zan_options_init */
    uint32_t event_queue; /* the event queue's slots, 16 to 65536 (default 64); taken at create */
    /* A log of what the kit does, off while log is NULL: one line a call, NUL-terminated, without a
     * line feed, at most 159 characters, valid only during the call; called from within the kit's
     * functions on the handle's thread. It never carries a nonce, a key or a game's datagram. */
    void (*log)(void* ctx, int32_t level, const char* line);
    void* log_ctx;
    int32_t log_level; /* ZAN_LOG_ (default ZAN_LOG_INFO) */
    int32_t reserved;  /* 0 */
    /* The server's address, already resolved (for example by zan_resolve on a thread of the game's
     * own): zan_create_with then resolves nothing, and cfg->server may be NULL. NULL: cfg->server is
     * resolved as zan_create does. Copied. */
    const zan_address* server_address;
} zan_options;

/* Fills *cfg with the defaults: no server, no name, build 0, the ZAN_DEFAULT_ times, any port. */
ZAN_API void zan_config_init(zan_config* cfg);

/* Fills *opt with the defaults: size, a queue of 64 events, no log (level ZAN_LOG_INFO), no address. */
ZAN_API void zan_options_init(zan_options* opt);

/* Resolves "host:port" (as zan_config's server) to an address: it may block while a name server
 * answers, so a game calls it where that does no harm, for example on a thread of its own (it uses
 * no handle and may run on any thread). A numeric address never blocks. ZAN_OK, ZAN_E_ARGUMENT,
 * ZAN_E_RESOLVE, ZAN_E_NETWORK. */
ZAN_API int zan_resolve(const char* server, zan_address* out);

/* As zan_create, with the options of *opt (NULL: the defaults): the event queue's size, the log, an
 * address already resolved. Also ZAN_E_ARGUMENT for an option out of its range. */
ZAN_API int zan_create_with(const zan_config* cfg, const zan_options* opt, zan_client** out);

/* Makes a handle: resolves cfg->server, opens and binds the UDP socket (of the server's address
 * family), and finds the local address this host uses to reach the server. On ZAN_OK *out holds the
 * handle; on failure *out is NULL and the result says why (ZAN_E_ARGUMENT for a null pointer, a
 * missing server or a time of 0, ZAN_E_RESOLVE, ZAN_E_NETWORK, ZAN_E_MEMORY, ZAN_E_RANDOM). */
ZAN_API int zan_create(const zan_config* cfg, zan_client** out);

/* Ends the handle: a pairing under way is cancelled as zan_cancel does (the partner and the server are
 * told), the socket is closed and the memory given back. NULL is ignored. */
ZAN_API void zan_destroy(zan_client* c, uint64_t now_ms);

/* Opens a room; a ZAN_EVENT_WAITING brings its code for the partner to type. ZAN_E_STATE unless idle. */
ZAN_API int zan_open_room(zan_client* c, uint64_t now_ms);

/* Joins the room of this code (letters in either case; at most 7 characters). ZAN_E_ARGUMENT for a
 * null, empty or longer code; ZAN_E_STATE unless idle. A wrong code ends in ZAN_EVENT_REFUSED. */
ZAN_API int zan_join_room(zan_client* c, const char* code, uint64_t now_ms);

/* Asks for any waiting game of the same build. ZAN_E_STATE unless idle. */
ZAN_API int zan_quick_match(zan_client* c, uint64_t now_ms);

/* Gives up every request under way: the room, the place in the queue or the pair (the server is sent
 * LEAVE, a partner is told that this game left, and the handle is idle again), the manifest fetch and
 * the probe. No event follows for them. ZAN_E_STATE when none was under way. */
ZAN_API int zan_cancel(zan_client* c, uint64_t now_ms);

/* Fetches the server's signed update manifest, repeating the request until a good reply comes, and
 * checks its signature line against the 32-byte public key the game was built with. Ends in
 * ZAN_EVENT_MANIFEST (then zan_manifest hands out the body); in ZAN_EVENT_MANIFEST_BAD with the
 * server's code and text when the server has none; and after the answer time (ZAN_TIME_ANSWER) in
 * ZAN_EVENT_MANIFEST_BAD with code 0 and the reason when only manifests that fail the check came (a
 * forged one cannot end the fetch), or in ZAN_EVENT_NO_ANSWER when nothing came. May run beside a
 * pairing. ZAN_E_STATE while a fetch is under way. */
ZAN_API int zan_fetch_manifest(zan_client* c, const uint8_t public_key[32], uint64_t now_ms);

/* Copies the verified manifest's body (without its signature line) into buf and sets *size to its
 * length. ZAN_E_STATE when no verified manifest is held; ZAN_E_SMALL when cap is less than the body,
 * with *size set to the length needed. */
ZAN_API int zan_manifest(const zan_client* c, uint8_t* buf, uint32_t cap, uint32_t* size);

/* A fleet of servers: the signed manifest may list many instances of zan-server (its zan.host,
 * zan.epoch and zan.qm lines, doc/protocol.md section 13). With such a directory in use, each pairing's
 * requests go to the instance that owns them: a JOIN_ROOM to the owner of the code, an OPEN_ROOM to an
 * instance drawn at random (another one after ERR_FULL or three unanswered requests), a QUICK_MATCH
 * to the instance that the build's hash names, and everything of the pair to the instance that sent
 * MATCHED. The manifest fetch and the probe still go to the configured server. Without a directory
 * every request goes to the configured server, as before. */

/* Fetches the manifest from the configured server as zan_fetch_manifest does (the same events), and
 * once it verifies with the public key, routes the pairings started after that through its
 * directory. A manifest without a directory, or with a malformed one, leaves the routing as it was;
 * so does one whose zan.epoch is below the directory's in use. ZAN_E_STATE while a fetch is under way. */
ZAN_API int zan_use_directory(zan_client* c, const uint8_t public_key[32], uint64_t now_ms);

/* The same for a signed manifest that the game got elsewhere (size bytes, signature line included).
 * ZAN_OK when it verifies and its directory is taken (a manifest without zan.host lines ends the
 * routing: one server again); ZAN_E_ARGUMENT when the signature does not verify, a directory line is
 * malformed, or the instances' address family is not the configured server's; ZAN_E_STATE when its
 * epoch is below the directory's in use. A pairing under way keeps its instance. */
ZAN_API int zan_set_directory(zan_client* c, const uint8_t* manifest, uint32_t size, const uint8_t public_key[32]);

/* The instance the current pairing's requests go to, which after MATCHED is the one that serves the
 * pair ("a.b.c.d:port" or "[v6]:port"; the configured server without a directory, or while idle
 * before the first pairing). ZAN_E_SMALL when cap cannot hold the text and its NUL (64 bytes suffice). */
ZAN_API int zan_route(const zan_client* c, char* buf, uint32_t cap);

/* Asks whether the server is up with the 12-byte version probe, repeated until answered: ends in
 * ZAN_EVENT_SERVER_UP, or in ZAN_EVENT_NO_ANSWER after the answer time (ZAN_TIME_ANSWER).
 * ZAN_E_STATE while a probe is under way. */
ZAN_API int zan_probe(zan_client* c, uint64_t now_ms);

/* Studio tickets: a server run with --ticket-key takes a room, a join, a quick match or a pair's
 * return (after its restart) only from a request with a valid ticket, which the studio's backend
 * issues to the player for one build and a limited time (doc/protocol.md; zan-sign ticket makes one).
 * Without one, or with one that is expired, for another build or not made with one of the server's
 * keys, the pairing ends in ZAN_EVENT_REFUSED with ZAN_ERR_TICKET and the handle is idle. A paired
 * game whose server restarted gets that event once, while paired, when the server takes the pair
 * back only with a valid ticket: the pairing goes on, and its asks carry the ticket set next. The kit
 * does not look inside a ticket. */
#define ZAN_TICKET_LEN 52

/* Sets the ticket (len ZAN_TICKET_LEN: the bytes the backend issued, copied) or clears it (len 0;
 * bytes may be NULL). Every OPEN_ROOM, JOIN_ROOM, QUICK_MATCH and RESUME_PAIR the handle sends
 * afterwards carries it, the repeats of a request under way included; none carries anything there
 * while no ticket is set. May be called at any time. ZAN_E_ARGUMENT for any other len, or NULL bytes
 * with len ZAN_TICKET_LEN; the ticket held is then left as it was. */
ZAN_API int zan_set_ticket(zan_client* c, const uint8_t* bytes, size_t len);

/* Times that zan_config does not hold, in milliseconds: which is one of ZAN_TIME_, ms from 1 to
 * 86400000 (a day). May be called at any time; what is under way uses the new time from its next
 * step. ZAN_E_ARGUMENT for an unknown which or a time out of that range. */
#define ZAN_TIME_ANSWER \
    1 /* a request (pairing, manifest, probe) that the server leaves unanswered this
                              long ends in ZAN_EVENT_NO_ANSWER; its repeats go on until then. For a game
                              that waits in a room or a queue, counted from its first repeat that went
                              unanswered. Default ZAN_DEFAULT_ANSWER_MS. */
#define ZAN_TIME_DIRECT_RETRY \
    2 /* on the relay, a round of punches to the partner's endpoints this often,
                                    to move back to a direct path that opens later. Default
                                    ZAN_DEFAULT_DIRECT_RETRY_MS. */
#define ZAN_TIME_FIRST_REPEAT \
    3 /* an unanswered request's first repeat; each next one waits twice as
                                    long, up to zan_config's repeat_ms. Default 250. */
#define ZAN_TIME_PUNCH \
    4 /* while looking for a path after MATCHED, a round of punches this
                                    often. Default 100. */
#define ZAN_TIME_BUSY_FIRST \
    5                        /* after ERR_FULL (ZAN_EVENT_BUSY) the request waits this long, twice as
                                    long after each further one ... Default 1000. */
#define ZAN_TIME_BUSY_MOST 6 /* ... up to this. Default 16000. */
#define ZAN_TIME_SERVER_SILENT \
    7 /* paired: the pair's reminder (or its RESUME_PAIR) that the server leaves
                                     unanswered this long makes the server lost: ZAN_EVENT_SERVER_LOST
                                     with ZAN_LOST_SILENT. Default ZAN_SERVER_SILENT_MS. */
#define ZAN_TIME_SERVER_LOST_GRACE \
    8 /* on the relay while the server is lost, the partner's silence allowed
                                     beyond gone_after_ms before ZAN_EVENT_GONE: the partner is most
                                     likely waiting for the same server. Default
                                     ZAN_SERVER_LOST_GRACE_MS. */
ZAN_API int zan_set_time(zan_client* c, int32_t which, uint32_t ms);

/* Fills the first st->size bytes of *st (st->size is kept). ZAN_E_ARGUMENT for a null pointer or a
 * size below 8. */
ZAN_API int zan_stats(const zan_client* c, zan_statistics* st);

/* Receives what the socket holds, runs the timers (repeats, punches, keepalives, fall-back to the
 * relay, silence) and queues the events. Call it every frame; it never blocks. */
ZAN_API int zan_poll(zan_client* c, uint64_t now_ms);

/* Takes the oldest queued event into *ev: 1 when there was one, 0 when the queue is empty, or a
 * negative result. The queue holds 64 events (zan_options' event_queue for zan_create_with); the last
 * 8 slots are kept for events other than game datagrams, so that a flood of datagrams never crowds
 * out the news that the partner is gone. What does not fit is dropped and counted (zan_stats'
 * events_dropped). */
ZAN_API int zan_next_event(zan_client* c, zan_event* ev);

/* Sends size bytes (0 to ZAN_MAX_TAGGED_PAYLOAD on a tagged pair, else to ZAN_MAX_PAYLOAD) to the
 * partner as one datagram on the path in use.
 * ZAN_E_STATE unless connected (direct or relay); ZAN_E_TOO_LONG; ZAN_E_NETWORK when the system
 * refused the send (the datagram is lost, as any datagram may be). */
ZAN_API int zan_send(zan_client* c, const void* data, uint32_t size, uint64_t now_ms);

/* The handle's state, ZAN_STATE_; ZAN_E_ARGUMENT for NULL. */
ZAN_API int zan_state(const zan_client* c);

/* The address and port this game is reached at on the interface that leads to the server, as text
 * ("a.b.c.d:port" or "[v6]:port"): what the partner gets as this game's local endpoint. ZAN_E_SMALL
 * when cap cannot hold the text and its NUL (64 bytes always suffice). */
ZAN_API int zan_local_address(const zan_client* c, char* buf, uint32_t cap);

/* The game's address as the server last saw it (from WAITING), as text; "" before the first WAITING. */
ZAN_API int zan_public_address(const zan_client* c, char* buf, uint32_t cap);

/* The socket, for a game that waits on it together with other handles (a file descriptor on POSIX,
 * a SOCKET on Windows); -1 for NULL. The game must only wait on it, never read or write it. */
ZAN_API intptr_t zan_socket(const zan_client* c);

/* Waits up to timeout_ms for a datagram to arrive on the socket: 1 when one is there, 0 after the
 * time-out, or a negative result. Handy for programs without a frame loop of their own. */
ZAN_API int zan_wait(const zan_client* c, int32_t timeout_ms);

/* Milliseconds of the system's monotonic clock, for games without a clock of their own. */
ZAN_API uint64_t zan_now_ms(void);

/* A short English name for a ZAN_ result ("ok", "buffer too small", ...); never NULL. */
ZAN_API const char* zan_result_text(int result);

#ifdef __cplusplus
}
#endif

#endif /* ZAN_CLIENT_H */
