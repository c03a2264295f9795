// The tables through which lower parts reach the engine hold the engine's
// functions from the start, before any session runs: the speed tunnel's
// openers (filled by the tunnel, which starts them) and the layer-4 session
// beside layer 3 (filled beside the runner table that starts it).
#include <gtest/gtest.h>

#include "dovev_vpn.h"
#include "vpn_l4vpn.h"
#include "vpn_session_engine.h"
#include "vpn_speed_tunnel.h"
#include "vpn_tunnel_data.h"

namespace {

TEST(LowerHooks, TheEngineFillsThemAtStart) {
    const struct {
        const char* name;
        bool filled;
    } cases[] = {
        {"speed tunnel: the keepalive after an open",
         g_speed_tunnel_hooks.send_keep_alive == send_keep_alive},
        {"speed tunnel: the switch back to TLS",
         g_speed_tunnel_hooks.switch_tunnel == switch_tunnel},
        {"layer 4: the layer-3 status", g_l4vpn_hooks.l3vpn_status == dovev_vpn_get_status},
        {"layer 4: the layer-3 stop", g_l4vpn_hooks.l3vpn_stop == l3vpn_stop_internal},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(c.filled) << c.name;
}

}  // namespace
