// The server's platform layer on Windows: Winsock 2.2 for the one UDP socket, the performance counter
// for the clock, BCryptGenRandom for randomness and the C runtime's signal for the stop signals.
#include "platform/sys.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <bcrypt.h>     // after <windows.h>, whose types it uses
#include <iphlpapi.h>   // likewise

// The switch that stops an ICMP port-unreachable from failing the next receive on a UDP socket.
// Older mingw-w64 headers lack it.
#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

// One _read of at most n bytes (at most 64 KiB at a time, as _read takes an unsigned count).
static int read_some(int fd, uint8_t* buf, size_t n) { return _read(fd, buf, unsigned(n > 65536 ? 65536 : n)); }

#include "platform/sys_common.h"   // after the system headers and read_some, which it uses

void sys_stdio_binary() {
    // The C runtime would turn every "\n" into "\r\n" on these streams; the output is byte-exact.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

int sys_net_start() {
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return -1;
    if (wsa.wVersion != MAKEWORD(2, 2)) {   // a library that offers only an older version
        WSACleanup();
        return -1;
    }
    return 0;
}

zsock sys_udp_listen(const sockaddr_storage* addr, int addr_len) {
    zsock s = socket(addr->ss_family, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) return BAD_SOCK;
    u_long nonblocking = 1;
    if (bind(s, reinterpret_cast<const sockaddr*>(addr), addr_len) != 0 ||
        ioctlsocket(s, static_cast<long>(FIONBIO), &nonblocking) != 0) {
        const int err = WSAGetLastError();   // closing the socket must not replace the reason
        closesocket(s);
        WSASetLastError(err);
        return BAD_SOCK;
    }
    return s;
}

void sys_udp_no_connreset(zsock s) {
    DWORD off = 0;   // the 4-byte input: 0 switches the reports off
    DWORD returned = 0;
    WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr);
}

int sys_local_addr(zsock s, sockaddr_storage* addr, int* addr_len) {
    sockaddr_storage got;
    int len = int(sizeof got);
    if (getsockname(s, reinterpret_cast<sockaddr*>(&got), &len) != 0) return -1;
    std::memcpy(addr, &got, sizeof got);
    *addr_len = len;
    return 0;
}

int sys_host_addresses(sockaddr_storage* out, int max) {
    // Start-up only: the list's size is known only once asked, so it is asked again with the size
    // the first call gave (a few tries, in case an adapter appears in between).
    ULONG size = 16384;
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    IP_ADAPTER_ADDRESSES* list = nullptr;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int tries = 0; tries < 3 && rc == ERROR_BUFFER_OVERFLOW; tries++) {
        std::free(list);
        list = static_cast<IP_ADAPTER_ADDRESSES*>(std::malloc(size));
        if (list == nullptr) return 0;
        rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, list, &size);
    }
    int n = 0;
    for (const IP_ADAPTER_ADDRESSES* a = rc == NO_ERROR ? list : nullptr; a != nullptr; a = a->Next) {
        for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr && n < max; u = u->Next) {
            const sockaddr* sa = u->Address.lpSockaddr;
            if (sa == nullptr || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) continue;
            std::memset(&out[n], 0, sizeof out[n]);
            std::memcpy(&out[n], sa, sa->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
            n++;
        }
    }
    std::free(list);
    return n;
}

int sys_wait_readable(zsock s, int timeout_ms) {
    WSAPOLLFD p;
    p.fd = s;
    p.events = POLLRDNORM | POLLRDBAND;
    p.revents = 0;
    return WSAPoll(&p, 1, timeout_ms);
}

int sys_recvfrom(zsock s, uint8_t* buf, int cap, sockaddr_storage* from, int* from_len) {
    // Every failure is negative and ends the drain: WSAEWOULDBLOCK for an empty queue, WSAEMSGSIZE for
    // a datagram longer than buf (Winsock drops its rest), and WSAECONNRESET should a port-unreachable
    // report get through although it was switched off.
    return recvfrom(s, reinterpret_cast<char*>(buf), cap, 0, reinterpret_cast<sockaddr*>(from), from_len);
}

int sys_sendto(zsock s, const uint8_t* data, int n, const sockaddr_storage* to, int to_len) {
    return sendto(s, reinterpret_cast<const char*>(data), n, 0, reinterpret_cast<const sockaddr*>(to), to_len);
}

// ---- Datagrams in batches: Winsock has no call for several datagrams, so one call each. A receive
// batch is one datagram, so that each outcome is that of one receive. The destination is not
// reported, nor the datagrams lost to a full receive queue: Winsock counts none for a socket.

int sys_recv_batch(zsock s, SysRecv* slots, int n) {
    if (n < 1) return RECV_FAILED;
    SysRecv& r = slots[0];
    int len = int(sizeof r.from);
    const int got = recvfrom(s, reinterpret_cast<char*>(r.data), r.cap, 0, reinterpret_cast<sockaddr*>(&r.from), &len);
    if (got < 0) {
        switch (WSAGetLastError()) {
        case WSAEWOULDBLOCK:
        case WSAEINTR:
            return RECV_NOTHING;
        // A datagram longer than the buffer, which Winsock drops whole; a port-unreachable report,
        // should one get through although it was switched off: neither is a datagram to handle.
        case WSAEMSGSIZE:
        case WSAECONNRESET:
        case WSAENETRESET:
            return RECV_SKIP;
        default:
            return RECV_FAILED;
        }
    }
    r.len = got;
    r.from_len = len;
    r.dest_len = 0;
    r.lost = 0;
    return 1;
}

int sys_send_batch(zsock s, SysSend* slots, int n) {
    int sent = 0;
    for (int i = 0; i < n && i < SYS_BATCH_MAX; i++) {
        SysSend& d = slots[i];
        const int r = sendto(s, reinterpret_cast<const char*>(d.data), d.len, 0,
                             reinterpret_cast<const sockaddr*>(d.to), d.to_len);
        d.err = r < 0 ? WSAGetLastError() : 0;
        if (r >= 0) sent++;
    }
    return sent;
}

int sys_last_error() { return WSAGetLastError(); }

const char* sys_error_text(int err) {
    // The C runtime knows no text for Winsock's numbers (10000 and up); the system does. One static
    // buffer: the text is printed before the next call.
    static char text[256];
    if (err >= WSABASEERR) {
        DWORD n =
            FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                           nullptr, DWORD(err), 0, text, sizeof text, nullptr);
        while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\r' || text[n - 1] == '\n')) n--;
        if (n > 0) {
            text[n] = '\0';
            return text;
        }
        std::snprintf(text, sizeof text, "Winsock error %d", err);
        return text;
    }
    return std::strerror(err);
}

int sys_ntop(int family, const void* addr, char* out, size_t size) {
    return inet_ntop(family, addr, out, size) ? 0 : -1;
}

uint16_t sys_ntohs(uint16_t v) { return ntohs(v); }

uint64_t now_ns() {
    // Both are read at every call; the frequency is fixed at boot, but nothing here relies on that.
    LARGE_INTEGER c, f;
    QueryPerformanceCounter(&c);
    QueryPerformanceFrequency(&f);
    return ns_from_counter(c.QuadPart, f.QuadPart);
}

uint64_t sys_wall_ns() {
    // FILETIME counts 100 ns steps from 1601-01-01; Unix time begins 11644473600 s later.
    constexpr uint64_t UNIX_EPOCH_STEPS = 116444736000000000ull;
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    const uint64_t steps = uint64_t(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
    return steps < UNIX_EPOCH_STEPS ? 0 : (steps - UNIX_EPOCH_STEPS) * 100;
}

int sys_random(void* out, size_t n) {
    PUCHAR p = static_cast<PUCHAR>(out);
    while (n > 0) {   // BCryptGenRandom takes at most ULONG_MAX bytes a call
        const ULONG part = n > ULONG_MAX ? ULONG_MAX : ULONG(n);
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, p, part, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return -1;
        p += part;
        n -= part;
    }
    return 0;
}

// The C runtime puts a signal back to its default action before it calls the handler, so a second
// Ctrl+C would end the process without its stop summary. The trampoline installs itself again first.
static std::atomic<void (*)(int)> sStopHandler{nullptr};

static void on_stop_signal(int sig) {
    std::signal(sig, on_stop_signal);
    sStopHandler.load()(sig);
}

void sys_catch_stop_signals(void (*handler)(int)) {
    sStopHandler.store(handler);
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
}

// Windows raises no signal that asks for a reload: a change of the file itself is the cue.
void sys_catch_reload_signal(void (*)(int)) {}

void sys_catch_drain_signal(void (*)(int)) {}

const char* sys_socket_error_text(int err) {
    // The system's own text, as Linux gives "Address already in use", with the number that the
    // Windows documentation and support pages go by. One static buffer: printed before the next call.
    static char text[320];
    char system[256];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                             nullptr, DWORD(err), 0, system, sizeof system, nullptr);
    while (n > 0 && (system[n - 1] == ' ' || system[n - 1] == '\r' || system[n - 1] == '\n' || system[n - 1] == '.'))
        n--;
    if (n == 0) {
        std::snprintf(text, sizeof text, "Winsock error %d", err);
    } else {
        system[n] = '\0';
        std::snprintf(text, sizeof text, "%s (Winsock error %d)", system, err);
    }
    return text;
}

// ---- Files

// 100-nanosecond intervals since 1601 to nanoseconds since 1970, which fits 64 signed bits.
static int64_t ns_of(const FILETIME& t) {
    const int64_t since_1601 = int64_t((uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime);
    return (since_1601 - 116444736000000000LL) * 100;
}

int sys_file_stamp(const char* path, FileStamp* out) {
    WIN32_FILE_ATTRIBUTE_DATA d;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &d)) {
        const DWORD e = GetLastError();
        return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? ENOENT
               : e == ERROR_ACCESS_DENIED                             ? EACCES
                                                                      : EIO;
    }
    out->size = (uint64_t(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
    out->mtime_ns = ns_of(d.ftLastWriteTime);
    out->kind = (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FILE_DIRECTORY : FILE_REGULAR;
    return 0;
}

int sys_read_file(const char* path, uint8_t* buf, size_t cap, size_t* len, int* more, FileStamp* stamp) {
    // _open refuses a directory with EACCES, which would hide what is wrong: say so first.
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return FILE_NOT_REGULAR;
    const int fd = _open(path, _O_RDONLY | _O_BINARY);
    if (fd < 0) return errno;
    // A pipe or a device opens without waiting; reading it might not. Only a disk file is read.
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        _close(fd);
        return FILE_NOT_REGULAR;
    }
    stamp->size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    stamp->mtime_ns = ns_of(info.ftLastWriteTime);
    stamp->kind = FILE_REGULAR;
    read_whole(fd, buf, cap, len, more);
    _close(fd);
    return 0;
}

// ---- TCP

zsock sys_tcp_listen(const sockaddr_storage* addr, int addr_len) {
    zsock s = socket(addr->ss_family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return BAD_SOCK;
    u_long nonblocking = 1;
    if (bind(s, reinterpret_cast<const sockaddr*>(addr), addr_len) != 0 || listen(s, SYS_TCP_BACKLOG) != 0 ||
        ioctlsocket(s, static_cast<long>(FIONBIO), &nonblocking) != 0) {
        const int err = WSAGetLastError();
        closesocket(s);
        WSASetLastError(err);
        return BAD_SOCK;
    }
    return s;
}

zsock sys_tcp_connect(const sockaddr_storage* addr, int addr_len) {
    zsock s = socket(addr->ss_family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return BAD_SOCK;
    u_long nonblocking = 1;
    if (connect(s, reinterpret_cast<const sockaddr*>(addr), addr_len) != 0 ||
        ioctlsocket(s, static_cast<long>(FIONBIO), &nonblocking) != 0) {
        const int err = WSAGetLastError();
        closesocket(s);
        WSASetLastError(err);
        return BAD_SOCK;
    }
    return s;
}

zsock sys_tcp_accept(zsock listener, sockaddr_storage* peer, int* peer_len) {
    int len = int(sizeof *peer);
    zsock s = accept(listener, reinterpret_cast<sockaddr*>(peer), &len);
    if (s == INVALID_SOCKET) return BAD_SOCK;
    *peer_len = len;
    u_long nonblocking = 1;   // inherited from the listener; said again so that nothing rests on that
    if (ioctlsocket(s, static_cast<long>(FIONBIO), &nonblocking) != 0) {
        closesocket(s);
        return BAD_SOCK;
    }
    return s;
}

int sys_tcp_recv(zsock s, uint8_t* buf, int cap) {
    const int n = recv(s, reinterpret_cast<char*>(buf), cap, 0);
    if (n >= 0) return n;
    return WSAGetLastError() == WSAEWOULDBLOCK ? TCP_AGAIN : TCP_FAILED;
}

int sys_tcp_send(zsock s, const uint8_t* data, int n) {
    const int sent = send(s, reinterpret_cast<const char*>(data), n, 0);
    if (sent >= 0) return sent;
    return WSAGetLastError() == WSAEWOULDBLOCK ? TCP_AGAIN : TCP_FAILED;
}

void sys_tcp_finish(zsock s) { shutdown(s, SD_SEND); }

void sys_close(zsock s) { closesocket(s); }

// ---- The wait

int sys_wait_any(const WaitItem* items, int n, int timeout_ms) {
    constexpr int MOST = 64;
    WSAPOLLFD p[MOST];
    const int count = n < MOST ? n : MOST;
    for (int i = 0; i < count; i++) {
        p[i].fd = items[i].s;
        p[i].events = items[i].write ? POLLWRNORM : POLLRDNORM | POLLRDBAND;
        p[i].revents = 0;
    }
    return WSAPoll(p, ULONG(count), timeout_ms);
}
