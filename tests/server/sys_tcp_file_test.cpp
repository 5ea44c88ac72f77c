// The platform layer's parts for the metrics listener and the manifest file, on the real system
// (Linux, and Windows under Wine): a non-blocking TCP listener and its connections over loopback, the
// wait over several sockets, and the bounded whole-file read with its stamp.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "server.h"

namespace {

// A listener on 127.0.0.1 with a port of the system's choosing, and a client socket of the test.
class Tcp : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, sys_net_start());
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::memcpy(&addr_, &a, sizeof a);
        listener_ = sys_tcp_listen(&addr_, int(sizeof a));
        ASSERT_NE(BAD_SOCK, listener_);
        int len = 0;
        ASSERT_EQ(0, sys_local_addr(listener_, &addr_, &len));
        len_ = len;
    }
    void TearDown() override {
        for (zsock s : {client_, served_, listener_}) {
            if (s != BAD_SOCK) sys_close(s);
        }
    }
    void connect_client() {
        client_ = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_NE(BAD_SOCK, client_);
        ASSERT_EQ(0, connect(client_, reinterpret_cast<const sockaddr*>(&addr_), socklen_t(len_)));
    }
    // Waits (bounded) for s to be ready, then accepts or receives as asked.
    static int wait_for(zsock s, int write = 0) {
        const WaitItem item = {s, write};
        return sys_wait_any(&item, 1, 2000);
    }
    sockaddr_storage addr_{};
    int len_ = 0;
    sockaddr_storage peer_{};   // what accept says of the client
    int peer_len_ = 0;
    zsock listener_ = BAD_SOCK, client_ = BAD_SOCK, served_ = BAD_SOCK;
};

TEST_F(Tcp, NothingWaitingReturnsAtOnceThenAConnectionCarriesBytesBothWays) {
    EXPECT_EQ(BAD_SOCK, sys_tcp_accept(listener_, &peer_, &peer_len_));   // non-blocking: no wait for a client
    const WaitItem idle = {listener_, 0};
    EXPECT_EQ(0, sys_wait_any(&idle, 1, 50));   // the wait ends by its time-out

    connect_client();
    ASSERT_GT(wait_for(listener_), 0);
    served_ = sys_tcp_accept(listener_, &peer_, &peer_len_);
    ASSERT_NE(BAD_SOCK, served_);
    // The peer's address: the client's own, as it sees it.
    sockaddr_in mine{}, peer{};
    socklen_t mine_len = sizeof mine;
    ASSERT_EQ(0, getsockname(client_, reinterpret_cast<sockaddr*>(&mine), &mine_len));
    ASSERT_EQ(int(sizeof peer), peer_len_);
    std::memcpy(&peer, &peer_, sizeof peer);
    EXPECT_EQ(mine.sin_port, peer.sin_port);
    EXPECT_EQ(htonl(INADDR_LOOPBACK), peer.sin_addr.s_addr);
    uint8_t buf[64];
    EXPECT_EQ(TCP_AGAIN, sys_tcp_recv(served_, buf, int(sizeof buf)));   // accepted as non-blocking too

    ASSERT_EQ(3, send(client_, "GET", 3, 0));
    ASSERT_GT(wait_for(served_), 0);
    ASSERT_EQ(3, sys_tcp_recv(served_, buf, int(sizeof buf)));
    EXPECT_EQ(0, std::memcmp(buf, "GET", 3));

    const uint8_t reply[] = {'o', 'k', '\n'};
    ASSERT_GT(wait_for(served_, 1), 0);
    ASSERT_EQ(3, sys_tcp_send(served_, reply, 3));
    sys_tcp_finish(served_);   // the client sees the reply, then the end
    char got[16];
    int have = 0;
    for (int i = 0; i < 10 && have < 16; i++) {
        ASSERT_GT(wait_for(client_), 0);
        const int n = int(recv(client_, got + have, 16 - size_t(have), 0));
        if (n <= 0) break;
        have += n;
    }
    EXPECT_EQ("ok\n", std::string(got, size_t(have)));

    sys_close(client_);
    client_ = BAD_SOCK;
    ASSERT_GT(wait_for(served_), 0);
    EXPECT_EQ(0, sys_tcp_recv(served_, buf, int(sizeof buf)));   // the peer has closed
}

// Writing to a peer that has gone fails the send; it must not raise a signal that ends the server.
TEST_F(Tcp, SendingToAClosedPeerFailsInsteadOfEndingTheProcess) {
    connect_client();
    ASSERT_GT(wait_for(listener_), 0);
    served_ = sys_tcp_accept(listener_, &peer_, &peer_len_);
    ASSERT_NE(BAD_SOCK, served_);
    sys_close(client_);
    client_ = BAD_SOCK;
    uint8_t data[1024] = {};
    int last = 0;
    for (int i = 0; i < 200 && last != TCP_FAILED; i++) {   // the first sends may still be taken
        wait_for(served_, 1);
        last = sys_tcp_send(served_, data, int(sizeof data));
    }
    EXPECT_EQ(TCP_FAILED, last);
}

// A fresh folder for each test, removed with what was written into it.
class Files : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("zan-files-" + std::to_string(std::rand()) + "-" +
                std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string write(const char* name, size_t n) {
        const std::string path = (dir_ / name).string();
        FILE* f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(nullptr, f);
        for (size_t i = 0; f && i < n; i++) std::fputc(int(i % 251), f);
        if (f) std::fclose(f);
        return path;
    }
    std::filesystem::path dir_;
};

TEST_F(Files, ReadsUpToTheCapAndTellsWhetherMoreFollows) {
    const struct {
        size_t size;
        size_t len;
        int more;
    } cases[] = {{0, 0, 0}, {99, 99, 0}, {100, 100, 0}, {101, 100, 1}, {100000, 100, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string path = write("f", c.size);
        uint8_t buf[100];
        size_t len = 12345;
        int more = -1;
        FileStamp read_stamp{}, looked{};
        ASSERT_EQ(0, sys_read_file(path.c_str(), buf, sizeof buf, &len, &more, &read_stamp));
        EXPECT_EQ(c.len, len);
        EXPECT_EQ(c.more, more);
        for (size_t i = 0; i < len; i++) ASSERT_EQ(uint8_t(i % 251), buf[i]);
        ASSERT_EQ(0, sys_file_stamp(path.c_str(), &looked));
        EXPECT_EQ(uint64_t(c.size), read_stamp.size);
        EXPECT_EQ(looked.size, read_stamp.size);
        EXPECT_EQ(looked.mtime_ns, read_stamp.mtime_ns);   // one file, one stamp, by path or by handle
        EXPECT_EQ(FILE_REGULAR, looked.kind);
    }
}

TEST_F(Files, AFolderIsNotReadAndAMissingFileIsNoSuchFile) {
    uint8_t buf[16];
    size_t len = 0;
    int more = 0;
    FileStamp stamp{};
    const std::string folder = dir_.string();
    EXPECT_EQ(FILE_NOT_REGULAR, sys_read_file(folder.c_str(), buf, sizeof buf, &len, &more, &stamp));
    ASSERT_EQ(0, sys_file_stamp(folder.c_str(), &stamp));
    EXPECT_EQ(FILE_DIRECTORY, stamp.kind);
    const std::string absent = (dir_ / "absent").string();
    EXPECT_EQ(ENOENT, sys_read_file(absent.c_str(), buf, sizeof buf, &len, &more, &stamp));
    EXPECT_EQ(ENOENT, sys_file_stamp(absent.c_str(), &stamp));
}

TEST_F(Files, AnyChangeOfSizeOrTimeChangesTheStamp) {
    const std::string path = write("f", 10);
    FileStamp a{}, b{}, c{};
    ASSERT_EQ(0, sys_file_stamp(path.c_str(), &a));
    write("f", 11);
    ASSERT_EQ(0, sys_file_stamp(path.c_str(), &b));
    EXPECT_NE(a.size, b.size);
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) - std::chrono::hours(2));
    ASSERT_EQ(0, sys_file_stamp(path.c_str(), &c));
    EXPECT_EQ(b.size, c.size);
    EXPECT_LT(c.mtime_ns, b.mtime_ns);
    EXPECT_NEAR(double(b.mtime_ns - c.mtime_ns), 7200e9, 2e9);   // nanoseconds, not raw ticks
}

}   // namespace
