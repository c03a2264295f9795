// Requests on the logged-in session copy: the logout and the deletion of a
// hardware-id binding, each on a connection of its own.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "dovev_vpn.h"
#include "session_test_support.h"
#include "test_gateway/client_helpers.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_spa.h"

namespace {

using session_test::kCookie;

class LoggedIn : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(g_.started);
        session_test::forget_knocks();
        auto s = test_gateway::session_for(g_.gw->tcp_port());
        memcpy(&current_session, s.get(), sizeof current_session);
        current_session.sock = -1;
        strcpy(current_session.cookie, kCookie.c_str());
    }
    void TearDown() override { memset(&current_session, 0, sizeof current_session); }
    std::string host_port() const { return "127.0.0.1:" + std::to_string(g_.gw->tcp_port()); }
    session_test::road_gateway g_{kCookie};
};

TEST_F(LoggedIn, HardwareIdDeletionByteForByte) {
    EXPECT_EQ(0, dovev_vpn_delete_hwid("HW-0042"));
    auto seen = g_.table.hwid_deletions();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ("POST /prx/000/http/localhost/hwid_device_delete HTTP/1.1\r\nHost: " + host_port() +
                  "\r\nCookie: QZStandalone=true;SPA-Session=;" + kCookie +
                  "\r\nContent-Type: application/x-www-form-urlencoded;charset=utf-8\r\n"
                  "Content-Length: 7\r\n\r\nHW-0042",
              seen[0]);
    EXPECT_EQ(-1, current_session.sock) << "the logged-in copy's own connection is untouched";
}

TEST_F(LoggedIn, HardwareIdDeletionWithClientSecurityAndALongCookie) {
    ASSERT_GT(session_test::knock(*g_.gw), 9);
    dovev_set_host_info("127.0.0.1", g_.gw->tcp_port());
    char spa[64] = {0};
    ASSERT_EQ(0, dovev_get_spa_sess(spa, sizeof spa));
    // Cookies reach 4,127 characters: the request is never cut.
    std::string cookie = kCookie + std::string(4000, 'c');
    g_.table.add(cookie);
    strcpy(current_session.cookie, cookie.c_str());
    strcpy(current_session.clientsec_cookie, "CS1");
    EXPECT_EQ(0, dovev_vpn_delete_hwid("HW-1"));
    auto seen = g_.table.hwid_deletions();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ("POST /prx/000/http/localhost/hwid_device_delete HTTP/1.1\r\nHost: " + host_port() +
                  "\r\nCookie: QZStandalone=true;SPA-Session=" + spa + ";" + cookie +
                  ";NSCOOKIE%3Blocalhost%3B%2F%3BQZ_CLIENTSEC=CS1%3B%3B; QZsession=0\r\n"
                  "Content-Type: application/x-www-form-urlencoded;charset=utf-8\r\n"
                  "Content-Length: 4\r\n\r\nHW-1",
              seen[0]);
}

TEST_F(LoggedIn, HardwareIdDeletionResults) {
    g_.table.set_hwid_reply("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nfailed");
    EXPECT_EQ(1, dovev_vpn_delete_hwid("HW-1")) << "a reply that does not confirm it";
    g_.table.set_hwid_reply("HTTP/1.1 500 Oops\r\nContent-Length: 19\r\n\r\ndelete successfully");
    EXPECT_EQ(1, dovev_vpn_delete_hwid("HW-1"));
    EXPECT_EQ(1, dovev_vpn_delete_hwid(""));
    EXPECT_EQ(1, dovev_vpn_delete_hwid(nullptr));
    EXPECT_EQ(2u, g_.table.hwid_deletions().size()) << "nothing sent without a hwid";
    ASSERT_TRUE(g_.gw->set_listening(false));
    EXPECT_EQ(81, dovev_vpn_delete_hwid("HW-1"));
    memset(current_session.host, 0, sizeof current_session.host);
    EXPECT_EQ(VPN_ERR_SESSION_INVALID, dovev_vpn_delete_hwid("HW-1"));
}

TEST_F(LoggedIn, LogoutClearsTheCopyOnlyWhenItWorked) {
    ASSERT_TRUE(g_.gw->set_listening(false));
    EXPECT_EQ(81, dovev_vpn_logout());
    EXPECT_STREQ("127.0.0.1", current_session.host) << "kept for a later try";
    EXPECT_EQ(-1, current_session.sock);
    ASSERT_TRUE(g_.gw->set_listening(true));
    EXPECT_EQ(0, dovev_vpn_logout());
    EXPECT_STREQ("", current_session.host);
    ASSERT_EQ(1u, g_.table.logouts().size());
    EXPECT_FALSE(g_.table.known(kCookie)) << "the gateway dropped the session";
    EXPECT_EQ(VPN_ERR_SESSION_INVALID, dovev_vpn_logout()) << "nothing logged in any more";
}

TEST_F(LoggedIn, LogoutWithTheLongestCookieIsSentWhole) {
    std::string cookie = kCookie + std::string(4127 - kCookie.size(), 'k');
    g_.table.add(cookie);
    strcpy(current_session.cookie, cookie.c_str());
    EXPECT_EQ(0, dovev_vpn_logout());
    auto logouts = g_.table.logouts();
    ASSERT_EQ(1u, logouts.size());
    EXPECT_EQ("GET /prx/000/http/localhost/logout HTTP/1.1\r\nHost: " + host_port() +
                  "\r\nCookie: QZStandalone=true;SPA-Session=;" + cookie +
                  "\r\nappid: QRTVPN\r\n\r\n",
              logouts[0]);
}

TEST_F(LoggedIn, LogoutOfAnHvlGatewayIsSentTwice) {
    current_session.server_type = 1;
    strcpy(current_session.domain, "gw.example");
    EXPECT_EQ(0, dovev_vpn_logout());
    auto log = g_.gw->log();
    ASSERT_EQ(1u, log.connections.size());
    ASSERT_EQ(2u, log.connections[0].requests.size()) << "on one connection";
    std::string expected = "GET /prx/000/http/localhost/logout HTTP/1.1\r\nHost: gw.example:" +
                           std::to_string(g_.gw->tcp_port()) +
                           "\r\nCookie: QZStandalone=true;SPA-Session=;" + kCookie +
                           "\r\nappid: QRTVPN\r\n\r\n";
    EXPECT_EQ(expected, log.connections[0].requests[0]);
    EXPECT_EQ(expected, log.connections[0].requests[1]);
}

}  // namespace
