// The forwarder switch: the local forwarders start when the tunnel comes up
// and stop when it goes down, as the session flags ask.
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_log.h"
#include "vpn_session_engine.h"

namespace {

// A forwarder that is already running counts as started.
bool forwarder_started(const char* name, int rc) {
    if (rc == VPN_OK || rc == VPN_ERR_RUNNING) return true;
    VPN_LOG_ERROR_("start_proxy: %s failed to start, ret:%d", name, rc);
    return false;
}

}  // namespace

extern "C" {

int start_proxy(void) {
    uint32_t flags = g_l3vpn_data.sess.flags;
    // A layer-4-only session runs its listeners itself.
    if (flags & VPN_FLAG_L4_ONLY) return VPN_OK;
    const vpn_runner_table& run = g_vpn_runners;
    if ((flags & VPN_FLAG_HTTP_PROXY) && !forwarder_started("http proxy", run.http_proxy_start()))
        return VPN_ERR_HTTP_PROXY_START;
    if ((flags & VPN_FLAG_PORT_PROXY) && !forwarder_started("sock proxy", run.sock_proxy_start()))
        return VPN_ERR_HTTP_PROXY_START;
    if ((flags & VPN_FLAG_HTTP_PROXY) && !forwarder_started("sso", run.sso_thread_start()))
        return VPN_ERR_HTTP_PROXY_START;
    if (flags & VPN_FLAG_L4_BESIDE_L3) return run.start_l4vpn(&g_l3vpn_data, nullptr, 0);
    return VPN_OK;
}

void stop_proxy(void) {
    uint32_t flags = g_l3vpn_data.sess.flags;
    if (flags & VPN_FLAG_L4_ONLY) return;
    const vpn_runner_table& run = g_vpn_runners;
    // Both proxies are told to stop before either is waited for.
    if (flags & VPN_FLAG_HTTP_PROXY) run.http_proxy_stop_prepare();
    if (flags & VPN_FLAG_PORT_PROXY) run.sock_proxy_stop_prepare();
    if (flags & VPN_FLAG_HTTP_PROXY) run.http_proxy_stop();
    if (flags & VPN_FLAG_PORT_PROXY) run.sock_proxy_stop();
    if (flags & VPN_FLAG_HTTP_PROXY) run.sso_thread_stop();
    if (flags & VPN_FLAG_L4_BESIDE_L3) run.stop_l4vpn(&g_l3vpn_data);
}

}  // extern "C"
