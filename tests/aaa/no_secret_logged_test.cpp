// With request logging switched on, a whole login with its secondary steps
// and the authentication-server calls logs no password, cookie, token, QR
// id, device or hardware id.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dovev_vpn.h"
#include "log_capture.h"
#include "login_fixture.h"

namespace {

using namespace login_test;

// Each of these strings is planted somewhere in the test below, as a page variable, reply header,
// cookie, session field, argument or answer to an event. A string added here has to be planted
// too, or its search passes without proving anything.
const std::vector<std::string> kSecrets = {
    "Pw0rdSecret", "NewPwSecret", "SmsSecret", "CookieSecret",  "TokenSecret", "QrIdSecret",
    "DevSecret",   "HwSecret",    "OtpSecret", "AuthHdrSecret", "RandomSecret"};

class NoSecretLogged : public LoginGatewayTest {};

TEST_F(NoSecretLogged, WholeLoginWithTheTrafficSwitchOn) {
    const std::string local = "/prx/000/http/localhost/";
    lp::page page;
    page.vars = {{"access_token", lp::quoted("TokenSecret")}, {"qv_senddevid", "1"}};
    page.methods = {{"pw", 0, 0, "Password", "ldap", {}, {}}};
    // The replies form a chain: the login redirects to the password change, the password change
    // redirects to the SMS page, and posting the SMS code ends on the welcome page. Breaking one
    // link would leave later secrets unsent.
    serve({{"GET", kScriptPath, lp::ok(lp::script(page))},
           {"POST", "/auth/qr",
            lp::ok("{\"c\":\"I00000\"}",
                   {"QZ-QR-UUID: QrIdSecret", "Set-Cookie: QZsession=OtpSecret+1"})},
           {"POST", kLoginPath,
            lp::found(local + "passchange", {"QZsession=CookieSecret+1_1; path=/"})},
           {"GET", local + "qz_passchange.js", lp::ok("var _QZ_passwd_rule = \"8\";\n")},
           {"POST", local + "passchange", lp::found(local + "sms")},
           {"GET", local + "sms", lp::ok(lp::var("str_otp_result", lp::quoted("ok")))},
           {"POST", local + "sms", welcome()}});
    tervox_test::log_capture log(VPN_LOG_DEBUG);
    // This switch is global and outlives the test, so it is put back to 0 after the last request.
    // The checks in between are EXPECT, which carry on after a failure and so still reach the
    // reset.
    g_printlogtraffic = 1;
    vpn_session* s = connected_global();
    snprintf(s->devid, sizeof s->devid, "DevSecret");
    snprintf(s->hardwareid, sizeof s->hardwareid, "HwSecret");
    snprintf(s->ext1, sizeof s->ext1, "HwSecret");
    app_.set_login("pw", "alice", "Pw0rdSecret");
    app_.on_event = [](int code, int, void*, int, void* out, int*) {
        auth_input* a = static_cast<auth_input*>(out);
        if (code == VPN_CB_CHANGE_PASSWORD)
            strcpy(a->password, "NewPwSecret");
        else if (code == VPN_CB_SMS)
            strcpy(a->password, "SmsSecret");
        else
            return app_double::kDefault;
        return 0;
    };
    char random[37] = "RandomSecret";
    char out[64];
    EXPECT_GT(dovev_vpn_get_auth_message("alice", 1, "/auth/qr", "AuthHdrSecret", random, out,
                                         sizeof out, "", "", "", 0),
              0);
    char token[256];
    EXPECT_EQ(login_vpn_server(s, token, sizeof token), 0);
    EXPECT_EQ(post_csrule_login(s), 0);
    g_printlogtraffic = 0;

    std::vector<tervox_test::log_line> lines = log.lines();
    // An empty log would contain no secret either, so this lower bound proves that the traffic was
    // really logged before the search means anything.
    EXPECT_GT(lines.size(), 20u);
    for (const auto& line : lines)
        for (const std::string& secret : kSecrets)
            EXPECT_EQ(line.message.find(secret), std::string::npos)
                << secret << " in: " << line.message;
    // The requests did carry them.
    bool sent_password = false;
    for (const std::string& r : requests())
        sent_password |= r.find("Pw0rdSecret") != std::string::npos;
    EXPECT_TRUE(sent_password);
}

}  // namespace
