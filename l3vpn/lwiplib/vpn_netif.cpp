// The tunnel's network interface in the in-process stack: its set-up, the
// packets from the gateway into the stack and the stack's packets out into
// the tunnel.
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "platform/tunlayer.h"
#include "stack_glue_internal.h"
#include "vpn_log.h"
#include "vpn_stack_glue.h"

struct netif vpn_netif;

namespace {

// Read on the stack's thread, set by the engine above.
std::atomic<stack_tunnel_output_fn> g_tunnel_output{nullptr};

constexpr u16_t kTunnelMtu = 1200;
constexpr u8_t kHardwareAddress[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
// The block each packet out of the stack is copied into; a longer one gets a
// block of its own size.
constexpr size_t kOutBlock = 1500;
// A pbuf counts its length in 16 bits.
constexpr int kInMax = 65535;
constexpr err_t kTunnelRefused = -15;

// The interface has no IPv6 address; should the stack still try, it has no route.
err_t vpnif_output_ip6(struct netif*, struct pbuf*, const ip6_addr_t*) { return ERR_RTE; }

}  // namespace

extern "C" {

void lwip_stack_set_output(stack_tunnel_output_fn output) {
    g_tunnel_output.store(output, std::memory_order_release);
}

err_t vpnif_init(struct netif* netif) {
    netif->name[0] = 'e';
    netif->name[1] = 'n';
    netif->mtu = kTunnelMtu;
    netif->hwaddr_len = sizeof kHardwareAddress;
    memcpy(netif->hwaddr, kHardwareAddress, sizeof kHardwareAddress);
    netif->state = nullptr;
    netif->output = vpnif_output;
    netif->output_ip6 = vpnif_output_ip6;
    // A tunnel has no link to wait for: the stack routes only over an
    // interface whose link is up.
    netif->flags |= NETIF_FLAG_LINK_UP;
    return ERR_OK;
}

err_t vpnif_output(struct netif*, struct pbuf* p, const ip4_addr_t*) {
    return vpnif_low_level_output(p);
}

err_t vpnif_low_level_output(struct pbuf* p) {
    if (p == nullptr) return ERR_OK;
    stack_tunnel_output_fn output = g_tunnel_output.load(std::memory_order_acquire);
    if (output == nullptr) return kTunnelRefused;
    size_t total = p->tot_len;
    auto* block = static_cast<uint8_t*>(malloc(total > kOutBlock ? total : kOutBlock));
    if (block == nullptr) return ERR_MEM;
    size_t at = 0;
    for (struct pbuf* q = p; q != nullptr && at < total; q = q->next) {
        size_t n = q->len < total - at ? q->len : total - at;
        memcpy(block + at, q->payload, n);
        at += n;
    }
    // The tunnel's queue owns the block from here on, whatever it answers.
    int rc = output(block, static_cast<int>(at));
    if (rc != 0) {
        VPN_LOG_DEBUG_("!!! write data to vpn tunnel failed, ret: %d !!!\n", rc);
        return kTunnelRefused;
    }
    return ERR_OK;
}

int write_to_lwip(const void* packet, int len) {
    if (packet == nullptr || len <= 0 || len > kInMax) {
        VPN_LOG_ERROR_("!!! write_to_lwip: a packet of %d bytes cannot be handed to the stack !!!\n", len);
        return 1;
    }
    // Without the tunnel interface (no start yet, or after a stop) the stack
    // has nowhere to take the packet: it is dropped.
    if (!stack_glue_netif_up()) {
        VPN_LOG_DEBUG_("vpn netif input error!!! (no tunnel interface, %d bytes dropped)\n", len);
        return 0;
    }
    // Not from the pool: Debian's liblwip hands out pool segments of 1,536
    // bytes over allocations of 616, so a pool buffer overruns the heap. One
    // buffer of the packet's size is the same single copy.
    struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(len), PBUF_RAM);
    if (p == nullptr) {
        VPN_LOG_ERROR_("!!! write_to_lwip: failed to alloc pbuf, data_len: [%d] !!!\n", len);
        return 1;
    }
    const auto* from = static_cast<const uint8_t*>(packet);
    size_t left = static_cast<size_t>(len);
    for (struct pbuf* q = p; q != nullptr && left != 0; q = q->next) {
        size_t n = q->len < left ? q->len : left;
        memcpy(q->payload, from, n);
        from += n;
        left -= n;
    }
    if (vpn_netif.input(p, &vpn_netif) != ERR_OK) {
        VPN_LOG_WARNING_("vpn netif input error!!!\n");
        pbuf_free(p);
    }
    return 0;
}

}  // extern "C"
