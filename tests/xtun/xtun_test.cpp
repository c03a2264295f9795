// The tunnel device on a real tun interface, in a network namespace of the
// test's own: what the kernel routes into it is read whole, and what is
// written into it reaches the kernel, which answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "dovev_vpn.h"
#include "platform/tun_device.h"
#include "test_gateway/netdev.h"
#include "vpn_globals.h"
#include "vpn_xtun.h"

namespace {

using test_gateway::ipv4_net;

uint16_t checksum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// An ICMP echo request from `src` to `dst` with `payload`.
std::string echo_request(const char* src, const char* dst, uint16_t id, uint16_t seq,
                         const std::string& payload) {
    std::string pkt(28 + payload.size(), '\0');
    auto* p = reinterpret_cast<uint8_t*>(pkt.data());
    p[0] = 0x45;
    put16(p + 2, static_cast<uint16_t>(pkt.size()));
    p[8] = 64;
    p[9] = IPPROTO_ICMP;
    uint32_t s = ipv4_net(src), d = ipv4_net(dst);
    memcpy(p + 12, &s, 4);
    memcpy(p + 16, &d, 4);
    put16(p + 10, checksum(p, 20));
    p[20] = ICMP_ECHO;
    put16(p + 24, id);
    put16(p + 26, seq);
    memcpy(p + 28, payload.data(), payload.size());
    put16(p + 22, checksum(p + 20, pkt.size() - 20));
    return pkt;
}

class TunDevice : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a tun device";
        if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is missing";
        if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "network namespaces are not available here";
        ASSERT_TRUE(test_gateway::netdev_set_up("lo"));
        g_wg_running = 1;
        char name[16] = "";
        fd_ = xtun_open(name);
        ASSERT_GE(fd_, 0) << strerror(errno);
        EXPECT_EQ(g_wg_running, 0);
        name_ = name;
        ASSERT_FALSE(name_.empty());
        configure(name_);
    }
    static void configure(const std::string& name) {
        ASSERT_TRUE(test_gateway::netdev_set_ipv4(name, ipv4_net("10.9.0.1"), ipv4_net("255.255.255.0")));
        ASSERT_TRUE(test_gateway::netdev_set_mtu(name, 1400));
        // No IPv6 on the device: its router solicitations and listener reports
        // would arrive at any moment and be read in place of the tests' packets.
        std::ofstream(("/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6").c_str()) << "1\n";
        ASSERT_TRUE(test_gateway::netdev_set_up(name));
    }
    void TearDown() override {
        if (fd_ >= 0) {
            EXPECT_EQ(xtun_close(fd_), 0);
        }
    }
    // The next IPv4 packet the kernel sends into the device, or empty.
    std::string next_ipv4(uint8_t protocol) {
        char buf[2048];
        for (int tries = 0; tries < 50; ++tries) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 2000) != 1) return "";
            int n = xtun_read(fd_, buf, sizeof buf);
            if (n > 20 && (buf[0] >> 4) == 4 && static_cast<uint8_t>(buf[9]) == protocol)
                return std::string(buf, static_cast<size_t>(n));
        }
        return "";
    }

    int fd_ = -1;
    std::string name_;
};

TEST_F(TunDevice, RoutedDatagramIsReadWhole) {
    EXPECT_EQ(is_use_utun(), 1);
    char none[64];
    EXPECT_EQ(xtun_read(fd_, none, sizeof none), 0);  // nothing waiting

    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9999);
    to.sin_addr.s_addr = ipv4_net("10.9.0.2");
    std::string payload(1000, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 13);
    ASSERT_EQ(sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(payload.size()));
    close(s);
    std::string pkt = next_ipv4(IPPROTO_UDP);
    ASSERT_EQ(pkt.size(), 20 + 8 + payload.size());
    EXPECT_EQ((static_cast<uint8_t>(pkt[2]) << 8) | static_cast<uint8_t>(pkt[3]), 1028);
    uint32_t dst;
    memcpy(&dst, pkt.data() + 16, 4);
    EXPECT_EQ(dst, ipv4_net("10.9.0.2"));
    EXPECT_EQ(pkt.substr(28), payload);
}

TEST_F(TunDevice, WrittenEchoRequestIsAnswered) {
    std::string payload = "tervox tunnel echo payload";
    std::string req = echo_request("10.9.0.2", "10.9.0.1", 0x1234, 7, payload);
    EXPECT_EQ(xtun_write(fd_, req.data(), static_cast<int>(req.size())), static_cast<int>(req.size()));
    std::string reply = next_ipv4(IPPROTO_ICMP);
    ASSERT_EQ(reply.size(), req.size());
    EXPECT_EQ(static_cast<uint8_t>(reply[20]), ICMP_ECHOREPLY);
    EXPECT_EQ(reply.substr(24, 4), req.substr(24, 4));  // id and sequence
    EXPECT_EQ(reply.substr(28), payload);
    uint32_t src;
    memcpy(&src, reply.data() + 12, 4);
    EXPECT_EQ(src, ipv4_net("10.9.0.1"));
}

// xtun_open asks for the kernel's offloads, so its device frames packets;
// the calls still move one bare packet each (the two tests above).
TEST_F(TunDevice, OpenedDeviceCarriesTheVnetHeader) {
    EXPECT_EQ(tun_device_vnet(fd_), 1);
    EXPECT_EQ(xtun_framed(fd_), 1);
    EXPECT_EQ(xtun_learn_framing(fd_), 1);
}

// A device the application opened itself without the header, on the number
// a framed one had: once asked, the calls move bare packets again.
TEST_F(TunDevice, DeviceOpenedWithoutHeaderKeepsBarePackets) {
    int old_fd = fd_;
    ASSERT_EQ(close(fd_), 0);  // as an application would, not through xtun_close
    char name[16] = "";
    fd_ = tun_device_open(name, sizeof name);
    ASSERT_EQ(fd_, old_fd) << "the test wants the number reused";
    configure(name);
    EXPECT_EQ(xtun_learn_framing(fd_), 0);
    EXPECT_EQ(xtun_framed(fd_), 0);
    std::string req = echo_request("10.9.0.2", "10.9.0.1", 0x4321, 9, "plain device");
    EXPECT_EQ(xtun_write(fd_, req.data(), static_cast<int>(req.size())), static_cast<int>(req.size()));
    std::string reply = next_ipv4(IPPROTO_ICMP);
    ASSERT_EQ(reply.size(), req.size());
    EXPECT_EQ(static_cast<uint8_t>(reply[20]), ICMP_ECHOREPLY);
    uint8_t buf[2048];
    size_t lens[4];
    size_t count = 9;
    EXPECT_EQ(xtun_read_packets(fd_, buf, sizeof buf, lens, 4, 1400, &count), 0);  // nothing waiting
    EXPECT_EQ(count, 0u);
}

TEST(TunDeviceCalls, RefuseMissingBuffers) {
    EXPECT_EQ(utun_open(nullptr), -1);
    EXPECT_EQ(xtun_read(0, nullptr, 10), -1);
    EXPECT_EQ(xtun_write(0, nullptr, 10), -1);
}

}  // namespace
