// The tunnel service over its own connection: the request, name resolution,
// the single-sign-on credentials and what the gateway may answer.
#include <arpa/inet.h>

#include "dovev_vpn.h"
#include "l4vpn_fixture.h"
#include "log_capture.h"
#include "test_gateway/client_helpers.h"
#include "vpn_aaa.h"
#include "vpn_vsite.h"

namespace l4test {
namespace {

using test_gateway::plain_reply;

class TunnelService : public L4vpnTest {
  protected:
    // The logged-in session the service's copies are taken from.
    void log_in(const char* domain = "") {
        auto s = test_gateway::session_for(gw_->tcp_port());
        memcpy(&current_session, s.get(), sizeof(vpn_session));
        snprintf(current_session.cookie, sizeof current_session.cookie, "%s", kCookie);
        snprintf(current_session.clientid, sizeof current_session.clientid, "%s", kClientId);
        snprintf(current_session.domain, sizeof current_session.domain, "%s", domain);
        snprintf(current_session.password, sizeof current_session.password, "userpass");
    }
    std::string service_request(const std::string& host_line) {
        return "GET /prx/000/http/localhost/vpntunnel HTTP/1.1\r\nHost: " + host_line +
               "\r\nCookie: " + std::string(kCookie) +
               ";QZStandalone=true;SPA-Session=\r\nappid: QRTVPN\r\nclientid: " + kClientId +
               "\r\nAppid:Lumenfold\r\n\r\n";
    }
};

TEST_F(TunnelService, RequestByteForByteWithTheDomainInHost) {
    start_gateway();
    std::string port = std::to_string(gw_->tcp_port());
    for (const char* domain : {"", "alias.example"}) {
        log_in(domain);
        vsite_handle* h = nullptr;
        ASSERT_EQ(dovev_vpn_tcs_connect(&h), 0) << domain;
        ASSERT_NE(h, nullptr);
        std::string host = domain[0] != '\0' ? domain : "127.0.0.1";
        EXPECT_EQ(fs_->tunnels().back().request, service_request(host + ":" + port)) << domain;
        EXPECT_TRUE(fs_->tunnels().back().service);
        EXPECT_EQ(dovev_vpn_tcs_close(h), 0);
    }
    // The copy asked for the mandatory marked ClientHello.
    EXPECT_EQ(gw_->log().connections.back().marked_hello.size(), 82u);
    EXPECT_EQ(dovev_vpn_tcs_connect(nullptr), 42);
}

TEST_F(TunnelService, TheLoggedRequestShowsLengthsForTheCookieAndTheClientId) {
    start_gateway();
    log_in();
    tervox_test::log_capture logs;
    vsite_handle* h = nullptr;
    ASSERT_EQ(dovev_vpn_tcs_connect(&h), 0);
    EXPECT_EQ(dovev_vpn_tcs_close(h), 0);
    EXPECT_TRUE(logs.has(VPN_LOG_INFO,
                         "dovev_vpn_tcs_connect: GET /prx/000/http/localhost/vpntunnel "
                         "HTTP/1.1\r\nHost: 127.0.0.1:" +
                             std::to_string(gw_->tcp_port()) +
                             "\r\nCookie len: 22;spa_sess_len:0\r\nappid: QRTVPN\r\nclientid: "
                             "<hidden, 36 bytes>\r\nAppid:Lumenfold\r\n\r\n"));
    for (const auto& line : logs.lines())
        EXPECT_EQ(line.message.find(kClientId), std::string::npos) << line.message;
}

TEST_F(TunnelService, ResolveSendsTheNameAndTakesBytesFourToSeven) {
    frame_script script;
    script.addresses = {{"app.internal", inet_addr("10.1.2.3")}};
    script.service_noise = true;
    start_gateway(script);
    log_in();
    uint32_t addr = 0;
    ASSERT_EQ(dovev_vpn_resolve_host(nullptr, "app.internal", &addr), 0);
    EXPECT_EQ(addr, inet_addr("10.1.2.3"));
    auto requests = fs_->frames_of(20, false);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header,
              std::string("\x14", 1) + std::string(11, '\0') + std::string("\0\0\0\x0c", 4));
    EXPECT_EQ(requests[0].data, "app.internal");
    // Byte 0 of the answer is all that is checked: the rest was noise.
    auto answers = fs_->frames_of(20, true);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].header.substr(4, 4), std::string("\x0a\x01\x02\x03", 4));
}

TEST_F(TunnelService, NameLengthLimit) {
    frame_script script;
    std::string longest(255, 'a');
    script.addresses = {{longest, inet_addr("10.0.0.9")}};
    start_gateway(script);
    log_in();
    uint32_t addr = 0;
    ASSERT_EQ(dovev_vpn_resolve_host(nullptr, longest.c_str(), &addr), 0);
    EXPECT_EQ(addr, inet_addr("10.0.0.9"));
    size_t tunnels = fs_->tunnels().size();
    std::string too_long(256, 'a');
    EXPECT_EQ(dovev_vpn_resolve_host(nullptr, too_long.c_str(), &addr), 42);
    EXPECT_EQ(fs_->tunnels().size(), tunnels);
    EXPECT_EQ(dovev_vpn_resolve_host(nullptr, nullptr, &addr), 42);
    EXPECT_EQ(dovev_vpn_resolve_host(nullptr, "x", nullptr), 42);
}

TEST_F(TunnelService, ResolvesWithoutALinkOpenTheirOwnAndALinkCarriesMany) {
    frame_script script;
    script.addresses = {{"a.internal", inet_addr("10.0.0.1")},
                        {"b.internal", inet_addr("10.0.0.2")}};
    start_gateway(script);
    log_in();
    uint32_t a = 0;
    uint32_t b = 0;
    ASSERT_EQ(dovev_vpn_resolve_host(nullptr, "a.internal", &a), 0);
    ASSERT_EQ(dovev_vpn_resolve_host(nullptr, "b.internal", &b), 0);
    EXPECT_EQ(a, inet_addr("10.0.0.1"));
    EXPECT_EQ(b, inet_addr("10.0.0.2"));
    ASSERT_TRUE(fs_->wait_for([](const frame_server& fs) {
        auto t = fs.tunnels();
        return t.size() == 2 && t[0].ended && t[1].ended;
    }));

    vsite_handle* h = nullptr;
    ASSERT_EQ(dovev_vpn_tcs_connect(&h), 0);
    ASSERT_EQ(dovev_vpn_resolve_host(h, "a.internal", &a), 0);
    ASSERT_EQ(dovev_vpn_resolve_host(h, "b.internal", &b), 0);
    uint32_t unknown = 0;
    ASSERT_EQ(dovev_vpn_resolve_host(h, "c.internal", &unknown), 0);
    EXPECT_EQ(unknown, 0xFFFFFFFFu);
    EXPECT_EQ(fs_->tunnels().size(), 3u);
    EXPECT_EQ(dovev_vpn_tcs_close(h), 0);
    EXPECT_EQ(dovev_vpn_tcs_close(nullptr), 0);
}

TEST_F(TunnelService, SingleSignOnCredentials) {
    frame_script script;
    script.sso_user = "0123456789";
    script.sso_password = "s3cret";
    start_gateway(script);
    log_in();
    tervox_test::log_capture logs;
    char user[16] = {};
    char password[16] = {};
    int user_len = 9;
    int password_len = sizeof password;
    // The user name does not fit: its length comes back, the password still comes.
    EXPECT_EQ(dovev_vpn_get_sso_info(nullptr, user, &user_len, password, &password_len), 23);
    EXPECT_EQ(user_len, 10);
    EXPECT_EQ(user[0], '\0');
    EXPECT_EQ(std::string(password), "s3cret");
    EXPECT_EQ(password_len, 16);
    memset(password, 0, sizeof password);
    user_len = 10;
    EXPECT_EQ(dovev_vpn_get_sso_info(nullptr, user, &user_len, password, &password_len), 0);
    EXPECT_EQ(std::string(user, 10), "0123456789");
    EXPECT_EQ(user[10], '\0');
    EXPECT_EQ(user_len, 10);
    // Sizes only.
    user_len = 0;
    password_len = 0;
    EXPECT_EQ(dovev_vpn_get_sso_info(nullptr, nullptr, &user_len, nullptr, &password_len), 23);
    EXPECT_EQ(user_len, 10);
    EXPECT_EQ(password_len, 6);
    EXPECT_EQ(dovev_vpn_get_sso_info(nullptr, user, nullptr, password, &password_len), 42);
    for (const auto& line : logs.lines())
        EXPECT_EQ(line.message.find("s3cret"), std::string::npos);
}

TEST_F(TunnelService, OversizedSingleSignOnTextIsRefused) {
    frame_script script;
    script.sso_user = std::string(256, 'u');
    start_gateway(script);
    log_in();
    char user[300];
    int user_len = sizeof user;
    char password[16];
    int password_len = sizeof password;
    EXPECT_EQ(dovev_vpn_get_sso_info(nullptr, user, &user_len, password, &password_len), 1);
}

TEST_F(TunnelService, GatewayAnswersThatRefuseTheService) {
    const struct {
        const char* name;
        scripted_reply reply;
        test_gateway::start_answer answer;
        int code;
    } cases[] = {
        {"session invalid", plain_reply("", "302 Redirect"), test_gateway::start_answer::start, 6},
        {"session invalid, other case", plain_reply("", "302 REDIRECT"),
         test_gateway::start_answer::start, 6},
        {"not found", plain_reply("", "404 Not Found"), test_gateway::start_answer::start, 40},
        {"other redirect", plain_reply("", "302 Found"), test_gateway::start_answer::start, 40},
        {"wrong start answer", frame_server::ok_reply(), test_gateway::start_answer::wrong_action,
         2},
        {"short start answer", frame_server::ok_reply(), test_gateway::start_answer::short_frame,
         2},
    };
    for (const auto& c : cases) {
        frame_script script;
        script.answer = c.answer;
        start_gateway(script, c.reply);
        log_in();
        vsite_handle* h = reinterpret_cast<vsite_handle*>(0x1);
        EXPECT_EQ(dovev_vpn_tcs_connect(&h), c.code) << c.name;
        EXPECT_EQ(h, reinterpret_cast<vsite_handle*>(0x1)) << c.name;
        uint32_t addr = 0;
        EXPECT_EQ(dovev_vpn_resolve_host(nullptr, "a.internal", &addr), c.code) << c.name;
    }
}

TEST_F(TunnelService, NoSessionNoConnection) {
    start_gateway();
    vsite_handle* h = nullptr;
    EXPECT_EQ(dovev_vpn_tcs_connect(&h), 6);
    uint32_t addr = 0;
    EXPECT_EQ(dovev_vpn_resolve_host(nullptr, "a.internal", &addr), 6);
    EXPECT_TRUE(gw_->log().connections.empty());
    // The running session serves when nothing is logged in yet.
    auto s = test_gateway::session_for(gw_->tcp_port());
    memcpy(&g_l3vpn_data.sess, s.get(), sizeof(vpn_session));
    ASSERT_EQ(dovev_vpn_tcs_connect(&h), 0);
    dovev_vpn_tcs_close(h);
}

TEST_F(TunnelService, SmallGetters) {
    int enabled = -1;
    EXPECT_EQ(dovev_vpn_dynamic_acl_get_status(&enabled), 26);
    g_l3vpn_data.sess.status = VPN_STATUS_CONNECTED;
    EXPECT_EQ(dovev_vpn_dynamic_acl_get_status(nullptr), 42);
    EXPECT_EQ(dovev_vpn_dynamic_acl_get_status(&enabled), 0);
    EXPECT_EQ(enabled, 0);
    g_l3vpn_data.config.netpool_flag = 0x1000000;
    g_l3vpn_data.sess.status = VPN_STATUS_BOTH_CONNECTED;
    EXPECT_EQ(dovev_vpn_dynamic_acl_get_status(&enabled), 0);
    EXPECT_EQ(enabled, 1);
    gUnresolvedFlag = 1;
    EXPECT_EQ(dovev_vpn_get_unresolved_flag(), 1);
    gUnresolvedFlag = 0;
    EXPECT_EQ(dovev_vpn_get_unresolved_flag(), 0);
}

}  // namespace
}  // namespace l4test
