// Freeing and copying the tunnel configuration record.
#include "vpn_tunnel_config.h"

#include <stdlib.h>
#include <string.h>

#include "vpn_globals.h"

namespace {

// Releases the heap memory behind a tunnel configuration record and hands out copies of the live
// one. l3vpn_config_free ends by zeroing the record, so freeing it twice is harmless. The copy
// from dovev_vpn_get_l3vpn_config is shallow: its pointers still belong to g_l3vpn_data.config, so
// it must not be passed to l3vpn_config_free.
void free_networks(network_list* list) {
    free(list->v4);
    free(list->v6);
}

void free_dns(dns_list* list) {
    free(list->v4);
    // Each v6 server is its own allocation, released before the array that points to it; v4 is one
    // block.
    if (list->v6 != nullptr)
        for (uint32_t i = 0; i < list->v6_count; ++i)
            free(list->v6[i]);
    free(list->v6);
}

template <typename Entry>
void free_entries(Entry** entries, uint32_t count) {
    if (entries == nullptr)
        return;
    for (uint32_t i = 0; i < count; ++i)
        free(entries[i]);
    free(entries);
}

}  // namespace

extern "C" {

void l3vpn_config_free(l3vpn_config* cfg) {
    if (cfg == nullptr)
        return;
    free_networks(&cfg->include_networks);
    free_networks(&cfg->exclude_networks);
    free_dns(&cfg->dns_servers);
    free_entries(cfg->hostmap.v4, cfg->hostmap.v4_count);
    free_entries(cfg->hostmap.v6, cfg->hostmap.v6_count);
    free(cfg->search_domains);
    free_entries(cfg->launch_cmd.cmds, cfg->launch_cmd.count);
    free_entries(cfg->disconnect_cmd.cmds, cfg->disconnect_cmd.count);
    free(cfg->inside_proxy);
    free(cfg->network_detect_servers.v4);
    free(cfg->network_detect_servers.v6);
    memset(cfg, 0, sizeof *cfg);
}

void dovev_vpn_get_l3vpn_config(l3vpn_config* out) {
    if (out != nullptr)
        memcpy(out, &g_l3vpn_data.config, sizeof *out);
}

}  // extern "C"
