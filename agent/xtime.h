// Time values and packed local dates for the NTP client and the time test.
//
// A time value counts 100-ns units since 1970-01-01 00:00:00 UTC; all bits set
// means no time. A date descriptor packs a local date and time into 64 bits:
//   bits 0-15 year, 16-21 month (1-12), 22-27 day (1-31), 28-31 day of week
//   (0 Sunday), 32-37 hour, 38-43 minute, 44-49 second (0-60), 50-63 millisecond.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <string>

using xtime_vnsec_t = uint64_t;
using xtime_descr_t = uint64_t;

inline constexpr xtime_vnsec_t XTIME_INVALID_VNSEC = ~static_cast<xtime_vnsec_t>(0);
inline constexpr uint64_t kVnsecPerSecond = 10'000'000;

// The fields of a descriptor, unpacked.
struct xtime_fields {
    unsigned year = 0;
    unsigned month = 0;
    unsigned day = 0;
    unsigned week = 0;
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
    unsigned msec = 0;
};

xtime_descr_t xtime_pack(const xtime_fields& f);
xtime_fields xtime_unpack(xtime_descr_t d);

xtime_vnsec_t time_vnsec();                // now; unset when the clock cannot be read
xtime_descr_t time_descr();                // now, as local time
xtime_descr_t time_vtod(xtime_vnsec_t v);  // a time value as local time
// The fields read as local standard time (no daylight-saving flag), with the
// milliseconds; unset when the system cannot convert them.
xtime_vnsec_t time_dtov(xtime_descr_t d);
int time_descr_valid(xtime_descr_t d);
// Day of week, 0 (Sunday) to 6, by Zeller's congruence (Gregorian calendar).
int time_week(int year, int month, int day);

// "UTC" and the local offset from UTC now as a sign and hhmm ("UTC+0800").
std::string getTimezone();
// Local date and time now as year_month_day-hour_minute_second (2024_07_30-09_39_14).
std::string getCurrentDateTime();
