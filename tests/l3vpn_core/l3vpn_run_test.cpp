// Whole layer-3 tunnel runs against the test gateway: the events and their
// answers, packets both ways, keepalives and silence, the gateway's kill
// order, the client id, and the end codes.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "dovev_vpn.h"
#include "log_capture.h"
#include "tunnel_run_fixture.h"
#include "vpn_tunnel_data.h"

namespace {

using namespace tunnel_test;
using namespace std::chrono_literals;
using test_gateway::control_packet;

TEST_F(TunnelRun, PacketsCrossBothWays) {
    start();
    ASSERT_TRUE(tunnel_up());
    EXPECT_EQ(g_app.in_len, 6056);
    EXPECT_EQ(data()->sess.status, static_cast<uint32_t>(VPN_STATUS_CONNECTED));
    // Device to gateway: each packet whole.
    std::vector<std::string> sent = {ipv4_packet(60, 17, 1), ipv4_packet(1400, 6, 2), ipv6_packet(500)};
    for (const std::string& p : sent) ASSERT_EQ(write(dev_[1], p.data(), p.size()), static_cast<ssize_t>(p.size()));
    ASSERT_TRUE(setup_->wait_for([](const auto& s) { return s.data_packets.size() >= 3; }));
    EXPECT_EQ(setup_->seen().data_packets, sent);
    // Gateway to device: several packets in one record, and one split over two.
    std::string a = ipv4_packet(100, 17, 5), b = ipv4_packet(200, 17, 6), c = ipv4_packet(1300, 6, 7);
    setup_->send(a + b + c.substr(0, 650));
    EXPECT_EQ(device_read(), a);
    EXPECT_EQ(device_read(), b);
    EXPECT_EQ(device_read(300ms), "");
    setup_->send(c.substr(650));
    EXPECT_EQ(device_read(), c);
    // The token request follows the connected event.
    ASSERT_TRUE(setup_->wait_for([](const auto& s) { return !controls_in(s, 6).empty(); }));
    EXPECT_EQ(controls(6)[0], control_packet(6, 0, 0));
    stop();
    EXPECT_EQ(result_, 41);
    EXPECT_EQ(connected_, 1u);
    EXPECT_EQ(data()->pipe_rd, -1);
}

TEST_F(TunnelRun, SilentGatewayGetsThreeKeepalivesThenTheTunnelEnds) {
    setup_->common_payload = R"({"netpool_flag":256,"keepalive_interval":1})";
    setup_->silent = true;
    start();
    ASSERT_TRUE(tunnel_up());
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(finish(), 50);
    EXPECT_EQ(data()->sess.error, 50);
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, 2500ms);
    EXPECT_LE(took, 6000ms);
    std::vector<std::string> keepalives = controls(1);
    ASSERT_EQ(keepalives.size(), 3u);
    const std::string exact("\x45\0\0\x14\0\0\0\0\0\xFF\0\0\0\x01\0\0\0\0\0\0", 20);
    for (const std::string& k : keepalives) EXPECT_EQ(k, exact);
}

TEST_F(TunnelRun, AnsweredKeepalivesKeepTheTunnel) {
    setup_->common_payload = R"({"netpool_flag":256,"keepalive_interval":1})";
    start();
    ASSERT_TRUE(tunnel_up());
    ASSERT_TRUE(setup_->wait_for([](const auto& s) { return controls_in(s, 1).size() >= 4; }, 8000ms));
    EXPECT_FALSE(done());
}

TEST_F(TunnelRun, KillOrderEndsTheRunAndAnExpiredSessionLosesItsCookie) {
    start();
    ASSERT_TRUE(tunnel_up());
    setup_->send(control_packet(2, 0, 3));
    EXPECT_EQ(finish(), 7);
    EXPECT_EQ(data()->sess.cookie[0], '\0');
    EXPECT_EQ(connected_, 1u);
}

TEST_F(TunnelRun, ClientIdAsksForTheSpeedTunnelAndTheOfferIsKept) {
    setup_->common_payload = R"({"netpool_flag":256,"allow_speed_tunnel":1})";
    setup_->offer_after_clientid = true;
    setup_->offer_port = 4433;
    setup_->offer_key = std::string(3000, 'k');
    data()->udp.speed_tunnel = 10;
    tervox_test::log_capture log;
    start();
    ASSERT_TRUE(tunnel_up());
    ASSERT_TRUE(setup_->wait_for([](const auto& s) { return !controls_in(s, 4).empty(); }));
    std::string expected("\x45\0\0\x34\0\0\0\0\0\xFF\0\0\0\x04\0\0", 16);
    EXPECT_EQ(controls(4)[0], expected + kClientId);
    // The tunnel thread logs this line once it has kept the offer.
    ASSERT_TRUE(wait_until([&] {
        return log.has(VPN_LOG_INFO, "This is UDP tunnel, start to do start_udp_open_thread\n");
    }));
    EXPECT_TRUE(log.has(VPN_LOG_INFO, "speed tunnel port: [4433]\n"));
    EXPECT_EQ(data()->udp.udp_key_len, 1500);
    EXPECT_EQ(data()->udp.udp_port, 4433);
    // No speed tunnel opens: the packets keep to TLS.
    EXPECT_EQ(data()->udp_running, 0u);
}

TEST_F(TunnelRun, NoClientIdWhereTheSpeedTunnelCannotBeUsed) {
    struct off_case {
        const char* name;
        int wg;
        uint32_t speed;
        uint8_t failed_before;
    } cases[] = {{"WireGuard carries the traffic", 1, 10, 0},
                 {"the client wants TCP", 0, 0, 0},
                 {"the last speed tunnel fell silent", 0, 10, 1}};
    setup_->common_payload = R"({"netpool_flag":256,"allow_speed_tunnel":1})";
    setup_->close_after_config = true;
    for (const auto& c : cases) {
        g_wg_running = c.wg;
        data()->udp.speed_tunnel = c.speed;
        data()->sess.udp_tunnel_failed = c.failed_before;
        g_app.config_answer = 135;  // the run ends right after the decision
        start();
        EXPECT_EQ(finish(), 135) << c.name;
        EXPECT_TRUE(controls(4).empty()) << c.name;
        TearDown();
        SetUp();
        setup_->common_payload = R"({"netpool_flag":256,"allow_speed_tunnel":1})";
        setup_->close_after_config = true;
    }
}

TEST_F(TunnelRun, ApplicationAnswersToTheConfigurationRequest) {
    struct answer_case {
        const char* name;
        int answer;
        int fd;  // -2: the socket pair
        int result;
        int error;
        int wg_after;
    } cases[] = {
        {"WireGuard refused", 135, -2, 135, 0, 2},
        {"configuration failed", 1, DOVEV_VPN_TUN_CONFIG_FAILED, 39, 39, 0},
        {"no device in utun mode", 0, -1, 39, 39, 0},
    };
    for (const auto& c : cases) {
        g_app.config_answer = c.answer;
        g_app.device_fd = c.fd == -2 ? dev_[0] : c.fd;
        setup_->close_after_config = true;
        start();
        EXPECT_EQ(finish(), c.result) << c.name;
        EXPECT_EQ(data()->sess.error, c.error) << c.name;
        EXPECT_EQ(g_wg_running, c.wg_after) << c.name;
        EXPECT_EQ(g_app.connected_events, 0) << c.name;
        EXPECT_EQ(connected_, 0u) << c.name;
        TearDown();
        SetUp();
    }
}

TEST_F(TunnelRun, WireGuardAnswerGoesOn) {
    g_app.config_answer = 138;
    start();
    ASSERT_TRUE(tunnel_up());
    EXPECT_EQ(g_wg_running, 138);
}

TEST_F(TunnelRun, RefusedConnectedEventSendsNothing) {
    setup_->common_payload = R"({"netpool_flag":256,"keepalive_interval":1})";
    g_app.connected_answer = 60;
    start();
    EXPECT_EQ(finish(), 60);
    EXPECT_EQ(connected_, 1u);
    EXPECT_EQ(data()->sess.error, 0);
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(setup_->seen().control_packets.empty());
}

TEST_F(TunnelRun, StackModeDropsWhatNoStackTakes) {
    start(0);
    ASSERT_TRUE(tunnel_up());
    EXPECT_EQ(data()->tun_fd, -1);
    EXPECT_GT(data()->pipe_rd, 0);
    setup_->send(ipv4_packet(80));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(done());
    // The stack's packets go out through the queue.
    std::string pkt = ipv4_packet(64);
    void* copy = malloc(pkt.size());
    memcpy(copy, pkt.data(), pkt.size());
    ASSERT_EQ(write_to_vpn(copy, static_cast<int>(pkt.size())), 0);
    EXPECT_TRUE(setup_->wait_for([](const auto& s) { return !s.data_packets.empty(); }));
    stop();
    EXPECT_EQ(data()->pipe_rd, -1);
    EXPECT_EQ(data()->pipe_wr, -1);
}

TEST_F(TunnelRun, GatewayDropEndsTheRunWithAReadFailure) {
    start();
    ASSERT_TRUE(tunnel_up());
    setup_->drop();
    EXPECT_EQ(finish(), 2);
}

}  // namespace
