// What the plain opener asks of the layer-3 tunnel, against a UDP socket of
// the test that answers the open request: the keepalive after an open, the
// switch back to TLS after five refused tries, neither when the run ends, and
// nothing at all while no tunnel has filled the hooks.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "test_util.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_speed_tunnel.h"
#include "vpn_udp_tunnel.h"

namespace {

std::atomic<int> g_keepalives{0};
std::atomic<int> g_switches{0};
std::atomic<l3vpn_data*> g_hooked_with{nullptr};

int record_keepalive(l3vpn_data* data) {
    g_hooked_with = data;
    return ++g_keepalives;
}

int record_switch(l3vpn_data* data) {
    g_hooked_with = data;
    return ++g_switches;
}

// Answers every open request on its socket with `answer` until it stops.
class open_answerer {
  public:
    explicit open_answerer(std::string answer) : answer_(std::move(answer)) {
        sock_ = tervox_test::bound_loopback_udp(&port_);
        worker_ = std::thread([this] { run(); });
    }
    ~open_answerer() {
        stop_ = true;
        worker_.join();
        if (sock_ >= 0)
            close(sock_);
    }
    uint16_t port() const { return port_; }
    int requests() const { return requests_; }

  private:
    void run() {
        while (!stop_ && sock_ >= 0) {
            pollfd p{sock_, POLLIN, 0};
            if (poll(&p, 1, 20) != 1)
                continue;
            char buf[1500];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n =
                recvfrom(sock_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0)
                continue;
            ++requests_;
            sendto(sock_, answer_.data(), answer_.size(), 0, reinterpret_cast<sockaddr*>(&from),
                   len);
        }
    }

    std::string answer_;
    int sock_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> requests_{0};
    std::atomic<bool> stop_{false};
    std::thread worker_;
};

class OpenerHooks : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = g_speed_tunnel_hooks;
        memset(&g_l3vpn_data, 0, sizeof g_l3vpn_data);
        g_l3vpn_data.udp.udp_sock = -1;
        g_l3vpn_data.sess.server_addr.sin_family = AF_INET;
        g_l3vpn_data.sess.server_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        snprintf(g_l3vpn_data.sess.clientid, sizeof g_l3vpn_data.sess.clientid, "%s",
                 "0123456789abcdef0123456789abcdef0123");
        g_keepalives = 0;
        g_switches = 0;
        g_hooked_with = nullptr;
    }
    void TearDown() override {
        stop_udp_open_thread();
        udp_destroy(&g_l3vpn_data);
        g_speed_tunnel_hooks = saved_;
    }
    // One plain opener against `gateway`, to its end. An opener that has
    // already ended (at once, when the run ends) has cleared its handle, and
    // the stop finds nothing to join.
    static void open_against(const open_answerer& gateway) {
        g_l3vpn_data.udp.udp_port = gateway.port();
        start_udp_open_thread(0);
        int rc = stop_udp_open_thread();
        ASSERT_TRUE(rc == 0 || rc == VPN_ERR_NOT_RUNNING) << rc;
    }

    speed_tunnel_hooks saved_{};
};

TEST_F(OpenerHooks, TheOpenerSendsTheKeepaliveOrTheSwitchThroughTheTunnelsHooks) {
    const struct {
        const char* name;
        const char* answer;
        bool run_ends;
        int requests;
        int keepalives;
        int switches;
    } cases[] = {
        {"the gateway opens", "200 OK", false, 1, 1, 0},
        {"five refusals", "500 NO", false, 5, 0, 1},
        {"a run that ends has no TLS to switch on", "500 NO", true, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_speed_tunnel_hooks = {record_keepalive, record_switch};
        g_keepalives = 0;
        g_switches = 0;
        g_hooked_with = nullptr;
        g_l3vpn_data.sess.manually_stop = c.run_ends ? 1 : 0;
        {
            open_answerer gateway(c.answer);
            open_against(gateway);
            EXPECT_EQ(gateway.requests(), c.requests);
        }
        EXPECT_EQ(g_keepalives, c.keepalives);
        EXPECT_EQ(g_switches, c.switches);
        if (c.keepalives + c.switches > 0) {
            EXPECT_EQ(g_hooked_with, &g_l3vpn_data);
        }
        udp_destroy(&g_l3vpn_data);
    }
}

TEST_F(OpenerHooks, WithoutATunnelNothingIsCalledAndTheOpenerStillEnds) {
    g_speed_tunnel_hooks = {nullptr, nullptr};
    for (const char* answer : {"200 OK", "500 NO"}) {
        SCOPED_TRACE(answer);
        open_answerer gateway(answer);
        open_against(gateway);
        EXPECT_GE(gateway.requests(), 1);
        udp_destroy(&g_l3vpn_data);
    }
    EXPECT_EQ(g_keepalives, 0);
    EXPECT_EQ(g_switches, 0);
}

}  // namespace
