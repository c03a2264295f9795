// The dispatcher's own reactions to a session's events go through the hooks
// the engine fills: which hook each event calls, and what the dispatcher does
// while they are empty.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vpn_events.h"
#include "vpn_types.h"

namespace {

std::vector<std::string> g_calls;
int g_start_answer = 0;
l3vpn_config* g_stack_config = nullptr;
int g_app_answer = 0;

int start_hook() {
    g_calls.push_back("start_proxy");
    return g_start_answer;
}
void stop_hook() { g_calls.push_back("stop_proxy"); }
int stack_start_hook(l3vpn_config* cfg) {
    g_calls.push_back("stack_start");
    g_stack_config = cfg;
    return 0;
}
int stack_stop_hook() {
    g_calls.push_back("stack_stop");
    return 0;
}
int application(int code, int, void*, int, void*, int*) {
    g_calls.push_back("application " + std::to_string(code));
    return g_app_answer;
}

class EventHooks : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = g_vpn_event_hooks;
        g_calls.clear();
        g_start_answer = 0;
        g_stack_config = nullptr;
        g_app_answer = 0;
        sess_ = new vpn_session();
        sess_->callback = application;
    }
    void TearDown() override {
        g_vpn_event_hooks = saved_;
        delete sess_;
    }
    static void fill() {
        g_vpn_event_hooks = {start_hook, stop_hook, stack_start_hook, stack_stop_hook};
    }
    vpn_event_hooks saved_;
    vpn_session* sess_ = nullptr;
};

TEST_F(EventHooks, EachEventCallsItsHooksBeforeTheApplicationHearsIt) {
    const struct {
        const char* name;
        uint32_t flags;
        int code;
        int start_answer;
        std::vector<std::string> hooks;
        bool application_hears;
    } cases[] = {
        {"failed connect", VPN_FLAG_HTTP_PROXY, VPN_CB_CONN_FAILED, 0,
         {"stop_proxy", "stack_stop"}, true},
        {"disconnected", VPN_FLAG_PORT_PROXY, VPN_CB_DISCONNECTED, 0,
         {"stop_proxy", "stack_stop"}, true},
        {"connected", VPN_FLAG_HTTP_PROXY | VPN_FLAG_PORT_PROXY, VPN_CB_CONNECTED, 0,
         {"start_proxy"}, true},
        {"connected, a proxy failed", VPN_FLAG_HTTP_PROXY, VPN_CB_CONNECTED, 55,
         {"start_proxy"}, false},
        {"configuration request", VPN_FLAG_PORT_PROXY, VPN_CB_CONFIG_REQUEST, 0,
         {"stack_start"}, true},
        {"reconnecting", VPN_FLAG_HTTP_PROXY, VPN_CB_RECONNECTING, 0, {"stack_stop"}, true},
        {"disconnecting", VPN_FLAG_HTTP_PROXY, VPN_CB_DISCONNECTING, 0, {}, true},
        {"login", VPN_FLAG_HTTP_PROXY, VPN_CB_LOGIN, 0, {}, true},
        {"connected without proxies", VPN_FLAG_L4_BESIDE_L3, VPN_CB_CONNECTED, 55, {}, true},
        {"disconnected without proxies", 0, VPN_CB_DISCONNECTED, 0, {}, true},
    };
    fill();
    l3vpn_config cfg{};
    for (const auto& c : cases) {
        g_calls.clear();
        g_stack_config = nullptr;
        g_start_answer = c.start_answer;
        g_app_answer = 7;
        sess_->flags = c.flags;
        std::vector<std::string> want = c.hooks;
        if (c.application_hears) want.push_back("application " + std::to_string(c.code));
        EXPECT_EQ(vpncallback(sess_, c.code, 0, &cfg, sizeof cfg, nullptr, nullptr),
                  c.application_hears ? 7 : c.start_answer)
            << c.name;
        EXPECT_EQ(g_calls, want) << c.name;
        EXPECT_EQ(g_stack_config, c.code == VPN_CB_CONFIG_REQUEST ? &cfg : nullptr) << c.name;
    }
}

TEST_F(EventHooks, EmptyHooksLetEveryEventThrough) {
    g_vpn_event_hooks = vpn_event_hooks{};
    sess_->flags = VPN_FLAG_HTTP_PROXY | VPN_FLAG_PORT_PROXY;
    g_app_answer = 9;
    for (int code : {VPN_CB_CONN_FAILED, VPN_CB_DISCONNECTED, VPN_CB_CONNECTED,
                     VPN_CB_CONFIG_REQUEST, VPN_CB_RECONNECTING}) {
        g_calls.clear();
        EXPECT_EQ(vpncallback(sess_, code, 0, nullptr, 0, nullptr, nullptr), 9) << code;
        EXPECT_EQ(g_calls, std::vector<std::string>{"application " + std::to_string(code)})
            << code;
    }
}

}  // namespace
