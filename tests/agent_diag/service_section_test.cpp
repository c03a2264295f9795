// [service]: the bridge's program, its process and its fixed ports
// 60022-60024 (the suite holds a ctest lock on them; each test also takes a
// network namespace of its own where it can, so no other listener interferes).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agent_process.h"
#include "diag_test_util.h"
#include "diagnose_report.h"
#include "diagnose_sections.h"
#include "log_capture.h"
#include "net_fixtures.h"
#include "test_util.h"

namespace {

using agent_diag_test::expect_lines_match;
using agent_diag_test::report_lines;

// Gives each test the bridge's path below the test root and, where possible, a network of its own.
// The tests then choose which of the three parts exist: program file, process, listeners.
class ServiceSection : public testing::Test {
protected:
    void SetUp() override {
        std::string why;
        // Without namespaces the lock alone keeps our suites off the ports.
        agent_diag_test::enter_private_network(&why);
        bridge_ = tervox_test::root() + "/usr/local/Tervox/TervoxHttpd";
    }

    // A copy of sleep under the bridge's path stands in for the bridge: the process is found by
    // its program, and it opens no port. What answers on the ports is left to the test's own
    // listeners. The 600 seconds outlast a test.
    void start_bridge() {
        agent_test::install_copy("/bin/sleep", bridge_);
        process_ = std::make_unique<agent_test::background>(bridge_, std::vector<std::string>{"600"});
    }

    std::vector<std::string> run() {
        // EXPECT rather than ASSERT, because an ASSERT returns without a value and does not
        // compile in a function that returns one.
        EXPECT_EQ(diagnoseInit(), 0);
        diagnoseService();
        return report_lines();
    }

    std::string bridge_;
    // Kept in the fixture so that the process lives on after start_bridge returns.
    std::unique_ptr<agent_test::background> process_;
};

// All three ports listen, so a probe would succeed and be noticed. Without a bridge process the
// section must report code 26 and leave them alone, whether or not the program file is there. The
// first run needs a root where the bridge is not installed.
TEST_F(ServiceSection, NoBridgeProcessProbesNoPort) {
    agent_diag_test::fixed_listener l22(60022), l23(60023), l24(60024);
    ASSERT_TRUE(l22.ok() && l23.ok() && l24.ok()) << "a bridge port is taken";
    expect_lines_match(run(), {"[service]", "HttpdFileExist=0", "HttpdProcessExist=0",
                               "HttpdComm=0", "HttpdCommFailMsg=err code 26"});
    // The program alone, not running.
    agent_test::install_copy("/bin/sleep", bridge_);
    expect_lines_match(run(), {"[service]", "HttpdFileExist=1", "HttpdProcessExist=0",
                               "HttpdComm=0", "HttpdCommFailMsg=err code 26"});
    EXPECT_FALSE(l22.was_connected());
    EXPECT_FALSE(l23.was_connected());
    EXPECT_FALSE(l24.was_connected());
}

// One port is enough for HttpdComm=1, even the last one tried.
TEST_F(ServiceSection, BridgeAnsweringOnlyOn60024) {
    agent_diag_test::fixed_listener l24(60024);
    ASSERT_TRUE(l24.ok()) << "port 60024 is taken";
    start_bridge();
    tervox_test::log_capture logs;
    expect_lines_match(run(), {"[service]", "HttpdFileExist=1", "HttpdProcessExist=1",
                               "HttpdComm=1"});
    EXPECT_TRUE(l24.was_connected());
    // 60022 and 60023 were tried first, in that order.
    std::vector<std::string> probes;
    for (const auto& line : logs.lines())
        if (line.message.rfind("CheckProcessComm: ", 0) == 0)
            probes.push_back(line.message);
    // An ASSERT, since the lines below index the vector.
    ASSERT_EQ(probes.size(), 3u);
    EXPECT_EQ(probes[0], "CheckProcessComm: rtt is -1, failed\n");
    EXPECT_EQ(probes[1], "CheckProcessComm: rtt is -1, failed\n");
    EXPECT_TRUE(tervox_test::like(probes[2], "CheckProcessComm: rtt is #*, success\n")) << probes[2];
}

// 60023 listens as well, so its untouched listener shows that the probing stopped at 60022 and did
// not merely fail there.
TEST_F(ServiceSection, FirstAnsweringPortEndsTheProbes) {
    agent_diag_test::fixed_listener l22(60022), l23(60023);
    ASSERT_TRUE(l22.ok() && l23.ok()) << "a bridge port is taken";
    start_bridge();
    expect_lines_match(run(), {"[service]", "HttpdFileExist=1", "HttpdProcessExist=1",
                               "HttpdComm=1"});
    EXPECT_TRUE(l22.was_connected());
    EXPECT_FALSE(l23.was_connected());
}

// Here the process runs but no port answers, which is code 1; code 26 means there was no process
// to probe.
TEST_F(ServiceSection, NoPortAnsweringMeansCode1) {
    start_bridge();
    expect_lines_match(run(), {"[service]", "HttpdFileExist=1", "HttpdProcessExist=1",
                               "HttpdComm=0", "HttpdCommFailMsg=err code 1"});
}

}  // namespace
