// The process-wide proxy setting.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "log_capture.h"
#include "vpn_proxy.h"

namespace {

uint32_t ipv4(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// The setting lasts the process: each test leaves none behind.
class ProxySetting : public ::testing::Test {
protected:
    void TearDown() override {
        dovev_vpn_set_proxy(PROXY_TYPE_NONE, nullptr, 0, nullptr, nullptr, nullptr);
    }
};

TEST_F(ProxySetting, SetGetAndClear) {
    tervox_test::log_capture log;
    EXPECT_EQ(dovev_vpn_get_proxy(nullptr, nullptr), PROXY_TYPE_NONE);

    ASSERT_EQ(dovev_vpn_set_proxy(PROXY_TYPE_HTTP, "127.0.0.1", 3128, "u", "p", "d"), 0);
    uint32_t addr = 0;
    uint16_t port = 0;
    EXPECT_EQ(dovev_vpn_get_proxy(&addr, &port), PROXY_TYPE_HTTP);
    EXPECT_EQ(addr, ipv4("127.0.0.1"));
    EXPECT_EQ(port, 3128);
    EXPECT_EQ(dovev_vpn_get_proxy(nullptr, nullptr), PROXY_TYPE_HTTP);
    EXPECT_TRUE(log.has(VPN_LOG_INFO, "resolved proxy host 127.0.0.1/127.0.0.1\n"));
    EXPECT_TRUE(log.has(VPN_LOG_INFO, "set outside proxy to 127.0.0.1:3128\n"));

    // A name resolves, for IPv4.
    ASSERT_EQ(dovev_vpn_set_proxy(PROXY_TYPE_HTTP, "localhost", 8080, nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(dovev_vpn_get_proxy(&addr, &port), PROXY_TYPE_HTTP);
    EXPECT_EQ(addr, ipv4("127.0.0.1"));

    struct clear_case {
        const char* name;
        const char* host;
        uint16_t port;
        uint32_t type;
    };
    const clear_case clears[] = {
        {"type 0", "127.0.0.1", 3128, PROXY_TYPE_NONE},
        {"no host", nullptr, 3128, PROXY_TYPE_HTTP},
        {"empty host", "", 3128, PROXY_TYPE_HTTP},
        {"port 0", "127.0.0.1", 0, PROXY_TYPE_HTTP},
    };
    for (const auto& c : clears) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(dovev_vpn_set_proxy(PROXY_TYPE_HTTP, "127.0.0.1", 3128, "u", "p", "d"), 0);
        log.clear();
        EXPECT_EQ(dovev_vpn_set_proxy(c.type, c.host, c.port, "u", "p", "d"), 0);
        EXPECT_EQ(dovev_vpn_get_proxy(nullptr, nullptr), PROXY_TYPE_NONE);
        EXPECT_TRUE(log.has(VPN_LOG_INFO, "sset outside proxy to empty\n"));
    }
}

TEST_F(ProxySetting, OtherTypesAreStoredButNotUsed) {
    EXPECT_EQ(dovev_vpn_set_proxy(2, "127.0.0.1", 1080, nullptr, nullptr, nullptr), 1);
    uint32_t addr = 7;
    uint16_t port = 7;
    EXPECT_EQ(dovev_vpn_get_proxy(&addr, &port), 2);
    EXPECT_EQ(addr, 7u) << "only type 1 reports an address";
    EXPECT_EQ(port, 7u);
}

TEST_F(ProxySetting, UnresolvableHostIsKeptAsZero) {
    tervox_test::log_capture log;
    EXPECT_EQ(dovev_vpn_set_proxy(PROXY_TYPE_HTTP, "no-such-host.invalid", 3128, nullptr, nullptr,
                                  nullptr),
              0);
    uint32_t addr = 7;
    uint16_t port = 0;
    EXPECT_EQ(dovev_vpn_get_proxy(&addr, &port), PROXY_TYPE_HTTP);
    EXPECT_EQ(addr, 0u);
    EXPECT_EQ(port, 3128);
    EXPECT_TRUE(log.has(VPN_LOG_INFO, "resolved proxy host no-such-host.invalid/0.0.0.0\n"));
}

}  // namespace
