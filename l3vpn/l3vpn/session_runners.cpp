// The table through which the engine reaches the tunnel runners and the local
// forwarders, the hooks through which the event dispatcher below reaches
// them, and what the layer-4 runner reaches back for.
#include "dovev_vpn.h"
#include "vpn_events.h"
#include "vpn_globals.h"
#include "vpn_l4vpn.h"
#include "vpn_session_engine.h"
#include "vpn_sock_proxy.h"
#include "vpn_sso.h"
#include "vpn_stack_glue.h"
#include "vpn_tunnel_data.h"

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

// Before main, like g_vpn_runners: every program that runs a session thread
// links this file for that table, so the dispatcher never meets a session
// with proxies while its hooks are empty.
struct event_hooks_filler {
    event_hooks_filler() {
        g_vpn_event_hooks = {start_proxy, stop_proxy, lwip_stack_start, lwip_stack_stop};
    }
} g_event_hooks_filler;

// A layer-4 session beside layer 3, started through the table above, takes
// the layer-3 session down with it through these.
struct l4vpn_hooks_filler {
    l4vpn_hooks_filler() { g_l4vpn_hooks = {dovev_vpn_get_status, l3vpn_stop_internal}; }
} g_l4vpn_hooks_filler;

}  // namespace
