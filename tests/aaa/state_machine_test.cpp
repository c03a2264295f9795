// The login state machine's tables and its ending: page kinds, the gateway's
// message ids, the access token it publishes and the notice with message 850.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "log_capture.h"
#include "login_fixture.h"
#include "test_util.h"
#include "vpn_aaa.h"
#include "vpn_globals.h"

namespace {

using login_test::app_double;

// The rows pin the mapping from location to kind: a query string or a suffix such as .html leaves
// the kind unchanged, and ldappasschange must not fall into passchange's kind 5. Kind 0 covers an
// unlisted page, an empty location and a known page name without the /prx/000/http/localhost
// prefix.
TEST(LoginStateMachine, PageKinds) {
    const struct {
        const char* location;
        int kind;
    } cases[] = {
        {"/prx/000/http/localhost/login", 1},
        {"/prx/000/http/localhost/login?err=1", 1},
        {"/prx/000/http/localhost/register", 2},
        {"/prx/000/http/localhost/autolaunch", 3},
        {"/prx/000/http/localhost/welcome", 4},
        {"/prx/000/http/localhost/welcome.html", 4},
        {"/prx/000/http/localhost/passchange?user=a", 5},
        {"/prx/000/http/localhost/ldappasschange", 6},
        {"/prx/000/http/localhost/smx", 7},
        {"/prx/000/http/localhost/challenge", 8},
        {"/prx/000/http/localhost/sms", 9},
        {"/prx/000/http/localhost/smsverify", 9},
        {"/prx/000/http/localhost/vpd_check", 0},
        {"/welcome", 0},
        {"", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(get_url_category(c.location), c.kind) << c.location;
}

// Ids without a code of their own share 37. 641 is one of them although 640 and 644 on either side
// have codes, so the ids can't be treated as a range.
TEST(LoginStateMachine, MessageIdsToCodes) {
    const struct {
        int msg_id;
        int code;
    } cases[] = {{200, 7},  {252, 66}, {560, 118}, {594, 80}, {607, 87}, {608, 88},
                 {638, 83}, {639, 84}, {640, 85},  {644, 61}, {645, 62}, {651, 64},
                 {652, 63}, {641, 37}, {-1, 37},   {0, 37},   {850, 37}, {851, 37}};
    for (const auto& c : cases)
        EXPECT_EQ(convert_aaa_error(c.msg_id), c.code) << c.msg_id;

    char text[2048] = {0};
    // The number that opens the quoted value is the id, while text receives the whole value with
    // the number still in it.
    EXPECT_EQ(get_aaa_err_msg_id("var _QZ_str_errormsg_login = \"594 no\";", text), 594);
    EXPECT_STREQ(text, "594 no");
    // Only the error message variable counts: the 3 in _QZ_msg_id is not taken, and the resulting
    // -1 is an id that convert_aaa_error turns into 37.
    EXPECT_EQ(get_aaa_err_msg_id("var _QZ_msg_id = 3", text), -1);
}

class LoginXq : public ::testing::Test {
  protected:
    void SetUp() override {
        // Globals such as g_acs_token outlive a test, so each test starts by clearing them.
        login_test::clear_login_globals();
        unlink((tervox_test::state_dir() + "/netauth_token").c_str());
        sess_ = std::make_unique<vpn_session>();
        // The zeroing has to come before the callback is set, or it would wipe the pointer.
        memset(sess_.get(), 0, sizeof *sess_);
        sess_->callback = app_double::callback;
        info_ = std::make_unique<aaa_info>();
        memset(info_.get(), 0, sizeof *info_);
    }
    std::unique_ptr<vpn_session> sess_;
    std::unique_ptr<aaa_info> info_;
    app_double app_;
};

TEST_F(LoginXq, KindsThatEndTheLoop) {
    // With a counter of 1, kind 10 stays an ordinary 139. A counter of 0 together with a login
    // page turns it into the 850 notice.
    uint32_t count = 1;
    EXPECT_EQ(login_xq(sess_.get(), info_.get(), 0, &count), 37);
    EXPECT_EQ(login_xq(sess_.get(), info_.get(), 11, &count), 37);
    EXPECT_EQ(login_xq(sess_.get(), info_.get(), 10, &count), 139);
    tervox_test::log_capture log;
    EXPECT_EQ(login_xq(sess_.get(), info_.get(), 4, &count), 1);
    EXPECT_TRUE(log.has(VPN_LOG_ERROR, "login to xq, response is empty.\n"));
    EXPECT_TRUE(app_.events().empty());
}

TEST_F(LoginXq, WithoutALoginPageTheRealResultComesBack) {
    // The password change runs without a login page: a refusal is no success.
    uint32_t count = 0;
    // Kind and counter match the 850 case below; the null info alone keeps the result at 139 and
    // prevents both the callback and the token file.
    EXPECT_EQ(login_xq(sess_.get(), nullptr, 10, &count), 139);
    EXPECT_EQ(login_xq(sess_.get(), nullptr, 0, nullptr), 37);
    EXPECT_TRUE(app_.events().empty());
    EXPECT_FALSE(tervox_test::file_exists(tervox_test::state_dir() + "/netauth_token"));
}

TEST_F(LoginXq, TheNoticeWithMessage850) {
    snprintf(info_->access_token, sizeof info_->access_token, "acs-tok");
    // The old value shows that the login replaces the global token and doesn't merely fill an
    // empty one.
    snprintf(g_acs_token, sizeof g_acs_token, "old");
    uint32_t count = 0;
    EXPECT_EQ(login_xq(sess_.get(), info_.get(), 10, &count), 850);
    EXPECT_EQ(info_->msg_id, 850);
    // This must be an ASSERT, because the next line indexes the first event.
    ASSERT_EQ(app_.codes(), std::vector<int>{VPN_CB_LOGIN});
    // The callback is given the size of the whole aaa_info, not the length of the token.
    EXPECT_EQ(app_.events()[0].in_len, static_cast<int>(sizeof(aaa_info)));
    EXPECT_STREQ(g_acs_token, "acs-tok");
    EXPECT_EQ(tervox_test::read_file(tervox_test::state_dir() + "/netauth_token"), "acs-tok");

    // Without a method counter only a result of 850 gives the notice: the
    // access-mode switch gets its own result.
    info_->msg_id = 0;
    EXPECT_EQ(login_xq(sess_.get(), info_.get(), 10, nullptr), 139);
    EXPECT_EQ(info_->msg_id, 0);
    // The list still holds the first notice, so a size of 1 means that the second call added none.
    EXPECT_EQ(app_.codes().size(), 1u);

    // An empty token leaves g_acs_token empty.
    info_->access_token[0] = '\0';
    count = 1;
    EXPECT_EQ(login_xq(sess_.get(), info_.get(), 10, &count), 139);
    // The first call left "acs-tok" here, so the empty string proves that the global was
    // overwritten and not skipped.
    EXPECT_STREQ(g_acs_token, "");
}

}  // namespace
