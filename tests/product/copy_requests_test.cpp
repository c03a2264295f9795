// The two lists read on a copy of the logged-in session, byte for byte: the
// hardware-id device list and the login methods of the login script.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>

#include "product_fixture.h"
#include "vpn_errors.h"

namespace {

using namespace product_test;

// Adds nothing to the base fixture: a test here calls serve and log_in itself, so that replies can
// be scripted first and the first test can run with no session.
class CopyRequests : public ProductGatewayTest {};

TEST_F(CopyRequests, WithoutALoggedInSession) {
    char buf[64];
    auto methods = std::make_unique<aaa_info>();
    EXPECT_EQ(VPN_ERR_SESSION_INVALID, dovev_vpn_get_hwid_list(buf, sizeof buf));
    EXPECT_EQ(VPN_ERR_SESSION_INVALID, dovev_vpn_get_auth_info(methods.get()));
    // There is still no session here, so this result shows that the null argument is checked
    // before the session.
    EXPECT_EQ(VPN_ERR_PARAMETER, dovev_vpn_get_auth_info(nullptr));
}

TEST_F(CopyRequests, TheDeviceListByteForByte) {
    pages_.set_replies("GET", cp::kHwidListPath, {cp::page("{\"devices\":[\"d1\"]}")});
    serve();
    log_in();
    std::string spa = knock();
    ASSERT_EQ(28u, spa.size());
    int sock_before = current_session.sock;
    char buf[512];
    // The filler makes a missing terminating zero show up in the string comparison below.
    memset(buf, 'x', sizeof buf);
    ASSERT_EQ(0, dovev_vpn_get_hwid_list(buf, sizeof buf));
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length: 18\r\n\r\n{\"devices\":[\"d1\"]}", std::string(buf));
    auto seen = pages_.requests(cp::kHwidListPath);
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ("GET /prx/000/http/localhost/hwid_device_list HTTP/1.1\r\nHost: " + host_port() +
                  "\r\nCookie: QZStandalone=true;SPA-Session=" + spa + ";" + kCookie + "\r\n\r\n",
              seen[0]);
    EXPECT_EQ(sock_before, current_session.sock) << "the logged-in session is not touched";

    // With the client-security session, and cut to a small buffer.
    ASSERT_EQ(0, dovev_vpn_set_value(1, "CS-9"));
    char small[10];
    // Ten bytes take nine characters of the reply and the terminating zero. The call still returns
    // 0, so the result does not tell a cut reply from a whole one.
    ASSERT_EQ(0, dovev_vpn_get_hwid_list(small, sizeof small));
    EXPECT_STREQ("HTTP/1.1 ", small);
    // Recorded requests accumulate, so the second call's request is at index 1.
    seen = pages_.requests(cp::kHwidListPath);
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ("GET /prx/000/http/localhost/hwid_device_list HTTP/1.1\r\nHost: " + host_port() +
                  "\r\nCookie: QZStandalone=true;SPA-Session=" + spa + ";" + kCookie +
                  ";NSCOOKIE%3Blocalhost%3B%2F%3BQZ_CLIENTSEC=CS-9%3B%3B; QZsession=0\r\n\r\n",
              seen[1]);
    EXPECT_EQ(VPN_ERR_GENERIC, dovev_vpn_get_hwid_list(nullptr, 10));
}

TEST_F(CopyRequests, TheLoginMethodsByteForByte) {
    lp::page page;
    // Two methods that differ in each checked field, so an entry read from the wrong place would
    // show.
    page.methods = {{"pw", 0, 0, "Password", "ldap", {}, {}}, {"otp", 2, 0, "Token", "radius", {}, {}}};
    pages_.set_replies("GET", cp::kLoginScriptPath, {lp::ok(lp::script(page))});
    serve();
    log_in();
    std::string spa = knock();
    auto methods = std::make_unique<aaa_info>();
    ASSERT_EQ(0, dovev_vpn_get_auth_info(methods.get()));
    EXPECT_EQ(2, int{methods->method_num});
    EXPECT_STREQ("pw", methods->methods[0].name);
    EXPECT_STREQ("radius", methods->methods[1].authserver);
    EXPECT_EQ(2u, uint32_t{methods->methods[1].authtype});
    EXPECT_EQ(2u, uint32_t{methods->server_type});
    auto seen = pages_.requests(cp::kLoginScriptPath);
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ("GET /prx/000/http/localhost/qz_login.js HTTP/1.1\r\nHost: " + host_port() +
                  "\r\nCookie: " + kCookie + ";QZStandalone=true;SPA-Session=" + spa + "\r\n\r\n",
              seen[0]);
}

// A certificate error page and a plain HTTP failure give different codes: 70 for error 904 and 1
// for status 500.
TEST_F(CopyRequests, TheLoginMethodsFail) {
    serve();
    log_in();
    auto methods = std::make_unique<aaa_info>();
    struct {
        const char* name;
        test_gateway::scripted_reply reply;
        int want;
    } cases[] = {
        {"a client-certificate error page", lp::cert_error(904), 70},
        {"not 200", cp::page(""), 1},
    };
    // page() supplies the reply's structure and just its bytes are replaced, here with a 500
    // status and an empty body.
    cases[1].reply.pieces[0].bytes = "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n";
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        pages_.set_replies("GET", cp::kLoginScriptPath, {c.reply});
        EXPECT_EQ(c.want, dovev_vpn_get_auth_info(methods.get()));
    }
    // Stopping comes last because the cases above need a live gateway.
    gw_->stop();
    EXPECT_NE(0, dovev_vpn_get_auth_info(methods.get())) << "the gateway is gone";
}

}  // namespace
