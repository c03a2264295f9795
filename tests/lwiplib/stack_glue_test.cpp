// The glue between the tunnel and the in-process stack: the start from a
// tunnel configuration (DNS servers, host entries, one stack thread), packets
// from the gateway into the stack, and the stack's packets into the tunnel.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "log_capture.h"
#include "osal.h"
#include "platform/tunlayer.h"
#include "vpn_globals.h"
#include "vpn_lwip.h"
#include "vpn_stack_glue.h"
#include "vpn_tunnel_config.h"
#include "vpn_tunnel_data.h"

namespace {

constexpr char kVirtualIp[] = "10.9.0.2";
constexpr char kPeerIp[] = "10.9.0.1";

uint32_t net(const char* dotted) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
    return a.s_addr;
}

int thread_count() {
    DIR* d = opendir("/proc/self/task");
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

// A configuration record as the readers make it: every list from malloc.
class StackGlue : public ::testing::Test {
protected:
    void SetUp() override {
        memset(&cfg_, 0, sizeof cfg_);
        cfg_.virtual_ip = net(kVirtualIp);
        cfg_.netmask = net("255.255.255.0");
        cfg_.gateway = net(kPeerIp);
    }
    void TearDown() override {
        lwip_stack_stop();
        l3vpn_config_free(&cfg_);
        free_ssl_data_list();
    }
    void dns(const std::vector<const char*>& servers) {
        cfg_.dns_servers.v4 = static_cast<uint32_t*>(calloc(servers.size() + 1, sizeof(uint32_t)));
        for (size_t i = 0; i < servers.size(); ++i) cfg_.dns_servers.v4[i] = net(servers[i]);
        cfg_.dns_servers.v4_count = static_cast<uint32_t>(servers.size());
    }
    void hosts(const std::vector<std::pair<const char*, const char*>>& entries) {
        cfg_.hostmap.v4 = static_cast<hostmap_v4**>(calloc(entries.size() + 1, sizeof(hostmap_v4*)));
        for (size_t i = 0; i < entries.size(); ++i) {
            size_t name_len = strlen(entries[i].first);
            auto* e = static_cast<hostmap_v4*>(calloc(1, sizeof(hostmap_v4) + name_len + 1));
            e->ip = net(entries[i].second);
            memcpy(e->name, entries[i].first, name_len);
            cfg_.hostmap.v4[i] = e;
        }
        cfg_.hostmap.v4_count = static_cast<uint32_t>(entries.size());
    }
    static std::string server(int slot) {
        char text[IPADDR_STRLEN_MAX];
        return ipaddr_ntoa_r(dns_getserver(static_cast<u8_t>(slot)), text, sizeof text);
    }
    static int interfaces_named_en() {
        int n = 0;
        LOCK_TCPIP_CORE();
        for (struct netif* nif = netif_list; nif != nullptr; nif = nif->next)
            if (nif->name[0] == 'e' && nif->name[1] == 'n') ++n;
        UNLOCK_TCPIP_CORE();
        return n;
    }

    l3vpn_config cfg_;
};

TEST_F(StackGlue, AtMostFourDnsServersAndTheLocalOneWithoutAny) {
    dns({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6"});
    ASSERT_EQ(lwip_stack_start(&cfg_), 0);
    EXPECT_EQ(server(0), "10.0.0.1");
    EXPECT_EQ(server(1), "10.0.0.2");
    EXPECT_EQ(server(2), "10.0.0.3");
    EXPECT_EQ(server(3), "10.0.0.4");
    EXPECT_EQ(lwip_stack_stop(), 0);

    l3vpn_config_free(&cfg_);
    SetUp();
    ASSERT_EQ(lwip_stack_start(&cfg_), 0);
    EXPECT_EQ(server(0), "127.0.0.1");
    for (int slot = 1; slot < TUNLAYER_DNS_MAX_SERVERS; ++slot) EXPECT_EQ(server(slot), "0.0.0.0") << slot;
}

TEST_F(StackGlue, HostEntriesFromAddressesOnlyAndGoneAfterTheStop) {
    hosts({{"intranet.example", "10.20.30.40"}, {"zero.example", "0.0.0.0"}, {"low.example", "0.0.255.254"}});
    ASSERT_EQ(lwip_stack_start(&cfg_), 0);
    struct hostent* h = dovev_vpn_gethostbyname("intranet.example");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(memcmp(h->h_addr_list[0], &cfg_.hostmap.v4[0]->ip, 4), 0);
    // Below 0.0.255.255 an entry is no address and is not added.
    EXPECT_EQ(dns_local_removehost("zero.example", nullptr), 0);
    EXPECT_EQ(dns_local_removehost("low.example", nullptr), 0);

    ASSERT_EQ(lwip_stack_stop(), 0);
    EXPECT_EQ(dns_local_removehost("intranet.example", nullptr), 0) << "the stop removed it";
}

TEST_F(StackGlue, HostEntriesGoAtTheStopEvenWhenTheConfigurationWasFreedFirst) {
    hosts({{"intranet.example", "10.20.30.40"}});
    ASSERT_EQ(lwip_stack_start(&cfg_), 0);
    // Between reconnects the session frees the record before it stops the stack.
    l3vpn_config_free(&cfg_);
    ASSERT_EQ(lwip_stack_stop(), 0);
    EXPECT_EQ(dns_local_removehost("intranet.example", nullptr), 0);
}

TEST_F(StackGlue, ASecondStartKeepsOneStackThreadAndOneTunnelInterface) {
    ASSERT_EQ(lwip_stack_start(&cfg_), 0);
    int threads = thread_count();
    EXPECT_EQ(interfaces_named_en(), 1);
    ASSERT_EQ(lwip_stack_start(&cfg_), 0);
    EXPECT_EQ(thread_count(), threads);
    EXPECT_EQ(interfaces_named_en(), 1);
    ASSERT_EQ(lwip_stack_stop(), 0);
    EXPECT_EQ(interfaces_named_en(), 0);
}

// An IPv4 UDP packet of `total` bytes from the gateway's side to the
// virtual address, with its header checksum (UDP's left out, as allowed).
std::vector<uint8_t> udp_packet(size_t total, uint16_t to_port) {
    std::vector<uint8_t> p(total);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(total >> 8);
    p[3] = static_cast<uint8_t>(total);
    p[8] = 64;
    p[9] = 17;
    uint32_t from = net(kPeerIp), to = net(kVirtualIp);
    memcpy(&p[12], &from, 4);
    memcpy(&p[16], &to, 4);
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    p[10] = static_cast<uint8_t>(~sum >> 8);
    p[11] = static_cast<uint8_t>(~sum);
    size_t udp_len = total - 20;
    p[20] = 0x0F;  // from port 4000
    p[21] = 0xA0;
    p[22] = static_cast<uint8_t>(to_port >> 8);
    p[23] = static_cast<uint8_t>(to_port);
    p[24] = static_cast<uint8_t>(udp_len >> 8);
    p[25] = static_cast<uint8_t>(udp_len);
    for (size_t i = 28; i < total; ++i) p[i] = static_cast<uint8_t>(i * 13 + i / 256);
    return p;
}

TEST_F(StackGlue, APacketLongerThanAPoolBufferReachesTheStackWhole) {
    ASSERT_EQ(lwip_stack_start(&cfg_), 0);
    int s = dovev_vpn_socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(5000);
    at.sin_addr.s_addr = net(kVirtualIp);
    ASSERT_EQ(dovev_vpn_bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    timeval wait{5, 0};
    dovev_vpn_setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

    std::vector<uint8_t> pkt = udp_packet(3000, 5000);
    ASSERT_EQ(write_to_lwip(pkt.data(), static_cast<int>(pkt.size())), 0);
    std::vector<uint8_t> got(4000);
    ssize_t n = dovev_vpn_recv(s, got.data(), got.size(), 0);
    ASSERT_EQ(n, 2972);
    got.resize(static_cast<size_t>(n));
    EXPECT_EQ(got, std::vector<uint8_t>(pkt.begin() + 28, pkt.end()));
    dovev_vpn_close(s);
}

TEST_F(StackGlue, PacketsIntoTheStackThatCannotBeTaken) {
    tervox_test::log_capture log;
    std::vector<uint8_t> pkt = udp_packet(100, 5000);
    // No tunnel interface yet: the stack drops it.
    EXPECT_EQ(write_to_lwip(pkt.data(), static_cast<int>(pkt.size())), 0);
    ASSERT_EQ(lwip_stack_start(&cfg_), 0);
    std::vector<uint8_t> huge(65536);
    EXPECT_EQ(write_to_lwip(huge.data(), 65536), 1) << "a pbuf counts 16 bits";
    EXPECT_TRUE(log.has(VPN_LOG_ERROR,
                        "!!! write_to_lwip: a packet of 65536 bytes cannot be handed to the stack !!!\n"));
    EXPECT_EQ(write_to_lwip(pkt.data(), 0), 1);
    EXPECT_EQ(write_to_lwip(pkt.data(), static_cast<int>(pkt.size())), 0);
}

// A chain of two segments holding `total` bytes of a pattern.
struct pbuf* chained(size_t total, size_t first) {
    struct pbuf* a = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(first), PBUF_RAM);
    struct pbuf* b = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(total - first), PBUF_RAM);
    pbuf_cat(a, b);
    size_t i = 0;
    for (struct pbuf* q = a; q != nullptr; q = q->next)
        for (size_t k = 0; k < q->len; ++k, ++i) static_cast<uint8_t*>(q->payload)[k] = static_cast<uint8_t>(i * 3);
    return a;
}

TEST_F(StackGlue, StackOutputGoesToTheTunnelQueueWholeOrIsRefused) {
    int wake[2];
    ASSERT_EQ(pipe(wake), 0);
    g_l3vpn_data.pipe_rd = wake[0];
    g_l3vpn_data.pipe_wr = wake[1];
    EXPECT_EQ(vpnif_low_level_output(nullptr), ERR_OK);

    g_l3vpn_data.sess.status = VPN_STATUS_CONNECTING;
    struct pbuf* p = chained(1000, 600);
    EXPECT_EQ(vpnif_low_level_output(p), -15);
    EXPECT_EQ(lwip_to_ssl_data_list_head, nullptr);

    // Longer than the 1,500-byte block: a block of its own size.
    g_l3vpn_data.sess.status = VPN_STATUS_CONNECTED;
    pbuf_free(p);
    p = chained(2000, 1200);
    EXPECT_EQ(vpnif_low_level_output(p), ERR_OK);
    ASSERT_NE(lwip_to_ssl_data_list_head, nullptr);
    ASSERT_EQ(lwip_to_ssl_data_list_head->len, 2000u);
    std::vector<uint8_t> expected(2000);
    pbuf_copy_partial(p, expected.data(), 2000, 0);
    EXPECT_EQ(std::vector<uint8_t>(lwip_to_ssl_data_list_head->data, lwip_to_ssl_data_list_head->data + 2000),
              expected);
    pbuf_free(p);
    close(wake[0]);
    close(wake[1]);
}

TEST_F(StackGlue, WithoutATunnelOutputTheInterfaceRefusesEveryPacket) {
    // The engine sets its queue as the output before main; until something
    // does, no packet may be taken for sent.
    int wake[2];
    ASSERT_EQ(pipe(wake), 0);
    g_l3vpn_data.pipe_rd = wake[0];
    g_l3vpn_data.pipe_wr = wake[1];
    g_l3vpn_data.sess.status = VPN_STATUS_CONNECTED;
    lwip_stack_set_output(nullptr);
    struct pbuf* p = chained(1000, 600);
    EXPECT_EQ(vpnif_low_level_output(p), -15);
    EXPECT_EQ(lwip_to_ssl_data_list_head, nullptr);

    lwip_stack_set_output(write_to_vpn);
    EXPECT_EQ(vpnif_low_level_output(p), ERR_OK);
    ASSERT_NE(lwip_to_ssl_data_list_head, nullptr);
    EXPECT_EQ(lwip_to_ssl_data_list_head->len, 1000u);
    pbuf_free(p);
    close(wake[0]);
    close(wake[1]);
}

}  // namespace

namespace {

// Whole lines of the library's logger, as its callback gets them.
struct logged_lines {
    static std::vector<std::string>& get() {
        static std::vector<std::string> lines;
        return lines;
    }
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    static void collect(int, const char* line) {
        std::lock_guard<std::mutex> hold(lock());
        get().push_back(line);
    }
};

TEST_F(StackGlue, TheStacksOwnLinesGoToTheLibrarysLogger) {
    dns({"10.9.0.1"});
    ASSERT_EQ(lwip_stack_start(&cfg_), 0);
    // One short attempt: the session is not connected, so nothing leaves the stack.
    tunlayer_dns_set_timing(100, 1);
    set_log_level(VPN_LOG_DEBUG);
    {
        std::lock_guard<std::mutex> hold(logged_lines::lock());
        logged_lines::get().clear();
    }
    dovev_vpn_set_log_callback(&logged_lines::collect);
    EXPECT_EQ(dovev_vpn_gethostbyname("silent.example"), nullptr);
    dovev_vpn_set_log_callback(nullptr);
    set_log_level(VPN_LOG_INFO);
    std::vector<std::string> stack_lines;
    {
        std::lock_guard<std::mutex> hold(logged_lines::lock());
        for (const std::string& line : logged_lines::get())
            if (line.find(" dns_client.cpp:") != std::string::npos)
                stack_lines.push_back(line);
    }
    ASSERT_EQ(stack_lines.size(), 1u);
    // Only the line number is not known here.
    const std::string& line = stack_lines[0];
    size_t at = line.find(" dns_client.cpp:") + strlen(" dns_client.cpp:");
    size_t digits = line.find_first_not_of("0123456789", at);
    ASSERT_NE(digits, std::string::npos);
    ASSERT_GT(digits, at);
    EXPECT_EQ(line, "(DEBUG): P-" + std::to_string(getpid()) + ", T-" +
                        std::to_string(thrd_current_tid()) +
                        " dns_client.cpp:" + line.substr(at, digits - at) + " <" + g_chProcessName +
                        "> dns: cannot send to 10.9.0.1 (errno " + std::to_string(ENOTCONN) +
                        ")\n");
}

}  // namespace
