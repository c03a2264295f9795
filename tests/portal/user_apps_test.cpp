// The user applications: the request, event 22, the XML's effects and the
// kept copy for the HTTP proxy.
#include <stdlib.h>

#include "log_capture.h"
#include "portal_fixture.h"
#include "vpn_globals.h"
#include "vpn_http.h"
#include "vpn_l4vpn.h"
#include "vpn_portal.h"
#include "vpn_sso.h"

namespace {

using namespace portal_test;

constexpr char kApps65200[] = "/prx/000/http/localhost:65200/brisquel/postlogin/apps";
constexpr char kApps9090[] = "/prx/000/http/localhost:9090/query/hosts";
const std::string kDoc =
    "<?xml version=\"1.0\"?><Resources><WebApps><WebApp ID=\"w1\" "
    "SSO=\"http://w/login;user;pass;http://w/post;;\"/></WebApps>"
    "<Settings><keepalive>45</keepalive></Settings></Resources>";

class UserApps : public PortalTest {
  protected:
    void SetUp() override {
        PortalTest::SetUp();
        app_res_replace(strdup("<old/>"));
        web_sso_free_all();
        l4vpn_keepalive = 60;
    }
    void TearDown() override {
        app_res_replace(nullptr);
        web_sso_free_all();
        PortalTest::TearDown();
    }
};

TEST_F(UserApps, RequestsByFlags) {
    serve({{"GET", kApps65200, lp::ok(kDoc)}, {"GET", kApps9090, lp::ok(kDoc)}});
    fixed_spa();
    vpn_session* s = logged_in();
    s->flags = VPN_FLAG_PORTAL_65200;
    snprintf(s->vyn_instance, sizeof s->vyn_instance, "inst 1");
    EXPECT_EQ(0, get_user_apps(s, VPN_FLAG_PORTAL_65200));
    // The password the login chose, a VDI set, and the device type of 0x100.
    snprintf(s->password2, sizeof s->password2, "p&ss w");
    s->ad_pass_index = 1;
    s->vdi_flags = 1;
    snprintf(s->vdi_user, sizeof s->vdi_user, "vdi user");
    snprintf(s->vdi_password, sizeof s->vdi_password, "v&p=1");
    snprintf(s->vdi_domain, sizeof s->vdi_domain, "DOM/x");
    tervox_test::log_capture logs;
    EXPECT_EQ(0, get_user_apps(s, VPN_FLAG_PORTAL_9090));
    auto first = requests_to(kApps65200);
    auto second = requests_to(kApps9090);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    std::string tail = " HTTP/1.1\r\nHost: " + host_port() + "\r\n" + cookie_line() + "\r\n";
    EXPECT_EQ(first[0], std::string("GET ") + kApps65200 +
                            "?_uname=al%20ice&_role=r1%3Ar2&_pid=&sandbox=1&_instid=inst%201" +
                            tail);
    EXPECT_EQ(second[0], std::string("GET ") + kApps9090 +
                             "?_uname=al%20ice&_role=r1%3Ar2&_pid=p%26ss%20w&sandbox=1&_instid="
                             "inst%201&_vdiuser=vdi%20user&_vdipwd=v%26p%3D1&_vdidomain=DOM%2Fx"
                             "&_devtype=5" +
                             tail);
    bool shown = false;
    for (const auto& l : logs.lines()) {
        for (const char* secret : {"p%26ss", "v%26p", "8f3e21", kSpa.c_str()})
            EXPECT_EQ(l.message.find(secret), std::string::npos) << l.message;
        if (l.message.find("get_user_apps(spa=***): GET ") == 0 &&
            l.message.find("&_pid=***&sandbox=1") != std::string::npos)
            shown = true;
    }
    EXPECT_TRUE(shown);
}

TEST_F(UserApps, WithoutAPathNothingIsAsked) {
    serve({});
    vpn_session* s = logged_in();
    s->flags = 0;
    EXPECT_EQ(0, get_user_apps(s, 0));
    EXPECT_TRUE(requests().empty());
    EXPECT_STREQ("/prx/000/http/localhost:9090/query/hosts",
                 get_url_apps(s, VPN_FLAG_REMOTE_DESKTOP));
    s->flags = VPN_FLAG_PORTAL_65200 | VPN_FLAG_PORTAL_9090;
    EXPECT_STREQ(kApps65200, get_url_apps(s, 0)) << "0x40 is tested first";
}

TEST_F(UserApps, AFailedReplyReportsError1AndEmptiesTheCopy) {
    serve({{"GET", kApps65200, test_gateway::plain_reply("nope", "500 Internal Server Error")}});
    vpn_session* s = logged_in();
    EXPECT_EQ(0, get_user_apps(s, VPN_FLAG_PORTAL_65200));
    auto events = app_.events(VPN_CB_USER_APPS);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].error, 1);
    EXPECT_EQ(events[0].in_len, 0);
    EXPECT_EQ(app_res_copy(), "");
    EXPECT_EQ(g_l3vpn_data.app_res, nullptr);
}

TEST_F(UserApps, AnXmlBodyAfterOtherTextGoesToTheApplicationFromItsStart) {
    std::string body = "callback(" + kDoc + ");\n";
    serve({{"GET", kApps65200, pp::chunked(body, 11)}});
    vpn_session* s = logged_in();
    EXPECT_EQ(0, get_user_apps(s, VPN_FLAG_PORTAL_65200));
    auto events = app_.events(VPN_CB_USER_APPS);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].error, 0);
    EXPECT_EQ(events[0].in, kDoc + std::string(1, '\0'));
    EXPECT_EQ(app_res_copy(), kDoc) << "the proxy keeps the document";
    ASSERT_NE(web_sso_list(), nullptr) << "the applications were read";
    EXPECT_STREQ(web_sso_list()->user_field, "user");
    EXPECT_EQ(l4vpn_keepalive, 60) << "no layer 4 beside layer 3: no keepalive";
}

TEST_F(UserApps, BesideLayer3TheKeepaliveIsSet) {
    serve({{"GET", kApps65200, lp::ok(kDoc)}});
    vpn_session* s = logged_in();
    s->flags = VPN_FLAG_PORTAL_65200 | VPN_FLAG_L4_BESIDE_L3;
    EXPECT_EQ(0, get_user_apps(s, 0));
    EXPECT_EQ(l4vpn_keepalive, 45);
    auto events = app_.events(VPN_CB_USER_APPS);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].in, kDoc + std::string(1, '\0')) << "a document alone is handed whole";
}

int g_handed_keepalive = 0;
void record_keepalive(int seconds) { g_handed_keepalive = seconds; }

TEST_F(UserApps, BesideLayer3TheKeepaliveGoesOnlyToAFilledHook) {
    const struct {
        const char* name;
        void (*hook)(int);
        int handed;
    } cases[] = {
        {"a layer-4 session took the slot", record_keepalive, 45},
        {"no layer-4 session: dropped", nullptr, 0},
    };
    const user_apps_hooks saved = g_user_apps_hooks;
    serve({{"GET", kApps65200, lp::ok(kDoc)}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vpn_session* s = logged_in();
        s->flags = VPN_FLAG_PORTAL_65200 | VPN_FLAG_L4_BESIDE_L3;
        g_user_apps_hooks.set_l4vpn_keepalive = c.hook;
        g_handed_keepalive = 0;
        EXPECT_EQ(0, get_user_apps(s, 0));
        g_user_apps_hooks = saved;
        EXPECT_EQ(g_handed_keepalive, c.handed);
        EXPECT_EQ(l4vpn_keepalive, 60) << "only the hook reaches layer 4";
        EXPECT_EQ(app_res_copy(), kDoc);
    }
}

TEST_F(UserApps, ARefusedEventSets60) {
    serve({{"GET", kApps65200, lp::ok(kDoc)}});
    app_.on_event = [](int code, int, void*, int, void*, int*) {
        return code == VPN_CB_USER_APPS ? 9 : login_test::app_double::kDefault;
    };
    vpn_session* s = logged_in();
    EXPECT_EQ(9, get_user_apps(s, VPN_FLAG_PORTAL_65200));
    EXPECT_EQ(s->error, VPN_ERR_CALLBACK);
}

TEST_F(UserApps, AReadFailureRaisesNoEvent) {
    serve({{"GET", kApps65200, lp::hang_up()}});
    EXPECT_EQ(VPN_ERR_SOCKET_CLOSE, get_user_apps(logged_in(), VPN_FLAG_PORTAL_65200));
    EXPECT_TRUE(app_.events(VPN_CB_USER_APPS).empty());
    EXPECT_EQ(app_res_copy(), "<old/>");
}

}  // namespace

namespace {

TEST(RequestMask, ThePortalsSecretParameters) {
    EXPECT_EQ(mask_http_message("GET /a?_uname=al&_pid=pw%201&imei=DEV-1 HTTP/1.1\r\n\r\n"),
              "GET /a?_uname=al&_pid=<hidden, 6 bytes>&imei=<hidden, 5 bytes> HTTP/1.1\r\n\r\n");
}

}  // namespace
