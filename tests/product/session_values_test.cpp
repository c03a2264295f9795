// The value interface: the keys of dovev_vpn_get_value and dovev_vpn_set_value
// over the session context, and the small getters.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "vpn_aaa.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_l4vpn.h"
#include "vpn_product.h"
#include "vpn_session_engine.h"
#include "vpn_tunnel_data.h"

namespace {

class Values : public ::testing::Test {
protected:
    void SetUp() override {
        memset(&g_l3vpn_data, 0, sizeof g_l3vpn_data);
        memset(g_chQVTokenL3, 0, sizeof g_chQVTokenL3);
        memset(g_chQVTokenL4, 0, sizeof g_chQVTokenL4);
    }
    void TearDown() override {
        g_l3vpn_data.config.include_networks = {};
        g_l3vpn_data.config.exclude_networks = {};
        memset(&g_l3vpn_data, 0, sizeof g_l3vpn_data);
        memset(&current_session, 0, sizeof current_session);
    }
    // The answer of a key into a zeroed buffer of `size`, and the result.
    std::pair<int, std::string> get(int key, int size = 256) {
        std::vector<char> buf(static_cast<size_t>(size) + 8, '\0');
        int rc = dovev_vpn_get_value(key, buf.data(), size);
        EXPECT_EQ(std::string(8, '\0'), std::string(buf.data() + size, 8)) << "past the buffer";
        return {rc, std::string(buf.data(), strnlen(buf.data(), static_cast<size_t>(size)))};
    }
    network_v4 entry(const char* net, const char* domain) {
        network_v4 e;
        memset(&e, 0, sizeof e);
        inet_pton(AF_INET, net, &e.net);
        snprintf(e.domain, sizeof e.domain, "%s", domain);
        return e;
    }
};

TEST_F(Values, TokensAreHandedOutOnce) {
    EXPECT_EQ(std::make_pair(1, std::string()), get(QV_GET_INFO_INIT));
    EXPECT_EQ(std::make_pair(1, std::string()), get(QV_GET_INFO_TOKEN));

    snprintf(g_chQVTokenL3, sizeof g_chQVTokenL3, "12345");
    EXPECT_EQ(std::make_pair(0, std::string()), get(QV_GET_INFO_INIT));
    EXPECT_EQ(std::make_pair(0, std::string("12345")), get(QV_GET_INFO_TOKEN));
    EXPECT_STREQ("", g_chQVTokenL3) << "a new one is asked for; the old one is gone";
    EXPECT_EQ(1, get(QV_GET_INFO_TOKEN).first);
}

TEST_F(Values, SettingsAndTextsOfTheSession) {
    vpn_session& s = g_l3vpn_data.sess;
    s.settings[1] = 1;
    s.settings[2] = 300;
    s.settings[3] = static_cast<uint32_t>(-1);
    snprintf(s.autolaunch_url, sizeof s.autolaunch_url, "https://portal/app");
    snprintf(s.welcome_tips, sizeof s.welcome_tips, "welcome");
    snprintf(s.cookie, sizeof s.cookie, "QZsession=abc+d_1");
    snprintf(g_zt_info.rule, sizeof g_zt_info.rule, "{\"checkmac\":1}");
    struct {
        int key;
        std::pair<int, std::string> want;
    } cases[] = {
        {QV_GET_SESSION_COOKIE, {0, "QZsession=abc+d_1"}},
        {QV_GET_SETTINGS_CSPOSTFALG, {0, "1"}},
        {QV_GET_SETTINGS_CSINTERVAL, {0, "300"}},
        {QV_GET_ZT_RULE, {0, "{\"checkmac\":1}"}},
        {QV_GET_LAUNCHURL_FLAG, {0, "-1"}},
        {QV_GET_LAUNCHURL, {0, "https://portal/app"}},
        {QV_GET_WELCOME_TIPS, {0, "welcome"}},
        {QV_GET_SERVER_SUPPORT_SANDBOX, {1, ""}},
        {99, {0, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(c.want, get(c.key));
    }
    s.sandbox_enable = 1;
    EXPECT_EQ(0, get(QV_GET_SERVER_SUPPORT_SANDBOX).first);
    EXPECT_EQ(36u, get(QV_GET_CLIENT_ID).second.size());
    // A text that fills the buffer is not terminated: the caller's zeroed
    // buffer ends it.
    EXPECT_EQ(std::make_pair(0, std::string("https")), get(QV_GET_LAUNCHURL, 5));
}

TEST_F(Values, TheServerVersionIsCutAndTerminated) {
    snprintf(g_l3vpn_data.sess.server_version, sizeof g_l3vpn_data.sess.server_version, "10.3");
    char buf[8];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(0, dovev_vpn_get_value(QV_GET_SERVER_VERSION, buf, 4));
    EXPECT_EQ(std::string("10.\0xxxx", 8), std::string(buf, 8));
}

TEST_F(Values, TheDomainCheckHasOneObjectPerDomain) {
    network_v4 include[] = {entry("1.2.3.4", "a.example"), entry("10.0.0.0", ""),
                            entry("2.2.2.2", "a.example")};
    network_v4 exclude[] = {entry("3.3.3.3", "b.example")};
    g_l3vpn_data.config.include_networks.v4 = include;
    g_l3vpn_data.config.include_networks.v4_count = 3;
    g_l3vpn_data.config.exclude_networks.v4 = exclude;
    g_l3vpn_data.config.exclude_networks.v4_count = 1;
    uint32_t a = include[0].net, b = include[2].net, c = exclude[0].net;
    EXPECT_EQ(std::make_pair(0, "[{\n\t\t\"domain\":\t\"a.example\",\n\t\t\"ip\":\t[" + std::to_string(a) +
                                    ", " + std::to_string(b) +
                                    "]\n\t}, {\n\t\t\"domain\":\t\"b.example\",\n\t\t\"ip\":\t[" +
                                    std::to_string(c) + "]\n\t}]"),
              get(QV_GET_DOMAINCHECK_INFO, 4096));

    g_l3vpn_data.config.full_tunnel = 1;
    EXPECT_EQ(std::make_pair(0, std::string()), get(QV_GET_DOMAINCHECK_INFO, 4096));
    g_l3vpn_data.config.full_tunnel = 0;
    include[0].domain[0] = include[2].domain[0] = exclude[0].domain[0] = '\0';
    EXPECT_EQ(std::make_pair(0, std::string()), get(QV_GET_DOMAINCHECK_INFO, 4096))
        << "no entry with a domain";
}

TEST_F(Values, AKeyThatWritesNeedsABuffer) {
    snprintf(g_chQVTokenL3, sizeof g_chQVTokenL3, "777");
    EXPECT_EQ(VPN_ERR_PARAMETER, dovev_vpn_get_value(QV_GET_INFO_TOKEN, nullptr, 16));
    EXPECT_STREQ("777", g_chQVTokenL3) << "the token is not lost";
    EXPECT_EQ(0, dovev_vpn_get_value(QV_GET_INFO_INIT, nullptr, 0));
}

TEST_F(Values, SetValueKeys) {
    EXPECT_EQ(0, dovev_vpn_set_value(1, "CS-first"));
    EXPECT_EQ(0, dovev_vpn_set_value(1, "CS-second"));
    EXPECT_STREQ("CS-first", current_session.clientsec_cookie) << "the first text stays";

    g_iConnectWithoutVXMode = 0;
    EXPECT_EQ(0, dovev_vpn_set_value(2, nullptr));
    EXPECT_EQ(1, g_iConnectWithoutVXMode);

    snprintf(g_zt_result.check, sizeof g_zt_result.check, "older and longer");
    EXPECT_EQ(0, dovev_vpn_set_value(3, "mac=1&end=1"));
    EXPECT_STREQ("mac=1&end=1", g_zt_result.check);
    EXPECT_EQ(0, dovev_vpn_set_value(4, "welcome=1"));
    EXPECT_STREQ("welcome=1", g_zt_result.cs_welcome);
    EXPECT_EQ(0, dovev_vpn_set_value(4, nullptr));
    EXPECT_STREQ("welcome=1", g_zt_result.cs_welcome) << "no text, no change";
    std::string huge(70000, 'z');
    EXPECT_EQ(0, dovev_vpn_set_value(3, huge.c_str()));
    EXPECT_EQ(65536u, strlen(g_zt_result.check));
}

TEST_F(Values, GettersOfTheSession) {
    tervox_test::log_capture log;
    EXPECT_EQ(VPN_ERR_PARAMETER, dovev_vpn_get_virtual_ip(nullptr));
    EXPECT_TRUE(log.has(VPN_LOG_ERROR, "dovev vpn get virtual ip, param is invalid\n"));
    g_l3vpn_data.config.virtual_ip = htonl(0x0a000005);
    uint32_t ip = 0;
    EXPECT_EQ(0, dovev_vpn_get_virtual_ip(&ip));
    EXPECT_EQ(htonl(0x0a000005), ip);

    snprintf(g_l3vpn_data.config.client_ipv6, sizeof g_l3vpn_data.config.client_ipv6, "fd00::5");
    char v6[8] = {0};
    EXPECT_EQ(VPN_ERR_BUFFER_SMALL, dovev_vpn_get_virtual_ipv6(v6, 7));
    EXPECT_STREQ("", v6);
    EXPECT_EQ(0, dovev_vpn_get_virtual_ipv6(v6, 8));
    EXPECT_STREQ("fd00::5", v6);

    int sock = 0;
    EXPECT_EQ(VPN_ERR_NOT_RUNNING, dovev_vpn_get_tunnel_socket(&sock));
    snprintf(auth_method.server, sizeof auth_method.server, "ldap");
    login_info info;
    memset(&info, 'x', sizeof info);
    EXPECT_EQ(0, dovev_vpn_get_login_info(&info));
    EXPECT_STREQ("ldap", info.server);
    EXPECT_STREQ("", info.password);
    EXPECT_EQ(VPN_ERR_PARAMETER, dovev_vpn_get_login_info(nullptr));
    EXPECT_EQ(&g_zt_info, dovev_vpn_set_zero_trust(1));
    EXPECT_EQ(1, g_zt_info.flag);
    EXPECT_EQ(0, Dovev_IsUSBSKFExist());
    EXPECT_EQ(0, xtun_is_win_sstp());
}

}  // namespace
