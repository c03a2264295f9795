// The in-process stack's queue and pipe in a stack-mode run: packets handed
// over in bursts from several threads, and the run closing the pipe while the
// stack's threads still hand packets over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tunnel_run_fixture.h"
#include "vpn_session_engine.h"
#include "vpn_tunnel_data.h"

namespace {

using namespace tunnel_test;
using namespace std::chrono_literals;

// A packet from writer `writer` with its sequence number in the first bytes
// after the header; the lengths vary so that runs of several sizes go out.
std::string numbered_packet(int writer, int seq) {
    std::string p = ipv4_packet(40 + static_cast<size_t>(seq % 7) * 100, 6);
    p[20] = static_cast<char>(writer);
    p[21] = static_cast<char>(seq >> 8);
    p[22] = static_cast<char>(seq);
    return p;
}

// Writers that hand packets over at once, as the stack's thread and its
// callers do under load, while the tun thread sends what it took: every
// packet reaches the gateway whole, once, and each writer's in its order.
TEST_F(TunnelRun, StackPacketsFromManyWritersArriveOnceAndInEachWritersOrder) {
    start(0);
    ASSERT_TRUE(tunnel_up());
    constexpr int kWriters = 6;
    constexpr int kEach = 400;
    std::vector<std::thread> writers;
    std::atomic<int> refused{0};
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([w, &refused] {
            for (int seq = 0; seq < kEach; ++seq) {
                std::string pkt = numbered_packet(w, seq);
                void* copy = malloc(pkt.size());
                memcpy(copy, pkt.data(), pkt.size());
                if (write_to_vpn(copy, static_cast<int>(pkt.size())) != 0) ++refused;
                // Now and then a pause, so the queue runs empty between bursts.
                if (seq % 50 == 49) std::this_thread::sleep_for(1ms);
            }
        });
    for (std::thread& t : writers) t.join();
    EXPECT_EQ(refused, 0);
    EXPECT_TRUE(setup_->wait_for(
        [](const auto& s) { return s.data_packets.size() >= size_t{kWriters} * kEach; }));
    std::vector<std::string> got = setup_->seen().data_packets;
    EXPECT_EQ(got.size(), size_t{kWriters} * kEach);
    int next[kWriters] = {};
    for (const std::string& p : got) {
        ASSERT_GE(p.size(), 23u);
        int w = static_cast<uint8_t>(p[20]);
        ASSERT_LT(w, kWriters);
        int seq = static_cast<uint8_t>(p[21]) << 8 | static_cast<uint8_t>(p[22]);
        ASSERT_EQ(seq, next[w]) << "writer " << w;
        EXPECT_EQ(p, numbered_packet(w, seq));
        ++next[w];
    }
    for (int w = 0; w < kWriters; ++w) EXPECT_EQ(next[w], kEach) << "writer " << w;
}

// Packets the stack queued once a run had ended (its pipe closed, the session
// not yet marked as reconnecting) wait for the next run: they go out first,
// and the packets after them still wake the tun thread.
TEST_F(TunnelRun, PacketsLeftFromTheRunBeforeGoOutFirstInTheNextRun) {
    data()->pipe_wr = -1;
    data()->sess.status = VPN_STATUS_CONNECTED;
    std::string left = numbered_packet(0, 0);
    void* copy = malloc(left.size());
    memcpy(copy, left.data(), left.size());
    EXPECT_EQ(write_to_vpn(copy, static_cast<int>(left.size())), 1);  // no pipe to wake
    start(0);
    ASSERT_TRUE(tunnel_up());
    std::string next = numbered_packet(0, 1);
    copy = malloc(next.size());
    memcpy(copy, next.data(), next.size());
    ASSERT_EQ(write_to_vpn(copy, static_cast<int>(next.size())), 0);
    EXPECT_TRUE(setup_->wait_for([](const auto& s) { return s.data_packets.size() >= 2; }));
    EXPECT_EQ(setup_->seen().data_packets, (std::vector<std::string>{left, next}));
}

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
