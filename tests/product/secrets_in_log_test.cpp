// Requests and replies of the client interface reach the log only masked:
// the session cookie, the SPA session value and the cookies a reply sets
// show as lengths. Requests are sized from their content: a cookie of 4,100
// characters is carried whole.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "product_fixture.h"

namespace {

using namespace product_test;

const std::string kLongCookie = "QZsession=" + std::string(4100, 'L') + "+x_1";
const std::string kSetCookie = "Set-Cookie: QZsession=replysecret+r_9; path=/";

class SecretsInLog : public ProductGatewayTest {
protected:
    void SetUp() override {
        ProductGatewayTest::SetUp();
        table_.add(kLongCookie);
        pages_.set_replies("GET", cp::kAccessModePath,
                           {lp::ok("var _QZ_str_errormsg = \"acsok\";\n", {kSetCookie})});
        pages_.set_replies("GET", cp::kEnvChangedPath,
                           {lp::ok("var _QZ_str_errormsg = \"changeok||\";\n", {kSetCookie})});
        pages_.set_replies("GET", cp::kPasschangePath, {lp::ok("var a = 1;\n", {kSetCookie})});
        serve_logged_in();
        // Longer than any start record holds: set on the logged-in copy itself.
        snprintf(current_session.cookie, sizeof current_session.cookie, "%s", kLongCookie.c_str());
    }
};

TEST_F(SecretsInLog, EveryCallOfTheInterface) {
    char buf[256];
    auto methods = std::make_unique<aaa_info>();
    struct {
        const char* name;
        const char* path;
        std::function<void()> call;
    } calls[] = {
        {"device list", cp::kHwidListPath, [&] { dovev_vpn_get_hwid_list(buf, sizeof buf); }},
        {"login methods", cp::kLoginScriptPath, [&] { dovev_vpn_get_auth_info(methods.get()); }},
        {"password change", cp::kPasschangePath, [&] { dovev_vpn_change_password(1, ""); }},
        {"access mode", cp::kAccessModePath,
         [&] { dovev_vpn_access_mode_set("m", nullptr, buf, sizeof buf); }},
        {"environment", cp::kEnvChangedPath,
         [&] { tervox_start_env_action("a=1", buf, sizeof buf); }},
        {"wireguard", cp::kWgConnectPath, [&] { dovev_vpn_wg_start(1, "{\"k\":\"v\"}", buf, sizeof buf); }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        tervox_test::log_capture log;
        c.call();
        std::vector<std::string> seen = pages_.requests(c.path);
        ASSERT_FALSE(seen.empty());
        EXPECT_NE(std::string::npos, seen[0].find(kLongCookie)) << "the cookie is carried whole";
        ASSERT_FALSE(log.lines().empty());
        for (const auto& l : log.lines()) {
            EXPECT_EQ(std::string::npos, l.message.find("LLLL")) << l.message;
            EXPECT_EQ(std::string::npos, l.message.find(spa_)) << l.message;
            EXPECT_EQ(std::string::npos, l.message.find("replysecret")) << l.message;
        }
    }
}

}  // namespace
