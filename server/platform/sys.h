// The server's whole view of its operating system: one UDP socket, the clock, the random source and
// the stop signals. sys_posix.cpp implements it for Linux, sys_win32.cpp for Windows; CMake compiles
// exactly one of them. This is the only server header that includes system headers.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using zsock = SOCKET;
constexpr zsock BAD_SOCK = INVALID_SOCKET;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
using zsock = int;
constexpr zsock BAD_SOCK = -1;
#endif

// Puts standard output and standard error in binary mode, so that every line ends in a bare line feed
// (Windows; POSIX streams never translate). main calls it first.
#ifdef _WIN32
void sys_stdio_binary();
#else
inline void sys_stdio_binary() {}
#endif

// Starts the socket library (Winsock 2.2; nothing to do on POSIX). 0, or -1 on failure.
int sys_net_start();

// Resolves a numeric host and port text with getaddrinfo (AI_PASSIVE | AI_NUMERICHOST, AF_UNSPEC,
// SOCK_DGRAM, protocol 0) and copies the first address and its length to *out and *out_len.
// 0, or -1 on an error or an empty result. Names are refused: only numeric addresses resolve.
int sys_resolve(const char* host, const char* port, sockaddr_storage* out, int* out_len);

// Makes a datagram socket of the address's family, binds it to the address and makes it
// non-blocking, with the destination of received datagrams and the system's count of the datagrams
// it lost reported where the platform can (see sys_recv_batch). Returns the socket, or BAD_SOCK with
// the reason in sys_last_error().
zsock sys_udp_listen(const sockaddr_storage* addr, int addr_len);

// Stops ICMP port-unreachable reports from failing later receives (Windows' SIO_UDP_CONNRESET;
// an unconnected POSIX UDP socket never reports them). The result is not reported.
void sys_udp_no_connreset(zsock s);

// The address the socket is bound to (getsockname). 0, or -1 with *addr and *addr_len untouched.
int sys_local_addr(zsock s, sockaddr_storage* addr, int* addr_len);

// The host's own addresses, IPv4 and IPv6 (getifaddrs; GetAdaptersAddresses on Windows), at most max
// of them into out, ports 0. Returns the count; 0 when they cannot be listed.
int sys_host_addresses(sockaddr_storage* out, int max);

// Waits until the socket is readable or timeout_ms pass. The caller does not look at the result.
int sys_wait_readable(zsock s, int timeout_ms);

// One datagram into buf (cap bytes); *from_len must hold the size of *from on entry and holds the
// sender's address length on return. Returns the datagram's length, or a negative value when the
// call fails, which includes an empty queue on the non-blocking socket.
int sys_recvfrom(zsock s, uint8_t* buf, int cap, sockaddr_storage* from, int* from_len);

// Sends n bytes as one datagram to the address. Returns the count sent, or a negative value.
int sys_sendto(zsock s, const uint8_t* data, int n, const sockaddr_storage* to, int to_len);

// ---- Datagrams in batches: recvmmsg and sendmmsg on Linux; one call per datagram on Windows.

constexpr int SYS_BATCH_MAX = 64;   // most datagrams that one batch call moves

// One slot of a receive batch. The caller sets data and cap; the call fills the rest.
struct SysRecv {
    uint8_t* data;           // the slot's buffer
    int32_t cap;             // its size in bytes
    int32_t len;             // the datagram's length, cut to cap when it was longer
    sockaddr_storage from;   // the sender's address
    int32_t from_len;        // its length
    sockaddr_storage dest;   // the address the datagram was sent to, one of this host's: family and
                             // address only, the port is 0 (the socket's own port applies)
    int32_t dest_len;        // its length, 0 when the platform cannot tell (Windows)
    uint32_t lost;           // datagrams for this socket that the system dropped before they were
                             // queued (its receive queue full; also a bad UDP checksum), counted from
                             // the socket's start modulo 2^32, as the count stood when this datagram
                             // was queued; 0 when none were, or when the platform cannot tell (Windows)
};

// What a receive batch gives instead of datagrams, the system's error numbers folded here:
constexpr int RECV_NOTHING = -1;   // nothing is queued now (or a signal cut the call short)
constexpr int RECV_SKIP = -2;      // a receive that gave no datagram to handle but left the queue
                                   // usable: an error report that belongs to no datagram, or (Windows)
                                   // a datagram longer than the buffer, dropped whole
constexpr int RECV_FAILED = -3;    // any other failure of the socket

// Receives up to n (1 to SYS_BATCH_MAX) queued datagrams into slots[0..n) without waiting. Returns
// how many (from 1 on), or one of the outcomes above for the first receive. On Windows a call
// receives one datagram at most.
int sys_recv_batch(zsock s, SysRecv* slots, int n);

// One datagram of a send batch. The caller sets everything but err.
struct SysSend {
    const uint8_t* data;
    int32_t len;
    const sockaddr_storage* to;
    int32_t to_len;
    int32_t err;   // 0 when sent, else the error number of the failed send
};

// Sends slots[0..n) in order, each as one datagram (n from 0 to SYS_BATCH_MAX). A datagram that the
// system refuses gets its error number and the ones after it are still sent. Returns how many went.
int sys_send_batch(zsock s, SysSend* slots, int n);

// The error number that the last failed socket call left (errno; WSAGetLastError on Windows).
int sys_last_error();

// The C library's text for an error number (strerror).
const char* sys_error_text(int err);

// inet_ntop: the text of a 4-byte (AF_INET) or 16-byte (AF_INET6) address. 0, or -1.
int sys_ntop(int family, const void* addr, char* out, size_t size);

// Network to host byte order of a port.
uint16_t sys_ntohs(uint16_t v);

constexpr uint64_t NS_PER_S = 1'000'000'000;   // every time stamp of the server is now_ns nanoseconds

// Nanoseconds of a counter reading c at f counts per second, without overflowing 64 bits:
// (c div f) * 10^9 + ((c mod f) * 10^9) div f.
constexpr uint64_t ns_from_counter(int64_t c, int64_t f) {
    return uint64_t(c / f) * NS_PER_S + uint64_t((c % f) * int64_t(NS_PER_S)) / uint64_t(f);
}

// Monotonic nanoseconds from the system's high-resolution counter, by ns_from_counter.
uint64_t now_ns();

// The wall clock: nanoseconds since 1970-01-01 00:00:00 UTC (Unix time), as the system has it set; 0
// for a clock set before that. It may jump when the clock is set, so nothing measures with it: the
// loop reads it at the tick, beside now_ns, for the expiry of studio tickets.
uint64_t sys_wall_ns();

// Fills n bytes from the system's cryptographic random source. 0, or -1 when the source fails.
int sys_random(void* out, size_t n);

// Installs handler for SIGINT and SIGTERM.
void sys_catch_stop_signals(void (*handler)(int));

// Installs handler for the signal that asks for the manifest to be read again (SIGHUP on POSIX;
// Windows has none, and the file's own changes are the only cue there).
void sys_catch_reload_signal(void (*handler)(int));

// Installs handler for the signal that asks the server to drain (SIGUSR1 on POSIX; Windows has none,
// and POST /drain on the metrics listener serves both).
void sys_catch_drain_signal(void (*handler)(int));

// The text that a failed socket call's error number stands for in a diagnostic: the system's own
// (strerror) on POSIX; on Windows the system's text (FormatMessage) and "(Winsock error <n>)", or
// "Winsock error <n>" alone where the system has no text for the number.
const char* sys_socket_error_text(int err);

// ---- Files: the manifest, read whole, and the stamp that tells when it changed.

// What the file at a path is, as far as reading it goes.
constexpr int FILE_REGULAR = 0, FILE_DIRECTORY = 1, FILE_OTHER = 2;

// A file's size and modification time (nanoseconds of the system's own epoch) and kind. Two stamps
// that differ in any field mean that the file has changed.
struct FileStamp {
    uint64_t size;
    int64_t mtime_ns;
    int kind;
};

// An error number of sys_read_file beyond the system's: the path names a directory, a FIFO, a device
// or anything else that is not a regular file.
constexpr int FILE_NOT_REGULAR = -1;

// The stamp of the file at path, without opening it. 0, or the system's error number.
int sys_file_stamp(const char* path, FileStamp* out);

// Reads the regular file at path whole, in binary: at most cap bytes into buf, their count in *len;
// *more is 1 when at least one byte follows them (read aside, never into buf). The file is opened so
// that a FIFO or a device cannot block the call, and anything but a regular file is refused before a
// byte is read. *stamp gets the stamp of the file that was read. 0, FILE_NOT_REGULAR, or the
// system's error number (errno values, on Windows too). A read error ends the data like its end does.
int sys_read_file(const char* path, uint8_t* buf, size_t cap, size_t* len, int* more, FileStamp* stamp);

// ---- TCP, for the metrics listener. Every socket is non-blocking.

// The listen queue asked for: long enough that a burst of connections waits there until the loop
// takes them (the system may hold it to less).
constexpr int SYS_TCP_BACKLOG = 1024;

// Makes a stream socket of the address's family, bound to it and listening (reuse of the address
// allowed, so that a restart finds its port free). BAD_SOCK with the reason in sys_last_error().
zsock sys_tcp_listen(const sockaddr_storage* addr, int addr_len);

// Connects a stream socket to the address (waiting for the connection, as zan-server --drain asks one
// question of another server's metrics listener), then makes it non-blocking. BAD_SOCK with the
// reason in sys_last_error() when the connection cannot be made.
zsock sys_tcp_connect(const sockaddr_storage* addr, int addr_len);

// Takes one waiting connection as a non-blocking socket, its peer's address into *peer and its
// length into *peer_len; BAD_SOCK when none waits (or on error).
zsock sys_tcp_accept(zsock listener, sockaddr_storage* peer, int* peer_len);

// Outcomes of sys_tcp_recv and sys_tcp_send besides a count.
constexpr int TCP_AGAIN = -1;    // nothing now: try when the wait says so
constexpr int TCP_FAILED = -2;   // the connection is broken

// Receives up to cap bytes: the count (0 when the peer has closed its side), TCP_AGAIN or TCP_FAILED.
int sys_tcp_recv(zsock s, uint8_t* buf, int cap);

// Sends up to n bytes: the count taken, TCP_AGAIN or TCP_FAILED. A peer that has gone away is a
// failure, never a signal that ends the process.
int sys_tcp_send(zsock s, const uint8_t* data, int n);

// Ends the sending side of a connection once everything is sent (shutdown), so that the peer reads
// the whole reply before the socket is closed.
void sys_tcp_finish(zsock s);

// Closes a socket.
void sys_close(zsock s);

// ---- The loop's one wait, over the UDP socket and the metrics sockets at once.

// A socket to wait for: readable, or writable when `write` is 1.
struct WaitItem {
    zsock s;
    int write;
};

// Waits until one of the n sockets is ready or timeout_ms pass. The caller does not look at the result.
int sys_wait_any(const WaitItem* items, int n, int timeout_ms);
