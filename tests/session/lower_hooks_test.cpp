// The tables through which lower parts reach the engine hold the engine's
// functions from the start, before any session runs: the speed tunnel's
// openers (filled by the tunnel, which starts them).
#include <gtest/gtest.h>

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
    };
    for (const auto& c : cases)
        EXPECT_TRUE(c.filled) << c.name;
}

}  // namespace
