// What the black-box tests of zan-server share: the built binary under test, a game's UDP socket, the
// server started on a loopback port that the system chooses, and the wire bytes written out literally,
// independent of the server's own headers.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "byte_strings.h"
#include "process.h"
#include "scratch_dir.h"
#include "udp_socket.h"

inline const std::string kServer = program_under_test("ZAN_SERVER_EXE", ZAN_SERVER_EXE);
inline constexpr int kReplyMs = 3000;    // longest wait for an expected datagram or line
inline constexpr int kStartMs = 10000;   // longest wait for the banner

inline bool under_launcher() {
    const char* l = std::getenv("ZAN_LAUNCHER");
    return l && *l;
}

// The signal a test stops the server with. Under Wine (the launcher of the Windows build) SIGTERM ends
// the process without calling its handler, as on Windows, where the system never raises SIGTERM: there
// the stop summary is checked with SIGINT, and SIGTERM is left out.
inline int stop_signal(int sig) { return sig == SIGTERM && under_launcher() ? SIGINT : sig; }

inline Bytes le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
inline Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// A request of type 1 to 4: header, token, build id (u32, u64), local endpoint, room code, name,
// 76 reserved bytes; 160 in all.
inline Bytes request(uint8_t type, uint32_t token, const Bytes& local_ep = zeros(20), const std::string& code = "",
                     const std::string& name = "player", uint32_t build_lo = 1, uint8_t build_hi = 2) {
    Bytes code_field = text(code), name_field = text(name);
    code_field.resize(8, 0);
    name_field.resize(32, 0);
    return cat({text("ZQRP"),
                {type, 1, 0, 0},
                le32(token),
                le32(build_lo),
                {build_hi, 0, 0, 0, 0, 0, 0, 0},
                local_ep,
                code_field,
                name_field,
                zeros(76)});
}

// A header and token with the given version, padded with zeros to len bytes.
inline Bytes message(uint8_t type, uint8_t version, uint32_t token, size_t len) {
    Bytes m = cat({text("ZQRP"), {type, version, 0, 0}, le32(token)});
    m.resize(len, 0);
    return m;
}

// A game: one UDP socket on a loopback address.
class Game {
public:
    explicit Game(int family) : family_(family), sock_(family) { EXPECT_TRUE(sock_.bound()); }

    uint16_t port() const { return sock_.port(); }
    // "127.0.0.1:port" or "[::1]:port", as the server writes addresses.
    std::string shown() const { return (family_ == AF_INET ? "127.0.0.1:" : "[::1]:") + std::to_string(port()); }
    // The Endpoint record of this game's address as the server sees it.
    Bytes endpoint() const {
        if (family_ == AF_INET) return cat({{4, 0}, le16(port()), {127, 0, 0, 1}, zeros(12)});
        return cat({{6, 0}, le16(port()), zeros(15), {1}});
    }

    void send(const Bytes& d, const sockaddr_storage& to, socklen_t to_len) const {
        ASSERT_EQ(ssize_t(d.size()), sock_.send_to(d, reinterpret_cast<const sockaddr*>(&to), to_len));
    }
    // The next datagram within timeout_ms; false when none came.
    bool receive(Bytes* out, int timeout_ms = kReplyMs) const { return sock_.receive(out, timeout_ms); }

private:
    int family_;
    UdpSocket sock_;
};

// The server under test, started with --listen <loopback>:0 and the given options; its port read from
// the banner. The destructor ends it (by its process id) if a test stopped early.
class Server {
public:
    bool start(int family, std::vector<std::string> options) {
        family_ = family;
        std::vector<std::string> argv = {kServer, "--listen", family == AF_INET ? "127.0.0.1:0" : "[::1]:0"};
        argv.insert(argv.end(), options.begin(), options.end());
        if (!start_child(argv, &child_)) return false;
        if (!read_line(child_.out_fd, &banner_, kStartMs)) return false;
        static const std::regex shape(
            R"(zan-server: listening on (127\.0\.0\.1|\[::1\]):(\d+) \(relay (on|off), manifest (yes|none)\))");
        std::smatch m;
        if (!std::regex_match(banner_, m, shape)) return false;
        const int port = std::stoi(m[2]);
        if (port == 0) return false;
        port_ = uint16_t(port);
        for (const std::string& o : options) {
            if (o != "--metrics") continue;
            // The second line tells where the metrics listener took its port.
            static const std::regex metrics_shape(
                R"(zan-server: metrics on http://(127\.0\.0\.1|\[::1\]):(\d+)/metrics)");
            if (!read_line(child_.out_fd, &metrics_line_, kStartMs)) return false;
            if (!std::regex_match(metrics_line_, m, metrics_shape)) return false;
            metrics_base_ = "http://" + m[1].str() + ":" + m[2].str();
        }
        std::memset(&addr_, 0, sizeof addr_);
        if (family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&addr_);
            a->sin_family = AF_INET;
            a->sin_port = htons(uint16_t(port));
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len_ = sizeof(sockaddr_in);
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&addr_);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(uint16_t(port));
            a->sin6_addr = in6addr_loopback;
            len_ = sizeof(sockaddr_in6);
        }
        return true;
    }
    ~Server() { close_child(&child_); }

    const std::string& banner() const { return banner_; }
    // The UDP port the server took.
    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" of the metrics listener, when --metrics was given.
    const std::string& metrics_base() const { return metrics_base_; }
    void signal(int sig) const { signal_child(child_, sig); }
    void send(const Game& g, const Bytes& d) const { g.send(d, addr_, len_); }
    // The next line on the server's standard error ("" when none came in time).
    std::string err_line() {
        std::string line;
        return read_line(child_.err_fd, &line, kReplyMs) ? line : std::string();
    }
    // Sends sig, then gives the stop summary line and the exit status. The signal handlers are
    // installed after the banner, so a test exchanges a datagram with the server before it stops it.
    std::string stop(int sig, int* status) {
        signal_child(child_, stop_signal(sig));
        std::string line;
        if (!read_line(child_.out_fd, &line, kStartMs)) line.clear();
        *status = wait_child(&child_, kStartMs);
        return line;
    }

private:
    Child child_;
    int family_ = AF_INET;
    std::string banner_;
    uint16_t port_ = 0;
    std::string metrics_line_, metrics_base_;
    sockaddr_storage addr_{};
    socklen_t len_ = 0;
};

inline std::string summary(int pairs, int relayed, int refused) {
    return "zan-server: stopped: " + std::to_string(pairs) + " pairs made, " + std::to_string(relayed) +
           " bytes relayed, " + std::to_string(refused) + " requests refused";
}

// The ERROR for a refused request, every byte.
inline Bytes error_reply(uint32_t token, uint8_t code, const std::string& message) {
    Bytes t = text(message);
    t.resize(64, 0);
    return cat({text("ZQRP"), {0x12, 1, 0, 0}, le32(token), {code, 0, 0, 0}, t});
}
