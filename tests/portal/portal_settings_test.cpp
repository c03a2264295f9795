// The portal settings of the welcome script.
#include "portal_fixture.h"
#include "vpn_portal.h"

namespace {

using namespace portal_test;

portal_settings read_settings(vpn_session* s) {
    portal_settings ps;
    memset(&ps, 0, sizeof ps);
    ps.autolaunch = -1;
    get_settings_brisquel(s, &ps);
    return ps;
}

class PortalSettings : public PortalTest {};

TEST_F(PortalSettings, WhatTheWelcomeScriptSays) {
    struct {
        const char* name;
        std::string page;
        uint32_t show_bookmark;
        uint32_t cs_enable;
        uint32_t interval;
        int autolaunch;
        std::string url;
        std::string tips;
    } cases[] = {
        {"all stated",
         "var _QZ_show_bookmark = true;\nvar _QZ_clientsecurity_postlogin_enable=true;\n"
         "var _QZ_clientsecurity_postlogin_interval = 30;\nvar _QZ_autolaunch= true;\n"
         "var _QZ_autolaunch_url = \"https://portal/app?x=1\";\n"
         "var _QZ_str_welcome_tips = \"Hello there\";\n",
         1, 1, 30, 1, "https://portal/app?x=1", "Hello there"},
        {"no blank after the equals sign",
         "var _QZ_show_bookmark =true;\nvar _QZ_clientsecurity_postlogin_interval =30;\n"
         "var _QZ_autolaunch = false;\nvar _QZ_autolaunch_url = \"https://not/read\";\n",
         1, 0, 0, 0, "", ""},
        {"a capital T matches no form",
         "var _QZ_show_bookmark = True;\nvar _QZ_autolaunch = True;\n", 0, 0, 0, -1, "", ""},
        {"nothing stated", "var _QZ_other = 1;\n", 0, 0, 0, -1, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve({{"GET", "/prx/000/http/localhost/qz_welcome.js", lp::ok(c.page)}});
        portal_settings ps = read_settings(logged_in());
        EXPECT_EQ(ps.show_bookmark, c.show_bookmark);
        EXPECT_EQ(ps.cs_postlogin_enable, c.cs_enable);
        EXPECT_EQ(ps.cs_postlogin_interval, c.interval);
        EXPECT_EQ(ps.autolaunch, c.autolaunch);
        EXPECT_EQ(ps.autolaunch_url, c.url);
        EXPECT_EQ(ps.welcome_tips, c.tips);
        gw_->stop();
    }
}

TEST_F(PortalSettings, AFailedFetchKeepsTheDefaults) {
    serve({{"GET", "/prx/000/http/localhost/qz_welcome.js", lp::hang_up()}});
    portal_settings ps = read_settings(logged_in());
    EXPECT_EQ(ps.show_bookmark, 0u);
    EXPECT_EQ(ps.autolaunch, -1);
}

}  // namespace
