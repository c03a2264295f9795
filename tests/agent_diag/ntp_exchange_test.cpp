// The NTP client and the time test against chrony and the UDP double.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "diag_test_util.h"
#include "diagnose_report.h"
#include "ntp_client.h"
#include "ntp_peers.h"
#include "ntp_test.h"
#include "test_util.h"

namespace {

using agent_diag_test::chrony_server;
using agent_diag_test::expect_lines_match;
using agent_diag_test::kDateTimePattern;
using agent_diag_test::ntp_double;
using agent_diag_test::report_lines;

// Ten million units to the second, so one unit of these times is 100 ns.
constexpr int64_t kSecond = 10'000'000;

// The signed result keeps the direction: negative when `a` is earlier than `b`, for example
// -10,000,000 when it is one second behind.
int64_t distance(xtime_vnsec_t a, xtime_vnsec_t b) {
    return static_cast<int64_t>(a - b);
}

// Runs [time] against 127.0.0.1:`port` in UTC; what it printed.
std::string run_time_section(uint16_t port) {
    // The report's UTC+0000 line and the timegm() conversions in the tests depend on this zone.
    // tzset() makes the C library take up the changed variable.
    setenv("TZ", "UTC0", 1);
    tzset();
    agent_diag_test::loopback_targets targets;
    targets.ntp_port = port;
    agent_diag_test::write_diag_settings(targets);
    EXPECT_EQ(diagnoseInit(), 0);
    // Capturing starts after diagnoseInit(), so the returned text is what diagnoseTime() printed
    // and nothing from the setup.
    tervox_test::stdout_capture out;
    diagnoseTime();
    return out.stop();
}

// A run without a usable answer is expected as an empty `ntptime` and a `diff` of -1; the local
// time and the zone are reported either way.
std::vector<std::string> time_section(const std::string& ntptime, const std::string& diff) {
    return {"[time]", std::string("localtime=") + kDateTimePattern, "ntptime=" + ntptime,
            "timezone=UTC+0000", "diff=" + diff};
}

TEST(NtpClient, RequestGoesOutByteForByteWithT1) {
    ntp_double peer(ntp_double::mode::ahead_120s);
    ASSERT_TRUE(peer.ok());
    xntp_client_t* client = ntpcli_open();
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(ntpcli_config(client, "127.0.0.1", peer.port()), 0);
    ASSERT_NE(ntpcli_req_time(client, 3000), XTIME_INVALID_VNSEC);

    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u);
    // t1 is the client's own record of the time it put in the request, so the expected bytes can
    // be exact although the clock differs on each run.
    xntp_timestamp t1 = ntp_timestamp_from_vnsec(client->times.t1);
    // The length is given because the literal holds zero bytes; without it the string would end
    // after the first byte. That byte, 0x1b, is binary 00 011 011: no leap warning, version 3,
    // mode 3 (client).
    std::string expect("\x1b\x00\x04\xfa\x00\x01\x00\x00\x00\x01\x00\x00", 12);
    // The 28 zero bytes are the reference ID (4) and the reference, originate and receive
    // timestamps (8 each). With the 12 before them and the 8 of the transmit timestamp the packet
    // is 48 bytes long.
    expect.append(28, '\0');
    // Seconds go before fraction, each with its highest byte first, as NTP sends them.
    for (uint32_t word : {t1.seconds, t1.fraction})
        for (int shift = 24; shift >= 0; shift -= 8)
            expect.push_back(static_cast<char>((word >> shift) & 0xff));
    EXPECT_EQ(requests[0], expect);
    ntpcli_close(client);
}

TEST(NtpClient, ChronyAnswersWithOurOwnClock) {
    chrony_server chrony;
    std::string why;
    if (!chrony.start(&why))
        GTEST_SKIP() << why;
    // A numeric address and a name, so that the lookup of a host name is covered too.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        // The clock is read on both sides of the exchange. The server's time may lie at most one
        // second outside that span, however long the exchange itself takes.
        xtime_vnsec_t before = time_vnsec();
        xtime_vnsec_t server = ntpcli_get_time(host, chrony.port(), 3000);
        xtime_vnsec_t after = time_vnsec();
        ASSERT_NE(server, XTIME_INVALID_VNSEC) << host << ": errno " << errno;
        EXPECT_GT(distance(server, before), -kSecond) << host;
        EXPECT_LT(distance(server, after), kSecond) << host;
    }
}

// A reply one byte short of the 48-byte packet ends in ENODATA, and a transmit time with zero
// seconds in ETIME. The single request counted at the end shows that the client does not ask again
// by itself.
TEST(NtpClient, AnswersItMustRefuse) {
    struct Case {
        ntp_double::mode mode;
        int code;
    } cases[] = {
        {ntp_double::mode::short_47, ENODATA},
        {ntp_double::mode::zero_seconds, ETIME},
    };
    for (const auto& c : cases) {
        ntp_double peer(c.mode);
        ASSERT_TRUE(peer.ok());
        // Cleared so that a value left by an earlier call cannot pass for this one's result.
        errno = 0;
        EXPECT_EQ(ntpcli_get_time("127.0.0.1", peer.port(), 3000), XTIME_INVALID_VNSEC);
        EXPECT_STREQ(strerrorname_np(errno), strerrorname_np(c.code));
        EXPECT_EQ(peer.requests().size(), 1u);
    }
}

// The double answers first from a second socket and then from the port that was asked. The client
// has to skip the first datagram and go on waiting; the single request shows that it did not start
// over.
TEST(NtpClient, DatagramFromAnotherPortIsDroppedWithinTheSameWait) {
    ntp_double peer(ntp_double::mode::foreign_first);
    ASSERT_TRUE(peer.ok());
    xtime_vnsec_t server = ntpcli_get_time("127.0.0.1", peer.port(), 3000);
    ASSERT_NE(server, XTIME_INVALID_VNSEC) << strerrorname_np(errno);
    // The offset is the real answer's (about 0), not the foreign one's 1000 s.
    EXPECT_LT(std::llabs(distance(server, time_vnsec())), kSecond);
    EXPECT_EQ(peer.requests().size(), 1u);
}

TEST(NtpClient, SilentServerTimesOut) {
    ntp_double peer(ntp_double::mode::silent);
    ASSERT_TRUE(peer.ok());
    errno = 0;
    EXPECT_EQ(ntpcli_get_time("127.0.0.1", peer.port(), 200), XTIME_INVALID_VNSEC);
    EXPECT_STREQ(strerrorname_np(errno), "ETIMEDOUT");
}

TEST(NtpClient, ConfigRefusesBadArguments) {
    xntp_client_t* client = ntpcli_open();
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(ntpcli_config(client, "127.0.0.1", 4123), 0);
    // The limit lies between 255 characters, accepted further down, and 256, refused here. The
    // refused call must leave the host and port of the earlier configuration as they were.
    std::string long_host(256, 'a');
    EXPECT_EQ(ntpcli_config(client, long_host.c_str(), 99), EINVAL);
    EXPECT_STREQ(client->host, "127.0.0.1");
    EXPECT_EQ(client->port, 4123u);
    EXPECT_EQ(ntpcli_config(client, nullptr, 99), EINVAL);
    EXPECT_EQ(ntpcli_config(nullptr, "127.0.0.1", 99), EINVAL);
    EXPECT_EQ(ntpcli_config(client, std::string(255, 'b').c_str(), 99), 0);
    ntpcli_close(client);
    // Closing a null client is allowed and does nothing that the test could trip over.
    ntpcli_close(nullptr);

    errno = 0;
    EXPECT_EQ(ntpcli_req_time(nullptr, 10), XTIME_INVALID_VNSEC);
    EXPECT_STREQ(strerrorname_np(errno), "EINVAL");
    errno = 0;
    EXPECT_EQ(ntpcli_get_time(long_host.c_str(), 123, 10), XTIME_INVALID_VNSEC);
    EXPECT_STREQ(strerrorname_np(errno), "EINVAL");
}

// Here chronyd serves this machine's own clock, so both times agree and diff is 0. The first
// attempt succeeds, hence nothing follows the colon on its line.
TEST(TimeSection, ClocksAgreeWithChrony) {
    chrony_server chrony;
    std::string why;
    if (!chrony.start(&why))
        GTEST_SKIP() << why;
    std::string printed = run_time_section(chrony.port());
    expect_lines_match(report_lines(), time_section(kDateTimePattern, "0"));
    EXPECT_NE(printed.find("\n[1] 127.0.0.1:" + std::to_string(chrony.port()) + " : \n"),
              std::string::npos)
        << printed;
    // Microseconds apart at most; seconds are rounded up.
    EXPECT_TRUE(tervox_test::like(printed, "*\tDeviation    : *# us\n\tDeviation    : # s\n*"))
        << printed;
}

TEST(TimeSection, ServerTwoMinutesAheadGivesDiff1) {
    ntp_double peer(ntp_double::mode::ahead_120s);
    ASSERT_TRUE(peer.ok());
    std::string printed = run_time_section(peer.port());
    auto lines = report_lines();
    expect_lines_match(lines, time_section(kDateTimePattern, "1"));
    EXPECT_EQ(peer.requests().size(), 1u);

    // The result printed last is "local&server&1"; the server's time is the
    // local one plus two minutes.
    std::string last_line = printed.substr(printed.rfind('\n', printed.size() - 2) + 1);
    EXPECT_TRUE(tervox_test::like(
        last_line, std::string(kDateTimePattern) + "&" + kDateTimePattern + "&1\n"))
        << printed;
    // Both times are parsed from the report. They hold whole seconds, so dropping the fractions
    // can move the difference of 120 by one either way.
    struct tm local {}, server {};
    ASSERT_NE(strptime(lines[1].c_str() + strlen("localtime="), "%Y-%m-%d %H:%M:%S", &local),
              nullptr);
    ASSERT_NE(strptime(lines[2].c_str() + strlen("ntptime="), "%Y-%m-%d %H:%M:%S", &server),
              nullptr);
    double ahead_s = difftime(timegm(&server), timegm(&local));
    EXPECT_GE(ahead_s, 119);
    EXPECT_LE(ahead_s, 121);
    // Local minus server: two minutes behind, give or take the exchange's
    // own time on either side.
    size_t at = printed.find("\tDeviation    : ");
    ASSERT_NE(at, std::string::npos) << printed;
    // The first Deviation line is the one in microseconds, and strtoll() stops at the blank before
    // "us". The value must lie within half a second of -120,000,000.
    long long deviation_us = strtoll(printed.c_str() + at + strlen("\tDeviation    : "), nullptr, 10);
    EXPECT_GT(deviation_us, -120'500'000) << printed;
    EXPECT_LT(deviation_us, -119'500'000) << printed;
    // The figure in seconds has no sign, unlike the one in microseconds. Because it is rounded up
    // it may be 120 or 121, which the pattern 12# allows for.
    EXPECT_TRUE(tervox_test::like(printed, "*us\n\tDeviation    : 12# s\n*")) << printed;
    EXPECT_TRUE(tervox_test::like(printed, "*\tLocal time   : [ ####-##-## # ##:##:##.### ]\n*"))
        << printed;
}

// An answer that the client refuses counts as a failed attempt just like a missing one, so the
// section asks five times and then gives up. Each attempt's line ends in the error number.
TEST(TimeSection, RefusedAnswersFailEveryAttempt) {
    ntp_double peer(ntp_double::mode::short_47);
    ASSERT_TRUE(peer.ok());
    std::string printed = run_time_section(peer.port());
    expect_lines_match(report_lines(), time_section("", "-1"));
    EXPECT_EQ(peer.requests().size(), 5u);
    std::string fifth = "\n[5] 127.0.0.1:" + std::to_string(peer.port()) +
                        " : errno = " + std::to_string(ENODATA) + "\n";
    EXPECT_NE(printed.find(fifth), std::string::npos) << printed;
}

TEST(TimeSection, NoAnswerMeansFiveAttemptsAndDiffMinus1) {
    ntp_double peer(ntp_double::mode::silent);
    ASSERT_TRUE(peer.ok());
    std::string printed = run_time_section(peer.port());
    expect_lines_match(report_lines(), time_section("", "-1"));
    EXPECT_EQ(peer.requests().size(), 5u);
    EXPECT_NE(printed.find("\n[5] 127.0.0.1:" + std::to_string(peer.port()) + " : errno = " +
                           std::to_string(ETIMEDOUT) + "\n"),
              std::string::npos)
        << printed;
    // Together with the five requests this shows that the fifth attempt is the last.
    EXPECT_EQ(printed.find("[6]"), std::string::npos);
}

TEST(TimeSection, ReportThatCannotBeOpenedIsSkipped) {
    agent_diag_test::write_diag_settings({});
    ASSERT_EQ(diagnoseInit(), 0);
    std::string path = g_diagnose_file;
    ASSERT_EQ(unlink(path.c_str()), 0);
    const std::string target = tervox_test::root() + "/nowhere-of-ours";
    // The link points to a file that does not exist. An open that followed it and created the file
    // would make the target appear, so the last check proves that the report is not written
    // through a link.
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    tervox_test::stdout_capture out;
    diagnoseTime();
    EXPECT_EQ(out.stop(), "open ini error\n");
    EXPECT_FALSE(tervox_test::file_exists(target));
}

}  // namespace
