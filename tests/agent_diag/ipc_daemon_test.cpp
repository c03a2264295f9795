// [ipc] with the VPN daemon: its program under the root, a process of that
// program (the suite holds the ctest lock of processes named tervoxdaemon),
// and the daemon double answering the status query.
#include <gtest/gtest.h>

#include <string>

#include "agent_process.h"
#include "daemon_double.h"
#include "daemon_messages.h"
#include "diag_test_util.h"
#include "diagnose_report.h"
#include "diagnose_sections.h"
#include "test_util.h"

namespace {

using agent_diag_test::expect_lines_match;
using agent_diag_test::report_lines;

using agent_test::kStatusQuery;

TEST(IpcSection, DaemonRunningAndAnswering) {
    tervox_test::DaemonDouble daemon;
    daemon.publish_port();
    daemon.answer({{"{}", false}});
    std::string program = tervox_test::root() + "/usr/local/Tervox/tervoxdaemon";
    agent_test::install_copy("/bin/sleep", program);
    agent_test::background process(program, {"600"});

    ASSERT_EQ(diagnoseInit(), 0);
    diagnoseIpc();
    expect_lines_match(report_lines(), {"[ipc]", "clientDaemonFileExist=1",
                                        "clientDaemonProcessExist=1", "clientDaemonComm=1"});
    EXPECT_EQ(tervox_test::datagram_bytes(daemon.received()),
              std::vector<std::string>{kStatusQuery});
}

}  // namespace
