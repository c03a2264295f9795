// The client posture loop runs while the daemon runs. The daemon is played by
// a process named "tervoxdaemon": these tests hold a ctest lock of that name.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "agent_commands.h"
#include "agent_process.h"
#include "log_capture.h"
#include "posture_rule.h"
#include "test_util.h"

namespace {

std::string state(const std::string& name) { return tervox_test::state_dir() + "/" + name; }

TEST(ClientPostureLoop, EndsOnceTheDaemonIsGone) {
    agent_timing_settings().client_loop_step_ms = 10;
    // Its path holds the product word too, as an installed daemon's does.
    const std::string daemon = tervox_test::root() + "/usr/local/Tervox/tervoxdaemon";
    agent_test::install_copy("/bin/sleep", daemon);
    agent_test::background running(daemon, {"600"});
    parse_rule("{}");
    tervox_test::log_capture log;
    std::atomic<bool> ended{false};
    std::thread loop([&] {
        run_client_posture_loop();
        ended = true;
    });
    EXPECT_TRUE(agent_test::eventually([&] {
        return log.has(VPN_LOG_INFO, "TervoxInit: checkClientSecurity loop number: 2\n");
    }, 30000));
    EXPECT_FALSE(ended);
    running.kill_now();
    EXPECT_TRUE(agent_test::eventually([&] { return ended.load(); }, 30000));
    loop.join();
    EXPECT_NE(tervox_test::read_file(state("cswelcome")).find("&type=5&end=1"), std::string::npos);
}

}  // namespace
