// The port proxy over the stack bridged to a TUN device, in the test's own
// network namespace, with socat and dnsmasq behind it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>

#include "dovev_vpn.h"
#include "proxy_test_env.h"
#include "test_util.h"
#include "tun_bridge.h"
#include "tun_servers.h"
#include "udp_servers.h"
#include "vpn_globals.h"
#include "vpn_sock_proxy.h"

namespace {

using proxy_env::native_client;

// The ports differ because the servers behind them all bind to the same address at the same time.
constexpr uint16_t kEchoPort = 7007;
constexpr uint16_t kGreeterPort = 7008;
constexpr uint16_t kUdpEchoPort = 7009;
// Compared with its newline, which `echo` adds: 17 bytes in all.
const std::string kGreeting = "hello-from-socat\n";

class PortProxyOverTun : public ::testing::Test {
  protected:
    // A skip or a fatal failure here keeps the test body from running, but gtest still calls
    // TearDown, so the stop calls may come without a start.
    void SetUp() override {
        std::string why;
        bool skip = false;
        if (!servers_.start(&why, &skip)) {
            if (skip)
                GTEST_SKIP() << why;
            FAIL() << why;
        }
        // Shared tail of the listening addresses, giving for example
        // "TCP-LISTEN:7007,bind=...,reuseaddr,fork". With `fork` each connection gets its own
        // child, so the probing connects below do not use up the listener.
        const std::string at = std::string(",bind=") + lwip_test::kTunHostAddr + ",reuseaddr,fork";
        const std::string dir = servers_.dir();
        ASSERT_TRUE(
            echo_.start({"/usr/bin/socat", "TCP-LISTEN:" + std::to_string(kEchoPort) + at, "PIPE"},
                        dir + "/socat_echo.out"));
        ASSERT_TRUE(
            greeter_.start({"/usr/bin/socat", "TCP-LISTEN:" + std::to_string(kGreeterPort) + at,
                            "SYSTEM:echo hello-from-socat"},
                           dir + "/socat_greeter.out"));
        ASSERT_TRUE(udp_echo_.start(
            {"/usr/bin/socat", "UDP-RECVFROM:" + std::to_string(kUdpEchoPort) + at, "PIPE"},
            dir + "/socat_udp.out"));
        // Only the TCP ports can be probed by connecting. The UDP server's readiness is left to
        // the UDP test, which retries.
        auto start = std::chrono::steady_clock::now();
        while (!proxy_env::tcp_open(lwip_test::kTunHostAddr, kEchoPort) ||
               !proxy_env::tcp_open(lwip_test::kTunHostAddr, kGreeterPort)) {
            ASSERT_LT(proxy_env::ms_since(start), 15000) << "socat did not listen";
            usleep(20 * 1000);
        }
        // Clear first, then fill: the other order would wipe the session just set.
        memset(&g_l3vpn_data, 0, sizeof g_l3vpn_data);
        proxy_env::set_session(VPN_FLAG_PORT_PROXY);
        ASSERT_EQ(dovev_vpn_sock_proxy_start(), 0);
    }
    void TearDown() override {
        dovev_vpn_sock_proxy_stop_prepare();
        dovev_vpn_sock_proxy_stop();
    }
    // Ports cross this call in network order both ways, hence htons and ntohs. A failed create is
    // only an EXPECT, so the caller goes on with whatever `local` holds, 0 if it was left
    // untouched.
    uint16_t entry(uint16_t port, int proto) {
        uint32_t ip = 0;
        uint16_t local = 0;
        EXPECT_EQ(dovev_vpn_sock_proxy_entry_create("web.test", htons(port), proto, &ip, &local, 0),
                  0);
        return ntohs(local);
    }

    proxy_env::tun_servers servers_;
    tervox_test::child_process echo_;
    tervox_test::child_process greeter_;
    tervox_test::child_process udp_echo_;
};

TEST_F(PortProxyOverTun, TcpBothWaysThroughSocat) {
    // Client first: a megabyte there and back.
    native_client client(entry(kEchoPort, SOCK_PROXY_TCP));
    // A fixed seed gives the same bytes on each run.
    std::mt19937 gen(11);
    std::string bytes(size_t{1} << 20, '\0');
    for (char& c : bytes)
        c = static_cast<char>(gen());
    ASSERT_TRUE(client.send(bytes));
    // Compared inside EXPECT_TRUE so that a mismatch does not print two megabyte strings.
    EXPECT_TRUE(client.read(bytes.size(), 20000) == bytes);
    // Server first: its greeting, then its end reaches the client.
    native_client greeted(entry(kGreeterPort, SOCK_PROXY_TCP));
    EXPECT_EQ(greeted.read(kGreeting.size()), kGreeting);
    EXPECT_TRUE(greeted.closed_by_peer());
}

TEST_F(PortProxyOverTun, UdpThroughSocat) {
    uint16_t port = entry(kUdpEchoPort, SOCK_PROXY_UDP);
    port_proxy_test::native_udp_client client;
    // socat may still be binding: the first answer may take a few tries.
    std::string got;
    // Each try sends again and waits up to 500 ms, since a datagram sent before socat is bound
    // gets no echo. The 15 s limit ends the test if none comes.
    auto start = std::chrono::steady_clock::now();
    do {
        ASSERT_LT(proxy_env::ms_since(start), 15000) << "socat did not answer";
        ASSERT_TRUE(client.send_to(port, "hello"));
    } while (!client.receive(&got, 500));
    EXPECT_EQ(got, "hello");
    // One at a time over the same socket and entry, so each answer can be matched to its datagram.
    for (const std::string d : {"one", "two"}) {
        ASSERT_TRUE(client.send_to(port, d));
        ASSERT_TRUE(client.receive(&got, 10000));
        EXPECT_EQ(got, d);
    }
}

}  // namespace
