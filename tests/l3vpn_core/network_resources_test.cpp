// The network resource lists of the JSON configuration and the IPv4 and IPv6
// mask and address texts.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <string>

#include "dovev_vpn.h"
#include "test_gateway/l3_tunnel.h"
#include "tunnel_fixture.h"
#include "test_gateway/netdev.h"
#include "vpn_globals.h"
#include "vpn_tunnel_config.h"
#include "vpn_tunnel_open.h"

namespace {

using tunnel_test::dotted;
using test_gateway::json_addr;

// Makes one IPv4 item with address and mask written as JSON numbers. `extra` is spliced in just
// before the closing brace, so it has to begin with its own comma.
std::string v4_item(const char* ip, const char* mask, const std::string& extra = "") {
    return R"({"resource_type":1,"ip":)" + std::to_string(json_addr(ip)) + R"(,"mask":)" +
           std::to_string(json_addr(mask)) + extra + "}";
}

// The tests share the global g_l3vpn_data. SetUp zeroes it and TearDown frees the lists parsed
// into it; without that free, the next memset would drop the pointers and leak them.
class NetworkResources : public ::testing::Test {
protected:
    void SetUp() override { memset(&g_l3vpn_data, 0, sizeof g_l3vpn_data); }
    void TearDown() override { l3vpn_config_free(&g_l3vpn_data.config); }
    // Parses one configuration text; is_include says which of the two lists is filled. The JSON
    // document is deleted before the test looks at cfg(), so the lists must own copies of their
    // strings. A failed ASSERT leaves only this helper, not the calling test.
    void parse(const std::string& text, int is_include) {
        cJSON* doc = cJSON_Parse(text.c_str());
        ASSERT_NE(doc, nullptr) << text;
        EXPECT_EQ(parse_xq_network(&g_l3vpn_data, doc, is_include), 0);
        cJSON_Delete(doc);
    }
    const l3vpn_config& cfg() { return g_l3vpn_data.config; }
};

TEST_F(NetworkResources, Ipv4Items) {
    parse(R"({"include_network_resource":{"ipv4":[)" + v4_item("10.1.2.3", "255.255.255.0") + "," +
              v4_item("10.1.2.9", "255.255.255.0") + "," +
              v4_item("10.1.2.9", "255.255.255.0", R"(,"domain":"a.corp")") + "," +
              v4_item("10.7.0.0", "255.255.0.0", R"(,"Sandbox":1)") + "," +
              R"({"resource_type":3,"ip":1,"mask":1},{"resource_type":0,"ip":5},)" +
              v4_item("10.8.0.0", "255.255.0.0", R"(,"wg_name":"wg0")") + "]}}",
          1);
    const network_list& l = cfg().include_networks;
    // The duplicate network (same net, mask, domain) is stored once; another
    // domain makes it another entry; sandbox, other types and incomplete
    // items are not stored.
    ASSERT_EQ(l.v4_count, 3u);
    EXPECT_EQ(dotted(l.v4[0].net), "10.1.2.0");
    EXPECT_EQ(dotted(l.v4[0].mask), "255.255.255.0");
    EXPECT_STREQ(l.v4[1].domain, "a.corp");
    EXPECT_EQ(dotted(l.v4[2].net), "10.8.0.0");
    EXPECT_EQ(cfg().full_tunnel, 0);
}

TEST_F(NetworkResources, FullTunnelComesOnlyFromTheIncludeList) {
    parse(R"({"exclude_network_resource":{"ipv4":[)" + v4_item("0.0.0.0", "0.0.0.0") + "]}}", 0);
    EXPECT_EQ(cfg().full_tunnel, 0);
    EXPECT_EQ(cfg().exclude_networks.v4_count, 1u);
    parse(R"({"include_network_resource":{"ipv4":[)" + v4_item("0.0.0.0", "0.0.0.0") + "]}}", 1);
    EXPECT_EQ(cfg().full_tunnel, 1);
    // A missing object empties the list an earlier exchange filled.
    parse("{}", 0);
    EXPECT_EQ(cfg().exclude_networks.v4_count, 0u);
    // The pointer is reset together with the count, so nothing can reach or free the old array
    // again.
    EXPECT_EQ(cfg().exclude_networks.v4, nullptr);
}

TEST_F(NetworkResources, Ipv6Items) {
    // The first two addresses are equal in the 32 bits the mask covers, so they make one entry.
    // The third address does not parse and is stored as net "::", and the include list then counts
    // as a full tunnel.
    parse(R"({"include_network_resource":{"ipv6":[)"
          R"({"resource_type":1,"ip":"2001:db8::77","mask":"ffff:ffff::"},)"
          R"({"resource_type":1,"ip":"2001:db8::","mask":"ffff:ffff::"},)"
          R"({"resource_type":0,"ip":"not an address","mask":"ffff::"}]}})",
          1);
    const network_list& l = cfg().include_networks;
    ASSERT_EQ(l.v6_count, 2u);
    EXPECT_STREQ(l.v6[0].net, "2001:db8::");
    EXPECT_STREQ(l.v6[0].mask, "ffff:ffff::");
    EXPECT_STREQ(l.v6[1].net, "::");
    EXPECT_EQ(cfg().full_tunnel, 1);
}

TEST_F(NetworkResources, AtMost1024PerFamily) {
    std::string items;
    for (int i = 0; i < 1100; ++i) {
        // Each i gives a different number, as 1099 << 16 is far from wrapping 32 bits. With a full
        // mask no address bits are cleared, so no item is lost as a duplicate and only the limit
        // can shorten the list.
        uint32_t ip = json_addr("10.0.0.0") + (static_cast<uint32_t>(i) << 16);
        items += (i ? "," : "") + std::string(R"({"resource_type":1,"ip":)") + std::to_string(ip) +
                 R"(,"mask":)" + std::to_string(json_addr("255.255.255.255")) + "}";
    }
    parse(R"({"include_network_resource":{"ipv4":[)" + items + "]}}", 1);
    // The 76 items over the limit are dropped quietly: parse() still expects a return of 0.
    EXPECT_EQ(cfg().include_networks.v4_count, 1024u);
}

TEST(Ipv6Texts, PrefixFromMask) {
    // The prefix is the count of leading one bits: ffff:fffe:: gives 16 + 15 = 31 and c000:: gives
    // 2. Upper-case digits are not read as a mask and give 0, the same as "::".
    struct prefix_case {
        const char* mask;
        int prefix;
    } cases[] = {{"ffff:ffff:ffff:ff00::", 56}, {"FFFF::", 0}, {"::", 0}, {"ffff:fffe::", 31},
                 {"c000::", 2}, {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128}};
    for (const auto& c : cases) EXPECT_EQ(dovev_vpn_get_ipv6_prefix(c.mask), c.prefix) << c.mask;
    // A null mask gives -1, which no real prefix can be.
    EXPECT_EQ(dovev_vpn_get_ipv6_prefix(nullptr), -1);
}

TEST(Ipv6Texts, MaskFromPrefix) {
    // Whole groups come first, then a partial one: 60 is three groups of 16 and 12 bits, fff0. The
    // step from 112 to 113 matters because the last group is then no longer zero and the text
    // cannot end in "::".
    struct mask_case {
        int prefix;
        const char* mask;
    } cases[] = {
        {0, "::"},
        {2, "c000::"},
        {16, "ffff::"},
        {60, "ffff:ffff:ffff:fff0::"},
        {64, "ffff:ffff:ffff:ffff::"},
        {112, "ffff:ffff:ffff:ffff:ffff:ffff:ffff::"},
        {113, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:8000"},
        {126, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffc"},
        {128, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for (const auto& c : cases) {
        char out[136] = "unchanged";
        dovev_vpn_convert_prefix_to_mask(c.prefix, out);
        EXPECT_STREQ(out, c.mask) << c.prefix;
        // Every mask made parses and gives its prefix back.
        in6_addr a{};
        EXPECT_EQ(inet_pton(AF_INET6, out, &a), 1) << out;
        EXPECT_EQ(dovev_vpn_get_ipv6_prefix(out), c.prefix) << out;
    }
    // Outside 0 to 128 the buffer is left as it was, so a caller has to check the range or fill
    // the buffer beforehand.
    for (int bad : {-1, 129}) {
        char out[136] = "unchanged";
        dovev_vpn_convert_prefix_to_mask(bad, out);
        EXPECT_STREQ(out, "unchanged");
    }
}

TEST(Ipv6Texts, NetworkAndGateway) {
    char net[136];
    char gw[136];
    // The mask keeps the first 64 bits, which drops the 5; the gateway is that network with 1 as
    // its last group.
    dovev_vpn_get_ipv6_net("2001:db8:1:2::5", "ffff:ffff:ffff:ffff::", net, gw);
    EXPECT_STREQ(net, "2001:db8:1:2::");
    EXPECT_STREQ(gw, "2001:db8:1:2::1");
    // The gateway pointer may be null when only the network is wanted. A bad address overwrites
    // the earlier result with "::".
    dovev_vpn_get_ipv6_net("junk", "ffff::", net, nullptr);
    EXPECT_STREQ(net, "::");
}

TEST(Ipv4Masks, PrefixLength) {
    struct len_case {
        const char* mask;
        int len;
    } cases[] = {{"255.255.255.0", 24}, {"255.255.0.255", 0}, {"255.255.255.255", 32},
                 {"0.0.0.0", 0},       {"128.0.0.0", 1},     {"255.254.0.0", 15}};
    for (const auto& c : cases) EXPECT_EQ(mask2len(ntohl(test_gateway::ipv4_net(c.mask))), c.len) << c.mask;
}

}  // namespace
