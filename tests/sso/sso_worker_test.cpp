// The worker's start, stop and event 23 without entries that can be served.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "platform/clock_double.h"
#include "vpn_globals.h"
#include "vpn_sso.h"

namespace {

struct seen_event {
    int code;
    bool has_data;
    int in_len;
};
std::mutex g_events_lock;
std::vector<seen_event> g_events;

int record_event(int code, int, void* in, int in_len, void*, int*) {
    std::lock_guard<std::mutex> hold(g_events_lock);
    g_events.push_back({code, in != nullptr, in_len});
    return 0;
}

std::vector<seen_event> events() {
    std::lock_guard<std::mutex> hold(g_events_lock);
    return g_events;
}

bool wait_events(size_t n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (events().size() >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class SsoWorker : public ::testing::Test {
  protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> hold(g_events_lock);
            g_events.clear();  // an earlier test's
        }
        memset(&g_l3vpn_data, 0, sizeof g_l3vpn_data);
        g_l3vpn_data.sess.callback = record_event;
        snprintf(g_l3vpn_data.sess.user, sizeof g_l3vpn_data.sess.user, "ann");
        snprintf(g_l3vpn_data.sess.password, sizeof g_l3vpn_data.sess.password, "pw");
    }
    // The worker frees the list itself after its event: it has ended first.
    void TearDown() override {
        sso_thread_stop();
        web_sso_free_all();
    }
};

TEST_F(SsoWorker, EmptyListRaisesTheEventAtOnce) {
    EXPECT_EQ(sso_thread_start(), 0);
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].code, 23);
    EXPECT_FALSE(events()[0].has_data);
    EXPECT_EQ(events()[0].in_len, 0);
    EXPECT_EQ(sso_thread_stop(), 26);
}

TEST_F(SsoWorker, EntriesWithoutLocalEntriesReportNoCookies) {
    web_sso_add("1", "http://web.test/login;u;p;http://web.test/auth");
    web_sso_add("2", "https://web.test/login;u;p;https://web.test/auth;;c=1");
    ASSERT_EQ(sso_thread_start(), 0);
    ASSERT_TRUE(wait_events(1));
    EXPECT_EQ(events()[0].code, 23);
    EXPECT_FALSE(events()[0].has_data);
    EXPECT_EQ(events()[0].in_len, 0);
    // The worker emptied the list and ended.
    sso_thread_stop();
    EXPECT_EQ(web_sso_list(), nullptr);
}

TEST_F(SsoWorker, EmptyPasswordMakesNoRequest) {
    g_l3vpn_data.sess.password[0] = '\0';
    web_sso_add("1", "http://web.test/login;u;p;http://web.test/auth");
    ASSERT_EQ(sso_thread_start(), 0);
    ASSERT_TRUE(wait_events(1));
    EXPECT_FALSE(events()[0].has_data);
}

TEST_F(SsoWorker, ALayerFourSessionThatNeverConnectsIsGivenUpByTheClock) {
    tervox_test::log_capture log(VPN_LOG_ERROR);
    g_l3vpn_data.sess.flags = VPN_FLAG_L4_BESIDE_L3;
    web_sso_add("1", "http://web.test/login;u;p;http://web.test/auth");
    clock_double clock;
    clock.advance_per_reading_ms(31000);  // half a minute passes between two looks
    ASSERT_EQ(sso_thread_start(), 0);
    ASSERT_TRUE(wait_events(1));
    EXPECT_EQ(events()[0].code, 23);
    EXPECT_FALSE(events()[0].has_data);
    EXPECT_TRUE(
        log.has(VPN_LOG_ERROR, "do sso, the layer-4 session did not connect within 30 s\n"));
}

}  // namespace
