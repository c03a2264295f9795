// Starting and stopping the in-process stack's side of the tunnel: the stack
// itself (once per process), the tunnel interface, the DNS servers and the
// static host entries of the tunnel configuration.
#include <arpa/inet.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/tunlayer.h"
#include "stack_glue_internal.h"
#include "vpn_c_boundary.h"
#include "vpn_globals.h"
#include "vpn_log.h"
#include "vpn_stack_glue.h"

namespace {

// Written by start and stop only, both on the session thread.
uint32_t g_ipaddr = 0;   // network order
uint32_t g_netmask = 0;
uint32_t g_gateway = 0;
std::atomic<bool> g_netif_added{false};
// The host entries of the last start, kept here: the configuration record is
// freed before the stop between reconnects.
struct stack_host {
    std::string name;
    uint32_t ip_net;
};
std::vector<stack_host> g_hosts;

constexpr uint32_t kFirstHostAddress = 65535;  // host order; below it an entry is no address

ip_addr_t ipv4_of(uint32_t net) {
    ip_addr_t a;
    ip_addr_set_ip4_u32(&a, net);
    return a;
}

void init_netifs() {
    ip4_addr_t addr, mask, gw;
    addr.addr = g_ipaddr;
    mask.addr = g_netmask;
    gw.addr = g_gateway;
    LOCK_TCPIP_CORE();
    // A second start without a stop replaces the interface: adding the same
    // record twice would loop the stack's list of interfaces.
    if (g_netif_added.exchange(false)) netif_remove(&vpn_netif);
    memset(&vpn_netif, 0, sizeof vpn_netif);
    if (netif_add(&vpn_netif, &addr, &mask, &gw, nullptr, vpnif_init, tcpip_input) != nullptr) {
        netif_set_default(&vpn_netif);
        netif_set_up(&vpn_netif);
        g_netif_added.store(true);
    } else {
        VPN_LOG_ERROR_("lwip_stack_start: the stack refused the tunnel interface\n");
    }
    UNLOCK_TCPIP_CORE();
}

void set_dns_servers(const l3vpn_config* cfg) {
    dns_clearserver();
    uint32_t count = cfg->dns_servers.v4 != nullptr ? cfg->dns_servers.v4_count : 0;
    if (count == 0) {
        ip_addr_t local = ipv4_of(htonl(INADDR_LOOPBACK));
        dns_setserver(0, &local);
        return;
    }
    for (uint32_t i = 0; i < count && i < TUNLAYER_DNS_MAX_SERVERS; ++i) {
        ip_addr_t server = ipv4_of(cfg->dns_servers.v4[i]);
        dns_setserver(static_cast<u8_t>(i), &server);
    }
}

void add_hosts(const l3vpn_config* cfg) {
    g_hosts.clear();
    if (cfg->hostmap.v4 == nullptr) return;
    for (uint32_t i = 0; i < cfg->hostmap.v4_count; ++i) {
        const hostmap_v4* entry = cfg->hostmap.v4[i];
        if (entry == nullptr) continue;
        g_hosts.push_back({entry->name, entry->ip});
        if (lwip_ntohl(entry->ip) < kFirstHostAddress) continue;
        ip_addr_t addr = ipv4_of(entry->ip);
        err_t rc = dns_local_addhost(entry->name, &addr);
        if (rc != ERR_OK) VPN_LOG_WARNING_("!!!failed to add static dns host, error %d\n", rc);
    }
}

}  // namespace

bool stack_glue_netif_up() { return g_netif_added.load(std::memory_order_acquire); }

extern "C" {

int lwip_stack_start(l3vpn_config* cfg) {
    return c_boundary(__func__, 1, [&] {
        if (cfg == nullptr) return 1;
        g_ipaddr = cfg->virtual_ip;
        g_netmask = cfg->netmask;
        g_gateway = cfg->gateway;
        stack_log_attach();
        // The stack's thread starts once and runs for the rest of the process.
        if (tunlayer_start() != 0) {
            VPN_LOG_ERROR_("Assertion \"%s\" failed at line %d in %s\n", "Failed to create semaphore",
                           170, "lwiplib");
            return 1;
        }
        lwip_socket_init();
        init_netifs();
        set_dns_servers(cfg);
        add_hosts(cfg);
        return 0;
    });
}

int lwip_stack_stop(void) {
    return c_boundary(__func__, 0, [] {
        if (tunlayer_running()) {
            LOCK_TCPIP_CORE();
            if (g_netif_added.exchange(false)) netif_remove(&vpn_netif);
            memset(&vpn_netif, 0, sizeof vpn_netif);
            UNLOCK_TCPIP_CORE();
            VPN_LOG_INFO_("removed vpn netif\n");
        }
        for (const stack_host& h : g_hosts) {
            ip_addr_t addr = ipv4_of(h.ip_net);
            dns_local_removehost(h.name.c_str(), &addr);
        }
        g_hosts.clear();
        return 0;
    });
}

int lwip_set_netif_down(void) {
    if (!tunlayer_running()) return 0;
    LOCK_TCPIP_CORE();
    if (g_netif_added.load()) netif_set_down(&vpn_netif);
    UNLOCK_TCPIP_CORE();
    return 0;
}

}  // extern "C"
