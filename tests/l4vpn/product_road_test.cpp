// The product's layer-4 road end to end: dovev_vpn_start2 with the record the
// product's layer-4 start hands over, the session thread connecting and
// running the layer-4 loop inline, a local TCP entry carried as frames to a
// backend behind the gateway, and the stop.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "dovev_vpn.h"
#include "l4vpn_fixture.h"
#include "vpn_globals.h"
#include "vpn_session_engine.h"

namespace l4test {
namespace {

// The record of the product's layer-4 start (no login, layer 4 only and
// beside layer 3, the marked ClientHello, port proxy), aimed at the gateway.
vpn_start_param product_record(uint16_t port) {
    vpn_start_param p;
    memset(&p, 0, sizeof p);
    snprintf(p.host, sizeof p.host, "127.0.0.1");
    snprintf(p.domain, sizeof p.domain, "127.0.0.1");
    p.port = port;
    snprintf(p.cookie, sizeof p.cookie, "%s", kCookie);
    snprintf(p.valid_string, sizeof p.valid_string, "validcode=@#brisQuelweb=0@#L4Connected=1");
    p.flags = 0x298002;
    return p;
}

class ProductRoad : public L4vpnTest {};

TEST_F(ProductRoad, StartTwoEntryAndStop) {
    start_gateway();
    ASSERT_EQ(0, dovev_vpn_start2(product_record(gw_->tcp_port())));
    ASSERT_TRUE(eventually([] { return dovev_vpn_get_status() == VPN_STATUS_CONNECTED; }))
        << "status " << dovev_vpn_get_status();

    backend_listener backend;
    uint32_t ip = 0;
    uint16_t local_port = 0;
    ASSERT_EQ(0, dovev_vpn_tcp_proxy_entry_create("127.0.0.1", htons(backend.port()), &ip,
                                                  &local_port));
    EXPECT_EQ(htonl(INADDR_LOOPBACK), ip);
    ASSERT_NE(0, local_port);
    EXPECT_EQ(1u, listener_count());

    int client = connect_local(ntohs(local_port));
    ASSERT_GE(client, 0);
    int server = backend.accept_one();
    ASSERT_GE(server, 0);
    std::string up(100000, 'u'), down(70000, 'd');
    ASSERT_TRUE(send_all(client, up));
    EXPECT_TRUE(same_bytes(read_exactly(server, up.size()), up));
    ASSERT_TRUE(send_all(server, down));
    EXPECT_TRUE(same_bytes(read_exactly(client, down.size()), down));

    EXPECT_EQ(0, dovev_vpn_stop());
    EXPECT_EQ(0, vpn_session_active()) << "the stop returns once the record is cleared";
    EXPECT_EQ(VPN_STATUS_IDLE, dovev_vpn_get_status());
    EXPECT_EQ(0u, listener_count()) << "the teardown closes the layer-4 listeners";
    EXPECT_TRUE(closed_by_peer(client)) << "the local client is closed with the session";
    close(client);
    close(server);
}

}  // namespace
}  // namespace l4test
