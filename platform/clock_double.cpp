// The clock's double: the readings a test set, over the system's clock.
#include "platform/clock_double.h"

#include <assert.h>

#include <atomic>

#include "platform/clock.h"

namespace {

// The readings live in file-level atomics because a clock source takes plain function pointers,
// which carry no object. The constructor replaces only the monotonic clock; the wall, CPU and
// sleep entries stay with the system until their setter fills g_source and installs it again. The
// destructor hands every clock back.
std::atomic<bool> g_alive{false};
std::atomic<int64_t> g_ahead_ms{0};
std::atomic<int64_t> g_step_ms{0};
std::atomic<int64_t (*)()> g_monotonic{nullptr};
std::atomic<int64_t> g_wall_us{0};
std::atomic<int (*)(struct timeval*)> g_wall{nullptr};
std::atomic<long> g_cpu_ms{0};

// The system's monotonic time, before the double was put in its place.
int64_t system_monotonic_ms() {
    struct timespec now;
    // Going through platform_monotonic_ms here would lead back into moved_monotonic_ms and recurse
    // without end.
    platform_kernel_monotonic(&now);
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

int64_t moved_monotonic_ms() {
    int64_t (*reader)() = g_monotonic.load();
    // fetch_add yields the offset before the step: with a step of 5, successive readings add 0, 5,
    // 10.
    return (reader != nullptr ? reader() : system_monotonic_ms()) +
           g_ahead_ms.fetch_add(g_step_ms.load());
}

int standing_wall(struct timeval* now) {
    int64_t us = g_wall_us.load();
    now->tv_sec = static_cast<time_t>(us / 1000000);
    now->tv_usec = static_cast<suseconds_t>(us % 1000000);
    return 0;
}

int read_wall(struct timeval* now) {
    int (*reader)(struct timeval*) = g_wall.load();
    return reader != nullptr ? reader(now) : standing_wall(now);
}

long standing_cpu_ms() {
    return g_cpu_ms.load();
}

platform_clock_source g_source{};

}  // namespace

clock_double::clock_double() {
    // The exchange stays outside the assert so that it still runs where NDEBUG removes asserts.
    bool was_alive = g_alive.exchange(true);
    assert(!was_alive && "one clock double at a time");
    (void)was_alive;
    g_ahead_ms = 0;
    g_step_ms = 0;
    g_monotonic = nullptr;
    g_wall = nullptr;
    g_source = platform_clock_source{moved_monotonic_ms, nullptr, nullptr, nullptr};
    platform_clock_use(&g_source);
}

clock_double::~clock_double() {
    // The system's readers return before g_alive is cleared; the other way round, a new double
    // could be installed and then removed by this call.
    platform_clock_use(nullptr);
    g_alive = false;
}

void clock_double::advance_ms(int64_t by_ms) {
    g_ahead_ms += by_ms;
}

void clock_double::advance_per_reading_ms(int64_t step_ms) {
    g_step_ms = step_ms;
}

void clock_double::monotonic_from(int64_t (*reader)()) {
    g_monotonic = reader;
}

void clock_double::wall_at(time_t seconds, long microseconds) {
    // The time is stored before the reader is cleared, so a thread falling back to standing_wall
    // finds the new value. 10 s and 250000 us are held as 10250000.
    g_wall_us = int64_t{seconds} * 1000000 + microseconds;
    g_wall = nullptr;
    g_source.wall_time = read_wall;
    platform_clock_use(&g_source);
}

void clock_double::wall_from(int (*reader)(struct timeval* now)) {
    g_wall = reader;
    g_source.wall_time = read_wall;
    platform_clock_use(&g_source);
}

void clock_double::cpu_at(long ms) {
    g_cpu_ms = ms;
    g_source.cpu_ms = standing_cpu_ms;
    platform_clock_use(&g_source);
}

void clock_double::sleep_with(void (*sleeper)(unsigned ms)) {
    // A null sleeper brings the system's sleep back, as platform_clock_use replaces null entries.
    g_source.sleep_ms = sleeper;
    platform_clock_use(&g_source);
}
