// The port proxy over the real stack with the stack tests' two interfaces
// wired in memory: destinations listen on 10.77.0.1 inside the stack,
// clients are native sockets on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <random>
#include <set>
#include <string>

#include "dovev_vpn.h"
#include "log_capture.h"
#include "platform/clock_double.h"
#include "proxy_test_env.h"
#include "stack_net.h"
#include "udp_servers.h"
#include "vpn_globals.h"
#include "vpn_log.h"
#include "vpn_lwip.h"
#include "vpn_sock_proxy.h"

namespace {

using port_proxy_test::native_udp_client;
using port_proxy_test::stack_udp_server;
using proxy_env::native_client;
using proxy_env::stack_server;

constexpr uint16_t kWebPort = 8001;
constexpr uint16_t kEchoPort = 8007;
constexpr uint16_t kUdpEchoPort = 5301;
constexpr uint16_t kUdpHoldPort = 5302;
constexpr uint16_t kUdpTwicePort = 5303;
constexpr int kStopWithinMs = 3000;  // "about a second", on a loaded machine

std::atomic<time_t> g_now{1000};
int64_t test_now_ms() {
    return int64_t{g_now.load()} * 1000;
}

void add_host(const char* name, const char* addr) {
    ip_addr_t a = lwip_test::ip(addr);
    ASSERT_EQ(dns_local_addhost(name, &a), ERR_OK);
}

// Lines the logger wrote with this message.
int logged(tervox_test::log_capture& log, int level, const std::string& message) {
    int n = 0;
    for (const auto& l : log.lines())
        n += l.level == level && l.message == message + "\n";
    return n;
}

bool wait_connections(const stack_server& server, size_t n) {
    auto start = std::chrono::steady_clock::now();
    while (server.connections() < n) {
        if (proxy_env::ms_since(start) > 10000)
            return false;
        usleep(10 * 1000);
    }
    return true;
}

std::string random_bytes(size_t n) {
    std::mt19937 gen(7);
    std::string out(n, '\0');
    for (char& c : out)
        c = static_cast<char>(gen());
    return out;
}

class PortProxyOverPair : public ::testing::Test {
  protected:
    void SetUp() override {
        if (getenv("PROXY_TEST_LOG")) {
            dovev_vpn_set_log_opt(1, nullptr);
            set_log_level(0);
        }
        lwip_test::start_wired_pair();
        add_host("echo.test", lwip_test::kAddrA);
        add_host("nobody.test", lwip_test::kAddrNobody);
        web_ = std::make_unique<stack_server>(lwip_test::kAddrA, kWebPort);
        echo_ = std::make_unique<stack_server>(lwip_test::kAddrA, kEchoPort, true);
        memset(&g_l3vpn_data, 0, sizeof g_l3vpn_data);
        proxy_env::set_session(flags());
        clock_.monotonic_from(test_now_ms);
        ASSERT_EQ(dovev_vpn_sock_proxy_start(), 0);
    }
    void TearDown() override {
        dovev_vpn_sock_proxy_stop_prepare();
        EXPECT_EQ(dovev_vpn_sock_proxy_stop(), 0);
    }
    virtual uint32_t flags() { return VPN_FLAG_PORT_PROXY; }

    // A new entry's local port (host order); 0 when the create failed.
    uint16_t entry(const char* host, uint16_t port, int proto, int options = 0,
                   uint16_t wanted = 0) {
        uint32_t ip = 0;
        uint16_t local = htons(wanted);
        int rc = dovev_vpn_sock_proxy_entry_create(host, htons(port), proto, &ip, &local, options);
        EXPECT_EQ(rc, 0) << host;
        if (rc != 0)
            return 0;
        EXPECT_EQ(ip, htonl(INADDR_LOOPBACK));
        return ntohs(local);
    }

    clock_double clock_;
    std::unique_ptr<stack_server> web_;
    std::unique_ptr<stack_server> echo_;
};

TEST_F(PortProxyOverPair, EntryCreateResults) {
    // 13: a wanted local port another socket listens on.
    int busy = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    socklen_t len = sizeof sin;
    ASSERT_EQ(getsockname(busy, reinterpret_cast<sockaddr*>(&sin), &len), 0);

    const std::string host63 = std::string(58, 'h') + ".test";
    const std::string host64 = std::string(59, 'h') + ".test";
    add_host(host63.c_str(), lwip_test::kAddrA);
    add_host(host64.c_str(), lwip_test::kAddrA);
    struct create_case {
        const char* name;
        std::string host;
        int proto;
        int options;
        uint16_t local_in;  // network order
        int expected;
    } cases[] = {
        {"resolvable", "echo.test", SOCK_PROXY_TCP, 0, 0, 0},
        {"resolvable udp", "echo.test", SOCK_PROXY_UDP, 0, 0, 0},
        {"address text", lwip_test::kAddrA, SOCK_PROXY_TCP, 0, 0, 0},
        {"unknown host", "missing.test", SOCK_PROXY_TCP, 0, 0, 24},
        {"unknown host udp", "missing.test", SOCK_PROXY_UDP, 0, 0, 24},
        {"63 characters", host63, SOCK_PROXY_TCP, 0, 0, 0},
        // Cut to 63 it would name another host; it resolves whole, too.
        {"64 characters", host64, SOCK_PROXY_TCP, 0, 0, 23},
        {"local port in use", "echo.test", SOCK_PROXY_TCP, PROXY_ENTRY_ANY_HOST, sin.sin_port, 13},
        {"update of no entry", "echo.test", SOCK_PROXY_TCP, PROXY_ENTRY_UPDATE, htons(9), 17},
        {"another protocol", "echo.test", 3, 0, 0, 42},
    };
    for (const create_case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t ip = 0;
        uint16_t local = c.local_in;
        EXPECT_EQ(dovev_vpn_sock_proxy_entry_create(c.host.c_str(), htons(kEchoPort), c.proto, &ip,
                                                    &local, c.options),
                  c.expected);
    }
    uint16_t local = 0;
    EXPECT_EQ(
        dovev_vpn_sock_proxy_entry_create("echo.test", htons(kEchoPort), 1, nullptr, &local, 0),
        42);
    close(busy);
}

TEST_F(PortProxyOverPair, EntriesNeedAConnectedTunnelAndTheFlag) {
    struct state_case {
        const char* name;
        uint32_t status;
        uint32_t flags;
        int expected;
    } cases[] = {
        {"connected", VPN_STATUS_CONNECTED, VPN_FLAG_PORT_PROXY, 0},
        {"both connected", VPN_STATUS_BOTH_CONNECTED, VPN_FLAG_PORT_PROXY, 0},
        {"connecting", VPN_STATUS_CONNECTING, VPN_FLAG_PORT_PROXY, 1},
        {"reconnecting", VPN_STATUS_RECONNECTING, VPN_FLAG_PORT_PROXY, 1},
        {"without the flag", VPN_STATUS_CONNECTED, VPN_FLAG_HTTP_PROXY, 1},
    };
    for (const state_case& c : cases) {
        SCOPED_TRACE(c.name);
        g_l3vpn_data.sess.status = c.status;
        g_l3vpn_data.sess.flags = c.flags;
        uint32_t ip = 0;
        uint16_t local = 0;
        EXPECT_EQ(dovev_vpn_sock_proxy_entry_create("echo.test", htons(kEchoPort), SOCK_PROXY_UDP,
                                                    &ip, &local, PROXY_ENTRY_ANY_HOST),
                  c.expected);
    }
}

TEST_F(PortProxyOverPair, SameDestinationTwiceGivesTheSamePort) {
    uint16_t tcp = entry("echo.test", kEchoPort, SOCK_PROXY_TCP);
    ASSERT_NE(tcp, 0);
    EXPECT_EQ(entry("echo.test", kEchoPort, SOCK_PROXY_TCP), tcp);
    // Another protocol or port is another entry.
    uint16_t udp = entry("echo.test", kEchoPort, SOCK_PROXY_UDP);
    EXPECT_NE(udp, 0);
    EXPECT_NE(udp, tcp);
    EXPECT_NE(entry("echo.test", kWebPort, SOCK_PROXY_TCP), tcp);
    // The host text is the key, not its address.
    EXPECT_NE(entry(lwip_test::kAddrA, kEchoPort, SOCK_PROXY_TCP), tcp);
}

TEST_F(PortProxyOverPair, CloseResults) {
    uint16_t tcp = entry("echo.test", kEchoPort, SOCK_PROXY_TCP);
    uint16_t udp = entry("echo.test", kEchoPort, SOCK_PROXY_UDP);
    uint32_t lo = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(dovev_vpn_tcp_proxy_entry_close(lo, 0), 0);
    EXPECT_EQ(dovev_vpn_udp_proxy_entry_close(lo, 0), 0);
    // The protocol is part of the key.
    EXPECT_EQ(dovev_vpn_sock_proxy_entry_close(lo, htons(tcp), SOCK_PROXY_UDP), 17);
    EXPECT_EQ(dovev_vpn_tcp_proxy_entry_close(lo, htons(tcp)), 0);
    EXPECT_EQ(dovev_vpn_tcp_proxy_entry_close(lo, htons(tcp)), 17);
    EXPECT_FALSE(native_client(tcp).connected());
    EXPECT_EQ(dovev_vpn_udp_proxy_entry_close(lo, htons(udp)), 0);
    EXPECT_EQ(dovev_vpn_udp_proxy_entry_close(lo, htons(udp)), 17);
}

TEST_F(PortProxyOverPair, TcpCarriesBytesBothWays) {
    uint16_t port = entry("echo.test", kEchoPort, SOCK_PROXY_TCP);
    native_client client(port);
    ASSERT_TRUE(client.connected());
    const std::string bytes = random_bytes(size_t{1} << 20);
    ASSERT_TRUE(client.send(bytes));
    EXPECT_TRUE(client.read(bytes.size()) == bytes);
    ASSERT_EQ(echo_->received().size(), 1u);
    EXPECT_TRUE(echo_->received()[0] == bytes);
    // A second client gets its own destination connection.
    native_client other(port);
    ASSERT_TRUE(other.send("second"));
    EXPECT_EQ(other.read(6), "second");
    EXPECT_EQ(echo_->received().size(), 2u);
}

TEST_F(PortProxyOverPair, DestinationEndClosesTheClient) {
    uint16_t port = entry("echo.test", kWebPort, SOCK_PROXY_TCP);
    native_client client(port);
    ASSERT_TRUE(client.send("GET /bye HTTP/1.1\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(client.read_reply(),
              "HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\nconn 0 req 0 /bye");
    EXPECT_TRUE(client.closed_by_peer());
}

TEST_F(PortProxyOverPair, AnyHostEntryClosesConnectionsUntilUpdated) {
    uint16_t port = entry("", 0, SOCK_PROXY_TCP, PROXY_ENTRY_ANY_HOST);
    {
        native_client client(port);
        ASSERT_TRUE(client.connected());
        EXPECT_TRUE(client.closed_by_peer());
    }
    uint32_t ip = 0;
    uint16_t local = htons(port);
    ASSERT_EQ(dovev_vpn_tcp_proxy_entry_create2("echo.test", htons(kEchoPort), &ip, &local,
                                                PROXY_ENTRY_UPDATE),
              0);
    EXPECT_EQ(ntohs(local), port);
    {
        native_client client(port);
        ASSERT_TRUE(client.send("now"));
        EXPECT_EQ(client.read(3), "now");
    }
    // A destination that does not resolve: 24, and new connections fail.
    EXPECT_EQ(dovev_vpn_tcp_proxy_entry_create2("missing.test", htons(kEchoPort), &ip, &local,
                                                PROXY_ENTRY_UPDATE),
              24);
    native_client client(port);
    EXPECT_TRUE(client.closed_by_peer());
    EXPECT_EQ(echo_->connections(), 1u);
}

TEST_F(PortProxyOverPair, UdpGetsOneReplyPerDatagram) {
    stack_udp_server twice(lwip_test::kAddrA, kUdpTwicePort, 2);
    ASSERT_TRUE(twice.ok());
    uint16_t port = entry("echo.test", kUdpTwicePort, SOCK_PROXY_UDP);
    native_udp_client client;
    const std::string big = random_bytes(1400);
    const std::vector<std::string> sent = {"a", big, "c"};
    for (const std::string& d : sent)
        ASSERT_TRUE(client.send_to(port, d));
    ASSERT_TRUE(twice.wait_received(3, 5000));
    std::multiset<std::string> replies;
    std::string reply;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(client.receive(&reply, 5000));
        replies.insert(reply);
    }
    EXPECT_EQ(replies, (std::multiset<std::string>{"r1:a", "r1:" + big, "r1:c"}));
    // The server's second answers find their stack sockets gone.
    EXPECT_FALSE(client.receive(&reply, 300)) << reply;
    // Every datagram went out on a stack socket of its own, whole.
    std::set<uint16_t> source_ports;
    std::multiset<std::string> seen;
    for (const auto& d : twice.received()) {
        source_ports.insert(d.from.sin_port);
        seen.insert(d.bytes);
    }
    EXPECT_EQ(source_ports.size(), 3u);
    EXPECT_EQ(seen, std::multiset<std::string>(sent.begin(), sent.end()));
}

TEST_F(PortProxyOverPair, UdpRequestsAgeAfterMoreThan300Seconds) {
    tervox_test::log_capture log;
    stack_udp_server hold(lwip_test::kAddrA, kUdpHoldPort, 0);
    stack_udp_server echo(lwip_test::kAddrA, kUdpEchoPort, 1);
    ASSERT_TRUE(hold.ok() && echo.ok());
    uint16_t held_port = entry("echo.test", kUdpHoldPort, SOCK_PROXY_UDP);
    uint16_t echo_port = entry("echo.test", kUdpEchoPort, SOCK_PROXY_UDP);
    native_udp_client client;
    native_udp_client waker;
    // The backend started at 1000; three requests wait from 1200 on.
    g_now = 1200;
    for (const char* d : {"q0", "q1", "q2"})
        ASSERT_TRUE(client.send_to(held_port, d));
    ASSERT_TRUE(hold.wait_received(3, 5000));
    const std::string aged = "a udp entry is time out, release it";
    struct step {
        time_t now;
        const char* reply;  // to the request of the same index
        bool delivered;
        int aged_lines;
    } steps[] = {
        // An aging pass runs (301 s after the start) and finds them 101 s old.
        {1301, "a0", true, 0},
        // 350 s old, but the next pass is not due before 1601.
        {1550, "a1", true, 0},
        // The pass at 1602 releases the last one, 402 s old.
        {1602, "a2", false, 1},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        const step& s = steps[i];
        SCOPED_TRACE(s.now);
        g_now = s.now;
        // Any datagram wakes the backend; its echo comes after that pass.
        std::string wake = "w" + std::to_string(i);
        ASSERT_TRUE(waker.send_to(echo_port, wake));
        std::string got;
        ASSERT_TRUE(waker.receive(&got, 5000));
        EXPECT_EQ(got, "r1:" + wake);
        ASSERT_TRUE(hold.reply(i, s.reply));
        got.clear();
        EXPECT_EQ(client.receive(&got, s.delivered ? 5000 : 500), s.delivered) << got;
        if (s.delivered) {
            EXPECT_EQ(got, s.reply);
        }
        EXPECT_EQ(logged(log, VPN_LOG_INFO, aged), s.aged_lines);
    }
}

TEST_F(PortProxyOverPair, StopsWithAClientThatStoppedReading) {
    uint16_t port = entry("echo.test", kWebPort, SOCK_PROXY_TCP);
    native_client client(port);
    web_->set_big_body(size_t{64} << 20);
    ASSERT_TRUE(client.send("GET /big HTTP/1.1\r\n\r\n"));
    ASSERT_FALSE(client.read(1000).empty());
    // The backend now blocks on a client that reads no more.
    usleep(300 * 1000);
    auto start = std::chrono::steady_clock::now();
    dovev_vpn_sock_proxy_stop_prepare();
    EXPECT_EQ(dovev_vpn_sock_proxy_stop(), 0);
    EXPECT_LT(proxy_env::ms_since(start), kStopWithinMs);
    EXPECT_EQ(dovev_vpn_sock_proxy_stop(), 26);
    ASSERT_EQ(dovev_vpn_sock_proxy_start(), 0);
    // A new run serves new entries.
    native_client again(entry("echo.test", kEchoPort, SOCK_PROXY_TCP));
    ASSERT_TRUE(again.send("again"));
    EXPECT_EQ(again.read(5), "again");
}

TEST_F(PortProxyOverPair, StopsWithAConnectNobodyAnswers) {
    uint16_t port = entry("nobody.test", 80, SOCK_PROXY_TCP);
    native_client client(port);
    ASSERT_TRUE(client.connected());
    // The front thread now waits on a connect that never completes.
    usleep(300 * 1000);
    auto start = std::chrono::steady_clock::now();
    dovev_vpn_sock_proxy_stop_prepare();
    EXPECT_EQ(dovev_vpn_sock_proxy_stop(), 0);
    EXPECT_LT(proxy_env::ms_since(start), kStopWithinMs);
    EXPECT_TRUE(client.closed_by_peer(3000));
    // The stop closed the entry.
    EXPECT_FALSE(native_client(port).connected());
    ASSERT_EQ(dovev_vpn_sock_proxy_start(), 0);
}

TEST_F(PortProxyOverPair, StartAndStopResults) {
    EXPECT_EQ(dovev_vpn_sock_proxy_start(), 25);
    uint16_t port = entry("echo.test", kEchoPort, SOCK_PROXY_TCP);
    // The stop request alone ends the threads; the stop still finishes.
    EXPECT_EQ(dovev_vpn_sock_proxy_stop_prepare(), 0);
    EXPECT_EQ(dovev_vpn_sock_proxy_stop(), 0);
    EXPECT_EQ(dovev_vpn_sock_proxy_stop(), 26);
    EXPECT_FALSE(native_client(port).connected());
    // Entries made while no proxy runs are not served by the next run.
    uint16_t early = entry("echo.test", kWebPort, SOCK_PROXY_TCP);
    ASSERT_EQ(dovev_vpn_sock_proxy_start(), 0);
    EXPECT_FALSE(native_client(early).connected());
}

// With flag 0x4 only this process and its children are served.
class PortProxyOwnPeers : public PortProxyOverPair {
  protected:
    uint32_t flags() override { return VPN_FLAG_PORT_PROXY | VPN_FLAG_LOCAL_PEERS_ONLY; }
};

// socat sending `text` from its own socket, which lives a second longer.
std::vector<std::string> socat_send(const std::string& text, const std::string& to) {
    return {"socat", "-u", "SYSTEM:printf " + text + "; sleep 1", to};
}
// The same, one process further down.
std::vector<std::string> socat_send_from_grandchild(const std::string& text,
                                                    const std::string& to) {
    return {"sh", "-c", "socat -u 'SYSTEM:printf " + text + "; sleep 1' " + to + "; true"};
}

TEST_F(PortProxyOwnPeers, TcpServesThisProcessAndItsChildren) {
    tervox_test::log_capture log;
    uint16_t port = entry("echo.test", kEchoPort, SOCK_PROXY_TCP);
    native_client own(port);
    ASSERT_TRUE(own.send("own"));
    EXPECT_EQ(own.read(3), "own");
    std::string to = "TCP:127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(proxy_env::run_capture(socat_send("child", to), nullptr), 0);
    ASSERT_TRUE(wait_connections(*echo_, 2));
    EXPECT_EQ(proxy_env::run_capture(socat_send_from_grandchild("grandchild", to), nullptr), 0);
    ASSERT_EQ(echo_->received().size(), 2u);
    EXPECT_EQ(echo_->received()[0], "own");
    EXPECT_EQ(echo_->received()[1], "child");
    EXPECT_EQ(
        logged(log, VPN_LOG_ERROR, "handle sock proxy accept: remote peer is not current app!"), 1);
}

TEST_F(PortProxyOwnPeers, UdpTestsTheSendersUdpPort) {
    tervox_test::log_capture log;
    stack_udp_server echo(lwip_test::kAddrA, kUdpEchoPort, 1);
    uint16_t port = entry("echo.test", kUdpEchoPort, SOCK_PROXY_UDP);
    native_udp_client own;
    ASSERT_TRUE(own.send_to(port, "own"));
    std::string got;
    ASSERT_TRUE(own.receive(&got, 5000));
    EXPECT_EQ(got, "r1:own");
    // Bound to loopback, as the port query finds other processes' sockets.
    std::string to = "UDP-SENDTO:127.0.0.1:" + std::to_string(port) + ",bind=127.0.0.1";
    EXPECT_EQ(proxy_env::run_capture(socat_send("child", to), nullptr), 0);
    ASSERT_TRUE(echo.wait_received(2, 10000));
    EXPECT_EQ(proxy_env::run_capture(socat_send_from_grandchild("grandchild", to), nullptr), 0);
    std::vector<std::string> seen;
    for (const auto& d : echo.received())
        seen.push_back(d.bytes);
    EXPECT_EQ(seen, (std::vector<std::string>{"own", "child"}));
    EXPECT_EQ(
        logged(log, VPN_LOG_ERROR, "handle sock proxy udp client: remote peer is not current app!"),
        1);
}

}  // namespace
