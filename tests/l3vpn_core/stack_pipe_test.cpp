// The in-process stack's pipe at the end of a stack-mode run: the stack's
// threads hand packets over while the run closes the pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tunnel_run_fixture.h"
#include "vpn_session_engine.h"
#include "vpn_tunnel_data.h"

namespace {

using namespace tunnel_test;
using namespace std::chrono_literals;

// A wake-up never goes to the pipe's number once the run's end closed it.
TEST_F(TunnelRun, StackPacketsWhileTheRunEndsNeverReachItsClosedPipe) {
    start(0);
    ASSERT_TRUE(tunnel_up());
    std::string pkt = ipv4_packet(64);
    std::atomic<bool> writing{true};
    std::atomic<int> handed{0};
    std::thread stack([&] {
        while (writing) {
            void* copy = malloc(pkt.size());
            memcpy(copy, pkt.data(), pkt.size());
            write_to_vpn(copy, static_cast<int>(pkt.size()));
            ++handed;
        }
    });
    bool handing = wait_until([&] { return handed > 10; });
    stop();
    // A pipe made now may take the old numbers; no wake-up comes into it.
    int later[2] = {-1, -1};
    bool piped = pipe2(later, O_CLOEXEC | O_NONBLOCK) == 0;
    int before = handed;
    wait_until([&] { return handed > before + 10; }, 1000ms);
    writing = false;
    stack.join();
    free_ssl_data_list();
    EXPECT_TRUE(handing);
    ASSERT_TRUE(piped);
    char woke[8];
    EXPECT_EQ(-1, read(later[0], woke, sizeof woke));
    close(later[0]);
    close(later[1]);
    EXPECT_EQ(data()->pipe_wr, -1);
}

}  // namespace
