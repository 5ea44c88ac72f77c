// The server's platform layer for Linux: BSD sockets, poll, the monotonic clock, getrandom and
// sigaction. Error numbers are errno values and reach the caller through sys_last_error.
#include "platform/sys.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

static void ask_for_reports(int s, int family);

// read() that retries a call cut short by a signal, a bounded number of times.
static ssize_t read_some(int fd, uint8_t* buf, size_t n) {
    ssize_t got = -1;
    for (int tries = 0; tries < 100; tries++) {
        got = read(fd, buf, n);
        if (got >= 0 || errno != EINTR) break;
    }
    return got;
}

#include "platform/sys_common.h"   // after the system headers and read_some, which it uses

int sys_net_start() { return 0; }

zsock sys_udp_listen(const sockaddr_storage* addr, int addr_len) {
    const int s = socket(addr->ss_family, SOCK_DGRAM, 0);
    if (s < 0) return BAD_SOCK;
    ask_for_reports(s, addr->ss_family);
    int flags;
    if (bind(s, reinterpret_cast<const sockaddr*>(addr), socklen_t(addr_len)) != 0 || (flags = fcntl(s, F_GETFL)) < 0 ||
        fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) {
        const int err = errno;   // the failed call's error, not close's
        close(s);
        errno = err;
        return BAD_SOCK;
    }
    return s;
}

// An unconnected UDP socket on Linux never reports ICMP port-unreachable to recvfrom.
void sys_udp_no_connreset(zsock) {}

int sys_local_addr(zsock s, sockaddr_storage* addr, int* addr_len) {
    sockaddr_storage local;
    socklen_t len = sizeof local;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) != 0 || len > sizeof local) return -1;
    std::memcpy(addr, &local, sizeof local);
    *addr_len = int(len);
    return 0;
}

int sys_host_addresses(sockaddr_storage* out, int max) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    int n = 0;
    for (const ifaddrs* i = list; i != nullptr && n < max; i = i->ifa_next) {
        if (i->ifa_addr == nullptr) continue;
        const int family = i->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        std::memset(&out[n], 0, sizeof out[n]);
        std::memcpy(&out[n], i->ifa_addr, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        n++;
    }
    freeifaddrs(list);
    return n;
}

int sys_wait_readable(zsock s, int timeout_ms) {
    pollfd p;
    p.fd = s;
    p.events = POLLIN;
    p.revents = 0;
    return poll(&p, 1, timeout_ms);
}

int sys_recvfrom(zsock s, uint8_t* buf, int cap, sockaddr_storage* from, int* from_len) {
    socklen_t len = socklen_t(*from_len);
    const ssize_t n = recvfrom(s, buf, size_t(cap), 0, reinterpret_cast<sockaddr*>(from), &len);
    if (n < 0) return -1;
    *from_len = int(len);
    return int(n);
}

int sys_sendto(zsock s, const uint8_t* data, int n, const sockaddr_storage* to, int to_len) {
    const ssize_t sent = sendto(s, data, size_t(n), 0, reinterpret_cast<const sockaddr*>(to), socklen_t(to_len));
    return sent < 0 ? -1 : int(sent);
}

// ---- Datagrams in batches

// Every received datagram carries its destination address in a control message: IP_PKTINFO for
// IPv4, IPV6_PKTINFO for IPv6 (a dual-stack socket reports IPv4 senders' datagrams there too, as
// mapped addresses). Without them the destination is unknown, which is no failure. SO_RXQ_OVFL adds
// the socket's count of dropped datagrams to each datagram queued after the first drop; without it
// the count reads 0.
static void ask_for_reports(int s, int family) {
    const int on = 1;
    if (family == AF_INET) {
        setsockopt(s, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    } else if (family == AF_INET6) {
        setsockopt(s, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
    }
    setsockopt(s, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
}

// Room for one slot's control messages: either kind of packet information, and the drop count.
constexpr size_t CONTROL_ROOM =
    (CMSG_SPACE(sizeof(in6_pktinfo)) > CMSG_SPACE(sizeof(in_pktinfo)) ? CMSG_SPACE(sizeof(in6_pktinfo))
                                                                      : CMSG_SPACE(sizeof(in_pktinfo))) +
    CMSG_SPACE(sizeof(uint32_t));

// The batch headers, set up anew for every call (one thread uses them).
static mmsghdr sRecvMsg[SYS_BATCH_MAX];
static iovec sRecvIov[SYS_BATCH_MAX];
alignas(cmsghdr) static uint8_t sControl[SYS_BATCH_MAX][CONTROL_ROOM];
static mmsghdr sSendMsg[SYS_BATCH_MAX];
static iovec sSendIov[SYS_BATCH_MAX];

// The count of dropped datagrams that came with a received datagram; 0 when none came.
static uint32_t lost_from(msghdr* h) {
    for (cmsghdr* c = CMSG_FIRSTHDR(h); c != nullptr; c = CMSG_NXTHDR(h, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
            uint32_t n;
            std::memcpy(&n, CMSG_DATA(c), sizeof n);
            return n;
        }
    }
    return 0;
}

// The destination of a received datagram from its packet information, port 0; 0 when none came.
static int32_t dest_from(msghdr* h, sockaddr_storage* dest) {
    for (cmsghdr* c = CMSG_FIRSTHDR(h); c != nullptr; c = CMSG_NXTHDR(h, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            sockaddr_in a;
            std::memset(&a, 0, sizeof a);
            a.sin_family = AF_INET;
            a.sin_addr = info.ipi_addr;   // the header's destination, not the interface's address
            std::memcpy(dest, &a, sizeof a);
            return int32_t(sizeof a);
        }
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            sockaddr_in6 a;
            std::memset(&a, 0, sizeof a);
            a.sin6_family = AF_INET6;
            a.sin6_addr = info.ipi6_addr;
            std::memcpy(dest, &a, sizeof a);
            return int32_t(sizeof a);
        }
    }
    return 0;
}

int sys_recv_batch(zsock s, SysRecv* slots, int n) {
    if (n < 1) return -1;
    if (n > SYS_BATCH_MAX) n = SYS_BATCH_MAX;
    for (int i = 0; i < n; i++) {
        sRecvIov[i].iov_base = slots[i].data;
        sRecvIov[i].iov_len = size_t(slots[i].cap);
        msghdr& h = sRecvMsg[i].msg_hdr;
        std::memset(&h, 0, sizeof h);
        h.msg_name = &slots[i].from;
        h.msg_namelen = sizeof slots[i].from;
        h.msg_iov = &sRecvIov[i];
        h.msg_iovlen = 1;
        h.msg_control = sControl[i];
        h.msg_controllen = sizeof sControl[i];
    }
    // Takes what is queued, up to n; an error after the first datagram is reported by the next call.
    const int got = recvmmsg(s, sRecvMsg, unsigned(n), MSG_DONTWAIT, nullptr);
    if (got == 0) return RECV_NOTHING;
    if (got < 0) {
        switch (errno) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case EINTR:
            return RECV_NOTHING;   // a signal: the loop looks at the stop flag first
        // An ICMP error queued on the socket belongs to no datagram of the queue.
        case ECONNREFUSED:
        case EHOSTUNREACH:
        case ENETUNREACH:
            return RECV_SKIP;
        default:
            return RECV_FAILED;
        }
    }
    for (int i = 0; i < got; i++) {
        msghdr& h = sRecvMsg[i].msg_hdr;
        slots[i].len = int32_t(sRecvMsg[i].msg_len);
        slots[i].from_len = int32_t(h.msg_namelen);
        slots[i].dest_len = dest_from(&h, &slots[i].dest);
        slots[i].lost = lost_from(&h);
    }
    return got;
}

int sys_send_batch(zsock s, SysSend* slots, int n) {
    if (n > SYS_BATCH_MAX) n = SYS_BATCH_MAX;
    for (int i = 0; i < n; i++) {
        sSendIov[i].iov_base = const_cast<uint8_t*>(slots[i].data);
        sSendIov[i].iov_len = size_t(slots[i].len);
        msghdr& h = sSendMsg[i].msg_hdr;
        std::memset(&h, 0, sizeof h);
        h.msg_name = const_cast<sockaddr_storage*>(slots[i].to);
        h.msg_namelen = socklen_t(slots[i].to_len);
        h.msg_iov = &sSendIov[i];
        h.msg_iovlen = 1;
        slots[i].err = 0;
    }
    // sendmmsg stops at the first datagram that fails and reports it only when it is the first of a
    // call: so the call is repeated from there, and a failure at the head skips that one datagram.
    // Each turn moves on by at least one datagram.
    int sent = 0;
    for (int at = 0; at < n;) {
        const int r = sendmmsg(s, sSendMsg + at, unsigned(n - at), 0);
        if (r > 0) {
            sent += r;
            at += r;
        } else {
            slots[at].err = r < 0 ? errno : EIO;
            at++;
        }
    }
    return sent;
}

int sys_last_error() { return errno; }

const char* sys_error_text(int err) { return std::strerror(err); }

int sys_ntop(int family, const void* addr, char* out, size_t size) {
    return inet_ntop(family, addr, out, socklen_t(size)) ? 0 : -1;
}

uint16_t sys_ntohs(uint16_t v) { return ntohs(v); }

// CLOCK_MONOTONIC read as a counter of nanoseconds at 10^9 counts per second, through the same
// formula as any other counter.
uint64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const int64_t counter = int64_t(ts.tv_sec) * int64_t(NS_PER_S) + int64_t(ts.tv_nsec);
    return ns_from_counter(counter, int64_t(NS_PER_S));
}

uint64_t sys_wall_ns() {
    timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
    return uint64_t(ts.tv_sec) * NS_PER_S + uint64_t(ts.tv_nsec);
}

int sys_random(void* out, size_t n) {
    uint8_t* p = static_cast<uint8_t*>(out);
    while (n > 0) {
        const ssize_t got = getrandom(p, n, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return -1;   // the source failed (or gave nothing, which would never end)
        p += got;
        n -= size_t(got);
    }
    return 0;
}

// No SA_RESTART: a signal may cut the wait short, which only ends the turn sooner.
static void catch_signal(int sig, void (*handler)(int)) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(sig, &sa, nullptr);
}

void sys_catch_stop_signals(void (*handler)(int)) {
    catch_signal(SIGINT, handler);
    catch_signal(SIGTERM, handler);
}

void sys_catch_reload_signal(void (*handler)(int)) { catch_signal(SIGHUP, handler); }

void sys_catch_drain_signal(void (*handler)(int)) { catch_signal(SIGUSR1, handler); }

const char* sys_socket_error_text(int err) { return std::strerror(err); }

// ---- Files

static FileStamp stamp_of(const struct stat& st) {
    FileStamp f;
    f.size = uint64_t(st.st_size);
    f.mtime_ns = int64_t(st.st_mtim.tv_sec) * int64_t(NS_PER_S) + int64_t(st.st_mtim.tv_nsec);
    f.kind = S_ISREG(st.st_mode) ? FILE_REGULAR : S_ISDIR(st.st_mode) ? FILE_DIRECTORY : FILE_OTHER;
    return f;
}

int sys_file_stamp(const char* path, FileStamp* out) {
    struct stat st;
    if (stat(path, &st) != 0) return errno;
    *out = stamp_of(st);
    return 0;
}

int sys_read_file(const char* path, uint8_t* buf, size_t cap, size_t* len, int* more, FileStamp* stamp) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer. A regular file reads
    // the same either way.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int err = errno;
        close(fd);
        return err;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return FILE_NOT_REGULAR;
    }
    *stamp = stamp_of(st);
    read_whole(fd, buf, cap, len, more);
    close(fd);
    return 0;
}

// ---- TCP

zsock sys_tcp_listen(const sockaddr_storage* addr, int addr_len) {
    const int s = socket(addr->ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return BAD_SOCK;
    const int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(s, reinterpret_cast<const sockaddr*>(addr), socklen_t(addr_len)) != 0 || listen(s, SYS_TCP_BACKLOG) != 0) {
        const int err = errno;
        close(s);
        errno = err;
        return BAD_SOCK;
    }
    return s;
}

zsock sys_tcp_connect(const sockaddr_storage* addr, int addr_len) {
    const int s = socket(addr->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return BAD_SOCK;
    int r;
    do {
        r = connect(s, reinterpret_cast<const sockaddr*>(addr), socklen_t(addr_len));
    } while (r != 0 && errno == EINTR);
    const int flags = r == 0 ? fcntl(s, F_GETFL) : -1;
    if (r != 0 || flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) {
        const int err = errno;
        close(s);
        errno = err;
        return BAD_SOCK;
    }
    return s;
}

zsock sys_tcp_accept(zsock listener, sockaddr_storage* peer, int* peer_len) {
    // An accepted socket does not inherit O_NONBLOCK on Linux: ask for it here.
    socklen_t len = sizeof *peer;
    const int s = accept4(listener, reinterpret_cast<sockaddr*>(peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s < 0) return BAD_SOCK;
    *peer_len = int(len);
    return s;
}

int sys_tcp_recv(zsock s, uint8_t* buf, int cap) {
    const ssize_t n = recv(s, buf, size_t(cap), 0);
    if (n >= 0) return int(n);
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? TCP_AGAIN : TCP_FAILED;
}

int sys_tcp_send(zsock s, const uint8_t* data, int n) {
    // MSG_NOSIGNAL: a peer that has closed gives EPIPE instead of SIGPIPE, which would end the server.
    const ssize_t sent = send(s, data, size_t(n), MSG_NOSIGNAL);
    if (sent >= 0) return int(sent);
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? TCP_AGAIN : TCP_FAILED;
}

void sys_tcp_finish(zsock s) { shutdown(s, SHUT_WR); }

void sys_close(zsock s) { close(s); }

// ---- The wait

int sys_wait_any(const WaitItem* items, int n, int timeout_ms) {
    constexpr int MOST = 64;   // the loop waits for its UDP socket and a handful of metrics sockets
    pollfd p[MOST];
    const int count = n < MOST ? n : MOST;
    for (int i = 0; i < count; i++) {
        p[i].fd = items[i].s;
        p[i].events = items[i].write ? POLLOUT : POLLIN;
        p[i].revents = 0;
    }
    return poll(p, nfds_t(count), timeout_ms);
}
