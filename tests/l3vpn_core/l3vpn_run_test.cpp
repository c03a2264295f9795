// Whole layer-3 tunnel runs against the test gateway: the events and their
// answers, packets both ways, keepalives and silence, the gateway's kill
// order, the client id, and the end codes.
#include <errno.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "dovev_vpn.h"
#include "log_capture.h"
#include "tunnel_run_fixture.h"
#include "vpn_log.h"
#include "test_gateway/netdev.h"
#include "vpn_tunnel_data.h"
#include "vpn_tunnel_open.h"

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

const std::string kKeepalive("\x45\0\0\x14\0\0\0\0\0\xFF\0\0\0\x01\0\0\0\0\0\0", 20);

// Keepalives after one and two intervals of silence; the third interval's
// check ends the tunnel before another is due.
TEST_F(TunnelRun, SilentGatewayGetsTwoKeepalivesThenTheThirdIntervalEndsTheTunnel) {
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
    EXPECT_EQ(controls(1), std::vector<std::string>(2, kKeepalive));
}

// The gateway is gone and reads nothing: the device's packets fill every
// buffer and the tun thread's write waits. The verdict at three intervals
// does not wait behind a keepalive that could not be written.
TEST_F(TunnelRun, SilenceVerdictDoesNotWaitForABlockedWrite) {
    setup_->common_payload = R"({"netpool_flag":256,"keepalive_interval":30})";
    setup_->silent = true;
    tervox_test::log_capture logs(VPN_LOG_INFO);
    start();
    ASSERT_TRUE(tunnel_up());
    // The answer to the token request is the last the gateway sends: the
    // silence counts from before it.
    ASSERT_TRUE(wait_until([&] { return logs.has(VPN_LOG_INFO, "received YKL_VPN_GET_INFO packet\n"); }));
    for (size_t sent = 1; sent <= 2; ++sent) {
        advance_clock(30s);
        ASSERT_TRUE(setup_->wait_for([&](const auto& s) { return controls_in(s, 1).size() == sent; }));
    }
    setup_->stop_reading = true;
    // Packets until the device has had no room for a while: the tun thread
    // no longer takes them, as its write to the gateway waits.
    const std::string pkt = ipv4_packet(1400, 17, 9);
    using clock = std::chrono::steady_clock;
    const auto give_up = clock::now() + 20s;
    for (auto room_seen = clock::now(); clock::now() - room_seen < 300ms;) {
        ASSERT_LT(clock::now(), give_up) << "the device never filled";
        if (send(dev_[1], pkt.data(), pkt.size(), MSG_DONTWAIT) == static_cast<ssize_t>(pkt.size())) {
            room_seen = clock::now();
            continue;
        }
        ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << strerror(errno);
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(done());
    advance_clock(30s);
    EXPECT_EQ(finish(5s), 50);
    EXPECT_EQ(data()->sess.error, 50);
    EXPECT_EQ(controls(1), std::vector<std::string>(2, kKeepalive));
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

// A legacy section the client refuses is still read to its end, so what
// follows it on the stream, the tunnel's first packet, arrives whole.
TEST_F(TunnelRun, RefusedLegacySectionsDoNotReachTheDataPath) {
    struct refused_case {
        const char* name;
        std::function<void(test_gateway::legacy_network_config&)> spoil;
    } cases[] = {
        {"a search domain over 64 KiB",
         [](auto& n) { n.search_domain.assign(kLegacyTextMax + 1, 'E'); }},
        {"an inside proxy over 64 KiB",
         [](auto& n) {
             n.has_proxy = true;
             n.proxy_text.assign(kLegacyTextMax + 1, 'E');
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (&c != &cases[0]) {
            TearDown();
            SetUp();
        }
        test_gateway::legacy_network_config net;
        net.virtual_ip_net = test_gateway::ipv4_net("10.200.0.2");
        net.netmask_net = test_gateway::ipv4_net("255.255.255.0");
        c.spoil(net);
        setup_->open_reply = "HTTP/1.1 200 OK";
        setup_->common_payload = test_gateway::legacy_common_bytes({});
        setup_->network_payload = test_gateway::legacy_network_bytes(net);
        start();
        ASSERT_TRUE(tunnel_up());
        std::string pkt = ipv4_packet(120, 17, 3);
        setup_->send(pkt);
        EXPECT_EQ(device_read(), pkt);
        EXPECT_FALSE(done());
    }
}

// The descriptor table runs full while the application configures its side:
// the stack's pipe cannot be made, and the run ends with 39 before anything
// waits on descriptor 0.
TEST_F(TunnelRun, StackModeWithoutItsPipeEndsWith39) {
    static rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    g_app.on_config_request = [this] {
        // The gateway's side is in its packet loop first: it takes no
        // descriptor from here on.
        setup_->wait_for([](const auto& s) { return s.tunnels_started >= 1; });
        // The lowest free descriptor becomes the limit: none is left below it.
        int probe = open("/dev/null", O_RDONLY);
        if (probe < 0) return;
        close(probe);
        rlimit none_left = saved;
        none_left.rlim_cur = static_cast<rlim_t>(probe);
        setrlimit(RLIMIT_NOFILE, &none_left);
    };
    // They come back with the pipe's failure line, on the run's thread: the
    // sanitizers' checks of what follows want descriptors of their own.
    dovev_vpn_set_log_callback([](int, const char* line) {
        if (strstr(line, "> pipe failed, error 24\n") != nullptr) setrlimit(RLIMIT_NOFILE, &saved);
    });
    start(0);
    int rc = finish();
    dovev_vpn_set_log_callback(nullptr);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(rc, 39);
    EXPECT_EQ(data()->sess.error, 39);
    EXPECT_EQ(g_app.config_requests, 1);
    EXPECT_EQ(g_app.connected_events, 0);
    EXPECT_EQ(data()->pipe_rd, -1);
    EXPECT_EQ(data()->pipe_wr, -1);
    EXPECT_EQ(connected_, 0u);
}

TEST_F(TunnelRun, GatewayDropEndsTheRunWithAReadFailure) {
    start();
    ASSERT_TRUE(tunnel_up());
    setup_->drop();
    EXPECT_EQ(finish(), 2);
}

}  // namespace
