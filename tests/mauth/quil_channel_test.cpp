// libquil's channel against the test gateway, in standard and GM TLS, and a
// login whose pages travel over it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "login_fixture.h"
#include "quil_fixture.h"
#include "vpn_aaa.h"
#include "vpn_mauth.h"
#include "vpn_spa.h"

namespace {

using namespace quil_test;
using namespace login_test;

// The "pw" here is the same string the login test passes to app_.set_login, which is how the
// scripted answer meets this method.
const lp::method kPassword = {"pw", 0, 0, "Password", "ldap", {}, {}};

// Keeps gateway settings in sc_, which SetUp fills and a test may still change before it calls
// serve. The client side works from files under state_dir: the CA copies made in SetUp, the bundle
// from bundle_for and the store that a download creates.
class QuilChannel : public LoginGatewayTest {
  protected:
    void SetUp() override {
        LoginGatewayTest::SetUp();
        // The settings are one shared object, so the short pause would stay for later tests if
        // TearDown did not assign a default mauth_timing.
        mauth_timing_settings().connect_pause_ms = 5;
        sc_.gm_pki = test_gateway::make_gm_pki(tervox_test::root() + "/gm_pki");
        sc_.gm_tls = true;
        sc_.client_cert = test_gateway::client_cert_mode::required;
        std::filesystem::create_directories(tervox_test::state_dir() + "/cert/rsa");
        std::filesystem::create_directories(tervox_test::state_dir() + "/cert/sm2");
        // Each protocol name has its own CA file: rsa gets the standard PKI's, sm2 the GM PKI's.
        // One test run can therefore use both flavours without rewriting them.
        tervox_test::write_file(tervox_test::state_dir() + "/cert/rsa/ca.pem",
                                tervox_test::read_file(sc_.pki.ca_cert));
        tervox_test::write_file(tervox_test::state_dir() + "/cert/sm2/ca.pem",
                                tervox_test::read_file(sc_.gm_pki.ca_cert));
    }
    void TearDown() override {
        // Some tests, such as TheNextObjectAfterARelease, end with g_mauth still set, and a failed
        // ASSERT can leave any of them early. The release belongs here, while the gateway fixture
        // still exists.
        mauth_free(0);
        dovev_clear_spa_info();
        mauth_timing_settings() = mauth_timing{};
        LoginGatewayTest::TearDown();
    }
    void bundle_for(const char* protocol) {
        // Any name other than "sm2" selects the standard pair. The ASSERT below returns from this
        // helper only, so after a failed write the calling test still runs on, with the failure
        // recorded.
        bool gm = strcmp(protocol, "sm2") == 0;
        ASSERT_TRUE(write_bundle_from(gm ? sc_.gm_pki.client.sign_cert : sc_.pki.client_cert,
                                      gm ? sc_.gm_pki.client.sign_key : sc_.pki.client_key, kPin,
                                      bundle_path()));
    }
    // Reads the port from gw_, so serve has to come first.
    mauth_param param(const char* protocol) const {
        return user_param("127.0.0.1", gw_->tcp_port(), protocol);
    }
    // The gateway's connections that presented the mobile certificate.
    std::vector<test_gateway::connection_seen> channel_connections() const {
        // Copies keep the order of the log, which lets callers take front() as the download's
        // connection and back() as the session's channel.
        std::vector<test_gateway::connection_seen> out;
        for (const auto& c : gw_->log().connections)
            if (c.client_sent_cert)
                out.push_back(c);
        return out;
    }
};

TEST_F(QuilChannel, TheCertificateOnRequestThenTheChannelInBothFlavours) {
    for (const char* protocol : {"rsa", "sm2"}) {
        SCOPED_TRACE(protocol);
        serve({});
        bundle_for(protocol);
        // The store of the rsa pass would otherwise still be there for sm2, and the stat below
        // would pass without a new download. Removing a file that does not exist is no error.
        std::filesystem::remove(store_path());
        EXPECT_EQ(0, dovev_vpn_download_mauth_cert(param(protocol)));
        struct stat st;
        ASSERT_EQ(0, stat(store_path().c_str(), &st));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // The download on request leaves no session object behind; mauth_load below has to make
        // its own.
        EXPECT_EQ(g_mauth, nullptr);

        // Set only after the download, so the first channel opens without a marked hello and the
        // second one with it. The two checks on marked_hello depend on this order.
        set_spa_session("127.0.0.1", gw_->tcp_port(), 1, 0x0102, 0x11223344, 0x55667788ull, "k");
        dovev_set_host_info("127.0.0.1", gw_->tcp_port());
        ASSERT_EQ(0, mauth_load(param(protocol)));
        ASSERT_NE(g_mauth_net, nullptr);
        // The gateway records the handshake on its own thread.
        gw_->wait_for([](const test_gateway::gateway_log& log) {
            int n = 0;
            for (const auto& c : log.connections)
                n += c.client_sent_cert ? 1 : 0;
            return n == 2;
        });
        auto channels = channel_connections();
        ASSERT_EQ(channels.size(), 2u) << "the test on request and the session's channel";
        const auto& c = channels.back();
        EXPECT_TRUE(c.tls_ok);
        EXPECT_EQ(c.gm, strcmp(protocol, "sm2") == 0);
        // An ASSERT, because the next check reads index 44 + 15 = 59 and must not run on a shorter
        // hello.
        ASSERT_EQ(c.marked_hello.size(), 82u) << "the session id goes first";
        EXPECT_EQ(static_cast<uint8_t>(c.marked_hello[44 + 15]), 0xFE) << "form 1 for the channel";
        EXPECT_TRUE(channels.front().marked_hello.empty()) << "no SPA session at that time";
        // The next pass expects g_mauth to be null and no SPA session before its download, so both
        // are cleared before this gateway stops.
        mauth_free(0);
        dovev_clear_spa_info();
        gw_->stop();
    }
}

TEST_F(QuilChannel, AGatewayOfAnotherCaIsRefused) {
    // Has to be set before serve. The CA file written in SetUp still comes from sc_.pki, so the
    // gateway's certificate does not chain to it.
    sc_.server_ca = test_gateway::gateway_ca::other;
    serve({});
    bundle_for("rsa");
    EXPECT_EQ(1, mauth_load(param("rsa"))) << "no store yet: registration with an empty code";
    mauth_free(0);
    mauth_param p = param("rsa");
    // The client gives up on the gateway's certificate before it presents its own, which is why no
    // connection in the log carries a client certificate.
    EXPECT_EQ(1, dovev_vpn_download_mauth_cert(p)) << "the channel test fails";
    EXPECT_TRUE(channel_connections().empty());
}

TEST_F(QuilChannel, TheLoginPagesTravelOverTheChannel) {
    serve({{"GET", kScriptPath, lp::ok(lp::script({{}, {kPassword}, true, ""}))},
           {"POST", kLoginPath, welcome()}});
    bundle_for("rsa");
    // Creates the store that mauth_load relies on; without it the load returns 1, as in
    // AGatewayOfAnotherCaIsRefused.
    ASSERT_EQ(0, dovev_vpn_download_mauth_cert(param("rsa")));
    ASSERT_EQ(0, mauth_load(param("rsa")));
    // Changed once the channel is up and before connected(), so that the session's own connection
    // is the one without a certificate which the last loop examines.
    sc_.client_cert = test_gateway::client_cert_mode::none;
    vpn_session* s = connected();
    snprintf(s->mauth_username, sizeof s->mauth_username, "%s", kUser);
    snprintf(s->mauth_pin, sizeof s->mauth_pin, "%s", kPin);
    app_.set_login("pw", "alice", "pw1");
    char token[256] = {0};
    EXPECT_EQ(0, login_vpn_server(s, token, sizeof token));
    EXPECT_EQ(std::string(s->cookie), kSessionCookie);
    auto channels = channel_connections();
    // One from the download and one from mauth_load: the login reused the loaded channel and
    // opened no third.
    ASSERT_EQ(channels.size(), 2u);
    const auto& requests = channels.back().requests;
    ASSERT_EQ(requests.size(), 2u);
    // rfind with position 0 can match only at the start, so this is a prefix test and whatever
    // follows the script's name is left open. The POST line is compared whole.
    EXPECT_EQ(lp::request_line(requests[0]).rfind("GET /prx/000/http/localhost/qz_login.js", 0),
              0u);
    EXPECT_EQ(lp::request_line(requests[1]), "POST /prx/000/http/localhost/login HTTP/1.1");
    for (const auto& c : gw_->log().connections)
        if (!c.client_sent_cert) {
            EXPECT_TRUE(c.requests.empty()) << "nothing on the session's own";
        }
}

}  // namespace

namespace {

using namespace quil_test;

TEST_F(QuilChannel, TheNextObjectAfterARelease) {
    serve({});
    bundle_for("rsa");
    ASSERT_EQ(0, dovev_vpn_download_mauth_cert(param("rsa")));
    quil_global_config g{nullptr, 0};
    ASSERT_EQ(0, quil_global_init_lib(&g));
    // The retry with the other protocol releases the first object (and the
    // library with it) before it makes its own.
    mauth_param p = param("sm2");
    // Returns 0 although the only bundle written is the rsa one.
    EXPECT_EQ(0, mauth_load_cert(0, &p));
    snprintf(p.protocol, sizeof p.protocol, "rsa");
    EXPECT_EQ(0, mauth_load_cert(0, &p));
    EXPECT_NE(g_mauth, nullptr);
    // Opening a channel on the last object shows that the library was set up again after the
    // release, which a non-null pointer alone would not prove.
    EXPECT_EQ(0, mauth_net_new(g_mauth, "127.0.0.1", gw_->tcp_port(), "rsa", quil_test::kPin));
}

}  // namespace
