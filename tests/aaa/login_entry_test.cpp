// The login of a connected session against the test gateway: the script
// request and the login POST byte for byte, the pre-login checks, the ten
// tries, the events the application sees and the ways the login ends early.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dovev_vpn.h"
#include "login_fixture.h"

namespace {

using namespace login_test;
using test_gateway::route;

const lp::method kPassword = {"pw", 0, 0, "Password", "ldap", {}, {}};

std::string page_with(const std::vector<lp::method>& methods,
                      std::vector<std::pair<std::string, std::string>> vars = {}) {
    lp::page p;
    p.vars = std::move(vars);
    p.methods = methods;
    return lp::script(p);
}

// The failure page of a wrong password: the error text and the methods again.
test_gateway::scripted_reply wrong_password(bool with_methods = true) {
    lp::page p;
    p.vars = {{"str_errormsg_login", lp::quoted("wrong user or password")}};
    p.methods = with_methods ? std::vector<lp::method>{kPassword} : std::vector<lp::method>{};
    return lp::ok(lp::script(p));
}

std::string login_post(const std::string& host, const std::string& cookie_line,
                       const std::string& body) {
    return "POST /prx/000/http/localhost/login HTTP/1.1\r\nHost: " + host + "\r\n" + cookie_line +
           "\r\nUser-Agent: \r\nContent-Type: "
           "application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

class LoginEntry : public LoginGatewayTest {
  protected:
    void SetUp() override {
        LoginGatewayTest::SetUp();
        app_.set_login("pw", "alice", "pw1");
    }
    int login(vpn_session* s) {
        memset(token_, 'x', sizeof token_);
        return login_vpn_server(s, token_, sizeof token_);
    }
    char token_[256];
};

TEST_F(LoginEntry, PasswordLoginWholeRequests) {
    serve({{"GET", kScriptPath,
            lp::ok(page_with({kPassword}, {{"access_token", lp::quoted("tok-1")}}))},
           {"POST", kLoginPath, welcome()}},
          "::1");
    vpn_session* s = connected("::1");
    // The connect recorded its own address; the script request carries the file's.
    tervox_test::write_file(tervox_test::state_dir() + "/csip", "192.168.1.5");
    snprintf(s->devid, sizeof s->devid, "dev/1");

    ASSERT_EQ(login(s), 0);
    std::string host = "[::1]:" + std::to_string(gw_->tcp_port());
    std::vector<std::string> want = {
        "GET "
        "/prx/000/http/localhost/qz_login.js?devtype=5&localip=192.168.1.5&deviceid=dev%2F1&end=1 "
        "HTTP/1.1\r\nHost: " +
            host + "\r\nCookie: ;QZStandalone=true;SPA-Session=\r\nappid: QRTVPN\r\n\r\n",
        login_post(
            host, "Cookie: QZStandalone=true;SPA-Session=;",
            "method=pw&uname=alice&pwd=pw1&pwd1=&pwd2=&deviceid=dev%2F1&device_name=&hardwareid="
            "&customer1="),
    };
    EXPECT_EQ(requests(), want);
    EXPECT_EQ(app_.codes(), (std::vector<int>{VPN_CB_CLIENT_UPDATE_142, VPN_CB_LOGIN}));
    EXPECT_EQ(app_.errors(VPN_CB_LOGIN), std::vector<int>{0});
    EXPECT_EQ(std::string(s->cookie), kSessionCookie);
    EXPECT_EQ(s->server_type, 2u);
    EXPECT_STREQ(token_, "tok-1");
    EXPECT_EQ(tervox_test::read_file(tervox_test::state_dir() + "/netauth_token"), "tok-1");
    EXPECT_STREQ(g_acs_token, "tok-1");
    EXPECT_STREQ(auth_method.server, "ldap");
    EXPECT_STREQ(auth_method.password, "pw1");
}

TEST_F(LoginEntry, AGatewayThatKeepsRefusingGetsTenTries) {
    serve({{"GET", kScriptPath, lp::ok(page_with({kPassword}))},
           {"POST", kLoginPath, wrong_password()}});
    vpn_session* s = connected();
    EXPECT_EQ(login(s), 37);
    EXPECT_EQ(requests_to(kLoginPath).size(), 10u);
    EXPECT_EQ(app_.errors(VPN_CB_LOGIN), (std::vector<int>{0, 37, 37, 37, 37, 37, 37, 37, 37, 37}));
    EXPECT_EQ(app_.events(VPN_CB_CLIENT_UPDATE_142).size(), 1u);
    EXPECT_EQ(std::string(token_, sizeof token_), std::string(sizeof token_, '\0'));
}

TEST_F(LoginEntry, WithoutACallbackOneTry) {
    serve({{"GET", kScriptPath, lp::ok(page_with({kPassword}))},
           {"POST", kLoginPath, wrong_password()}});
    vpn_session* s = connected();
    s->callback = nullptr;
    snprintf(s->method, sizeof s->method, "pw");
    snprintf(s->password, sizeof s->password, "own");
    EXPECT_EQ(login(s), 37);
    ASSERT_EQ(requests_to(kLoginPath).size(), 1u);
    EXPECT_EQ(lp::form_field(requests_to(kLoginPath)[0], "pwd"), "own");
}

TEST_F(LoginEntry, NoMethodLeftEndsWithTheNotice) {
    serve({{"GET", kScriptPath, lp::ok(page_with({kPassword}))},
           {"POST", kLoginPath, wrong_password(false)}});
    vpn_session* s = connected();
    EXPECT_EQ(login(s), 850);
    EXPECT_EQ(requests_to(kLoginPath).size(), 1u);
    std::vector<event_seen> logins = app_.events(VPN_CB_LOGIN);
    ASSERT_EQ(logins.size(), 2u);
    const aaa_info* notice = reinterpret_cast<const aaa_info*>(logins[1].in.data());
    EXPECT_EQ(notice->msg_id, 850);
    EXPECT_STREQ(notice->str_errormsg_login, "wrong user or password");
}

TEST_F(LoginEntry, UpdateEvents) {
    serve({{"GET", kScriptPath, lp::ok(page_with({kPassword}, {{"vpn_client_upgrade", "true"}}))}});
    vpn_session* s = connected();
    app_.on_event = [](int code, int, void*, int, void*, int*) {
        return code == VPN_CB_CLIENT_UPDATE ? 95 : app_double::kDefault;
    };
    EXPECT_EQ(login(s), 95);
    EXPECT_EQ(s->error, 95);
    EXPECT_EQ(app_.codes(), std::vector<int>{VPN_CB_CLIENT_UPDATE});
    EXPECT_TRUE(requests_to(kLoginPath).empty());
}

TEST_F(LoginEntry, ALoginEventAnsweredWithNothingEndsWith60) {
    serve({{"GET", kScriptPath, lp::ok(page_with({kPassword}))}});
    vpn_session* s = connected();
    app_.on_event = [](int code, int, void*, int, void*, int* out_len) {
        if (code != VPN_CB_LOGIN)
            return app_double::kDefault;
        *out_len = 0;
        return 0;
    };
    EXPECT_EQ(login(s), 60);
    EXPECT_EQ(s->error, 60);
    EXPECT_TRUE(requests_to(kLoginPath).empty());
}

TEST_F(LoginEntry, TheClientSecuritySessionFileEndsTheLoginOnlyWithoutALineEnd) {
    serve({{"GET", kScriptPath, lp::ok(page_with({kPassword}))}, {"POST", kLoginPath, welcome()}});
    tervox_test::write_file(tervox_test::state_dir() + "/csSessionFlag", "getCSSession=true");
    EXPECT_EQ(login(connected()), 0);
    EXPECT_TRUE(requests_to(kLoginPath).empty());

    tervox_test::write_file(tervox_test::state_dir() + "/csSessionFlag", "getCSSession=true\n");
    EXPECT_EQ(login(connected()), 0);
    EXPECT_EQ(requests_to(kLoginPath).size(), 1u);
}

TEST_F(LoginEntry, NoLoginNeeded) {
    serve({});
    vpn_session* s = connected();
    // Zero trust with a session cookie: nothing is fetched, the token stays.
    g_zt_info.flag = 1;
    snprintf(s->cookie, sizeof s->cookie, "%s", kSessionCookie.c_str());
    EXPECT_EQ(login(s), 0);
    EXPECT_EQ(token_[0], 'x');
    // The product's layer-4 session: the token is cleared.
    g_zt_info.flag = 0;
    s->flags = VPN_FLAG_L4_SESSION;
    EXPECT_EQ(login(s), 0);
    EXPECT_EQ(token_[0], '\0');
    EXPECT_TRUE(requests().empty());
    // A stop before anything was fetched.
    s->flags = 0;
    vpn_session_request_stop(s);
    EXPECT_EQ(login(s), 41);
    EXPECT_EQ(s->error, 41);
}

TEST_F(LoginEntry, ASessionCookieWithoutZeroTrustSkipsTheTries) {
    serve({{"GET", kScriptPath,
            lp::ok(page_with({kPassword}, {{"access_token", lp::quoted("t2")}}))}});
    vpn_session* s = connected();
    snprintf(s->cookie, sizeof s->cookie, "%s", kSessionCookie.c_str());
    EXPECT_EQ(login(s), 0);
    EXPECT_STREQ(token_, "t2");
    EXPECT_TRUE(requests_to(kLoginPath).empty());
}

TEST_F(LoginEntry, HvlGatewayAndCertificateErrorPage) {
    serve({{"GET", kScriptPath, lp::hang_up()}});
    vpn_session* s = connected();
    auto info = std::make_unique<aaa_info>();
    memset(info.get(), 0, sizeof *info);
    EXPECT_EQ(get_aaa_method(s, info.get()), 0);
    EXPECT_EQ(info->server_type, 1u);
    EXPECT_EQ(info->method_num, 0);
    gw_->stop();

    sc_.routes = {{"GET", kScriptPath, lp::cert_error(905)}};
    gw_ = std::make_unique<test_gateway::gateway>(sc_);
    ASSERT_TRUE(gw_->start());
    s = connected();
    EXPECT_EQ(login(s), 71);
    EXPECT_EQ(s->error, 71);
}

TEST_F(LoginEntry, PreLoginEvents) {
    serve({{"GET", kScriptPath,
            lp::ok(page_with({kPassword}, {{"qv_client_certverify", "1"},
                                           {"hardwareid_on", "true"},
                                           {"qv_hardwareid_type", "2"},
                                           {"qv_flag", "4"},
                                           {"qv_senddevid", "1"}}))},
           {"POST", kLoginPath, welcome()}});
    vpn_session* s = connected();
    int hardware_type = -1;
    app_.on_event = [&](int code, int, void* in, int, void* out, int*) {
        if (code == VPN_CB_HARDWARE_ID) {
            memcpy(&hardware_type, in, sizeof hardware_type);
            strcpy(static_cast<char*>(out), "HW-42");
            return 0;
        }
        return app_double::kDefault;
    };
    EXPECT_EQ(login(s), 0);
    EXPECT_EQ(app_.codes(), (std::vector<int>{VPN_CB_CLIENT_UPDATE_142, VPN_CB_SERVER_CERT,
                                              VPN_CB_HARDWARE_ID, VPN_CB_LOGIN}));
    EXPECT_EQ(hardware_type, 2);
    EXPECT_STREQ(s->hardwareid, "HW-42");
    EXPECT_EQ(gUnresolvedFlag, 1);
    ASSERT_EQ(requests_to(kLoginPath).size(), 1u);
    EXPECT_EQ(lp::form_field(requests_to(kLoginPath)[0], "hardwareid"), "HW-42");
    EXPECT_TRUE(lp::has_form_field(requests_to(kLoginPath)[0], "ext1"));

    // A refused server certificate ends the login with the answer.
    app_.on_event = [](int code, int, void*, int, void*, int*) {
        return code == VPN_CB_SERVER_CERT ? 5 : app_double::kDefault;
    };
    vpn_session* again = connected();
    EXPECT_EQ(login(again), 5);
    EXPECT_EQ(again->error, 0);
}

TEST_F(LoginEntry, ClientSecurityHandsBothFilesToTheApplication) {
    serve({{"GET", kScriptPath,
            lp::ok(page_with({kPassword}, {{"clientsecurity_on", "true"},
                                           {"favorite_name", lp::quoted("corp")}}))},
           {"GET", "/prx/000/http/localhost/client_sec/corp/setup.xml", lp::ok("<setup/>")},
           {"GET", "/prx/000/http/localhost/client_sec/l3vpn/version.xml", lp::ok("<version/>")},
           {"POST", kLoginPath, welcome()}});
    vpn_session* s = connected();
    std::string version, settings;
    app_.on_event = [&](int code, int, void* in, int in_len, void* out, int*) {
        if (code != VPN_CB_CLIENT_SECURITY)
            return app_double::kDefault;
        EXPECT_EQ(in_len, 16);
        const char* const* texts = static_cast<const char* const*>(in);
        version = texts[0];
        settings = texts[1];
        strcpy(static_cast<char*>(out), "cs-cookie");
        return 0;
    };
    EXPECT_EQ(login(s), 0);
    EXPECT_EQ(version, "<version/>");
    EXPECT_EQ(settings, "<setup/>");
    EXPECT_STREQ(s->clientsec_cookie, "cs-cookie");
    std::string host = host_port();
    EXPECT_EQ(requests_to("/prx/000/http/localhost/client_sec/corp/")[0],
              "GET /prx/000/http/localhost/client_sec/corp/setup.xml HTTP/1.1\r\nHost: " + host +
                  "\r\nCookie: ;QZStandalone=true;SPA-Session=\r\n\r\n");
    std::string post = requests_to(kLoginPath)[0];
    EXPECT_NE(post.find("NSCOOKIE%3Blocalhost%3B%2F%3BQZ_CLIENTSEC=cs-cookie\r\n"),
              std::string::npos);

    // Unanswered: 94.
    app_.on_event = [](int code, int, void*, int, void*, int*) {
        return code == VPN_CB_CLIENT_SECURITY ? 1 : app_double::kDefault;
    };
    vpn_session* again = connected();
    EXPECT_EQ(login(again), 94);
    EXPECT_EQ(again->error, 94);
}

TEST_F(LoginEntry, TheClientSecurityFolderGoesPercentEncodedIntoItsPath) {
    serve({{"GET", "/prx/000/http/localhost/client_sec/", lp::ok("<setup/>")}});
    const struct {
        const char* folder;
        const char* path;
    } cases[] = {
        {"corp-1.a_b~", "corp-1.a_b~"},
        {"corp site/../x", "corp%20site%2F..%2Fx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        vpn_session* s = connected();
        auto info = std::make_unique<aaa_info>();
        memset(info.get(), 0, sizeof *info);
        snprintf(info->favorite_name, sizeof info->favorite_name, "%s", c.folder);
        char* reply = nullptr;
        uint32_t len = 0;
        EXPECT_EQ(get_client_security_settings(s, info.get(), &reply, &len), 0);
        free(reply);
        EXPECT_EQ(requests().back(), std::string("GET /prx/000/http/localhost/client_sec/") +
                                         c.path + "/setup.xml HTTP/1.1\r\nHost: " + host_port() +
                                         "\r\nCookie: ;QZStandalone=true;SPA-Session=\r\n\r\n");
    }
}

TEST_F(LoginEntry, DeviceIdLogin) {
    serve({{"POST", "/prx/000/http/localhost/app_login",
            lp::found(kWelcome, {kSessionCookie, "role_names=staff", "username=devuser"})}});
    vpn_session* s = connected();
    s->flags = VPN_FLAG_DEVID_LOGIN;
    snprintf(s->devid, sizeof s->devid, "D 1");
    EXPECT_EQ(app_login_use_devid(s), 0);
    EXPECT_EQ(std::string(s->cookie), kSessionCookie);
    EXPECT_STREQ(s->role_data, "staff");
    EXPECT_STREQ(s->user, "devuser");
    EXPECT_EQ(requests()[0],
              "POST /prx/000/http/localhost/app_login HTTP/1.1\r\nHost: " + host_port() +
                  "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                  "Content-Length: 14\r\n\r\ndeviceid=D%201");
}

TEST_F(LoginEntry, DeviceIdLoginWithoutASessionCookieFails) {
    serve({{"POST", "/prx/000/http/localhost/app_login",
            lp::found(kWelcome, {"QZsession=nosession"})}});
    vpn_session* s = connected();
    EXPECT_EQ(app_login_use_devid(s), 1);
    EXPECT_STREQ(s->cookie, "");
}

TEST_F(LoginEntry, AliasSiteCookieComesFirst) {
    serve({{"GET", "/corp",
            lp::found("/prx/000/http/localhost/elsewhere", {"QZsession=alias+1_1; path=/"})},
           {"GET", kScriptPath, lp::ok(page_with({kPassword}))}});
    vpn_session* s = connected();
    snprintf(s->alias, sizeof s->alias, "corp");
    auto info = std::make_unique<aaa_info>();
    memset(info.get(), 0, sizeof *info);
    EXPECT_EQ(get_aaa_method(s, info.get()), 0);
    std::vector<std::string> got = requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0],
              "GET /corp HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: QZStandalone=true;SPA-Session=\r\n"
              "appid: QRTVPN\r\n\r\n");
    EXPECT_NE(got[1].find("\r\nCookie: QZsession=alias+1_1;;QZStandalone=true;"),
              std::string::npos);
    EXPECT_EQ(info->method_num, 1);

    // An alias with a line break is refused before anything is sent.
    snprintf(s->alias, sizeof s->alias, "corp\r\nX: 1");
    EXPECT_EQ(get_aaa_method(s, info.get()), 42);
    EXPECT_EQ(requests().size(), 2u);
}

TEST_F(LoginEntry, TheAliasSiteGoesPercentEncodedIntoItsPath) {
    serve({{"GET", "/", lp::found("/prx/000/http/localhost/elsewhere", {"QZsession=a+1_1; path=/"})},
           {"GET", kScriptPath, lp::ok(page_with({kPassword}))}});
    const struct {
        const char* alias;
        const char* path;
    } cases[] = {
        {"corp-1.a_b~", "/corp-1.a_b~"},
        {"corp site/x?y", "/corp%20site%2Fx%3Fy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alias);
        vpn_session* s = connected();
        snprintf(s->alias, sizeof s->alias, "%s", c.alias);
        auto info = std::make_unique<aaa_info>();
        memset(info.get(), 0, sizeof *info);
        EXPECT_EQ(get_aaa_method(s, info.get()), 0);
        EXPECT_EQ(requests_to("/corp").back(),
                  std::string("GET ") + c.path +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: QZStandalone=true;SPA-Session=\r\n"
                      "appid: QRTVPN\r\n\r\n");
    }
}

TEST_F(LoginEntry, TheLocalAddressGoesPercentEncodedIntoTheScriptQuery) {
    serve({{"GET", kScriptPath, lp::ok(page_with({kPassword}))}});
    const struct {
        const char* csip;
        const char* sent;
    } cases[] = {
        {"192.168.1.5", "192.168.1.5"},
        {"fe80::1", "fe80%3A%3A1"},
        {"10.0.0.1 HTTP/1.0", "10.0.0.1%20HTTP%2F1.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.csip);
        vpn_session* s = connected();
        tervox_test::write_file(tervox_test::state_dir() + "/csip", c.csip);
        auto info = std::make_unique<aaa_info>();
        memset(info.get(), 0, sizeof *info);
        EXPECT_EQ(get_aaa_method(s, info.get()), 0);
        EXPECT_EQ(requests_to(kScriptPath).back(),
                  std::string("GET /prx/000/http/localhost/qz_login.js?devtype=5&localip=") +
                      c.sent + "&deviceid=&end=1 HTTP/1.1\r\nHost: " + host_port() +
                      "\r\nCookie: ;QZStandalone=true;SPA-Session=\r\nappid: QRTVPN\r\n\r\n");
    }
    unlink((tervox_test::state_dir() + "/csip").c_str());
}

TEST_F(LoginEntry, ZeroTrustLoginEndToEnd) {
    lp::page first;
    first.methods = {kPassword};
    first.policy = "{\"rules\": [\"fw on\"]}";
    serve({{"GET", kScriptPath,
            lp::ok(lp::script(first), {"Set-Cookie: QZsession=unauth+9_9; path=/"})},
           {"POST", kLoginPath, welcome()},
           {"GET", "/prx/000/http/localhost/postlogin", lp::ok("")}});
    vpn_session* s = connected();
    app_.on_event = [](int code, int, void*, int, void*, int*) {
        if (code != VPN_CB_ZERO_TRUST_RULE)
            return app_double::kDefault;
        // What the application's posture check leaves through the value interface.
        snprintf(g_zt_result.check, sizeof g_zt_result.check, "fw=on&av=ok");
        return 0;
    };
    EXPECT_EQ(login(s), 0);
    EXPECT_EQ(g_zt_info.flag, 1);
    EXPECT_STREQ(g_zt_info.rule, "{\"rules\": [\"fw on\"]}");
    EXPECT_EQ(app_.codes(),
              (std::vector<int>{VPN_CB_ZERO_TRUST_RULE, VPN_CB_CLIENT_UPDATE_142, VPN_CB_LOGIN}));
    std::vector<std::string> scripts = requests_to(kScriptPath);
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_EQ(scripts[1], "GET /prx/000/http/localhost/qz_login.js?fw=on&av=ok HTTP/1.1\r\nHost: " +
                              host_port() +
                              "\r\nCookie: QZsession=unauth+9_9;QZStandalone=true;SPA-Session=\r\n"
                              "appid: QRTVPN\r\n\r\n");
    EXPECT_NE(requests_to(kLoginPath)[0].find("SPA-Session=;QZsession=unauth+9_9\r\n"),
              std::string::npos);
    EXPECT_EQ(std::string(s->cookie), kSessionCookie);

    // The welcome result goes to postlogin when it fits.
    std::string welcome_text(3839, 'w');
    snprintf(g_zt_result.cs_welcome, sizeof g_zt_result.cs_welcome, "%s", welcome_text.c_str());
    EXPECT_EQ(post_csrule_login(s), 0);
    std::vector<std::string> posts = requests_to("/prx/000/http/localhost/postlogin");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0], "GET /prx/000/http/localhost/postlogin?" + welcome_text +
                            " HTTP/1.1\r\nHost: " + host_port() + "\r\nCookie: " + kSessionCookie +
                            ";QZStandalone=true;SPA-Session=\r\nappid: QRTVPN\r\n\r\n");
    welcome_text.push_back('w');
    snprintf(g_zt_result.cs_welcome, sizeof g_zt_result.cs_welcome, "%s", welcome_text.c_str());
    EXPECT_EQ(post_csrule_login(s), 0);
    snprintf(g_zt_result.cs_welcome, sizeof g_zt_result.cs_welcome, "a\r\nb");
    EXPECT_EQ(post_csrule_login(s), 0);
    // A whole query cannot be encoded again: a blank would end the request target.
    snprintf(g_zt_result.cs_welcome, sizeof g_zt_result.cs_welcome, "a=1 HTTP/1.0&b=2");
    EXPECT_EQ(post_csrule_login(s), 0);
    EXPECT_EQ(requests_to("/prx/000/http/localhost/postlogin").size(), 1u);
}

// The check text is a whole query: what would break the request line is
// refused, as it cannot be encoded without changing its pairs.
TEST_F(LoginEntry, ZeroTrustCheckTextThatWouldBreakTheRequestLineIsRefused) {
    lp::page first;
    first.methods = {kPassword};
    first.policy = "{}";
    serve({{"GET", kScriptPath, lp::ok(lp::script(first))}});
    static const char* check_text = nullptr;
    app_.on_event = [](int code, int, void*, int, void*, int*) {
        if (code == VPN_CB_ZERO_TRUST_RULE)
            snprintf(g_zt_result.check, sizeof g_zt_result.check, "%s", check_text);
        return app_double::kDefault;
    };
    for (const char* text : {"a\nb", "a=1 HTTP/1.0&b=2", "a=1\t&b=2"}) {
        SCOPED_TRACE(testing::PrintToString(text));
        check_text = text;
        vpn_session* s = connected();
        size_t before = requests_to(kScriptPath).size();
        auto info = std::make_unique<aaa_info>();
        memset(info.get(), 0, sizeof *info);
        EXPECT_EQ(get_aaa_method(s, info.get()), 42);
        EXPECT_EQ(requests_to(kScriptPath).size(), before + 1) << "only the first script request";
    }
}

TEST_F(LoginEntry, SingleStepSmsWaitsForTheCode) {
    lp::method sms = {"sms", 14, 0, "SMS (sms_single_step)", "otp", {}, {}};
    serve({{"GET", kScriptPath, lp::ok(page_with({sms}))}, {"POST", kLoginPath, welcome()}});
    vpn_session* s = connected();
    app_.credentials = {};
    fake_time::on_sleep() = [](int n) {
        if (n != 30)
            return;
        auth_input in;
        memset(&in, 0, sizeof in);
        strcpy(in.method, "sms");
        strcpy(in.user, "dave");
        strcpy(in.mobile, "138");
        strcpy(in.smscode, "4321");
        dovev_vpn_set_authinfo(&in, 1);
    };
    EXPECT_EQ(login(s), 0);
    EXPECT_EQ(g_new_sms_flag, 1);
    std::string post = requests_to(kLoginPath)[0];
    EXPECT_EQ(lp::form_field(post, "uname"), "dave");
    EXPECT_EQ(lp::form_field(post, "smscode"), "4321");
    EXPECT_EQ(fake_time::sleeps(), 30);
}

TEST_F(LoginEntry, SingleStepSmsCancelAndStop) {
    lp::method sms = {"sms", 14, 0, "(sms_single_step)", "otp", {}, {}};
    serve({{"GET", kScriptPath, lp::ok(page_with({sms}))}});
    vpn_session* s = connected();
    fake_time::on_sleep() = [](int n) {
        if (n == 5)
            aaa_auth_input_cancel();
    };
    EXPECT_EQ(login(s), 60);
    EXPECT_EQ(s->error, 60);

    // A stop whose cancel text this try cleared still ends the wait.
    vpn_session* again = connected();
    fake_time::install();
    fake_time::on_sleep() = [again](int n) {
        if (n == 3)
            vpn_session_request_stop(again);
    };
    EXPECT_EQ(login(again), 41);
    EXPECT_EQ(again->error, 41);
    EXPECT_EQ(fake_time::sleeps(), 3);
}

TEST_F(LoginEntry, OutsideIdentityProviderGivesTheCookie) {
    serve({{"GET", kScriptPath, lp::ok(page_with({kPassword}))}});
    vpn_session* s = connected();
    app_.set_login("oauth_get_session_for_web_app_flag", "", "secret-a");
    oauth_session_req seen;
    app_.on_event = [&](int code, int, void* in, int in_len, void* out, int*) {
        if (code != VPN_CB_OAUTH_SESSION)
            return app_double::kDefault;
        EXPECT_EQ(in_len, 772);
        memcpy(&seen, in, sizeof seen);
        strcpy(static_cast<char*>(out), kSessionCookie.c_str());
        return 0;
    };
    EXPECT_EQ(login(s), 0);
    EXPECT_EQ(seen.kind, 1);
    EXPECT_STREQ(seen.password, "secret-a");
    EXPECT_EQ(std::string(s->cookie), kSessionCookie);
    EXPECT_TRUE(requests_to(kLoginPath).empty());

    app_.on_event = [](int code, int, void*, int, void*, int*) {
        return code == VPN_CB_OAUTH_SESSION ? 0 : app_double::kDefault;  // no cookie
    };
    vpn_session* again = connected();
    EXPECT_EQ(login(again), 133);
    EXPECT_EQ(again->error, 133);
}

TEST_F(LoginEntry, AMultiStepMethodOnTheWire) {
    lp::method chain = {"chain", 1, 0, "Token chain", "radius", {{"ad", 0, 0}, {"hw", 9, 0}}, {}};
    serve({{"GET", kScriptPath, lp::ok(page_with({kPassword, chain}))},
           {"POST", kLoginPath, welcome()}});
    vpn_session* s = connected();
    app_.set_login("chain", "bob", "one");
    snprintf(app_.credentials.password2, sizeof app_.credentials.password2, "two");
    EXPECT_EQ(login(s), 0);
    std::string post = requests_to(kLoginPath)[0];
    EXPECT_EQ(lp::form_field(post, "pwd"), "one");
    EXPECT_EQ(lp::form_field(post, "pwd1"), "two");
    EXPECT_EQ(lp::form_field(post, "pwd2"), "one");
    EXPECT_STREQ(auth_method.server, "radius");
    EXPECT_STREQ(auth_method.step1_server, "ad");
    EXPECT_STREQ(auth_method.step2_server, "hw");
    uint32_t step2_type = auth_method.step2_type;  // a field of a packed record
    EXPECT_EQ(step2_type, 9u);
}

TEST_F(LoginEntry, ALocalAddressFileEndedByALineEndLogsIn) {
    serve({{"GET", kScriptPath, lp::ok(page_with({kPassword}))},
           {"POST", kLoginPath, welcome()}});
    for (const char* line_end : {"\n", "\r\n"}) {
        SCOPED_TRACE(testing::PrintToString(line_end));
        vpn_session* s = connected();
        tervox_test::write_file(tervox_test::state_dir() + "/csip",
                                std::string("192.168.1.5") + line_end);
        size_t before = requests_to(kScriptPath).size();
        ASSERT_EQ(login(s), 0);
        std::vector<std::string> scripts = requests_to(kScriptPath);
        ASSERT_EQ(scripts.size(), before + 1);
        EXPECT_EQ(scripts.back(),
                  "GET /prx/000/http/localhost/qz_login.js?devtype=5&localip=192.168.1.5&deviceid=&"
                  "end=1 HTTP/1.1\r\nHost: " +
                      host_port() +
                      "\r\nCookie: ;QZStandalone=true;SPA-Session=\r\nappid: QRTVPN\r\n\r\n");
    }
    unlink((tervox_test::state_dir() + "/csip").c_str());
}

TEST_F(LoginEntry, ALocalAddressWithALineBreakIsRefused) {
    serve({{"GET", kScriptPath, lp::ok(page_with({kPassword}))}});
    vpn_session* s = connected();
    tervox_test::write_file(tervox_test::state_dir() + "/csip", "10.0.0.1\rX");
    auto info = std::make_unique<aaa_info>();
    memset(info.get(), 0, sizeof *info);
    EXPECT_EQ(get_aaa_method(s, info.get()), 42);
    EXPECT_TRUE(requests().empty());
}

}  // namespace
