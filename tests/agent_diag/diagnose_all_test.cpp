// "TervoxInit diagnose -a" end to end, in a network namespace that holds only
// loopback: chrony as the NTP server, the test gateway (SPA responder, TLS,
// GM TLS) as the profile's gateway and site, the daemon double, and processes
// of the daemon's and the bridge's programs. Nothing can leave the machine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_process.h"
#include "daemon_double.h"
#include "diag_test_util.h"
#include "identity.h"
#include "net_fixtures.h"
#include "ntp_peers.h"
#include "test_util.h"

namespace {

using agent_diag_test::expect_lines_match;
using agent_diag_test::joined;

// Peers and files are set up first, then one agent run is judged from four sides: its report, the
// gateway's connections and knocks, the daemon's and bridge's peers, and the log.
TEST(DiagnoseAll, EveryModuleAgainstLoopbackPeers) {
    std::string why;
    // The namespace has to exist before a peer opens a socket: sockets keep the namespace they
    // were made in, and the agent started later inherits the new one. A machine that can't provide
    // it skips the test.
    if (!agent_diag_test::enter_private_network(&why))
        GTEST_SKIP() << why;
    agent_diag_test::chrony_server chrony;
    if (!chrony.start(&why))
        GTEST_SKIP() << why;

    // These two files feed the report: the name server appears in the head of [net], and
    // VERSION_ID "12" ends up as osversion=Mac_OS_X_12.
    agent_test::sys_root sys;
    sys.file("/etc/resolv.conf", "nameserver 127.0.0.53\n");
    sys.file("/etc/os-release", "VERSION_ID=\"12\"\n");
    tervox_test::write_file(tervox_test::state_dir() + "/hardwareid_value",
                            "mac:52-54-00-ab-cd-ef;disk:D1\n");
    // The hosts keep their loopback defaults; just the NTP port changes, from 123 to the one
    // chrony listens on.
    agent_diag_test::loopback_targets targets;
    targets.ntp_port = chrony.port();
    agent_diag_test::write_diag_settings(targets);

    // The gateway starts before the profile is written because the profile needs its ports. The
    // TCP port is used twice, as gateway port and as site port, so the site probes reach this same
    // gateway.
    auto gw = agent_diag_test::start_spa_gateway(test_gateway::spa_mode::ack, 0, true);
    agent_diag_test::write_spa_profile({"true", gw->tcp_port(), gw->spa_port(), gw->tcp_port()});

    tervox_test::DaemonDouble daemon;
    daemon.publish_port();
    daemon.answer({{"{}", false}});
    // Copies of sleep under the installed names satisfy both the file check and the process check,
    // and 600 seconds keeps them running throughout the agent's run.
    std::string install = tervox_test::root() + "/usr/local/Tervox/";
    agent_test::install_copy("/bin/sleep", install + "tervoxdaemon");
    agent_test::install_copy("/bin/sleep", install + "TervoxHttpd");
    agent_test::background daemon_process(install + "tervoxdaemon", {"600"});
    agent_test::background bridge_process(install + "TervoxHttpd", {"600"});
    agent_diag_test::fixed_listener bridge_port(60023);
    ASSERT_TRUE(bridge_port.ok());

    // USER selects the profile written above; TZ fixes the zone, which gives timezone=UTC+0000.
    agent_test::run_result run =
        agent_test::run_agent({"diagnose", "-a"}, {}, {{"USER", "tester"}, {"TZ", "UTC0"}});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");

    std::vector<std::string> net_and_spa = joined(
        joined(joined(agent_diag_test::net_head("none", "127.0.0.53"),
                      agent_diag_test::loopback_site(gw->tcp_port(), "#*", "#*", "#*")),
               {"route=default"}),
        agent_diag_test::spa_section(gw->spa_port(), "##"));
    // Patterns match whole lines and the counts must agree, so one extra, missing or reordered
    // line fails the test. Host name and device id come from calling the functions here.
    expect_lines_match(agent_diag_test::report_lines(),
                       joined(net_and_spa, {
                        "[time]",
                        std::string("localtime=") + agent_diag_test::kDateTimePattern,
                        std::string("ntptime=") + agent_diag_test::kDateTimePattern,
                        "timezone=UTC+0000",
                        "diff=0",
                        "[baseinfo]",
                        "osversion=Mac_OS_X_12",
                        "osarch=*",
                        "clientVersion=2.3.17",
                        "[ipc]",
                        "clientDaemonFileExist=1",
                        "clientDaemonProcessExist=1",
                        "clientDaemonComm=1",
                        "[service]",
                        "HttpdFileExist=1",
                        "HttpdProcessExist=1",
                        "HttpdComm=1",
                        "[env]",
                        "firewall=0",
                        "hostname=" + get_host_name(),
                        "mac=\"52-54-00-ab-cd-ef\"",
                        "deviceid=" + get_deviceid(),
                        "hardwareid=mac:52-54-00-ab-cd-ef;disk:D1",
                        "[finish]",
                        "diagnose=over",
                        "finishedtime=####_##_##-##_##_##"}));

    // One knock; then the site's plain connect, its TLS and its GM TLS handshake.
    auto connections = agent_diag_test::ended_connections(*gw, 3);
    // An assert, since the checks below index the first three entries.
    ASSERT_EQ(connections.size(), 3u);
    EXPECT_FALSE(connections[0].tls_ok);
    EXPECT_TRUE(connections[1].tls_ok);
    EXPECT_FALSE(connections[1].gm);
    EXPECT_TRUE(connections[2].tls_ok);
    EXPECT_TRUE(connections[2].gm);
    EXPECT_EQ(connections[2].cipher, "ECC-SM4-SM3");
    // This sends a knock of its own under a changed profile, so it belongs after the agent has
    // finished.
    EXPECT_EQ(agent_diag_test::knocks_of_run(*gw), 1u);
    EXPECT_EQ(daemon.received().size(), 1u);
    // The connection has waited in the listener's backlog since the run; nothing accepted it until
    // now.
    EXPECT_TRUE(bridge_port.was_connected());

    std::string log = agent_diag_test::agent_log_text();
    for (const char* line :
         {"TervoxInit: this is diagnose mode\n", "TervoxInit: diagnoser initialized\n",
          "TervoxInit: will perform ALL of the diagnosis tasks.\n",
          "diagnoseConflict: no conflict info for this platform.\n", "Diagnosis finished!\n",
          "TervoxInit: finished and exit process\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    // The log must not carry the unsealed secret or password, although the knock needed both.
    EXPECT_EQ(log.find(agent_diag_test::kSpaSecret), std::string::npos);
    EXPECT_EQ(log.find(agent_diag_test::kSpaPassword), std::string::npos);
}

}  // namespace
