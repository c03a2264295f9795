// The real TervoxInit's daemon notices and its layer-4 sandbox against the
// test gateway's frame server, with the daemon double: the tunnel request
// carries the web session's cookie and the SPA session handed over, the
// daemon hears once that the session is up, and the run ends with the session.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent_process.h"
#include "daemon_double.h"
#include "daemon_messages.h"
#include "test_gateway/frame_server.h"
#include "test_gateway/gateway.h"
#include "test_gateway/pki.h"
#include "test_util.h"

namespace {

using agent_test::sent_so_far;
using agent_test::status_message;

constexpr char kCookie[] = "QZsession=sandbox+web_0042";
constexpr char kSpaSession[] = "1|2|3|SandboxKey";
// The SPA-Session value of version 1, random 2, session 3.
constexpr char kSpaValue[] = "0001000000020000000000000003";
constexpr char kClientId[] = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

std::string agent_log() {
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(tervox_test::state_dir()))
        if (entry.path().extension() == ".log") text += tervox_test::read_file(entry.path());
    return text;
}

std::string cmdline_of(pid_t pid) {
    return tervox_test::read_file("/proc/" + std::to_string(pid) + "/cmdline");
}

TEST(AgentDaemonNotice, BrowserSessionNoticeWithAndWithoutADaemon) {
    tervox_test::DaemonDouble daemon;
    daemon.publish_port();
    agent_test::run_result run = agent_test::run_agent({"getbrowsersess"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(sent_so_far(daemon), std::vector<std::string>{status_message(105)});

    // Nobody on the daemon's port: UDP reports nothing, the run goes on.
    agent_test::open_port closed(true);
    tervox_test::write_file(tervox_test::state_dir() + "/daemon.udpport",
                            std::to_string(closed.port()));
    closed.close_now();
    run = agent_test::run_agent({"getbrowsersess"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
}

TEST(AgentSandbox, LayerFourSessionAgainstTheGateway) {
    // A fixed client id, so the whole tunnel request is known.
    tervox_test::write_file(tervox_test::state_dir() + "/uuid_value", kClientId);
    tervox_test::DaemonDouble daemon;
    daemon.publish_port();
    auto frames = std::make_shared<test_gateway::frame_server>();
    test_gateway::scenario sc;
    sc.pki = test_gateway::make_pki(tervox_test::root() + "/pki");
    sc.routes.push_back(frames->tunnel_route());
    test_gateway::gateway gw(sc);
    ASSERT_TRUE(gw.start());
    std::string port = std::to_string(gw.tcp_port());

    agent_test::background agent(agent_test::agent_program(),
                                 {"sandboxConnectL4", "127.0.0.1", port, kCookie, kSpaSession});
    std::vector<tervox_test::DaemonDouble::Datagram> got = daemon.wait_for(1, 30000);
    ASSERT_EQ(tervox_test::datagram_bytes(got), std::vector<std::string>{status_message(38)})
        << agent_log();
    ASSERT_FALSE(frames->tunnels().empty());
    EXPECT_EQ(frames->tunnels()[0].request,
              "GET /prx/000/http/localhost/vpntunnel HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                  "\r\nCookie: " + kCookie + ";QZStandalone=true;SPA-Session=" + kSpaValue +
                  "\r\nx-devtype: 5\r\nclientid: " + kClientId + "\r\nAppid:Lumenfold\r\n\r\n");

    // While the session runs, the process list shows neither secret.
    std::string cmdline = cmdline_of(agent.pid());
    EXPECT_NE(cmdline.find("sandboxConnectL4"), std::string::npos);
    EXPECT_NE(cmdline.find(port), std::string::npos);
    EXPECT_EQ(cmdline.find("QZsession"), std::string::npos);
    EXPECT_EQ(cmdline.find("SandboxKey"), std::string::npos);

    // The gateway ends the session: the run ends with it, the daemon told once.
    frames->hang_up(0);
    EXPECT_EQ(agent.wait_exit(30000), 0);
    EXPECT_EQ(sent_so_far(daemon), std::vector<std::string>{status_message(38)});

    std::string log = agent_log();
    EXPECT_NE(log.find("sandbox_connect_l4: send status to vpnd start, status=2.\n"),
              std::string::npos);
    EXPECT_NE(log.find("SendStatusToVpnd: finish.................................\n"),
              std::string::npos);
    EXPECT_NE(log.find("sandbox_connect_l4: break connect cause status is idle.\n"),
              std::string::npos);
    EXPECT_EQ(log.find("sandbox+web"), std::string::npos) << "the cookie stays out of the log";
    EXPECT_EQ(log.find("SandboxKey"), std::string::npos);
}

}  // namespace
