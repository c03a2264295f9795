// The product's waiting session start against the test gateway's login pages,
// and its event callback: forwarding, the wait's ends and the zero-trust rule
// check of event 46.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "log_capture.h"
#include "product_fixture.h"
#include "vpn_aaa.h"
#include "vpn_errors.h"
#include "vpn_product.h"

namespace {

using namespace product_test;
using test_gateway::route;

// The name "pw" has to agree with the method in login_record() and with the login given to the
// application double in SetUp.
const lp::method kPassword = {"pw", 0, 0, "Password", "ldap", {}, {}};
using login_test::kSessionCookie;

// Without methods the page offers no way to log in, which the test of a silently ending login
// uses.
std::string login_script(bool with_methods = true) {
    lp::page p;
    if (with_methods) p.methods = {kPassword};
    return lp::script(p);
}

// The port is a parameter so that a test can also aim at one where nothing listens.
get_session_para login_record(uint16_t port) {
    get_session_para p;
    memset(&p, 0, sizeof p);
    snprintf(p.host, sizeof p.host, "127.0.0.1");
    p.port = port;
    snprintf(p.method, sizeof p.method, "pw");
    snprintf(p.username, sizeof p.username, "alice");
    snprintf(p.password, sizeof p.password, "pw1");
    p.ssl_protocol = 2;
    p.callback = app_double::callback;
    return p;
}

class ProductSession : public ProductGatewayTest {
protected:
    void SetUp() override {
        ProductGatewayTest::SetUp();
        app_.set_login("pw", "alice", "pw1");
    }
    // The gateway's login: the script, then the answer to the login POST.
    void serve_login(test_gateway::scripted_reply post_reply, bool with_methods = true) {
        sc_.routes.push_back(
            {"GET", "/prx/000/http/localhost/qz_login.js", lp::ok(login_script(with_methods))});
        sc_.routes.push_back({"POST", "/prx/000/http/localhost/login", std::move(post_reply)});
        serve(false);
    }
    // Both buffers are filled with 'x' first, so an empty string afterwards proves that the call
    // itself wrote the terminator.
    int get_session(const get_session_para& p) {
        memset(session_, 'x', sizeof session_);
        memset(return_value_, 'x', sizeof return_value_);
        return tervox_get_session(session_, sizeof session_, return_value_, sizeof return_value_, p);
    }
    char session_[128];
    char return_value_[64];
};

// The test follows one login from the POST to the two returned values. The return value comes back
// without the "; path=/" that the gateway sent with it.
TEST_F(ProductSession, ALoginHandsBackTheCookieAndTheReturnValue) {
    serve_login(login_test::welcome({"qz_return=rv-7; path=/"}));
    tervox_test::log_capture log;
    tervox_test::stdout_capture out;
    EXPECT_EQ(0, get_session(login_record(gw_->tcp_port())));
    EXPECT_EQ("\nvpn callback: connected\n\n", out.stop());
    // The return value, the session cookie and the password must not appear in any log line of the
    // login.
    for (const auto& l : log.lines()) {
        EXPECT_EQ(std::string::npos, l.message.find("rv-7")) << l.message;
        EXPECT_EQ(std::string::npos, l.message.find("c0ffee")) << l.message;
        EXPECT_EQ(std::string::npos, l.message.find("pw1")) << l.message;
    }
    EXPECT_EQ(kSessionCookie, session_);
    EXPECT_STREQ("qz_return=rv-7", return_value_);
    EXPECT_EQ(1u, app_.events(VPN_CB_LOGIN).size()) << "the login event reaches the application";
    // The wait ends at the connect event, which then goes on to the application.
    ASSERT_TRUE(wait_until([] { return vpn_session_active() == 0; }));
    // The waiting call may return before the application has seen the connect event, so the events
    // are read only after the session has gone inactive.
    EXPECT_EQ(1u, app_.events(VPN_CB_CONNECTED).size());
    EXPECT_TRUE(app_.events(VPN_CB_DISCONNECTED).empty()) << "only the first results are forwarded";
    for (const auto& c : gw_->log().connections)
        for (const std::string& r : c.requests)
            EXPECT_EQ(std::string::npos, r.find("/logout")) << "the gateway session stays";
}

// The cookie has 314 characters and the buffer 128 bytes, so the first 127 characters and the
// terminator are expected.
TEST_F(ProductSession, ALongCookieIsCutToTheBuffer) {
    std::string cookie = "QZsession=" + std::string(300, 'c') + "+d_1";
    serve_login(lp::found("/prx/000/http/localhost/welcome", {cookie + "; path=/"}));
    EXPECT_EQ(0, get_session(login_record(gw_->tcp_port())));
    EXPECT_EQ(cookie.substr(0, sizeof session_ - 1), session_);
}

TEST_F(ProductSession, ARefusedConnectReturnsItsFailureAndNoStaleCookie) {
    serve();
    // Values of an earlier session are planted in the globals, and a failed call must hand out
    // neither of them.
    snprintf(g_session, sizeof g_session, "QZsession=stale+s_1");
    snprintf(g_return_value, sizeof g_return_value, "qz_return=stale");
    int rc = get_session(login_record(tervox_test::free_port(false)));
    ASSERT_TRUE(wait_until([] { return vpn_session_active() == 0; }));
    std::vector<event_seen> failed = app_.events(VPN_CB_CONN_FAILED);
    ASSERT_EQ(1u, failed.size());
    EXPECT_NE(0, rc);
    // The caller gets the same code as the application's event, so the two reports cannot
    // disagree.
    EXPECT_EQ(failed[0].error, rc) << "the connect failure's code";
    EXPECT_STREQ("", session_);
    EXPECT_STREQ("", return_value_);
}

TEST_F(ProductSession, ASessionThatEndsWithoutAResultEndsTheWait) {
    // A failure page without methods: the login ends silently, without event 2 or 3.
    serve_login(lp::ok(login_script(false)));
    // No connect result arrives to end the wait, so the end of the session has to do it, with 850
    // as the result.
    EXPECT_EQ(850, get_session(login_record(gw_->tcp_port())));
    EXPECT_TRUE(app_.events(VPN_CB_CONN_FAILED).empty());
    EXPECT_TRUE(app_.events(VPN_CB_CONNECTED).empty());
    EXPECT_STREQ("", session_);
}

// The first call runs on its own thread and is held inside the login event. The second call is
// made meanwhile and refused, and then the first is released and must still finish normally.
TEST_F(ProductSession, ASecondCallWhileOneWaitsGets25) {
    serve_login(login_test::welcome());
    std::promise<void> at_login;
    std::promise<void> go_on;
    std::shared_future<void> released = go_on.get_future().share();
    std::atomic<bool> held{false};
    app_.on_event = [&](int code, int, void*, int, void*, int*) {
        // The exchange lets just the first login event block. A repeated one would call set_value
        // on the same promise again, which throws.
        if (code == VPN_CB_LOGIN && !held.exchange(true)) {
            at_login.set_value();
            released.wait();
        }
        return app_double::kDefault;
    };
    get_session_para p = login_record(gw_->tcp_port());
    auto first = std::async(std::launch::async, [&] {
        char session[128] = {0};
        char rv[64] = {0};
        int rc = tervox_get_session(session, sizeof session, rv, sizeof rv, p);
        return std::make_pair(rc, std::string(session));
    });
    // This makes sure that the first call is already waiting, so the second one cannot overtake
    // it.
    at_login.get_future().wait();
    char other[16];
    memset(other, 'x', sizeof other);
    // The checks up to the release must not leave the test early. The future from std::async waits
    // for its thread when destroyed, and that thread waits for go_on, so an early return would
    // hang.
    EXPECT_EQ(VPN_ERR_RUNNING, tervox_get_session(other, sizeof other, nullptr, 0, p));
    EXPECT_EQ('x', other[0]) << "the second call touches nothing";
    go_on.set_value();
    EXPECT_EQ(std::make_pair(0, kSessionCookie), first.get());
}

TEST_F(ProductSession, TheCallbackForwardsOnlyWhatTheApplicationHandles) {
    // The callback is called directly here, without a session, so the application double must be
    // set by hand.
    g_sdk_cb = app_double::callback;
    auth_input out;
    int out_len = sizeof out;
    for (int code : std::vector<int>{VPN_CB_LOGIN, VPN_CB_CHALLENGE, VPN_CB_SMS, VPN_CB_CONNECTING,
                     VPN_CB_DISCONNECTED, VPN_CB_CONFIG_REQUEST, 77})
        EXPECT_EQ(0, l3vpn_sdk_callback(code, 5, nullptr, 0, &out, &out_len));
    // Of the seven codes sent, three are forwarded, in the order they came. The others still
    // return 0.
    EXPECT_EQ((std::vector<int>{VPN_CB_LOGIN, VPN_CB_CHALLENGE, VPN_CB_SMS}), app_.codes());
    EXPECT_EQ(5, app_.events(VPN_CB_SMS)[0].error);
    // Outside a waiting call the connect results only forward.
    EXPECT_EQ(0, l3vpn_sdk_callback(VPN_CB_CONN_FAILED, 16, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(1u, app_.events(VPN_CB_CONN_FAILED).size());
    // With no application callback an event is dropped and still answered with 0. The count of
    // login events staying at 1 shows that the double was not called.
    g_sdk_cb = nullptr;
    EXPECT_EQ(0, l3vpn_sdk_callback(VPN_CB_LOGIN, 0, nullptr, 0, &out, &out_len));
    EXPECT_EQ(1u, app_.events(VPN_CB_LOGIN).size());
}

TEST_F(ProductSession, TheZeroTrustRuleReplacesTheRuleFileAndHandsBackTheResult) {
    std::string csrule = tervox_test::state_dir() + "/csrule";
    // The old file has 26 characters and the new rule 14, so writing over it without truncating
    // would leave a tail of 12.
    tervox_test::write_file(csrule, "{\"older\":1,\"and\":\"longer\"}");
    tervox_test::write_file(tervox_test::state_dir() + "/csresult",
                            "mac=AA-BB&end=1\nsecond line\n");
    snprintf(g_zt_info.rule, sizeof g_zt_info.rule, "{\"checkmac\":1}");
    tervox_test::log_capture log;
    EXPECT_EQ(0, l3vpn_sdk_callback(VPN_CB_ZERO_TRUST_RULE, 0, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ("{\"checkmac\":1}", tervox_test::read_file(csrule));
    EXPECT_STREQ("{\"checkmac\":1}", g_chRule);
    EXPECT_TRUE(log.has(VPN_LOG_INFO, "zero_trust_check start.\n"));
    // The first line is 15 characters long. What follows it directly is left open here, while the
    // next check makes sure that the second line was not taken over.
    EXPECT_EQ("mac=AA-BB&end=1", std::string(g_zt_result.check).substr(0, 15));
    EXPECT_EQ(std::string::npos, std::string(g_zt_result.check).find("second"));

    // The next rule is shorter: nothing of the older one is left anywhere.
    snprintf(g_zt_info.rule, sizeof g_zt_info.rule, "{}");
    EXPECT_EQ(0, l3vpn_sdk_callback(VPN_CB_ZERO_TRUST_RULE, 0, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ("{}", tervox_test::read_file(csrule));
    // Four bytes are compared, since a string comparison would stop at the first zero. Bytes three
    // and four held "ch" from the older rule and must now be zero.
    EXPECT_EQ(std::string("{}\0\0", 4), std::string(g_chRule, 4));

    // A rule that fills the whole buffer stays terminated.
    std::string big(65536, 'r');
    snprintf(g_zt_info.rule, sizeof g_zt_info.rule, "%s", big.c_str());
    EXPECT_EQ(0, l3vpn_sdk_callback(VPN_CB_ZERO_TRUST_RULE, 0, nullptr, 0, nullptr, nullptr));
    // One place of the 65,536 goes to the terminator, so 65,535 characters are left.
    EXPECT_EQ(65535u, strlen(g_chRule));
}

}  // namespace
