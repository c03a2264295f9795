// The teardown between reconnects and at the end, and the configuration
// summary.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "dovev_vpn.h"
#include "vpn_globals.h"
#include "vpn_session_engine.h"
#include "vpn_tunnel_config.h"

namespace {

template <typename T>
T* filled_array(size_t n) {
    return static_cast<T*>(calloc(n, sizeof(T)));
}

// A configuration with something in every list, allocated as the readers do.
void fill_config(l3vpn_config& c) {
    c.virtual_ip = htonl(0x0A010203);
    c.netmask = htonl(0xFFFFFF00);
    c.gateway = htonl(0x0A010201);
    c.include_networks.v4_count = 2;
    c.include_networks.v4 = filled_array<network_v4>(2);
    c.include_networks.v4[0].net = htonl(0xC0A80100);
    c.include_networks.v4[0].mask = htonl(0xFFFFFF00);
    c.include_networks.v4[1].net = htonl(0x0A000000);
    c.include_networks.v4[1].mask = htonl(0xFF000000);
    c.exclude_networks.v6_count = 1;
    c.exclude_networks.v6 = filled_array<network_v6>(1);
    c.dns_servers.v4_count = 2;
    c.dns_servers.v4 = filled_array<uint32_t>(16);
    c.dns_servers.v4[0] = htonl(0x08080808);
    c.dns_servers.v4[1] = htonl(0x01010101);
    c.dns_servers.v6_count = 1;
    c.dns_servers.v6 = filled_array<char*>(1);
    c.dns_servers.v6[0] = strdup("fe80::1");
    c.hostmap.v4_count = 1;
    c.hostmap.v4 = filled_array<hostmap_v4*>(1);
    c.hostmap.v4[0] = static_cast<hostmap_v4*>(calloc(1, sizeof(hostmap_v4) + 8));
    c.search_domains = strdup("corp.example");
    c.launch_cmd.count = 1;
    c.launch_cmd.cmds = filled_array<char*>(1);
    c.launch_cmd.cmds[0] = strdup("echo up");
    c.inside_proxy = strdup("proxy:8080");
    c.network_detect_servers.v4_count = 1;
    c.network_detect_servers.v4 = filled_array<detect_v4>(1);
}

X509* new_cert() {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    return cert;
}

class Teardown : public ::testing::Test {
protected:
    void SetUp() override {
        memset(&g_l3vpn_data, 0, sizeof g_l3vpn_data);
        memset(&current_session, 0, sizeof current_session);
        vpn_session_forget_stop();  // an earlier test's stop stays asked until a start
    }
    void TearDown() override {
        // Whatever a failed check left: no descriptor of ours is closed here.
        d.sess.sock = -1;
        d.udp.udp_sock = -1;
        d.own_tun_fd = -1;
        l3vpn_destroy(&g_l3vpn_data, 0);
        memset(&g_l3vpn_data, 0, sizeof g_l3vpn_data);
        memset(&current_session, 0, sizeof current_session);
    }
    l3vpn_data& d = g_l3vpn_data;
};

TEST_F(Teardown, BetweenReconnectsKeepsTheIdentityAndNeverClosesTheAppsDevice) {
    int tun[2], own[2];
    ASSERT_EQ(0, pipe(tun));
    ASSERT_EQ(0, pipe(own));
    d.tun_fd = tun[0];
    d.own_tun_fd = own[0];
    d.udp.udp_sock = -1;
    d.sess.sock = -1;
    fill_config(d.config);
    X509* cert = new_cert();
    EVP_PKEY* key = EVP_PKEY_new();
    d.sess.x509 = cert;
    d.sess.pkey = key;
    d.sess.cert_data = static_cast<unsigned char*>(malloc(16));
    d.sess.cert_data_len = 16;
    d.app_res = strdup("<apps/>");
    d.sess.error = 41;
    d.sess.manually_stop = 1;

    l3vpn_destroy(&d, 1);
    EXPECT_EQ(cert, d.sess.x509);
    EXPECT_EQ(key, d.sess.pkey);
    ASSERT_NE(nullptr, d.sess.cert_data);
    EXPECT_EQ(16u, d.sess.cert_data_len);
    ASSERT_NE(nullptr, d.app_res);
    EXPECT_STREQ("<apps/>", d.app_res);
    EXPECT_EQ(-1, d.tun_fd);
    EXPECT_NE(-1, fcntl(tun[0], F_GETFD)) << "the application's device stays open";
    EXPECT_EQ(-1, d.own_tun_fd);
    EXPECT_EQ(-1, fcntl(own[0], F_GETFD)) << "our own device is closed";
    EXPECT_EQ(0, d.sess.error);
    EXPECT_EQ(0u, d.sess.manually_stop);

    l3vpn_config zero;
    memset(&zero, 0, sizeof zero);
    EXPECT_EQ(0, memcmp(&zero, &d.config, sizeof zero)) << "every count 0, every pointer null";
    l3vpn_config copy;
    dovev_vpn_get_l3vpn_config(&copy);
    EXPECT_EQ(0, memcmp(&zero, &copy, sizeof zero));

    l3vpn_destroy(&d, 0);
    EXPECT_EQ(nullptr, d.sess.x509);
    EXPECT_EQ(nullptr, d.sess.pkey);
    EXPECT_EQ(nullptr, d.sess.cert_data);
    EXPECT_EQ(nullptr, d.app_res);
    close(tun[0]);
    close(tun[1]);
    close(own[1]);
}

TEST_F(Teardown, AtTheEndTheLoggedInCopyForgetsWhatWasFreed) {
    d.sess.sock = -1;
    d.sess.x509 = new_cert();
    d.sess.cert_data = static_cast<unsigned char*>(malloc(8));
    d.sess.cert_data_len = 8;
    memcpy(&current_session, &d.sess, sizeof current_session);
    l3vpn_destroy(&d, 0);
    EXPECT_EQ(nullptr, current_session.x509);
    EXPECT_EQ(nullptr, current_session.cert_data);
    EXPECT_EQ(0u, current_session.cert_data_len);
}

TEST_F(Teardown, ClosingTheSessionSocketClearsItInTheLoggedInCopy) {
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    d.sess.sock = fds[0];
    current_session.sock = fds[0];
    l3vpn_destroy(&d, 1);
    EXPECT_EQ(-1, d.sess.sock);
    EXPECT_EQ(-1, current_session.sock) << "a later stop would shut down a reused number";
    EXPECT_EQ(-1, fcntl(fds[0], F_GETFD));
    close(fds[1]);
}

TEST_F(Teardown, ConfigurationSummary) {
    fill_config(d.config);
    d.sess.sock = 9;
    d.udp.udp_sock = 11;
    char* text = nullptr;
    ASSERT_EQ(0, get_l3vpn_config(&text));
    EXPECT_STREQ("Assigned IP:10.1.2.3/255.255.255.0/10.1.2.1\n"
                 "Zone List:192.168.1.0/255.255.255.0,10.0.0.0/255.0.0.0\n"
                 "DNS Server:8.8.8.8,1.1.1.1\n"
                 "Search Domain:corp.example\n"
                 "Tunnel Socket:9\n",
                 text);
    free(text);
    d.udp_running = 1;
    d.config.full_tunnel = 1;
    ASSERT_EQ(0, get_l3vpn_config(&text));
    EXPECT_NE(nullptr, strstr(text, "Zone List: 0.0.0.0/0.0.0.0\n"));
    EXPECT_NE(nullptr, strstr(text, "Tunnel Socket:9,11\n"));
    free(text);

    l3vpn_config_free(&d.config);
    d.udp_running = 0;
    ASSERT_EQ(0, get_l3vpn_config(&text));
    EXPECT_STREQ("Assigned IP:0.0.0.0/0.0.0.0/0.0.0.0\nZone List:\nDNS Server:\nTunnel Socket:9\n", text);
    free(text);
    d.sess.sock = -1;
    d.udp.udp_sock = -1;
}

}  // namespace
