// zan-server: start-up in its fixed order (each step only after the ones before it succeeded), the
// banner, the loop, and the stop summary.
#include <cstdio>
#include <cstring>

#include "loop.h"
#include "options.h"
#include "server.h"
#include "source_limits.h"

int main(int argc, char** argv) {
    sys_stdio_binary();   // every line ends in a bare line feed, on Windows too
    switch (read_command_line(argc, argv, &sOpt)) {
    case ARGS_HELP:
        write_usage(stdout);
        return EXIT_OK;
    case ARGS_USAGE:
        write_usage(stderr);
        return EXIT_USAGE;
    default:
        break;
    }
    if (!limits_in_range(sOpt)) {
        std::fputs("zan-server: a limit is out of range\n", stderr);
        return EXIT_USAGE;
    }
    if (sOpt.manifest_path && load_manifest(sOpt.manifest_path) != 0) return EXIT_USAGE;   // it said why
    if (alloc_tables() != 0 || alloc_sources() != 0) {
        std::fputs("zan-server: no memory\n", stderr);
        return EXIT_FAIL;
    }
    if (sys_net_start() != 0) {
        std::fputs("zan-server: no sockets (WSAStartup)\n", stderr);
        return EXIT_USAGE;
    }
    sockaddr_storage addr;
    int addr_len = 0;
    if (resolve_listen(sOpt.listen, &addr, &addr_len) != 0) {
        std::fputs("zan-server: --listen wants <numeric addr>:<port> or [<IPv6>]:<port>\n", stderr);
        return EXIT_USAGE;
    }
    sSock = sys_udp_listen(&addr, addr_len);
    if (sSock == BAD_SOCK) {
        std::fprintf(stderr, "zan-server: cannot listen on %s: Winsock error %d\n", sOpt.listen, sys_last_error());
        return EXIT_USAGE;
    }
    sys_udp_no_connreset(sSock);
    sys_local_addr(sSock, &addr, &addr_len);   // with port 0, the port the system chose; on failure the resolved one
    // Requests from the server's own address are never taken: with a wildcard bind, that is any of
    // the host's addresses with the server's port.
    sockaddr_storage host[64];
    set_own_addresses(addr, host, sys_host_addresses(host, 64));

    char where[96];
    addr_text(reinterpret_cast<const sockaddr*>(&addr), where, sizeof where);
    std::printf("zan-server: listening on %s (relay %s, manifest %s)\n", where, sOpt.relay ? "on" : "off",
                sManifestLen != 0 ? "yes" : "none");
    std::fflush(stdout);   // out before the first datagram is read
    sys_catch_stop_signals(on_signal);

    run_loop();

    std::printf("zan-server: stopped: %llu pairs made, %llu bytes relayed, %llu requests refused\n",
                static_cast<unsigned long long>(sStatPairs), static_cast<unsigned long long>(sStatRelayed),
                static_cast<unsigned long long>(sStatRefused));
    const LimitDrops& d = sLimitDrops;
    const LimitDrops none = {};
    if (std::memcmp(&d, &none, sizeof d) != 0) {   // said only when a limit or check dropped something
        verbose_log("limits per source dropped %llu joins, refused %llu waiting, %llu pairs a minute, %llu pairs held, "
                    "held back %llu ERRORs; %llu datagrams from the own address, %llu pairings of one address",
                    (unsigned long long)d.failed_joins, (unsigned long long)d.waiting, (unsigned long long)d.pairs,
                    (unsigned long long)d.sides, (unsigned long long)d.errors, (unsigned long long)d.own_address,
                    (unsigned long long)d.same_address);
    }
    return EXIT_OK;
}
