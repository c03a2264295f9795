// [baseinfo], [env] and [ipc] without a daemon: this computer's facts from
// fixture trees, and the status query that nobody answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "agent_commands.h"
#include "agent_process.h"
#include "daemon_double.h"
#include "diag_test_util.h"
#include "diagnose_report.h"
#include "diagnose_sections.h"
#include "identity.h"
#include "log_capture.h"
#include "net_fixtures.h"
#include "test_util.h"

namespace {

using agent_diag_test::expect_lines_match;
using agent_diag_test::report_lines;

// The version comes from VERSION_ID in the fixture's os-release, so "12" gives "Mac_OS_X_12". The
// architecture is what uname prints, without its line feed.
TEST(BaseinfoSection, OsVersionArchitectureAndClientVersion) {
    agent_test::sys_root sys;
    sys.file("/etc/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
    agent_diag_test::install_fake_program("uname");
    // The number is the run that gets this output: the first call prints a machine name, the
    // second nothing.
    agent_diag_test::set_fake_output("uname", 1, "x86_64 unknown\n");
    agent_diag_test::set_fake_output("uname", 2, "");
    ASSERT_EQ(diagnoseInit(), 0);
    diagnoseBaseinfo();
    diagnoseBaseinfo();  // uname prints nothing now
    // The second section is appended to the first. Its osarch is empty, so the earlier answer is
    // not kept and reused.
    expect_lines_match(report_lines(),
                       {"[baseinfo]", "osversion=Mac_OS_X_12", "osarch=x86_64 unknown",
                        "clientVersion=2.3.17", "[baseinfo]", "osversion=Mac_OS_X_12", "osarch=",
                        "clientVersion=2.3.17"});
    // One run for each section, both with the same option.
    EXPECT_EQ(agent_diag_test::fake_runs("uname"),
              (std::vector<std::string>{"-mp", "-mp"}));
}

TEST(EnvSection, FirewallIdentityAndAHardwareIdOfTwoLines) {
    agent_test::sys_root sys;
    // systemd enables a service for a target by an entry in the target's .wants directory, so an
    // empty file of that name is enough for firewall=1.
    sys.file("/etc/systemd/system/multi-user.target.wants/nftables.service", "");
    // The mac line of the section is the part between "mac:" and the semicolon; the hardware id is
    // the whole text.
    tervox_test::write_file(tervox_test::state_dir() + "/hardwareid_value",
                            "mac:52-54-00-12-34-56;serial:S1\nsecond line\n\n");
    ASSERT_EQ(diagnoseInit(), 0);
    diagnoseEnv();
    std::string deviceid = get_deviceid();
    // Without this check an empty id on both sides would compare as equal.
    ASSERT_FALSE(deviceid.empty());
    // The hardware id runs over two lines; its trailing white space is gone.
    expect_lines_match(report_lines(),
                       {"[env]", "firewall=1", "hostname=" + get_host_name(),
                        "mac=\"52-54-00-12-34-56\"", "deviceid=" + deviceid,
                        "hardwareid=mac:52-54-00-12-34-56;serial:S1", "second line"});

    // With the service entry and the stored hardware id gone, firewall becomes 0 and both mac and
    // hardwareid are empty. The device id must not change, so it does not depend on the stored
    // value.
    sys.remove("/etc/systemd/system/multi-user.target.wants");
    unlink((tervox_test::state_dir() + "/hardwareid_value").c_str());
    ASSERT_EQ(diagnoseInit(), 0);
    diagnoseEnv();
    expect_lines_match(report_lines(), {"[env]", "firewall=0", "hostname=" + get_host_name(),
                                        "mac=\"\"", "deviceid=" + deviceid, "hardwareid="});
}

// The id is 3022 characters long: 22 up to the semicolon and 3000 more. A fixed line buffer on the
// way to the report would cut it.
TEST(EnvSection, HardwareIdLongerThanALineBufferIsWrittenWhole) {
    std::string id = "mac:00-11-22-33-44-55;" + std::string(3000, 'h');
    tervox_test::write_file(tervox_test::state_dir() + "/hardwareid_value", id + "\n");
    ASSERT_EQ(diagnoseInit(), 0);
    diagnoseEnv();
    std::vector<std::string> lines = report_lines();
    // The header and five values; the hardware id is last, at index 5, which the next line relies
    // on.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[5], "hardwareid=" + id);
}

// The query gets no reply, so GetStatus fails and its code 86 ends up in the section's message
// line.
TEST(IpcSection, NoDaemonMeansCode86) {
    // The port file names a loopback port where nothing listens.
    tervox_test::write_file(tervox_test::state_dir() + "/daemon.udpport",
                            std::to_string(tervox_test::free_port(true)));
    ASSERT_EQ(diagnoseInit(), 0);
    tervox_test::log_capture logs;
    diagnoseIpc();
    expect_lines_match(report_lines(),
                       {"[ipc]", "clientDaemonFileExist=0", "clientDaemonProcessExist=0",
                        "clientDaemonComm=0", "clientDaemonCommFailMsg=err code 86"});
    EXPECT_TRUE(logs.has(VPN_LOG_ERROR, "GetStatus: ipc client send VpnStatus msg failed!\n"));
}

// The flag in an answer makes the double reply from a port other than the one it published. Such a
// reply counts as none, so both cases give 86, while the same text from the right port gives 0.
TEST(IpcSection, AnswerFromAnotherPortOrNoneIs86) {
    tervox_test::DaemonDouble daemon;
    daemon.publish_port();
    daemon.answer({{"{}", true}});
    tervox_test::log_capture logs;
    EXPECT_EQ(GetStatus(), 86);
    daemon.answer({});
    EXPECT_EQ(GetStatus(), 86);
    // Both queries did arrive, so the two failures come from the answers and not from sending.
    EXPECT_EQ(daemon.wait_for(2, 2000).size(), 2u);
    EXPECT_TRUE(logs.has(VPN_LOG_ERROR, "GetStatus: ipc client send VpnStatus msg failed!\n"));
    daemon.answer({{"{}", false}});
    EXPECT_EQ(GetStatus(), 0);
}

// With a directory in the report's place, each of the four sections prints one line and returns.
// diagnoseSpa differs: it reports the same failure in the log.
TEST(ReportSections, ThatCannotBeOpenedAreSkippedWithAWord) {
    ASSERT_EQ(diagnoseInit(), 0);
    ASSERT_EQ(unlink(g_diagnose_file), 0);
    ASSERT_EQ(mkdir(g_diagnose_file, 0700), 0);
    tervox_test::stdout_capture out;
    diagnoseBaseinfo();
    diagnoseIpc();
    diagnoseService();
    diagnoseEnv();
    EXPECT_EQ(out.stop(), "open ini error\nopen ini error\nopen ini error\nopen ini error\n");
}

}  // namespace
