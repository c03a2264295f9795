// The logins that poll (QR code, outside approval) against the test gateway,
// with a clock the test moves: progress events, stop and switch, the time
// limits, and the application's calls that serve these methods.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dovev_vpn.h"
#include "login_fixture.h"
#include "vpn_aaa_js.h"

namespace {

using namespace login_test;

// The name is what the session's method is set to in the tests below, and 13 is the authtype that
// makes the login poll.
const lp::method kQr = {"qr", 13, 0, "QR code", "qrsrv", {}, {}};

std::string qr_page() {
    lp::page p;
    p.methods = {kQr};
    return lp::script(p);
}

// The gateway still waits for the phone: a page without a Location.
test_gateway::scripted_reply waiting() {
    // The error text starts with RS and not with a number. That prefix marks a reply as "still
    // waiting" in these tests; a text with a leading number, such as 851, ends the login instead.
    return lp::ok(lp::var("str_errormsg_login", lp::quoted("RS001 waiting for the scan")) +
                  lp::method_list({kQr}));
}

// Each test calls serve_qr first, since it starts the gateway, connects the session and sets the
// credentials. After that a test either runs login() for the whole path, or takes page_info() and
// calls a single step.
class PollingLogin : public LoginGatewayTest {
  protected:
    void serve_qr(std::function<test_gateway::scripted_reply(const std::string&)> login_replies,
                  std::vector<test_gateway::route> more = {}) {
        std::vector<test_gateway::route> routes = {{"GET", kScriptPath, lp::ok(qr_page())}};
        // The login route answers through a function, so each poll can get a different reply; the
        // script route always returns the same page.
        test_gateway::route post{"POST", kLoginPath, {}, login_replies};
        routes.push_back(post);
        routes.insert(routes.end(), more.begin(), more.end());
        serve(routes);
        // The connection is opened only after serve, because the gateway must already be running
        // to accept it.
        sess_ = connected_global();
        app_.set_login("qr", "", "");
    }
    // Returns only the result code; the token buffer is needed for the call and then dropped.
    int login() {
        char token[256];
        return login_vpn_server(sess_, token, sizeof token);
    }
    // A parsed login page for the steps called directly.
    std::unique_ptr<aaa_info> page_info() {
        // The steps below are called without the request that normally fetches the page, so the
        // method list has to be parsed here first.
        auto info = std::make_unique<aaa_info>();
        std::string page = qr_page();
        EXPECT_EQ(get_aaa_method_info(page.c_str(), info.get()), 0);
        return info;
    }
    vpn_session* sess_ = nullptr;
};

TEST_F(PollingLogin, ScannedAfterTwoPolls) {
    serve_qr(lp::in_turn({waiting(), waiting(), welcome()}));
    auto info = page_info();
    // Steps called directly do not go through the application's choice of method, so the test has
    // to name the method itself.
    snprintf(sess_->method, sizeof sess_->method, "qr");
    login_ctx ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.aaa_info = info.get();
    uint32_t count = 1;
    for (uint32_t kind : {1u, 1u}) {
        ASSERT_EQ(do_normal_login(sess_, &ctx, &count), 0);
        // A process_url of 1 means the gateway is still waiting and the step has to be called
        // again; the welcome page gives 4.
        EXPECT_EQ(ctx.process_url, kind);
        // The step hands over an allocated response, and the caller frees it. Clearing the pointer
        // keeps the next round from starting with a freed one.
        free(ctx.response);
        ctx.response = nullptr;
    }
    ASSERT_EQ(do_normal_login(sess_, &ctx, &count), 0);
    EXPECT_EQ(ctx.process_url, 4u);
    ASSERT_NE(ctx.response, nullptr);
    EXPECT_NE(strstr(ctx.response, kSessionCookie.c_str()), nullptr);
    free(ctx.response);
    EXPECT_EQ(ctx.do_callback, 0u);  // no login event while polling
    EXPECT_EQ(app_.codes(), (std::vector<int>{VPN_CB_QR_STEP1, VPN_CB_QR_STEP1, VPN_CB_QR_STEP2}));
    // The error value of a waiting event is the number of polls left out of 120, so two waits
    // report 119 and then 118.
    EXPECT_EQ(app_.errors(VPN_CB_QR_STEP1), (std::vector<int>{119, 118}));
    // Three requests but two sleeps: the poll that finds the scan done returns without waiting.
    EXPECT_EQ(fake_time::sleeps(), 2);
}

TEST_F(PollingLogin, AWholeQrLoginUsesTheQrIdOfTheAuthenticationServer) {
    serve_qr(lp::in_turn({waiting(), welcome()}),
             {{"GET", "/auth/qrcode", lp::ok("{\"ok\":1}", {"QZ-QR-UUID: qr-77"})}});
    char random[37] = "R1";
    char out[64] = {0};
    // The result is the length of the body, 8 for {"ok":1}. Type 3 sends a GET and joins the
    // random value to the existing query with '&'.
    EXPECT_EQ(dovev_vpn_get_auth_message("u", 3, "/auth/qrcode?biz=1", "tok", random, out,
                                         sizeof out, "", "", "", 0),
              8);
    EXPECT_STREQ(out, "{\"ok\":1}");
    EXPECT_STREQ(g_qz_qr_uuid, "qr-77");
    EXPECT_EQ(requests_to("/auth/qrcode")[0],
              "GET /auth/qrcode?biz=1&uuid=R1 HTTP/1.1\r\nHost: " + host_port() +
                  "\r\nAuthorization: tok\r\nCookie: ;QZStandalone=true;SPA-Session=\r\n"
                  "Content-Type: application/json\r\n\r\n");

    EXPECT_EQ(login(), 0);
    EXPECT_EQ(app_.codes(), (std::vector<int>{VPN_CB_CLIENT_UPDATE_142, VPN_CB_LOGIN,
                                              VPN_CB_QR_STEP1, VPN_CB_QR_STEP2}));
    std::vector<std::string> posts = requests_to(kLoginPath);
    // One waiting reply and one welcome make two posts. Both must carry qr-77 from the reply
    // header and not the R1 that the application sent.
    ASSERT_EQ(posts.size(), 2u);
    for (const std::string& post : posts) {
        EXPECT_EQ(lp::form_field(post, "uuid"), "qr-77");
        EXPECT_EQ(lp::form_field(post, "submitted"), "true");
    }
    EXPECT_EQ(std::string(sess_->cookie), kSessionCookie);
}

TEST_F(PollingLogin, StopEndsWithTheNotice) {
    serve_qr([](const std::string&) { return waiting(); });
    app_.on_event = [](int code, int, void*, int, void*, int*) {
        if (code == VPN_CB_QR_STEP1)
            dovev_vpn_stop_qrcode_login(nullptr, nullptr, 1);
        return app_double::kDefault;
    };
    // The whole login reports 850, whereas the polling step reports 133, as the direct call at the
    // end of this test shows.
    EXPECT_EQ(login(), 850);
    EXPECT_EQ(app_.codes(), (std::vector<int>{VPN_CB_CLIENT_UPDATE_142, VPN_CB_LOGIN,
                                              VPN_CB_QR_STEP1, VPN_CB_QR_STEP3, VPN_CB_LOGIN}));
    // An error of 0 on the final event tells a stop or a time-out from a refusal by the gateway,
    // which puts its message number there.
    EXPECT_EQ(app_.errors(VPN_CB_QR_STEP3), std::vector<int>{0});
    EXPECT_EQ(requests_to(kLoginPath).size(), 1u);

    // The step itself: 133, and no method left.
    login_ctx ctx;
    // No page is attached to this context. The stop left by the handler is noticed before the step
    // would need one.
    memset(&ctx, 0, sizeof ctx);
    // Starts above zero so that the reset can be seen: a stop gives up the remaining methods too.
    uint32_t count = 4;
    EXPECT_EQ(do_normal_login(sess_, &ctx, &count), 133);
    EXPECT_EQ(count, 0u);
}

TEST_F(PollingLogin, SwitchToTheNormalLogin) {
    serve_qr([](const std::string&) { return waiting(); });
    app_.on_event = [](int code, int, void*, int, void*, int*) {
        if (code == VPN_CB_QR_STEP1)
            dovev_vpn_stop_qrcode_login(nullptr, nullptr, 2);
        return app_double::kDefault;
    };
    auto info = page_info();
    snprintf(sess_->method, sizeof sess_->method, "qr");
    uint32_t count = 1;
    // Switching has a result of its own, 139. Unlike a stop it clears login_stop and keeps the
    // method count at 1, so a login with another method can follow at once.
    EXPECT_EQ(login_xq(sess_, info.get(), 1, &count), 139);
    EXPECT_EQ(sess_->login_stop, 0);
    EXPECT_EQ(count, 1u);
}

TEST_F(PollingLogin, OneHundredAndTwentyPollsThenTimeOut) {
    serve_qr([](const std::string&) { return waiting(); });
    auto info = page_info();
    snprintf(sess_->method, sizeof sess_->method, "qr");
    uint32_t count = 1;
    EXPECT_EQ(login_xq(sess_, info.get(), 1, &count), 132);
    std::vector<int> left;
    // The expected countdown runs from 119 to 0, which is 120 events.
    for (int i = 119; i >= 0; --i)
        left.push_back(i);
    EXPECT_EQ(app_.errors(VPN_CB_QR_STEP1), left);
    EXPECT_EQ(app_.errors(VPN_CB_QR_STEP3), std::vector<int>{0});
    // One request more than there are events: the reply to the 121st finds no polls left, so it
    // produces the time-out notice and not another waiting event.
    EXPECT_EQ(requests_to(kLoginPath).size(), 121u);
}

TEST_F(PollingLogin, AWrapOfTheClockDoesNotEndThePolls) {
    serve_qr([](const std::string&) { return waiting(); });
    // This start leaves 1024 ms before the 32-bit clock returns to zero. An unsigned difference
    // survives that: from 0xFFFFFFE8 to 0x3D0 it is still 1000 ms. Comparing the two values
    // directly would not, and could end the polling far too early.
    fake_time::now() = 0xFFFFFC00u;  // wraps after the first poll
    auto info = page_info();
    snprintf(sess_->method, sizeof sess_->method, "qr");
    uint32_t count = 1;
    EXPECT_EQ(login_xq(sess_, info.get(), 1, &count), 132);
    EXPECT_EQ(app_.events(VPN_CB_QR_STEP1).size(), 120u);
}

TEST_F(PollingLogin, TenMinutesEndThePolls) {
    serve_qr([](const std::string&) { return waiting(); });
    // The handler adds 9000 ms to the one second the fake sleep already accounts for. That way the
    // time limit is reached long before the 120 polls are used up.
    fake_time::on_sleep() = [](int) { fake_time::now() += 9000; };  // ten seconds a poll
    auto info = page_info();
    snprintf(sess_->method, sizeof sess_->method, "qr");
    uint32_t count = 1;
    // Both limits give the same result, 132, so only the number of events shows which one ended
    // the login.
    EXPECT_EQ(login_xq(sess_, info.get(), 1, &count), 132);
    // The clock starts at the second pass: 60 polls later 600 s have passed.
    EXPECT_EQ(app_.events(VPN_CB_QR_STEP1).size(), 61u);
    EXPECT_EQ(app_.errors(VPN_CB_QR_STEP3), std::vector<int>{0});
}

TEST_F(PollingLogin, QrFailureMessage851) {
    serve_qr([](const std::string&) {
        return lp::ok(lp::var("str_errormsg_login", lp::quoted("851 the code expired")) +
                      lp::method_list({kQr}));
    });
    auto info = page_info();
    snprintf(sess_->method, sizeof sess_->method, "qr");
    uint32_t count = 1;
    // A reply whose error text starts with a number ends the polling at once. The step returns 37,
    // and the number itself travels in the event.
    EXPECT_EQ(login_xq(sess_, info.get(), 1, &count), 37);
    std::vector<event_seen> failed = app_.events(VPN_CB_QR_STEP3);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].error, 851);
    // The length is 0 although a text is passed, so a receiver has to read it up to its terminator
    // and cannot rely on in_len.
    EXPECT_EQ(failed[0].in_len, 0);
    EXPECT_EQ(failed[0].in, "851 the code expired");
}

TEST_F(PollingLogin, OutsideApprovalWaitsOnRsPagesWithALocation) {
    std::string pending = "var _QZ_str_errormsg_login = \"RSpending\";\n";
    // Written out by hand because this reply needs both a Location and a body. The redirect alone
    // would look like progress; the RS text in the body is what must keep the login waiting.
    test_gateway::scripted_reply redirect_waiting{
        {{"HTTP/1.1 302 Found\r\nLocation: /prx/000/http/localhost/login\r\nContent-Length: " +
              std::to_string(pending.size()) + "\r\n\r\n" + pending,
          0}},
        false};
    // Authtype 15 polls like the QR method and raises the same events, but here with a user name
    // and a random value.
    lp::method approval = {"idp", 15, 0, "Approve", "idp", {}, {}};
    lp::page p;
    p.methods = {approval};
    serve({{"GET", kScriptPath, lp::ok(lp::script(p))},
           {"POST", kLoginPath, {}, lp::in_turn({redirect_waiting, welcome()})}});
    sess_ = connected_global();
    app_.set_login("idp", "erin", "");
    snprintf(app_.credentials.random, sizeof app_.credentials.random, "rand 1");
    EXPECT_EQ(login(), 0);
    EXPECT_EQ(app_.errors(VPN_CB_QR_STEP1), std::vector<int>{119});
    EXPECT_EQ(app_.events(VPN_CB_QR_STEP2).size(), 1u);
    // Index 1 is the second poll, which proves that the random value is sent again and not just
    // with the first request.
    EXPECT_EQ(lp::form_field(requests_to(kLoginPath)[1], "random"), "rand 1");
}

TEST_F(PollingLogin, OnlyTheQrcodeSpellingsOfHttpMethodsPoll) {
    // Both rounds get the same waiting reply and differ only in the display text. For authtype 10
    // that text decides: with "QRcode" the reply means wait, with "QRCODE" it is an ordinary
    // failed login and gives 37.
    for (const char* disp : {"Scan the QRcode", "SCAN THE QRCODE"}) {
        lp::method http = {"web", 10, 0, disp, "web", {}, {}};
        lp::page p;
        p.methods = {http};
        std::string page = lp::script(p);
        serve({{"GET", kScriptPath, lp::ok(page)},
               {"POST", kLoginPath,
                lp::ok(lp::var("str_errormsg_login", lp::quoted("RS wait")) +
                       lp::method_list({http}))}});
        sess_ = connected_global();
        auto info = std::make_unique<aaa_info>();
        get_aaa_method_info(page.c_str(), info.get());
        snprintf(sess_->method, sizeof sess_->method, "web");
        login_ctx ctx;
        memset(&ctx, 0, sizeof ctx);
        ctx.aaa_info = info.get();
        uint32_t count = 1;
        int rc = do_normal_login(sess_, &ctx, &count);
        // Done before the checks, for both outcomes; free accepts a null pointer if the failed
        // login left no response.
        free(ctx.response);
        if (std::string(disp) == "Scan the QRcode") {
            EXPECT_EQ(rc, 0) << disp;
            EXPECT_EQ(ctx.process_url, 1u);
        } else {
            EXPECT_EQ(rc, 37) << disp;
        }
        // Each round needs a gateway with its own routes, so the session is released first and the
        // gateway stopped and dropped before serve runs again.
        vpn_conn_release(sess_);
        gw_->stop();
        gw_.reset();
    }
}

TEST_F(PollingLogin, QrCodeImageAndItsPath) {
    serve_qr([](const std::string&) { return waiting(); }, {{"GET", "/qr/img", lp::ok("PNGDATA")}});
    // Stands for a stop left over from an earlier login. Asking for a new code has to clear it, or
    // the next polling would end before it began.
    sess_->login_stop = 1;
    char out[128] = {0};
    EXPECT_EQ(dovev_vpn_get_qrcode("/qr/img?r=1", "rnd", out, sizeof out), 1);
    // The caller gets the whole reply, status line and header included, not just the image.
    EXPECT_EQ(std::string(out), "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nPNGDATA");
    EXPECT_EQ(sess_->login_stop, 0);
    EXPECT_EQ(requests()[0], "GET /qr/img?r=1 HTTP/1.1\r\nHost: " + host_port() + "\r\n\r\n");
    char small[8] = {0};
    EXPECT_EQ(dovev_vpn_get_qrcode("/qr/img", "rnd", small, sizeof small), 1);
    // With 8 bytes the reply is cut to 7 characters and a terminator, and the call still returns
    // 1. The caller cannot tell from the result that the image is incomplete.
    EXPECT_STREQ(small, "HTTP/1.");
    EXPECT_EQ(dovev_vpn_get_qrcode("/qr/img\r\nX: y", "rnd", out, sizeof out), 0);
    EXPECT_EQ(dovev_vpn_get_qrcode(nullptr, "rnd", out, sizeof out), 0);
    // The path with a line break and the null path are both refused before anything is sent, so
    // only the two good calls reached the gateway.
    EXPECT_EQ(requests().size(), 2u);
}

TEST_F(PollingLogin, AuthenticationServerMessages) {
    serve_qr([](const std::string&) { return welcome(); },
             {{"POST", "/auth/otp",
               lp::ok("{\"code\":\"I00000\"}", {"Set-Cookie: QZsession=otp+5_5; path=/"})},
              {"POST", "/auth/json", lp::ok("{}")},
              {"POST", "/auth/fail", lp::ok("", {})}});
    // Starts empty to show the fallback: the session's client id is used as the uuid and also
    // written back into this buffer, which therefore has to be writable and large enough.
    char random[37] = {0};
    snprintf(sess_->clientid, sizeof sess_->clientid, "CLIENT-ID");
    char out[64] = {0};
    EXPECT_EQ(dovev_vpn_get_auth_message("u", 1, "/auth/otp", "Bearer t", random, out, sizeof out,
                                         "", "", "", 0),
              17);
    EXPECT_STREQ(random, "CLIENT-ID");
    // Only the name and value of the cookie are kept; the path attribute is cut off at the ';'.
    EXPECT_STREQ(g_otp_code_cookie, "QZsession=otp+5_5");
    std::string body = "{\"uuid\":\"CLIENT-ID\"}";
    EXPECT_EQ(requests_to("/auth/otp")[0],
              "POST /auth/otp HTTP/1.1\r\nHost: " + host_port() +
                  "\r\nAuthorization: Bearer t\r\nCookie: ;QZStandalone=true;SPA-Session=\r\n"
                  "Content-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);

    // JSON values are escaped; type 2's fragment goes as it is.
    EXPECT_EQ(dovev_vpn_get_auth_message("a\"b\\", 2, "/auth/json", "tok", random, out, 0,
                                         "\"x\":1", "", "", 0),
              2);
    EXPECT_EQ(lp::body(requests_to("/auth/json")[0]), "{\"loginName\":\"a\\\"b\\\\\", \"x\":1}");
    EXPECT_NE(requests_to("/auth/json")[0].find("\r\naccess_token: tok\r\n"), std::string::npos);
    EXPECT_EQ(dovev_vpn_get_auth_message("u", 7, "/auth/json", "tok", random, out, sizeof out,
                                         "12\"3", "1\n38", "", 0),
              2);
    EXPECT_EQ(lp::body(requests_to("/auth/json")[1]),
              "{\"mobile\":\"1\\u000a38\", \"uuid\":\"CLIENT-ID\", \"otpcode\":\"12\\\"3\"}");

    // A login request after the OTP answer carries its cookie, once.
    char token[256];
    app_.set_login("qr", "", "");
    EXPECT_EQ(login_vpn_server(sess_, token, sizeof token), 0);
    EXPECT_NE(requests_to(kLoginPath)[0].find("SPA-Session=;QZsession=otp+5_5\r\n"),
              std::string::npos);
    // The cookie is cleared once a login request has carried it, so a later login does not send an
    // outdated one.
    EXPECT_STREQ(g_otp_code_cookie, "");

    // An answer with an empty body has length 0, which is also the value for a failure, so a
    // caller cannot tell the two apart.
    EXPECT_EQ(dovev_vpn_get_auth_message("u", 1, "/auth/fail", "t", random, out, sizeof out, "", "",
                                         "", 0),
              0);
    EXPECT_EQ(
        dovev_vpn_get_auth_message("u", 3, "/auth/x", "t", random, out, sizeof out, "", "", "", 0),
        0);
    EXPECT_EQ(dovev_vpn_get_auth_message(nullptr, 1, "/auth/otp", "t", random, out, sizeof out, "",
                                         "", "", 0),
              0);
    // Taken here so that the final check proves the next call sent nothing. Type 3 puts the random
    // value into the request line, where a line break would start a header of its own, so it is
    // refused up front.
    size_t sent = requests().size();
    snprintf(random, sizeof random, "bad\r\nX: 1");
    EXPECT_EQ(
        dovev_vpn_get_auth_message("u", 3, "/auth/qr", "t", random, out, sizeof out, "", "", "", 0),
        0);
    EXPECT_EQ(requests().size(), sent);
}

TEST_F(PollingLogin, AuthenticationMessageOnAConnectionOfItsOwn) {
    serve_qr([](const std::string&) { return welcome(); },
             {{"POST", "/auth/own", lp::ok("{\"a\":2}")}});
    auto made = test_gateway::session_for(gw_->tcp_port());
    // The last argument of 1 makes the call open its own connection, and this global session is
    // where it finds the gateway to connect to.
    memcpy(&current_session, made.get(), sizeof current_session);
    char random[37] = "R";
    char out[64] = {0};
    EXPECT_EQ(dovev_vpn_get_auth_message("u", 6, "/auth/own", "t", random, out, sizeof out, "", "",
                                         "", 1),
              7);
    EXPECT_STREQ(out, "{\"a\":2}");
    auto log = gw_->log();
    ASSERT_EQ(log.connections.size(), 2u);
    // The shared connection must stay unused; the request belongs to the second one alone.
    EXPECT_TRUE(log.connections[0].requests.empty());
    ASSERT_EQ(log.connections[1].requests.size(), 1u);
    EXPECT_EQ(lp::body(log.connections[1].requests[0]), "{\"type\":1}");
    // The gateway notices the close in its own time, so the test waits for it; looking at the log
    // copied above could come too early.
    EXPECT_TRUE(
        gw_->wait_for([](const test_gateway::gateway_log& l) { return l.connections[1].ended; }));
}

TEST_F(PollingLogin, SmsCodeRequests) {
    serve_qr([](const std::string&) { return welcome(); },
             {{"POST",
               "/prx/000/http/localhost/sms",
               {},
               lp::in_turn({lp::found("/prx/000/http/localhost/sms"),
                            lp::found("/PRX/000/http/localhost/LOGIN"), lp::ok("no location"),
                            lp::found("/prx/000/http/localhost/other")})}});
    // Set by hand because no login runs here; the SMS requests must send this cookie along.
    snprintf(sess_->cookie, sizeof sess_->cookie, "QZsession=s+1_1");
    // The redirect target decides the result. Back to the SMS page is 0, to the login page 7, and
    // both another page and a reply without a Location give 1. The upper-case LOGIN shows that the
    // path is compared without regard to case.
    EXPECT_EQ(dovev_vpn_sms_send_vcode("+86 138&x"), 0);
    // The phone number is encoded for the form: '+' becomes %2B, the blank %20 and '&' %26, which
    // would otherwise begin a new field.
    std::string body = "phone=%2B86%20138%26x&vcode=&resend=true";
    EXPECT_EQ(requests_to("/prx/000/http/localhost/sms")[0],
              "POST /prx/000/http/localhost/sms HTTP/1.1\r\nHost: " + host_port() +
                  "\r\nCookie: QZStandalone=true;SPA-Session=;QZsession=s+1_1\r\n"
                  "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(dovev_vpn_sms_resend(), 7);
    EXPECT_EQ(lp::body(requests_to("/prx/000/http/localhost/sms")[1]), "vcode=&resend=true");
    EXPECT_EQ(dovev_vpn_sms_resend(), 1);
    EXPECT_EQ(dovev_vpn_sms_resend(), 1);
    // On a connected session the call returns 1 without a request, so the count below stays at
    // four.
    sess_->status = VPN_STATUS_CONNECTED;
    EXPECT_EQ(dovev_vpn_sms_resend(), 1);
    EXPECT_EQ(requests_to("/prx/000/http/localhost/sms").size(), 4u);
}

TEST(AuthHandOver, OnlyModeOneIsTaken) {
    // The stored input is global, so a value from an earlier test could otherwise pass for one
    // taken here.
    clear_login_globals();
    auth_input in;
    memset(&in, 0, sizeof in);
    strcpy(in.method, "m");
    strcpy(in.password, "p");
    // The result is 1 for the ignored mode and for a null pointer as well, so it says nothing
    // about whether the input was taken. Only loading it back shows that.
    EXPECT_EQ(dovev_vpn_set_authinfo(&in, 0), 1);
    auth_input seen;
    aaa_auth_input_load(&seen);
    EXPECT_EQ(seen.method[0], '\0');
    EXPECT_EQ(dovev_vpn_set_authinfo(&in, 1), 1);
    aaa_auth_input_load(&seen);
    // Compares all bytes, padding included, which works because the input was zeroed before its
    // fields were filled.
    EXPECT_EQ(memcmp(&seen, &in, sizeof in), 0);
    EXPECT_EQ(dovev_vpn_set_authinfo(nullptr, 1), 1);
}

}  // namespace
