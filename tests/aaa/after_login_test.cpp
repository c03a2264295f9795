// After login: the session's cookie fields out of the welcome reply, the
// session id and navigation cookie, the upgrade and SPA markers, the logout
// and the client-verification requests, against the test gateway.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "login_fixture.h"

namespace {

using namespace login_test;

const std::string kLocal = "/prx/000/http/localhost/";

std::string nav_cookie(const std::string& id) {
    return "QZ_nav1=1%3dopen%262%3dbuttons%263%3dright%264%3dclosed%265%3d" + id + "%26eoc";
}

std::string welcome_reply(const std::vector<std::string>& cookies,
                          const std::string& extra_headers = "") {
    std::string reply = "HTTP/1.1 302 Found\r\nLocation: /prx/000/http/localhost/welcome\r\n";
    for (const std::string& c : cookies)
        reply += "Set-Cookie: " + c + "; path=/\r\n";
    return reply + extra_headers + "Content-Length: 0\r\n\r\n";
}

class AfterLogin : public ::testing::Test {
  protected:
    void SetUp() override {
        sess_ = std::make_unique<vpn_session>();
        memset(sess_.get(), 0, sizeof *sess_);
        memset(&ctx_, 0, sizeof ctx_);
        memset(&method_, 0, sizeof method_);
    }
    void read(const std::string& reply) {
        ctx_.response = strdup(reply.c_str());
        do_after_session_create(sess_.get(), &ctx_);
        free(ctx_.response);
        ctx_.response = nullptr;
    }
    std::unique_ptr<vpn_session> sess_;
    login_ctx ctx_;
    aaa_method method_;
};

TEST_F(AfterLogin, CookieFieldsOfTheWelcomeReply) {
    read(welcome_reply({kSessionCookie, "qz_return=R1", "role_names=ops,dev",
                        "acs_mode=Office%20LAN", "acs_desc=Full%2Faccess", "qz_dept=R%26D",
                        "qz_headship=Lead", "qz_credivice=A%20B", "qz_perinfo=p%3D1",
                        "chgpassmsg=expires%20soon", "username=alice",
                        nav_cookie(std::string(15, 's'))}));
    EXPECT_EQ(std::string(sess_->cookie), kSessionCookie);
    EXPECT_STREQ(sess_->return_value, "qz_return=R1");
    EXPECT_STREQ(sess_->role_data, "ops,dev");
    EXPECT_STREQ(sess_->acs_mode, "Office LAN");
    EXPECT_STREQ(sess_->acs_desc, "Full/access");
    EXPECT_STREQ(sess_->dept, "R&D");
    EXPECT_STREQ(sess_->headship, "Lead");
    EXPECT_STREQ(sess_->credivice, "A%20B");  // kept as sent
    EXPECT_STREQ(sess_->perinfo, "p=1");
    EXPECT_STREQ(sess_->chgpassmsg, "expires soon");
    EXPECT_STREQ(sess_->user, "alice");
    EXPECT_EQ(std::string(sess_->session_id), std::string(15, 's'));
    // An id of 15 characters is kept but is too long for the navigation cookie.
    EXPECT_STREQ(sess_->nav_cookie, "");

    // A 20-character id is refused; the earlier one stays.
    read(welcome_reply({nav_cookie(std::string(20, 't'))}));
    EXPECT_EQ(std::string(sess_->session_id), std::string(15, 's'));

    read(welcome_reply({nav_cookie("S1"), "username=bob"}));
    EXPECT_STREQ(sess_->session_id, "S1");
    EXPECT_STREQ(sess_->nav_cookie,
                 "QZ_nav1=1%3dopen%262%3dbuttons%263%3dright%264%3dclosed%265%3dS1%26eoc;");
    EXPECT_STREQ(sess_->user, "bob");           // the cookie's user replaces the session's
    EXPECT_STREQ(sess_->role_data, "ops,dev");  // missing cookies leave the fields
}

TEST_F(AfterLogin, NothingIsReadOnThePasswordChangeCopy) {
    sess_->flags = VPN_FLAG_NO_AFTER_SESSION;
    read(welcome_reply({kSessionCookie}));
    EXPECT_STREQ(sess_->cookie, "");
    do_after_session_create(sess_.get(), &ctx_);  // no reply at all
}

TEST_F(AfterLogin, UpgradeAndSpaMarkers) {
    read(welcome_reply({}, "ROLE_CLIENT_UPGRADE:TRUE\r\n"));
    EXPECT_EQ(sess_->client_update_oem_on, 143u);
    SetUp();
    sess_->client_update_oem_on = 95;
    read(welcome_reply({}, "ROLE_CLIENT_UPGRADE: TRUE\r\n"));
    EXPECT_EQ(sess_->client_update_oem_on, 95u);

    const struct {
        uint32_t authtype, httptype;
        uint8_t sync;
    } cases[] = {{0, 0, 1}, {1, 0, 1},  {2, 0, 1},  {4, 0, 1},
                 {3, 0, 0}, {10, 0, 1}, {10, 5, 0}, {13, 0, 0}};
    for (const auto& c : cases) {
        SetUp();
        method_.authtype = c.authtype;
        method_.httptype = c.httptype;
        ctx_.chosen_method = &method_;
        read(welcome_reply({}, "SPA_SYNC_PASS: TRUE\r\n"));
        EXPECT_EQ(sess_->spa_sync_pass_on, c.sync) << c.authtype << "/" << c.httptype;
    }
    SetUp();
    read(welcome_reply({}, "SPA_SYNC_PASS:TRUE\r\n"));  // no chosen method
    EXPECT_EQ(sess_->spa_sync_pass_on, 0);
}

TEST_F(AfterLogin, PasswordIndexOfTheDirectoryStep) {
    const struct {
        uint32_t type;
        std::vector<uint32_t> steps;
        int index;
    } cases[] = {{0, {}, 0},   {1, {}, 0},      {0, {3}, 0},    {1, {0}, 1},
                 {1, {3}, -1}, {1, {0, 3}, -1}, {1, {3, 0}, 2}, {1, {0, 0}, 2}};
    for (const auto& c : cases) {
        memset(&method_, 0, sizeof method_);
        method_.authtype = c.type;
        for (uint32_t t : c.steps)
            method_.steps[method_.step_count++].authtype = t;
        set_ad_pass_index(sess_.get(), &method_);
        EXPECT_EQ(sess_->ad_pass_index, c.index);
    }
    set_ad_pass_index(sess_.get(), nullptr);
    EXPECT_EQ(sess_->ad_pass_index, -1);
}

TEST_F(AfterLogin, SecondWelcomeCheck) {
    EXPECT_EQ(do_after_login(sess_.get(), &method_, "HTTP/1.1 200 OK\r\n\r\n"), 37);
    EXPECT_EQ(do_after_login(sess_.get(), &method_, "HTTP/1.1 302 Found\r\n\r\n"), 20);
    EXPECT_EQ(
        do_after_login(sess_.get(), &method_,
                       "HTTP/1.1 302 Found\r\nLocation: /prx/000/http/localhost/login\r\n\r\n"),
        37);
    std::string reply =
        welcome_reply({kSessionCookie, "role_names=r", "username=u", nav_cookie("AB")});
    EXPECT_EQ(do_after_login(sess_.get(), &method_, reply.c_str()), 0);
    EXPECT_EQ(std::string(sess_->cookie), kSessionCookie);
    EXPECT_STREQ(sess_->role_data, "r");
    EXPECT_STREQ(sess_->user, "u");
    EXPECT_STREQ(sess_->session_id, "AB");
    EXPECT_EQ(sess_->ad_pass_index, 0);
}

TEST_F(AfterLogin, PostLoginEvents) {
    app_double app;
    sess_->callback = app_double::callback;
    sandbox_info box;
    memset(&box, 0, sizeof box);
    box.sandbox_enable = 1;
    do_sandbox_check(sess_.get(), &box);
    do_spa_sync_pass_check(sess_.get());
    EXPECT_EQ(do_client_update_check(sess_.get(), 143), 0);
    EXPECT_EQ(do_client_update_check(sess_.get(), 0x100 + 95), 0);
    EXPECT_EQ(do_client_update_check(sess_.get(), 7), 0);
    EXPECT_EQ(app.codes(), (std::vector<int>{VPN_CB_SANDBOX, VPN_CB_SPA_SYNC,
                                             VPN_CB_CLIENT_UPDATE_143, VPN_CB_CLIENT_UPDATE}));
    EXPECT_EQ(app.events(VPN_CB_SANDBOX)[0].in_len, 260);
}

class GatewayAfterLogin : public LoginGatewayTest {};

TEST_F(GatewayAfterLogin, LogoutOnItsOwnConnectionTwiceForHvl) {
    serve({{"GET", kLocal + "logout", lp::ok("bye")}});
    vpn_session* s = connected();
    vpn_conn_release(s);
    s->sock = -1;
    snprintf(s->cookie, sizeof s->cookie, "%s", kSessionCookie.c_str());
    s->server_type = 1;
    EXPECT_EQ(logout_vpn_server(s), 0);
    std::string want = "GET /prx/000/http/localhost/logout HTTP/1.1\r\nHost: " + host_port() +
                       "\r\nCookie: QZStandalone=true;SPA-Session=;" + kSessionCookie +
                       "\r\nappid: QRTVPN\r\n\r\n";
    auto log = gw_->log();
    ASSERT_EQ(log.connections.size(), 2u);
    EXPECT_EQ(log.connections[1].requests, (std::vector<std::string>{want, want}));

    // An XQ gateway gets it once; the domain names the host when set.
    vpn_conn_release(s);
    s->server_type = 2;
    snprintf(s->domain, sizeof s->domain, "vpn.example");
    EXPECT_EQ(logout_vpn_server(s), 0);
    log = gw_->log();
    ASSERT_EQ(log.connections.size(), 3u);
    ASSERT_EQ(log.connections[2].requests.size(), 1u);
    EXPECT_EQ(lp::header(log.connections[2].requests[0], "Host"),
              "vpn.example:" + std::to_string(gw_->tcp_port()));
}

TEST_F(GatewayAfterLogin, LogoutThatCannotConnect) {
    serve({});
    auto s = test_gateway::session_for(gw_->tcp_port());
    gw_->stop();  // nothing listens on the port any more
    int rc = logout_vpn_server(s.get());
    EXPECT_NE(rc, 0);
    EXPECT_EQ(s->error, rc);
    vpn_conn_release(s.get());
}

TEST_F(GatewayAfterLogin, GlobalRulesOnPort443HaveNoPortInTheirHost) {
    serve({{"GET", "/prx/000/http/localhost:9090/prequery/clientverification2", lp::ok("<rules/>")},
           {"GET", "/", lp::ok("", {"Set-Cookie: QZsession=pre+1_1=x; path=/"})}});
    vpn_session* s = connected();
    s->flags = VPN_FLAG_PORTAL_9090;
    s->server_addr.sin_port = htons(443);
    std::string rules;
    int rules_len = 0;
    app_.on_event = [&](int code, int, void* in, int in_len, void*, int*) {
        if (code == VPN_CB_GLOBAL_CV_RULES) {
            rules = static_cast<const char*>(in);
            rules_len = in_len;
        }
        return app_double::kDefault;
    };
    EXPECT_EQ(get_global_cv(s), 0);
    EXPECT_EQ(rules, "<rules/>");
    EXPECT_EQ(rules_len, 9);  // the terminator counts
    std::vector<std::string> got = requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(got[1],
              "GET /prx/000/http/localhost:9090/prequery/clientverification2?_sessid=pre%2B1_1%3Dx "
              "HTTP/1.1\r\n"
              "Host: 127.0.0.1\r\nCookie: QZsession=pre+1_1=x;QZStandalone=true;SPA-Session=\r\n"
              "Content-Length: 0\r\n\r\n");
}

TEST_F(GatewayAfterLogin, GlobalRulesOfAGatewayThatIsNoDevice) {
    serve({{"GET", "/", lp::hang_up()}});
    vpn_session* s = connected();
    s->flags = VPN_FLAG_PORTAL_65200 | VPN_FLAG_PORTAL_9090 | VPN_FLAG_REMOTE_DESKTOP;
    EXPECT_EQ(get_global_cv(s), 0);
    EXPECT_EQ(s->flags, static_cast<uint32_t>(VPN_FLAG_REMOTE_DESKTOP));
    EXPECT_EQ(app_.errors(VPN_CB_GLOBAL_CV_RULES), std::vector<int>{12});
    EXPECT_EQ(app_.events(VPN_CB_GLOBAL_CV_RULES)[0].in_len, 0);
    // No path without the portal flags: nothing is sent.
    EXPECT_EQ(get_global_cv(s), 0);
    EXPECT_EQ(requests().size(), 1u);
}

TEST_F(GatewayAfterLogin, GlobalRulesRefusedOrOnACertificatePage) {
    serve({{"GET", "/", lp::cert_error(903)}});
    vpn_session* s = connected();
    s->flags = VPN_FLAG_PORTAL_65200;
    EXPECT_EQ(get_global_cv(s), 69);
    EXPECT_TRUE(app_.events().empty());
}

TEST_F(GatewayAfterLogin, UserRules) {
    serve(
        {{"GET", "/prx/000/http/localhost:65200/brisquel/postlogin/cv", lp::ok("<user-rules/>")}});
    vpn_session* s = connected();
    s->flags = VPN_FLAG_PORTAL_65200;
    snprintf(s->user, sizeof s->user, "a b");
    snprintf(s->vyn_instance, sizeof s->vyn_instance, "inst1");
    snprintf(s->cookie, sizeof s->cookie, "%s", kSessionCookie.c_str());
    EXPECT_EQ(get_user_cv(s), 0);
    EXPECT_EQ(requests()[0],
              "GET /prx/000/http/localhost:65200/brisquel/postlogin/cv?_uname=a%20b&_instid=inst1 "
              "HTTP/1.1\r\nHost: " +
                  host_port() + "\r\nCookie: " + kSessionCookie +
                  ";QZStandalone=true;SPA-Session=\r\n\r\n");
    std::vector<event_seen> rules = app_.events(VPN_CB_USER_CV_RULES);
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].in, "<user-rules/>");
    EXPECT_EQ(rules[0].in_len, 13);  // without the terminator

    app_.on_event = [](int code, int, void*, int, void*, int*) {
        return code == VPN_CB_USER_CV_RULES ? 3 : app_double::kDefault;
    };
    EXPECT_EQ(get_user_cv(s), 3);
    EXPECT_EQ(s->error, 60);
}

TEST_F(GatewayAfterLogin, UserRulesCarryTheInstancePercentEncoded) {
    serve(
        {{"GET", "/prx/000/http/localhost:65200/brisquel/postlogin/cv", lp::ok("<user-rules/>")}});
    vpn_session* s = connected();
    s->flags = VPN_FLAG_PORTAL_65200;
    snprintf(s->user, sizeof s->user, "u");
    snprintf(s->cookie, sizeof s->cookie, "%s", kSessionCookie.c_str());
    const struct {
        const char* instance;
        const char* sent;
    } cases[] = {
        {"vx-1.a_b~", "vx-1.a_b~"},
        {"inst 1&x=y", "inst%201%26x%3Dy"},
        {"vx/1\r\nX: 1", "vx%2F1%0D%0AX%3A%201"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.instance);
        snprintf(s->vyn_instance, sizeof s->vyn_instance, "%s", c.instance);
        EXPECT_EQ(get_user_cv(s), 0);
        EXPECT_EQ(requests().back(),
                  std::string("GET /prx/000/http/localhost:65200/brisquel/postlogin/cv?_uname=u&"
                              "_instid=") +
                      c.sent + " HTTP/1.1\r\nHost: " + host_port() + "\r\nCookie: " +
                      kSessionCookie + ";QZStandalone=true;SPA-Session=\r\n\r\n");
    }
}

TEST_F(GatewayAfterLogin, CertificateErrorPageOfTheWelcomeScript) {
    serve({{"GET",
            kLocal + "qz_welcome.js",
            {},
            lp::in_turn({lp::cert_error(901), lp::ok("var x = 1;")})}});
    vpn_session* s = connected();
    EXPECT_EQ(is_sslhandshake_need_FFFF(s), 1);
    EXPECT_EQ(is_sslhandshake_need_FFFF(s), 0);
}

TEST_F(GatewayAfterLogin, PlainGetOfAGatewayPath) {
    serve({{"GET", "/prx/000/http/portal/x", lp::ok("page")}});
    vpn_session* s = connected();
    snprintf(s->cookie, sizeof s->cookie, "c=1");
    char* page = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(get_resp_with_req(s, "ignored", 1, "portal/x", &page, &len), 0);
    EXPECT_EQ(std::string(page, len), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npage");
    free(page);
    EXPECT_EQ(requests()[0], "GET /prx/000/http/portal/x HTTP/1.1\r\nHost: " + host_port() +
                                 "\r\nCookie: c=1;QZStandalone=true;SPA-Session=\r\n\r\n");
    EXPECT_EQ(get_resp_with_req(s, nullptr, 0, nullptr, &page, &len), 1);
}

TEST_F(GatewayAfterLogin, DownloadPageCookieLines) {
    serve({{"GET", "/p", lp::ok("x")}});
    vpn_session* s = connected();
    char* page = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(download_page(s, "/p", &page, &len), 0);
    free(page);
    snprintf(s->cookie, sizeof s->cookie, "%s", kSessionCookie.c_str());
    ASSERT_EQ(download_page(s, "/p", &page, &len), 0);
    free(page);
    snprintf(s->clientsec_cookie, sizeof s->clientsec_cookie, "CS");
    snprintf(s->domain, sizeof s->domain, "alias.example");
    ASSERT_EQ(download_page(s, "/p", &page, &len), 0);
    free(page);
    std::string host = "127.0.0.1:" + std::to_string(gw_->tcp_port());
    EXPECT_EQ(requests(),
              (std::vector<std::string>{
                  "GET /p HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
                  "GET /p HTTP/1.1\r\nHost: " + host +
                      "\r\nCookie: QZStandalone=true;SPA-Session=;" + kSessionCookie + "\r\n\r\n",
                  "GET /p HTTP/1.1\r\nHost: alias.example:" + std::to_string(gw_->tcp_port()) +
                      "\r\nCookie: QZStandalone=true;SPA-Session=;" + kSessionCookie +
                      ";NSCOOKIE%3Blocalhost%3B%2F%3BQZ_CLIENTSEC=CS%3B%3B; QZsession=0\r\n\r\n"}));
    EXPECT_EQ(download_page(nullptr, "/p", &page, &len), 1);
}

TEST_F(GatewayAfterLogin, DeviceSessionsLoggedOut) {
    serve({{"POST",
            kLocal + "device_logout",
            {},
            lp::in_turn({lp::ok(""), lp::found("/x"), lp::cert_error(906)})}});
    vpn_session* s = connected();
    snprintf(s->devid, sizeof s->devid, "D/1");
    EXPECT_EQ(logout_dev_all_session(s), 0);
    EXPECT_EQ(requests()[0],
              "POST /prx/000/http/localhost/device_logout HTTP/1.1\r\nHost: " + host_port() +
                  "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                  "Content-Length: 14\r\n\r\ndeviceid=D%2F1");
    EXPECT_EQ(logout_dev_all_session(s), 1);
    EXPECT_EQ(logout_dev_all_session(s), 72);
}

TEST_F(GatewayAfterLogin, UserResourceListOfTheLoginScript) {
    serve({{"GET", kScriptPath, lp::ok("var _QZ_userresourcelinks_list = [\"a\",\"b\"];\n")}});
    vpn_session* s = connected();
    char out[64] = {0};
    EXPECT_EQ(get_user_resource(s, out, sizeof out), 0);
    EXPECT_STREQ(out, "[\"a\",\"b\"]");
    EXPECT_EQ(requests()[0],
              "GET /prx/000/http/localhost/qz_login.js HTTP/1.1\r\nHost: " + host_port() +
                  "\r\nCookie: ;QZStandalone=true;SPA-Session=\r\nappid: QRTVPN\r\n\r\n");
}

}  // namespace
