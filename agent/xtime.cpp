// Time values, packed local dates and the report's time texts.
#include "xtime.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "agent_log.h"
#include "platform/clock.h"

namespace {

// Shared by time_descr and time_vtod. A time that localtime_r cannot convert becomes descriptor 0,
// which time_descr_valid refuses because its year is below 1970.
xtime_descr_t descr_of(time_t seconds, unsigned msec) {
    struct tm local {};
    if (localtime_r(&seconds, &local) == nullptr)
        return 0;
    xtime_fields f;
    // struct tm counts years from 1900 and months from 0, while a descriptor holds the full year
    // and months from 1.
    f.year = static_cast<unsigned>(local.tm_year + 1900);
    f.month = static_cast<unsigned>(local.tm_mon + 1);
    f.day = static_cast<unsigned>(local.tm_mday);
    f.week = static_cast<unsigned>(local.tm_wday);
    f.hour = static_cast<unsigned>(local.tm_hour);
    f.minute = static_cast<unsigned>(local.tm_min);
    f.second = static_cast<unsigned>(local.tm_sec);
    f.msec = msec;
    return xtime_pack(f);
}

// Local time now, for the report texts; false when the clock cannot be read.
bool local_now(struct tm* local) {
    struct timeval now {};
    if (platform_wall_time(&now) != 0)
        return false;
    time_t seconds = now.tv_sec;
    return localtime_r(&seconds, local) != nullptr;
}

}  // namespace

// Each value is widened to 64 bits before its shift, since the upper fields lie beyond bit 31. The
// masks cut an oversized value so it cannot spill into its neighbour, but nothing is refused.
// Tuesday 2024-07-30 at midnight packs to 2024 + 7 * 65536 + 30 * 4194304 + 2 * 268435456 =
// 663160808.
xtime_descr_t xtime_pack(const xtime_fields& f) {
    return (static_cast<uint64_t>(f.year) & 0xFFFF) |
           ((static_cast<uint64_t>(f.month) & 0x3F) << 16) |
           ((static_cast<uint64_t>(f.day) & 0x3F) << 22) |
           ((static_cast<uint64_t>(f.week) & 0xF) << 28) |
           ((static_cast<uint64_t>(f.hour) & 0x3F) << 32) |
           ((static_cast<uint64_t>(f.minute) & 0x3F) << 38) |
           ((static_cast<uint64_t>(f.second) & 0x3F) << 44) |
           ((static_cast<uint64_t>(f.msec) & 0x3FFF) << 50);
}

// Shifts and masks must match xtime_pack exactly. The result is not checked: a month can come out
// as anything from 0 to 63.
xtime_fields xtime_unpack(xtime_descr_t d) {
    xtime_fields f;
    f.year = static_cast<unsigned>(d & 0xFFFF);
    f.month = static_cast<unsigned>((d >> 16) & 0x3F);
    f.day = static_cast<unsigned>((d >> 22) & 0x3F);
    f.week = static_cast<unsigned>((d >> 28) & 0xF);
    f.hour = static_cast<unsigned>((d >> 32) & 0x3F);
    f.minute = static_cast<unsigned>((d >> 38) & 0x3F);
    f.second = static_cast<unsigned>((d >> 44) & 0x3F);
    f.msec = static_cast<unsigned>((d >> 50) & 0x3FFF);
    return f;
}

xtime_vnsec_t time_vnsec() {
    struct timeval now {};
    if (platform_wall_time(&now) != 0 || now.tv_sec < 0)
        return XTIME_INVALID_VNSEC;
    // One microsecond is ten units, so 1 s and 500000 us give 15000000. A time before 1970 was
    // refused above because the value is unsigned.
    return static_cast<uint64_t>(now.tv_sec) * kVnsecPerSecond +
           static_cast<uint64_t>(now.tv_usec) * 10;
}

xtime_descr_t time_descr() {
    struct timeval now {};
    if (platform_wall_time(&now) != 0)
        return 0;
    return descr_of(now.tv_sec, static_cast<unsigned>(now.tv_usec / 1000));
}

xtime_descr_t time_vtod(xtime_vnsec_t v) {
    // Splits off whole seconds and cuts the rest to milliseconds: 15000000 gives 1 s and 500 ms.
    // Anything below a millisecond is lost.
    return descr_of(static_cast<time_t>(v / kVnsecPerSecond),
                    static_cast<unsigned>((v % kVnsecPerSecond) / 10'000));
}

// The stored weekday is not used, and mktime normalises fields that are out of range, so 31 April
// is read as 1 May. Use time_descr_valid to find out whether a date exists.
xtime_vnsec_t time_dtov(xtime_descr_t d) {
    xtime_fields f = xtime_unpack(d);
    struct tm local {};
    local.tm_year = static_cast<int>(f.year) - 1900;
    local.tm_mon = static_cast<int>(f.month) - 1;
    local.tm_mday = static_cast<int>(f.day);
    local.tm_hour = static_cast<int>(f.hour);
    local.tm_min = static_cast<int>(f.minute);
    local.tm_sec = static_cast<int>(f.second);
    local.tm_isdst = 0;
    time_t seconds = mktime(&local);
    if (seconds == static_cast<time_t>(-1) || seconds < 0)
        return XTIME_INVALID_VNSEC;
    return static_cast<uint64_t>(seconds) * kVnsecPerSecond +
           static_cast<uint64_t>(f.msec) * 10'000;
}

int time_week(int year, int month, int day) {
    // The formula counts January and February as months 13 and 14 of the year before, which puts
    // the leap day at the year's end. 2024-02-29 becomes month 14 of 2023, the sum is 60, and 60 %
    // 7 gives 4, Thursday.
    if (month < 3) {
        month += 12;
        year -= 1;
    }
    int c = year / 100;
    int y = year % 100;
    int w = (y + y / 4 + c / 4 - 2 * c + 26 * (month + 1) / 10 + day - 1) % 7;
    // % keeps the sign of a negative sum: 2000-03-01 sums to -25, which leaves -4 and becomes 3,
    // Wednesday.
    return w < 0 ? w + 7 : w;
}

int time_descr_valid(xtime_descr_t d) {
    xtime_fields f = xtime_unpack(d);
    if (f.year < 1970 || f.week > 6 || f.hour > 23 || f.minute > 59 || f.second > 60 ||
        f.msec > 999)
        return 0;
    unsigned last_day = 0;
    switch (f.month) {
        case 1: case 3: case 5: case 7: case 8: case 10: case 12:
            last_day = 31;
            break;
        case 4: case 6: case 9: case 11:
            last_day = 30;
            break;
        case 2: {
            // Century years are leap only when divisible by 400: 2000 is, 2100 is not.
            bool leap = f.year % 400 == 0 || (f.year % 4 == 0 && f.year % 100 != 0);
            last_day = leap ? 29 : 28;
            break;
        }
        // Month 0 and the values 13 to 63 that the six-bit field can also hold.
        default:
            return 0;
    }
    if (f.day > last_day)
        return 0;
    // The stored weekday must agree with the date, so 2024-07-30 passes only with week 2.
    int week = time_week(static_cast<int>(f.year), static_cast<int>(f.month),
                         static_cast<int>(f.day));
    return static_cast<unsigned>(week) == f.week ? 1 : 0;
}

std::string getTimezone() {
    struct tm local {};
    // When the clock cannot be read the offset is taken as 0, and the text is "UTC+0000".
    long offset_s = local_now(&local) ? local.tm_gmtoff : 0;
    // The sign is taken off first so that hours and minutes are both cut from a positive number:
    // -12600 s gives '-', 3 and 30, hence "UTC-0330".
    char sign = offset_s < 0 ? '-' : '+';
    long magnitude = labs(offset_s);
    char text[32];
    snprintf(text, sizeof text, "UTC%c%02ld%02ld", sign, magnitude / 3600,
             (magnitude % 3600) / 60);
    AGENT_LOG_INFO("getTimezone: %s\n", text);
    return text;
}

// An empty string means the local time could not be had. The zero-padded fields run from year to
// second, so texts with four-digit years sort in time order.
std::string getCurrentDateTime() {
    struct tm local {};
    if (!local_now(&local))
        return "";
    char text[64];
    snprintf(text, sizeof text, "%04d_%02d_%02d-%02d_%02d_%02d", local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}
