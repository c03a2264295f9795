// libquil's transport: without one a plain TCP channel still carries bytes
// both ways and a TLS channel fails its connect before anything reaches the
// gateway; the library's own starts with the marked ClientHello.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/clock_double.h"
#include "platform/quil.h"
#include "vpn_conn.h"
#include "vpn_mauth.h"

namespace {

// Plays the gateway with a bare listening socket on loopback, so tests see the raw bytes a channel
// sends. Derived fixtures choose how the library starts through start_library.
class QuilWithoutTransport : public ::testing::Test {
  protected:
    void SetUp() override {
        // Clears what an earlier test may have installed. It precedes start_library, so a
        // transport that the start brings along is not wiped.
        quil_set_transport(nullptr);
        quil_global_config g{nullptr, 0};
        ASSERT_EQ(0, start_library(&g));
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener_, 0);
        // The zeroed port lets bind choose a free one, which getsockname then reads back for
        // port_.
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof at;
        ASSERT_EQ(0, bind(listener_, reinterpret_cast<sockaddr*>(&at), len));
        ASSERT_EQ(0, listen(listener_, 4));
        ASSERT_EQ(0, getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &len));
        port_ = ntohs(at.sin_port);
    }
    void TearDown() override {
        quil_net_free(net_);
        quil_global_cleanup();
        if (peer_ >= 0)
            close(peer_);
        close(listener_);
    }
    static constexpr uint8_t kSessionId[32] = {1, 2, 3, 4};
    // The channel's connect, taken in steps until it is done.
    int connect_channel(int kind) {
        quil_net_config c{};
        // With -1 there is no open descriptor to hand over, and quil_net_connect makes the TCP
        // connection itself.
        c.socket = {-1, "127.0.0.1", port_};
        c.ssl.kind = kind;
        c.ssl.no_verify = 1;
        c.ssl.session_id = kSessionId;
        c.ssl.session_id_len = sizeof kSessionId;
        EXPECT_EQ(0, quil_net_new(&c, &net_));
        int rc = QUIL_ERR_SOCKET_NOT_READY;
        // Waits at most 500 times 10 ms, about five seconds, then returns the not-ready code. Any
        // other result ends the loop at once.
        for (int i = 0; i < 500 && rc == QUIL_ERR_SOCKET_NOT_READY; ++i) {
            rc = quil_net_connect(net_);
            if (rc == QUIL_ERR_SOCKET_NOT_READY)
                poll(nullptr, 0, 10);
        }
        return rc;
    }
    // The same with the gateway's side of the connection in peer_.
    int open_channel(int kind) {
        int rc = connect_channel(kind);
        // Accepting after the connect works because the kernel completes TCP connections in the
        // listen queue, even one whose TLS start has already failed. With no connection at all
        // this would block.
        peer_ = accept(listener_, nullptr, nullptr);
        EXPECT_GE(peer_, 0);
        return rc;
    }
    // Everything the gateway's side got until the channel closed.
    std::string received_until_close() {
        std::string got;
        char buf[256];
        ssize_t n;
        // Blocks until the channel's side closes, so it also depends on a failed connect closing
        // its socket.
        while ((n = recv(peer_, buf, sizeof buf, 0)) > 0)
            got.append(buf, static_cast<size_t>(n));
        return got;
    }

    // Called from SetUp and not from a constructor, so an override in a derived fixture takes
    // effect.
    virtual int start_library(const quil_global_config* g) { return quil_global_init(g); }

    int listener_ = -1;
    int peer_ = -1;
    int port_ = 0;
    quil_net* net_ = nullptr;
};

TEST_F(QuilWithoutTransport, APlainChannelCarriesBytesBothWays) {
    ASSERT_EQ(0, open_channel(QUIL_SSL_NONE));
    // Starts at -1 so that the zeros checked at the end must have been written by the calls.
    int errors[2] = {-1, -1};
    EXPECT_EQ(4, quil_net_write(net_, "ping", 4, errors));
    char buf[8] = {};
    ASSERT_EQ(4, recv(peer_, buf, sizeof buf, 0));
    EXPECT_EQ(std::string(buf, 4), "ping") << "no marked ClientHello before plain TCP";
    ASSERT_EQ(4, send(peer_, "pong", 4, 0));
    EXPECT_EQ(4, quil_net_read(net_, buf, sizeof buf, errors));
    EXPECT_EQ(std::string(buf, 4), "pong");
    EXPECT_EQ(errors[0], 0);
    EXPECT_EQ(errors[1], 0);
}

TEST_F(QuilWithoutTransport, ATlsChannelFailsWithNothingSent) {
    for (int kind : {QUIL_SSL_STANDARD, QUIL_SSL_GM}) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(QUIL_ERR_HANDSHAKE, open_channel(kind));
        EXPECT_EQ(received_until_close(), "");
        int errors[2] = {0, 0};
        char buf[8];
        EXPECT_EQ(-1, quil_net_read(net_, buf, sizeof buf, errors));
        EXPECT_EQ(errors[0], ENOTCONN);
        // Each pass opens a new channel in the same members. Resetting them keeps TearDown from
        // freeing or closing the last pass's ones twice.
        quil_net_free(net_);
        net_ = nullptr;
        close(peer_);
        peer_ = -1;
    }
}

// The library's transport, as the session's mobile authentication starts it.
class QuilLibraryTransport : public QuilWithoutTransport {
  protected:
    int start_library(const quil_global_config* g) override { return quil_global_init_lib(g); }
};

TEST_F(QuilLibraryTransport, TheMarkedClientHelloGoesFirstWithTheClocksTime) {
    clock_double clock;
    clock.wall_at(0x66112233);
    std::string hello;
    // The gateway needs its own thread: connect_channel waits for an answer to its handshake, and
    // a peer that stays silent would hold it until its time limit.
    std::thread gateway([&] {
        int fd = accept(listener_, nullptr, nullptr);
        char buf[MARKED_CLIENT_HELLO_LEN];
        size_t got = 0;
        // TCP may deliver the hello in pieces, so reading goes on until the buffer is full or the
        // channel closes.
        while (got < sizeof buf) {
            ssize_t n = recv(fd, buf + got, sizeof buf - got, 0);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        hello.assign(buf, got);
        close(fd);  // before any TLS
    });
    int rc = connect_channel(QUIL_SSL_STANDARD);
    // The join must precede any use of hello, which the thread writes without a lock.
    gateway.join();
    EXPECT_EQ(rc, QUIL_ERR_HANDSHAKE);
    uint8_t expected[MARKED_CLIENT_HELLO_LEN];
    // Built from the same session id and the same fixed time, so the whole hello can be compared
    // byte for byte.
    build_marked_client_hello(0, kSessionId, 0x66112233, expected);
    EXPECT_EQ(hello, std::string(reinterpret_cast<char*>(expected), sizeof expected));
}

}  // namespace
