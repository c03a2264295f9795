// The instance query: its request, the instance and the VDI credentials.
#include "log_capture.h"
#include "portal_fixture.h"
#include "vpn_globals.h"
#include "vpn_portal.h"

namespace {

using namespace portal_test;

constexpr char kInfo[] = "/prx/000/http/localhost:9090/query/info?";

class VynInstance : public PortalTest {};

TEST_F(VynInstance, TheQueryAndTheVdiCredentials) {
    serve(
        {{"GET", kInfo,
          pp::chunked("<?xml version=\"1.0\"?><r><Instance>vx-1</Instance><vdiauth>1</vdiauth></r>",
                      5)}});
    fixed_spa();
    app_.on_event = [](int code, int, void*, int, void* out, int* out_len) {
        if (code != VPN_CB_VDI_CREDENTIALS)
            return login_test::app_double::kDefault;
        EXPECT_EQ(*out_len, static_cast<int>(sizeof(auth_input)));
        auto* in = static_cast<auth_input*>(out);
        snprintf(in->user, sizeof in->user, "vdi-user");
        snprintf(in->password, sizeof in->password, "vdi-pass");
        snprintf(in->password2, sizeof in->password2, "vdi-domain");
        return 0;
    };
    vpn_session* s = logged_in(true);
    tervox_test::log_capture logs;
    EXPECT_EQ(0, get_vyn_instance(s));
    auto seen = requests_to(kInfo);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], std::string("GET ") + kInfo +
                           "_uname=al%20ice&_sessid=8f3e21%2Bc0ffee_42 HTTP/1.1\r\nHost: " +
                           host_port() + "\r\n" + cookie_line() + "\r\n");
    EXPECT_STREQ(s->vyn_instance, "vx-1");
    EXPECT_EQ(s->vdi_flags & 1, 1u);
    EXPECT_STREQ(s->vdi_user, "vdi-user");
    EXPECT_STREQ(s->vdi_password, "vdi-pass");
    EXPECT_STREQ(s->vdi_domain, "vdi-domain");
    auto events = app_.events(VPN_CB_VDI_CREDENTIALS);
    ASSERT_EQ(events.size(), 1u);
    bool logged = false;
    for (const auto& l : logs.lines()) {
        EXPECT_EQ(l.message.find("c0ffee"), std::string::npos) << l.message;
        if (l.message.find("req_log: GET /prx/000/http/localhost:9090/query/info? postlen(") == 0)
            logged = true;
    }
    EXPECT_TRUE(logged);
}

TEST_F(VynInstance, ARefusedVdiEventStoresNothing) {
    serve({{"GET", kInfo, lp::ok("<r><vdiauth>1</vdiauth></r>")}});
    app_.on_event = [](int code, int, void*, int, void*, int*) {
        return code == VPN_CB_VDI_CREDENTIALS ? 1 : login_test::app_double::kDefault;
    };
    vpn_session* s = logged_in(true);
    EXPECT_EQ(0, get_vyn_instance(s));
    EXPECT_EQ(s->vdi_flags, 0u);
}

TEST_F(VynInstance, OtherRepliesKeepTheInstance) {
    serve({{"GET", kInfo,
            test_gateway::plain_reply("<r><Instance>x</Instance></r>", "404 Not Found")}});
    vpn_session* s = logged_in(true);
    snprintf(s->vyn_instance, sizeof s->vyn_instance, "kept");
    EXPECT_EQ(0, get_vyn_instance(s));
    EXPECT_STREQ(s->vyn_instance, "kept");
    EXPECT_TRUE(app_.events(VPN_CB_VDI_CREDENTIALS).empty());
}

TEST_F(VynInstance, ACookieWithoutEqualsSendsNothing) {
    serve({});
    vpn_session* s = logged_in(true);
    snprintf(s->cookie, sizeof s->cookie, "no-equals-here");
    EXPECT_EQ(1, get_vyn_instance(s));
    snprintf(s->cookie, sizeof s->cookie,
             "QZsession=a\x01"
             "b");
    EXPECT_EQ(1, get_vyn_instance(s)) << "a control character never reaches the request line";
    EXPECT_TRUE(requests().empty());
}

}  // namespace
