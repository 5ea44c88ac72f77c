// zan-client: a game's side of zan on the command line, written on the C interface of zan_client.h
// alone (and the console layer for standard input). It probes a server, fetches and checks the
// manifest, or pairs with another game and then carries lines of standard input to the partner and
// prints what the partner sends. Exit codes: 0 done, 1 a refusal or failure, 2 a usage error,
// 3 the partner gone.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/console.h"
#include "zan_client.h"

static constexpr int EXIT_OK = 0, EXIT_FAIL = 1, EXIT_USAGE = 2, EXIT_GONE = 3;
static constexpr int TURN_MS = 20;            // the longest wait of one turn of the loop
static constexpr uint64_t LINGER_MS = 1000;   // receiving goes on this long after standard input ends
static constexpr int READS_PER_TURN = 8;      // standard input is read in at most this many pieces a turn
// The kit ends a probe or fetch at --timeout (its answer time) with an event that says why; the loop
// waits a little longer only so that it never waits for ever.
static constexpr uint64_t BACKSTOP_MS = 1000;

static const char USAGE[] =
    "usage: zan-client --server HOST:PORT [--build N] [--name NAME] [--timeout S] [--relay-after S]\n"
    "                  [--force-relay] [--key PUBKEY] [--ticket HEX] [--stats] COMMAND [ARG]\n"
    "  probe             print \"up\" and exit 0 if the server answers within --timeout (default 5 s)\n"
    "  manifest PUBKEY   fetch the manifest, check its signature with the 64-hex-digit public key,\n"
    "                    print it without its signature line\n"
    "  open              open a room, print \"code XXXXXX\" and wait for a partner\n"
    "  join CODE         join a room by its code\n"
    "  quick             quick match with a game of the same --build (default 1)\n"
    "Once paired it prints \"connected direct HOST:PORT\" or \"connected relay\" (after --relay-after S,\n"
    "default 3, or at once with --force-relay), sends each line of standard input to the partner and\n"
    "prints each datagram from it as \"recv TEXT\". \"gone\" and exit 3 when the partner is silent for\n"
    "--timeout S or the pair ends; at the end of standard input, one more second, then exit 0.\n"
    "--key PUBKEY (64 hex digits): open, join and quick first fetch the manifest from --server, check it\n"
    "with the key and route through the fleet's directory in it; \"instance HOST:PORT\" comes first.\n"
    "A server that leaves a request (probe, manifest, a room or queue place) unanswered for --timeout S\n"
    "ends it with one line naming the server, exit 1.\n"
    "--stats: once paired, a line of the link's figures on standard error every second (\"zan-client: stats ...\").\n"
    "--ticket HEX (the 104 hex digits that zan-sign ticket prints): the studio ticket that open, join and\n"
    "quick carry, for a server that serves only players with tickets.\n";

struct Options {
    const char* server = nullptr;
    uint64_t build = 1;
    const char* name = nullptr;
    uint32_t timeout_ms = 5000;
    uint32_t relay_after_ms = 3000;
    bool force_relay = false;
    bool stats = false;             // --stats: the link's figures every second
    const char* key = nullptr;      // --key: route through the directory of the manifest it verifies
    const char* ticket = nullptr;   // --ticket: the studio ticket's hex digits
    const char* command = nullptr;
    const char* arg = nullptr;
};

// Says what is wrong (what, with the argument it is about in place of its one %s, if any), then
// shows the usage. EXIT_USAGE.
__attribute__((format(printf, 1, 0))) static int usage_error(const char* what, const char* arg = "") {
    char line[512];
    std::snprintf(line, sizeof line, what, arg);
    std::fprintf(stderr, "zan-client: %s\n%s", line, USAGE);
    return EXIT_USAGE;
}

static bool parse_u64(const char* s, uint64_t* out) {
    if (!s || !*s) return false;
    uint64_t v = 0;
    for (const char* p = s; *p; p++) {
        if (*p < '0' || *p > '9') return false;
        const uint64_t digit = uint64_t(*p - '0');
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *out = v;
    return true;
}

// Seconds as "S" or "S.fff" (at most three decimals), more than 0 and at most a day, in milliseconds.
static bool parse_seconds(const char* s, uint32_t* ms) {
    if (!s || !*s) return false;
    uint64_t whole = 0, frac = 0;
    int frac_digits = 0;
    const char* p = s;
    for (; *p >= '0' && *p <= '9'; p++) {
        whole = whole * 10 + uint64_t(*p - '0');
        if (whole > 86400) return false;
    }
    if (p == s && *p != '.') return false;
    if (*p == '.') {
        for (p++; *p >= '0' && *p <= '9' && frac_digits < 3; p++, frac_digits++) frac = frac * 10 + uint64_t(*p - '0');
        if (frac_digits == 0) return false;
        for (int i = frac_digits; i < 3; i++) frac *= 10;
    }
    if (*p != '\0') return false;
    const uint64_t total = whole * 1000 + frac;
    if (total == 0 || total > 86400 * 1000) return false;
    *ms = uint32_t(total);
    return true;
}

// What is wrong with a --server text: nullptr for HOST:PORT or [IPv6]:PORT with a decimal port of 1
// to 65535, else the message, with one %s for the text.
static const char* server_fault(const char* s) {
    const char* colon = std::strrchr(s, ':');
    if (!colon || colon == s || colon[1] == '\0') return "--server wants HOST:PORT";
    uint64_t port = 0;
    if (!parse_u64(colon + 1, &port)) return "--server wants HOST:PORT";
    if (port < 1 || port > 65535) return "--server %s: the port is out of range (1 to 65535)";
    // A bare IPv6 address keeps its own colons, so that the port cannot be told from it.
    if (s[0] != '[' && std::memchr(s, ':', size_t(colon - s)))
        return "--server %s: an IPv6 address goes in brackets, [ADDRESS]:PORT";
    return nullptr;
}

// Exactly 2 * n hexadecimal digits (either case) into the n bytes at out.
static bool parse_hex(const char* hex, uint8_t* out, size_t n) {
    if (std::strlen(hex) != 2 * n) return false;
    for (size_t i = 0; i < 2 * n; i++) {
        const char ch = hex[i];
        int v = -1;
        if (ch >= '0' && ch <= '9') v = ch - '0';
        if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
        if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
        if (v < 0) return false;
        out[i / 2] = uint8_t(i % 2 == 0 ? v << 4 : out[i / 2] | v);
    }
    return true;
}

static bool parse_key(const char* hex, uint8_t key[32]) { return parse_hex(hex, key, 32); }

// The command line; 0, or a usage error's exit code after its message.
static int parse_options(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        const bool has_value = i + 1 < argc;
        if (std::strcmp(a, "--force-relay") == 0) {
            o->force_relay = true;
        } else if (std::strcmp(a, "--stats") == 0) {
            o->stats = true;
        } else if (std::strcmp(a, "--server") == 0 || std::strcmp(a, "--build") == 0 || std::strcmp(a, "--name") == 0 ||
                   std::strcmp(a, "--timeout") == 0 || std::strcmp(a, "--relay-after") == 0 ||
                   std::strcmp(a, "--key") == 0 || std::strcmp(a, "--ticket") == 0) {
            if (!has_value) return usage_error("%s wants a value", a);
            const char* v = argv[++i];
            if (std::strcmp(a, "--server") == 0) {
                o->server = v;
            } else if (std::strcmp(a, "--build") == 0) {
                if (!parse_u64(v, &o->build))
                    return usage_error("--build wants a whole number from 0 to 18446744073709551615");
            } else if (std::strcmp(a, "--name") == 0) {
                o->name = v;
            } else if (std::strcmp(a, "--key") == 0) {
                o->key = v;
            } else if (std::strcmp(a, "--ticket") == 0) {
                o->ticket = v;
            } else if (std::strcmp(a, "--timeout") == 0) {
                if (!parse_seconds(v, &o->timeout_ms))
                    return usage_error("--timeout wants seconds from 0.001 to 86400");
            } else if (!parse_seconds(v, &o->relay_after_ms)) {
                return usage_error("--relay-after wants seconds from 0.001 to 86400");
            }
        } else if (a[0] == '-' && a[1] == '-') {
            return usage_error("unknown option %s", a);
        } else if (!o->command) {
            o->command = a;
        } else if (!o->arg) {
            o->arg = a;
        } else {
            return usage_error("too many arguments");
        }
    }
    if (!o->server) return usage_error("--server HOST:PORT is needed");
    if (const char* fault = server_fault(o->server)) return usage_error(fault, o->server);
    if (!o->command) return usage_error("a command is needed");
    const bool wants_arg = std::strcmp(o->command, "manifest") == 0 || std::strcmp(o->command, "join") == 0;
    const bool known = wants_arg || std::strcmp(o->command, "probe") == 0 || std::strcmp(o->command, "open") == 0 ||
                       std::strcmp(o->command, "quick") == 0;
    if (!known) return usage_error("unknown command");
    if (wants_arg != (o->arg != nullptr))
        return usage_error(wants_arg ? "the command needs its argument" : "too many arguments");
    return 0;
}

static void print_line(const char* prefix, const void* data, size_t n) {
    std::fputs(prefix, stdout);
    if (n > 0) std::fwrite(data, 1, n, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

static void print_seconds(uint32_t ms) {
    if (ms % 1000 == 0) {
        std::fprintf(stderr, "%u s", unsigned(ms / 1000));
    } else {
        std::fprintf(stderr, "%u.%03u s", unsigned(ms / 1000), unsigned(ms % 1000));
    }
}

static int no_answer(zan_client* c, const Options& o, const char* what) {
    std::fprintf(stderr, "zan-client: no %s from %s within ", what, o.server);
    print_seconds(o.timeout_ms);
    std::fputc('\n', stderr);
    zan_destroy(c, zan_now_ms());
    return EXIT_FAIL;
}

static int run_probe(zan_client* c, const Options& o) {
    const uint64_t start = zan_now_ms();
    zan_probe(c, start);
    for (uint64_t now = start; now - start < o.timeout_ms + BACKSTOP_MS; now = zan_now_ms()) {
        console_wait(zan_socket(c), false, TURN_MS);
        zan_poll(c, zan_now_ms());
        zan_event ev;
        while (zan_next_event(c, &ev) == 1) {
            if (ev.type == ZAN_EVENT_SERVER_UP) {
                print_line("up", nullptr, 0);
                zan_destroy(c, zan_now_ms());
                return EXIT_OK;
            }
            if (ev.type == ZAN_EVENT_NO_ANSWER) return no_answer(c, o, "answer");
        }
    }
    return no_answer(c, o, "answer");
}

static int run_manifest(zan_client* c, const Options& o, const uint8_t key[32]) {
    const uint64_t start = zan_now_ms();
    zan_fetch_manifest(c, key, start);
    for (uint64_t now = start; now - start < o.timeout_ms + BACKSTOP_MS; now = zan_now_ms()) {
        console_wait(zan_socket(c), false, TURN_MS);
        zan_poll(c, zan_now_ms());
        zan_event ev;
        while (zan_next_event(c, &ev) == 1) {
            if (ev.type == ZAN_EVENT_MANIFEST) {
                static uint8_t body[ZAN_MAX_MANIFEST];
                uint32_t size = 0;
                const int r = zan_manifest(c, body, sizeof body, &size);
                zan_destroy(c, zan_now_ms());
                if (r != ZAN_OK) return EXIT_FAIL;
                std::fwrite(body, 1, size, stdout);
                std::fflush(stdout);
                return EXIT_OK;
            }
            if (ev.type == ZAN_EVENT_NO_ANSWER) return no_answer(c, o, "manifest");
            if (ev.type == ZAN_EVENT_MANIFEST_BAD) {
                if (ev.code == 0) {
                    std::fprintf(stderr, "zan-client: %s\n", ev.text);
                } else {
                    std::fprintf(stderr, "zan-client: server error %d: %s\n", int(ev.code), ev.text);
                }
                zan_destroy(c, zan_now_ms());
                return EXIT_FAIL;
            }
        }
    }
    return no_answer(c, o, "manifest");
}

// Lines of standard input, cut at line feeds (a carriage return before one is dropped), each sent to
// the partner as one datagram. A line longer than a datagram is cut to ZAN_MAX_PAYLOAD bytes.
struct LineReader {
    char line[ZAN_MAX_PAYLOAD];
    size_t len;
    bool cut;
};

static void send_line(zan_client* c, LineReader* r, uint64_t now) {
    size_t n = r->len;
    if (n > 0 && r->line[n - 1] == '\r') n--;
    if (r->cut) std::fprintf(stderr, "zan-client: a line longer than %d bytes was cut\n", ZAN_MAX_PAYLOAD);
    zan_send(c, r->line, uint32_t(n), now);   // a datagram the system refuses is lost, as any may be
    r->len = 0;
    r->cut = false;
}

// Reads what standard input holds; false once it has ended (a last line without a line feed is sent).
static bool pump_input(zan_client* c, LineReader* r, uint64_t now) {
    for (int i = 0; i < READS_PER_TURN; i++) {
        char buf[4096];
        const int n = console_read(buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0) {
            if (r->len > 0 || r->cut) send_line(c, r, now);
            return false;
        }
        for (int k = 0; k < n; k++) {
            if (buf[k] == '\n') {
                send_line(c, r, now);
            } else if (r->len < sizeof r->line) {
                r->line[r->len++] = buf[k];
            } else {
                r->cut = true;
            }
        }
    }
    return true;
}

// Fetches the manifest from --server and routes the pairing through its directory: 0, or the exit
// code after its message when the manifest does not come or does not verify.
static int use_directory(zan_client* c, const Options& o, const uint8_t key[32]) {
    const uint64_t start = zan_now_ms();
    zan_use_directory(c, key, start);
    for (uint64_t now = start; now - start < o.timeout_ms + BACKSTOP_MS; now = zan_now_ms()) {
        console_wait(zan_socket(c), false, TURN_MS);
        zan_poll(c, zan_now_ms());
        zan_event ev;
        while (zan_next_event(c, &ev) == 1) {
            if (ev.type == ZAN_EVENT_MANIFEST) return 0;
            if (ev.type == ZAN_EVENT_NO_ANSWER) return no_answer(c, o, "manifest");
            if (ev.type == ZAN_EVENT_MANIFEST_BAD) {
                std::fprintf(stderr, "zan-client: no directory: %s\n", ev.text);
                zan_destroy(c, zan_now_ms());
                return EXIT_FAIL;
            }
        }
    }
    return no_answer(c, o, "manifest");
}

// "instance HOST:PORT": the instance of the fleet that answered the pairing.
static void print_instance(const zan_client* c) {
    char where[64];
    if (zan_route(c, where, sizeof where) == ZAN_OK) print_line("instance ", where, std::strlen(where));
}

// One line of the link's figures: the path, tags, round trip, loss each way, frames by path, forged.
static void print_stats(const zan_client* c) {
    zan_statistics st;
    std::memset(&st, 0, sizeof st);
    st.size = sizeof st;
    if (zan_stats(c, &st) != ZAN_OK) return;
    const char* path = st.path == ZAN_PATH_DIRECT ? "direct" : st.path == ZAN_PATH_RELAY ? "relay" : "none";
    std::fprintf(stderr,
                 "zan-client: stats path %s tagged %u rtt %u ms last %u ms samples %u loss in %u.%u%% out %u.%u%% "
                 "direct %llu/%llu relay %llu/%llu relay_lost %llu forged %llu heard %lld ms ago\n",
                 path, unsigned(st.tagged), unsigned(st.rtt_ms), unsigned(st.rtt_last_ms), unsigned(st.rtt_samples),
                 unsigned(st.loss_in_permille / 10), unsigned(st.loss_in_permille % 10),
                 unsigned(st.loss_out_permille / 10), unsigned(st.loss_out_permille % 10),
                 static_cast<unsigned long long>(st.direct_sent), static_cast<unsigned long long>(st.direct_received),
                 static_cast<unsigned long long>(st.relay_sent), static_cast<unsigned long long>(st.relay_received),
                 static_cast<unsigned long long>(st.relay_lost), static_cast<unsigned long long>(st.forged),
                 static_cast<long long>(st.heard_ago_ms));
}

static int run_pairing(zan_client* c, const Options& o) {
    const uint64_t start = zan_now_ms();
    int r = ZAN_OK;
    if (std::strcmp(o.command, "open") == 0) {
        r = zan_open_room(c, start);
    } else if (std::strcmp(o.command, "join") == 0) {
        r = zan_join_room(c, o.arg, start);
    } else {
        r = zan_quick_match(c, start);
    }
    if (r != ZAN_OK) {
        std::fprintf(stderr, "zan-client: %s\n", zan_result_text(r));
        zan_destroy(c, start);
        return r == ZAN_E_ARGUMENT ? EXIT_USAGE : EXIT_FAIL;
    }
    static LineReader input;
    bool connected = false, input_open = true, code_shown = false, instance_shown = !o.key;
    uint64_t linger_until = 0, stats_at = 0;
    // The loop ends by an event, by the server's silence, or one second after standard input ends.
    for (;;) {
        console_wait(zan_socket(c), connected && input_open, TURN_MS);
        uint64_t now = zan_now_ms();
        zan_poll(c, now);
        zan_event ev;
        while (zan_next_event(c, &ev) == 1) {
            switch (ev.type) {
            case ZAN_EVENT_WAITING:
                if (!instance_shown) print_instance(c);
                instance_shown = true;
                if (ev.room_code[0] != '\0' && !code_shown) {
                    code_shown = true;
                    print_line("code ", ev.room_code, std::strlen(ev.room_code));
                } else if (ev.room_code[0] == '\0') {
                    std::fprintf(stderr, "zan-client: waiting, place %u in the queue\n", unsigned(ev.position));
                }
                break;
            case ZAN_EVENT_BUSY:   // a full server is a refusal too: scripts learn of it at once
            case ZAN_EVENT_REFUSED:
                std::fprintf(stderr, "zan-client: server error %d: %s\n", int(ev.code), ev.text);
                zan_destroy(c, now);
                return EXIT_FAIL;
            case ZAN_EVENT_NO_ANSWER:   // before a partner came: the server stopped answering, or never did
                return no_answer(c, o, "answer");
            case ZAN_EVENT_MATCHED:
                if (!instance_shown) print_instance(c);
                instance_shown = true;
                std::fprintf(stderr, "zan-client: paired with %s\n", ev.text);
                break;
            case ZAN_EVENT_CONNECTED:
                if (!connected) {
                    connected = true;
                    if (ev.path == ZAN_PATH_DIRECT) {
                        print_line("connected direct ", ev.text, std::strlen(ev.text));
                    } else {
                        print_line("connected relay", nullptr, 0);
                    }
                } else if (ev.path == ZAN_PATH_DIRECT) {
                    std::fprintf(stderr, "zan-client: now direct to %s\n", ev.text);
                } else {
                    std::fprintf(stderr, "zan-client: now through the relay\n");
                }
                break;
            case ZAN_EVENT_DATAGRAM:
                print_line("recv ", ev.data, ev.size);
                break;
            case ZAN_EVENT_SERVER_LOST:   // the pairing goes on; the kit asks for the pair again
                std::fprintf(stderr, "zan-client: the server %s the pair; carrying on\n",
                             ev.code == ZAN_LOST_SILENT ? "went silent on" : "no longer holds");
                break;
            case ZAN_EVENT_SERVER_BACK:
                std::fprintf(stderr, "zan-client: the server holds the pair again\n");
                break;
            case ZAN_EVENT_GONE:
                zan_destroy(c, now);
                if (ev.code == ZAN_GONE_NO_PATH) {
                    std::fprintf(stderr, "zan-client: no direct path, and the server relays nothing\n");
                    return EXIT_FAIL;
                }
                if (!input_open) return EXIT_OK;   // on the way out already: standard input has ended
                print_line("gone", nullptr, 0);
                return EXIT_GONE;
            default:
                break;
            }
        }
        now = zan_now_ms();
        if (o.stats && connected && now >= stats_at) {
            print_stats(c);
            stats_at = now + 1000;
        }
        if (connected && input_open && !pump_input(c, &input, now)) {
            input_open = false;
            linger_until = now + LINGER_MS;
        }
        if (!input_open && now >= linger_until) {
            zan_destroy(c, now);   // the partner is told, and the server gets LEAVE
            return EXIT_OK;
        }
    }
}

int main(int argc, char** argv) {
    console_start();
    Options o;
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(USAGE, stdout);
        return EXIT_OK;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs("zan-client " ZAN_VERSION "\n", stdout);
        return EXIT_OK;
    }
    const int bad = parse_options(argc, argv, &o);
    if (bad != 0) return bad;
    const char* arg = o.arg ? o.arg : "";   // parse_options has made sure that manifest and join have one
    uint8_t key[32];
    if (std::strcmp(o.command, "manifest") == 0 && !parse_key(arg, key)) {
        return usage_error("the public key wants 64 hexadecimal digits");
    }
    uint8_t route_key[32];
    if (o.key && !parse_key(o.key, route_key)) return usage_error("--key wants 64 hexadecimal digits");
    uint8_t ticket[ZAN_TICKET_LEN];
    if (o.ticket && !parse_hex(o.ticket, ticket, ZAN_TICKET_LEN))
        return usage_error("--ticket wants the 104 hexadecimal digits of a ticket (zan-sign ticket)");
    if (std::strcmp(o.command, "join") == 0) {
        const size_t len = std::strlen(arg);
        if (len == 0 || len > 7) return usage_error("a room code has at most 7 characters");
    }

    zan_config cfg;
    zan_config_init(&cfg);
    cfg.server = o.server;
    cfg.player_name = o.name;
    cfg.build_lo = uint32_t(o.build);
    cfg.build_hi = o.build >> 32;
    cfg.gone_after_ms = o.timeout_ms;
    cfg.relay_after_ms = o.relay_after_ms;
    cfg.force_relay = o.force_relay ? 1 : 0;
    zan_client* c = nullptr;
    const int r = zan_create(&cfg, &c);
    if (r != ZAN_OK) {
        std::fprintf(stderr, "zan-client: %s: %s\n", o.server, zan_result_text(r));
        return EXIT_FAIL;
    }
    zan_set_time(c, ZAN_TIME_ANSWER, o.timeout_ms);            // in range: parse_seconds took at most a day
    if (o.ticket) zan_set_ticket(c, ticket, ZAN_TICKET_LEN);   // of the one length it takes
    if (std::strcmp(o.command, "probe") == 0) return run_probe(c, o);
    if (std::strcmp(o.command, "manifest") == 0) return run_manifest(c, o, key);
    if (o.key) {
        const int failed = use_directory(c, o, route_key);
        if (failed != 0) return failed;
    }
    return run_pairing(c, o);
}
