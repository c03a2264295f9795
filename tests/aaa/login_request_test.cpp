// The login request, compared as whole request texts: where the passwords go
// for each kind of method, the dummy password, pwd against long_cred, the
// method extras, client information, the paths and the cookie line.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "log_capture.h"
#include "test_util.h"
#include "vpn_aaa.h"
#include "vpn_globals.h"

namespace {

// The dummy password as the form carries it.
const std::string kDummyEncoded =
    "~~%3Dqvk%3D%3Fonce%3F%3D~my~%3D%7Cpen%7C%3D%3Ahollowfencepost%3A%3D%5Bquietly%5D%3D%3C%3E%7B%"
    "7D%3B.%2C";

// Builds the expected request in full, so a changed header, header order or separator fails the
// comparison as surely as a wrong field. The Host text is fixed and must agree with the host and
// port that SetUp stores. Content-Length is counted from the expected body, and cookie_line has to
// bring its own "Cookie: " prefix.
std::string request(const std::string& path, const std::string& cookie_line,
                    const std::string& body, const std::string& user_agent = "TestAgent/1") {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:443\r\n" + cookie_line +
           "\r\nUser-Agent: " + user_agent +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kLogin = "/prx/000/http/localhost/login";
// The cookie line expected when the session, navigation and OTP cookies are all empty.
const std::string kPlainCookie = "Cookie: QZStandalone=true;SPA-Session=;";

// Inserts its arguments verbatim, so callers pass text that is already encoded, such as
// hw%20token. The tail lands between hardwareid and customer1 and must start with its own "&". The
// device fields are fixed as empty; a test that fills them writes its body out by hand.
std::string body_of(const std::string& method, const std::string& uname, const std::string& pwd,
                    const std::string& pwd1, const std::string& pwd2, const std::string& tail = "",
                    const std::string& customer = "") {
    return "method=" + method + "&uname=" + uname + "&pwd=" + pwd + "&pwd1=" + pwd1 +
           "&pwd2=" + pwd2 + "&deviceid=&device_name=&hardwareid=" + tail +
           "&customer1=" + customer;
}

class LoginRequest : public ::testing::Test {
  protected:
    // Tests also call this by hand between cases, to drop passwords, method steps and anything an
    // earlier build wrote into the session. The two globals are cleared because they outlive the
    // fixture and would change the cookie line or the uuid field of a later case.
    void SetUp() override {
        sess_ = std::make_unique<vpn_session>();
        memset(sess_.get(), 0, sizeof *sess_);
        snprintf(sess_->host, sizeof sess_->host, "127.0.0.1");
        sess_->port = 443;
        snprintf(sess_->user_agent, sizeof sess_->user_agent, "TestAgent/1");
        memset(&method_, 0, sizeof method_);
        memset(g_otp_code_cookie, 0, sizeof g_otp_code_cookie);
        memset(g_qz_qr_uuid, 0, sizeof g_qz_qr_uuid);
    }
    // The request comes back in a buffer the caller must free, so it is copied into a string
    // first. A null result becomes an empty string, which then fails the caller's comparison
    // instead of crashing. Building has side effects that tests rely on: it can fill password3 in
    // the session and it empties g_otp_code_cookie.
    std::string build(aaa_method* m, int is_register = 0) {
        char* req = nullptr;
        EXPECT_EQ(build_login_req(sess_.get(), m, is_register, &req), 0);
        std::string out = req != nullptr ? req : "";
        free(req);
        return out;
    }
    // Overwrites all three passwords, so an omitted argument clears what an earlier call left
    // there.
    void pw(const char* p1, const char* p2 = "", const char* p3 = "") {
        snprintf(sess_->password, sizeof sess_->password, "%s", p1);
        snprintf(sess_->password2, sizeof sess_->password2, "%s", p2);
        snprintf(sess_->password3, sizeof sess_->password3, "%s", p3);
    }
    // Leaves the steps alone: a second method in the same test keeps the steps added before unless
    // SetUp runs in between.
    void use_method(const char* name, uint32_t type, uint32_t action = 0) {
        snprintf(method_.name, sizeof method_.name, "%s", name);
        method_.authtype = type;
        method_.authaction = action;
    }
    // Appends at step_count, which SetUp resets to zero. Steps follow the method's own factor, so
    // the first one concerns pwd1 and the second pwd2.
    void add_step(uint32_t type, uint32_t action = 0) {
        method_.steps[method_.step_count].authtype = type;
        method_.steps[method_.step_count].action = action;
        ++method_.step_count;
    }

    std::unique_ptr<vpn_session> sess_;
    aaa_method method_;
};

TEST_F(LoginRequest, PasswordPositionsByMethod) {
    snprintf(sess_->user, sizeof sess_->user, "bob");

    // A factor that needs no password: the dummy goes, the typed password does not.
    use_method("hw token", 8);
    pw("typed");
    EXPECT_EQ(build(&method_),
              request(kLogin, kPlainCookie, body_of("hw%20token", "bob", kDummyEncoded, "", "")));
    // The dummy replaces pwd alone; it must not spill into the other two password fields of the
    // session.
    EXPECT_STREQ(sess_->password2, "");
    EXPECT_STREQ(sess_->password3, "");

    // Own factor and first step need passwords, the second step (type 9) does not.
    SetUp();
    snprintf(sess_->user, sizeof sess_->user, "bob");
    use_method("chain", 1);
    add_step(0);
    add_step(9);
    pw("one", "two");
    // The third position needs no password, and the form repeats the first one there: pwd=one,
    // pwd1=two, pwd2=one. The session's password3 receives the dummy all the same, so the request
    // and the session differ here.
    EXPECT_EQ(build(&method_),
              request(kLogin, kPlainCookie, body_of("chain", "bob", "one", "two", "one")));
    EXPECT_STREQ(sess_->password, "one");
    EXPECT_STREQ(sess_->password2, "two");
    EXPECT_NE(strstr(sess_->password3, "hollowfencepost"), nullptr);

    // The only step needs no password: pwd1 carries the first one.
    SetUp();
    snprintf(sess_->user, sizeof sess_->user, "bob");
    use_method("m", 0);
    add_step(9);
    pw("one");
    EXPECT_EQ(build(&method_),
              request(kLogin, kPlainCookie, body_of("m", "bob", "one", "one", "")));

    // Type 3 without action 1: nothing needs a password, the user goes empty.
    SetUp();
    snprintf(sess_->user, sizeof sess_->user, "bob");
    use_method("cert", 3, 0);
    pw("typed");
    EXPECT_EQ(build(&method_),
              request(kLogin, kPlainCookie, body_of("cert", "", kDummyEncoded, "", "")));
    // Type 3 with action 1 needs one.
    SetUp();
    snprintf(sess_->user, sizeof sess_->user, "bob");
    use_method("cert", 3, 1);
    pw("typed");
    EXPECT_EQ(build(&method_),
              request(kLogin, kPlainCookie, body_of("cert", "bob", "typed", "", "")));

    // Three passwords typed for a method with two password positions: the
    // third is dropped, the third position keeps its text.
    SetUp();
    // The own factor and both steps are type 0, so a, b and c go out in order as pwd, pwd1 and
    // pwd2.
    use_method("three", 0);
    add_step(0);
    add_step(0);
    pw("a", "b", "c");
    EXPECT_EQ(build(&method_), request(kLogin, kPlainCookie, body_of("three", "", "a", "b", "c")));
}

TEST_F(LoginRequest, EncodedPasswordOf256GoesAsPwdAnd257AsLongCred) {
    use_method("pw", 0);
    // The letter a encodes to itself, so 256 typed characters stay 256 encoded ones, the longest
    // value still sent as pwd.
    pw(std::string(256, 'a').c_str());
    EXPECT_EQ(build(&method_),
              request(kLogin, kPlainCookie, body_of("pw", "", std::string(256, 'a'), "", "")));

    // The limit counts encoded text: 255 typed characters become 254 + 3 = 257 because "/" turns
    // into %2F. This password is shorter than the one above, yet it goes as long_cred, which takes
    // the place of pwd in the same position.
    pw((std::string(254, 'a') + "/").c_str());  // 257 encoded characters
    std::string body = "method=pw&uname=&long_cred=" + std::string(254, 'a') +
                       "%2F&pwd1=&pwd2=&deviceid=&device_name=&hardwareid=&customer1=";
    EXPECT_EQ(build(&method_), request(kLogin, kPlainCookie, body));
}

TEST_F(LoginRequest, ValuesEncodedExceptCustomer1) {
    use_method("sms", 14);
    snprintf(sess_->user, sizeof sess_->user, "a&b=c");
    pw("p&w=d+");
    snprintf(sess_->mobile, sizeof sess_->mobile, "+86 138");
    snprintf(sess_->smscode, sizeof sess_->smscode, "12&34");
    // Goes out as it stands, so its "&" splits the form and text=1 arrives as a field of its own.
    // The same character in the user name becomes %26.
    snprintf(sess_->customer1, sizeof sess_->customer1, "raw&text=1");
    snprintf(sess_->valid_string, sizeof sess_->valid_string, "v c");
    snprintf(sess_->devid, sizeof sess_->devid, "DEV 1");
    snprintf(sess_->devname, sizeof sess_->devname, "my mac");
    snprintf(sess_->hardwareid, sizeof sess_->hardwareid, "HW/1");
    snprintf(sess_->ext1, sizeof sess_->ext1, "e=1");
    sess_->send_devid = 1;
    std::string body =
        "method=sms&valid=v%20c&uname=a%26b%3Dc&pwd=p%26w%3Dd%2B&pwd1=&pwd2=&deviceid=DEV%201"
        "&device_name=my%20mac&hardwareid=HW%2F1&ext1=e%3D1&mobile=%2B86%20138&smscode=12%2634"
        "&submitted=true&customer1=raw&text=1";
    EXPECT_EQ(build(&method_), request(kLogin, kPlainCookie, body));
}

TEST_F(LoginRequest, MethodExtras) {
    // Each setup takes the session as an argument because SetUp replaces the session object for
    // every case. The extras are the exact text expected between hardwareid and customer1; an
    // empty string means that submitted=true is absent too.
    const struct {
        const char* name;
        uint32_t type;
        std::function<void(vpn_session&)> setup;
        std::string extras;
    } cases[] = {
        {"vscode and uuid", 0,
         [](vpn_session& s) {
             snprintf(s.vscode, sizeof s.vscode, "7 7");
             snprintf(s.uuid, sizeof s.uuid, "U1");
         },
         "&uuid=U1&vscode=7%207&submitted=true"},
        {"outside approval", 15, [](vpn_session& s) { snprintf(s.random, sizeof s.random, "R/1"); },
         "&random=R%2F1&submitted=true"},
        {"QR code with the QR id", 13,
         [](vpn_session& s) {
             // Both ids are present here and the QR id wins. The next case gets the session uuid
             // because SetUp has emptied g_qz_qr_uuid by then.
             snprintf(s.uuid, sizeof s.uuid, "session-uuid");
             snprintf(g_qz_qr_uuid, sizeof g_qz_qr_uuid, "qr-id");
         },
         "&uuid=qr-id&submitted=true"},
        {"QR code with the session uuid", 13,
         [](vpn_session& s) { snprintf(s.uuid, sizeof s.uuid, "session-uuid"); },
         "&uuid=session-uuid&submitted=true"},
        {"QR code without any id", 13, [](vpn_session&) {}, ""},
        {"SMS without a code", 14, [](vpn_session& s) { snprintf(s.mobile, sizeof s.mobile, "1"); },
         ""},
    };
    for (const auto& c : cases) {
        SetUp();
        use_method("m", c.type);
        pw("p");
        c.setup(*sess_);
        EXPECT_EQ(build(&method_),
                  request(kLogin, kPlainCookie, body_of("m", "", "p", "", "", c.extras)))
            << c.name;
    }
    // Without a method (the gateway ranks them): no method name, no extras.
    SetUp();
    pw("p");
    // A random value alone adds nothing: without a method of type 15 it stays out of the form.
    snprintf(sess_->random, sizeof sess_->random, "R");
    EXPECT_EQ(build(nullptr), request(kLogin, kPlainCookie, body_of("", "", "p", "", "")));
}

TEST_F(LoginRequest, ClientInformationIsOneEncodedField) {
    // The version in ext2 is read from this file, so it must be written before the build. Spaces
    // become underscores, giving Mac_OS_X_13.4, and then the whole list is encoded once, with "="
    // as %3D and "@" as %40.
    tervox_test::write_file(tervox_test::state_dir() + "/osinfo",
                            "ProductName: macOS\nProductVersion: 13.4\n");
    use_method("m", 0);
    sess_->qv_flag = 0x2;
    EXPECT_EQ(
        build(&method_),
        request(
            kLogin, kPlainCookie,
            body_of(
                "m", "", "", "", "",
                "&ext2=qvversion%3D1.1.5%40ostype%3D5%40osversion%3DMac_OS_X_13.4%40msmodel%3D")));
}

TEST_F(LoginRequest, PathsAndCookieLines) {
    use_method("m", 0);
    pw("p");
    snprintf(sess_->cookie, sizeof sess_->cookie, "QZsession=alias+1_2;");
    // The doubled percent sign is for snprintf; the stored cookie is QZ_nav1=x%26eoc; and must
    // reach the cookie line without being encoded again.
    snprintf(sess_->nav_cookie, sizeof sess_->nav_cookie, "QZ_nav1=x%%26eoc;");
    std::string body = body_of("m", "", "p", "", "");
    EXPECT_EQ(build(&method_, 1),
              request("/prx/000/http/localhost/register",
                      "Cookie: QZ_nav1=x%26eoc;QZStandalone=true;SPA-Session=;QZsession=alias+1_2;",
                      body));
    // The register argument is still 1 below, so this also shows that acslogin takes precedence
    // over register. The client cookie follows the session cookie with no separator added; the ";"
    // comes from the session cookie itself.
    sess_->acs_login = 1;
    snprintf(sess_->clientsec_cookie, sizeof sess_->clientsec_cookie, "CS1");
    EXPECT_EQ(build(&method_, 1),
              request("/prx/000/http/localhost/acslogin",
                      "Cookie: QZ_nav1=x%26eoc;QZStandalone=true;SPA-Session=;QZsession=alias+1_2;"
                      "NSCOOKIE%3Blocalhost%3B%2F%3BQZ_CLIENTSEC=CS1",
                      body));
}

TEST_F(LoginRequest, OtpCookieIsUsedOnceAndOnlyInSessionForm) {
    use_method("m", 0);
    pw("p");
    snprintf(sess_->cookie, sizeof sess_->cookie, "QZsession=own+1");
    snprintf(g_otp_code_cookie, sizeof g_otp_code_cookie, "QZsession=otp+2");
    std::string body = body_of("m", "", "p", "", "");
    EXPECT_EQ(build(&method_),
              request(kLogin, "Cookie: QZStandalone=true;SPA-Session=;QZsession=otp+2", body));
    // The first build consumes the global, so the second one, with the same session, falls back to
    // the session's own cookie.
    EXPECT_STREQ(g_otp_code_cookie, "");
    EXPECT_EQ(build(&method_),
              request(kLogin, "Cookie: QZStandalone=true;SPA-Session=;QZsession=own+1", body));

    // Without a "+" the value is not taken as a session cookie: the own cookie is sent, but the
    // global is emptied all the same.
    snprintf(g_otp_code_cookie, sizeof g_otp_code_cookie, "QZsession=otp2");
    EXPECT_EQ(build(&method_),
              request(kLogin, "Cookie: QZStandalone=true;SPA-Session=;QZsession=own+1", body));
    EXPECT_STREQ(g_otp_code_cookie, "");
}

TEST_F(LoginRequest, TheLogShowsNoPasswordOrCookie) {
    tervox_test::log_capture log;
    use_method("m", 0);
    pw("Sup3rSecretPw", "Sec0ndSecret");
    snprintf(sess_->cookie, sizeof sess_->cookie, "QZsession=CookieSecret+1");
    snprintf(sess_->devid, sizeof sess_->devid, "DeviceSecret");
    snprintf(sess_->hardwareid, sizeof sess_->hardwareid, "HardwareSecret");
    // The capture has to exist before this call. The planted values are plain letters and digits,
    // which encoding leaves unchanged, so one search finds them in raw and in encoded text.
    build(&method_);
    for (const auto& line : log.lines())
        for (const char* secret : {"Sup3rSecretPw", "Sec0ndSecret", "CookieSecret", "DeviceSecret",
                                   "HardwareSecret", "hollowfencepost"})
            EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
}

TEST(NotNeedPassword, Types) {
    EXPECT_EQ(not_need_password(3, 0), 1);
    EXPECT_EQ(not_need_password(3, 1), 0);
    // Action 2 shows that type 3 needs a password for action 1 specifically, not for any nonzero
    // action.
    EXPECT_EQ(not_need_password(3, 2), 1);
    // For type 8 an action of 1 makes no difference, unlike for type 3.
    EXPECT_EQ(not_need_password(8, 1), 1);
    EXPECT_EQ(not_need_password(9, 0), 1);
    EXPECT_EQ(not_need_password(0, 0), 0);
    EXPECT_EQ(not_need_password(14, 0), 0);
}

}  // namespace
