// The SDK event dispatcher and the traffic counters of the global session.
#include <atomic>
#include <cstdint>

#include "vpn_events.h"
#include "vpn_globals.h"
#include "vpn_log.h"

extern "C" {
vpn_event_hooks g_vpn_event_hooks;
}

namespace {

// Tunnel probes fire every few seconds from the select loop; logging them
// would drown the log.
bool is_quiet_event(int code) {
    return code == VPN_CB_TUNNEL_PROBE_45 || code == VPN_CB_TUNNEL_PROBE_48 ||
           code == VPN_CB_TUNNEL_PROBE_55 || code == VPN_CB_TUNNEL_PROBE_57;
}

// Size classes of the block counters, in record order.
constexpr size_t kLargeBlock = 900;
constexpr size_t kMiddleBlock = 500;

// Senders and receivers run on several threads at once, so every update is
// atomic; the record keeps its plain uint64 fields.
void count_block(uint64_t& bytes, uint64_t (&blocks)[3], size_t n) {
    if (n == 0) return;
    size_t cls = n >= kLargeBlock ? 0 : (n >= kMiddleBlock ? 1 : 2);
    std::atomic_ref<uint64_t>(blocks[cls]).fetch_add(1, std::memory_order_relaxed);
    std::atomic_ref<uint64_t>(bytes).fetch_add(n, std::memory_order_relaxed);
}

}  // namespace

extern "C" int vpncallback(vpn_session* sess, int code, int error, void* in, int in_len,
                           void* out, int* out_len) {
    // The application has no use for our socket descriptors.
    if (code == VPN_CB_SOCKET_CREATED) return 0;
    if (!is_quiet_event(code)) VPN_LOG_INFO_("vpncallback: code %d, error %d\n", code, error);
    if (sess == nullptr) return 0;

    if (sess->flags & (VPN_FLAG_HTTP_PROXY | VPN_FLAG_PORT_PROXY)) {
        const vpn_event_hooks& hooks = g_vpn_event_hooks;
        switch (code) {
            case VPN_CB_CONN_FAILED:
            case VPN_CB_DISCONNECTED:
                if (hooks.stop_proxy != nullptr) hooks.stop_proxy();
                if (hooks.stack_stop != nullptr) hooks.stack_stop();
                break;
            case VPN_CB_CONNECTED: {
                // The application must not hear "connected" while its proxies are down.
                int rc = hooks.start_proxy != nullptr ? hooks.start_proxy() : 0;
                if (rc != 0) return rc;
                break;
            }
            case VPN_CB_CONFIG_REQUEST:
                if (hooks.stack_start != nullptr) hooks.stack_start(static_cast<l3vpn_config*>(in));
                break;
            case VPN_CB_RECONNECTING:
                if (hooks.stack_stop != nullptr) hooks.stack_stop();
                break;
            default:
                break;
        }
    }

    if (sess->callback == nullptr) return 0;
    return sess->callback(code, error, in, in_len, out, out_len);
}

extern "C" void stat_send_add(size_t n) {
    vpn_session& s = g_l3vpn_data.sess;
    count_block(s.stat_bytes_sent, s.stat_send_pkgs, n);
}

extern "C" void stat_recv_add(size_t n) {
    vpn_session& s = g_l3vpn_data.sess;
    count_block(s.stat_bytes_recv, s.stat_recv_pkgs, n);
}
