// The JSON configuration documents over texts in hand: every member's rule,
// defaults and bounds, and the readers of the nested members.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "test_gateway/l3_tunnel.h"
#include "tunnel_fixture.h"
#include "test_gateway/netdev.h"
#include "vpn_globals.h"
#include "vpn_tunnel_config.h"
#include "vpn_tunnel_open.h"

namespace {

using tunnel_test::dotted;
using test_gateway::ipv4_net;
using test_gateway::json_addr;

// Feeds JSON texts held in memory to json_common_from_text and json_network_from_text and compares
// the fields they leave in the global g_l3vpn_data.config. The two document tests run tables of
// rows: each row pairs a text with a check function, and the loop calls SetUp and TearDown by hand
// around it, so that no row sees the values or allocations of the one before. The last test calls
// the readers of nested members directly with null arguments. Expected addresses are compared in
// dotted form, while the texts carry them as numbers.
std::string num(const char* addr) { return std::to_string(json_addr(addr)); }

class JsonConfig : public ::testing::Test {
protected:
    void SetUp() override {
        // Zeroing the whole struct makes every pointer in the config null and every count 0, which
        // the checks for absent members rely on.
        memset(&g_l3vpn_data, 0, sizeof g_l3vpn_data);
        // The session's gateway addresses are fixed here because host-map entries can resolve to
        // them: an IPv4 entry without an address and an IPv6 entry of "::" take these values.
        g_l3vpn_data.sess.server_addr.sin_addr.s_addr = ipv4_net("192.0.2.1");
        inet_pton(AF_INET6, "2001:db8::1", &g_l3vpn_data.sess.server_addr6.sin6_addr);
    }
    // The tables call this at the end of each row and gtest calls it once more after the test, so
    // l3vpn_config_free has to accept a config that it has already released.
    void TearDown() override { l3vpn_config_free(&g_l3vpn_data.config); }
    l3vpn_data* data() { return &g_l3vpn_data; }
    const l3vpn_config& cfg() { return g_l3vpn_data.config; }
};

TEST_F(JsonConfig, CommonDocument) {
    struct common_case {
        const char* name;
        std::string text;
        int expected;
        std::function<void(const l3vpn_config&)> check;
    } cases[] = {
        {"a missing netpool flag", R"({"keepalive_interval":5})", 40,
         [](const l3vpn_config& c) {
             // The document is refused before any other member is stored: the text carries an
             // interval of 5, yet the 99 put there by the loop survives.
             EXPECT_EQ(c.netpool_flag, 0u);
             EXPECT_EQ(c.keepalive_interval, 99u);
         }},
        {"layer 3 on, the rest absent", R"({"netpool_flag":256})", 0,
         [](const l3vpn_config& c) {
             EXPECT_EQ(c.netpool_flag, 256u);
             EXPECT_EQ(c.keepalive_interval, 99u);  // kept: set only when present
             // Absent members do not get values of their own here; these are the zeros that SetUp
             // left.
             EXPECT_EQ(c.allow_speed_tunnel, 0);
             EXPECT_EQ(c.hostmap.v4, nullptr);
         }},
        {"members of the wrong type count as absent",
         R"({"netpool_flag":256,"keepalive_interval":"7","cur_acsmode":3,"launch_cmd":"x"})", 0,
         [](const l3vpn_config& c) {
             // Each member has the wrong JSON type: a text for a number, a number for a text, and
             // a text for a list. None is converted, so "7" does not become 7, and the document
             // still succeeds.
             EXPECT_EQ(c.keepalive_interval, 99u);
             EXPECT_STREQ(c.cur_acsmode, "");
             EXPECT_EQ(c.launch_cmd.cmds, nullptr);
         }},
        {"texts are cut to their fields",
         R"({"netpool_flag":256,"cur_acsmode":")" + std::string(300, 'm') + R"(","redirect_url":")" +
             std::string(2000, 'u') + R"("})",
         0,
         [](const l3vpn_config& c) {
             // 300 characters are cut to 259 and 2,000 to 1,023, which leaves room for the
             // terminator in fields of 260 and 1,024 bytes.
             EXPECT_EQ(strlen(c.cur_acsmode), 259u);
             EXPECT_EQ(strlen(c.redirect_url), 1023u);
         }},
        {"host map of both families",
         R"({"netpool_flag":256,"hostmap":{"ipv4":[{"hostname":"a","ip":)" + num("10.1.1.1") +
             R"(},{"hostname":"self"},{"ip":5}],"ipv6":[{"hostname":"v6","ip":"::"},{"hostname":"w","ip":"fd00::5"}]}})",
         0,
         [](const l3vpn_config& c) {
             // Three IPv4 entries are sent and two kept. The one without a host name is dropped,
             // and "self", which has no address, gets the session's 192.0.2.1. Among the IPv6
             // entries "::" is replaced in the same way.
             ASSERT_EQ(c.hostmap.v4_count, 2u);
             EXPECT_EQ(dotted(c.hostmap.v4[0]->ip), "10.1.1.1");
             EXPECT_EQ(dotted(c.hostmap.v4[1]->ip), "192.0.2.1");
             ASSERT_EQ(c.hostmap.v6_count, 2u);
             EXPECT_STREQ(c.hostmap.v6[0]->ip, "2001:db8::1");
             EXPECT_STREQ(c.hostmap.v6[1]->name, "w");
         }},
        {"300 launch commands keep 256",
         [] {
             std::string t = R"({"netpool_flag":256,"launch_cmd":[)";
             // The first item gets no comma in front, so the list reads "c0","c1" and so on up to
             // "c299".
             for (int i = 0; i < 300; ++i) t += (i ? ",\"c" : "\"c") + std::to_string(i) + "\"";
             return t + R"(],"disconnect_cmd":["bye"]})";
         }(),
         0,
         [](const l3vpn_config& c) {
             // The first 256 are kept, c0 to c255. The cut does not stop the parse, as the
             // disconnect command behind the list is still read.
             EXPECT_EQ(c.launch_cmd.count, 256u);
             EXPECT_STREQ(c.launch_cmd.cmds[255], "c255");
             ASSERT_EQ(c.disconnect_cmd.count, 1u);
         }},
    };
    for (const auto& c : cases) {
        // SetUp comes before the marker in the next line, as its memset would wipe it. The 99 then
        // tells a member that was left alone from one that was set to 0.
        SetUp();
        data()->config.keepalive_interval = 99;
        EXPECT_EQ(json_common_from_text(data(), c.text), c.expected) << c.name;
        // The check functions do not know their row, so the trace adds its name to their failures.
        // An ASSERT inside a check returns from that function alone, and TearDown below still
        // runs.
        SCOPED_TRACE(c.name);
        c.check(cfg());
        TearDown();
    }
}

TEST_F(JsonConfig, NetworkDocument) {
    struct network_case {
        const char* name;
        std::string text;
        uint32_t ipsec;
        std::function<void(const l3vpn_config&)> check;
    } cases[] = {
        {"address, mask and gateway",
         R"({"client_ipv4":50462986,"client_ipv4_mask":16777215,"resource_group_flag":2})", 0,
         [](const l3vpn_config& c) {
             EXPECT_EQ(dotted(c.virtual_ip), "10.1.2.3");
             EXPECT_EQ(dotted(c.netmask), "255.255.255.0");
             EXPECT_EQ(dotted(c.gateway), "10.1.2.1");
             EXPECT_EQ(c.full_tunnel, 0);
         }},
        {"a mask of 0 is a host route", R"({"client_ipv4":50462986,"client_ipv4_mask":0})", 0,
         [](const l3vpn_config& c) { EXPECT_EQ(dotted(c.netmask), "255.255.255.255"); }},
        {"addresses as negative numbers", R"({"client_ipv4":-939392758,"resource_group_flag":1})", 0,
         [](const l3vpn_config& c) {
             // A last octet above 127 sets the top bit, so a signed writer sends a negative
             // number. -939392758 has the same 32 bits as 3355574538, which is 0xC802010A, or
             // 10.1.2.200.
             EXPECT_EQ(dotted(c.virtual_ip), "10.1.2.200");
             EXPECT_EQ(c.full_tunnel, 1);
         }},
        {"IPv6 address and gateway",
         R"({"client_ipv6":"2001:db8:1:2::5","client_ipv6_mask":"ffff:ffff:ffff:ffff::"})", 0,
         [](const l3vpn_config& c) {
             EXPECT_STREQ(c.client_ipv6, "2001:db8:1:2::5");
             // The gateway is derived as for IPv4: the mask keeps the first 64 bits, and the host
             // part becomes 1.
             EXPECT_STREQ(c.ipv6_gateway, "2001:db8:1:2::1");
         }},
        {"search domains are joined", R"({"search_domains":["x","y"]})", 0,
         [](const l3vpn_config& c) { EXPECT_STREQ(c.search_domains, "x,y"); }},
        {"an empty search list is an empty text", R"({"search_domains":[]})", 0,
         [](const l3vpn_config& c) { EXPECT_STREQ(c.search_domains, ""); }},
        {"DNS items add up to 16 per family",
         [] {
             std::string t = R"({"dns_servers":[{"ipv4":[)";
             for (int i = 0; i < 10; ++i) t += (i ? "," : "") + num("10.0.0.1");
             t += R"(],"ipv6":["fd00::53"]},{"ipv4":[)";
             for (int i = 0; i < 10; ++i) t += (i ? "," : "") + num("10.0.0.2");
             return t + R"(],"ipv6":["fd00::54"]}]})";
         }(),
         0,
         [](const l3vpn_config& c) {
             // The limit counts across items: ten servers come from the first item and six of the
             // ten from the second. Index 9 is the last of the first item and index 10 the first
             // of the second. The IPv6 list has its own count, so fd00::54 is still added.
             EXPECT_EQ(c.dns_servers.v4_count, 16u);
             EXPECT_EQ(dotted(c.dns_servers.v4[9]), "10.0.0.1");
             EXPECT_EQ(dotted(c.dns_servers.v4[10]), "10.0.0.2");
             ASSERT_EQ(c.dns_servers.v6_count, 2u);
             EXPECT_STREQ(c.dns_servers.v6[1], "fd00::54");
         }},
        {"no DNS servers leaves an empty array of 16", "{}", 0,
         [](const l3vpn_config& c) {
             // The array exists even with no servers, so the count and not the pointer tells
             // whether there are some.
             EXPECT_EQ(c.dns_servers.v4_count, 0u);
             EXPECT_NE(c.dns_servers.v4, nullptr);
         }},
        {"proxy script", R"({"proxy_script":{"type":2,"path":"/corp.pac"}})", 0,
         [](const l3vpn_config& c) {
             EXPECT_EQ(c.inside_proxy_type, 2u);
             EXPECT_STREQ(c.inside_proxy, "/corp.pac");
         }},
        {"a proxy script without a path changes nothing", R"({"proxy_script":{"type":2}})", 0,
         [](const l3vpn_config& c) {
             // The type is not stored without its path, so the two fields cannot disagree.
             EXPECT_EQ(c.inside_proxy_type, 0u);
             EXPECT_EQ(c.inside_proxy, nullptr);
         }},
        {"detection servers keep their positions",
         R"({"network_detect_servers":{"ipv4":[{"ip":)" + num("10.0.0.1") +
             R"(,"port":80},{"ip":5},{"ip":)" + num("10.0.0.3") +
             R"(,"port":443}],"ipv6":[{"ip":"fd00::1","port":53}]}})",
         0,
         [](const l3vpn_config& c) {
             // The middle entry has no port, so its slot stays zero but is still counted. The
             // third server therefore keeps index 2 and does not move up to 1.
             ASSERT_EQ(c.network_detect_servers.v4_count, 3u);
             EXPECT_EQ(c.network_detect_servers.v4[0].port, 80);
             EXPECT_EQ(c.network_detect_servers.v4[1].ip, 0u);
             EXPECT_EQ(dotted(c.network_detect_servers.v4[2].ip), "10.0.0.3");
             ASSERT_EQ(c.network_detect_servers.v6_count, 1u);
             EXPECT_STREQ(c.network_detect_servers.v6[0].ip, "fd00::1");
         }},
        {"IPsec without rekey members takes the defaults",
         R"({"IPSec":{"remote_addrs":"192.0.2.1","IKE_secret":"s3cret","charon-udp-port":500}})", 1,
         [](const l3vpn_config& c) {
             EXPECT_STREQ(c.ipsec.remote_addrs, "192.0.2.1");
             EXPECT_STREQ(c.ipsec.ike_secret, "s3cret");
             EXPECT_EQ(c.ipsec.charon_udp_port, 500u);
             // The rekey times are kept as texts, so the defaults are compared as strings, while
             // the port is a number.
             EXPECT_STREQ(c.ipsec.ike_rekey_time, "86400");
             EXPECT_STREQ(c.ipsec.child_rekey_time, "36000");
         }},
        {"IPsec is read only when asked for", R"({"IPSec":{"remote_addrs":"192.0.2.1"}})", 0,
         [](const l3vpn_config& c) { EXPECT_STREQ(c.ipsec.remote_addrs, ""); }},
    };
    for (const auto& c : cases) {
        SetUp();
        // This has to follow SetUp, which clears the flag. The parser looks at it to decide
        // whether the IPSec member is read at all.
        data()->ipsec_enable = c.ipsec;
        EXPECT_EQ(json_network_from_text(data(), c.text), 0) << c.name;
        SCOPED_TRACE(c.name);
        c.check(cfg());
        TearDown();
    }
    // A text cut off in the middle is not valid JSON and gives 40, the code that the common
    // document gives for a missing netpool flag.
    EXPECT_EQ(json_network_from_text(data(), "{\"client_ipv4\":"), 40);
}

TEST_F(JsonConfig, ReadersRefuseNullArguments) {
    EXPECT_EQ(parse_xq_hostmap(nullptr, nullptr), 42);
    // Here the session data is valid and the JSON node alone is null, so one null argument is
    // enough for the refusal.
    EXPECT_EQ(parse_xq_launch_command(data(), nullptr, 1), 42);
    EXPECT_EQ(parse_xq_inside_proxy(nullptr, nullptr), 42);
    EXPECT_EQ(parse_xq_dns(nullptr, nullptr), 42);
    EXPECT_EQ(parse_xq_search_domain(nullptr, nullptr), 42);
    EXPECT_EQ(parse_xq_network_detect(nullptr, nullptr), 42);
    EXPECT_EQ(parse_xq_ipsec(nullptr, nullptr), 42);
    EXPECT_EQ(parse_xq_network(nullptr, nullptr, 1), 42);
}

}  // namespace
