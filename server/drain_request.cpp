// The one HTTP exchange of zan-server --drain and its wait for the server's end (drain_request.h).
#include "drain_request.h"

#include <cstdio>
#include <cstring>

#include "options.h"
#include "server.h"

namespace {

constexpr int IO_MS = 10000;   // the longest wait for the reply, in steps of the wait below
constexpr int REPLY_MAX = 512;

// Sends all n bytes, waiting for the socket as it asks. 0, or -1.
int send_all(zsock s, const char* data, int n) {
    int sent = 0;
    for (int waited = 0; sent < n && waited <= IO_MS;) {
        const int r = sys_tcp_send(s, reinterpret_cast<const uint8_t*>(data) + sent, n - sent);
        if (r == TCP_FAILED) return -1;
        if (r > 0) {
            sent += r;
            continue;
        }
        const WaitItem w = {s, 1};
        sys_wait_any(&w, 1, 100);
        waited += 100;
    }
    return sent == n ? 0 : -1;
}

// Reads until the peer closes or cap - 1 bytes are in, within wait_ms; the count, or -1 when the
// connection failed. The text is NUL-terminated.
int read_reply(zsock s, char* out, int cap, int wait_ms) {
    int len = 0;
    for (int waited = 0; len < cap - 1 && waited <= wait_ms;) {
        const int r = sys_tcp_recv(s, reinterpret_cast<uint8_t*>(out) + len, cap - 1 - len);
        if (r == TCP_FAILED) return len > 0 ? len : -1;
        if (r == 0) break;
        if (r > 0) {
            len += r;
            continue;
        }
        const WaitItem w = {s, 0};
        sys_wait_any(&w, 1, 100);
        waited += 100;
    }
    out[len] = 0;
    return len;
}

}   // namespace

int drain_remote(const char* text) {
    sockaddr_storage addr;
    int addr_len = 0;
    if (sys_net_start() != 0) {
        diag("no sockets (WSAStartup)");
        return EXIT_USAGE;
    }
    if (resolve_listen(text, &addr, &addr_len) != 0) {
        diag("--drain wants <numeric addr>:<port> or [<IPv6>]:<port> of a metrics listener");
        return EXIT_USAGE;
    }
    zsock s = sys_tcp_connect(&addr, addr_len);
    if (s == BAD_SOCK) {
        diag("cannot reach %s: %s", text, sys_socket_error_text(sys_last_error()));
        return EXIT_FAIL;
    }
    static const char ask[] = "POST /drain HTTP/1.0\r\nHost: zan-server\r\nContent-Length: 0\r\n\r\n";
    char reply[REPLY_MAX];
    const int n = send_all(s, ask, int(sizeof ask) - 1) == 0 ? read_reply(s, reply, sizeof reply, IO_MS) : -1;
    sys_close(s);
    if (n < 0 || std::strncmp(reply, "HTTP/1.1 200", 12) != 0) {
        const char* end = n > 0 ? std::strpbrk(reply, "\r\n") : nullptr;
        if (end) reply[end - reply] = 0;
        diag("%s did not take the drain: %s", text, n > 0 ? reply : "no reply");
        return EXIT_FAIL;
    }
    std::printf("zan-server: %s is draining\n", text);
    std::fflush(stdout);
    // The listener drops a connection that asks nothing within a few seconds, and the server's end
    // closes it at once: each close is a sign of life or of the end, told apart by the next connect.
    for (;;) {
        s = sys_tcp_connect(&addr, addr_len);
        if (s == BAD_SOCK) break;
        char scratch[64];
        read_reply(s, scratch, sizeof scratch, 3 * 1000 * 60);
        sys_close(s);
    }
    std::printf("zan-server: %s drained\n", text);
    return EXIT_OK;
}
