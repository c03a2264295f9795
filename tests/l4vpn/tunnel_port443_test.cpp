// A gateway on port 443: the Host lines name it without a port.
#include <unistd.h>

#include "dovev_vpn.h"
#include "l4vpn_fixture.h"
#include "test_gateway/client_helpers.h"
#include "test_util.h"
#include "vpn_conn.h"
#include "vpn_vsite.h"

namespace l4test {
namespace {

// A loopback address of its own, so nothing else on port 443 is in the way.
constexpr const char* kAddr = "127.0.0.5";

TEST(Port443, HostLinesNameTheGatewayWithoutAPort) {
    if (geteuid() != 0)
        GTEST_SKIP() << "binding port 443 needs root";
    openssl_init();
    auto pki = test_gateway::make_pki(tervox_test::root() + "/pki", {"localhost"}, {kAddr});
    auto fs = std::make_shared<frame_server>();
    scenario sc;
    sc.pki = pki;
    sc.bind_addr = kAddr;
    sc.tcp_port = 443;
    sc.routes.push_back(fs->tunnel_route());
    gateway gw(sc);
    ASSERT_TRUE(gw.start());
    ASSERT_EQ(gw.tcp_port(), 443);

    auto s = test_gateway::session_for(443, kAddr);
    memcpy(&current_session, s.get(), sizeof(vpn_session));
    snprintf(current_session.cookie, sizeof current_session.cookie, "%s", kCookie);
    snprintf(current_session.clientid, sizeof current_session.clientid, "%s", kClientId);
    vsite_handle* h = nullptr;
    ASSERT_EQ(dovev_vpn_tcs_connect(&h), 0);
    EXPECT_EQ(fs->tunnels().back().request,
              "GET /prx/000/http/localhost/vpntunnel HTTP/1.1\r\nHost: 127.0.0.5\r\nCookie: " +
                  std::string(kCookie) +
                  ";QZStandalone=true;SPA-Session=\r\nappid: QRTVPN\r\nclientid: " + kClientId +
                  "\r\nAppid:Lumenfold\r\n\r\n");
    dovev_vpn_tcs_close(h);

    memcpy(&g_l3vpn_data.sess, &current_session, sizeof(vpn_session));
    ASSERT_EQ(ssl_connect_try_all_methods(&g_l3vpn_data.sess), 0);
    ASSERT_EQ(start_tcs(&g_l3vpn_data.sess), 0);
    EXPECT_EQ(fs->tunnels().back().request,
              "GET /prx/000/http/localhost/vpntunnel HTTP/1.1\r\nHost: 127.0.0.5\r\nCookie: " +
                  std::string(kCookie) +
                  ";QZStandalone=true;SPA-Session=\r\nx-devtype: 5\r\nclientid: " + kClientId +
                  "\r\nAppid:Lumenfold\r\n\r\n");
    vpn_conn_release(&g_l3vpn_data.sess);
}

}  // namespace
}  // namespace l4test
