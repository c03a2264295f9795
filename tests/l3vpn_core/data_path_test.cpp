// The data path's pieces over bytes in hand: the stream cut by IP headers,
// the control packets the gateway sends, the dispatch rule and the stack's
// queue. The device is a packet socket pair, which moves whole packets as a
// tun descriptor does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "test_gateway/l3_tunnel.h"
#include "test_util.h"
#include "tunnel_fixture.h"
#include "vpn_session_engine.h"
#include "vpn_speed_tunnel.h"
#include "vpn_tunnel_data.h"

namespace {

using namespace tunnel_test;
using test_gateway::control_packet;

class DataPath : public ::testing::Test {
protected:
    void SetUp() override {
        memset(&g_l3vpn_data, 0, sizeof g_l3vpn_data);
        g_wg_running = 0;
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, dev_), 0);
        g_l3vpn_data.tun_fd = dev_[0];
        g_l3vpn_data.sess.flags = VPN_FLAG_UTUN;
        g_l3vpn_data.sess.server_type = 2;
    }
    void TearDown() override {
        close(dev_[0]);
        close(dev_[1]);
    }
    // Every packet the walk wrote to the device.
    std::vector<std::string> device_packets() {
        std::vector<std::string> out;
        char buf[65536];
        ssize_t n;
        while ((n = read(dev_[1], buf, sizeof buf)) > 0) out.emplace_back(buf, static_cast<size_t>(n));
        return out;
    }
    // Walks `bytes` appended to what the buffer carries over.
    int walk(const std::string& bytes) {
        memcpy(buf_ + fill_, bytes.data(), bytes.size());
        fill_ += bytes.size();
        return walk_tunnel_packets(&g_l3vpn_data, buf_, &fill_, 0);
    }
    l3vpn_data* data() { return &g_l3vpn_data; }

    int dev_[2] = {-1, -1};
    uint8_t buf_[65536];
    size_t fill_ = 0;
};

TEST_F(DataPath, StreamIsCutByIpHeaders) {
    std::string p1 = ipv4_packet(60, 17, 1);
    std::string p2 = ipv6_packet(100);
    std::string p3 = ipv4_packet(1400, 6, 3);
    // Two packets and half a third: two are delivered, the half is carried.
    EXPECT_EQ(walk(p1 + p2 + p3.substr(0, 700)), 0);
    EXPECT_EQ(device_packets(), (std::vector<std::string>{p1, p2}));
    EXPECT_EQ(fill_, 700u);
    EXPECT_EQ(walk(p3.substr(700, 690)), 0);
    EXPECT_TRUE(device_packets().empty());
    EXPECT_EQ(walk(p3.substr(1390)), 0);
    EXPECT_EQ(device_packets(), std::vector<std::string>{p3});
    EXPECT_EQ(fill_, 0u);
    // Fewer than 20 bytes wait in the buffer.
    EXPECT_EQ(walk(p1.substr(0, 19)), 0);
    EXPECT_EQ(fill_, 19u);
    EXPECT_EQ(walk(p1.substr(19)), 0);
    EXPECT_EQ(device_packets(), std::vector<std::string>{p1});
}

TEST_F(DataPath, PacketLengths) {
    struct length_case {
        const char* name;
        std::string bytes;
        ip_frame frame;
        size_t len;
    } cases[] = {
        {"IPv6: payload plus 40", ipv6_packet(1000), ip_frame::complete, 1040},
        {"IPv6 without payload", ipv6_packet(0), ip_frame::complete, 40},
        {"IPv4 total length", ipv4_packet(20), ip_frame::complete, 20},
        {"a header without its packet", ipv4_packet(100).substr(0, 50), ip_frame::need_more, 100},
        {"19 bytes", std::string(19, '\x45'), ip_frame::need_more, 0},
        {"IPv4 length 0", std::string("\x45\0\0\0", 4) + std::string(16, '\0'), ip_frame::bad, 0},
        {"IPv4 length 19", std::string("\x45\0\0\x13", 4) + std::string(16, '\0'), ip_frame::bad, 0},
        {"IPv6 beyond 64 KiB", std::string("\x60\0\0\0\xff\xff", 6) + std::string(34, '\0'), ip_frame::bad, 0},
    };
    for (const auto& c : cases) {
        size_t len = 0;
        EXPECT_EQ(ip_packet_length(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), &len),
                  c.frame)
            << c.name;
        if (c.frame != ip_frame::bad) {
            EXPECT_EQ(len, c.len) << c.name;
        }
    }
}

TEST_F(DataPath, ImpossibleLengthsEndTheTunnel) {
    std::string p1 = ipv4_packet(40);
    std::string zero = std::string("\x45\0\0\0", 4) + std::string(60, '\0');
    EXPECT_EQ(walk(p1 + zero), 2);
    EXPECT_EQ(device_packets(), std::vector<std::string>{p1});
    EXPECT_EQ(fill_, 0u);
}

TEST_F(DataPath, DeviceThatRefusesAPacketEmptiesTheBuffer) {
    close(dev_[1]);
    dev_[1] = -1;
    EXPECT_EQ(walk(ipv4_packet(40) + ipv4_packet(60).substr(0, 30)), 1);
    EXPECT_EQ(fill_, 0u);
}

TEST_F(DataPath, KillOrdersByReasonAndServerType) {
    struct kill_case {
        const char* name;
        uint32_t reason;
        uint32_t server_type;
        int expected;
        bool no_logout;
    } cases[] = {
        {"login elsewhere, XQ", 1, 2, 31, true},
        {"login elsewhere, HVL", 1, 1, 31, true},
        {"invalid, HVL", 2, 1, 7, false},
        {"invalid from XQ is unknown", 2, 2, 6, false},
        {"expired, XQ", 3, 2, 7, false},
        {"expired from HVL is unknown", 3, 1, 6, false},
        {"logout, XQ", 8, 2, 6, false},
        {"unknown", 99, 2, 6, false},
    };
    for (const auto& c : cases) {
        data()->sess.server_type = c.server_type;
        data()->sess.stop_flags = 0;
        std::string pkt = control_packet(2, 0, c.reason);
        EXPECT_EQ(handle_ykl_packets(data(), reinterpret_cast<uint8_t*>(pkt.data()), 0), c.expected) << c.name;
        EXPECT_EQ((data()->sess.stop_flags & 0x4000) != 0, c.no_logout) << c.name;
    }
}

TEST_F(DataPath, WireGuardKillActsOnlyWhileWireGuardIsInUse) {
    std::string pkt = control_packet(2, 0, 15);
    tervox_test::write_file(tervox_test::state_dir() + "/wg_status", "3\n");
    EXPECT_EQ(handle_ykl_packets(data(), reinterpret_cast<uint8_t*>(pkt.data()), 0), 0);
    EXPECT_EQ(data()->sess.error, 0);
    EXPECT_EQ(g_wg_running, 0);
    tervox_test::write_file(tervox_test::state_dir() + "/wg_status", "10\n");
    pkt = control_packet(2, 0, 15);
    EXPECT_EQ(handle_ykl_packets(data(), reinterpret_cast<uint8_t*>(pkt.data()), 0), 0);
    EXPECT_EQ(data()->sess.error, 134);
    EXPECT_EQ(g_wg_running, 2);
}

// While the session stops, an opener ends by itself and releases its handle:
// then a stop finds none to join.
bool opener_gave_up() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (__atomic_load_n(&g_l3vpn_data.speed_tunnel_open_thread, __ATOMIC_ACQUIRE) != 0) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return stop_udp_open_thread() == 26;
}

TEST_F(DataPath, ControlPacketsTurnToHostOrderAndCarryTheirPayload) {
    tervox_test::log_capture log;
    // Each offer starts an opener; while stopping it gives up at once, and
    // the next offer is taken once it has ended.
    vpn_session_request_stop(&data()->sess);
    std::string key(3000, 'k');
    key.replace(2000, 17, "DTLS SPEED TUNNEL");
    std::string offer = control_packet(4, 0, 4433, key);
    EXPECT_EQ(handle_ykl_packets(data(), reinterpret_cast<uint8_t*>(offer.data()), 0), 0);
    EXPECT_EQ(data()->udp.udp_port, 4433);
    EXPECT_EQ(data()->udp.udp_key_len, 1500);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data()->udp.udp_key), 1500), key.substr(0, 1500));
    uint16_t command;
    uint32_t argument;
    memcpy(&command, offer.data() + 12, 2);
    memcpy(&argument, offer.data() + 16, 4);
    EXPECT_EQ(command, 4);
    EXPECT_EQ(argument, 4433u);
    // The marker is searched in every key byte kept, and needs a core id.
    EXPECT_TRUE(log.has(VPN_LOG_INFO, "This is UDP tunnel, start to do start_udp_open_thread\n"));
    EXPECT_TRUE(opener_gave_up());
    std::string dtls_key = std::string(1400, 'k') + "DTLS SPEED TUNNEL";
    offer = control_packet(4, 7, 4434, dtls_key);
    EXPECT_EQ(handle_ykl_packets(data(), reinterpret_cast<uint8_t*>(offer.data()), 0), 0);
    EXPECT_EQ(data()->udp.udp_coreid, 7);
    EXPECT_TRUE(log.has(VPN_LOG_INFO, "This is DTLS tunnel\n"));
    EXPECT_TRUE(opener_gave_up());

    struct token_case {
        const char* name;
        std::string payload;
        std::string token;
    } tokens[] = {
        {"a token", R"({"qvtoken":123456})", "123456"},
        {"0 leaves it", R"({"qvtoken":0})", "before"},
        {"not JSON", "qvtoken", "before"},
        {"no token", R"({"other":1})", "before"},
    };
    for (const auto& t : tokens) {
        snprintf(g_chQVTokenL3, sizeof g_chQVTokenL3, "%s", "before");
        std::string info = control_packet(6, 0, 0, t.payload);
        EXPECT_EQ(handle_ykl_packets(data(), reinterpret_cast<uint8_t*>(info.data()), 0), 0) << t.name;
        EXPECT_STREQ(g_chQVTokenL3, t.token.c_str()) << t.name;
    }
    std::string unknown = control_packet(3, 9, 0);
    EXPECT_EQ(handle_ykl_packets(data(), reinterpret_cast<uint8_t*>(unknown.data()), 0), 0);
    EXPECT_TRUE(log.has(VPN_LOG_WARNING, "received unknown ykl control packet, cmd=3, len:20, reserved:9\n"));
}

TEST_F(DataPath, SentControlPacketsAreExact) {
    uint8_t pkt[kClientIdPacketLen];
    ASSERT_TRUE(build_control_packet(YKL_KEEPALIVE, 0, pkt, sizeof pkt));
    const uint8_t keepalive[20] = {0x45, 0, 0, 0x14, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, memcmp(pkt, keepalive, sizeof keepalive));
    ASSERT_TRUE(build_clientid_packet(kClientId, pkt, sizeof pkt));
    const uint8_t head[16] = {0x45, 0, 0, 0x34, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 4, 0, 0};
    EXPECT_EQ(0, memcmp(pkt, head, sizeof head));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pkt) + 16, 36), kClientId);
    EXPECT_FALSE(build_clientid_packet(kClientId, pkt, 51));
}

TEST_F(DataPath, DispatchRules) {
    std::string tcp = ipv4_packet(40, 6);
    std::string udp = ipv4_packet(40, 17);
    std::string tcp6 = ipv6_packet(20, 6);
    struct rule_case {
        uint32_t running;
        uint32_t rule;
        packet_path tcp;
        packet_path other;
    } cases[] = {
        {0, 3, packet_path::tls, packet_path::tls},
        {1, 0, packet_path::tls, packet_path::tls},
        {1, 1, packet_path::tls, packet_path::speed_tunnel},
        {1, 2, packet_path::speed_tunnel, packet_path::tls},
        {1, 3, packet_path::speed_tunnel, packet_path::speed_tunnel},
        {1, 4, packet_path::invalid, packet_path::invalid},
    };
    auto bytes = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };
    for (const auto& c : cases) {
        data()->udp_running = c.running;
        data()->udp.dispatch_rule = c.rule;
        EXPECT_EQ(dispatch_packet(data(), bytes(tcp)), c.tcp) << c.rule;
        EXPECT_EQ(dispatch_packet(data(), bytes(tcp6)), c.tcp) << c.rule;
        EXPECT_EQ(dispatch_packet(data(), bytes(udp)), c.other) << c.rule;
    }
}

TEST_F(DataPath, StackPacketsWhileNotConnectedAreDropped) {
    int wake[2];
    ASSERT_EQ(pipe(wake), 0);
    data()->pipe_rd = wake[0];
    data()->pipe_wr = wake[1];
    for (uint32_t status : {VPN_STATUS_RECONNECTING, VPN_STATUS_CONNECTING, VPN_STATUS_IDLE}) {
        data()->sess.status = status;
        EXPECT_EQ(write_to_vpn(strdup("packet"), 7), 122) << status;
    }
    data()->sess.status = VPN_STATUS_CONNECTED;
    EXPECT_EQ(write_to_vpn(strdup("one"), 4), 0);
    data()->sess.status = VPN_STATUS_BOTH_CONNECTED;
    EXPECT_EQ(write_to_vpn(strdup("two"), 4), 0);
    // Only the packet into an empty queue wakes the tun thread: the second
    // waits in the queue behind the first one's wake-up.
    char woke[8];
    EXPECT_EQ(read(wake[0], woke, sizeof woke), 1);
    ASSERT_NE(lwip_to_ssl_data_list_head, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(lwip_to_ssl_data_list_head->data), "two");
    ASSERT_NE(lwip_to_ssl_data_list_head->next, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(lwip_to_ssl_data_list_head->next->data), "one");
    free_ssl_data_list();  // the leak checker sees what is left
    close(wake[0]);
    close(wake[1]);
}

std::atomic<int> g_keepalive_lost_events{0};
int count_keepalive_lost(int code, int, void*, int, void*, int*) {
    if (code == VPN_CB_KEEPALIVE_LOST) g_keepalive_lost_events++;
    return 0;
}

TEST_F(DataPath, TunThreadEndsTheRunWhenKeepalivesGoUnanswered) {
    data()->sess.callback = count_keepalive_lost;
    data()->sess.status = VPN_STATUS_CONNECTED;
    g_keepalive_tcp_send_times = 4;
    std::thread tun([this] { tun_device_thread(data()); });
    tun.join();  // its next quiet second ends it
    EXPECT_EQ(g_keepalive_lost_events, 1);
    // The select loop must see the end too.
    EXPECT_EQ(data()->sess.error, 50);
    g_keepalive_tcp_send_times = 0;
}

TEST_F(DataPath, SpeedTunnelDescramblingStartsAtKeyByteZero) {
    uint8_t key[1500];
    for (size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
    std::string plain = ipv4_packet(1600);
    std::string scrambled = plain;
    for (size_t i = 0; i < 1500; ++i) scrambled[i] = static_cast<char>(scrambled[i] ^ key[i]);
    std::string a = scrambled;
    decrypt_udp_data_inplace(key, reinterpret_cast<uint8_t*>(a.data()), static_cast<int>(a.size()));
    EXPECT_EQ(a, plain);
    std::string b = scrambled.substr(0, 1500);
    decrypt_udp_text(key, reinterpret_cast<uint8_t*>(b.data()), static_cast<int>(b.size()));
    EXPECT_EQ(b, plain.substr(0, 1500));
}

}  // namespace
