// The global session context connected to a test gateway that plays the
// layer-3 tunnel, and small builders of IP packets.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "test_gateway/client_helpers.h"
#include "test_gateway/gateway.h"
#include "test_gateway/l3_tunnel.h"
#include "test_util.h"
#include "vpn_conn.h"
#include "vpn_globals.h"
#include "vpn_tunnel_config.h"
#include "vpn_tunnel_data.h"

namespace tunnel_test {

inline constexpr char kClientId[] = "0123456789ABCDEF0123456789ABCDEF0123";

// "a.b.c.d" of an address in network order.
inline std::string dotted(uint32_t net) {
    char buf[INET_ADDRSTRLEN];
    in_addr a{net};
    return inet_ntop(AF_INET, &a, buf, sizeof buf);
}

// An IPv4 packet of `total` bytes (protocol `proto`), the rest a counting pattern.
inline std::string ipv4_packet(size_t total, uint8_t proto = 17, uint8_t fill = 0) {
    std::string p(total, '\0');
    p[0] = 0x45;
    p[2] = static_cast<char>(total >> 8);
    p[3] = static_cast<char>(total);
    p[8] = 64;
    p[9] = static_cast<char>(proto);
    for (size_t i = 20; i < total; ++i) p[i] = static_cast<char>(fill + i);
    return p;
}

// An IPv6 packet with `payload` bytes after the 40-byte header.
inline std::string ipv6_packet(size_t payload, uint8_t next_header = 17) {
    std::string p(40 + payload, '\0');
    p[0] = 0x60;
    p[4] = static_cast<char>(payload >> 8);
    p[5] = static_cast<char>(payload);
    p[6] = static_cast<char>(next_header);
    for (size_t i = 40; i < p.size(); ++i) p[i] = static_cast<char>(i);
    return p;
}

class TunnelTest : public ::testing::Test {
protected:
    void SetUp() override {
        openssl_init();
        memset(&g_l3vpn_data, 0, sizeof g_l3vpn_data);
        g_wg_running = 0;
        setup_ = std::make_shared<test_gateway::l3_tunnel_setup>();
        pki_ = test_gateway::make_pki(tervox_test::root() + "/pki", {"localhost"},
                                      {"127.0.0.1", bind_addr_});
    }
    void TearDown() override {
        vpn_conn_release(&g_l3vpn_data.sess);
        l3vpn_config_free(&g_l3vpn_data.config);
        if (gw_) gw_->stop();
    }

    // Starts the gateway and connects the global session to it.
    void connect(test_gateway::scenario sc = {}) {
        start_gateway(sc);
        connect_session();
    }
    void start_gateway(test_gateway::scenario sc = {}) {
        sc.pki = pki_;
        sc.bind_addr = bind_addr_;
        sc.l3tunnel = setup_;
        gw_ = std::make_unique<test_gateway::gateway>(sc);
        ASSERT_TRUE(gw_->start());
    }
    void connect_session() {
        auto s = test_gateway::session_for(gw_->tcp_port(), bind_addr_.c_str());
        memcpy(&g_l3vpn_data.sess, s.get(), sizeof *s);
        vpn_session& sess = g_l3vpn_data.sess;
        memcpy(sess.clientid, kClientId, 36);
        snprintf(sess.devname, sizeof sess.devname, "%s", "test-host");
        snprintf(sess.cookie, sizeof sess.cookie, "%s", "QZsession=ab+cd_ef123456");
        sess.server_type = 2;
        g_l3vpn_data.tun_fd = -1;
        ASSERT_EQ(ssl_connect_try_all_methods(&sess), 0);
    }

    l3vpn_data* data() { return &g_l3vpn_data; }
    test_gateway::l3_tunnel_setup& gateway_tunnel() { return *setup_; }

    std::string bind_addr_ = "127.0.0.1";
    std::shared_ptr<test_gateway::l3_tunnel_setup> setup_;
    test_gateway::pki_files pki_;
    std::unique_ptr<test_gateway::gateway> gw_;
};

}  // namespace tunnel_test
