// zan-server's banner: the address it is bound to, its defaults, and the stop on either signal.
#include "server_blackbox.h"

namespace {

// Starts the real server, takes the chosen port out of its banner, sends one datagram to that port
// and stops the server by signal, checking the stop summary and the exit status. The table test
// does this for each case: args go to the server, prefix and rest enclose the port, and family
// picks the socket of the probe. The second test gives no options and expects the fixed port. In
// both, the probe must come before the signal, since the banner appears before the handlers are
// installed.
struct BannerCase {
    const char* what;
    std::vector<std::string> args;
    std::string prefix;   // the banner up to the chosen port
    std::string rest;     // after the port
    int family;
    // Goes through stop_signal, so under the launcher a SIGTERM case ends with SIGINT instead.
    int sig;
};

TEST(ServerBanner, ShowsTheBoundAddressAndStopsOnEitherSignal) {
    const BannerCase cases[] = {
        {"IPv4, port 0",
         {"--listen", "127.0.0.1:0"},
         "zan-server: listening on 127.0.0.1:",
         " (relay on, manifest none)",
         AF_INET,
         SIGTERM},
        {"bare IPv6 in brackets",
         {"--listen", "::1:0", "--no-relay"},
         "zan-server: listening on [::1]:",
         " (relay off, manifest none)",
         AF_INET6,
         SIGINT},
        {"bracketed IPv6",
         {"--listen", "[::1]:0"},
         "zan-server: listening on [::1]:",
         " (relay on, manifest none)",
         AF_INET6,
         SIGTERM},
    };
    for (const BannerCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = {kServer};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Child child;
        ASSERT_TRUE(start_child(argv, &child));
        std::string banner;
        ASSERT_TRUE(read_line(child.out_fd, &banner, kStartMs));
        ASSERT_EQ(c.prefix, banner.substr(0, c.prefix.size()));
        // The search starts behind the prefix because the prefix has spaces of its own. With the
        // 35 characters of the first case and port 40123, the space is found at 40, the port is
        // the 5 characters from 35, and rest begins with that space.
        const size_t end = banner.find(' ', c.prefix.size());
        ASSERT_NE(std::string::npos, end);
        const int port = std::stoi(banner.substr(c.prefix.size(), end - c.prefix.size()));
        EXPECT_GT(port, 0);
        EXPECT_EQ(c.rest, banner.substr(end));

        // The port shown is the one that answers.
        Game g(c.family);
        sockaddr_storage to{};
        socklen_t to_len;
        if (c.family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&to);
            a->sin_family = AF_INET;
            a->sin_port = htons(uint16_t(port));
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to_len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&to);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(uint16_t(port));
            a->sin6_addr = in6addr_loopback;
            to_len = sizeof *a;
        }
        // Version 3 is refused with a reply, which makes the 1 in the summary below.
        g.send(message(9, 3, 1, 12), to, to_len);
        Bytes got;
        EXPECT_TRUE(g.receive(&got));

        signal_child(child, stop_signal(c.sig));
        std::string line;
        EXPECT_TRUE(read_line(child.out_fd, &line, kStartMs));
        EXPECT_EQ(summary(0, 0, 1), line);
        EXPECT_EQ(0, wait_child(&child, kStartMs));
        EXPECT_EQ("", read_all(child.err_fd, 100));
        close_child(&child);
    }
}

TEST(ServerBanner, DefaultsListenOnTheLoopbackPort7100) {
    Child child;
    ASSERT_TRUE(start_child({kServer}, &child));
    std::string banner;
    // Without a banner the server has ended or hangs: its status and stderr are collected before
    // close_child. Just status 2 with the message about this very port skips the test; other
    // outcomes fail it.
    if (!read_line(child.out_fd, &banner, kStartMs)) {
        const int status = wait_child(&child, kStartMs);
        const std::string err = read_all(child.err_fd, 100);
        close_child(&child);
        if (status == 2 && err.find("cannot listen on 127.0.0.1:7100") != std::string::npos) {
            GTEST_SKIP() << "port 7100 is in use on this machine: " << err;
        }
        FAIL() << "no banner; exit " << status << ", stderr: " << err;
    }
    EXPECT_EQ("zan-server: listening on 127.0.0.1:7100 (relay on, manifest none)", banner);
    // The handlers exist once the loop runs: an answered probe shows that it does.
    Game g(AF_INET);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(7100);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_storage to_any{};
    // Game::send takes a sockaddr_storage, so the IPv4 address is copied in and sent with its own
    // shorter length.
    std::memcpy(&to_any, &to, sizeof to);
    g.send(message(1, 2, 1, 12), to_any, sizeof to);
    Bytes got;
    EXPECT_TRUE(g.receive(&got));
    signal_child(child, stop_signal(SIGTERM));
    std::string line;
    EXPECT_TRUE(read_line(child.out_fd, &line, kStartMs));
    EXPECT_EQ(summary(0, 0, 1), line);
    EXPECT_EQ(0, wait_child(&child, kStartMs));
    close_child(&child);
}

}   // namespace
