// The one clock: the system's readings, the test seam with its null slots,
// and the double that moves time and gives the system's clocks back.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <atomic>
#include <cstdlib>

#include "platform/clock.h"
#include "platform/clock_double.h"

namespace {

// Two readings a moment apart on a loaded machine; far below the moves tested.
constexpr int64_t kSlackMs = 1000;

int64_t kernel_ms() {
    struct timespec now;
    platform_kernel_monotonic(&now);
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

int64_t system_wall_s() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return now.tv_sec;
}

TEST(Clock, TheSystemsReadings) {
    int64_t before = platform_monotonic_ms();
    int64_t kernel_before = kernel_ms();
    platform_sleep_ms(30);
    int64_t after = platform_monotonic_ms();
    EXPECT_GE(after - before, 30) << "a sleep takes its time and the clock sees it";
    EXPECT_GE(kernel_ms() - kernel_before, 30);
    EXPECT_LE(std::llabs(after - kernel_ms()), kSlackMs) << "both are CLOCK_MONOTONIC";

    struct timeval wall;
    ASSERT_EQ(0, platform_wall_time(&wall));
    EXPECT_LE(std::llabs(int64_t{wall.tv_sec} - system_wall_s()), 1);
    EXPECT_GE(wall.tv_usec, 0);
    EXPECT_LT(wall.tv_usec, 1000000);
    EXPECT_LE(std::llabs(int64_t{platform_wall_s()} - system_wall_s()), 1);
    EXPECT_GE(platform_cpu_ms(), 0);
}

int64_t at_five_s() {
    return 5000;
}
int unreadable(struct timeval*) {
    return -1;
}
std::atomic<unsigned> g_slept_ms{0};
void count_sleep(unsigned ms) {
    g_slept_ms += ms;
}

TEST(Clock, ASourceReplacesOnlyItsSetSlots) {
    platform_clock_source source{};
    source.monotonic_ms = at_five_s;
    platform_clock_use(&source);
    EXPECT_EQ(platform_monotonic_ms(), 5000);
    EXPECT_LE(std::llabs(int64_t{platform_wall_s()} - system_wall_s()), 1)
        << "wall stays the system's";

    source = platform_clock_source{};
    source.wall_time = unreadable;
    source.sleep_ms = count_sleep;
    g_slept_ms = 0;
    platform_clock_use(&source);
    EXPECT_LE(std::llabs(platform_monotonic_ms() - kernel_ms()), kSlackMs)
        << "monotonic is the system's again";
    struct timeval wall = {7, 7};
    EXPECT_EQ(-1, platform_wall_time(&wall));
    EXPECT_EQ(wall.tv_sec, 0);
    EXPECT_EQ(wall.tv_usec, 0);
    EXPECT_EQ(platform_wall_s(), 0);
    int64_t before = kernel_ms();
    platform_sleep_ms(60000);
    EXPECT_EQ(g_slept_ms.load(), 60000u);
    EXPECT_LT(kernel_ms() - before, kSlackMs) << "the sleeper took the sleep";

    platform_clock_use(nullptr);
    EXPECT_LE(std::llabs(int64_t{platform_wall_s()} - system_wall_s()), 1);
}

TEST(ClockDouble, MovesMonotonicTimeAheadOfTheSystemsAndKeepsItRunning) {
    clock_double clock;
    EXPECT_LE(std::llabs(platform_monotonic_ms() - kernel_ms()), kSlackMs)
        << "the system's until moved";
    clock.advance_ms(30000);
    clock.advance_ms(15000);
    int64_t ahead = platform_monotonic_ms() - kernel_ms();
    EXPECT_GE(ahead, 45000 - kSlackMs);
    EXPECT_LE(ahead, 45000 + kSlackMs);
    int64_t before = platform_monotonic_ms();
    platform_sleep_ms(20);
    EXPECT_GE(platform_monotonic_ms() - before, 20) << "the system's time still passes";
    clock.monotonic_from(at_five_s);
    EXPECT_EQ(platform_monotonic_ms(), 5000 + 45000);
}

TEST(ClockDouble, MovesMonotonicTimeOnEachReading) {
    clock_double clock;
    clock.advance_per_reading_ms(60000);
    int64_t first = platform_monotonic_ms();
    int64_t second = platform_monotonic_ms();
    int64_t third = platform_monotonic_ms();
    EXPECT_GE(second - first, 60000);
    EXPECT_LT(second - first, 60000 + kSlackMs);
    EXPECT_GE(third - second, 60000);
    EXPECT_LE(std::llabs(first - kernel_ms()), kSlackMs) << "from the next reading on";
    clock.advance_per_reading_ms(0);
    int64_t still = platform_monotonic_ms();
    EXPECT_LT(platform_monotonic_ms() - still, kSlackMs);
}

TEST(ClockDouble, StandsWallAndProcessorTimeAndTakesTheSleeps) {
    clock_double clock;
    clock.wall_at(1712174709, 250000);
    clock.cpu_at(1234567);
    platform_sleep_ms(20);
    struct timeval wall;
    ASSERT_EQ(0, platform_wall_time(&wall));
    EXPECT_EQ(wall.tv_sec, 1712174709);
    EXPECT_EQ(wall.tv_usec, 250000);
    EXPECT_EQ(platform_wall_s(), 1712174709);
    EXPECT_EQ(platform_cpu_ms(), 1234567);

    clock.wall_from(unreadable);
    EXPECT_EQ(-1, platform_wall_time(&wall));
    clock.sleep_with(count_sleep);
    g_slept_ms = 0;
    platform_sleep_ms(45);
    EXPECT_EQ(g_slept_ms.load(), 45u);
}

TEST(ClockDouble, GivesTheSystemsClocksBackWhenItGoes) {
    {
        clock_double clock;
        clock.advance_ms(3600000);
        clock.wall_at(1, 0);
        clock.cpu_at(-5);
        clock.sleep_with(count_sleep);
    }
    EXPECT_LE(std::llabs(platform_monotonic_ms() - kernel_ms()), kSlackMs);
    EXPECT_LE(std::llabs(int64_t{platform_wall_s()} - system_wall_s()), 1);
    EXPECT_GE(platform_cpu_ms(), 0);
    g_slept_ms = 0;
    int64_t before = kernel_ms();
    platform_sleep_ms(20);
    EXPECT_EQ(g_slept_ms.load(), 0u);
    EXPECT_GE(kernel_ms() - before, 20);
    clock_double next;  // one at a time, and the next one starts afresh
    EXPECT_LE(std::llabs(platform_monotonic_ms() - kernel_ms()), kSlackMs);
}

}  // namespace
