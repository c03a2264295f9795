// The forwarder switch: which local forwarders start and stop, in which
// order, and what their results make of event 3.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "vpn_errors.h"
#include "vpn_events.h"
#include "vpn_globals.h"
#include "vpn_session_engine.h"

namespace {

std::vector<std::string> g_calls;
int g_http_start = 0, g_sock_start = 0, g_sso_start = 0, g_l4_start = 0;

int http_start() { g_calls.push_back("http_start"); return g_http_start; }
int http_prepare() { g_calls.push_back("http_stop_prepare"); return 0; }
int http_stop() { g_calls.push_back("http_stop"); return 0; }
int sock_start() { g_calls.push_back("sock_start"); return g_sock_start; }
int sock_prepare() { g_calls.push_back("sock_stop_prepare"); return 0; }
int sock_stop() { g_calls.push_back("sock_stop"); return 0; }
int sso_start() { g_calls.push_back("sso_start"); return g_sso_start; }
int sso_stop() { g_calls.push_back("sso_stop"); return 0; }
int l4_start(l3vpn_data* data, uint32_t* connected, int inline_mode) {
    g_calls.push_back("l4_start");
    EXPECT_EQ(&g_l3vpn_data, data);
    EXPECT_EQ(nullptr, connected);
    EXPECT_EQ(0, inline_mode) << "beside layer 3 it runs in a thread of its own";
    return g_l4_start;
}
int l4_stop(l3vpn_data*) { g_calls.push_back("l4_stop"); return 0; }

class ForwarderSwitch : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = g_vpn_runners;
        g_vpn_runners.http_proxy_start = http_start;
        g_vpn_runners.http_proxy_stop_prepare = http_prepare;
        g_vpn_runners.http_proxy_stop = http_stop;
        g_vpn_runners.sock_proxy_start = sock_start;
        g_vpn_runners.sock_proxy_stop_prepare = sock_prepare;
        g_vpn_runners.sock_proxy_stop = sock_stop;
        g_vpn_runners.sso_thread_start = sso_start;
        g_vpn_runners.sso_thread_stop = sso_stop;
        g_vpn_runners.start_l4vpn = l4_start;
        g_vpn_runners.stop_l4vpn = l4_stop;
        g_calls.clear();
        g_http_start = g_sock_start = g_sso_start = g_l4_start = 0;
    }
    void TearDown() override {
        g_vpn_runners = saved_;
        g_l3vpn_data.sess.flags = 0;
    }
    static void set_flags(uint32_t flags) { g_l3vpn_data.sess.flags = flags; }
    vpn_runner_table saved_;
};

TEST_F(ForwarderSwitch, LayerFourOnlyStartsAndStopsNothing) {
    set_flags(0x10003);
    EXPECT_EQ(0, start_proxy());
    stop_proxy();
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(ForwarderSwitch, StartsInOrderAndHandsOnTheLayerFourResult) {
    set_flags(0x8003);
    g_l4_start = VPN_ERR_RUNNING;
    EXPECT_EQ(VPN_ERR_RUNNING, start_proxy()) << "a layer-4 session already runs";
    EXPECT_EQ((std::vector<std::string>{"http_start", "sock_start", "sso_start", "l4_start"}), g_calls);

    g_calls.clear();
    set_flags(0x8001);
    g_http_start = VPN_ERR_RUNNING;  // already running counts as started
    g_sso_start = VPN_ERR_RUNNING;
    g_l4_start = 0;
    EXPECT_EQ(0, start_proxy());
    EXPECT_EQ((std::vector<std::string>{"http_start", "sso_start", "l4_start"}), g_calls);
}

TEST_F(ForwarderSwitch, AnyOtherForwarderResultIs55) {
    const struct {
        uint32_t flags;
        int* which;
        int result;
        std::vector<std::string> calls;
    } cases[] = {
        {0x1, &g_http_start, 1, {"http_start"}},
        {0x3, &g_sock_start, 28, {"http_start", "sock_start"}},
        {0x8001, &g_sso_start, 26, {"http_start", "sso_start"}},
        {0x2, &g_sock_start, -1, {"sock_start"}},
    };
    for (const auto& c : cases) {
        g_calls.clear();
        g_http_start = g_sock_start = g_sso_start = g_l4_start = 0;
        set_flags(c.flags);
        *c.which = c.result;
        EXPECT_EQ(VPN_ERR_HTTP_PROXY_START, start_proxy()) << c.flags;
        EXPECT_EQ(c.calls, g_calls) << c.flags;
    }
}

TEST_F(ForwarderSwitch, BothProxiesHearTheStopBeforeEitherIsWaitedFor) {
    set_flags(0x8003);
    stop_proxy();
    EXPECT_EQ((std::vector<std::string>{"http_stop_prepare", "sock_stop_prepare", "http_stop",
                                        "sock_stop", "sso_stop", "l4_stop"}),
              g_calls);
    g_calls.clear();
    set_flags(0x2);
    stop_proxy();
    EXPECT_EQ((std::vector<std::string>{"sock_stop_prepare", "sock_stop"}), g_calls);
}

TEST(DispatcherHooks, TheEngineFillsThemBeforeMain) {
    // The dispatcher below the engine reaches the forwarder switch and the
    // stack only through these.
    EXPECT_EQ(g_vpn_event_hooks.start_proxy, &start_proxy);
    EXPECT_EQ(g_vpn_event_hooks.stop_proxy, &stop_proxy);
    EXPECT_EQ(g_vpn_event_hooks.stack_start, &lwip_stack_start);
    EXPECT_EQ(g_vpn_event_hooks.stack_stop, &lwip_stack_stop);
}

int g_app_calls = 0;
int application(int, int, void*, int, void*, int*) {
    ++g_app_calls;
    return 0;
}

TEST(ForwarderStarts, AFailedStartNeverReachesTheApplication) {
    vpn_session* sess = &g_l3vpn_data.sess;
    sess->callback = application;
    // The in-process stack does not run here, so neither proxy can make the
    // stack socket that wakes its backend: both starts fail.
    for (uint32_t flags : {0x2u, 0x3u}) {
        sess->flags = flags;
        g_app_calls = 0;
        EXPECT_EQ(VPN_ERR_HTTP_PROXY_START,
                  vpncallback(sess, VPN_CB_CONNECTED, 0, nullptr, 0, nullptr, nullptr))
            << flags;
        EXPECT_EQ(0, g_app_calls);
        stop_proxy();
    }
    sess->flags = 0x8000;
    EXPECT_EQ(0, vpncallback(sess, VPN_CB_CONNECTED, 0, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(1, g_app_calls) << "without proxy flags the dispatcher starts nothing";
    sess->callback = nullptr;
    sess->flags = 0;
}

}  // namespace
