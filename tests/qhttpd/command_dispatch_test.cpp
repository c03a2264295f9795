// Every action of "/ws/command" as the portal sees it: the reply bytes (or
// none) for each command, with the programs, state files and daemon played.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "bridge_test_util.h"
#include "command_dispatch.h"
#include "daemon_messaging.h"
#include "options.h"
#include "program_actions.h"
#include "state_files.h"
#include "test_util.h"
#include "daemon_double.h"

namespace {

using namespace qhttpd;
using nlohmann::json;
using qhttpd_test::calls;
using qhttpd_test::install_dir;
using qhttpd_test::set_plan;
using tervox_test::read_file;
using tervox_test::write_file;
using Args = std::vector<std::string>;

std::string vx(int e, const std::string& m, int a, const std::string& r) {
    return "{\"error\":" + std::to_string(e) + ",\"message\":\"" + m +
           "\",\"action\":" + std::to_string(a) + ",\"data\":{\"response\":\"" + r + "\"}}";
}

std::string indented(int e, const std::string& m, int a, const std::string& r) {
    return "{\n  \"error\": " + std::to_string(e) + ",\n  \"message\": \"" + m +
           "\",\n  \"action\": " + std::to_string(a) + ",\n  \"data\": {\n    \"response\": \"" +
           r + "\"\n  }\n}";
}

std::string ok(int a) {
    return "{\n  \"error\": 0,\n  \"message\": \"success\",\n  \"action\": " + std::to_string(a) +
           "\n}";
}

class Dispatch : public ::testing::Test {
  protected:
    void SetUp() override { qhttpd_test::prepare_actions(daemon_.port()); }

    std::optional<std::string> send(const std::string& frame) {
        ipcMessage message;
        std::string error;
        EXPECT_TRUE(decode_ipc_message(frame, &message, &error)) << error;
        return handle_command(message, {"127.0.0.1:0"});
    }

    tervox_test::DaemonDouble daemon_;
};

TEST_F(Dispatch, FixedAnswers) {
    write_file(state_path("version"), "Tervox=3.1.0\n");
    const std::pair<std::string, std::string> cases[] = {
        {R"({"action":24})", vx(0, "GetDevType", 24, "5")},
        {R"({"action":14})", vx(0, "GetDeviceID", 14, "Mac-DeviceID1234567890")},
        {R"({"action":28})", vx(0, "GetDeviceName", 28, "Mac-CPU1234567890")},
        {R"({"action":23})", vx(0, "GetVersion", 23, "3.1.0")},
        {R"({"action":35})", vx(1, "GetNetAuthToken", 35, "error getting token from file")},
        {R"({"action":34})", vx(0, "ResumeEnvDiff", 34, "success")},
        {R"({"action":18})", ok(18)},
        {R"({"action":21})", indented(0, "cs welcome", 21, "")},
        {R"({"ACTION":24,"data":{"x":1}})", vx(0, "GetDevType", 24, "5")},
    };
    for (const auto& [frame, reply] : cases) {
        SCOPED_TRACE(frame);
        EXPECT_EQ(send(frame), reply);
    }
    write_file(state_path("netauth_token"), "tok<en>");
    EXPECT_EQ(send(R"({"action":35})"), vx(0, "GetNetAuthToken", 35, "tok\\u003cen\\u003e"));
}

TEST_F(Dispatch, ActionsWithoutReply) {
    for (const char* frame : {R"({"action":0})", R"({"action":5})", R"({"action":9})",
                              R"({"action":12})", R"({"action":36})", R"({"action":-1})", "{}",
                              R"({"action":22,"data":{"message":"m","time":3,"level":1}})"}) {
        SCOPED_TRACE(frame);
        EXPECT_EQ(send(frame), std::nullopt);
    }
    EXPECT_EQ(send(R"({"action":16})"), std::nullopt);
    auto got = qhttpd_test::wait_calls("vpn_cmdline", 1, 5000);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].argv, (Args{install_dir() + "/vpn_cmdline", "-k", "showvx"}));
}

TEST_F(Dispatch, HardwareIdWithReadErrorAndEscapes) {
    EXPECT_EQ(
        send(R"({"action":13,"data":{"type":1}})"),
        vx(0, "open " + state_path("hardwareid_value") + ": no such file or directory", 13, ""));
    write_file(state_path("hardwareid_value"), "id<&>\xff");
    EXPECT_EQ(send(R"({"action":13,"data":{"TYPE":1}})"),
              vx(0, "", 13, "id\\u003c\\u0026\\u003e\xef\xbf\xbd"));
}

TEST_F(Dispatch, ClientSecurityAlwaysCarriesErrorOne) {
    set_plan("vpn_cmdline", json::array({{{"file_after", "-f"}, {"file_text", "cs=1&end=1"}}}));
    EXPECT_EQ(send(R"({"action":15,"data":{"host":"gw","port":443}})"),
              indented(1, "", 15, "cs=1\\u0026end=1"));
    set_plan("vpn_cmdline", json::array({{{"exit", 2}}}));
    EXPECT_EQ(send(R"({"action":15,"data":{"host":"gw","port":443}})"),
              indented(1, "exit status 2", 15, ""));
}

TEST_F(Dispatch, HostnameAlwaysCarriesErrorTwo) {
    write_file(state_path("hardwareid_value"), "m|aa;hostname=box\n");
    EXPECT_EQ(send(R"({"action":17})"), vx(2, "", 17, "hostname=box\\u0026_OXE=aa"));
    set_plan("vpn_cmdline", json::array({{{"exit", 1}}}));
    EXPECT_EQ(send(R"({"action":17})"), vx(2, "", 17, ""));
}

TEST_F(Dispatch, SessionFromBrowserAndRules) {
    EXPECT_EQ(send(R"({"action":19,"data":{"site":{"session":"S","username":"a b",
        "validcode":"acs_mode=2&acs_desc=a b&role_names=admin"}}})"),
              ok(19));
    EXPECT_EQ(read_file(state_path("ConnectInfo.ini")),
              "[SystemBrowser]\nusername   = a+b\nsession    = S\nacs_mode   = 2\n"
              "acs_desc   = a+b\nrole_names = admin\nwelcome    = yes\n");
    EXPECT_EQ(send(R"({"action":20,"data":{"policy":"{\"r\":1}"}})"),
              indented(0, "cs rule", 20, ""));
    EXPECT_EQ(read_file(state_path("csrule")), "{\"r\":1}");
    write_file(state_path("cswelcome"), "welcome=1");
    EXPECT_EQ(send(R"({"action":21})"), indented(0, "cs welcome", 21, "welcome=1"));
}

TEST_F(Dispatch, AgentQueries) {
    set_plan(
        "TervoxInit",
        json::array({{{"when", "getip"}, {"chunks", {{{"text", "10.0.0.2"}}}}},
                     {{"when", "getmac"}, {"chunks", {{{"text", "aa:bb"}}}}},
                     {{"when", "getuuid"}, {"chunks", {{{"text", "UU"}}}}},
                     {{"when", "getosversion"}, {"exit", 1}},
                     {{"when", "getenvdiff"}, {"chunks", {{{"text", "diff=a&b"}}}}, {"exit", 1}}}));
    EXPECT_EQ(send(R"({"action":25})"), vx(0, "GetLocalIP", 25, "10.0.0.2"));
    EXPECT_EQ(send(R"({"action":26})"), vx(0, "GetLocalMac", 26, "aa:bb"));
    EXPECT_EQ(send(R"({"action":27})"), vx(0, "GetCPUID, for windows only", 27, "UU"));
    EXPECT_EQ(send(R"({"action":29})"), vx(0, "GetUUID", 29, "UU"));
    EXPECT_EQ(send(R"({"action":30})"), vx(0, "GetOSVersion", 30, ""));
    EXPECT_EQ(send(R"({"action":33})"), vx(0, "GetEnvDiff", 33, "diff=a\\u0026b"));
}

TEST_F(Dispatch, StartSpa) {
    set_plan("TervoxInit", json::array({{{"when", "startspa gw 0"}, {"exit", 1}},
                                        {{"chunks", {{{"text", "success:00ff"}}}}}}));
    qhttpd_test::LogCapture log;
    EXPECT_EQ(send(R"({"action":32,"data":{"spa":{"host":"gw","port":62201,"siteport":443,
        "secret":"SEKRET","username":"ann","password":"PASSWD"}}})"),
              vx(0, "StartSPA", 32, "success:00ff"));
    auto got = calls("TervoxInit");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].argv, (Args{install_dir() + "/TervoxInit", "tervoxagent", "startspa", "gw",
                                 "62201", "443", "ann"}));
    EXPECT_EQ(got[0].stdin_text, "SEKRET\nPASSWD\n");
    EXPECT_EQ(send(R"({"action":32,"data":{"spa":{"host":"gw","port":0,"siteport":443}}})"),
              vx(0, "StartSPA", 32, "exit status 1"));

    const char* refused[] = {
        R"({"action":32,"data":{"spa":"text"}})",
        R"({"action":32})",
        R"({"action":32,"data":{"spa":{"host":"gw","port":"1"}}})",
        R"({"action":32,"data":{"spa":{"host":"gw","port":1,"siteport":2,"secret":"a\nb"}}})",
        R"({"action":32,"data":{"spa":{"host":"gw","port":1,"siteport":2,"password":"p\rq"}}})",
    };
    for (const char* frame : refused) {
        SCOPED_TRACE(frame);
        EXPECT_EQ(send(frame), vx(0, "StartSPA", 32, "error parsing spa data"));
    }
    EXPECT_EQ(calls("TervoxInit").size(), 2u);  // none of those started the agent
    std::string text = log.stop();
    for (const char* secret : {"SEKRET", "PASSWD", "00ff"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST_F(Dispatch, PreLoginCheck) {
    set_plan("TervoxAgent", json::array({{{"write",
                                           {{{"path", "/var/log/Tervox/agent_result"},
                                             {"text", "ok=1&end=1"},
                                             {"after_ms", 300}}}},
                                          {"hold_ms", -1}}}));
    EXPECT_EQ(send(R"({"action":31,"data":{"timeout":20,"host":"gw.example","access_token":"AT",
        "check_policy": {"a" : [1, 2]}}})"),
              vx(0, "GetPreLoginResult", 31, "ok=1\\u0026end=1"));
    EXPECT_EQ(read_file(state_path("host")), "gw.example");
    EXPECT_EQ(read_file(state_path("access_token")), "AT");
    EXPECT_EQ(read_file(state_path("csrule")), "{\"a\" : [1, 2]}");
    EXPECT_EQ(calls("TervoxAgent").at(0).argv,
              (Args{install_dir() + "/TervoxAgent", "tervoxagent", "getpreloginresult", "20"}));
    EXPECT_EQ(ResumeEnvDiff(), "success");
}

TEST_F(Dispatch, StartVpnReportsTheRealOutcome) {
    EXPECT_EQ(send(R"({"action":6,"data":{"site":{"host":"gw","port":443,"session":"S",
        "username":"u","validcode":"V"}}})"),
              ok(6));
    auto got = qhttpd_test::wait_calls("vpn_cmdline", 1, 5000);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].argv, (Args{install_dir() + "/vpn_cmdline", "-h", "gw:443", "-k",
                                 encodeString("S"), "-y", "0", "-u", "u", "-v", "\"V\""}));
    // Its registration reached the daemon with the current event port (none
    // unless an earlier test of the process started the event monitor); an
    // earlier test's registration may still be trying as well.
    const std::string registration =
        R"({"error":0,"message":"register monitor client","action":0,"data":{"action":2,"port":)" +
        std::to_string(monitorPort().load()) + "}}";
    std::vector<std::string> datagrams;
    for (size_t n = 1; n <= 8 && !std::count(datagrams.begin(), datagrams.end(), registration); ++n)
        datagrams = tervox_test::datagram_bytes(daemon_.wait_for(n, 5000));
    EXPECT_THAT(datagrams, testing::Contains(registration));

    std::filesystem::remove(install_dir() + "/vpn_cmdline");
    EXPECT_EQ(send(R"({"action":6,"data":{"site":{"host":"gw","port":443}}})"),
              "{\n  \"error\": 1,\n  \"message\": \"fork/exec " + install_dir() +
                  "/vpn_cmdline: no such file or directory\",\n  \"action\": 6\n}");
}

TEST_F(Dispatch, StopVpnReportsTheRealOutcome) {
    EXPECT_EQ(send(R"({"action":7})"), ok(7));
    set_plan("vpn_cmdline", json::array({{{"exit", 3}}}));
    EXPECT_EQ(send(R"({"action":7})"),
              "{\n  \"error\": 1,\n  \"message\": \"exit status 3\",\n  \"action\": 7\n}");
}

TEST_F(Dispatch, StatusFromTheFile) {
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"99", 99},
        {"105", 105},
        {"110", 110},
        {"200", 200},
        {"111", std::nullopt},
        {"150", std::nullopt},
        {"199", std::nullopt},
    };
    for (const auto& [text, status] : cases) {
        SCOPED_TRACE(text);
        write_file(state_path("VPNStatus"), text);
        std::optional<std::string> reply = send(R"({"action":8})");
        if (status)
            EXPECT_EQ(reply, encode_vpn_status(0, "", *status));
        else
            EXPECT_EQ(reply, std::nullopt);
    }
    // Only the registrations reached the daemon, never a status query.
    for (const std::string& d : tervox_test::datagram_bytes(daemon_.wait_for(7, 3000)))
        EXPECT_NE(d.find("register monitor client"), std::string::npos) << d;
}

TEST_F(Dispatch, StatusFromTheDaemon) {
    const std::string answer(2000, 'x');  // passed on whole
    daemon_.answer_with([answer](const std::string& d) -> std::optional<std::string> {
        if (d.find("register monitor client") != std::string::npos)
            return std::string();
        return "{\"status\":\"\xe2\x82\xac" + answer + "\"}";
    });
    const char* const files[] = {"0", "105\n", "abc", nullptr};
    for (const char* file : files) {
        SCOPED_TRACE(file ? file : "missing");
        if (file)
            write_file(state_path("VPNStatus"), file);
        else
            std::filesystem::remove(state_path("VPNStatus"));
        EXPECT_EQ(send(R"({"error":2,"message":"q&a","action":8,"data": {"action" : 8}})"),
                  "{\"status\":\"\xe2\x82\xac" + answer + "\"}");
    }
    bool forwarded = false;
    for (const std::string& d : tervox_test::datagram_bytes(daemon_.received()))
        forwarded |= d == R"({"error":2,"message":"q\u0026a","action":8,"data":{"action":8}})";
    EXPECT_TRUE(forwarded);
}

TEST_F(Dispatch, StatusWhenTheDaemonIsSilentOrAbsent) {
    const std::string unknown =
        encode_vpn_status(26, "tervoxdaemon is not running, vpn status is unknown", -1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(send(R"({"action":8})"), unknown);  // silent: after its 1 s wait
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(950));

    qhttpd::settings().vpndPort = tervox_test::free_port(true);  // nothing listens: refused at once
    EXPECT_EQ(send(R"({"action":8})"), unknown);

    daemon_.answer_with([](const std::string&) { return std::string(); });
    qhttpd::settings().vpndPort = daemon_.port();
    EXPECT_EQ(send(R"({"action":8})"), std::nullopt);  // an empty answer gets no reply
}

TEST(RemotePort, TextAfterTheFirstColon) {
    EXPECT_EQ(getRemotePortOfRequest("127.0.0.1:54321"), 54321);
    EXPECT_EQ(getRemotePortOfRequest("127.0.0.1"), 0);
    EXPECT_EQ(getRemotePortOfRequest("127.0.0.1:x"), 0);
    EXPECT_EQ(getRemotePortOfRequest("[::1]:443"), 0);
}

}  // namespace
