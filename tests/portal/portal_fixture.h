// What the portal suites share: a logged-in session record on the test
// gateway with a known SPA session, and readers of the events it raised.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "login_fixture.h"
#include "test_gateway/portal_pages.h"
#include "vpn_errors.h"
#include "vpn_spa.h"

namespace portal_test {

namespace lp = test_gateway::login;
namespace pp = test_gateway::portal;

inline const std::string kCookie = "QZsession=8f3e21+c0ffee_42";
// The SPA-Session text of the session fixed_spa() stores.
inline const std::string kSpa = "0102112233440000000055667788";

class PortalTest : public login_test::LoginGatewayTest {
  protected:
    void TearDown() override {
        dovev_clear_spa_info();
        LoginGatewayTest::TearDown();
    }

    // A logged-in record: cookie, user, roles, on a connection to the gateway.
    vpn_session* logged_in(bool global = false) {
        vpn_session* s = global ? connected_global() : connected();
        snprintf(s->cookie, sizeof s->cookie, "%s", kCookie.c_str());
        snprintf(s->user, sizeof s->user, "al ice");
        snprintf(s->role_data, sizeof s->role_data, "r1,r2");
        s->ad_pass_index = -1;
        return s;
    }

    void fixed_spa() {
        set_spa_session("127.0.0.1", gw_->tcp_port(), 1, 0x0102, 0x11223344, 0x55667788ull, "k");
        dovev_set_host_info("127.0.0.1", gw_->tcp_port());
    }

    std::string cookie_line() const {
        return "Cookie: " + kCookie + ";QZStandalone=true;SPA-Session=" + kSpa + "\r\n";
    }
};

}  // namespace portal_test
