/*
 * Checks what udp_destroy leaves behind in an l3vpn_data record and in the kernel. Each test puts
 * a descriptor into the record, tears it down, then reads the fields back; where the test opened
 * the socket, it keeps its own copy of the number, because the record's is overwritten with -1.
 * fcntl with F_GETFD on that copy returns -1 once the descriptor is closed. The cases cover a
 * plain tunnel, a DTLS one, a record holding descriptor 0 and two teardowns racing.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "tls_conn.h"
#include "vpn_udp_tunnel.h"

namespace {

// A running plain speed tunnel on `sock`, with the gateway's offer.
void run_speed_tunnel(l3vpn_data* data, int sock) {
    data->udp.udp_sock = sock;
    data->udp.udp_port = 4433;
    // A non-zero fill, so that the zeros found after the teardown prove the key was wiped.
    memset(data->udp.udp_key, 0x5A, sizeof data->udp.udp_key);
    data->udp.udp_key_len = 1500;
    data->udp_running = 1;
}

TEST(UdpDestroy, ClosesTheSocketAndClearsTheTunnelButKeepsTheChoices) {
    auto data = std::make_unique<l3vpn_data>();
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sock, 0);
    run_speed_tunnel(data.get(), sock);
    data->udp.udp_encrypt = 1;

    EXPECT_EQ(0, udp_destroy(data.get()));
    EXPECT_EQ(-1, data->udp.udp_sock);
    EXPECT_EQ(-1, fcntl(sock, F_GETFD)) << "the socket is closed";
    EXPECT_EQ(0, data->udp.udp_port);
    EXPECT_EQ(0, data->udp.udp_key_len);
    for (uint8_t b : data->udp.udp_key) ASSERT_EQ(0, b);
    EXPECT_EQ(0u, data->udp_running);
    EXPECT_EQ(1u, data->udp.udp_encrypt);
}

TEST(UdpDestroy, FreesBothDtlsObjectsOnceAndClosesTheDtlsSocket) {
    auto data = std::make_unique<l3vpn_data>();
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sock, 0);
    tls_client_options opts;
    opts.dtls_mtu = 1300;
    tls_context* ctx = tls_context_new(tls_flavour::dtls, opts, nullptr);
    ASSERT_NE(nullptr, ctx);
    // No handshake is run: the teardown has to release a connection that was only created.
    tls_conn* conn = tls_conn_new(ctx, sock, opts);
    ASSERT_NE(nullptr, conn);
    data->udp.udp_sock = sock;
    data->udp.dtls = 1;
    data->udp.udp_encrypt = 1;
    data->udp.dtls_ctx = ctx;
    data->udp.dtls_ssl = conn;
    data->udp_running = 1;

    EXPECT_EQ(0, udp_destroy(data.get()));  // the leak checker sees a missed free
    EXPECT_EQ(nullptr, data->udp.dtls_ssl);
    EXPECT_EQ(nullptr, data->udp.dtls_ctx);
    EXPECT_EQ(-1, data->udp.udp_sock);
    EXPECT_EQ(-1, fcntl(sock, F_GETFD)) << "the socket is closed";
    EXPECT_EQ(1, data->udp.dtls);
    EXPECT_EQ(1u, data->udp.udp_encrypt);
    EXPECT_EQ(0u, data->udp_running);
    EXPECT_EQ(0, udp_destroy(data.get())) << "a second call finds them cleared";
}

TEST(UdpDestroy, NeverClosesDescriptorZero) {
    auto data = std::make_unique<l3vpn_data>();
    data->udp.udp_sock = 0;  // "none", as a cleared context holds it
    EXPECT_EQ(0, udp_destroy(data.get()));
    EXPECT_NE(-1, fcntl(0, F_GETFD)) << "descriptor 0 is not the tunnel's";
    EXPECT_EQ(-1, data->udp.udp_sock);
}

// The tunnel thread and the device thread both tear a failing speed tunnel
// down: each teardown finds the tunnel whole or already cleared.
TEST(UdpDestroy, TwoThreadsTearingDownAtOnce) {
    // One record serves all rounds, so each starts from what the previous teardown left.
    auto data = std::make_unique<l3vpn_data>();
    for (int round = 0; round < 200; ++round) {
        int sock = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(sock, 0);
        run_speed_tunnel(data.get(), sock);
        std::thread other([&] { udp_destroy(data.get()); });
        udp_destroy(data.get());
        // Joining first means both teardowns have finished and the checks below read the record
        // without a race.
        other.join();
        EXPECT_EQ(-1, data->udp.udp_sock);
        EXPECT_EQ(-1, fcntl(sock, F_GETFD)) << "the socket is closed";
        EXPECT_EQ(0, data->udp.udp_port);
        EXPECT_EQ(0, data->udp.udp_key_len);
        EXPECT_EQ(0u, data->udp_running);
        // EXPECT failures don't leave the test, so this stops after the first bad round instead of
        // repeating it up to 200 times.
        if (HasFailure()) break;
    }
}

}  // namespace
