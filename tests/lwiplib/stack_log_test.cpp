// The stack's own log lines go to the hooks its user set, at the level and
// debug mask those hooks report, and nowhere without them.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <lwip/debug.h>
}

#include "stack_net.h"
#include "vpn_lwip.h"

namespace {

constexpr unsigned kAttemptMs = 100;
const char* const kName = "silent.example.test";

struct written {
    int level;
    std::string file;
    std::string text;
    bool operator==(const written&) const = default;
};

// What the hooks report and what was written through them.
struct recorder {
    static recorder& get() {
        static recorder r;
        return r;
    }
    std::mutex lock;
    int lowest_level = 0;
    unsigned char mask = LWIP_DBG_ON;
    int asked = 0;
    std::vector<written> lines;
};

int wants(int level) {
    recorder& r = recorder::get();
    std::lock_guard<std::mutex> hold(r.lock);
    ++r.asked;
    return level >= r.lowest_level ? 1 : 0;
}

unsigned char debug_mask() {
    recorder& r = recorder::get();
    std::lock_guard<std::mutex> hold(r.lock);
    return r.mask;
}

void write_line(int level, const char* file, unsigned, const char* text) {
    recorder& r = recorder::get();
    std::lock_guard<std::mutex> hold(r.lock);
    r.lines.push_back({level, file, text});
}

const tunlayer_log_hooks kHooks = {wants, debug_mask, write_line};

class StackLog : public ::testing::Test {
  protected:
    void SetUp() override {
        lwip_test::start_wired_pair();
        tunlayer_dns_set_timing(kAttemptMs, 1);
        dns_clearserver();
        ip_addr_t silent = lwip_test::ip(lwip_test::kAddrNobody);
        dns_setserver(0, &silent);
        recorder& r = recorder::get();
        std::lock_guard<std::mutex> hold(r.lock);
        r.lowest_level = 0;
        r.mask = LWIP_DBG_ON;
        r.asked = 0;
        r.lines.clear();
    }
    void TearDown() override {
        tunlayer_set_log(nullptr);
        dns_clearserver();
    }
    static void look_up_in_vain() { EXPECT_EQ(dovev_vpn_gethostbyname(kName), nullptr); }
    static std::vector<written> lines() {
        recorder& r = recorder::get();
        std::lock_guard<std::mutex> hold(r.lock);
        return r.lines;
    }
    static int asked() {
        recorder& r = recorder::get();
        std::lock_guard<std::mutex> hold(r.lock);
        return r.asked;
    }
};

TEST_F(StackLog, ADebugLineReachesTheHookWithItsSourceFile) {
    tunlayer_set_log(&kHooks);
    look_up_in_vain();
    EXPECT_EQ(lines(), (std::vector<written>{{TUNLAYER_LOG_DEBUG, "dns_client.cpp",
                                              "dns: 10.77.0.9 did not answer"}}));
}

TEST_F(StackLog, LinesTheHooksDoNotWantAreNeitherFormattedNorWritten) {
    struct Case {
        const char* name;
        int lowest_level;
        unsigned char mask;
        bool level_asked;
    } cases[] = {
        {"level above debug", TUNLAYER_LOG_ERROR, LWIP_DBG_ON, true},
        {"debug mask off", TUNLAYER_LOG_DEBUG, static_cast<unsigned char>(~LWIP_DBG_ON), false},
    };
    tunlayer_set_log(&kHooks);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        {
            recorder& r = recorder::get();
            std::lock_guard<std::mutex> hold(r.lock);
            r.lowest_level = c.lowest_level;
            r.mask = c.mask;
        }
        look_up_in_vain();
        EXPECT_TRUE(lines().empty());
        EXPECT_EQ(asked() > 0, c.level_asked);
    }
}

TEST_F(StackLog, WithoutHooksTheStackLogsNothingAndStillWorks) {
    tunlayer_set_log(&kHooks);
    tunlayer_set_log(nullptr);
    look_up_in_vain();
    const tunlayer_log_hooks half = {wants, debug_mask, nullptr};
    tunlayer_set_log(&half);
    look_up_in_vain();
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(asked(), 0);
}

}  // namespace
