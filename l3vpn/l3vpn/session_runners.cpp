// The table through which the engine reaches the tunnel runners and the local
// forwarders, and what the layer-4 runner reaches back for.
#include "dovev_vpn.h"
#include "vpn_l4vpn.h"
#include "vpn_session_calls.h"
#include "vpn_session_engine.h"

extern "C" {

vpn_runner_table vpn_default_runners(void) {
    vpn_runner_table t;
    t.start_l4vpn = start_l4vpn;
    t.stop_l4vpn = stop_l4vpn;
    t.l3vpn_tunnel = l3vpn_tunnel;
    t.http_proxy_start = dovev_vpn_http_proxy_start;
    t.http_proxy_stop_prepare = dovev_vpn_http_proxy_stop_prepare;
    t.http_proxy_stop = dovev_vpn_http_proxy_stop;
    t.sock_proxy_start = dovev_vpn_sock_proxy_start;
    t.sock_proxy_stop_prepare = dovev_vpn_sock_proxy_stop_prepare;
    t.sock_proxy_stop = dovev_vpn_sock_proxy_stop;
    t.sso_thread_start = sso_thread_start;
    t.sso_thread_stop = sso_thread_stop;
    return t;
}

vpn_runner_table g_vpn_runners = vpn_default_runners();

}  // extern "C"

namespace {

// A layer-4 session beside layer 3, started through the table above, takes
// the layer-3 session down with it through these.
[[maybe_unused]] const bool g_l4vpn_hooks_filled = [] {
    g_l4vpn_hooks.l3vpn_status = dovev_vpn_get_status;
    g_l4vpn_hooks.l3vpn_stop = l3vpn_stop_internal;
    return true;
}();

}  // namespace
