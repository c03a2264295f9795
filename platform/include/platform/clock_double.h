// The clock's double, for tests: while one lives, the platform clock reads
// it. Each reading follows the system's until the test sets it, and the
// system's clocks come back when the double goes. One lives at a time.
#pragma once

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

class clock_double {
  public:
    clock_double();
    ~clock_double();
    clock_double(const clock_double&) = delete;
    clock_double& operator=(const clock_double&) = delete;

    // Monotonic time runs on with the system's, `by_ms` further ahead of it
    // than before.
    void advance_ms(int64_t by_ms);
    // From the next reading on, each reading of monotonic time moves it
    // `step_ms` ahead for the ones after it, so a wait ends on its next look.
    void advance_per_reading_ms(int64_t step_ms);
    // Monotonic time from the test's own reader.
    void monotonic_from(int64_t (*reader)());

    // Wall time stands at this moment until set again.
    void wall_at(time_t seconds, long microseconds = 0);
    // Wall time from the test's own reader (0, or -1 when unreadable).
    void wall_from(int (*reader)(struct timeval* now));

    // Processor time stands at `ms`.
    void cpu_at(long ms);

    // Sleeps go to the test's own sleeper (which may move its clocks) and
    // take no time of their own.
    void sleep_with(void (*sleeper)(unsigned ms));
};
