// bench_forwarder: the reference of the relay benchmark, the least a relay must do. One thread, one
// UDP socket on 127.0.0.1, datagrams received with recvmmsg and sent on with sendmmsg from the same
// buffers, and a fixed map of pairs made at start: game k at 127.64.0.0 + k on port
// ports[k % port count] is paired with game k ^ 1 (the load generator's games). The map is a hash
// table of (address, port), as any relay needs for arbitrary addresses. Datagrams from other
// addresses are dropped. Runs until SIGINT or SIGTERM.
//
//   bench_forwarder <pairs> <port>...      prints "listening on 127.0.0.1:<port>"
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int BATCH = 64;
constexpr int BUF_LEN = 2048;
constexpr uint32_t GAME_BASE = 0x7f400000;   // 127.64.0.0
constexpr int MAX_PORTS = 4;

std::atomic<int> gStop{0};
void on_signal(int) { gStop.store(1); }

// Open addressing over keys (address << 16 | port); slot value: game index + 1, 0 for empty.
uint64_t* gKeys;
int32_t* gGame;
uint64_t gMask;
sockaddr_in* gAddr;   // by game

uint64_t key_of(uint32_t ip, uint16_t port) { return uint64_t(ip) << 16 | port; }
uint64_t slot_of(uint64_t key) { return (key * 0x9e3779b97f4a7c15ull) >> 20 & gMask; }

void map_put(uint64_t key, int32_t game) {
    uint64_t i = slot_of(key);
    while (gGame[i] != 0) i = (i + 1) & gMask;
    gKeys[i] = key;
    gGame[i] = game + 1;
}

int32_t map_get(uint64_t key) {
    for (uint64_t i = slot_of(key);; i = (i + 1) & gMask) {
        if (gGame[i] == 0) return -1;
        if (gKeys[i] == key) return gGame[i] - 1;
    }
}

}   // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_forwarder <pairs> <port>...\n");
        return 2;
    }
    const int pairs = std::atoi(argv[1]);
    const int nports = argc - 2;
    if (pairs < 1 || pairs > 100000 || nports > MAX_PORTS) return 2;
    uint16_t ports[MAX_PORTS];
    for (int i = 0; i < nports; i++) ports[i] = uint16_t(std::atoi(argv[2 + i]));

    const int games = 2 * pairs;
    uint64_t size = 1;
    while (size < uint64_t(games) * 2) size <<= 1;
    gMask = size - 1;
    gKeys = static_cast<uint64_t*>(std::calloc(size, sizeof *gKeys));
    gGame = static_cast<int32_t*>(std::calloc(size, sizeof *gGame));
    gAddr = static_cast<sockaddr_in*>(std::calloc(size_t(games), sizeof *gAddr));
    if (!gKeys || !gGame || !gAddr) return 1;
    for (int k = 0; k < games; k++) {
        gAddr[k].sin_family = AF_INET;
        gAddr[k].sin_addr.s_addr = htonl(GAME_BASE + uint32_t(k));
        gAddr[k].sin_port = htons(ports[k % nports]);
        map_put(key_of(GAME_BASE + uint32_t(k), ports[k % nports]), k);
    }

    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof self;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0) {
        std::perror("bench_forwarder: socket");
        return 2;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::printf("bench_forwarder: listening on 127.0.0.1:%u\n", unsigned(ntohs(self.sin_port)));
    std::fflush(stdout);

    static uint8_t buf[BATCH][BUF_LEN];
    static sockaddr_in from[BATCH];
    static iovec riov[BATCH], siov[BATCH];
    static mmsghdr rmsg[BATCH], smsg[BATCH];
    uint64_t forwarded = 0, same_dest = 0;
    while (gStop.load() == 0) {
        pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, 250);
        for (int turns = 0; turns < 4096 && gStop.load() == 0; turns++) {
            for (int i = 0; i < BATCH; i++) {
                riov[i] = {buf[i], BUF_LEN};
                rmsg[i].msg_hdr = {};
                rmsg[i].msg_hdr.msg_name = &from[i];
                rmsg[i].msg_hdr.msg_namelen = sizeof from[i];
                rmsg[i].msg_hdr.msg_iov = &riov[i];
                rmsg[i].msg_hdr.msg_iovlen = 1;
            }
            const int n = recvmmsg(fd, rmsg, BATCH, MSG_DONTWAIT, nullptr);
            if (n <= 0) break;
            int out = 0;
            for (int i = 0; i < n; i++) {
                const int32_t k = map_get(key_of(ntohl(from[i].sin_addr.s_addr), ntohs(from[i].sin_port)));
                if (k < 0 || rmsg[i].msg_len == 0 || rmsg[i].msg_len > 1400) continue;
                siov[out] = {buf[i], rmsg[i].msg_len};   // sent on from the receive buffer
                smsg[out].msg_hdr = {};
                smsg[out].msg_hdr.msg_name = &gAddr[k ^ 1];
                smsg[out].msg_hdr.msg_namelen = sizeof(sockaddr_in);
                smsg[out].msg_hdr.msg_iov = &siov[out];
                smsg[out].msg_hdr.msg_iovlen = 1;
                out++;
            }
            for (int from_i = 0, tries = 0; from_i < out && tries < 64; tries++) {
                const int sent = sendmmsg(fd, smsg + from_i, unsigned(out - from_i), 0);
                from_i += sent > 0 ? sent : 1;   // a datagram the system refuses is dropped
            }
            forwarded += uint64_t(out);
            // What UDP segmentation offload could join: a datagram of the same length to the same
            // game as the one before it in the batch.
            for (int i = 1; i < out; i++) {
                same_dest +=
                    smsg[i].msg_hdr.msg_name == smsg[i - 1].msg_hdr.msg_name && siov[i].iov_len == siov[i - 1].iov_len;
            }
        }
    }
    std::printf("bench_forwarder: forwarded %llu, %llu of them right after one of the same length to the same game\n",
                static_cast<unsigned long long>(forwarded), static_cast<unsigned long long>(same_dest));
    return 0;
}
