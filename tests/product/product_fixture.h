// What the product-interface suites share: the login suites' application
// double behind the session's callback, and a test gateway with a session table, the pages of
// the client interface and an SPA responder, with a logged-in session taken
// from a start that needs no login.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dovev_vpn.h"
#include "login_fixture.h"
#include "session_test_support.h"
#include "test_gateway/client_pages.h"
#include "test_gateway/gateway.h"
#include "test_gateway/login_pages.h"
#include "test_gateway/session_table.h"
#include "test_util.h"
#include "vpn_globals.h"
#include "vpn_session_engine.h"
#include "vpn_spa.h"

namespace product_test {

namespace lp = test_gateway::login;
namespace cp = test_gateway::client;

using login_test::app_double;
using login_test::event_seen;

// The gateway's session cookie, in the form the client recognises.
inline const std::string kCookie = "QZsession=feed+face_42";
// A daemon session that only authenticates: marked ClientHello, no logout.
inline constexpr uint32_t kLoggedInFlags = 0x185000;

using session_test::wait_until;

class ProductGatewayTest : public ::testing::Test {
protected:
    void SetUp() override {
        sc_.pki = test_gateway::make_pki(tervox_test::root() + "/pki");
        sc_.read_timeout_s = 0;
        sc_.spa.enabled = true;
        sc_.spa.secret = "spa-secret";
        sc_.spa.password = "spa-pass";
        table_.add(kCookie);
        session_test::forget_knocks();
    }
    void TearDown() override {
        dovev_vpn_stop2(VPN_FLAG_KEEP_SESSION);
        if (gw_) gw_->stop();
        memset(&current_session, 0, sizeof current_session);
    }

    // Starts the gateway: the routes given so far, then the pages of the
    // client interface; behind the session table unless a login must pass.
    void serve(bool with_table = true) {
        if (with_table) table_.attach(sc_);
        pages_.attach(sc_);
        gw_ = std::make_unique<test_gateway::gateway>(sc_);
        ASSERT_TRUE(gw_->start());
    }

    // A knock, so requests carry an SPA session; its 28 hex digits.
    std::string knock() {
        char devid[256] = {0};
        dovev_vpn_get_devid(devid, 255);
        EXPECT_GT(dovev_vpn_start_spa("alice", "spa-pass", devid, gw_->spa_port(), gw_->tcp_port(),
                                      "127.0.0.1", "127.0.0.1", "spa-secret", 1, 1),
                  9);
        dovev_set_host_info(const_cast<char*>("127.0.0.1"), gw_->tcp_port());
        char value[64] = {0};
        dovev_get_spa_sess(value, sizeof value);
        return value;
    }

    // The logged-in session: a start on the gateway's cookie that needs no
    // login and keeps the gateway's session, with the application double as
    // its callback. It ends after the connect event and leaves current_session.
    void log_in(const std::string& cookie = kCookie) {
        vpn_start_param p;
        memset(&p, 0, sizeof p);
        snprintf(p.host, sizeof p.host, "127.0.0.1");
        p.port = gw_->tcp_port();
        snprintf(p.cookie, sizeof p.cookie, "%s", cookie.c_str());
        p.flags = kLoggedInFlags;
        p.callback = app_double::callback;
        ASSERT_EQ(0, dovev_vpn_start2(p));
        ASSERT_TRUE(wait_until([] { return vpn_session_active() == 0; }));
        ASSERT_STREQ("127.0.0.1", current_session.host);
        ASSERT_EQ(cookie, current_session.cookie);
    }

    // The usual start of a suite: the gateway, the logged-in session and a
    // knock, whose SPA session value goes to spa_.
    void serve_logged_in() {
        serve();
        log_in();
        spa_ = knock();
    }

    std::string host_port() const { return "127.0.0.1:" + std::to_string(gw_->tcp_port()); }

    test_gateway::scenario sc_;
    test_gateway::session_table table_;
    cp::client_pages pages_;
    std::unique_ptr<test_gateway::gateway> gw_;
    app_double app_;
    std::string spa_;
};

}  // namespace product_test
