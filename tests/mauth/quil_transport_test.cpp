// libquil without a transport: a plain TCP channel still carries bytes both
// ways, and a TLS channel fails its connect before anything reaches the
// gateway.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/quil.h"

namespace {

class QuilWithoutTransport : public ::testing::Test {
  protected:
    void SetUp() override {
        quil_set_transport(nullptr);
        quil_global_config g{nullptr, 0};
        ASSERT_EQ(0, quil_global_init(&g));
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener_, 0);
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
    // The channel's connect, taken in steps until it is done.
    int open_channel(int kind) {
        static const uint8_t kSessionId[32] = {1, 2, 3, 4};
        quil_net_config c{};
        c.socket = {-1, "127.0.0.1", port_};
        c.ssl.kind = kind;
        c.ssl.no_verify = 1;
        c.ssl.session_id = kSessionId;
        c.ssl.session_id_len = sizeof kSessionId;
        EXPECT_EQ(0, quil_net_new(&c, &net_));
        int rc = QUIL_ERR_SOCKET_NOT_READY;
        for (int i = 0; i < 500 && rc == QUIL_ERR_SOCKET_NOT_READY; ++i) {
            rc = quil_net_connect(net_);
            if (rc == QUIL_ERR_SOCKET_NOT_READY)
                poll(nullptr, 0, 10);
        }
        peer_ = accept(listener_, nullptr, nullptr);
        EXPECT_GE(peer_, 0);
        return rc;
    }
    // Everything the gateway's side got until the channel closed.
    std::string received_until_close() {
        std::string got;
        char buf[256];
        ssize_t n;
        while ((n = recv(peer_, buf, sizeof buf, 0)) > 0)
            got.append(buf, static_cast<size_t>(n));
        return got;
    }

    int listener_ = -1;
    int peer_ = -1;
    int port_ = 0;
    quil_net* net_ = nullptr;
};

TEST_F(QuilWithoutTransport, APlainChannelCarriesBytesBothWays) {
    ASSERT_EQ(0, open_channel(QUIL_SSL_NONE));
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
        quil_net_free(net_);
        net_ = nullptr;
        close(peer_);
        peer_ = -1;
    }
}

}  // namespace
