// The status and the session getters, read straight from the context.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dovev_vpn.h"
#include "log_capture.h"
#include "platform/clock_double.h"
#include "test_util.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_session_engine.h"
#include "vpn_spa.h"

namespace {

class Getters : public ::testing::Test {
protected:
    void SetUp() override { memset(&g_l3vpn_data, 0, sizeof g_l3vpn_data); }
    void TearDown() override { memset(&g_l3vpn_data, 0, sizeof g_l3vpn_data); }
    vpn_session& s = g_l3vpn_data.sess;
};

TEST_F(Getters, StatusWithoutAThreadHidesConnectingAndDisconnecting) {
    const struct {
        uint32_t status;
        int without_thread;
    } cases[] = {{0, 0}, {1, 0}, {2, 2}, {3, 0}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {9, 0}};
    for (const auto& c : cases) {
        s.status = c.status;
        EXPECT_EQ(c.without_thread, dovev_vpn_get_status()) << c.status;
    }
    s.status = 3;
    s.thread = 77;  // a session thread exists: unchanged
    EXPECT_EQ(3, dovev_vpn_get_status());
    s.thread = 0;
    EXPECT_EQ(0, dovev_vpn_set_status(7));
    EXPECT_EQ(7, dovev_vpn_get_status());
}

TEST_F(Getters, ClientIdNeedsThirtySevenBytes) {
    strcpy(s.clientid, "0123456789ABCDEF0123456789ABCDEF0123");
    char buf[64];
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(VPN_ERR_BUFFER_SMALL, dovev_vpn_get_clientid(buf, 36));
    EXPECT_EQ('#', buf[0]) << "nothing written";
    EXPECT_EQ(0, dovev_vpn_get_clientid(buf, 37));
    EXPECT_STREQ("0123456789ABCDEF0123456789ABCDEF0123", buf);
}

TEST_F(Getters, SessionIdAndServerTypeOnlyWhenConnected) {
    strcpy(s.session_id, "ABCDEFGH");
    s.server_type = 2;
    char buf[32];
    uint32_t type = 0;
    for (uint32_t status : {0u, 1u, 3u, 4u, 5u, 7u}) {
        s.status = status;
        EXPECT_EQ(VPN_ERR_NOT_RUNNING, dovev_vpn_get_sessionid(buf, sizeof buf)) << status;
        EXPECT_EQ(VPN_ERR_NOT_RUNNING, dovev_vpn_get_server_type(&type)) << status;
    }
    for (uint32_t status : {2u, 6u}) {
        s.status = status;
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(VPN_ERR_BUFFER_SMALL, dovev_vpn_get_sessionid(buf, 8)) << "exactly as long as the id";
        EXPECT_EQ('#', buf[0]);
        EXPECT_EQ(0, dovev_vpn_get_sessionid(buf, 9));
        EXPECT_STREQ("ABCDEFGH", buf);
        EXPECT_EQ(0, dovev_vpn_get_server_type(&type));
        EXPECT_EQ(2u, type);
    }
}

TEST_F(Getters, ServerAddressPortAndHost) {
    s.server_addr.sin_addr.s_addr = htonl(0x0A000001);
    s.port = 0x100000 | 8443;
    strcpy(s.host, "gateway.example.com");
    uint32_t ip = 0;
    uint16_t port = 0;
    EXPECT_EQ(0, dovev_vpn_get_server_ip(&ip));
    EXPECT_EQ(htonl(0x0A000001), ip) << "network order, whatever the status";
    EXPECT_EQ(0, dovev_vpn_get_server_port(&port));
    EXPECT_EQ(8443, port) << "the low 16 bits";
    char host[8];
    memset(host, '#', sizeof host);
    EXPECT_EQ(0, dovev_vpn_get_server_host(host, sizeof host));
    EXPECT_STREQ("gateway", host);
    char none = '#';
    EXPECT_EQ(0, dovev_vpn_get_server_host(&none, 0));
    EXPECT_EQ('#', none);
}

TEST_F(Getters, ClientSubnetIsBitOneUnshifted) {
    for (uint32_t flag : {0u, 1u, 2u, 3u, 0xFFu}) {
        g_l3vpn_data.config.resource_group_flag = flag;
        EXPECT_EQ(static_cast<int>(flag & 2), dovev_vpn_is_clientsubnet_enable()) << flag;
    }
}

TEST_F(Getters, CookieWhileConnectedOrReconnectingAndNeverCut) {
    strcpy(s.cookie, "QZsession=abc");
    char buf[32];
    for (uint32_t status : {0u, 1u, 3u, 5u, 7u}) {
        s.status = status;
        EXPECT_EQ(VPN_ERR_NOT_RUNNING, dovev_vpn_get_cookies(buf, sizeof buf)) << status;
    }
    for (uint32_t status : {2u, 4u, 6u}) {
        s.status = status;
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(VPN_ERR_BUFFER_SMALL, dovev_vpn_get_cookies(buf, 13));
        EXPECT_EQ('#', buf[0]) << "a small buffer stays untouched";
        EXPECT_EQ(0, dovev_vpn_get_cookies(buf, 14)) << status;
        EXPECT_STREQ("QZsession=abc", buf);
    }
}

TEST_F(Getters, ReturnValueWithoutStatusTestAndMaskedInTheLog) {
    tervox_test::log_capture log;
    strcpy(s.return_value, "qz_return=secret-77");
    char buf[32];
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(VPN_ERR_BUFFER_SMALL, dovev_vpn_get_return_value(buf, 19));
    EXPECT_EQ('#', buf[0]);
    EXPECT_EQ(0, dovev_vpn_get_return_value(buf, 20));
    EXPECT_STREQ("qz_return=secret-77", buf);
    EXPECT_TRUE(log.has(VPN_LOG_INFO, "dovev_vpn_get_return_value:<hidden, 19 bytes>\n"));
    for (const auto& line : log.lines()) EXPECT_EQ(std::string::npos, line.message.find("secret-77"));
}

TEST_F(Getters, AccessTokenIsCutToTheBuffer) {
    strcpy(g_acs_token, "TOKEN");
    char buf[8];
    EXPECT_EQ(1, dovev_vpn_get_acstoken(nullptr, 8));
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(0, dovev_vpn_get_acstoken(buf, 6));
    EXPECT_STREQ("TOKEN", buf);
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(0, dovev_vpn_get_acstoken(buf, 5));
    EXPECT_STREQ("TOKE", buf);
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(0, dovev_vpn_get_acstoken(buf, 0));
    EXPECT_EQ('#', buf[0]);
    memset(g_acs_token, 0, sizeof g_acs_token);
}

TEST_F(Getters, CountersAndSockets) {
    s.stat_bytes_sent = 1000;
    s.stat_bytes_recv = 2000;
    for (int i = 0; i < 3; ++i) {
        s.stat_send_pkgs[i] = 10 + i;
        s.stat_recv_pkgs[i] = 20 + i;
    }
    s.sock = 17;
    g_l3vpn_data.udp.udp_sock = 18;
    uint64_t sent = 0, recv = 0, p[6] = {};
    EXPECT_EQ(0, dovev_vpn_get_stats(&sent, &recv));
    EXPECT_EQ(1000u, sent);
    EXPECT_EQ(2000u, recv);
    EXPECT_EQ(0, dovev_vpn_get_pkg_num(&p[0], &p[1], &p[2], &p[3], &p[4], &p[5]));
    EXPECT_EQ((std::vector<uint64_t>{10, 11, 12, 20, 21, 22}), std::vector<uint64_t>(p, p + 6));
    int tls = 0, udp = 0;
    EXPECT_EQ(0, dovev_vpn_get_sockets_protect(&tls, &udp));
    EXPECT_EQ(17, tls);
    EXPECT_EQ(18, udp);
}

TEST_F(Getters, StopsWithoutASessionAnswer26AndStillCancelTheLogin) {
    strcpy(g_spa_memory_info.host, "spa.example");
    strcpy(g_l3vpn_memory_info.host, "gw.example");
    g_wg_running = 1;
    tervox_test::write_file(tervox_test::state_dir() + "/netauth_token", "tok");
    tervox_test::log_capture log;
    EXPECT_EQ(VPN_ERR_NOT_RUNNING, dovev_vpn_stop());
    EXPECT_TRUE(log.has(VPN_LOG_ERROR, "vpn thread is not running, do nothing\n"));
    auth_input in;
    aaa_auth_input_load(&in);
    EXPECT_STREQ("user_cancel_the_aaa", in.method);
    EXPECT_STREQ("", g_spa_memory_info.host);
    EXPECT_STREQ("", g_l3vpn_memory_info.host);
    EXPECT_EQ(0, g_wg_running);
    EXPECT_EQ("", tervox_test::read_file(tervox_test::state_dir() + "/netauth_token"));
    EXPECT_EQ(VPN_ERR_NOT_RUNNING, dovev_vpn_stop2(VPN_FLAG_KEEP_SESSION));
    EXPECT_EQ(VPN_ERR_NOT_RUNNING, l3vpn_stop_internal());
    EXPECT_EQ(0, dovev_vpn_stop_sstp());
    s.status = VPN_STATUS_CONNECTING;
    EXPECT_EQ(VPN_ERR_NOT_RUNNING, dovev_vpn_reconnect());
}

TEST_F(Getters, ReadPipeIsTakenAndClosedOnce) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    g_l3vpn_data.pipe_rd = fds[0];
    EXPECT_EQ(0, vpn_shutdown_read_pipe());
    EXPECT_EQ(-1, g_l3vpn_data.pipe_rd);
    EXPECT_EQ(-1, fcntl(fds[0], F_GETFD)) << "closed";
    EXPECT_EQ(0, vpn_shutdown_read_pipe());
    close(fds[1]);
}

TEST(NetauthToken, EmptiedInPlaceWithoutFollowingALink) {
    std::string token = tervox_test::state_dir() + "/netauth_token";
    EXPECT_EQ(-1, dovev_delete_netauth_token()) << "no file";
    tervox_test::write_file(token, "access-token");
    EXPECT_EQ(0, dovev_delete_netauth_token());
    EXPECT_TRUE(tervox_test::file_exists(token));
    EXPECT_EQ("", tervox_test::read_file(token));

    std::string other = tervox_test::root() + "/precious";
    tervox_test::write_file(other, "keep me");
    std::filesystem::remove(token);
    std::filesystem::create_symlink(other, token);
    EXPECT_EQ(-1, dovev_delete_netauth_token());
    EXPECT_EQ("keep me", tervox_test::read_file(other));
}

TEST(AddressLists, SameValuesWhateverTheOrder) {
    const uint32_t a12[] = {1, 2}, a21[] = {2, 1}, a11[] = {1, 1}, a13[] = {1, 3};
    EXPECT_EQ(1, is_ip_addrs_equal(a12, 2, a21, 2));
    EXPECT_EQ(1, is_ip_addrs_equal(a11, 2, a12, 2)) << "duplicates are not counted";
    EXPECT_EQ(0, is_ip_addrs_equal(a12, 2, a11, 2));
    EXPECT_EQ(0, is_ip_addrs_equal(a12, 2, a13, 2));
    EXPECT_EQ(1, is_ip_addrs_equal(a12, 2, a21, 258)) << "counts compare in their low byte";
    EXPECT_EQ(0, is_ip_addrs_equal(a12, 2, a12, 1));
}

TEST(SupportCalls, FixedAnswersAndClock) {
    EXPECT_EQ(300, GetTervoxReconnTime());
    EXPECT_EQ(1, is_tun_ifname("utun0"));
    EXPECT_EQ(1, get_netlink_sock());
    EXPECT_EQ(1, handle_netlink_event(3));
    timeval tv;
    gettimeofday(&tv, nullptr);
    uint32_t before = static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000);
    uint32_t now = get_current_count();
    EXPECT_LE(now - before, 1000u);
    clock_double clock;
    clock.wall_at(1712174709, 345678);
    EXPECT_EQ(get_current_count(), static_cast<uint32_t>(1712174709ull * 1000 + 345));
}

}  // namespace
