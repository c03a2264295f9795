// The reconnect step: reuse the resolved gateway address, or resolve again.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>

#include "vpn_local_queries.h"
#include "vpn_session_engine.h"

namespace {

// Runs update_reconn_step over option bits and address snapshots: the step stays as it was to
// reuse the gateway address, or becomes 2 to resolve again. Bit 0x1 reuses it whatever the
// snapshot says, bit 0x2 only while the snapshot matches the computer's current addresses.
TEST(ReconnectStep, ReusesTheAddressWhileTheComputerKeepsItsAddresses) {
    auto sess = std::make_unique<vpn_session>();
    memset(sess.get(), 0, sizeof *sess);
    uint32_t same[5] = {0};
    // Taken from the running computer, so the unchanged case holds on any host.
    get_local_address(same, 5);
    uint32_t other[5] = {0x01020304, 0, 0, 0, 0};
    const struct {
        const char* name;
        uint8_t options;
        uint32_t step_before;
        const uint32_t* snapshot;
        uint32_t step_after;
    } cases[] = {
        {"step 2 stays 2", 0x3, 2, same, 2},
        {"always reuse", 0x1, 1, other, 1},
        {"addresses unchanged", 0x2, 1, same, 1},
        {"addresses changed", 0x2, 1, other, 2},
        {"no option", 0x0, 1, same, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sess->reconn_options = c.options;
        sess->reconn_step = c.step_before;
        uint32_t snapshot[5];
        // Each case works on a fresh copy of its snapshot.
        memcpy(snapshot, c.snapshot, sizeof snapshot);
        update_reconn_step(sess.get(), snapshot);
        EXPECT_EQ(c.step_after, sess->reconn_step);
    }
}

}  // namespace
