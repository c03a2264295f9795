// The speed tunnel in whole layer-3 runs against the test gateway: the offer
// after the client id, the plain open (its request, the header, the answers
// that open it or not, at most five tries, a stop), the DTLS open with the
// gateway's TLS certificate or another, packets both ways, and a speed
// tunnel that falls silent.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "log_capture.h"
#include "tunnel_run_fixture.h"
#include "vpn_speed_tunnel.h"
#include "vpn_udp_tunnel.h"

namespace {

using namespace tunnel_test;
using test_gateway::control_packet;

constexpr char kDtlsText[] = "DTLS SPEED TUNNEL";

std::string key_bytes(bool dtls) {
    std::string key(1500, '\0');
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i * 37 + 11);
    if (dtls) key.replace(200, sizeof kDtlsText - 1, kDtlsText);
    return key;
}

class SpeedTunnelRun : public TunnelRun {
protected:
    // The gateway allows the speed tunnel (scrambled when `gateway_encrypts`)
    // and offers its own port; the client asks for all packets over it.
    void offer(uint8_t core_id, bool dtls, bool gateway_encrypts = false, int keepalive_s = 30) {
        setup_->common_payload = R"({"netpool_flag":256,"allow_speed_tunnel":1,"speed_tunnel_encryption":)" +
                                 std::string(gateway_encrypts ? "1" : "0") +
                                 R"(,"keepalive_interval":)" + std::to_string(keepalive_s) + "}";
        setup_->offer_after_clientid = true;
        setup_->offer_core_id = core_id;
        setup_->offer_key = key_bytes(dtls);
        data()->udp.speed_tunnel = 10;
        data()->udp.udp_encrypt_req = 0;
        data()->udp.dispatch_rule = 3;
        data()->udp.udp_sock = -1;
    }
    // The opener and the teardown write these on their own threads.
    uint32_t running_flag() { return __atomic_load_n(&data()->udp_running, __ATOMIC_ACQUIRE); }
    thrd_t opener() { return __atomic_load_n(&data()->speed_tunnel_open_thread, __ATOMIC_ACQUIRE); }
    bool speed_running(std::chrono::milliseconds limit = 5000ms) {
        return wait_until([this] { return running_flag() == 1; }, limit);
    }
    // The opener sent its first request and has ended since.
    bool opener_ended(std::chrono::milliseconds limit) {
        return setup_->wait_for([](const auto& s) { return !s.udp_open_requests.empty(); }, limit) &&
               wait_until([this] { return opener() == 0; }, limit);
    }
    void TearDown() override {
        TunnelRun::TearDown();
        udp_destroy(data());
    }
    // The 4-byte header the gateway expects in front of `payload`.
    static std::string header(uint8_t core, const std::string& payload) {
        uint8_t b1 = static_cast<uint8_t>((payload.size() + 12) / 8);
        uint8_t b2 = static_cast<uint8_t>(payload[0] ^ payload[3]);
        return std::string{static_cast<char>(core), static_cast<char>(b1), static_cast<char>(b2),
                           static_cast<char>(b1 ^ b2)};
    }
    std::string scrambled(std::string p) const {
        for (size_t i = 0; i < p.size() && i < setup_->offer_key.size(); ++i) p[i] ^= setup_->offer_key[i];
        return p;
    }
    // The client id, the encryption and the dispatch rule 3.
    std::string open_request() const {
        return std::string(kClientId) + std::to_string(data_encrypts()) + "3";
    }
    static int data_encrypts() { return static_cast<int>(g_l3vpn_data.udp.udp_encrypt); }
};

TEST_F(SpeedTunnelRun, PlainOpenWithHeaderAndScramblingCarriesPacketsBothWays) {
    offer(7, false, true);
    start();
    ASSERT_TRUE(tunnel_up());
    ASSERT_TRUE(speed_running());
    test_gateway::l3_tunnel_seen seen = setup_->seen();
    // The request is never scrambled, but carries the header.
    ASSERT_EQ(seen.udp_open_requests.size(), 1u);
    EXPECT_EQ(seen.udp_open_requests[0], header(7, open_request()) + open_request());
    EXPECT_EQ(seen.speed_tunnel, "udp");
    EXPECT_EQ(data()->udp.udp_encrypt, 1u) << "the gateway's configuration asks for scrambling";
    // The keepalive that follows the open goes over the speed tunnel, scrambled.
    ASSERT_TRUE(setup_->wait_for([](const auto& s) {
        for (const std::string& p : s.keepalive_paths)
            if (p == "udp") return true;
        return false;
    }));

    std::string up = ipv4_packet(300, 17, 3);
    ASSERT_EQ(write(dev_[1], up.data(), up.size()), static_cast<ssize_t>(up.size()));
    ASSERT_TRUE(setup_->wait_for([&](const auto& s) {
        for (const std::string& p : s.data_packets)
            if (p == up) return true;
        return false;
    }));
    std::string sent = scrambled(up);
    seen = setup_->seen();
    EXPECT_EQ(seen.udp_datagrams.back(), header(7, sent) + sent) << "byte 2 over the scrambled payload";
    EXPECT_EQ(seen.udp_bad_headers, 0);

    std::string down = ipv4_packet(1200, 6, 4);
    setup_->send_speed(down);
    EXPECT_EQ(device_read(), down);
    stop();
    EXPECT_EQ(result_, 41);
    // The session's teardown releases it.
    udp_destroy(data());
    EXPECT_EQ(udp_tunnel_sock(data()), -1);
    EXPECT_EQ(running_flag(), 0u);
}

TEST_F(SpeedTunnelRun, OnlyExactly200OKOpensAndFiveTriesAreTheMost) {
    tervox_test::log_capture log(VPN_LOG_INFO);
    offer(0, false);
    setup_->udp_open_reply = "200 OK\n";
    start();
    ASSERT_TRUE(tunnel_up());
    ASSERT_TRUE(opener_ended(8000ms));
    EXPECT_EQ(running_flag(), 0u);
    EXPECT_EQ(setup_->seen().udp_open_requests, std::vector<std::string>(5, open_request()));
    EXPECT_TRUE(log.has(VPN_LOG_ERROR, "failed to establish speed tunnel\n"));
    // Back to TLS: the switch packet, and no socket left behind.
    ASSERT_TRUE(setup_->wait_for([](const auto& s) { return !controls_in(s, 5).empty(); }));
    EXPECT_EQ(controls(5)[0], control_packet(5, 0, 0));
    EXPECT_EQ(udp_tunnel_sock(data()), -1);
    std::string up = ipv4_packet(80, 17, 5);
    ASSERT_EQ(write(dev_[1], up.data(), up.size()), static_cast<ssize_t>(up.size()));
    ASSERT_TRUE(setup_->wait_for([&](const auto& s) { return !s.data_packets.empty(); }));
    EXPECT_EQ(setup_->seen().data_packets.back(), up);
    EXPECT_TRUE(setup_->seen().udp_datagrams.empty());
}

TEST_F(SpeedTunnelRun, AnAnswerFromAnotherPortNeverArrivesAndEachTryWaits) {
    offer(0, false);
    setup_->udp_reply_other_port = true;
    start();
    ASSERT_TRUE(tunnel_up());
    auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(opener_ended(15000ms));
    // Five waits of 2 s: the answers from the other port are never taken.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 7000ms);
    EXPECT_EQ(setup_->seen().udp_open_requests.size(), 5u);
    EXPECT_EQ(running_flag(), 0u);
    ASSERT_TRUE(setup_->wait_for([](const auto& s) { return !controls_in(s, 5).empty(); }));
}

TEST_F(SpeedTunnelRun, AStopEndsTheTriesAtOnce) {
    offer(0, false);
    setup_->udp_reply_other_port = true;
    start();
    ASSERT_TRUE(tunnel_up());
    ASSERT_TRUE(setup_->wait_for([](const auto& s) { return !s.udp_open_requests.empty(); }));
    auto began = std::chrono::steady_clock::now();
    stop();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2000ms);
    EXPECT_EQ(opener(), 0u);
    EXPECT_EQ(setup_->seen().udp_open_requests.size(), 1u);
    EXPECT_EQ(stop_udp_open_thread(), 26);
}

TEST_F(SpeedTunnelRun, DtlsWithTheTlsCertificateCarriesPacketsBothWays) {
    offer(7, true);
    start();
    ASSERT_TRUE(tunnel_up());
    ASSERT_TRUE(speed_running(10000ms));
    EXPECT_EQ(data()->udp.dtls, 1);
    EXPECT_EQ(data()->udp.udp_encrypt, 1u);
    EXPECT_NE(data()->udp.dtls_ssl, nullptr);
    EXPECT_NE(data()->udp.dtls_ctx, nullptr);
    test_gateway::l3_tunnel_seen seen = setup_->seen();
    // Over DTLS the request goes as it is: no header.
    ASSERT_EQ(seen.udp_open_requests.size(), 1u);
    EXPECT_EQ(seen.udp_open_requests[0], open_request());
    EXPECT_EQ(seen.speed_tunnel, "dtls");

    std::string up = ipv4_packet(1400, 6, 8);
    ASSERT_EQ(write(dev_[1], up.data(), up.size()), static_cast<ssize_t>(up.size()));
    ASSERT_TRUE(setup_->wait_for([&](const auto& s) { return !s.data_packets.empty(); }));
    EXPECT_EQ(setup_->seen().data_packets.back(), up);
    EXPECT_GE(setup_->counters.udp_in.load(), 1u);
    std::string down = ipv4_packet(900, 17, 9);
    setup_->send_speed(down);
    EXPECT_EQ(device_read(), down);
    stop();
    // The session's teardown frees both DTLS objects (the leak checker sees a miss).
    udp_destroy(data());
    EXPECT_EQ(data()->udp.dtls_ssl, nullptr);
    EXPECT_EQ(data()->udp.dtls_ctx, nullptr);
    EXPECT_EQ(udp_tunnel_sock(data()), -1);
}

// The reader takes the gateway's datagrams many to a receive and opens
// them from memory: a burst longer than one receive comes through whole,
// each packet once, in the order sent.
TEST_F(SpeedTunnelRun, ADtlsBurstReachesTheDeviceWholeAndInOrder) {
    offer(7, true);
    start();
    ASSERT_TRUE(tunnel_up());
    ASSERT_TRUE(speed_running(10000ms));
    constexpr int kPackets = 80;
    std::vector<std::string> sent;
    for (int i = 0; i < kPackets; ++i) {
        sent.push_back(ipv4_packet(200 + 7 * static_cast<size_t>(i), 17, static_cast<uint8_t>(i)));
        setup_->send_speed(sent.back());
    }
    for (int i = 0; i < kPackets; ++i) {
        std::string got = device_read();
        ASSERT_EQ(got, sent[static_cast<size_t>(i)]) << "packet " << i;
    }
    EXPECT_EQ(device_read(200ms), "");
}

TEST_F(SpeedTunnelRun, DtlsWithAnotherCertificateStaysOnTls) {
    tervox_test::log_capture log(VPN_LOG_INFO);
    offer(7, true);
    setup_->dtls_other_cert = true;
    start();
    ASSERT_TRUE(tunnel_up());
    ASSERT_TRUE(opener_ended(12000ms));
    EXPECT_TRUE(log.has(VPN_LOG_WARNING,
                        "open dtls tunnel: dtls tunnel certificate is not equal to ssl tunnel certificate\n"));
    EXPECT_TRUE(log.has(VPN_LOG_ERROR, "open dtls tunnel: failed to establish dtls tunnel\n"));
    ASSERT_TRUE(setup_->wait_for([](const auto& s) { return !controls_in(s, 5).empty(); }));
    EXPECT_EQ(running_flag(), 0u);
    EXPECT_EQ(data()->udp.dtls_ssl, nullptr);
    EXPECT_EQ(udp_tunnel_sock(data()), -1);
}

TEST_F(SpeedTunnelRun, ASilentSpeedTunnelEndsTheRunWith121) {
    offer(0, false, false, 1);
    start();
    ASSERT_TRUE(tunnel_up());
    ASSERT_TRUE(speed_running());
    // Its keepalives are answered on it while it lives.
    std::this_thread::sleep_for(2500ms);
    EXPECT_FALSE(done());
    setup_->udp_silent = true;
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(finish(), 121);
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, 1500ms);
    EXPECT_LE(took, 6000ms);
    EXPECT_EQ(data()->sess.udp_tunnel_failed, 1);
}

TEST_F(SpeedTunnelRun, ScrambledDatagramsLongerThanTheKeyAreDroppedAndOffersWaitForTheRunningOne) {
    tervox_test::log_capture log(VPN_LOG_INFO);
    offer(0, false, true);
    start();
    ASSERT_TRUE(tunnel_up());
    ASSERT_TRUE(speed_running());
    std::string too_long = ipv4_packet(1600, 17, 1);
    setup_->send_speed(too_long);
    std::string fits = ipv4_packet(1500, 17, 2);
    setup_->send_speed(fits);
    EXPECT_EQ(device_read(), fits);
    EXPECT_TRUE(log.has(VPN_LOG_WARNING,
                        "handel udp tunnel: a datagram of 1600 bytes is longer than the speed tunnel key, dropped\n"));

    uint16_t port = data()->udp.udp_port;
    setup_->send(control_packet(4, 0, 4999, "other key"));
    ASSERT_TRUE(wait_until([&] {
        return log.has(VPN_LOG_WARNING, "speed tunnel offer for port [4999] ignored: a speed tunnel opens or runs\n");
    }));
    EXPECT_EQ(data()->udp.udp_port, port);
    EXPECT_EQ(running_flag(), 1u);
}

}  // namespace
