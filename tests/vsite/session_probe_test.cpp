// The session validity probe and the IPv6 text conversions.
#include "vsite_fixture.h"

namespace {

using namespace vsite_test;

constexpr char kProbe[] = "/prx/000/http/localhost/desktop/images/pgGeneral.png";

class SessionProbe : public VsiteTest {};

// Plays three replies to one session: 404, a redirect, then 200. Only the redirect yields the
// invalid code, and the following probe succeeds again, so that verdict is not remembered.
TEST_F(SessionProbe, ARedirectMeansTheSessionHasEnded) {
    auto turn = std::make_shared<int>(0);
    serve({{"GET", kProbe, {}, [turn](const std::string&) -> test_gateway::scripted_reply {
                switch ((*turn)++) {
                    case 0:
                        return test_gateway::plain_reply("", "404 Not Found");
                    case 1:
                        return lp::found("/prx/000/http/localhost/login");
                    default:
                        return test_gateway::plain_reply("png");
                }
            }}});
    // Reads the gateway's port into the session, so it has to come after serve.
    log_in();
    EXPECT_EQ(0, dovev_vpn_is_session_valid()) << "404 still counts as valid";
    EXPECT_EQ(VPN_ERR_SESSION_INVALID, dovev_vpn_is_session_valid());
    // Changes only the Host line: the request still reaches the test gateway, and the port stays
    // the same.
    snprintf(current_session.domain, sizeof current_session.domain, "portal.example");
    EXPECT_EQ(0, dovev_vpn_is_session_valid());
    auto seen = requests();
    ASSERT_EQ(seen.size(), 3u);
    // Here the session cookie comes last, the reverse of the order in cookie_line(), so the line
    // is built by hand.
    std::string cookie = "Cookie: QZStandalone=true;SPA-Session=;" + kCookie + "\r\n\r\n";
    EXPECT_EQ(seen[0],
              std::string("GET ") + kProbe + " HTTP/1.1\r\nHost: " + host_port() + "\r\n" + cookie);
    EXPECT_EQ(seen[2], std::string("GET ") + kProbe + " HTTP/1.1\r\nHost: portal.example:" +
                           std::to_string(gw_->tcp_port()) + "\r\n" + cookie);
    EXPECT_EQ(gw_->log().connections.size(), 3u) << "a connection of its own each time";
}

TEST_F(SessionProbe, AnIpv6LiteralInTheHostLineIsBracketed) {
    serve({{"GET", kProbe, {}, [](const std::string&) {
                return test_gateway::plain_reply("png");
            }}});
    log_in();
    // The brackets keep the address's own colons apart from the one before the port.
    snprintf(current_session.domain, sizeof current_session.domain, "fd00::1");
    EXPECT_EQ(0, dovev_vpn_is_session_valid());
    auto seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], std::string("GET ") + kProbe + " HTTP/1.1\r\nHost: [fd00::1]:" +
                           std::to_string(gw_->tcp_port()) +
                           "\r\nCookie: QZStandalone=true;SPA-Session=;" + kCookie + "\r\n\r\n");
}

// The first call runs before any login, the second with a session whose cookie is empty. Both give
// the code of an ended session without opening a connection.
TEST_F(SessionProbe, WithoutALoginOrACookieNothingIsConnected) {
    serve({});
    EXPECT_EQ(VPN_ERR_SESSION_INVALID, dovev_vpn_is_session_valid());
    log_in("");
    EXPECT_EQ(VPN_ERR_SESSION_INVALID, dovev_vpn_is_session_valid());
    EXPECT_TRUE(gw_->log().connections.empty());
}

TEST_F(SessionProbe, AFailedConnectIsItsCode) {
    serve({});
    log_in();
    // Stopped only after log_in has taken the port, so the probe aims at a port where the gateway
    // no longer listens. The result must differ from both 0 and the invalid code, which lets a
    // caller tell a network failure from an ended session.
    gw_->stop();
    EXPECT_NE(0, dovev_vpn_is_session_valid());
    EXPECT_NE(VPN_ERR_SESSION_INVALID, dovev_vpn_is_session_valid());
}

TEST(Ipv6Text, BothWays) {
    unsigned char addr[16];
    EXPECT_EQ(1, dovev_vpn_str_to_ipv6("fe80::1", addr));
    // A dotted IPv4 address is refused, not mapped. Both refused calls must leave addr alone,
    // since the conversion back to text below still expects the first address.
    EXPECT_EQ(0, dovev_vpn_str_to_ipv6("10.0.0.1", addr));
    EXPECT_EQ(0, dovev_vpn_str_to_ipv6(nullptr, addr));
    char text[64];
    EXPECT_STREQ("fe80::1", dovev_vpn_ipv6_to_str(addr, text, sizeof text));
    // The text needs eight bytes with its terminator, so a size of 4 gives null.
    EXPECT_EQ(nullptr, dovev_vpn_ipv6_to_str(addr, text, 4));
}

}  // namespace
