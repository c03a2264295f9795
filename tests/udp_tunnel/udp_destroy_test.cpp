#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "vpn_udp_tunnel.h"

namespace {

TEST(UdpDestroy, ClosesTheSocketAndClearsTheTunnelButKeepsTheChoices) {
    auto data = std::make_unique<l3vpn_data>();
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sock, 0);
    data->udp.udp_sock = sock;
    data->udp.udp_port = 4433;
    memset(data->udp.udp_key, 0x5A, sizeof data->udp.udp_key);
    data->udp.udp_key_len = 1500;
    data->udp.udp_encrypt = 1;
    data->udp_running = 1;

    EXPECT_EQ(0, udp_destroy(data.get()));
    EXPECT_EQ(-1, data->udp.udp_sock);
    EXPECT_EQ(-1, fcntl(sock, F_GETFD)) << "the socket is closed";
    EXPECT_EQ(0, data->udp.udp_port);
    EXPECT_EQ(0, data->udp.udp_key_len);
    for (uint8_t b : data->udp.udp_key) ASSERT_EQ(0, b);
    EXPECT_EQ(0u, data->udp_running);
    EXPECT_EQ(1u, data->udp.udp_encrypt);
}

TEST(UdpDestroy, FreesBothDtlsObjectsOnceAndNeverClosesDescriptorZero) {
    auto data = std::make_unique<l3vpn_data>();
    SSL_CTX* ctx = SSL_CTX_new(DTLS_client_method());
    ASSERT_NE(nullptr, ctx);
    SSL* ssl = SSL_new(ctx);
    ASSERT_NE(nullptr, ssl);
    data->udp.udp_sock = 0;  // "none", as a cleared context holds it
    data->udp.dtls = 1;
    data->udp.dtls_ctx = ctx;
    data->udp.dtls_ssl = ssl;

    EXPECT_EQ(0, udp_destroy(data.get()));  // the leak checker sees a missed free
    EXPECT_EQ(nullptr, data->udp.dtls_ssl);
    EXPECT_EQ(nullptr, data->udp.dtls_ctx);
    EXPECT_EQ(1, data->udp.dtls);
    EXPECT_NE(-1, fcntl(0, F_GETFD)) << "descriptor 0 is not the tunnel's";
    EXPECT_EQ(0, udp_destroy(data.get())) << "a second call finds them cleared";
}

}  // namespace
