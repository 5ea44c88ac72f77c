// The fake platform layer (see fake_sys.h).
#include "fake_sys.h"

#include <algorithm>
#include <cstring>

uint64_t fake_now = 0;
uint64_t fake_wall = 0;
std::deque<uint8_t> fake_random;
bool fake_random_fails = false;
std::vector<FakeSend> fake_sent;
bool fake_send_fails = false;
std::deque<FakeRecv> fake_inbox;
std::function<void()> fake_on_recv;
std::deque<int> fake_recv_outcomes;
uint32_t fake_lost = 0;

static uint8_t sPattern = 0;   // after the script: 0, 1, 2, ... so that draws stay predictable
static int sLastError = 0;
static std::vector<std::vector<uint8_t>> sSpareBytes;   // buffers of cleared sends, for the next ones
static std::vector<uint8_t> sDrawn;                     // script bytes drawn since fake_random_mark

void fake_clear_sent() {
    for (FakeSend& s : fake_sent) sSpareBytes.push_back(std::move(s.bytes));
    fake_sent.clear();
}

void fake_reset() {
    fake_now = 0;
    fake_wall = 0;
    fake_random.clear();
    fake_random_fails = false;
    fake_sent.clear();
    fake_send_fails = false;
    fake_inbox.clear();
    fake_on_recv = nullptr;
    fake_recv_outcomes.clear();
    fake_lost = 0;
    sPattern = 0;
    sLastError = 0;
    sDrawn.clear();
}

FakeRandomMark fake_random_mark() {
    sDrawn.clear();
    return fake_random_where();
}

FakeRandomMark fake_random_where() { return FakeRandomMark{fake_random.size(), sPattern}; }

// The script bytes drawn since the mark, then those still in the script (while any are left, no
// pattern byte is handed out), then the pattern from where it stood at the mark.
uint8_t fake_random_drawn(const FakeRandomMark& m, size_t i) {
    if (i < sDrawn.size()) return sDrawn[i];
    i -= sDrawn.size();
    if (i < fake_random.size()) return fake_random[i];
    return uint8_t(m.pattern + (i - fake_random.size()));
}

void fake_random_rewind(const FakeRandomMark& m) {
    for (size_t i = sDrawn.size(); i > 0; i--) fake_random.push_front(sDrawn[i - 1]);
    sDrawn.clear();
    sPattern = m.pattern;
}

int sys_net_start() { return 0; }
int sys_resolve(const char*, const char*, sockaddr_storage*, int*) { return -1; }
zsock sys_udp_listen(const sockaddr_storage*, int) { return BAD_SOCK; }
void sys_udp_no_connreset(zsock) {}
int sys_local_addr(zsock, sockaddr_storage*, int*) { return -1; }
int sys_wait_readable(zsock, int) { return 0; }
// Like a non-blocking Linux socket: an empty queue fails with EAGAIN (11), a datagram longer than the
// buffer is cut to it.
int sys_recvfrom(zsock, uint8_t* buf, int cap, sockaddr_storage* from, int* from_len) {
    if (fake_inbox.empty()) {
        sLastError = 11;
        return -1;
    }
    FakeRecv r = std::move(fake_inbox.front());
    fake_inbox.pop_front();
    const int n = std::min(int(r.bytes.size()), cap);
    if (n > 0) std::memcpy(buf, r.bytes.data(), size_t(n));
    const int len = std::min(r.from_len, *from_len);
    std::memcpy(from, &r.from, size_t(len));
    *from_len = len;
    if (fake_on_recv) fake_on_recv();
    return n;
}

int fake_send_failure() {
    sLastError = 113;
    return -1;
}

int sys_sendto(zsock, const uint8_t* data, int n, const sockaddr_storage* to, int to_len) {
    if (fake_send_fails) return fake_send_failure();
    // Recorded in place, in the buffer of a cleared send, and of the address only the bytes that the
    // system would read: the datagram fuzzers record a few sends for every datagram, and each copy
    // of a whole socket address is two range checks under the sanitizer.
    FakeSend& s = fake_sent.emplace_back();
    if (!sSpareBytes.empty()) {
        s.bytes.swap(sSpareBytes.back());
        sSpareBytes.pop_back();
    }
    fake_record_send(s, data, n, to, to_len);
    return n;
}

// Batches through the single calls above, so they behave alike: a receive batch takes what is queued
// (fake_on_recv after each datagram) and reports no destination; a send batch records in order.
int sys_recv_batch(zsock s, SysRecv* slots, int n) {
    if (!fake_recv_outcomes.empty()) {
        const int outcome = fake_recv_outcomes.front();
        fake_recv_outcomes.pop_front();
        return outcome;
    }
    int got = 0;
    for (; got < n && got < SYS_BATCH_MAX; got++) {
        SysRecv& r = slots[got];
        int len = int(sizeof r.from);
        const int bytes = sys_recvfrom(s, r.data, r.cap, &r.from, &len);
        if (bytes < 0) break;
        r.len = bytes;
        r.from_len = len;
        r.dest_len = 0;
        r.lost = fake_lost;
    }
    return got > 0 ? got : RECV_NOTHING;
}

int sys_send_batch(zsock s, SysSend* slots, int n) {
    return fake_send_each(slots, n, [s](const uint8_t* data, int len, const sockaddr_storage* to, int to_len) {
        return sys_sendto(s, data, len, to, to_len);
    });
}

int sys_last_error() { return sLastError; }
// The fake's own failure has a fixed text, whatever the C library calls that number.
const char* sys_error_text(int err) { return err == 113 ? "No route to host" : std::strerror(err); }

// inet_ntop's length is a socklen_t on POSIX and a size_t on Windows: convert to whichever it takes.
template <typename R, typename F, typename A, typename B, typename L>
L ntop_length_type(R (*)(F, A, B, L));

int sys_ntop(int family, const void* addr, char* out, size_t size) {
    return inet_ntop(family, addr, out, static_cast<decltype(ntop_length_type(&inet_ntop))>(size)) ? 0 : -1;
}
uint16_t sys_ntohs(uint16_t v) { return ntohs(v); }

uint64_t now_ns() { return fake_now; }
uint64_t sys_wall_ns() { return fake_wall; }

int sys_random(void* out, size_t n) {
    if (fake_random_fails) return -1;
    uint8_t* p = static_cast<uint8_t*>(out);
    size_t i = 0;
    for (; i < n && !fake_random.empty(); i++) {
        p[i] = fake_random.front();
        fake_random.pop_front();
        sDrawn.push_back(p[i]);
    }
    for (; i < n; i++) p[i] = sPattern++;
    return 0;
}

void sys_catch_stop_signals(void (*)(int)) {}

// No manifest reloads, files or metrics sockets on the fake: these tests drive the datagram path.
void sys_catch_reload_signal(void (*)(int)) {}
void sys_catch_drain_signal(void (*)(int)) {}
const char* sys_socket_error_text(int err) { return std::strerror(err); }
int sys_file_stamp(const char*, FileStamp*) { return 2; }
int sys_read_file(const char*, uint8_t*, size_t, size_t*, int*, FileStamp*) { return 2; }
zsock sys_tcp_listen(const sockaddr_storage*, int) { return BAD_SOCK; }
zsock sys_tcp_connect(const sockaddr_storage*, int) { return BAD_SOCK; }
zsock sys_tcp_accept(zsock, sockaddr_storage*, int*) { return BAD_SOCK; }
int sys_tcp_recv(zsock, uint8_t*, int) { return TCP_FAILED; }
int sys_tcp_send(zsock, const uint8_t*, int) { return TCP_FAILED; }
void sys_tcp_finish(zsock) {}
void sys_close(zsock) {}
int sys_wait_any(const WaitItem*, int, int) { return 0; }
int sys_host_addresses(sockaddr_storage*, int) { return 0; }
