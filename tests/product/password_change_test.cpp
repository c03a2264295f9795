// The password change on a copy of the logged-in session, past its first
// request: the page of the method, then the login's password-change step with
// the application's new password.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "log_capture.h"
#include "product_fixture.h"
#include "vpn_aaa.h"
#include "vpn_errors.h"
#include "vpn_product.h"

namespace {

using namespace product_test;

// The application gives the new password at the password-change event.
int new_password(int code, int, void*, int, void* out, int* out_len) {
    // The password is written straight into the caller's buffer through a cast, so the buffer must
    // hold a whole auth_input first. Every other event leaves the output untouched and just
    // returns 0.
    if (code == VPN_CB_CHANGE_PASSWORD && out != nullptr && out_len != nullptr &&
        *out_len >= static_cast<int>(sizeof(auth_input)))
        snprintf(static_cast<auth_input*>(out)->password, sizeof(auth_input::password),
                 "n3w pass");
    return 0;
}

// The handler is in place before the session starts, and each test then begins with a running
// gateway, a filled current_session and a knock's value in spa_.
class PasswordChange : public ProductGatewayTest {
protected:
    void SetUp() override {
        ProductGatewayTest::SetUp();
        app_.on_event = new_password;
        serve_logged_in();
    }
    // The tests compare whole requests byte for byte, so the order here matters: the SPA session
    // value stands before the gateway's cookie. It is usable only after SetUp has filled spa_.
    std::string cookie_line() const {
        return "Cookie: QZStandalone=true;SPA-Session=" + spa_ + ";" + kCookie + "\r\n";
    }
};

// Type 1 needs no server name, and "ignored" must not show up in the request. The page and the new
// password share one path, so two requests are expected there, the GET first and the POST second.
TEST_F(PasswordChange, LocalDatabasePostsTheNewPassword) {
    tervox_test::log_capture log;
    // The gateway went straight to the welcome page after the change.
    EXPECT_EQ(144, dovev_vpn_change_password(1, "ignored"));
    auto pages = pages_.requests(cp::kPasschangePath);
    ASSERT_EQ(2u, pages.size());
    EXPECT_EQ("GET /prx/000/http/localhost/passchange HTTP/1.1\r\nHost: " + host_port() + "\r\n" +
                  cookie_line() + "\r\n",
              pages[0]);
    EXPECT_EQ("POST", pages[1].substr(0, 4));
    EXPECT_EQ("n3w pass", lp::form_field(pages[1], "new_pass"));
    EXPECT_EQ("n3w pass", lp::form_field(pages[1], "confirm"));
    EXPECT_EQ(1u, pages_.requests(cp::kPasschangeScriptPath).size());
    EXPECT_EQ(1u, app_.events(VPN_CB_CHANGE_PASSWORD).size());
    // The log line gives lengths in place of the values: 28 for the hex digits of the knock, and
    // 22 for kCookie.
    EXPECT_TRUE(log.has(VPN_LOG_INFO,
                        "get url of change mima start, GET /prx/000/http/localhost/passchange, "
                        "spa_sess_len:28, cookie_len:" + std::to_string(kCookie.size()) + "\n"));
    EXPECT_TRUE(log.has(VPN_LOG_INFO, "dovev_vpn_change_password: auth type:1(0:LDAP, 1:LOCALDB, "
                                      "9:SMX), ret:144\n"));
}

// Type 0 puts the server name in the query, percent-encoded: the space in "srv 1/a" becomes %20
// and the slash %2F.
TEST_F(PasswordChange, LdapFetchesItsPageFirst) {
    EXPECT_EQ(144, dovev_vpn_change_password(0, "srv 1/a"));
    auto ldap = pages_.requests(cp::kLdapPasschangePath);
    ASSERT_EQ(2u, ldap.size()) << "the page, then the new password";
    EXPECT_EQ("GET /prx/000/http/localhost/ldappasschange?server=srv%201%2Fa HTTP/1.1\r\nHost: " +
                  host_port() + "\r\n" + cookie_line() + "\r\n",
              ldap[0]);
    EXPECT_EQ("n3w pass", lp::form_field(ldap[1], "new_pass"));
    // One request means that the common page was still fetched, while the POST went to the LDAP
    // path.
    EXPECT_EQ(1u, pages_.requests(cp::kPasschangePath).size());
}

// A redirect to the login page in place of the LDAP page ends the change with 1, before the common
// page is fetched and before the application is asked for a password.
TEST_F(PasswordChange, LdapStopsWhenItsPageIsRefused) {
    pages_.set_replies("GET", cp::kLdapPasschangePath,
                       {lp::found("/prx/000/http/localhost/login")});
    EXPECT_EQ(1, dovev_vpn_change_password(0, "srv"));
    EXPECT_TRUE(pages_.requests(cp::kPasschangePath).empty());
    EXPECT_TRUE(app_.events(VPN_CB_CHANGE_PASSWORD).empty());
}

// 513 characters is one more than the limit, and the refusal has to come before the LDAP page is
// requested.
TEST_F(PasswordChange, AServerNameOver512CharactersIsRefused) {
    EXPECT_EQ(1, dovev_vpn_change_password(0, std::string(513, 's').c_str()));
    EXPECT_TRUE(pages_.requests(cp::kLdapPasschangePath).empty());
}

// Type 9 takes its server name the same encoded way. The result of the call is left unchecked,
// since the test is about the first request alone.
TEST_F(PasswordChange, MatrixNamesItsServer) {
    pages_.set_replies("GET", cp::kSmxPath, {lp::found("/prx/000/http/localhost/welcome")});
    dovev_vpn_change_password(9, "grid a");
    auto seen = pages_.requests(cp::kSmxPath);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ("GET /prx/000/http/localhost/smx?server=grid%20a HTTP/1.1\r\nHost: " + host_port() +
                  "\r\n" + cookie_line() + "\r\n",
              seen[0]);
}

TEST_F(PasswordChange, TheReplyReachesTheLogMasked) {
    pages_.set_replies("GET", cp::kPasschangePath,
                       {lp::ok("var a = 1;\n", {"Set-Cookie: QZsession=topsecret+x_1; path=/"})});
    tervox_test::log_capture log;
    dovev_vpn_change_password(1, "");
    // Without this flag the loop would also pass if the reply were not logged at all. The rfind
    // from position 0 is a prefix test.
    bool seen = false;
    for (const auto& l : log.lines()) {
        EXPECT_EQ(std::string::npos, l.message.find("topsecret")) << l.message;
        seen = seen || l.message.rfind("dovev_vpn_change_password: resp: ", 0) == 0;
    }
    EXPECT_TRUE(seen);
}

TEST_F(PasswordChange, WithoutASession) {
    // SetUp has filled this global, so it must be zeroed to get the state before a login while the
    // gateway keeps running.
    memset(&current_session, 0, sizeof current_session);
    EXPECT_EQ(VPN_ERR_SESSION_INVALID, dovev_vpn_change_password(1, ""));
}

}  // namespace
