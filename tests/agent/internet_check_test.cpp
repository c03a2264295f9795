// The internet connection check: ping's lines, a real echo to the loopback,
// TCP targets through the network round-trip check.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "agent_process.h"
#include "internet_check.h"
#include "posture.h"
#include "posture_rule.h"
#include "test_util.h"

namespace {

// Checks how ping output lines are read and how get_intel_connection_status judges a list of
// targets. The fixture clears the rule and result records before a test, target() fills one slot
// of the rule, and the outcome is read both from the returned status and from the
// internetConnection text. The TCP targets are real ports on the loopback; the last test puts a
// script in place of ping to see its arguments. Rule and result are globals, so a test that runs
// the check twice replaces the result record in between.
NetworkCheckResult fresh() {
    NetworkCheckResult r;
    memset(&r, 0, sizeof r);
    r.ErrorCode = 1;
    return r;
}

// A reply line clears ErrorCode and gives the time in whole milliseconds: 12.345 becomes 12, but
// 0.041 becomes 1, not 0. The PING line only supplies the address, taken from its first
// parentheses, and leaves ErrorCode at 1. The summary's "time 0ms" has no equals sign and must not
// pass for an answer, and empty parentheses give no address.
TEST(PingLines, AnswerAndAddress) {
    const struct {
        const char* line;
        int error, rtt, ip_number;
        const char* ip;
    } cases[] = {
        {"64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.041 ms", 0, 1, 0, ""},
        {"64 bytes from 192.0.2.1: icmp_seq=1 ttl=60 time=12.345 ms", 0, 12, 0, ""},
        {"64 bytes from 192.0.2.1: icmp_seq=1 ttl=60 time=7 ms", 0, 7, 0, ""},
        {"PING example.test (192.0.2.1) 56(84) bytes of data.", 1, 0, 1, "192.0.2.1"},
        {"PING example.test (192.0.2.1): 56 data bytes", 1, 0, 1, "192.0.2.1"},
        {"1 packets transmitted, 0 received, 100% packet loss, time 0ms", 1, 0, 0, ""},
        {"() nothing between", 1, 0, 0, ""},
    };
    for (const auto& c : cases) {
        NetworkCheckResult r = fresh();
        read_ping_line(c.line, &r);
        EXPECT_EQ(r.ErrorCode, c.error) << c.line;
        EXPECT_EQ(r.Address[0].summary.RTT, c.rtt) << c.line;
        EXPECT_EQ(r.IPNumber, c.ip_number) << c.line;
        EXPECT_STREQ(r.Address[0].IP, c.ip) << c.line;
    }
}

class InternetCheck : public ::testing::Test {
protected:
    void SetUp() override {
        // Parsing an empty object zeroes the whole rule record, so no target of an earlier test is
        // left over.
        parse_rule("{}");
        g_client_sec_full_result = _CLIENT_SEC_FULL_RESULT{};
        g_bfull_detect = true;
    }
    // The flag is global and would otherwise stay on for later tests in the same process.
    void TearDown() override { g_bfull_detect = false; }
    // Sets the count to i + 1, so slots have to be filled upwards from 0; writing slot 0 again
    // shrinks the list to that one target.
    static void target(int i, int protocol, const char* host, int port, int tunnel = 0) {
        _INTERNET_CHECK_INFO& e = g_client_sec_info.InternetConnection[i];
        e.protocol = protocol;
        snprintf(e.host, sizeof e.host, "%s", host);
        e.port = port;
        e.tunnel = tunnel;
        g_client_sec_info.nInternetCount = i + 1;
    }
};

TEST_F(InternetCheck, TcpTargets) {
    agent_test::open_port listening;
    int open_port = listening.port(), closed = tervox_test::free_port(false);
    target(0, 6, "127.0.0.1", closed);
    // With no target reached the status is 0; further down one reachable target is enough for 1.
    EXPECT_EQ(get_intel_connection_status(), 0);
    target(1, 6, "127.0.0.1", open_port);
    target(2, 6, "127.0.0.1", closed, 1);  // through the tunnel: skipped
    target(3, 17, "192.0.2.9", 53);        // no probe of its own
    g_client_sec_full_result = _CLIENT_SEC_FULL_RESULT{};
    EXPECT_EQ(get_intel_connection_status(), 1);
    std::string c = std::to_string(closed), o = std::to_string(open_port);
    // Entries follow the slot order, with 0 for reached and 1 for not reached. The tunnel target
    // leaves no entry at all, while the protocol 17 target is listed as not reached and without
    // its port.
    EXPECT_EQ(g_client_sec_full_result.internetConnection,
              "127.0.0.1:" + c + "=1|!@#$|127.0.0.1:" + o + "=0|!@#$|192.0.2.9=1");
}

TEST_F(InternetCheck, PingOfTheLoopback) {
    // Protocol 1 is the ping case; its entry in the result is the host alone, without a port.
    target(0, 1, "127.0.0.1", 0);
    EXPECT_EQ(get_intel_connection_status(), 1);
    EXPECT_EQ(g_client_sec_full_result.internetConnection, "127.0.0.1=0");
}

TEST_F(InternetCheck, APingOnThePathAndAHostThatReadsAsAnOption) {
    // A fake ping with exact lines, found on the search path.
    const std::string bin = tervox_test::root() + "/fakebin";
    mkdir(bin.c_str(), 0755);
    const std::string args_file = tervox_test::root() + "/ping.args";
    // The script first records its arguments, so the arguments file also tells whether ping was
    // started at all.
    tervox_test::write_file(bin + "/ping",
                            "#!/bin/sh\necho \"$@\" > " + args_file +
                                "\necho 'PING h.test (198.51.100.4) 56(84) bytes of data.'\n"
                                "echo '64 bytes from 198.51.100.4: icmp_seq=1 ttl=60 time=3.5 ms'\n");
    chmod((bin + "/ping").c_str(), 0755);
    // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
    std::string path = getenv("PATH");
    setenv("PATH", (bin + ":" + path).c_str(), 1);
    target(0, 1, "h.test", 0);
    EXPECT_EQ(get_intel_connection_status(), 1);
    EXPECT_EQ(tervox_test::read_file(args_file), "-c 1 -W 1 -w 3 -- h.test\n");
    // Removed so that its absence after the next check proves that no ping was started for the
    // host "-f".
    unlink(args_file.c_str());
    target(0, 1, "-f", 0);
    g_client_sec_full_result = _CLIENT_SEC_FULL_RESULT{};
    EXPECT_EQ(get_intel_connection_status(), 0);
    EXPECT_FALSE(tervox_test::file_exists(args_file));
    EXPECT_EQ(g_client_sec_full_result.internetConnection, "-f=1");
    setenv("PATH", path.c_str(), 1);
}

}  // namespace
