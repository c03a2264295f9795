// The time text of the WireGuard list's session id: the UTC date and the
// hour moved to UTC+8, without wrapping, and milliseconds of processor time.
#include <stdio.h>
#include <time.h>

#include "vpn_product.h"

namespace {

constexpr int kUtcPlus8 = 8;
constexpr int kTimeTextRoom = 18;

time_t system_now() { return time(nullptr); }

long system_cpu_ms() { return static_cast<long>(clock() / (CLOCKS_PER_SEC / 1000)); }

}  // namespace

time_text_clock& time_text_clock_settings() {
    static time_text_clock clock{system_now, system_cpu_ms};
    return clock;
}

extern "C" int get_time_str(char* buf) {
    if (buf == nullptr) return 0;
    time_text_clock& c = time_text_clock_settings();
    time_t now = c.now_utc();
    struct tm utc;
    if (gmtime_r(&now, &utc) == nullptr) {
        buf[0] = '\0';
        return 0;
    }
    long ms = c.cpu_ms() % 1000;
    if (ms < 0) ms = 0;
    int n = snprintf(buf, kTimeTextRoom, "%d%d%d%02d%02d%02d%03d", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour + kUtcPlus8, utc.tm_min, utc.tm_sec,
                     static_cast<int>(ms));
    if (n < 0) {
        buf[0] = '\0';
        return 0;
    }
    return n < kTimeTextRoom ? n : kTimeTextRoom - 1;
}
