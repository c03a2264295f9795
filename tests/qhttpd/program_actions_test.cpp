// The actions carried out by the agent and vpn_cmdline: the exact command
// lines, what is made of the output and exit status, the client-security
// result file, the pre-login poll, and which processes are ended.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "bridge_test_util.h"
#include "platform/clock_double.h"
#include "program_actions.h"
#include "state_files.h"
#include "test_util.h"

namespace {

using namespace qhttpd;
using nlohmann::json;
using qhttpd_test::calls;
using qhttpd_test::install_dir;
using qhttpd_test::set_plan;
using Args = std::vector<std::string>;

class Actions : public ::testing::Test {
  protected:
    void SetUp() override { tmp_ = qhttpd_test::prepare_actions(); }
    std::string tmp_;
};

TEST(EncodeString, FourDigitsPerByteAndTheTableRepeatsEvery32) {
    EXPECT_EQ(encodeString(""), "");
    std::string three = encodeString("abc");
    ASSERT_EQ(three.size(), 12u);
    EXPECT_EQ(three.find_first_not_of("0123456789abcdef"), std::string::npos) << three;
    std::string text(33, 'k');
    std::string scrambled = encodeString(text);
    ASSERT_EQ(scrambled.size(), 132u);
    EXPECT_EQ(scrambled.substr(0, 4), scrambled.substr(128, 4));
    EXPECT_NE(scrambled.substr(0, 4), scrambled.substr(4, 4));
    EXPECT_EQ(encodeString("abc"), three);
}

TEST(ParseHardwareId, HostAndMacParts) {
    const std::pair<std::string, std::string> cases[] = {
        {"mac:aa|00:11:22:33:44:55;hostname=mybook\n", "hostname=mybook&_OXE=00:11:22:33:44:55"},
        {"mac;hostname=mybook\nmore", "hostname=mybook&_OXE="},
        {"hostname=solo", "hostname=solo&_OXE="},
        {"a|b;hostname=rest of text", "hostname=rest of text&_OXE=b"},
        {"x|y|z;hostname=h\n", "hostname=h&_OXE=y|z"},
        {"no host here", ""},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(ParseVlauefromHardwareID(in), out);
    }
}

TEST_F(Actions, AgentQueriesUseTheOutputOnlyOnSuccess) {
    set_plan("TervoxInit",
             json::array(
                 {{{"when", "getip"}, {"chunks", {{{"text", "10.1.2.3"}}}}},
                  {{"when", "getmac"}, {"chunks", {{{"text", "printed anyway"}}}}, {"exit", 1}},
                  {{"when", "getuuid"}, {"chunks", {{{"text", "U-1"}}}}},
                  {{"when", "getosversion"}, {"chunks", {{{"text", "Debian 12"}}}}},
                  {{"when", "getenvdiff"}, {"chunks", {{{"text", "status=null"}}}}, {"exit", 1}}}));
    EXPECT_EQ(GetLocalIP(), "10.1.2.3");
    EXPECT_EQ(GetLocalMac(), "");
    EXPECT_EQ(GetUUID(), "U-1");
    EXPECT_EQ(GetCPUID(), "U-1");
    EXPECT_EQ(GetOSVersion(), "Debian 12");
    EXPECT_EQ(GetEnvDiff(), "status=null");
    const std::string agent = install_dir() + "/TervoxInit";
    auto got = calls("TervoxInit");
    ASSERT_EQ(got.size(), 6u);
    const Args expected[] = {
        {agent, "tervoxagent", "getip"},        {agent, "tervoxagent", "getmac"},
        {agent, "tervoxagent", "getuuid"},      {agent, "tervoxagent", "getuuid"},
        {agent, "tervoxagent", "getosversion"}, {agent, "tervoxagent", "getenvdiff"}};
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i].argv, expected[i]);
}

TEST_F(Actions, StartSpaPassesSecretsOnInputOnly) {
    set_plan("TervoxInit", json::array({{{"chunks", {{{"text", "success:0a1b"}}}}}}));
    qhttpd_test::LogCapture log;
    EXPECT_EQ(StartSPA("gw.example", 62201, 443, "K-SECRET", "ann", "P-WORD"), "success:0a1b");
    std::string text = log.stop();
    auto got = calls("TervoxInit");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].argv, (Args{install_dir() + "/TervoxInit", "tervoxagent", "startspa",
                                 "gw.example", "62201", "443", "ann"}));
    EXPECT_EQ(got[0].stdin_text, "K-SECRET\nP-WORD\n");
    EXPECT_EQ(text.find("K-SECRET"), std::string::npos);
    EXPECT_EQ(text.find("P-WORD"), std::string::npos);

    set_plan("TervoxInit", json::array({{{"exit", 1}}}));
    EXPECT_EQ(StartSPA("gw.example", 0, 443, "k", "u", "p"), "exit status 1");
    std::filesystem::remove(install_dir() + "/TervoxInit");
    EXPECT_EQ(StartSPA("gw.example", 1, 443, "k", "u", "p"),
              "fork/exec " + install_dir() + "/TervoxInit: no such file or directory");
}

TEST_F(Actions, HostnameFromTheDeviceIdentityFile) {
    tervox_test::write_file(state_path("hardwareid_value"), "m|00:aa;hostname=box\n");
    EXPECT_EQ(GetHostname(), "hostname=box&_OXE=00:aa");
    tervox_test::write_file(install_dir() + "/hardwareid_value", "m|11:bb;hostname=first\n");
    EXPECT_EQ(GetHostname(), "hostname=first&_OXE=11:bb");
    EXPECT_EQ(calls("vpn_cmdline").at(0).argv, (Args{install_dir() + "/vpn_cmdline", "-d"}));
    set_plan("vpn_cmdline", json::array({{{"exit", 2}}}));
    EXPECT_EQ(GetHostname(), "");
}

TEST_F(Actions, ClientSecurityResultFileLivesUntilTheNextCheck) {
    set_plan("vpn_cmdline", json::array({{{"file_after", "-f"}, {"file_text", "cs={2}"}}}));
    ClientSecurityResult first = getClientSecurityResultMAC("gw.example", "443");
    EXPECT_EQ(first.code, 0);
    EXPECT_EQ(first.result, "cs=gw.example:443");
    auto got = calls("vpn_cmdline");
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].argv.size(), 5u);
    EXPECT_EQ(Args(got[0].argv.begin(), got[0].argv.begin() + 4),
              (Args{install_dir() + "/vpn_cmdline", "-h", "gw.example:443", "-f"}));
    const std::string first_file = got[0].argv[4];
    EXPECT_TRUE(first_file.starts_with(tmp_ + "/vpn_cs_result_")) << first_file;
    EXPECT_TRUE(tervox_test::file_exists(first_file));

    ClientSecurityResult second = getClientSecurityResultMAC("other", "8443");
    EXPECT_EQ(second.result, "cs=other:8443");
    EXPECT_FALSE(tervox_test::file_exists(first_file));

    set_plan("vpn_cmdline", json::array({{{"exit", 5}}}));
    ClientSecurityResult failed = getClientSecurityResultMAC("gw", "1");
    EXPECT_EQ(failed.code, 1);
    EXPECT_EQ(failed.error, "exit status 5");
    EXPECT_EQ(failed.result, "");
}

TEST_F(Actions, ConcurrentClientSecurityChecksKeepTheirOwnFiles) {
    set_plan("vpn_cmdline", json::array({{{"when", "slow"},
                                          {"file_after", "-f"},
                                          {"file_text", "slow result"},
                                          {"hold_ms", 800}},
                                         {{"file_after", "-f"}, {"file_text", "fast result"}}}));
    auto slow =
        std::async(std::launch::async, [] { return getClientSecurityResultMAC("slow", "1"); });
    ASSERT_EQ(qhttpd_test::wait_calls("vpn_cmdline", 1, 5000).size(), 1u);
    ClientSecurityResult fast = getClientSecurityResultMAC("fast", "2");
    ClientSecurityResult slow_result = slow.get();
    EXPECT_EQ(fast.result, "fast result");
    EXPECT_EQ(slow_result.code, 0) << slow_result.error;
    EXPECT_EQ(slow_result.result, "slow result");
    // Only the newest result file is left.
    size_t left = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp_))
        left += e.path().filename().string().starts_with("vpn_cs_result_");
    EXPECT_EQ(left, 1u);
}

TEST_F(Actions, StartVpnEndsOnlyTheInstalledDesktopApplication) {
    const std::string lookalike_path = tervox_test::root() + "/elsewhere/Tervox";
    qhttpd_test::install_double_at(lookalike_path);
    qhttpd_test::HeldProgram app(qhttpd_test::desktop_app());
    qhttpd_test::HeldProgram lookalike(lookalike_path);
    ASSERT_EQ(qhttpd_test::wait_calls("Tervox", 2, 5000).size(), 2u);

    qhttpd_test::LogCapture log;
    std::string error;
    ASSERT_TRUE(vpnStart("gw.example", 443, "SESS", 4242, "ann", "\"V-CODE\"", "10.0.0.9", &error))
        << error;
    EXPECT_EQ(app.wait_signal(5000), SIGKILL);
    EXPECT_FALSE(lookalike.wait_signal(300).has_value());

    auto got = qhttpd_test::wait_calls("vpn_cmdline", 1, 5000);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].argv,
              (Args{install_dir() + "/vpn_cmdline", "-h", "gw.example:443", "-k",
                    encodeString("SESS"), "-y", "4242", "-u", "ann", "-v", "\"V-CODE\""}));
    std::string text = log.stop();
    EXPECT_EQ(text.find("V-CODE"), std::string::npos);

    std::filesystem::remove(install_dir() + "/vpn_cmdline");
    EXPECT_FALSE(vpnStart("gw", 1, "", 0, "", "\"\"", "", &error));
    EXPECT_EQ(error, "fork/exec " + install_dir() + "/vpn_cmdline: no such file or directory");
}

TEST_F(Actions, StopShowAndLogoff) {
    std::string error;
    EXPECT_TRUE(vpnStop(&error));
    set_plan("vpn_cmdline", json::array({{{"when", "-b"}, {"exit", 3}}}));
    EXPECT_FALSE(vpnStop(&error));
    EXPECT_EQ(error, "exit status 3");
    EXPECT_TRUE(ShowVX(&error));
    auto got = qhttpd_test::wait_calls("vpn_cmdline", 3, 5000);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].argv, (Args{install_dir() + "/vpn_cmdline", "-b"}));
    EXPECT_EQ(got[2].argv, (Args{install_dir() + "/vpn_cmdline", "-k", "showvx"}));
    vpnLogoff();
    PopupMsg("m", 1, 2);
    EXPECT_EQ(qhttpd_test::calls("vpn_cmdline").size(), 3u);
}

TEST_F(Actions, PreLoginResultPolledUntilTheAgentWritesIt) {
    set_plan("TervoxAgent", json::array({{{"write",
                                           {{{"path", "/var/log/Tervox/agent_result"},
                                             {"text", "result=1&end=1"},
                                             {"after_ms", 500}}}},
                                          {"hold_ms", -1}}}));
    tervox_test::write_file(state_path("agent_result"), "stale");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(GetPreLoginResult("{\"rule\":2}", 30), "result=1&end=1");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(tervox_test::read_file(state_path("csrule")), "{\"rule\":2}");
    auto got = calls("TervoxAgent");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].argv,
              (Args{install_dir() + "/TervoxAgent", "tervoxagent", "getpreloginresult", "30"}));
    const int first_agent = got[0].pid;

    // The next check ends the running agent, by its pid.
    set_plan("TervoxAgent", json::array({{{"hold_ms", -1}}}));
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(GetPreLoginResult("r", 1), "get pre-login check result failed with timeout");
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(1000));
    EXPECT_LT(waited, std::chrono::seconds(5));
    for (int i = 0; i < 100 && kill(first_agent, 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(kill(first_agent, 0), 0);
    got = calls("TervoxAgent");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(kill(got[1].pid, 0), 0);  // still running after the answer
    EXPECT_EQ(ResumeEnvDiff(), "success");
    for (int i = 0; i < 100 && kill(got[1].pid, 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(kill(got[1].pid, 0), 0);
    EXPECT_EQ(ResumeEnvDiff(), "success");  // none left: still "success"
}

TEST_F(Actions, PreLoginWaitEndsByTheClock) {
    set_plan("TervoxAgent", json::array({{{"hold_ms", -1}}}));
    clock_double clock;
    clock.advance_per_reading_ms(31000);  // half a minute passes between two looks
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(GetPreLoginResult("r", 30), "get pre-login check result failed with timeout");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // The agent started in the background records its call when it runs.
    auto got = calls("TervoxAgent");
    for (int i = 0; i < 250 && got.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        got = calls("TervoxAgent");
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(ResumeEnvDiff(), "success");
    for (int i = 0; i < 100 && kill(got[0].pid, 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(kill(got[0].pid, 0), 0);
}

TEST_F(Actions, PreLoginWithoutAgentAndWithZeroTimeout) {
    set_plan("TervoxAgent", json::array({{{"exit", 0}}}));
    EXPECT_EQ(GetPreLoginResult("r", 0), "get pre-login check result failed with timeout");
    std::filesystem::remove(install_dir() + "/TervoxAgent");
    EXPECT_EQ(GetPreLoginResult("r", 5), "get pre-login check result error");
}

TEST_F(Actions, ProcessOfTcpPortIsTheOtherEnd) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = qhttpd_test::loopback_addr(0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    pid_t browser = fork();
    if (browser == 0) {
        close(listener);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            pause();
        _exit(1);
    }
    int accepted = accept(listener, nullptr, nullptr);
    sockaddr_in peer{};
    len = sizeof peer;
    ASSERT_EQ(getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &len), 0);
    EXPECT_EQ(getProcessOfTCPPort(ntohs(peer.sin_port)), browser);
    // The accepted socket's own port is the listener's: nobody else holds it.
    EXPECT_EQ(getProcessOfTCPPort(ntohs(addr.sin_port)), 0);
    kill(browser, SIGKILL);
    waitpid(browser, nullptr, 0);
    close(accepted);
    close(listener);
}

}  // namespace
