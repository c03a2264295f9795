// What the private-connection suites share: a logged-in session (the
// session thread's copy in current_session) aimed at the test gateway.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "login_fixture.h"
#include "test_gateway/portal_pages.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_vsite.h"

namespace vsite_test {

namespace lp = test_gateway::login;
namespace pp = test_gateway::portal;

inline const std::string kCookie = "QZsession=vs1+abc_9";

class VsiteTest : public login_test::LoginGatewayTest {
  protected:
    // current_session as the session thread leaves it after a login.
    void log_in(const std::string& cookie = kCookie) {
        auto s = test_gateway::session_for(gw_->tcp_port());
        memcpy(&current_session, s.get(), sizeof current_session);
        current_session.sock = -1;
        snprintf(current_session.cookie, sizeof current_session.cookie, "%s", cookie.c_str());
    }
    std::string cookie_line() const {
        return "Cookie: " + kCookie + ";QZStandalone=true;SPA-Session=\r\n";
    }
    vsite_handle* open() {
        vsite_handle* h = nullptr;
        EXPECT_EQ(0, dovev_vpn_vsite_connect(&h));
        return h;
    }
};

}  // namespace vsite_test
