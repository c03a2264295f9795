// A session of a mobile-authentication user end to end: the session thread
// loads libquil's object and channel, and the login's pages travel over the
// channel; without a usable store the session falls back to its own
// connection.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "dovev_vpn.h"
#include "login_fixture.h"
#include "quil_fixture.h"
#include "session_test_support.h"
#include "vpn_mauth.h"
#include "vpn_session_engine.h"

namespace {

using namespace quil_test;
namespace lp = test_gateway::login;

const lp::method kPassword = {"pw", 0, 0, "Password", "ldap", {}, {}};
std::atomic<int> g_connected{0};
std::atomic<int> g_failed{0};

// The application: the PIN, the credentials, and the connect result.
int app(int code, int error, void*, int, void* out, int* out_len) {
    if (code == VPN_CB_MAUTH_PIN) {
        memcpy(out, kPin, strlen(kPin));
        *out_len = static_cast<int>(strlen(kPin));
    } else if (code == VPN_CB_LOGIN && out != nullptr) {
        auto* in = static_cast<auth_input*>(out);
        snprintf(in->method, sizeof in->method, "pw");
        snprintf(in->user, sizeof in->user, "alice");
        snprintf(in->password, sizeof in->password, "pw1");
    } else if (code == VPN_CB_CONNECTED) {
        ++g_connected;
    } else if (code == VPN_CB_CONN_FAILED) {
        g_failed = error == 0 ? -1 : error;
    }
    return 0;
}

class MauthSession : public ::testing::Test {
  protected:
    void SetUp() override {
        openssl_init();
        mauth_timing_settings().connect_pause_ms = 5;
        g_connected = 0;
        g_failed = 0;
        sc_.pki = test_gateway::make_pki(tervox_test::root() + "/pki");
        sc_.gm_pki = test_gateway::make_gm_pki(tervox_test::root() + "/gm_pki");
        sc_.gm_tls = true;
        sc_.client_cert = test_gateway::client_cert_mode::optional;
        sc_.routes = {
            {"GET", login_test::kScriptPath, lp::ok(lp::script({{}, {kPassword}, true, ""}))},
            {"POST", login_test::kLoginPath, login_test::welcome()}};
        gw_ = std::make_unique<test_gateway::gateway>(sc_);
        ASSERT_TRUE(gw_->start());
        std::filesystem::create_directories(tervox_test::state_dir() + "/cert/sm2");
        tervox_test::write_file(tervox_test::state_dir() + "/cert/sm2/ca.pem",
                                tervox_test::read_file(sc_.gm_pki.ca_cert));
    }
    void TearDown() override {
        dovev_vpn_stop2(VPN_FLAG_KEEP_SESSION);
        session_test::wait_session_gone();
        mauth_timing_settings() = mauth_timing{};
        gw_->stop();
    }
    vpn_start_param record() const {
        vpn_start_param p = session_test::l4_road_record(gw_->tcp_port(), "");
        memset(p.valid_string, 0, sizeof p.valid_string);
        p.flags = VPN_FLAG_AUTH_ONLY | VPN_FLAG_NO_FFFFF;
        p.reconn_count = 0;
        snprintf(p.mauth_username, sizeof p.mauth_username, "%s", kUser);
        snprintf(p.sitename, sizeof p.sitename, "%s", kSite);
        snprintf(p.devid, sizeof p.devid, "DEVICE-9");
        p.callback = app;
        return p;
    }
    // The requests of the connections that presented the mobile certificate,
    // and of those that did not.
    void requests_by_kind(std::vector<std::string>* channel, std::vector<std::string>* own) const {
        for (const auto& c : gw_->log().connections)
            for (const auto& r : c.requests)
                (c.client_sent_cert ? channel : own)->push_back(lp::request_line(r));
    }
    test_gateway::scenario sc_;
    std::unique_ptr<test_gateway::gateway> gw_;
};

TEST_F(MauthSession, TheLoginGoesOverTheChannel) {
    ASSERT_TRUE(write_bundle_from(sc_.gm_pki.client.sign_cert, sc_.gm_pki.client.sign_key, kPin,
                                  bundle_path()));
    ASSERT_EQ(0, dovev_vpn_download_mauth_cert(user_param("127.0.0.1", gw_->tcp_port(), "sm2")));
    ASSERT_EQ(0, dovev_vpn_start2(record()));
    ASSERT_TRUE(session_test::wait_until([] { return g_connected > 0 || g_failed != 0; }));
    EXPECT_EQ(g_connected, 1) << "failed with " << g_failed;
    // An authentication-only session ends by itself and logs off on a
    // connection of its own.
    ASSERT_TRUE(session_test::wait_session_gone());
    std::vector<std::string> channel, own;
    requests_by_kind(&channel, &own);
    ASSERT_EQ(channel.size(), 2u);
    EXPECT_EQ(channel[0].rfind("GET /prx/000/http/localhost/qz_login.js", 0), 0u);
    EXPECT_EQ(channel[1], "POST /prx/000/http/localhost/login HTTP/1.1");
    EXPECT_EQ(own, std::vector<std::string>{"GET /prx/000/http/localhost/logout HTTP/1.1"});
}

TEST_F(MauthSession, WithoutARegisteredStoreTheSessionConnectsItself) {
    ASSERT_EQ(0, dovev_vpn_start2(record()));
    ASSERT_TRUE(session_test::wait_until([] { return g_connected > 0 || g_failed != 0; }));
    EXPECT_EQ(g_connected, 1) << "failed with " << g_failed;
    ASSERT_TRUE(session_test::wait_session_gone());
    std::vector<std::string> channel, own;
    requests_by_kind(&channel, &own);
    EXPECT_TRUE(channel.empty());
    ASSERT_EQ(own.size(), 3u);
    EXPECT_EQ(own[0].rfind("GET /prx/000/http/localhost/qz_login.js", 0), 0u);
    EXPECT_EQ(own[1], "POST /prx/000/http/localhost/login HTTP/1.1");
    EXPECT_EQ(own[2], "GET /prx/000/http/localhost/logout HTTP/1.1");
}

}  // namespace
