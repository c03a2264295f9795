// The WireGuard connect and disconnect request on a copy of the logged-in
// session, byte for byte, and its masked log line.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "log_capture.h"
#include "product_fixture.h"

namespace {

using namespace product_test;

class WgConnect : public ProductGatewayTest {
protected:
    void SetUp() override {
        ProductGatewayTest::SetUp();
        serve_logged_in();
    }
    std::string head(const char* path, size_t body_len) const {
        return std::string("POST ") + path + " HTTP/1.1\r\nHost: " + host_port() +
               "\r\nConnection: Keep-Alive\r\nUser-Agent: brisquel-wg\r\nContent-Length: " +
               std::to_string(body_len) + "\r\nCookie: ";
    }
};

TEST_F(WgConnect, ConnectAndDisconnect) {
    const std::string body = "{\"wg_name\":\"office\",\"private\":\"k3y\"}";
    pages_.set_replies("POST", cp::kWgConnectPath, {cp::page("{\"error\":0,\"ip\":\"10.9.0.2\"}")});
    char reply[256];
    tervox_test::log_capture log;
    ASSERT_EQ(0, dovev_vpn_wg_start(1, body.c_str(), reply, sizeof reply));
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length: 27\r\n\r\n{\"error\":0,\"ip\":\"10.9.0.2\"}",
              std::string(reply));
    std::string want_head = head(cp::kWgConnectPath, body.size());
    ASSERT_EQ(1u, pages_.requests(cp::kWgConnectPath).size());
    EXPECT_EQ(want_head + kCookie + ";QZStandalone=true;SPA-Session=" + spa_ + "\r\n\r\n" + body,
              pages_.requests(cp::kWgConnectPath)[0]);

    ASSERT_EQ(0, dovev_vpn_wg_start(2, body.c_str(), reply, 10));
    EXPECT_STREQ("HTTP/1.1 ", reply);
    ASSERT_EQ(1u, pages_.requests(cp::kWgDisconnectPath).size());
    std::string disconnect_head = head(cp::kWgDisconnectPath, body.size());
    EXPECT_EQ(disconnect_head, pages_.requests(cp::kWgDisconnectPath)[0].substr(0, disconnect_head.size()));
    EXPECT_TRUE(log.has(VPN_LOG_INFO, "dovev_vpn_wg_start: req=" + disconnect_head +
                                          "session=******;QZStandalone=true;SPA-Session=spa=***"
                                          "\r\n\r\ndata=******.\n"));
    for (const auto& l : log.lines()) {
        EXPECT_EQ(std::string::npos, l.message.find("k3y")) << l.message;
        EXPECT_EQ(std::string::npos, l.message.find(spa_)) << l.message;
    }
}

TEST_F(WgConnect, ALongBodyIsSentWhole) {
    std::string body = "{\"cfg\":\"" + std::string(3000, 'c') + "\"}";
    char reply[64];
    ASSERT_EQ(0, dovev_vpn_wg_start(1, body.c_str(), reply, sizeof reply));
    std::string seen = pages_.requests(cp::kWgConnectPath).at(0);
    EXPECT_EQ(body, seen.substr(seen.size() - body.size()));
}

TEST_F(WgConnect, Failures) {
    char reply[64];
    EXPECT_EQ(1, dovev_vpn_wg_start(1, nullptr, reply, sizeof reply));
    EXPECT_EQ(1, dovev_vpn_wg_start(1, "{}", nullptr, 0));
    pages_.set_replies("POST", cp::kWgConnectPath, {lp::hang_up()});
    EXPECT_EQ(105, dovev_vpn_wg_start(1, "{}", reply, sizeof reply));
    gw_->stop();
    EXPECT_EQ(105, dovev_vpn_wg_start(1, "{}", reply, sizeof reply));
    memset(&current_session, 0, sizeof current_session);
    EXPECT_EQ(1, dovev_vpn_wg_start(1, "{}", reply, sizeof reply));
}

}  // namespace
