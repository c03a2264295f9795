// "TervoxInit diagnose" run as a program: the options choose modules, which
// run in their fixed order and always end with [finish]; the help leaves the
// report as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_process.h"
#include "diag_test_util.h"
#include "ntp_peers.h"
#include "test_util.h"

namespace {

using agent_diag_test::report_sections;

std::string report_path() { return tervox_test::state_dir() + "/diagnose.ini"; }

agent_test::run_result run_diagnose(const std::vector<std::string>& options) {
    std::vector<std::string> args = {"diagnose"};
    args.insert(args.end(), options.begin(), options.end());
    return agent_test::run_agent(args, {}, {{"USER", "tester"}});
}

TEST(DiagnoseMode, OptionsChooseModulesThatRunInTheFixedOrder) {
    // No SPA settings: [spa] needs no gateway. [ipc] asks a loopback port
    // where no daemon listens, never the daemon's default port.
    agent_diag_test::write_profile("default_profile=Work\n");
    tervox_test::write_file(tervox_test::state_dir() + "/daemon.udpport",
                            std::to_string(tervox_test::free_port(true)));
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> sections;
    } cases[] = {
        {{"-p", "-e"}, {"[spa]", "[env]", "[finish]"}},
        {{"-e", "-p"}, {"[spa]", "[env]", "[finish]"}},
        {{"--env", "--spa"}, {"[spa]", "[env]", "[finish]"}},
        {{"-env", "-spa"}, {"[spa]", "[env]", "[finish]"}},
        {{"-pe"}, {"[spa]", "[env]", "[finish]"}},
        {{"-s", "-b", "-i"}, {"[baseinfo]", "[ipc]", "[service]", "[finish]"}},
        {{"foo", "-b", "bar"}, {"[baseinfo]", "[finish]"}},
        {{"foo"}, {"[finish]"}},
        {{"-c"}, {"[finish]"}},
    };
    for (const auto& c : cases) {
        std::string name;
        for (const auto& o : c.options)
            name += o + " ";
        tervox_test::write_file(report_path(), "[old]\n");
        agent_test::run_result run = run_diagnose(c.options);
        EXPECT_EQ(run.status, 0) << name;
        EXPECT_EQ(run.out, "") << name;
        EXPECT_EQ(run.err, "") << name;
        EXPECT_EQ(report_sections(), c.sections) << name;
    }
    // "foo" ran no module: the report is the finish section alone.
    run_diagnose({"foo"});
    agent_diag_test::expect_lines_match(
        agent_diag_test::report_lines(),
        {"[finish]", "diagnose=over", "finishedtime=####_##_##-##_##_##"});
}

TEST(DiagnoseMode, TimeAndNetRunNetFirst) {
    agent_diag_test::chrony_server chrony;
    std::string why;
    if (!chrony.start(&why))
        GTEST_SKIP() << why;
    agent_diag_test::loopback_targets targets;
    targets.ntp_port = chrony.port();
    agent_diag_test::write_diag_settings(targets);
    agent_test::run_result run = run_diagnose({"-t", "-n"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(report_sections(), (std::vector<std::string>{"[net]", "[time]", "[finish]"}));
    std::vector<std::string> lines = agent_diag_test::report_lines();
    ASSERT_GE(lines.size(), 5u);
    // The time section's last line: the clocks agree.
    EXPECT_EQ(lines[lines.size() - 4], "diff=0");
}

TEST(DiagnoseMode, HelpLeavesTheReportUntouched) {
    const std::vector<std::string> cases[] = {
        {},       {"-h"},       {"--help"}, {"-help"},      {"-x"},
        {"--net", "--bogus"}, {"-p", "-h"}, {"-pz"}, {"--spa=1"},
    };
    for (const auto& options : cases) {
        std::string name;
        for (const auto& o : options)
            name += o + " ";
        tervox_test::write_file(report_path(), "[old]\n");
        agent_test::run_result run = run_diagnose(options);
        EXPECT_EQ(run.status, 0) << name;
        EXPECT_EQ(run.out, agent_test::diagnose_help("")) << name;
        EXPECT_EQ(run.err, "") << name;
        EXPECT_EQ(tervox_test::read_file(report_path()), "[old]\n") << name;
    }
    // Before the log set-up, the help names the sub-command.
    agent_test::run_result run = agent_test::run_agent({"-h"});
    EXPECT_EQ(run.out, agent_test::diagnose_help("diagnose"));
}

}  // namespace
