// A gateway on port 443: the requests that name the host without a port
// there, byte for byte. Binding the port needs root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "log_capture.h"
#include "product_fixture.h"

namespace {

using namespace product_test;

// Serves the gateway on 443 so that the Host header can be compared without a port. The skip
// returns from SetUp before anything is started, and GoogleTest then runs no test body.
class Port443 : public ProductGatewayTest {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "binding port 443 needs root";
        ProductGatewayTest::SetUp();
        // The port must be in place before serve_logged_in brings the gateway up.
        sc_.tcp_port = 443;
        serve_logged_in();
    }
};

// The two requests build their cookies in opposite order: the device list puts the SPA pair before
// the session cookie, the login script after it. Both texts are matched exactly, so neither order
// can change unnoticed.
TEST_F(Port443, TheCopyRequestsNameTheHostAlone) {
    char buf[256];
    ASSERT_EQ(0, dovev_vpn_get_hwid_list(buf, sizeof buf));
    auto methods = std::make_unique<aaa_info>();
    ASSERT_EQ(0, dovev_vpn_get_auth_info(methods.get()));
    EXPECT_EQ("GET /prx/000/http/localhost/hwid_device_list HTTP/1.1\r\nHost: 127.0.0.1\r\n"
              "Cookie: QZStandalone=true;SPA-Session=" + spa_ + ";" + kCookie + "\r\n\r\n",
              pages_.requests(cp::kHwidListPath).at(0));
    EXPECT_EQ("GET /prx/000/http/localhost/qz_login.js HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " +
                  kCookie + ";QZStandalone=true;SPA-Session=" + spa_ + "\r\n\r\n",
              pages_.requests(cp::kLoginScriptPath).at(0));
}

TEST_F(Port443, TheEnvironmentDifferenceAndTheAccessMode) {
    tervox_test::log_capture log;
    char message[64];
    EXPECT_EQ(5, dovev_vpn_send_client_env_diff(2, "clientenv", "{}", message, sizeof message));
    // The log shows lengths in place of the cookie values, 28 for the SPA session, and
    // content_len:2 counts the two bytes of {}.
    EXPECT_TRUE(log.has(VPN_LOG_INFO,
                        "send client evn check start, req:[POST /prx/000/http/localhost/clientenv "
                        "HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: QZStandalone=true;SPA-Session=28;" +
                            std::to_string(kCookie.size()) +
                            "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n"
                            "content_len:2].\n"));
    EXPECT_EQ(0, dovev_vpn_access_mode_set("m", nullptr, message, sizeof message));
    EXPECT_EQ("GET /prx/000/http/localhost/accessmode?modename=m HTTP/1.1\r\nHost: 127.0.0.1:443\r\n"
              "Connection: Keep-Alive\r\nCookie: " + kCookie + ";QZStandalone=true;SPA-Session=" +
                  spa_ + "\r\n\r\n",
              pages_.requests(cp::kAccessModePath).at(0))
        << "the access mode always names the port";
}

}  // namespace
