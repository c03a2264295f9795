// The knock of the profile's SPA settings, against the test gateway's SPA
// responder: which "enable_spa" values knock, the record the knock carries,
// one knock for [net] and [spa] together, and a refusing gateway's result.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "agent_process.h"
#include "diag_test_util.h"
#include "diagnose_report.h"
#include "dovev_vpn.h"
#include "log_capture.h"
#include "net_fixtures.h"
#include "profile.h"
#include "test_util.h"
#include "vpn_conn.h"

namespace {

using agent_diag_test::expect_lines_match;
using agent_diag_test::joined;
using agent_diag_test::knocks_of_run;
using agent_diag_test::kSpaPassword;
using agent_diag_test::kSpaSecret;
using agent_diag_test::kSpaUser;
using agent_diag_test::report_lines;
using test_gateway::gateway_log;
using test_gateway::spa_mode;

// The gateway port that the profiles name and the knock carries. The [net] test uses
// gw->tcp_port() instead, because there a TCP connect has to succeed.
constexpr uint16_t kGatewayTcpPort = 8443;
const std::vector<std::string> kFinishLines = {"[finish]", "diagnose=over",
                                               "finishedtime=####_##_##-##_##_##"};

// Runs the agent's diagnose command with the given section options and a fixed USER. Its findings
// are read afterwards from the report and log files, not from this program's globals.
agent_test::run_result run_diagnose(const std::vector<std::string>& options) {
    std::vector<std::string> args = {"diagnose"};
    args.insert(args.end(), options.begin(), options.end());
    return agent_test::run_agent(args, {}, {{"USER", "tester"}});
}

// The switch is compared with the exact text "false": "False" and "0" do knock. Three of the five
// cases therefore add a knock, and the gateway's count is checked once at the end against that
// sum.
TEST(ProfileKnock, OnlyAnEmptyOrFalseSwitchSendsNoKnock) {
    auto gw = agent_diag_test::start_spa_gateway(spa_mode::ack);
    struct Case {
        const char* enable_spa;  // "": no line
        bool knocks;
    } cases[] = {
        {"false", false}, {"", false}, {"False", true}, {"0", true}, {"true", true},
    };
    size_t expected = 0;
    for (const auto& c : cases) {
        agent_diag_test::write_spa_profile(
            {c.enable_spa, kGatewayTcpPort, gw->spa_port(), 0});
        // Set before each call, so that a result left by the case before cannot pass for a new
        // one; without a knock it has to stay -100.
        g_spa_ret = -100;
        spa_para p = get_spa_info();
        if (c.knocks) {
            ++expected;
            // Results from 10 up stand for an accepted knock; the refusal below gives 6.
            EXPECT_GE(g_spa_ret, 10) << c.enable_spa;
            EXPECT_STREQ(p.spa_host, "127.0.0.1") << c.enable_spa;
        } else {
            EXPECT_EQ(g_spa_ret, -100) << c.enable_spa;
            EXPECT_EQ(p.spa_host[0], '\0') << c.enable_spa;
        }
    }
    EXPECT_EQ(knocks_of_run(*gw), expected);
}

// Follows one knock from the profile to the gateway: first the returned record and the log, then
// what the gateway decoded from the datagram.
TEST(ProfileKnock, KnockCarriesTheProfileRecordAndTheLogOnlyLengths) {
    auto gw = agent_diag_test::start_spa_gateway(spa_mode::ack);
    agent_diag_test::write_spa_profile({"true", kGatewayTcpPort, gw->spa_port(), 0});
    tervox_test::log_capture logs;
    spa_para p = get_spa_info();

    EXPECT_GE(g_spa_ret, 10);
    EXPECT_STREQ(p.vpn_host, "127.0.0.1");
    EXPECT_EQ(p.vpn_port, kGatewayTcpPort);
    EXPECT_EQ(p.spa_port, gw->spa_port());
    EXPECT_STREQ(p.enc_key, kSpaSecret);
    EXPECT_STREQ(p.userpass, kSpaPassword);
    // The knocked gateway is the current one.
    EXPECT_STREQ(g_vpn_viste_host, "127.0.0.1");
    EXPECT_EQ(g_vpn_viste_port, kGatewayTcpPort);
    char expect[512];
    // The name "ann" and both lengths of 10 are written out and have to follow kSpaUser,
    // kSpaSecret and kSpaPassword if those change.
    snprintf(expect, sizeof expect,
             "get_spa_info: vpn_host:127.0.0.1, vpn_port:%u, spa_host:127.0.0.1, spa_port:%u, "
             "username:ann, enc_key len:10, userpass len:10, timeout:1, retry:1, spa_ret:%d\n",
             kGatewayTcpPort, gw->spa_port(), g_spa_ret);
    EXPECT_TRUE(logs.has(VPN_LOG_INFO, expect));
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.message.find(kSpaSecret), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find(kSpaPassword), std::string::npos) << line.message;
    }

    // Checked with ASSERT because the next line takes the first knock from the log, which must
    // exist.
    ASSERT_EQ(knocks_of_run(*gw), 1u);
    test_gateway::knock_seen k = gw->log().knocks[0];
    EXPECT_EQ(k.version, 2);
    EXPECT_TRUE(k.check_ok);
    EXPECT_TRUE(k.marker_ok);
    // The MAC holds only with the opened secret and password.
    EXPECT_TRUE(k.mac_ok);
    EXPECT_EQ(k.user, kSpaUser);
    EXPECT_EQ(k.password, kSpaPassword);
    // The knock names the gateway's TCP port, not the SPA port it was sent to.
    EXPECT_EQ(k.port_b, kGatewayTcpPort);
    char devid[256] = {};
    // The size passed is one less than the zeroed buffer, so the last byte stays a terminator
    // whatever the call writes.
    dovev_vpn_get_devid(devid, sizeof devid - 1);
    EXPECT_EQ(k.devid, devid);
    // Compares the beginning only: the sender's port is picked by the system and changes.
    EXPECT_EQ(k.from.rfind("127.0.0.1:", 0), 0u) << k.from;
}

// Both sections need the SPA result, but the run shares one. A second knock would show in the
// gateway's count even if the report looked right.
TEST(ProfileKnock, NetAndSpaTogetherSendOneKnock) {
    std::string why;
    if (!agent_diag_test::enter_private_network(&why))
        GTEST_SKIP() << why;
    agent_diag_test::write_diag_settings({});
    // This address comes back in the expected [net] lines, so the two must stay the same.
    agent_diag_test::set_resolv_conf("nameserver 10.0.0.53\n");
    auto gw = agent_diag_test::start_spa_gateway(spa_mode::ack);
    agent_diag_test::write_spa_profile({"true", gw->tcp_port(), gw->spa_port(), gw->tcp_port()});

    agent_test::run_result run = run_diagnose({"-n", "-p"});
    EXPECT_EQ(run.status, 0);
    // The gateway takes the TCP connect, then closes: no handshake completes.
    std::vector<std::string> net = joined(
        joined(agent_diag_test::net_head("none", "10.0.0.53"),
               agent_diag_test::loopback_site(gw->tcp_port(), "#*", "-1", "-1")),
        {"route=default"});
    // The "##" asks for a result of two digits, that is an accepted knock, without fixing which
    // one.
    expect_lines_match(report_lines(),
                       joined(joined(net, agent_diag_test::spa_section(gw->spa_port(), "##")),
                              kFinishLines));
    // [net] knocked before its site probes; [spa] only read the result.
    EXPECT_EQ(knocks_of_run(*gw), 1u);
    std::string log = agent_diag_test::agent_log_text();
    // The flag is still 0 when the site probes start, so the knock belongs to that step and was
    // not done earlier in the run.
    EXPECT_NE(log.find("start:detect site rtt, g_spa_already_start:0"), std::string::npos);
    EXPECT_EQ(log.find(kSpaSecret), std::string::npos);
    EXPECT_EQ(log.find(kSpaPassword), std::string::npos);
}

// The gateway answers with error 6, which becomes the section's result and selects its message. A
// refused knock is a finding, not a failure of the command: it exits with 0 and prints nothing.
TEST(ProfileKnock, RefusingGatewayGivesResult6AndItsMessage) {
    auto gw = agent_diag_test::start_spa_gateway(spa_mode::error, 6);
    agent_diag_test::write_spa_profile({"1", kGatewayTcpPort, gw->spa_port(), 0});
    agent_test::run_result run = run_diagnose({"-p"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    expect_lines_match(
        report_lines(),
        joined(joined(agent_diag_test::spa_section(gw->spa_port(), "6"),
                      {"spa_result_msg=err code 6, msg:username or Rverification code error "}),
               kFinishLines));
    // The refusal is taken as the answer and brings no second knock.
    EXPECT_EQ(knocks_of_run(*gw), 1u);
    // The message line ends with a blank before its line feed.
    EXPECT_NE(tervox_test::read_file(tervox_test::state_dir() + "/diagnose.ini")
                  .find("code error \n[finish]\n"),
              std::string::npos);
}

}  // namespace
