// The command line, the range check, the manifest file, the tables and the --listen text: the steps
// of start-up before the socket is made. Each returns a code and leaves the exit status to main.
#include "options.h"

#include <cstdlib>
#include <cstring>

#include "cookies.h"
#include "drain_request.h"
#include "loop.h"
#include "manifest.h"
#include "metrics.h"
#include "own_address.h"
#include "pairs.h"
#include "protocol/slots.h"
#include "source_limits.h"
#include "tickets.h"
#include "waiting.h"

using namespace zan::protocol;

// "K/N" in decimal: instance K of a fleet of N. A malformed text leaves N 0, which the range check
// refuses.
static void read_instance(const char* text, uint32_t* k, uint32_t* n) {
    *n = 0;
    // The first slash splits the text and both sides must be non-empty. "3/8" gives k 3 and n 8,
    // while "/8", "3/" and "3/8/2" (the second slash is no digit) return early with n still 0. On
    // such a return k keeps its earlier value.
    const char* slash = std::strchr(text, '/');
    if (slash == nullptr || slash == text || slash[1] == 0) return;
    uint64_t v[2] = {0, 0};
    const char* part[2] = {text, slash + 1};
    const char* end[2] = {slash, slash + std::strlen(slash)};
    for (int j = 0; j < 2; j++) {
        for (const char* p = part[j]; p < end[j]; p++) {
            // The size test comes before the multiplication, so a value can pass INSTANCES_MAX by
            // one digit at most and cannot overflow. What did pass it is folded after the loop: a
            // large k becomes INSTANCES_MAX, which is never below a permitted n, and a large n
            // becomes 0, so both end up refused by limit_out_of_range.
            if (*p < '0' || *p > '9' || v[j] > INSTANCES_MAX) return;
            v[j] = v[j] * 10 + uint64_t(*p - '0');
        }
    }
    *k = uint32_t(v[0] < INSTANCES_MAX ? v[0] : INSTANCES_MAX);
    *n = uint32_t(v[1] <= INSTANCES_MAX ? v[1] : 0);
}

namespace {

// The options that take a number, and the values each allows; a value outside them, or a text that
// is not decimal digits alone, ends the reading.
struct NumberRange {
    // Spelled exactly as on the command line, dashes included, because number_range compares the
    // whole text.
    const char* option;
    // Both bounds are themselves allowed.
    uint32_t lo, hi;
};
// An option that read_command_line stores through u32_field or i32_field needs a row here; without
// one, whatever number it is given ends as ARGS_BAD_NUMBER. For a signed field, hi must also stay
// below 2^31, since the value is cast to int32_t after the check. The order of the rows does not
// matter.
constexpr NumberRange NUMBER_RANGES[] = {
    {"--relay-rate", 1024, UINT32_MAX},
    {"--max-waiting", 2, 100000},
    {"--max-pairs", 1, 100000},
    {"--wait-timeout", 1, UINT32_MAX},
    {"--pair-timeout", 1, UINT32_MAX},
    {"--max-sources", uint32_t(SOURCE_TABLE_MIN), uint32_t(SOURCE_TABLE_MAX)},
    {"--source-joins", 0, UINT32_MAX},
    {"--source-waiting", 0, UINT32_MAX},
    {"--source-entries", 0, UINT32_MAX},
    {"--source-pairs", 0, UINT32_MAX},
    {"--source-pairs-held", 0, UINT32_MAX},
    {"--source-errors", 0, UINT32_MAX},
    {"--source-resumes", 0, UINT32_MAX},
    {"--source-quick-pairs", 0, UINT32_MAX},
    {"--reply-budget", 0, UINT32_MAX},   // 0, or at least 1024: limit_out_of_range says so
};

}   // namespace

// Looks the option up by a plain search through the table. It serves twice: read_command_line
// takes the bounds from it, and start_up asks again to name them in the error message. When the
// option has no row it returns -1 and leaves lo and hi as they were.
int number_range(const char* option, uint32_t* lo, uint32_t* hi) {
    for (const NumberRange& r : NUMBER_RANGES) {
        if (std::strcmp(option, r.option) != 0) continue;
        *lo = r.lo;
        *hi = r.hi;
        return 0;
    }
    return -1;
}

// Takes decimal digits alone: a sign, a space or a hexadecimal prefix is refused, leading zeros
// are not ("007" reads as 7). It returns 0 with the number in value, or -1 with value untouched,
// so a caller's default survives a bad text.
int read_number(const char* s, uint32_t lo, uint32_t hi, uint32_t* value) {
    // Without this test an empty text would read as 0 and pass wherever lo is 0.
    if (*s == 0) return -1;
    uint64_t v = 0;
    for (; *s; s++) {
        if (*s < '0' || *s > '9') return -1;
        v = v * 10 + uint64_t(*s - '0');
        // Tested at each digit: with hi 100000, "1000000" is refused at its seventh digit. With hi
        // at UINT32_MAX, v is at most 4294967295 before a step and 42949672959 after it, well
        // within 64 bits.
        if (v > hi) return -1;   // also keeps v far from overflowing, however many digits follow
    }
    // The lower bound can only be judged once all digits are in, because the beginning of a valid
    // number may lie below it: "2048" passes through 2, 20 and 204 on its way above 1024.
    if (v < lo) return -1;
    *value = uint32_t(v);
    return 0;
}

// Reads the arguments from left to right and writes straight into opt, so options before a failing
// one are already stored when an error code is returned. Given twice, an option keeps its last
// value, except --ticket-key, which collects. Text values are kept as pointers into argv, which
// must therefore outlive opt. Rules that need more than one number's range are left to
// limit_out_of_range.
int read_command_line(int argc, char** argv, ServerOptions* opt, const char** culprit) {
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        // Set before the argument is looked at, so whichever return follows, the caller can name
        // the option that caused it. For a bad or missing value this is the option, not the value.
        if (culprit) *culprit = arg;
        // Help and version end the reading at once: later arguments are not checked, but an error
        // in an earlier one is returned first.
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) return ARGS_HELP;
        if (std::strcmp(arg, "--version") == 0) return ARGS_VERSION;
        if (std::strcmp(arg, "--no-relay") == 0) {
            opt->relay = 0;
            continue;
        }
        if (std::strcmp(arg, "--verbose") == 0) {
            opt->verbose = 1;
            continue;
        }
        if (std::strcmp(arg, "--no-source-limits") == 0) {
            opt->limits.on = 0;
            continue;
        }
        // Every other option takes the next argument as its value, whatever it looks like.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (std::strcmp(arg, "--ticket-key") == 0) {
            if (!value) return ARGS_NO_VALUE;
            // The path is stored only while there is room, but the count may go one past the
            // array. With a maximum of 8, a ninth key is not stored and makes the count 9, a tenth
            // leaves it at 9, and limit_out_of_range refuses the count.
            if (opt->ticket_key_count < TICKET_KEYS_MAX) opt->ticket_keys[opt->ticket_key_count] = value;
            if (opt->ticket_key_count <= TICKET_KEYS_MAX) opt->ticket_key_count++;   // one more: refused
            i++;
            continue;
        }
        if (std::strcmp(arg, "--instance") == 0) {
            if (!value) return ARGS_NO_VALUE;
            // A malformed text is not reported here; it shows as instances 0, which
            // limit_out_of_range turns into a message later.
            read_instance(value, &opt->instance, &opt->instances);
            i++;
            continue;
        }
        // The chain below sets at most one of these three, and the code after it stores the value
        // according to which one is not null.
        const char** text_field = nullptr;
        uint32_t* u32_field = nullptr;
        int32_t* i32_field = nullptr;
        if (std::strcmp(arg, "--listen") == 0) text_field = &opt->listen;
        else if (std::strcmp(arg, "--manifest") == 0) text_field = &opt->manifest_path;
        else if (std::strcmp(arg, "--metrics") == 0) text_field = &opt->metrics;
        else if (std::strcmp(arg, "--drain") == 0) text_field = &opt->drain;
        else if (std::strcmp(arg, "--public-key") == 0) text_field = &opt->public_key;
        else if (std::strcmp(arg, "--relay-rate") == 0) u32_field = &opt->relay_rate;
        else if (std::strcmp(arg, "--max-waiting") == 0) i32_field = &opt->max_waiting;
        else if (std::strcmp(arg, "--max-pairs") == 0) i32_field = &opt->max_pairs;
        else if (std::strcmp(arg, "--wait-timeout") == 0) u32_field = &opt->wait_timeout;
        else if (std::strcmp(arg, "--pair-timeout") == 0) u32_field = &opt->pair_timeout;
        else if (std::strcmp(arg, "--max-sources") == 0) i32_field = &opt->limits.table;
        else if (std::strcmp(arg, "--source-joins") == 0) u32_field = &opt->limits.failed_joins;
        else if (std::strcmp(arg, "--source-waiting") == 0) u32_field = &opt->limits.waiting;
        else if (std::strcmp(arg, "--source-entries") == 0) u32_field = &opt->limits.entries;
        else if (std::strcmp(arg, "--source-pairs") == 0) u32_field = &opt->limits.pairs;
        else if (std::strcmp(arg, "--source-pairs-held") == 0) u32_field = &opt->limits.pairs_held;
        else if (std::strcmp(arg, "--source-errors") == 0) u32_field = &opt->limits.errors;
        else if (std::strcmp(arg, "--reply-budget") == 0) u32_field = &opt->reply_budget;
        else if (std::strcmp(arg, "--cookies") == 0) {
            if (!value) return ARGS_NO_VALUE;
            // An unknown word is not an error yet: a negative mode is stored and
            // limit_out_of_range refuses it.
            opt->cookies = cookies_mode(value);
            i++;
            continue;
        } else if (std::strcmp(arg, "--source-resumes") == 0) u32_field = &opt->limits.resumes;
        else if (std::strcmp(arg, "--source-quick-pairs") == 0) u32_field = &opt->limits.quick_pairs;
        else return ARGS_UNKNOWN;
        // Tested after the chain, so an unknown option at the very end of the line is reported as
        // unknown rather than as wanting a value.
        if (!value) return ARGS_NO_VALUE;
        if (text_field) *text_field = value;
        if (u32_field || i32_field) {
            uint32_t lo = 0, hi = 0, v = 0;
            // The range is found by the option's own name, and the field is written only when both
            // calls succeed, so a bad number leaves the earlier value in place.
            if (number_range(arg, &lo, &hi) != 0 || read_number(value, lo, hi, &v) != 0) return ARGS_BAD_NUMBER;
            if (u32_field) *u32_field = v;
            if (i32_field) *i32_field = int32_t(v);   // every signed field's range ends below 2^31
        }
        // Steps over the value just used; the options without a value have already gone on with
        // the loop and do not come here.
        i++;
    }
    if (culprit) *culprit = nullptr;
    return ARGS_RUN;
}

// The text is a printf format: a literal percent sign must be doubled, and the two %d take
// MANIFEST_MAX and TICKET_KEYS_MAX in that order. The defaults are written out by hand, so a
// changed default must be changed here as well.
void write_usage(FILE* f) {
    std::fprintf(
        f,
        "usage: zan-server [options]\n"
        "  --listen <addr>:<port>   where to listen (default 127.0.0.1:7100; 0.0.0.0:7100 or [::]:7100 for\n"
        "                           every interface; port 0: any free one, printed)\n"
        "  --manifest <file>        a signed update manifest to hand out (zan-sign; at most %d bytes);\n"
        "                           read again when the file changes (and on SIGHUP)\n"
        "  --public-key <hex>       hand the manifest out only while its signature verifies with this key\n"
        "                           (64 hexadecimal digits, from zan-sign public); otherwise keep the last good one\n"
        "  --no-relay               no relay: games that cannot reach each other directly fail\n"
        "  --relay-rate <bytes/s>   the relay's limit per game (default 65536)\n"
        "  --max-waiting <n>        rooms and quick-match requests at once (default 256)\n"
        "  --max-pairs <n>          pairs at once, two games each (default 256)\n"
        "  --wait-timeout <s>       a waiting game silent that long is forgotten (default 10)\n"
        "  --pair-timeout <s>       a pair with no traffic that long is forgotten (default 30)\n"
        "  --max-sources <n>        sources (IPv4 addresses, IPv6 /64s) the limits below remember (default 65536)\n"
        "  --source-joins <n>       failed JOIN_ROOMs (no such room) a second from one source (default 5)\n"
        "  --source-waiting <n>     rooms and quick-match requests one source may hold at once (default 32)\n"
        "  --source-entries <n>     rooms and quick-match requests a second one source may start (default 10)\n"
        "  --source-pairs <n>       pairs one source may make a minute (default 30)\n"
        "  --source-pairs-held <n>  sides of pairs one source may hold at once (default 64)\n"
        "  --source-errors <n>      ERROR replies a second to one source (default 10)\n"
        "  --source-resumes <n>     sessions a second one source may try with RESUME_PAIR (default 10)\n"
        "  --source-quick-pairs <n> quick-match pairs a minute one source may be part of (default 3); past\n"
        "                           that its queued quick matches wait, skipped by the partner search;\n"
        "                           0 for any of these: no limit\n"
        "  --no-source-limits       none of the limits per source\n"
        "  --reply-budget <bytes/s> ERROR replies a second from the whole server, to all sources (default\n"
        "                           1000000; 0: no budget)\n"
        "  --cookies <when>         never, pressure (default: while a table is 90%% full or the server drops\n"
        "                           for load) or always: when a request must prove its address with a cookie\n"
        "                           first\n"
        "  --ticket-key <file>      serve only requests with a studio ticket made with this key (zan-sign\n"
        "                           ticket-key); up to %d of them, for rotation; read again on SIGHUP and\n"
        "                           when a file changes\n"
        "  --metrics <addr>:<port>  HTTP for monitors there: /metrics (Prometheus), /healthz (default off)\n"
        "  --instance <k>/<n>       instance k (0 to n-1) of a fleet of n (1 to 1024, default 0/1): opens\n"
        "                           rooms only with codes of its own share; --source-joins is divided by n\n"
        "  --drain <addr>:<port>    serve nothing: ask the server with that metrics listener to drain, and\n"
        "                           wait until it has exited (SIGUSR1 to a server's own process does the same)\n"
        "  --verbose                a line per event on stderr (addresses, names, codes)\n"
        "  --version                the program's name and version\n",
        MANIFEST_MAX, TICKET_KEYS_MAX);
}

int limits_in_range(const ServerOptions& opt) { return limit_out_of_range(opt) == nullptr ? 1 : 0; }

// Returns the message for the first rule that is broken, or null when all hold. The numeric ranges
// were already applied to values from the command line, but here they also cover values that got
// into opt another way. Instance, cookies and the number of ticket keys are judged only here. The
// per-source limits are not tested, as 0 to UINT32_MAX is allowed for them.
const char* limit_out_of_range(const ServerOptions& opt) {
    if (opt.max_waiting < 2 || opt.max_waiting > 100000) return "--max-waiting must be from 2 to 100000";
    if (opt.max_pairs < 1 || opt.max_pairs > 100000) return "--max-pairs must be from 1 to 100000";
    if (opt.relay_rate < 1024) return "--relay-rate must be at least 1024";
    if (opt.wait_timeout == 0) return "--wait-timeout must be from 1 to 4294967295";
    if (opt.pair_timeout == 0) return "--pair-timeout must be from 1 to 4294967295";
    // Instances count from 0, so 7/8 passes and 8/8 does not. A malformed text fails at the first
    // test with n 0.
    if (opt.instances < 1 || opt.instances > INSTANCES_MAX || opt.instance >= opt.instances) {
        return "--instance must be <k>/<n> with n from 1 to 1024 and k below n";
    }
    // The option's table row has to start at 0, because 0 switches the budget off, so 1 to 1023
    // get through read_number and are stopped here.
    if (opt.reply_budget != 0 && opt.reply_budget < 1024) return "--reply-budget must be 0 or at least 1024";
    if (opt.cookies < 0) return "--cookies must be never, pressure or always";
    if (opt.ticket_key_count > TICKET_KEYS_MAX) return "--ticket-key may be given at most 8 times";
    if (opt.limits.table < SOURCE_TABLE_MIN || opt.limits.table > SOURCE_TABLE_MAX) {
        return "--max-sources must be from 1024 to 4194304";
    }
    return nullptr;
}

// Splits without judging the parts: "[::1]:7100" gives "::1" and "7100", and an empty host or port
// passes. It returns -1 when there is no colon to split at or the host is too long. The array
// references tie the buffer sizes to the two constants, each with one more byte for the
// terminator.
int split_listen(const char* text, char (&host)[LISTEN_HOST_MAX + 1], char (&port)[LISTEN_PORT_MAX + 1]) {
    const char* host_begin = text;
    const char* host_end;
    const char* port_begin;
    const char* bracket = text[0] == '[' ? std::strchr(text, ']') : nullptr;
    // The bracketed form counts only with a colon right after the bracket. "[::1]" alone goes to
    // the other branch, where its last colon makes the host "[:" and the port "1]"; resolve_listen
    // then refuses it for the bracket.
    if (bracket && bracket[1] == ':') {
        host_begin = text + 1;
        host_end = bracket;
        port_begin = bracket + 2;
    } else {
        // The last colon splits, so a bare IPv6 host keeps its own colons (::1:7100). A bracketed
        // text that did not fit above keeps its brackets here and then does not resolve.
        const char* colon = std::strrchr(text, ':');
        if (!colon) return -1;
        host_end = colon;
        port_begin = colon + 1;
    }
    const size_t host_len = size_t(host_end - host_begin);
    // Must come before the copy, which would otherwise run past the caller's buffer.
    if (host_len > size_t(LISTEN_HOST_MAX)) return -1;
    std::memcpy(host, host_begin, host_len);
    host[host_len] = 0;
    size_t port_len = 0;
    while (port_len < size_t(LISTEN_PORT_MAX) && port_begin[port_len] != 0) port_len++;
    std::memcpy(port, port_begin, port_len);
    port[port_len] = 0;
    return 0;
}

// 1 when the port text is all digits and names a port above 65535, which some resolvers would take
// modulo 65536 instead of refusing.
static bool port_too_large(const char* port) {
    // An empty port is not too large; it is left to the resolver, as is a text with anything but
    // digits in it.
    if (*port == 0) return false;
    uint32_t v = 0;
    for (const char* p = port; *p; p++) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + uint32_t(*p - '0');
        // Returning at the first value above 65535 also keeps v from wrapping: it is at most
        // 655359 here. "65535" passes and "65536" is caught at its last digit.
        if (v > 65535) return true;
    }
    return false;
}

// Serves the choice of error message: it returns 1 only for a text that splits and whose port is a
// number too large. A text that does not split gives 0 and so gets the message about the accepted
// forms.
int listen_port_out_of_range(const char* text) {
    char host[LISTEN_HOST_MAX + 1];
    char port[LISTEN_PORT_MAX + 1];
    return split_listen(text, host, port) == 0 && port_too_large(port) ? 1 : 0;
}

// Says why the --listen or --metrics text cannot be listened on: a port out of range is named as
// that, anything else gets the forms the option takes.
static void diag_listen_text(const char* option, const char* text) {
    if (listen_port_out_of_range(text)) {
        diag("%s %s: the port is out of range (0 to 65535)", option, text);
    } else {
        diag("%s wants <numeric addr>:<port> or [<IPv6>]:<port>", option);
    }
}

// Shared by --listen and --metrics. The text is split, checked for leftover brackets and for too
// large a port, and only then given to sys_resolve, so on the earlier failures addr and addr_len
// are untouched. The reason is not returned; diag_listen_text works it out again from the text.
int resolve_listen(const char* text, sockaddr_storage* addr, int* addr_len) {
    char host[LISTEN_HOST_MAX + 1];
    char port[LISTEN_PORT_MAX + 1];
    if (split_listen(text, host, port) != 0) return -1;
    // A bracket left in the host is a text that did not fit "[IPv6]:port"; not every resolver refuses it.
    if (std::strchr(host, '[') || std::strchr(host, ']')) return -1;
    if (port_too_large(port)) return -1;
    return sys_resolve(host, port, addr, addr_len);
}

int alloc_tables() { return tables_alloc(); }

// Opens the metrics listener of --metrics and prints where it listens. EXIT_OK, or the exit status
// after its message.
static int open_metrics(const char* text) {
    sockaddr_storage addr;
    int addr_len = 0;
    if (resolve_listen(text, &addr, &addr_len) != 0) {
        diag_listen_text("--metrics", text);
        return EXIT_USAGE;
    }
    // The system's error is read in the message right after the failure, before another call can
    // replace it.
    if (metrics_listen(&addr, addr_len) != 0) {
        diag("cannot listen on %s: %s", text, sys_socket_error_text(sys_last_error()));
        return EXIT_USAGE;
    }
    return EXIT_OK;
}

// Fills the globals sOpt and sSock step by step and stops at the first failure, after a message.
// START_SERVE means the sockets are open and the caller should serve; any other result is the exit
// status, also after help, version or a drain. Options, files and memory come before the sockets,
// so a mistake in them is reported before an address is bound.
int start_up(int argc, char** argv) {
    const char* culprit = nullptr;
    switch (read_command_line(argc, argv, &sOpt, &culprit)) {
    case ARGS_HELP:
        write_usage(stdout);
        return EXIT_OK;
    case ARGS_VERSION:
        std::printf("zan-server %s\n", ZAN_VERSION);
        return EXIT_OK;
    case ARGS_UNKNOWN:
        // Both formats take the culprit, so an empty argument is shown in quotes instead of as
        // nothing.
        diag(*culprit ? "unknown option %s" : "unknown option \"%s\" (an empty argument)", culprit);
        write_usage(stderr);
        return EXIT_USAGE;
    case ARGS_NO_VALUE:
        diag("%s wants a value", culprit);
        write_usage(stderr);
        return EXIT_USAGE;
    case ARGS_BAD_NUMBER: {
        uint32_t lo = 0, hi = 0;
        // read_command_line reports only the option's name, so its bounds are looked up again for
        // the message.
        number_range(culprit, &lo, &hi);
        diag("%s wants a whole number from %u to %u", culprit, unsigned(lo), unsigned(hi));
        return EXIT_USAGE;
    }
    default:
        break;
    }
    // Draining comes before the range check and the loading of files, because this process will
    // not serve: the other options are read but not judged further.
    if (sOpt.drain) return drain_remote(sOpt.drain);
    if (const char* why = limit_out_of_range(sOpt)) {
        diag("a limit is out of range: %s", why);
        return EXIT_USAGE;
    }
    // The key is set before the manifest is loaded below, since a manifest may be handed out only
    // while its signature verifies with it.
    if (set_manifest_public_key(sOpt.public_key) != 0) {
        diag("--public-key wants 64 hexadecimal digits (what zan-sign public prints)");
        return EXIT_USAGE;
    }
    if (sOpt.manifest_path && load_manifest(sOpt.manifest_path) != 0) return EXIT_USAGE;         // it said why
    if (ticket_keys_load(sOpt.ticket_keys, sOpt.ticket_key_count, "") != 0) return EXIT_USAGE;   // likewise
    wall_clock_set(now_ns(), sys_wall_ns());   // before the first request: its tickets expire by it
    // Runs after limit_out_of_range, so the table sizes are known to be within bounds. Memory
    // running out is the one failure of these steps that gives EXIT_FAIL; the others give
    // EXIT_USAGE.
    if (alloc_tables() != 0 || alloc_sources() != 0) {
        diag("no memory");
        return EXIT_FAIL;
    }
    // On Windows no other socket call, address resolution included, works before WSAStartup, so
    // this precedes both resolve_listen and the listener of --metrics.
    if (sys_net_start() != 0) {
        diag("no sockets (WSAStartup)");
        return EXIT_USAGE;
    }
    sockaddr_storage addr;
    int addr_len = 0;
    if (resolve_listen(sOpt.listen, &addr, &addr_len) != 0) {
        diag_listen_text("--listen", sOpt.listen);
        return EXIT_USAGE;
    }
    sSock = sys_udp_listen(&addr, addr_len);
    if (sSock == BAD_SOCK) {
        diag("cannot listen on %s: %s", sOpt.listen, sys_socket_error_text(sys_last_error()));
        return EXIT_USAGE;
    }
    sys_udp_no_connreset(sSock);
    sys_local_addr(sSock, &addr, &addr_len);   // with port 0, the port the system chose; on failure the resolved one
    // Requests from the server's own address are never taken: with a wildcard bind, that is any of
    // the host's addresses with the server's port.
    sockaddr_storage host[64];
    // Needs the port that sys_local_addr has just put into addr; with port 0 asked for, the text
    // alone would not tell it. The host array is filled while the arguments are evaluated, thus
    // before set_own_addresses starts, and holds at most 64 addresses.
    set_own_addresses(addr, host, sys_host_addresses(host, 64));
    if (sOpt.metrics) {
        const int status = open_metrics(sOpt.metrics);
        if (status != EXIT_OK) return status;
    }

    char where[96];
    peer_text(peer_of(addr, addr_len), where, sizeof where);
    std::printf("zan-server: listening on %s (relay %s, manifest %s)\n", where, sOpt.relay ? "on" : "off",
                sManifestLen != 0 ? "yes" : "none");
    if (sOpt.metrics) {
        // The address the metrics listener took, its port chosen by the system when 0 was asked for.
        sockaddr_storage maddr;
        int maddr_len = 0;
        // Failing to learn the address costs only this line of output; the listener is open
        // already and start-up goes on.
        if (sys_local_addr(metrics_socket(), &maddr, &maddr_len) == 0) {
            peer_text(peer_of(maddr, maddr_len), where, sizeof where);
            std::printf("zan-server: metrics on http://%s/metrics\n", where);
        }
    }
    // Standard output is usually buffered in full when it is a pipe or a file, so a script that
    // waits for the printed port would otherwise see nothing while the server runs.
    std::fflush(stdout);   // out before the first datagram is read
    // The handlers are set last, so a signal during start-up does not reach them.
    sys_catch_stop_signals(on_signal);
    sys_catch_reload_signal(on_reload_signal);
    sys_catch_drain_signal(on_drain_signal);
    return START_SERVE;
}

// The totals go to standard output at each call; the line about the limits goes through
// verbose_log and only when there is something to tell. The casts are there because %llu wants
// unsigned long long, while uint64_t is another type on some platforms.
void write_stop_summary() {
    std::printf("zan-server: stopped: %llu pairs made, %llu bytes relayed, %llu requests refused\n",
                static_cast<unsigned long long>(sStatPairs), static_cast<unsigned long long>(sStatRelayed),
                static_cast<unsigned long long>(sStatRefused));
    const LimitDrops& d = sLimitDrops;
    const LimitDrops none = {};
    // Comparing bytes works because LimitDrops holds nothing but uint64_t counters and so has no
    // padding. A field of a smaller type could bring in padding bytes that differ while all
    // counters are 0.
    if (std::memcmp(&d, &none, sizeof d) != 0) {   // said only when a limit or check dropped something
        // The arguments follow the order of the words in the text, not that of the struct:
        // fair_share comes before errors, and quick_pairs before resumes. A new counter needs its
        // place in both the text and the list.
        verbose_log(
            "limits per source dropped %llu joins, refused %llu waiting, %llu entries a second, %llu pairs a "
            "minute, %llu pairs held, %llu over a fair share, held back %llu ERRORs and %llu quick matches "
            "paired too often, dropped %llu RESUME_PAIRs; %llu datagrams from the own address, %llu pairings "
            "of one address; %llu ERRORs over the server's reply budget",
            (unsigned long long)d.failed_joins, (unsigned long long)d.waiting, (unsigned long long)d.entries,
            (unsigned long long)d.pairs, (unsigned long long)d.sides, (unsigned long long)d.fair_share,
            (unsigned long long)d.errors, (unsigned long long)d.quick_pairs, (unsigned long long)d.resumes,
            (unsigned long long)d.own_address, (unsigned long long)d.same_address, (unsigned long long)d.reply_budget);
    }
}
