// Time values, NTP timestamps, packed dates, the dotted-quad test and the
// report's time texts.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "ntp_client.h"
#include "platform/clock_double.h"
#include "xtime.h"

namespace {

// Runs the test under a POSIX TZ rule and a fixed clock.
class fixed_time {
public:
    fixed_time(const char* tz, time_t now) {
        setenv("TZ", tz, 1);
        tzset();
        now_s() = now;
        clock_.wall_from(&fixed_time::clock);
    }
    ~fixed_time() {
        unsetenv("TZ");
        tzset();
    }

private:
    static time_t& now_s() {
        static time_t now = 0;
        return now;
    }
    static int clock(struct timeval* tv) {
        tv->tv_sec = now_s();
        tv->tv_usec = 250'000;
        return 0;
    }
    clock_double clock_;
};

TEST(NtpTimestamp, ConvertsTimeValuesBothWays) {
    struct Case {
        xtime_vnsec_t value;
        uint32_t seconds;
        uint32_t fraction;
    } cases[] = {
        {0, 2'208'988'800u, 0},
        {5'000'000, 2'208'988'800u, 2'147'483'648u},  // half a second
        {10'000'000, 2'208'988'801u, 0},
        {17'222'976'000'000'000ULL + 2'500'000, 3'931'286'400u, 1'073'741'824u},
    };
    for (const auto& c : cases) {
        xntp_timestamp ts = ntp_timestamp_from_vnsec(c.value);
        EXPECT_EQ(ts.seconds, c.seconds) << c.value;
        EXPECT_EQ(ts.fraction, c.fraction) << c.value;
    }
    // Back: the epoch itself and anything before it are no time.
    EXPECT_EQ(ntp_timestamp_to_vnsec({2'208'988'800u, 0}), XTIME_INVALID_VNSEC);
    EXPECT_EQ(ntp_timestamp_to_vnsec({0, 12345}), XTIME_INVALID_VNSEC);
    EXPECT_EQ(ntp_timestamp_to_vnsec({2'208'988'801u, 2'147'483'648u}), 15'000'000u);
    EXPECT_EQ(ntp_timestamp_to_vnsec({3'931'286'400u, 1'073'741'824u}),
              17'222'976'000'000'000ULL + 2'500'000);
}

TEST(NtpTimestamp, OffsetOfTheFourTimes) {
    EXPECT_EQ(ntp_calc_4T({100, 200, 210, 120}), 215u);
    // A server behind the client: the differences are negative.
    EXPECT_EQ(ntp_calc_4T({1000, 400, 410, 1020}), 1020u - 605u);
    // Division truncates toward zero: (1 + -4) / 2 = -1.
    EXPECT_EQ(ntp_calc_4T({100, 101, 106, 110}), 109u);
}

TEST(NtpRequest, IsTheClientMessageWithT1AsTransmitTimestamp) {
    xntp_pack_t request;
    ntp_init_req_packet(&request);
    request.transmit = ntp_timestamp_from_vnsec(5'000'000);
    uint8_t wire[kNtpPacketLen];
    ASSERT_TRUE(ntp_hton_packet(request, wire, sizeof wire));
    const uint8_t expect[kNtpPacketLen] = {
        0x1b, 0x00, 0x04, 0xfa, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0,    0,    0,    0,    0,    0,    0,    0,
        0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
        0,    0,    0,    0,    0x83, 0xaa, 0x7e, 0x80, 0x80, 0x00, 0x00, 0x00,
    };
    EXPECT_EQ(std::string(reinterpret_cast<char*>(wire), sizeof wire),
              std::string(reinterpret_cast<const char*>(expect), sizeof expect));
    uint8_t small[47];
    EXPECT_FALSE(ntp_hton_packet(request, small, sizeof small));
}

TEST(NtpAnswer, ReaderTakesTheTwoServerTimesOrRefuses) {
    xntp_pack_t answer;
    answer.receive = {2'208'988'810u, 0};
    answer.transmit = {2'208'988'811u, 2'147'483'648u};
    uint8_t wire[64] = {};
    ASSERT_TRUE(ntp_hton_packet(answer, wire, sizeof wire));

    xntp_times times;
    EXPECT_EQ(ntp_read_answer(wire, 48, &times), 0);
    EXPECT_EQ(times.t2, 100'000'000u);
    EXPECT_EQ(times.t3, 115'000'000u);
    // Bytes past the message are not read.
    EXPECT_EQ(ntp_read_answer(wire, 64, &times), 0);
    EXPECT_EQ(ntp_read_answer(wire, 47, &times), ENODATA);
    EXPECT_EQ(ntp_read_answer(nullptr, 0, &times), ENODATA);

    answer.transmit.seconds = 0;
    ntp_hton_packet(answer, wire, sizeof wire);
    EXPECT_EQ(ntp_read_answer(wire, 48, &times), ETIME);
    answer.transmit.seconds = 2'208'988'811u;
    answer.receive.seconds = 2'208'988'800u;
    ntp_hton_packet(answer, wire, sizeof wire);
    EXPECT_EQ(ntp_read_answer(wire, 48, &times), ETIME);
}

TEST(NameIsIpv4, DottedQuadTest) {
    struct Case {
        const char* text;
        bool is_address;
        uint32_t address;
    } cases[] = {
        {"1.2.3.4", true, 0x01020304},
        {"255.255.255.255", true, 0xffffffff},
        {"010.0.0.1", true, 0x0a000001},
        {"127.0.0.1", true, 0x7f000001},
        {"1.2.3.4.5", true, 0x01020304},  // reading stops before a fifth group
        {"1.2.3.4.", true, 0x01020304},
        {"1.2.3", false, 0},
        {"1.2.3.256", false, 0},
        {"1.2.3.4x", false, 0},
        {"1..2.3", false, 0},
        {".1.2.3", false, 0},
        {"a.b.c.d", false, 0},
        {"pool.ntp.org", false, 0},
        {"99999999999.1.1.1", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        uint32_t address = 12345;
        EXPECT_EQ(name_is_ipv4(c.text, &address), c.is_address) << c.text;
        EXPECT_EQ(address, c.is_address ? c.address : 0xffffffffu) << c.text;
    }
    EXPECT_FALSE(name_is_ipv4(nullptr, nullptr));
}

TEST(TimeWeek, ZellersCongruence) {
    struct Case {
        int year, month, day, week;
    } cases[] = {
        {2024, 7, 30, 2}, {2000, 1, 1, 6}, {1970, 1, 1, 4}, {2024, 2, 29, 4},
        {2023, 12, 31, 0}, {1900, 3, 1, 4}, {2100, 2, 28, 0}, {2038, 1, 19, 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(time_week(c.year, c.month, c.day), c.week)
            << c.year << "-" << c.month << "-" << c.day;
}

TEST(TimeDescr, ValidityOfPackedDates) {
    auto descr = [](unsigned y, unsigned mo, unsigned d, unsigned w, unsigned h = 12,
                    unsigned mi = 0, unsigned s = 0, unsigned ms = 0) {
        return xtime_pack({y, mo, d, w, h, mi, s, ms});
    };
    struct Case {
        const char* name;
        xtime_descr_t d;
        int valid;
    } cases[] = {
        {"leap day of 2024", descr(2024, 2, 29, 4), 1},
        {"no leap day in 2023", descr(2023, 2, 29, 3), 0},
        {"leap day of 2000", descr(2000, 2, 29, 2), 1},
        {"no leap day in 1900 centuries", descr(2100, 2, 29, 1), 0},
        {"wrong day of week", descr(2024, 2, 29, 3), 0},
        {"April has 30 days", descr(2024, 4, 31, 3), 0},
        {"December has 31", descr(2023, 12, 31, 0), 1},
        {"month 13", descr(2024, 13, 1, 0), 0},
        {"month 0", descr(2024, 0, 1, 0), 0},
        {"before 1970", descr(1969, 12, 31, 3), 0},
        {"leap second", descr(2016, 12, 31, 6, 23, 59, 60), 1},
        {"second 61", descr(2016, 12, 31, 6, 23, 59, 61), 0},
        {"hour 24", descr(2024, 7, 30, 2, 24), 0},
        {"millisecond 999", descr(2024, 7, 30, 2, 9, 39, 14, 999), 1},
        {"millisecond 1000", descr(2024, 7, 30, 2, 9, 39, 14, 1000), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(time_descr_valid(c.d), c.valid) << c.name;
}

TEST(TimeDescr, LocalBreakDownAndBack) {
    fixed_time clock("CST-8", 1'722'303'554);  // 2024-07-30 01:39:14 UTC
    xtime_fields f = xtime_unpack(time_vtod(1'722'303'554ULL * kVnsecPerSecond + 1'234'567));
    EXPECT_EQ(f.year, 2024u);
    EXPECT_EQ(f.month, 7u);
    EXPECT_EQ(f.day, 30u);
    EXPECT_EQ(f.week, 2u);
    EXPECT_EQ(f.hour, 9u);
    EXPECT_EQ(f.minute, 39u);
    EXPECT_EQ(f.second, 14u);
    EXPECT_EQ(f.msec, 123u);
    EXPECT_EQ(time_dtov(time_vtod(1'722'303'554ULL * kVnsecPerSecond + 1'234'567)),
              1'722'303'554ULL * kVnsecPerSecond + 1'230'000);

    xtime_fields now = xtime_unpack(time_descr());
    EXPECT_EQ(now.hour, 9u);
    EXPECT_EQ(now.msec, 250u);
    EXPECT_EQ(time_vnsec(), 1'722'303'554ULL * kVnsecPerSecond + 2'500'000);
}

TEST(ReportTimes, TimezoneAndDateTimeUnderASetTz) {
    struct Case {
        const char* tz;
        time_t now;
        const char* zone;
        const char* date_time;
    } cases[] = {
        {"UTC0", 1'709'283'907, "UTC+0000", "2024_03_01-09_05_07"},
        {"CST-8", 1'709'255'107, "UTC+0800", "2024_03_01-09_05_07"},
        {"NST+3:30", 1'709'296'507, "UTC-0330", "2024_03_01-09_05_07"},
        // Summer time counts: the offset taken now.
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1'722'303'554, "UTC+0200", "2024_07_30-03_39_14"},
    };
    for (const auto& c : cases) {
        fixed_time clock(c.tz, c.now);
        EXPECT_EQ(getTimezone(), c.zone) << c.tz;
        EXPECT_EQ(getCurrentDateTime(), c.date_time) << c.tz;
    }
}

}  // namespace
