// The time text of the WireGuard list's session id: the UTC date and the
// hour moved to UTC+8, without wrapping, and milliseconds of processor time.
#include <stdio.h>
#include <time.h>

#include "platform/clock.h"
#include "vpn_product.h"

namespace {

constexpr int kUtcPlus8 = 8;
constexpr int kTimeTextRoom = 18;

}  // namespace

extern "C" int get_time_str(char* buf) {
    if (buf == nullptr) return 0;
    time_t now = platform_wall_s();
    struct tm utc;
    if (gmtime_r(&now, &utc) == nullptr) {
        buf[0] = '\0';
        return 0;
    }
    long ms = platform_cpu_ms() % 1000;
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
