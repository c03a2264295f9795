// The access-mode switch on a copy of the logged-in session: the request and
// its masked log line, the reply table in its order, the gateway's message,
// and the re-login the gateway may ask for.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "log_capture.h"
#include "product_fixture.h"
#include "vpn_aaa.h"
#include "vpn_errors.h"

namespace {

using namespace product_test;

std::string errormsg_page(const std::string& text) {
    return "var _QZ_str_errormsg = \"" + text + "\";\n";
}

class AccessMode : public ProductGatewayTest {
protected:
    void SetUp() override {
        ProductGatewayTest::SetUp();
        serve_logged_in();
    }
    int set_mode(const char* mode) {
        memset(message_, 'x', sizeof message_);
        return dovev_vpn_access_mode_set(mode, nullptr, message_, sizeof message_);
    }
    char message_[64];
};

TEST_F(AccessMode, TheRequestAndItsMaskedLogLine) {
    tervox_test::log_capture log;
    EXPECT_EQ(0, set_mode("a b"));
    EXPECT_STREQ("acsok", message_);
    auto seen = pages_.requests(cp::kAccessModePath);
    ASSERT_EQ(1u, seen.size());
    std::string head = "GET /prx/000/http/localhost/accessmode?modename=a%20b HTTP/1.1\r\nHost: " +
                       host_port() + "\r\nConnection: Keep-Alive\r\nCookie: ";
    EXPECT_EQ(head + kCookie + ";QZStandalone=true;SPA-Session=" + spa_ + "\r\n\r\n", seen[0]);
    EXPECT_TRUE(log.has(VPN_LOG_INFO, "access mode set start, mode name=a b.\n"));
    EXPECT_TRUE(log.has(VPN_LOG_INFO,
                        "access mode set start, req=" + head +
                            "QZSession=************;QZStandalone=true;SPA-Session=***\r\n\r\n.\n"));
    EXPECT_TRUE(log.has(VPN_LOG_INFO, "dovev_vpn_access_mode_set: finised with value : acsok.\n"));
    for (const auto& l : log.lines()) {
        EXPECT_EQ(std::string::npos, l.message.find(spa_)) << l.message;
        EXPECT_EQ(std::string::npos, l.message.find("feed+face")) << l.message;
    }
}

TEST_F(AccessMode, TheReplyTableInItsOrder) {
    struct {
        std::string page;
        int want;
        const char* message;
    } cases[] = {
        {errormsg_page("acsok_reconn"), 1, "acsok_reconn"},
        {errormsg_page("acsok"), 0, "acsok"},
        {errormsg_page("invparam"), 103, "invparam"},
        {errormsg_page("acsnoex"), 102, "acsnoex"},
        {errormsg_page("acswitchfail"), 104, "acswitchfail"},
        {errormsg_page("acsok") + errormsg_page("acswitchfail"), 0, "acsok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        pages_.set_replies("GET", cp::kAccessModePath, {cp::page(c.page)});
        EXPECT_EQ(c.want, set_mode("m"));
        EXPECT_STREQ(c.message, message_);
    }
}

TEST_F(AccessMode, AReloginWithTheApplicationsCredentials) {
    lp::page login;
    login.methods = {{"pw2", 0, 0, "Password", "ldap2", {}, {}}};
    pages_.set_replies("GET", cp::kAccessModePath, {lp::ok(lp::script(login))});
    pages_.set_replies("POST", cp::kAcsLoginPath,
                       {lp::found("/prx/000/http/localhost/welcome", {kCookie + "; path=/"})});
    int methods_seen = -1;
    app_.on_event = [&](int code, int, void* in, int, void* out, int* out_len) {
        if (code != VPN_CB_ACCESS_MODE) return 0;
        methods_seen = static_cast<aaa_info*>(in)->method_num;
        EXPECT_EQ(static_cast<int>(sizeof(auth_input)), *out_len);
        auto* cred = static_cast<auth_input*>(out);
        snprintf(cred->method, sizeof cred->method, "pw2");
        snprintf(cred->user, sizeof cred->user, "bob");
        snprintf(cred->password, sizeof cred->password, "pw 2");
        return 0;
    };
    EXPECT_EQ(0, set_mode("admin"));
    EXPECT_EQ(1, methods_seen);
    auto posts = pages_.requests(cp::kAcsLoginPath);
    ASSERT_EQ(1u, posts.size());
    EXPECT_EQ("bob", lp::form_field(posts[0], "uname"));
    EXPECT_EQ("pw 2", lp::form_field(posts[0], "pwd"));
    EXPECT_EQ("pw2", lp::form_field(posts[0], "method"));
}

TEST_F(AccessMode, AReloginKeepsTheGatewaysMessage) {
    lp::page login;
    login.methods = {{"pw", 0, 0, "Password", "ldap", {}, {}}};
    pages_.set_replies("GET", cp::kAccessModePath, {lp::ok(lp::script(login))});
    pages_.set_replies("POST", cp::kAcsLoginPath,
                       {lp::ok(errormsg_page("acs denied") + lp::method_list({}))});
    app_.on_event = [](int code, int, void*, int, void* out, int*) {
        if (code == VPN_CB_ACCESS_MODE) snprintf(static_cast<auth_input*>(out)->user, 257, "bob");
        return 0;
    };
    EXPECT_EQ(104, set_mode("admin"));
    EXPECT_STREQ("acs denied", message_);
}

TEST_F(AccessMode, TheReloginEventsAnswers) {
    lp::page login;
    login.methods = {{"pw", 0, 0, "Password", "ldap", {}, {}}};
    struct {
        const char* name;
        std::string page;
        int answer;
        int want;
    } cases[] = {
        {"not processed", lp::script(login), 108, 108},
        {"refused", lp::script(login), 5, 104},
        {"no method", "var _QZ_str_title = \"x\";\n", 0, 104},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pages_.set_replies("GET", cp::kAccessModePath, {lp::ok(c.page)});
        int answer = c.answer;
        app_.on_event = [answer](int code, int, void*, int, void*, int*) {
            return code == VPN_CB_ACCESS_MODE ? answer : 0;
        };
        EXPECT_EQ(c.want, set_mode("admin"));
    }
    EXPECT_TRUE(pages_.requests(cp::kAcsLoginPath).empty());
}

TEST_F(AccessMode, BadArgumentsAndAGatewayThatIsGone) {
    char message[8];
    EXPECT_EQ(103, dovev_vpn_access_mode_set("m", nullptr, nullptr, 8));
    EXPECT_EQ(103, dovev_vpn_access_mode_set(nullptr, nullptr, message, sizeof message));
    gw_->stop();
    EXPECT_EQ(105, set_mode("m"));
    memset(&current_session, 0, sizeof current_session);
    EXPECT_EQ(103, set_mode("m"));
}

TEST_F(AccessMode, TheValuesOfTheSession) {
    vpn_session& s = g_l3vpn_data.sess;
    snprintf(s.user, sizeof s.user, "alice");
    snprintf(s.dept, sizeof s.dept, "ops");
    snprintf(s.acs_mode, sizeof s.acs_mode, "office");
    char buf[512];
    EXPECT_EQ(0, dovev_vpn_get_access_mode_msg(buf, sizeof buf));
    EXPECT_STREQ("username=alice&qz_dept=ops&qz_headship=&qz_credivice=&qz_perinfo=&role_names=&"
                 "acs_mode=office&acs_desc=",
                 buf);
    EXPECT_EQ(0, dovev_vpn_get_access_mode_msg(buf, 10));
    EXPECT_STREQ("username=", buf);
    memset(&s, 0, sizeof s);
    EXPECT_EQ(0, dovev_vpn_get_access_mode_msg(buf, sizeof buf));
    EXPECT_STREQ("username=&qz_dept=&qz_headship=&qz_credivice=&qz_perinfo=&role_names=&acs_mode=&"
                 "acs_desc=",
                 buf);
}

}  // namespace
