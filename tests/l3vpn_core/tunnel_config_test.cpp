/*
 * Checks how an l3vpn_config record is released and how the session's record is handed out. A
 * helper fills a record with separately allocated lists and texts, and the free call must release
 * them all and leave zeroes, so that a second free finds nothing. The copy test writes to the
 * record inside g_l3vpn_data directly and clears it at both ends, because that global outlives the
 * test.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include "vpn_globals.h"
#include "vpn_tunnel_config.h"

namespace {

// The memory comes from calloc so that it can be released with free, and so that the slots past a
// list's count are null.
template <typename T>
T* alloc_array(size_t n) {
    return static_cast<T*>(calloc(n, sizeof(T)));
}

char* text(const char* s) { return strdup(s); }

// A record filled the way the configuration readers fill one: every list
// and text its own allocation.
void fill(l3vpn_config* cfg) {
    cfg->virtual_ip = 0x0100000a;
    cfg->include_networks.v4_count = 2;
    cfg->include_networks.v4 = alloc_array<network_v4>(1024);
    cfg->exclude_networks.v6_count = 1;
    cfg->exclude_networks.v6 = alloc_array<network_v6>(1024);
    cfg->dns_servers.v4_count = 1;
    cfg->dns_servers.v4 = alloc_array<uint32_t>(16);
    cfg->dns_servers.v6_count = 2;
    cfg->dns_servers.v6 = alloc_array<char*>(16);
    cfg->dns_servers.v6[0] = text("fd00::1");
    cfg->dns_servers.v6[1] = text("fd00::2");
    cfg->hostmap.v4_count = 1;
    cfg->hostmap.v4 = alloc_array<hostmap_v4*>(32);
    // The entry and its name share one block, with the name behind the struct. sizeof "a.test" is
    // 7, so the terminator has room too.
    cfg->hostmap.v4[0] = static_cast<hostmap_v4*>(malloc(sizeof(hostmap_v4) + sizeof "a.test"));
    strcpy(cfg->hostmap.v4[0]->name, "a.test");
    cfg->hostmap.v6_count = 1;
    cfg->hostmap.v6 = alloc_array<hostmap_v6*>(32);
    cfg->hostmap.v6[0] = static_cast<hostmap_v6*>(malloc(sizeof(hostmap_v6) + sizeof "b.test"));
    strcpy(cfg->hostmap.v6[0]->name, "b.test");
    cfg->search_domains = text("corp.test,lab.test");
    cfg->launch_cmd.count = 1;
    cfg->launch_cmd.cmds = alloc_array<char*>(256);
    cfg->launch_cmd.cmds[0] = text("run");
    // A count of 0 with a list still allocated: freeing has to go by the pointer, since going by
    // the count would leak these 16 slots.
    cfg->disconnect_cmd.count = 0;
    cfg->disconnect_cmd.cmds = alloc_array<char*>(16);
    cfg->inside_proxy = text("proxy.pac");
    cfg->network_detect_servers.v4_count = 1;
    cfg->network_detect_servers.v4 = alloc_array<detect_v4>(1024);
    strcpy(cfg->cur_acsmode, "mode");
}

TEST(TunnelConfig, FreeingReleasesEveryListAndZeroesTheRecord) {
    l3vpn_config cfg{};
    fill(&cfg);
    l3vpn_config_free(&cfg);  // the leak checker sees anything left behind
    l3vpn_config zero{};
    EXPECT_EQ(0, memcmp(&cfg, &zero, sizeof cfg));
    l3vpn_config_free(&cfg);  // an empty record frees nothing twice
    l3vpn_config_free(nullptr);
}

TEST(TunnelConfig, CopyIsTheSessionRecordWhole) {
    l3vpn_config out;
    // The 0xAA pattern makes each byte that the getter fails to write show up in the comparison
    // with the zero record.
    memset(&out, 0xAA, sizeof out);
    memset(&g_l3vpn_data.config, 0, sizeof g_l3vpn_data.config);
    dovev_vpn_get_l3vpn_config(&out);
    l3vpn_config zero{};
    EXPECT_EQ(0, memcmp(&out, &zero, sizeof out)) << "before any exchange the copy is all zero";

    g_l3vpn_data.config.keepalive_interval = 17;
    g_l3vpn_data.config.full_tunnel = 1;
    dovev_vpn_get_l3vpn_config(&out);
    EXPECT_EQ(0, memcmp(&out, &g_l3vpn_data.config, sizeof out));
    dovev_vpn_get_l3vpn_config(nullptr);
    memset(&g_l3vpn_data.config, 0, sizeof g_l3vpn_data.config);
}

}  // namespace
