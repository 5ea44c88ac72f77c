// The command line, the range check, the manifest file, the tables and the --listen text: the steps
// of start-up before the socket is made. Each returns a code and leaves the exit status to main.
#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pairs.h"
#include "source_limits.h"
#include "waiting.h"

int read_command_line(int argc, char** argv, ServerOptions* opt) {
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) return ARGS_HELP;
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
        // Every other option takes the next argument as its value, whatever it looks like; an
        // unknown option that stands last is refused here too.
        if (i + 1 >= argc) return ARGS_USAGE;
        const char* value = argv[i + 1];
        if (std::strcmp(arg, "--listen") == 0) {
            opt->listen = value;
        } else if (std::strcmp(arg, "--manifest") == 0) {
            opt->manifest_path = value;
        } else if (std::strcmp(arg, "--relay-rate") == 0) {
            opt->relay_rate = read_u32(value);
        } else if (std::strcmp(arg, "--max-waiting") == 0) {
            opt->max_waiting = read_i32(value);
        } else if (std::strcmp(arg, "--max-pairs") == 0) {
            opt->max_pairs = read_i32(value);
        } else if (std::strcmp(arg, "--wait-timeout") == 0) {
            opt->wait_timeout = read_u32(value);
        } else if (std::strcmp(arg, "--pair-timeout") == 0) {
            opt->pair_timeout = read_u32(value);
        } else if (std::strcmp(arg, "--max-sources") == 0) {
            opt->limits.table = read_i32(value);
        } else if (std::strcmp(arg, "--source-joins") == 0) {
            opt->limits.failed_joins = read_u32(value);
        } else if (std::strcmp(arg, "--source-waiting") == 0) {
            opt->limits.waiting = read_u32(value);
        } else if (std::strcmp(arg, "--source-pairs") == 0) {
            opt->limits.pairs = read_u32(value);
        } else if (std::strcmp(arg, "--source-pairs-held") == 0) {
            opt->limits.pairs_held = read_u32(value);
        } else if (std::strcmp(arg, "--source-errors") == 0) {
            opt->limits.errors = read_u32(value);
        } else {
            return ARGS_USAGE;
        }
        i++;
    }
    return ARGS_RUN;
}

void write_usage(FILE* f) {
    std::fprintf(f,
        "usage: zan-server [options]\n"
        "  --listen <addr>:<port>   where to listen (default 127.0.0.1:7100; 0.0.0.0:7100 or [::]:7100 for\n"
        "                           every interface; port 0: any free one, printed)\n"
        "  --manifest <file>        a signed update manifest to hand out (zan-sign; at most %d bytes)\n"
        "  --no-relay               no relay: games that cannot reach each other directly fail\n"
        "  --relay-rate <bytes/s>   the relay's limit per game (default 65536)\n"
        "  --max-waiting <n>        rooms and quick-match requests at once (default 256)\n"
        "  --max-pairs <n>          paired games at once (default 256)\n"
        "  --wait-timeout <s>       a waiting game silent that long is forgotten (default 10)\n"
        "  --pair-timeout <s>       a pair with no traffic that long is forgotten (default 30)\n"
        "  --max-sources <n>        sources (IPv4 addresses, IPv6 /64s) the limits below remember (default 65536)\n"
        "  --source-joins <n>       failed JOIN_ROOMs (no such room) a second from one source (default 5)\n"
        "  --source-waiting <n>     rooms and quick-match requests one source may hold at once (default 32)\n"
        "  --source-pairs <n>       pairs one source may make a minute (default 30)\n"
        "  --source-pairs-held <n>  sides of pairs one source may hold at once (default 64)\n"
        "  --source-errors <n>      ERROR replies a second to one source (default 10); 0 for any of these: no limit\n"
        "  --no-source-limits       none of the limits per source\n"
        "  --verbose                a line per event on stderr (addresses, names, codes)\n",
        MANIFEST_MAX);
}

int limits_in_range(const ServerOptions& opt) {
    return opt.max_waiting >= 2 && opt.max_waiting <= 100000 &&
           opt.max_pairs >= 1 && opt.max_pairs <= 100000 &&
           opt.relay_rate >= 1024 && opt.wait_timeout != 0 && opt.pair_timeout != 0 &&
           opt.limits.table >= SOURCE_TABLE_MIN && opt.limits.table <= SOURCE_TABLE_MAX;
}

// White space as the C locale's isspace sees it.
static bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Skips white space and an optional sign; *negative tells whether the sign was a minus.
static const char* skip_to_digits(const char* s, bool* negative) {
    while (is_space(*s)) s++;
    *negative = *s == '-';
    if (*s == '+' || *s == '-') s++;
    return s;
}

uint32_t read_u32(const char* s) {
    bool negative;
    s = skip_to_digits(s, &negative);
    // The magnitude is held in 64 bits and pinned just above the 32-bit range, so that it can
    // neither wrap nor overflow however many digits follow.
    uint64_t magnitude = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        magnitude = magnitude * 10 + uint64_t(*s - '0');
        if (magnitude > UINT32_MAX) magnitude = uint64_t(UINT32_MAX) + 1;
    }
    if (magnitude > UINT32_MAX) return UINT32_MAX;   // overflow: the maximum, whatever the sign
    const uint32_t v = uint32_t(magnitude);
    return negative ? 0u - v : v;
}

int32_t read_i32(const char* s) {
    bool negative;
    s = skip_to_digits(s, &negative);
    constexpr int64_t LIMIT = int64_t(1) << 31;       // magnitude of INT32_MIN
    int64_t magnitude = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        magnitude = magnitude * 10 + (*s - '0');
        if (magnitude > LIMIT) magnitude = LIMIT;
    }
    if (negative) return int32_t(-magnitude);          // -2^31 at the most
    return magnitude > INT32_MAX ? INT32_MAX : int32_t(magnitude);
}

int split_listen(const char* text, char (&host)[LISTEN_HOST_MAX + 1], char (&port)[LISTEN_PORT_MAX + 1]) {
    const char* host_begin = text;
    const char* host_end;
    const char* port_begin;
    const char* bracket = text[0] == '[' ? std::strchr(text, ']') : nullptr;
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
    if (host_len > size_t(LISTEN_HOST_MAX)) return -1;
    std::memcpy(host, host_begin, host_len);
    host[host_len] = 0;
    size_t port_len = 0;
    while (port_len < size_t(LISTEN_PORT_MAX) && port_begin[port_len] != 0) port_len++;
    std::memcpy(port, port_begin, port_len);
    port[port_len] = 0;
    return 0;
}

int resolve_listen(const char* text, sockaddr_storage* addr, int* addr_len) {
    char host[LISTEN_HOST_MAX + 1];
    char port[LISTEN_PORT_MAX + 1];
    if (split_listen(text, host, port) != 0) return -1;
    return sys_resolve(host, port, addr, addr_len);
}

int load_manifest(const char* path) {
    FILE* f = std::fopen(path, "rb");
    if (!f) {
        std::fprintf(stderr, "zan-server: cannot read %s: %s\n", path, std::strerror(errno));
        return -1;
    }
    // A read error is not told apart from the end of the file: what was read is what is held.
    sManifestLen = int32_t(std::fread(sManifest, 1, sizeof sManifest, f));
    const bool more = std::fgetc(f) != EOF;
    std::fclose(f);
    if (more) {
        sManifestLen = 0;
        std::fprintf(stderr, "zan-server: %s: larger than %d bytes\n", path, MANIFEST_MAX);
        return -1;
    }
    return 0;
}

int alloc_tables() {
    sWait = static_cast<Waiter*>(std::calloc(size_t(sOpt.max_waiting), sizeof(Waiter)));
    sPair = static_cast<Pair*>(std::calloc(size_t(sOpt.max_pairs), sizeof(Pair)));
    return sWait && sPair ? 0 : -1;
}
