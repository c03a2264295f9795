/*
 * The one clock of the system: monotonic time for intervals and deadlines,
 * wall time for stamps and dates, the process's processor time, and sleeps.
 * Every reading goes through here so that tests can move time
 * (platform/clock_double.h); nothing else replaces the readers.
 */
#ifndef TERVOX_PLATFORM_CLOCK_H
#define TERVOX_PLATFORM_CLOCK_H

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Milliseconds of a clock that never goes back (CLOCK_MONOTONIC). */
int64_t platform_monotonic_ms(void);
/* The time of day, seconds and microseconds since 1970: 0, or -1 when it
 * cannot be read (*now is then zero). */
int platform_wall_time(struct timeval* now);
/* Seconds since 1970. */
time_t platform_wall_s(void);
/* Processor time of the process in milliseconds. */
long platform_cpu_ms(void);
/* Sleeps `ms` milliseconds, going on after signals. */
void platform_sleep_ms(unsigned ms);

/* The system's CLOCK_MONOTONIC and CLOCK_REALTIME themselves, for the thread
 * layer's timed waits: the kernel holds their deadlines against its own
 * clocks, so a test's clock never moves these. */
void platform_kernel_monotonic(struct timespec* now);
void platform_kernel_wall(struct timespec* now);

/* Readers in place of the system's, for tests: a null slot keeps the
 * system's reading, and a null source puts every reading back. */
typedef struct platform_clock_source {
    int64_t (*monotonic_ms)(void);
    int (*wall_time)(struct timeval* now);
    long (*cpu_ms)(void);
    void (*sleep_ms)(unsigned ms);
} platform_clock_source;

void platform_clock_use(const platform_clock_source* source);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif /* TERVOX_PLATFORM_CLOCK_H */
