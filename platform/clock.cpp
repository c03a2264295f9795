// The system's clocks, or the readers a test put in their place.
#include "platform/clock.h"

#include <errno.h>

#include <atomic>

namespace {

// Four atomic slots hold the current readers and start at the system ones. The platform_ calls
// load a slot and call what it holds, and platform_clock_use refills the slots one after another,
// so a thread reading meanwhile may meet a mix of old and new. The platform_kernel_ calls skip the
// slots, which lets a replacement reader use them without calling itself.
int64_t system_monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

int system_wall_time(struct timeval* now) {
    return gettimeofday(now, nullptr);
}

long system_cpu_ms() {
    return static_cast<long>(clock() / (CLOCKS_PER_SEC / 1000));
}

void system_sleep_ms(unsigned ms) {
    // nanosleep wants the nanoseconds below one second, hence the split: 1500 ms becomes 1 s and
    // 500000000 ns.
    struct timespec left = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    // An interrupted sleep leaves the unslept rest in `left`, so the loop resumes with that
    // instead of starting over.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Read by every thread; set by tests only.
std::atomic<int64_t (*)()> g_monotonic_ms{system_monotonic_ms};
std::atomic<int (*)(struct timeval*)> g_wall_time{system_wall_time};
std::atomic<long (*)()> g_cpu_ms{system_cpu_ms};
std::atomic<void (*)(unsigned)> g_sleep_ms{system_sleep_ms};

template <class Fn>
void use(std::atomic<Fn>& slot, Fn given, Fn system) {
    slot.store(given != nullptr ? given : system, std::memory_order_release);
}

}  // namespace

extern "C" {

int64_t platform_monotonic_ms(void) {
    return g_monotonic_ms.load(std::memory_order_acquire)();
}

int platform_wall_time(struct timeval* now) {
    int rc = g_wall_time.load(std::memory_order_acquire)(now);
    // platform_wall_s ignores the result code, so a failed reading must leave 0 there, not an
    // uninitialised value.
    if (rc != 0)
        *now = timeval{};
    return rc;
}

time_t platform_wall_s(void) {
    struct timeval now;
    platform_wall_time(&now);
    return now.tv_sec;
}

long platform_cpu_ms(void) {
    return g_cpu_ms.load(std::memory_order_acquire)();
}

void platform_sleep_ms(unsigned ms) {
    g_sleep_ms.load(std::memory_order_acquire)(ms);
}

void platform_kernel_monotonic(struct timespec* now) {
    clock_gettime(CLOCK_MONOTONIC, now);
}

void platform_kernel_wall(struct timespec* now) {
    clock_gettime(CLOCK_REALTIME, now);
}

void platform_clock_use(const platform_clock_source* source) {
    platform_clock_source none{};
    const platform_clock_source& s = source != nullptr ? *source : none;
    use(g_monotonic_ms, s.monotonic_ms, system_monotonic_ms);
    use(g_wall_time, s.wall_time, system_wall_time);
    use(g_cpu_ms, s.cpu_ms, system_cpu_ms);
    use(g_sleep_ms, s.sleep_ms, system_sleep_ms);
}

}  // extern "C"
