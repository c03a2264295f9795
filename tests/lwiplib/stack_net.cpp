#include "stack_net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <cstdio>
#include <cstring>

#include <mutex>

#include "vpn_lwip.h"

namespace lwip_test {
namespace {

struct netif g_ta;
struct netif g_tb;

// The stack's thread outlives main (it still sends the last FINs while the
// process exits), so what it writes is never destroyed.
struct wire_log {
    std::mutex lock;
    std::vector<std::vector<uint8_t>> packets;  // under lock
};
wire_log& wire() {
    static wire_log* log = new wire_log;
    return *log;
}

// Runs on the stack's thread with the core locked: hands a copy to the
// other interface's input, which queues it for the stack's thread.
err_t pass_over(struct netif* nif, struct pbuf* p) {
    struct netif* peer = nif == &g_ta ? &g_tb : &g_ta;
    struct pbuf* copy = pbuf_alloc(PBUF_RAW, p->tot_len, PBUF_RAM);
    if (copy == nullptr)
        return ERR_MEM;
    if (pbuf_copy(copy, p) != ERR_OK) {
        pbuf_free(copy);
        return ERR_MEM;
    }
    {
        std::vector<uint8_t> bytes(p->tot_len);
        pbuf_copy_partial(p, bytes.data(), p->tot_len, 0);
        std::lock_guard<std::mutex> guard(wire().lock);
        wire().packets.push_back(std::move(bytes));
    }
    if (peer->input(copy, peer) != ERR_OK)
        pbuf_free(copy);
    return ERR_OK;
}

err_t wire_output(struct netif* nif, struct pbuf* p, const ip4_addr_t*) {
    return pass_over(nif, p);
}

err_t wire_output6(struct netif* nif, struct pbuf* p, const ip6_addr_t*) {
    return pass_over(nif, p);
}

err_t wire_init(struct netif* nif) {
    nif->name[0] = 't';
    nif->name[1] = nif == &g_ta ? 'a' : 'b';
    nif->mtu = 1500;
    nif->output = wire_output;
    nif->output_ip6 = wire_output6;
    return ERR_OK;
}

// Valid at once: no duplicate detection on a wire nobody else is on.
void add_ip6(struct netif* nif, const char* text) {
    ip6_addr_t addr;
    ASSERT_TRUE(ip6addr_aton(text, &addr));
    s8_t index = -1;
    ASSERT_EQ(netif_add_ip6_address(nif, &addr, &index), ERR_OK);
    netif_ip6_addr_set_state(nif, index, IP6_ADDR_PREFERRED);
}

void add_pair() {
    ip4_addr_t a, b, mask;
    ASSERT_TRUE(ip4addr_aton(kAddrA, &a));
    ASSERT_TRUE(ip4addr_aton(kAddrB, &b));
    ASSERT_TRUE(ip4addr_aton("255.255.255.0", &mask));
    LOCK_TCPIP_CORE();
    netif_add(&g_ta, &a, &mask, IP4_ADDR_ANY4, nullptr, wire_init, tcpip_input);
    netif_add(&g_tb, &b, &mask, IP4_ADDR_ANY4, nullptr, wire_init, tcpip_input);
    add_ip6(&g_ta, kAddr6A);
    add_ip6(&g_tb, "fd77::2");
    netif_set_default(&g_ta);
    for (struct netif* nif : {&g_ta, &g_tb}) {
        netif_set_up(nif);
        netif_set_link_up(nif);
    }
    UNLOCK_TCPIP_CORE();
}

// Ties a stack socket to interface ta (SO_BINDTODEVICE).
void bind_to_ta(int fd) {
    struct ifreq ifr {};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%c%c%u", g_ta.name[0], g_ta.name[1],
             unsigned{g_ta.num});
    ASSERT_EQ(dovev_vpn_setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, &ifr, sizeof ifr), 0)
        << ifr.ifr_name;
}

}  // namespace

void start_wired_pair() {
    ASSERT_EQ(tunlayer_start(), 0);
    static std::once_flag once;
    std::call_once(once, add_pair);
}

struct sockaddr_in ipv4(const char* addr, uint16_t port) {
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET, addr, &sin.sin_addr), 1) << addr;
    return sin;
}

struct sockaddr_storage sock_addr(const char* addr, uint16_t port, socklen_t* len) {
    struct sockaddr_storage ss {};
    if (strchr(addr, ':') != nullptr) {
        auto* sin6 = reinterpret_cast<struct sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port);
        EXPECT_EQ(inet_pton(AF_INET6, addr, &sin6->sin6_addr), 1) << addr;
        *len = sizeof *sin6;
    } else {
        auto* sin = reinterpret_cast<struct sockaddr_in*>(&ss);
        *sin = ipv4(addr, port);
        *len = sizeof *sin;
    }
    return ss;
}

int bound_socket(int type, const char* addr, uint16_t port) {
    socklen_t len = 0;
    struct sockaddr_storage ss = sock_addr(addr, port, &len);
    int fd = dovev_vpn_socket(ss.ss_family, type, 0);
    EXPECT_GE(fd, 0);
    if (type == SOCK_STREAM) {
        // An earlier test's connection on the port may still wait out TIME_WAIT.
        int reuse = 1;
        EXPECT_EQ(dovev_vpn_setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse), 0);
    }
    EXPECT_EQ(dovev_vpn_bind(fd, reinterpret_cast<struct sockaddr*>(&ss), len), 0)
        << addr << " " << port;
    if (type == SOCK_DGRAM && (strcmp(addr, kAddrA) == 0 || strcmp(addr, kAddr6A) == 0)) {
        bind_to_ta(fd);
    }
    return fd;
}

int listening_socket(const char* addr, uint16_t port) {
    int fd = bound_socket(SOCK_STREAM, addr, port);
    EXPECT_EQ(dovev_vpn_listen(fd, 4), 0);
    return fd;
}

int64_t ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

ip_addr_t ip(const char* text) {
    ip_addr_t addr;
    EXPECT_TRUE(ipaddr_aton(text, &addr)) << text;
    return addr;
}

std::vector<std::vector<uint8_t>> wire_packets() {
    std::lock_guard<std::mutex> guard(wire().lock);
    return wire().packets;
}

stack_fd::~stack_fd() {
    if (fd_ >= 0)
        dovev_vpn_close(fd_);
}

}  // namespace lwip_test
