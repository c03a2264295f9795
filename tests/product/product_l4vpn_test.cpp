// The product's layer-4-only session, its stop and status, and the SPA knock
// with this computer's device id, against the test gateway.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "log_capture.h"
#include "product_fixture.h"
#include "session_test_support.h"
#include "vpn_conn.h"
#include "vpn_errors.h"
#include "vpn_product.h"

namespace {

using namespace product_test;

class ProductL4 : public ProductGatewayTest {
protected:
    l4vpn_para record() const {
        l4vpn_para p;
        memset(&p, 0, sizeof p);
        snprintf(p.host, sizeof p.host, "127.0.0.1");
        p.port = gw_->tcp_port();
        snprintf(p.session, sizeof p.session, "%s", kCookie.c_str());
        p.ssl_protocol = 2;
        return p;
    }
    bool connected() {
        return wait_until([] { return tervox_get_l4vpn_status() == VPN_STATUS_CONNECTED; });
    }
};

TEST_F(ProductL4, TheStartHandsOnTheLayerFourRecord) {
    session_test::use_test_runner();
    serve();
    l4vpn_para p = record();
    ASSERT_EQ(0, tervox_start_l4vpn(p));
    ASSERT_TRUE(connected());
    const vpn_session& s = g_l3vpn_data.sess;
    EXPECT_STREQ("127.0.0.1", s.host);
    EXPECT_STREQ("127.0.0.1", s.domain);
    EXPECT_EQ(0u, s.server_type);
    EXPECT_EQ(gw_->tcp_port(), s.port);
    EXPECT_EQ(kCookie, s.cookie);
    EXPECT_EQ(0x298002u | 0x80000000u, s.flags);
    EXPECT_EQ(nullptr, s.callback);
    EXPECT_EQ(2, g_current_ssl_proto);
    EXPECT_EQ(1, g_l4vpn_is_running) << "a layer-4-only session";
    EXPECT_EQ(0, g_iconnectweb) << "brisQuelweb=0";
    EXPECT_EQ(0, tervox_stop_l4vpn(0));
}

TEST_F(ProductL4, StopLogsOutOnlyWhenAskedTo) {
    session_test::use_test_runner();
    serve();
    ASSERT_EQ(0, tervox_start_l4vpn(record()));
    ASSERT_TRUE(connected());
    EXPECT_EQ(0, tervox_stop_l4vpn(0));
    EXPECT_TRUE(table_.logouts().empty()) << "the gateway session stays";

    ASSERT_EQ(0, tervox_start_l4vpn(record()));
    ASSERT_TRUE(connected());
    EXPECT_EQ(0, tervox_stop_l4vpn(1));
    EXPECT_EQ(1u, table_.logouts().size());
    EXPECT_EQ(VPN_ERR_NOT_RUNNING, tervox_stop_l4vpn(1)) << "no session";
}

TEST_F(ProductL4, AnEmptyCookieStillStartsTheSession) {
    serve();
    l4vpn_para p = record();
    p.session[0] = '\0';
    EXPECT_EQ(0, tervox_start_l4vpn(p));
    ASSERT_TRUE(wait_until([] { return vpn_session_active() == 0; }));
}

TEST_F(ProductL4, TheStatusLogsChangesOnly) {
    session_test::use_test_runner();
    serve();
    tervox_test::log_capture log;
    auto status_lines = [&](int status) {
        std::string line = "tervox_get_l4vpn_status: current status is " + std::to_string(status) +
                           " (0:idle; 1:connecting; 2:connected; 3:disconnecting; 4:reconnecting; "
                           "5:vx_connected; 6:both_connected; 7:disconnected).\n";
        int n = 0;
        for (const auto& l : log.lines()) n += l.message == line;
        return n;
    };
    EXPECT_EQ(0, tervox_get_l4vpn_status());
    EXPECT_EQ(0, status_lines(0)) << "the status starts at 0";
    ASSERT_EQ(0, tervox_start_l4vpn(record()));
    ASSERT_TRUE(connected());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(VPN_STATUS_CONNECTED, tervox_get_l4vpn_status());
    EXPECT_EQ(1, status_lines(2));
    EXPECT_EQ(0, tervox_stop_l4vpn(0));
    EXPECT_EQ(0, tervox_get_l4vpn_status());
    EXPECT_EQ(1, status_lines(0));
}

TEST_F(ProductL4, TheKnockCarriesThisComputersDeviceId) {
    serve();
    spa_para p;
    memset(&p, 0, sizeof p);
    snprintf(p.vpn_host, sizeof p.vpn_host, "127.0.0.1");
    p.vpn_port = gw_->tcp_port();
    snprintf(p.spa_host, sizeof p.spa_host, "127.0.0.1");
    p.spa_port = gw_->spa_port();
    snprintf(p.enc_key, sizeof p.enc_key, "spa-secret");
    snprintf(p.username, sizeof p.username, "alice");
    snprintf(p.userpass, sizeof p.userpass, "spa-pass");
    p.timeout = 1;
    p.retry = 1;
    EXPECT_GT(tervox_start_spa(p), 9);
    char devid[256] = {0};
    ASSERT_EQ(0, dovev_vpn_get_devid(devid, 255));
    ASSERT_EQ(1u, gw_->log().knocks.size());
    test_gateway::knock_seen k = gw_->log().knocks[0];
    EXPECT_TRUE(k.mac_ok);
    EXPECT_EQ(devid, k.devid);
    EXPECT_EQ("alice", k.user);
}

}  // namespace
