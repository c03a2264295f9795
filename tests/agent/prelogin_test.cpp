// The pre-login loop (in this process, with short pauses) and, with the real
// agent, the difference query beside a running loop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "agent_commands.h"
#include "agent_process.h"
#include "env_diff.h"
#include "ipc.h"
#include "log_capture.h"
#include "posture_rule.h"
#include "test_util.h"

namespace {

using tervox_test::log_capture;

// Runs the pre-login loop inside the test with short pauses, and then queries a loop that runs as
// a separate agent process. Loop and queries work together through files in the state folder: the
// loop writes agent_result and ends when the stamp in agent_last_time gets too old, while a query
// renews the stamp and reports what differs from the baseline in agent_oldresult. The pause is a
// process-wide setting and has to be set before start_prelogin_check, which returns only when the
// loop is over.
std::string state(const std::string& name) { return tervox_test::state_dir() + "/" + name; }

size_t count_of(log_capture& log, const std::string& message) {
    size_t n = 0;
    for (const auto& l : log.lines()) n += l.message == message;
    return n;
}

TEST(PreloginLoop, TimeoutArgument) {
    // Values from 0 to 10,000,000 are taken as they are; anything outside, including a number too
    // large for 32 bits, becomes 60. Text is read up to the first character that is no digit, so
    // "45s" gives 45 and "x" gives 0, which is in range and not replaced by 60.
    const struct {
        const char* text;
        int timeout;
    } cases[] = {{"0", 0},   {"10000000", 10000000}, {"10000001", 60}, {"-1", 60},
                 {"45s", 45}, {"x", 0},              {"99999999999", 60}};
    for (const auto& c : cases) EXPECT_EQ(prelogin_timeout_of(c.text), c.timeout) << c.text;
}

TEST(PreloginLoop, TimeoutZeroEndsAfterTheFirstPass) {
    agent_timing_settings().prelogin_pass_pause_ms = 20;
    // Leftovers of an earlier session: the old welcome text has to disappear, and the result file
    // has to be created anew.
    tervox_test::write_file(state("agent_welcome"), "old welcome");
    unlink(state("agent_result").c_str());
    // Emptied without following a link planted in the folder.
    const std::string victim = tervox_test::root() + "/victim";
    tervox_test::write_file(victim, "precious");
    unlink(state("agent_oldresult").c_str());
    ASSERT_EQ(symlink(victim.c_str(), state("agent_oldresult").c_str()), 0);
    log_capture log;
    EXPECT_EQ(start_prelogin_check(0), 0);
    EXPECT_EQ(tervox_test::read_file(victim), "precious");
    EXPECT_EQ(tervox_test::read_file(state("agent_welcome")).find("old"), std::string::npos);
    EXPECT_TRUE(log.has(VPN_LOG_INFO, "start_prelogin_check: check loop timeout= 0 (sec)\n"));
    EXPECT_EQ(count_of(log, "TervoxInit: checkClientSecurity loop number: 0\n"), 1u);
    // Passes are numbered from 0, so a missing number 1 shows that the loop ended after a single
    // pass.
    EXPECT_EQ(count_of(log, "TervoxInit: checkClientSecurity loop number: 1\n"), 0u);
    EXPECT_TRUE(log.has(VPN_LOG_INFO, "TervoxInit: agent prelogin check ended\n"));
    EXPECT_NE(tervox_test::read_file(state("agent_result")).find("&type=5&end=1"), std::string::npos);
    // The stamp of the start: its digits, zero bytes up to 1,024.
    std::string stamp = tervox_test::read_file(state("agent_last_time"));
    ASSERT_EQ(stamp.size(), 1024u);
    size_t digits = stamp.find('\0');
    EXPECT_GT(digits, 0u);
    EXPECT_EQ(stamp.substr(0, digits).find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(stamp.find_first_not_of('\0', digits), std::string::npos);
    EXPECT_EQ(g_print_log, 1);
}

TEST(PreloginLoop, RunsWhileTheStampIsRefreshedAndFallsSilentAfterPass24) {
    agent_timing_settings().prelogin_pass_pause_ms = 5;
    log_capture log;
    // Shared between this thread and the query thread, hence atomic.
    std::atomic<bool> stop{false};
    // Refreshes the stamp as difference queries do, until some passes after
    // the last one that logs its number.
    std::thread queries([&] {
        auto logged_24 = [&] {
            return log.has(VPN_LOG_INFO, "TervoxInit: checkClientSecurity loop number: 24\n");
        };
        // Renewing the stamp every 2 ms keeps the loop alive until pass 24 has been logged.
        // Checking `stop` as well lets the thread finish if the loop ends too early; otherwise the
        // join would wait forever.
        while (!stop && !logged_24()) {
            GetCSPostloginCheckDiff();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // About 100 ms more of renewals, against a pause of 5 ms between passes, lets the loop go
        // beyond pass 24. After that nothing renews the stamp, and the loop runs into its timeout
        // of 3 seconds.
        for (int i = 0; i < 20 && !stop; ++i) {
            GetCSPostloginCheckDiff();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    start_prelogin_check(3);
    stop = true;
    queries.join();
    EXPECT_EQ(count_of(log, "TervoxInit: checkClientSecurity loop number: 24\n"), 1u);
    EXPECT_EQ(count_of(log, "TervoxInit: checkClientSecurity loop number: 25\n"), 0u);
    bool ended = false;
    // The measured gap and the pass count vary from run to run, so only the fixed parts of the
    // message are compared.
    for (const auto& l : log.lines())
        ended = ended || (l.message.rfind("TervoxInit: check loop breaks with timeout, gap: ", 0) == 0 &&
                          l.message.find(" > timeout: 3 (sec), loop:") != std::string::npos);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(log.has(VPN_LOG_INFO, "TervoxInit: agent prelogin check ended\n"));
}

TEST(PreloginLoop, AStampFromTheFutureEndsTheLoop) {
    agent_timing_settings().prelogin_pass_pause_ms = 5;
    std::thread ahead([] {
        // Once the loop has written its own stamp, one that lies ahead.
        agent_test::eventually([] { return tervox_test::read_file(state("agent_last_time")).size() == 1024; });
        // The stamp lies 3,600,000 ms, one hour, ahead of the present tick count, so the time
        // since the last query comes out negative. It is written as bare digits without the zero
        // bytes that follow the loop's own stamp.
        tervox_test::write_file(state("agent_last_time"),
                                std::to_string(GetTickCountMacLinux() + 3600000));
    });
    log_capture log;
    start_prelogin_check(100);
    ahead.join();
    EXPECT_TRUE(log.has(VPN_LOG_INFO, "TervoxInit: agent prelogin check ended\n"));
}

TEST(PreloginQueries, DifferenceBesideARunningLoop) {
    const std::string agent = tervox_test::root() + "/usr/local/Tervox/TervoxAgent";
    agent_test::install_copy(agent_test::agent_program(), agent);
    tervox_test::write_file(state("csrule"), R"({"checkcamera":false})");
    agent_test::background loop(agent, {"tervoxagent", "getpreloginresult", "60"});
    // A query needs a first result to compare, so the test waits up to 20 seconds for the loop to
    // write one.
    ASSERT_TRUE(agent_test::eventually(
        [] { return !tervox_test::read_file(state("agent_result")).empty(); }, 20000));
    agent_test::run_result first = agent_test::run_agent({"tervoxagent", "getenvdiff"});
    EXPECT_EQ(first.out, "diff=null");
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(agent_test::run_agent({"tervoxagent", "getenvdiff"}).out, "diff=null");
    // A baseline that differs in one item.
    std::string changed = tervox_test::read_file(state("agent_oldresult"));
    // 9 is the length of "camera=-1". If that text were missing, replace would throw for the
    // position npos, and the test would fail here instead of going on with an unchanged baseline.
    changed.replace(changed.find("camera=-1"), 9, "camera=9");
    tervox_test::write_file(state("agent_oldresult"), changed);
    // The answer carries the present value -1, not the 9 of the baseline. The query also makes the
    // present result the new baseline, which is why the same question right afterwards finds no
    // difference.
    EXPECT_EQ(agent_test::run_agent({"tervoxagent", "getenvdiff"}).out, "diff=camera=-1");
    EXPECT_EQ(agent_test::run_agent({"tervoxagent", "getenvdiff"}).out, "diff=null");
    // The loop would otherwise run on until its timeout of 60 seconds, counted from the last
    // query.
    loop.kill_now();
}

// Only children of unshare enter the new process namespace, hence --fork, and --mount-proc gives
// them a /proc that lists just their own processes.
TEST(PreloginQueries, NoLoopRunning) {
    // In a process namespace of its own no loop of another test is seen.
    agent_test::run_result run = agent_test::run_program(
        "/usr/bin/unshare",
        {"--pid", "--fork", "--mount-proc", agent_test::agent_program(), "tervoxagent", "getenvdiff"});
    // A failure without output means that unshare could not set up the namespace, for example for
    // lack of rights. If the agent did print something, the checks below still apply.
    if (run.status != 0 && run.out.empty()) GTEST_SKIP() << "no process namespaces: " << run.err;
    // "status=null" stands for no running loop and is distinct from "diff=null", which means that
    // a loop runs and nothing has changed.
    EXPECT_EQ(run.out, "status=null");
    EXPECT_EQ(run.err, "");
}

}  // namespace
