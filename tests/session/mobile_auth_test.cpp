// Mobile authentication at the start of a session: the PIN event, the
// application secret setting, and the fall-back to the normal connection.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dovev_vpn.h"
#include "session_test_support.h"
#include "test_util.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_session_engine.h"

namespace {

using session_test::event_recorder;
using session_test::kCookie;

// Starts sessions that carry a mobile user name and checks what becomes of the PIN the application
// supplies. mauth_record makes answer_pin the session's callback: it answers the PIN event from
// these globals, which SetUp resets and a test may change before its start, and hands other events
// to the recorder. A bad length or a refusal ends the session, while a good PIN is kept in
// g_mauth_pin and the session goes on. The last test needs no session and calls mauth_app_secret
// on files directly.
int g_pin_len_answer = 4;
int g_pin_result = 0;
int g_pin_events = 0;

// The application's answer to event 117: a PIN of the chosen length.
int answer_pin(int code, int error, void* in, int in_len, void* out, int* out_len) {
    if (code == VPN_CB_MAUTH_PIN) {
        ++g_pin_events;
        EXPECT_STREQ("mobile-user", static_cast<const char*>(in));
        EXPECT_EQ(255, in_len);
        EXPECT_EQ(255, *out_len) << "preset to the PIN field";
        // Four bytes are written whatever length is then reported, so a test can claim 256 without
        // overrunning the field.
        memcpy(out, "1234", 4);
        *out_len = g_pin_len_answer;
        return g_pin_result;
    }
    return event_recorder::record_event(code, error, in, in_len, out, out_len);
}

vpn_start_param mauth_record(uint16_t port) {
    vpn_start_param p = session_test::l4_road_record(port, kCookie);
    p.flags = VPN_FLAG_DAEMON_L3 | VPN_FLAG_NO_FFFFF;
    // The layer-4 record is turned into a layer-3 one: its flags are replaced and its valid string
    // is emptied.
    memset(p.valid_string, 0, sizeof p.valid_string);
    snprintf(p.mauth_username, sizeof p.mauth_username, "mobile-user");
    p.callback = answer_pin;
    return p;
}

class MobileAuth : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(g_.started);
        g_pin_len_answer = 4;
        g_pin_result = 0;
        g_pin_events = 0;
        // Kept for the next start, and a logged-in copy an earlier test left
        // would be logged off at the session's end.
        OPENSSL_cleanse(g_mauth_pin, sizeof g_mauth_pin);
        memset(&current_session, 0, sizeof current_session);
        session_test::forget_knocks();
    }
    void TearDown() override {
        // The stop runs even if the test ended early, so that no session is still active when the
        // gateway in g_ is destroyed.
        dovev_vpn_stop2(VPN_FLAG_KEEP_SESSION);
        EXPECT_EQ(0, vpn_session_active());
    }
    session_test::road_gateway g_{kCookie};
};

TEST_F(MobileAuth, APinLongerThanItsFieldEndsTheSessionWith42) {
    // One more than the 255 offered to the callback, and a negative length that a check of the
    // upper limit alone would let through.
    for (int len : {256, -1}) {
        SCOPED_TRACE(len);
        g_pin_len_answer = len;
        event_recorder rec;
        ASSERT_EQ(0, dovev_vpn_start2(mauth_record(g_.gw->tcp_port())));
        ASSERT_TRUE(session_test::wait_session_gone());
        EXPECT_EQ(rec.codes(), (std::vector<int>{VPN_CB_CONNECTING, VPN_CB_DISCONNECTING,
                                                 VPN_CB_CONN_FAILED, VPN_CB_THREAD_ENDED}));
        // The third event reports the failure and carries the session's final code.
        EXPECT_EQ(VPN_ERR_PARAMETER, rec.events()[2].error) << "not an unchanged 0";
        // The PIN is asked for before the gateway is contacted, so a bad one costs no connection.
        EXPECT_EQ(0u, g_.gw->log().connections.size());
    }
}

TEST_F(MobileAuth, ARefusedPinIsTheSessionsCode) {
    // The length stays a valid 4, so the 60 can only come from the callback's return value.
    g_pin_result = 60;
    event_recorder rec;
    ASSERT_EQ(0, dovev_vpn_start2(mauth_record(g_.gw->tcp_port())));
    ASSERT_TRUE(session_test::wait_session_gone());
    EXPECT_EQ(60, rec.events()[2].error);
}

TEST_F(MobileAuth, AFailedLoadFallsBackAndThePinIsKeptForTheNextStart) {
    session_test::use_test_runner();
    // The first round asks for the PIN and stores it. The second finds it in g_mauth_pin, so the
    // event count, which is not reset between rounds, stays at 1.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        event_recorder rec;
        std::string user_at_connect = "unset";
        rec.on_event = [&](int code, int) {
            // Read inside the event, since the session's record can change once the callback has
            // returned.
            if (code == VPN_CB_CONNECTED) user_at_connect = g_l3vpn_data.sess.mauth_username;
            return 0;
        };
        ASSERT_EQ(0, dovev_vpn_start2(mauth_record(g_.gw->tcp_port())));
        ASSERT_TRUE(rec.wait_for(VPN_CB_CONNECTED));
        EXPECT_EQ("", user_at_connect) << "the normal connection, without mobile authentication";
        EXPECT_STREQ("1234", g_mauth_pin);
        EXPECT_EQ(1, g_pin_events) << "the second start takes the kept PIN";
        EXPECT_EQ(0, dovev_vpn_stop2(VPN_FLAG_KEEP_SESSION));
    }
}

TEST(MauthSecret, OnlyFromAPrivateFile) {
    std::string dir = tervox_test::root() + "/usr/local/Tervox";
    std::filesystem::create_directories(dir);
    std::string path = dir + "/mauth_app_secret";
    // With the two padding signs this makes 88 base64 characters, the encoding of 64 bytes.
    std::string secret(86, 'Q');
    secret += "==";
    char out[520];
    EXPECT_EQ(0, mauth_app_secret(out, sizeof out)) << "none installed";
    EXPECT_STREQ("", out);

    // The line end is written to the file but is not part of the result.
    tervox_test::write_file(path, secret + "\n");
    chmod(path.c_str(), 0600);
    EXPECT_EQ(1, mauth_app_secret(out, sizeof out));
    EXPECT_EQ(secret, out);

    // The content is unchanged, so the mode alone decides, and the buffer is emptied instead of
    // keeping the secret from the call before.
    chmod(path.c_str(), 0644);
    EXPECT_EQ(0, mauth_app_secret(out, sizeof out)) << "readable by others: no secret";
    EXPECT_STREQ("", out);

    // The old file has to go before a link can take its name. The target has good content and a
    // private mode, so only the link itself can be the reason for the refusal.
    std::filesystem::remove(path);
    std::string target = tervox_test::root() + "/elsewhere";
    tervox_test::write_file(target, secret);
    chmod(target.c_str(), 0600);
    std::filesystem::create_symlink(target, path);
    EXPECT_EQ(0, mauth_app_secret(out, sizeof out)) << "a link is refused";

    std::filesystem::remove(path);
    tervox_test::write_file(path, "not base64!");
    chmod(path.c_str(), 0600);
    EXPECT_EQ(0, mauth_app_secret(out, sizeof out));
}

}  // namespace
