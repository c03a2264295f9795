#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "osal.h"
#include "platform/clock_double.h"
#include "test_util.h"
#include "vpn_log.h"

namespace {

std::vector<std::pair<int, std::string>> g_lines;

void collect(int level, const char* line) { g_lines.emplace_back(level, line); }

// The logger's state is process-wide and the library never clears its option
// bits, so each test starts without sinks and sets what it needs.
class Logger : public ::testing::Test {
protected:
    void SetUp() override {
        g_lines.clear();
        forget_sinks();
        dovev_vpn_set_log_callback(collect);
        set_log_level(VPN_LOG_INFO);
    }
    void TearDown() override {
        dovev_vpn_set_log_callback(nullptr);
        forget_sinks();
    }
    static void forget_sinks() {
        log_flags = 0;
        if (log_fd != -1) close(log_fd);
        log_fd = -1;
    }

    static std::string prefix_of(const char* tag, const char* file, unsigned line) {
        char buf[256];
        snprintf(buf, sizeof buf, "%sP-%u, T-%u %s:%u <%s> ", tag, (unsigned)getpid(),
                 thrd_current_tid(), file, line, g_chProcessName);
        return buf;
    }
};

TEST_F(Logger, LineLayoutWithoutTime) {
    dovev_vpn_logprint(VPN_LOG_INFO, "conn.cpp", 42, "hello %d", 7);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_STREQ(g_chProcessName, "common_tests");
    EXPECT_EQ(g_lines[0].second, prefix_of("(INFO):  ", "conn.cpp", 42) + "hello 7\n");
}

TEST_F(Logger, LevelTags) {
    struct {
        int level;
        const char* tag;
    } cases[] = {{0, "(DEBUG): "}, {1, "(INFO):  "}, {2, "(WARNING): "}, {3, "(ERROR): "},
                 {7, "(INFO):  "}};
    set_log_level(VPN_LOG_DEBUG);
    for (const auto& c : cases) {
        g_lines.clear();
        dovev_vpn_logprint(c.level, "f.c", 1, "x\n");
        ASSERT_EQ(g_lines.size(), 1u);
        EXPECT_EQ(g_lines[0].second, prefix_of(c.tag, "f.c", 1) + "x\n") << c.level;
        EXPECT_EQ(g_lines[0].first, c.level);
    }
}

TEST_F(Logger, LevelFilterDropsLowerLevels) {
    dovev_vpn_logprint(VPN_LOG_DEBUG, "f.c", 1, "dropped");
    EXPECT_TRUE(g_lines.empty());
    set_log_level(VPN_LOG_ERROR);
    dovev_vpn_logprint(VPN_LOG_WARNING, "f.c", 1, "dropped");
    EXPECT_TRUE(g_lines.empty());
    set_log_level(-5);  // signed comparison
    dovev_vpn_logprint(-1, "f.c", 1, "kept");
    EXPECT_EQ(g_lines.size(), 1u);
}

TEST_F(Logger, ExactlyOneFinalLineFeed) {
    dovev_vpn_logprint(VPN_LOG_INFO, "f.c", 1, "same");
    dovev_vpn_logprint(VPN_LOG_INFO, "f.c", 1, "same\n");
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0].second, g_lines[1].second);
}

TEST_F(Logger, EmptyMessagePrintsTheDiagnosticOnly) {
    tervox_test::stdout_capture out;
    dovev_vpn_logprint(VPN_LOG_INFO, "f.c", 1, "%s", "");
    std::string printed = out.stop();
    EXPECT_TRUE(g_lines.empty());
    EXPECT_EQ(printed.rfind("logprint: vsnprintf return 0, error ", 0), 0u) << printed;
}

TEST_F(Logger, LongMessageIsCutToTheLineLimit) {
    std::string big(20000, 'a');
    dovev_vpn_logprint(VPN_LOG_INFO, "f.c", 1, "%s", big.c_str());
    ASSERT_EQ(g_lines.size(), 1u);
    const std::string& line = g_lines[0].second;
    EXPECT_EQ(line.size(), static_cast<size_t>(VPN_LOG_LINE_MAX));
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line[line.size() - 2], 'a');

    // A message that just fits is kept whole.
    g_lines.clear();
    size_t prefix = prefix_of("(INFO):  ", "f.c", 1).size();
    std::string fits(VPN_LOG_LINE_MAX - 1 - prefix, 'b');
    dovev_vpn_logprint(VPN_LOG_INFO, "f.c", 1, "%s", fits.c_str());
    EXPECT_EQ(g_lines[0].second, prefix_of("(INFO):  ", "f.c", 1) + fits + "\n");
}

TEST_F(Logger, TheTimePrefixIsTheClocksLocalTime) {
    setenv("TZ", "UTC0", 1);
    tzset();
    {
        clock_double clock;
        clock.wall_at(1712174709, 45678);  // 20:05:09.045678 UTC on 3 April 2024
        dovev_vpn_set_log_opt(VPN_LOG_OPT_TIME, nullptr);
        dovev_vpn_logprint(VPN_LOG_INFO, "f.c", 3, "t");
    }
    unsetenv("TZ");
    tzset();
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].second,
              "2024-04-03 20:05:09.45 " + prefix_of("(INFO):  ", "f.c", 3) + "t\n");
}

TEST_F(Logger, TimePrefixHasUnpaddedMilliseconds) {
    dovev_vpn_set_log_opt(VPN_LOG_OPT_TIME, nullptr);
    dovev_vpn_logprint(VPN_LOG_WARNING, "f.c", 9, "t");
    ASSERT_EQ(g_lines.size(), 1u);
    // "YYYY-MM-DD HH:MM:SS.<ms without leading zeros> " then the usual prefix.
    const std::string& line = g_lines[0].second;
    int y, mo, d, h, mi, s, consumed = 0;
    long ms = -1;
    ASSERT_EQ(sscanf(line.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%ld %n", &y, &mo, &d, &h, &mi, &s, &ms,
                     &consumed),
              7)
        << line;
    EXPECT_EQ(line[4], '-');
    EXPECT_EQ(line[10], ' ');
    EXPECT_EQ(line[19], '.');
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, 1000);
    std::string ms_text = line.substr(20, line.find(' ', 20) - 20);
    EXPECT_EQ(ms_text, std::to_string(ms));
    EXPECT_EQ(line.substr(static_cast<size_t>(consumed)), prefix_of("(WARNING): ", "f.c", 9) + "t\n");
}

TEST_F(Logger, SinksByOptionBit) {
    std::string path = tervox_test::state_dir() + "/sdk.log";
    dovev_vpn_set_log_callback(nullptr);

    // No bits: nothing but the callback (none here) gets lines.
    tervox_test::stdout_capture quiet;
    dovev_vpn_logprint(VPN_LOG_INFO, "f.c", 1, "nowhere");
    EXPECT_EQ(quiet.stop(), "");

    // Bit 2 alone hands over a descriptor but selects no sink.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    dovev_vpn_set_log_opt(VPN_LOG_OPT_FD, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    EXPECT_EQ(log_fd, fd);
    dovev_vpn_logprint(VPN_LOG_INFO, "f.c", 1, "not in file");
    EXPECT_EQ(tervox_test::read_file(path), "");

    // Bit 32 with a path replaces that descriptor with the opened file.
    dovev_vpn_set_log_opt(VPN_LOG_OPT_FILE, const_cast<char*>(path.c_str()));
    EXPECT_NE(log_fd, -1);
    dovev_vpn_logprint(VPN_LOG_INFO, "f.c", 2, "in file");
    EXPECT_EQ(tervox_test::read_file(path), prefix_of("(INFO):  ", "f.c", 2) + "in file\n");

    // Standard output, with the file still written.
    dovev_vpn_set_log_opt(VPN_LOG_OPT_STDOUT, nullptr);
    tervox_test::stdout_capture out;
    dovev_vpn_logprint(VPN_LOG_INFO, "f.c", 3, "both 100%% sure");
    EXPECT_EQ(out.stop(), prefix_of("(INFO):  ", "f.c", 3) + "both 100% sure\n");
}

TEST_F(Logger, FileThatCannotBeOpenedReportsOnOtherSinks) {
    dovev_vpn_set_log_opt(VPN_LOG_OPT_FILE, const_cast<char*>("/nonexistent-dir/x.log"));
    EXPECT_EQ(log_fd, -1);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_NE(g_lines[0].second.find("dovev_vpn_set_log_opt, failed to open log file\n"),
              std::string::npos);
}

TEST_F(Logger, LevelSetterKeepsTheLowByteForTheStack) {
    EXPECT_EQ(debug_flags, 0x80);
    EXPECT_EQ(dovev_vpn_set_log_level(VPN_LOG_ERROR, 0x1ff), 0xff);
    EXPECT_EQ(dovev_vpn_log_level_, VPN_LOG_ERROR);
    EXPECT_EQ(debug_flags, 0xff);
    EXPECT_EQ(set_lwip_log_flags(0), 0);
}

TEST(ProcessName, FromProcSelfExe) {
    char name[8];
    int n = get_process_name(name, sizeof name);
    EXPECT_EQ(n, static_cast<int>(strlen("common_tests")));
    EXPECT_STREQ(name, "common_");
}

TEST(VpnLogMacro, DoesNotEvaluateArgumentsOfDroppedLines) {
    set_log_level(VPN_LOG_ERROR);
    int evaluated = 0;
    VPN_LOG_DEBUG_("%d", ++evaluated);
    EXPECT_EQ(evaluated, 0);
}

// The application may change the level or drop its callback at any time,
// while other threads are logging: a line never calls through a callback that
// was cleared after it was tested.
TEST(LoggerAcrossThreads, CallbackAndLevelChangeWhileAnotherThreadLogs) {
    static std::atomic<int> received{0};
    constexpr int kLines = 20000;
    set_log_level(VPN_LOG_INFO);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < kLines; ++i) dovev_vpn_logprint(VPN_LOG_INFO, "f.c", 1, "line %d", i);
        done = true;
    });
    while (!done) {
        dovev_vpn_set_log_callback([](int, const char*) { ++received; });
        set_log_level(VPN_LOG_DEBUG);
        dovev_vpn_set_log_callback(nullptr);
        set_log_level(VPN_LOG_INFO);
    }
    writer.join();
    EXPECT_LE(received.load(), kLines);
}

}  // namespace
