// The secondary login steps against the test gateway: device registration,
// password change, matrix password, challenge and SMS code, each reached by
// the redirect of a login request and followed to its end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dovev_vpn.h"
#include "login_fixture.h"
#include "vpn_aaa_js.h"

namespace {

using namespace login_test;
using test_gateway::route;
using test_gateway::scripted_reply;

// The name has to be the "pw" that serve_steps writes into the session's method field.
const lp::method kPassword = {"pw", 0, 0, "Password", "ldap", {}, {}};
const std::string kLocal = "/prx/000/http/localhost/";

// Builds the whole expected request for a byte-for-byte comparison, so header order and spacing
// matter. `cookie_line` must come without a line end, since one is added here, and Content-Length
// is computed from the body as sent, after escaping.
std::string form_post(const std::string& path, const std::string& host,
                      const std::string& cookie_line, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + cookie_line +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The login request redirects to the step's page with the session cookie.
scripted_reply to_step(const std::string& page, std::vector<std::string> cookies = {}) {
    // The session cookie goes in front of the step's own cookies. The vector is a by-value copy,
    // so the caller's list does not change.
    cookies.insert(cookies.begin(), kSessionCookie + "; path=/");
    return lp::found(kLocal + page, cookies);
}

// A test calls serve_steps first, then sets how the application answers, then calls run. The
// session and `info_` last through the whole test, so a second run starts with what the first one
// left in them.
class SecondarySteps : public LoginGatewayTest {
  protected:
    // The login route is added to the step's routes before they are served, so a test lists only
    // what follows the login. The return type must stay void, because ASSERT_EQ leaves the
    // function with a plain return.
    void serve_steps(scripted_reply login_reply, std::vector<route> step_routes) {
        step_routes.insert(step_routes.begin(), route{"POST", kLoginPath, login_reply});
        serve(step_routes);
        sess_ = connected();
        snprintf(sess_->method, sizeof sess_->method, "pw");
        snprintf(sess_->user, sizeof sess_->user, "alice");
        snprintf(sess_->password, sizeof sess_->password, "old");
        info_ = std::make_unique<aaa_info>();
        std::string page = lp::method_list({kPassword});
        ASSERT_EQ(get_aaa_method_info(page.c_str(), info_.get()), 0);
    }
    int run(uint32_t first_kind = 1) {
        // login_xq writes to the count and can leave it at 0, so it is set again before each run.
        count_ = 1;
        return login_xq(sess_, info_.get(), first_kind, &count_);
    }
    // Answers `code` with `text` in the first password field (second: `text2`).
    void answer(int code, std::string text, std::string text2 = "") {
        // The texts are captured by copy because the handler outlives this call. Returning 0 means
        // answered, other events get the double's default, and snprintf cuts a text that is longer
        // than its field.
        app_.on_event = [code, text, text2](int c, int, void*, int, void* out, int*) {
            if (c != code)
                return app_double::kDefault;
            auth_input* a = static_cast<auth_input*>(out);
            snprintf(a->password, sizeof a->password, "%s", text.c_str());
            snprintf(a->password2, sizeof a->password2, "%s", text2.c_str());
            return 0;
        };
    }
    // The line has no line end; form_post or the caller adds it.
    std::string session_cookie_line() const {
        return "Cookie: QZStandalone=true;SPA-Session=;" + kSessionCookie;
    }

    // Holds the pointer that connected() returns; this class does not free it.
    vpn_session* sess_ = nullptr;
    std::unique_ptr<aaa_info> info_;
    uint32_t count_ = 1;
};

// The refusal is an ordinary 200 page. What marks it is a non-empty error text, which becomes the
// prompt of the next attempt.
scripted_reply refused(const std::string& text) {
    return lp::ok("var _QZ_str_error_pass = \"" + text + "\";\nvar _QZ_x = 1;\n");
}

// Three refusals and one redirect make four prompts and four posts. The first prompt shows the
// password rule from the script page, and each later one shows the text of the refusal before it.
// The third refusal has an empty _QZ_str_error_pass, so _QZ_str_errormsg supplies the text.
TEST_F(SecondarySteps, PasswordChangeRefusedThriceThenAccepted) {
    serve_steps(
        to_step("passchange"),
        {{"GET", kLocal + "qz_passchange.js", lp::ok("var _QZ_passwd_rule = \"at least 8\";\n")},
         {"POST",
          kLocal + "passchange",
          {},
          lp::in_turn(
              {refused("too short"), refused("too simple"),
               lp::ok("var _QZ_str_error_pass = \"\";\nvar _QZ_str_errormsg = \"reused\";\n"),
               lp::found(kLocal + "autolaunch", {"role_names=ops"})})}});
    answer(VPN_CB_CHANGE_PASSWORD, "N3w&pw");
    EXPECT_EQ(run(), 0);
    std::vector<event_seen> asked = app_.events(VPN_CB_CHANGE_PASSWORD);
    ASSERT_EQ(asked.size(), 4u);
    EXPECT_EQ(asked[0].in, "at least 8");
    EXPECT_EQ(asked[1].in, "too short");
    EXPECT_EQ(asked[2].in, "too simple");
    EXPECT_EQ(asked[3].in, "reused");
    EXPECT_EQ(asked[3].in_len, 6);
    // The roles come from the role_names cookie on the final redirect.
    EXPECT_STREQ(sess_->role_data, "ops");
    EXPECT_EQ(requests_to(kLocal + "qz_passchange.js")[0],
              "GET /prx/000/http/localhost/qz_passchange.js HTTP/1.1\r\nHost: " + host_port() +
                  "\r\n" + session_cookie_line() + "\r\n\r\n");
    // Index 3 is the fourth post, the accepted one. The application filled only the first password
    // field, so confirm repeats that value, and the ampersand is escaped in both places so that it
    // does not split the form.
    EXPECT_EQ(requests_to(kLocal + "passchange")[3],
              form_post(kLocal + "passchange", host_port(), session_cookie_line(),
                        "new_pass=N3w%26pw&confirm=N3w%26pw"));
}

// The gateway refuses every post, and the step gives up with 79 after the tenth attempt. The last
// refusal text is left in `info_` for the caller.
TEST_F(SecondarySteps, PasswordChangeRefusedTenTimes) {
    serve_steps(to_step("ldappasschange"),
                {{"GET", kLocal + "qz_passchange.js", lp::ok("no rule here\n")},
                 {"POST", kLocal + "ldappasschange", refused("policy says no")}});
    answer(VPN_CB_CHANGE_PASSWORD, "x");
    EXPECT_EQ(run(), 79);
    EXPECT_EQ(app_.events(VPN_CB_CHANGE_PASSWORD).size(), 10u);
    EXPECT_EQ(app_.events(VPN_CB_CHANGE_PASSWORD)[0].in_len, 2047);  // the page lacked the rule
    EXPECT_EQ(requests_to(kLocal + "ldappasschange").size(), 10u);
    EXPECT_STREQ(info_->str_errormsg_login, "policy says no");
}

// The same post answered by a redirect to welcome instead of autolaunch ends the login with 144,
// and the user is not asked again.
TEST_F(SecondarySteps, PasswordChangeStraightToTheWelcomePage) {
    serve_steps(to_step("passchange"),
                {{"GET", kLocal + "qz_passchange.js", lp::ok("var _QZ_passwd_rule = \"r\";\n")},
                 {"POST", kLocal + "passchange", lp::found(kLocal + "welcome")}});
    answer(VPN_CB_CHANGE_PASSWORD, "x");
    EXPECT_EQ(run(), 144);
    EXPECT_EQ(app_.events(VPN_CB_CHANGE_PASSWORD).size(), 1u);
}

TEST_F(SecondarySteps, PasswordChangeUnanswered) {
    serve_steps(to_step("passchange"), {});
    // A non-zero answer from the application means that the user gave no password, and the step
    // ends with 60. Neither the rule page nor the form has a route here.
    app_.on_event = [](int code, int, void*, int, void*, int*) {
        return code == VPN_CB_CHANGE_PASSWORD ? 1 : app_double::kDefault;
    };
    EXPECT_EQ(run(), 60);
}

// boxCount is a bare number while the other values are quoted, so both forms of page variable are
// read. posPassword is on the page but is not sent for CONFIRM_PASSWORD.
const std::string kSmxPage =
    lp::var("action", lp::quoted("CONFIRM_PASSWORD")) + lp::var("boxCount", "2") +
    lp::var("charcheck", lp::quoted("1")) + lp::var("smxRecpNo", lp::quoted("R9")) +
    lp::var("matrixResource", lp::quoted("A1 B2")) + lp::var("posPassword", lp::quoted("PP"));

TEST_F(SecondarySteps, MatrixPassword) {
    // The navigation cookie set by the redirect has to come back at the front of the Cookie line
    // of the form post.
    serve_steps(
        to_step("smx", {"QZ_nav1=1%3dopen%262%3dbuttons%263%3dright%264%3dclosed%265%3dS1%26eoc"}),
        {{"GET", kLocal + "qz_smx.js", lp::ok(kSmxPage)}, {"POST", kLocal + "smx", welcome()}});
    answer(VPN_CB_MATRIX_PASSWORD, "a&1");
    EXPECT_EQ(run(), 0);
    std::vector<event_seen> asked = app_.events(VPN_CB_MATRIX_PASSWORD);
    ASSERT_EQ(asked.size(), 1u);
    // The application is handed the whole smx_info structure and not a text, so the input length
    // is its size.
    EXPECT_EQ(asked[0].in_len, static_cast<int>(sizeof(smx_info)));
    // Only the user name and the typed password are escaped: "a&1" becomes a%261, while "A1 B2"
    // from the page goes back with its space as it is.
    EXPECT_EQ(
        requests_to(kLocal + "smx")[0],
        form_post(kLocal + "smx", host_port(),
                  "Cookie: QZ_nav1=1%3dopen%262%3dbuttons%263%3dright%264%3dclosed%265%3dS1%26eoc;"
                  "QZStandalone=true;SPA-Session=;" +
                      kSessionCookie,
                  "username=alice&_QZ_matrixResource=A1 B2&_QZ_boxCount=2&_QZ_charcheck=1"
                  "&_QZ_smxRecpNo=R9&pwd=a%261"));
}

// Without an answer the form is still posted, with an empty pwd and a cancel field at the end. The
// welcome reply to it changes nothing: the result remains 60.
TEST_F(SecondarySteps, MatrixPasswordUnansweredSendsTheCancel) {
    serve_steps(to_step("smx"), {{"GET", kLocal + "qz_smx.js", lp::ok(kSmxPage)},
                                 {"POST", kLocal + "smx", welcome()}});
    app_.on_event = [](int code, int, void*, int, void*, int*) {
        return code == VPN_CB_MATRIX_PASSWORD ? 1 : app_double::kDefault;
    };
    EXPECT_EQ(run(), 60);
    EXPECT_EQ(
        lp::body(requests_to(kLocal + "smx")[0]),
        "username=alice&_QZ_matrixResource=A1 B2&_QZ_boxCount=2&_QZ_charcheck=1&_QZ_smxRecpNo=R9"
        "&pwd=&cancel=Cancel");
}

// Calls build_smx_req directly, so each action is checked without a login. The values hold spaces
// and plus signs to show which fields are escaped.
TEST_F(SecondarySteps, MatrixRequestsByAction) {
    auto sess = test_gateway::session_for(443);
    snprintf(sess->user, sizeof sess->user, "u v");
    smx_info smx;
    memset(&smx, 0, sizeof smx);
    snprintf(smx.matrixResource, sizeof smx.matrixResource, "M");
    snprintf(smx.boxCount, sizeof smx.boxCount, "3");
    snprintf(smx.charcheck, sizeof smx.charcheck, "C");
    snprintf(smx.smxRecpNo, sizeof smx.smxRecpNo, "N");
    snprintf(smx.posPassword, sizeof smx.posPassword, "P+1");
    auth_input a;
    memset(&a, 0, sizeof a);
    strcpy(a.password, "x y");
    strcpy(a.password2, "z+");
    // Action 1 sends one password and the smxRecpNo field, 2 leaves that field out, 3 sends two
    // passwords as pwd1 and pwd2, and 4 sends _QZ_posPassword in place of a typed password. "P+1"
    // goes out unescaped there, whereas the typed "z+" becomes z%2B.
    const struct {
        uint32_t action;
        std::string body;
    } cases[] = {
        {1,
         "username=u%20v&_QZ_matrixResource=M&_QZ_boxCount=3&_QZ_charcheck=C&_QZ_smxRecpNo=N&pwd=x%"
         "20y"},
        {2, "username=u%20v&_QZ_matrixResource=M&_QZ_boxCount=3&_QZ_charcheck=C&pwd=x%20y"},
        {3,
         "username=u%20v&_QZ_matrixResource=M&_QZ_boxCount=3&_QZ_charcheck=C&_QZ_smxRecpNo=N&pwd1="
         "x%20y"
         "&pwd2=z%2B"},
        {4, "username=u%20v&_QZ_smxRecpNo=N&_QZ_posPassword=P+1"},
    };
    for (const auto& c : cases) {
        smx.action = c.action;
        char* req = nullptr;
        ASSERT_EQ(build_smx_req(sess.get(), &smx, &a, &req, 0), 0);
        EXPECT_EQ(lp::body(req), c.body) << c.action;
        // The request is allocated by build_smx_req and belongs to the caller, who releases it
        // with free.
        free(req);
    }
    // For action 0 the result is 1 and the pointer stays null, so there is nothing to release.
    smx.action = 0;
    char* req = nullptr;
    EXPECT_EQ(build_smx_req(sess.get(), &smx, &a, &req, 0), 1);
    EXPECT_EQ(req, nullptr);
}

// The page names the action X, and the login ends with 1, the code build_smx_req gives for action
// 0. No form is posted, not even a cancel.
TEST_F(SecondarySteps, MatrixPageWithoutAKnownActionSendsNothing) {
    serve_steps(to_step("smx"),
                {{"GET", kLocal + "qz_smx.js", lp::ok(lp::var("action", lp::quoted("X")))}});
    answer(VPN_CB_MATRIX_PASSWORD, "a");
    EXPECT_EQ(run(), 1);
    EXPECT_TRUE(requests_to(kLocal + "smx").empty());
}

TEST_F(SecondarySteps, ChallengeAnsweredThenAccepted) {
    serve_steps(to_step("challenge"),
                {{"GET", kLocal + "challenge",
                  lp::ok(lp::var("str_info_chal", lp::quoted("What is 6x7?")))},
                 {"POST", kLocal + "challenge", welcome()}});
    answer(VPN_CB_CHALLENGE, "42 x");
    EXPECT_EQ(run(), 0);
    std::vector<event_seen> asked = app_.events(VPN_CB_CHALLENGE);
    ASSERT_EQ(asked.size(), 1u);
    // The event double keeps its input as raw bytes, so they are viewed as the structure again.
    const challenge_info* chal = reinterpret_cast<const challenge_info*>(asked[0].in.data());
    EXPECT_STREQ(chal->str_info_chal, "What is 6x7?");
    // The page and the form share one path: index 0 is the GET and index 1 the answer.
    std::vector<std::string> posts = requests_to(kLocal + "challenge");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[1],
              form_post(kLocal + "challenge", host_port(), session_cookie_line(), "pwd=42%20x"));
}

// The two replies are used up across two runs. The first carries a new method list, so the login
// can be tried again: the result is 80, the count stays 1 and `info_` now holds two methods. The
// second has only a message, so the result is 850 and the count drops to 0.
TEST_F(SecondarySteps, ChallengeFailures) {
    scripted_reply with_methods =
        lp::ok(lp::var("str_errormsg_login", lp::quoted("594 not allowed")) +
               lp::method_list({kPassword, {"tok", 1, 0, "", "", {}, {}}}));
    serve_steps(
        to_step("challenge"),
        {{"GET", kLocal + "challenge", lp::ok(lp::var("str_info_chal", lp::quoted("?")))},
         {"POST",
          kLocal + "challenge",
          {},
          lp::in_turn({with_methods, lp::ok(lp::var("str_errormsg_login", lp::quoted("no")))})}});
    answer(VPN_CB_CHALLENGE, "1");
    EXPECT_EQ(run(), 80);
    EXPECT_EQ(count_, 1u);
    EXPECT_EQ(info_->method_num, 2);
    EXPECT_STREQ(info_->str_errormsg_login, "594 not allowed");

    EXPECT_EQ(run(), 850);
    EXPECT_EQ(count_, 0u);
    EXPECT_EQ(info_->msg_id, 850);
    // The count covers both runs, so only one of them raised the event.
    EXPECT_EQ(app_.events(VPN_CB_LOGIN).size(), 1u);  // the notice
}

TEST_F(SecondarySteps, SmsCodeAnsweredByTheEvent) {
    serve_steps(
        to_step("sms"),
        {{"GET", kLocal + "sms", lp::ok(lp::var("str_phone_number", lp::quoted("138****")))},
         {"POST", kLocal + "sms", {}, lp::in_turn({welcome(), welcome()})}});
    answer(VPN_CB_SMS, "12 34");
    EXPECT_EQ(run(), 0);
    // Each run fetches the page and then posts the code, so the posts are at index 1 for this run
    // and index 3 for the next.
    EXPECT_EQ(requests_to(kLocal + "sms")[1],
              form_post(kLocal + "sms", host_port(), session_cookie_line(),
                        "vcode=12%2034&resend=false"));

    // An overlong code is cut so that the form stays within 255 characters.
    answer(VPN_CB_SMS, std::string(300, '7'));
    EXPECT_EQ(run(), 0);
    std::string body = lp::body(requests_to(kLocal + "sms")[3]);
    // "vcode=" takes 6 characters and "&resend=false" 13, which leaves 255 - 19 = 236 for the
    // code.
    EXPECT_EQ(body, "vcode=" + std::string(236, '7') + "&resend=false");
    EXPECT_EQ(body.size(), 255u);
}

TEST_F(SecondarySteps, AsynchronousSmsCodeAndCancel) {
    serve_steps(to_step("sms"),
                {{"GET", kLocal + "sms", lp::ok(lp::var("str_otp_result", lp::quoted("ok")))},
                 {"POST", kLocal + "sms", welcome()}});
    // With the flag set, the step raises VPN_CB_ASYNC_SMS instead of VPN_CB_SMS and then sleeps in
    // short steps until an input has been written.
    g_new_sms_flag = 1;
    // The hook runs inside the step's own sleep, so the code arrives during the wait without a
    // second thread. `n` is the running number of the sleep.
    fake_time::on_sleep() = [](int n) {
        if (n != 3)
            return;
        auth_input in;
        memset(&in, 0, sizeof in);
        strcpy(in.password, "777");
        dovev_vpn_set_authinfo(&in, 1);
    };
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(app_.events(VPN_CB_ASYNC_SMS).size(), 1u);
    EXPECT_TRUE(app_.events(VPN_CB_SMS).empty());
    EXPECT_EQ(lp::body(requests_to(kLocal + "sms")[1]), "vcode=777&resend=false");

    // A cancel written after two seconds ends the step at the next look.
    fake_time::install();
    fake_time::on_sleep() = [](int n) {
        if (n == 20)
            aaa_auth_input_cancel();
    };
    EXPECT_EQ(run(), 60);
    // Twenty sleeps in two seconds are 0.1 seconds each. The count stops at 20, so the step does
    // not sleep again once the cancel is in.
    EXPECT_EQ(fake_time::sleeps(), 20);
    EXPECT_EQ(requests_to(kLocal + "sms").size(), 3u);  // two pages, one code
}

// A stop request ends the wait with 41, not with the 60 of a cancel, and the code is also stored
// in the session. No route for the form is needed because no code is ever sent.
TEST_F(SecondarySteps, AStopEndsTheAsynchronousSmsWait) {
    serve_steps(to_step("sms"),
                {{"GET", kLocal + "sms", lp::ok(lp::var("str_otp_result", lp::quoted("ok")))}});
    g_new_sms_flag = 1;
    vpn_session* s = sess_;
    fake_time::on_sleep() = [s](int n) {
        if (n == 4)
            vpn_session_request_stop(s);
    };
    EXPECT_EQ(run(), 41);
    EXPECT_EQ(sess_->error, 41);
    // The request comes during the fourth sleep and is noticed before a fifth.
    EXPECT_EQ(fake_time::sleeps(), 4);
}

TEST_F(SecondarySteps, DeviceRegistration) {
    lp::page reg;
    reg.methods = {{"reg", 0, 0, "Register", "devsrv", {}, {}}};
    serve_steps(to_step("register"),
                {{"GET", kLocal + "register", lp::ok(lp::script(reg))},
                 {"POST",
                  kLocal + "register",
                  {},
                  lp::in_turn({welcome(), lp::ok(lp::var("str_errormsg_login",
                                                         lp::quoted("644 pending")))})}});
    // The handler fills the fields itself because answer() sets only the two passwords, and
    // registration also needs a method, a user and a device name.
    app_.on_event = [](int code, int, void*, int, void* out, int*) {
        if (code != VPN_CB_DEVICE_REGISTER)
            return app_double::kDefault;
        auth_input* a = static_cast<auth_input*>(out);
        strcpy(a->method, "reg");
        strcpy(a->user, "alice");
        strcpy(a->password, "r p");
        strcpy(a->devname, "laptop");
        return 0;
    };
    EXPECT_EQ(run(), 0);
    std::vector<event_seen> asked = app_.events(VPN_CB_DEVICE_REGISTER);
    ASSERT_EQ(asked.size(), 1u);
    // The event receives the parsed register page as an aaa_info, whose first method is the one
    // the page listed.
    EXPECT_STREQ(reinterpret_cast<const aaa_info*>(asked[0].in.data())->methods[0].name, "reg");
    std::string post = requests_to(kLocal + "register")[1];
    EXPECT_EQ(lp::request_line(post), "POST /prx/000/http/localhost/register HTTP/1.1");
    EXPECT_EQ(lp::form_field(post, "method"), "reg");
    EXPECT_EQ(lp::form_field(post, "pwd"), "r p");
    EXPECT_EQ(lp::form_field(post, "device_name"), "laptop");

    // The second run gets the gateway's message instead of a welcome. The number at its start,
    // 644, becomes `msg_id`, while the login itself returns 61.
    EXPECT_EQ(run(), 61);
    EXPECT_EQ(info_->msg_id, 644);
    EXPECT_STREQ(info_->str_errormsg_login, "644 pending");
}

// Each step's form is answered by a redirect to the next step, and a single login_xq call follows
// them all to the welcome page.
TEST_F(SecondarySteps, AChainOfSteps) {
    serve_steps(to_step("smx"),
                {{"GET", kLocal + "qz_smx.js", lp::ok(kSmxPage)},
                 {"POST", kLocal + "smx", to_step("challenge", {"acs_mode=Lab"})},
                 {"GET", kLocal + "challenge", lp::ok(lp::var("str_info_chal", lp::quoted("?")))},
                 {"POST", kLocal + "challenge", to_step("sms")},
                 {"GET", kLocal + "sms", lp::ok(lp::var("str_otp_result", lp::quoted("ok")))},
                 {"POST", kLocal + "sms", welcome({"username=alice2"})}});
    // One handler answers all three steps. The SMS code comes through the plain event here, since
    // this test does not set g_new_sms_flag.
    app_.on_event = [](int code, int, void*, int, void* out, int*) {
        if (code != VPN_CB_MATRIX_PASSWORD && code != VPN_CB_CHALLENGE && code != VPN_CB_SMS)
            return app_double::kDefault;
        strcpy(static_cast<auth_input*>(out)->password, "ans");
        return 0;
    };
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(app_.codes(),
              (std::vector<int>{VPN_CB_MATRIX_PASSWORD, VPN_CB_CHALLENGE, VPN_CB_SMS}));
    std::vector<std::string> paths;
    for (const std::string& r : requests())
        paths.push_back(lp::request_line(r));
    // One login post, then a page and a form for each of three steps, makes 1 + 2 * 3 = 7
    // requests, and their order is checked too.
    EXPECT_EQ(paths, (std::vector<std::string>{"POST /prx/000/http/localhost/login HTTP/1.1",
                                               "GET /prx/000/http/localhost/qz_smx.js HTTP/1.1",
                                               "POST /prx/000/http/localhost/smx HTTP/1.1",
                                               "GET /prx/000/http/localhost/challenge HTTP/1.1",
                                               "POST /prx/000/http/localhost/challenge HTTP/1.1",
                                               "GET /prx/000/http/localhost/sms HTTP/1.1",
                                               "POST /prx/000/http/localhost/sms HTTP/1.1"}));
    // acs_mode was set by a redirect in the middle of the chain and has to survive the later
    // steps, while the username cookie of the last reply replaces the "alice" that the login
    // started with.
    EXPECT_STREQ(sess_->acs_mode, "Lab");
    EXPECT_STREQ(sess_->user, "alice2");
    EXPECT_EQ(std::string(sess_->cookie), kSessionCookie);
}

}  // namespace
