// The posture pass's record and the result texts and files, byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "identity.h"
#include "log_capture.h"
#include "posture.h"
#include "posture_rule.h"
#include "test_util.h"

namespace {

std::string state(const std::string& name) { return tervox_test::state_dir() + "/" + name; }

// Each test starts from an empty rule and two blank records. The records are globals that the
// passes fill and the format functions read without arguments, so a value left by one test would
// otherwise turn up in the texts of the next.
class ResultFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty rule switches no check on. A test that needs a check parses its own rule after
        // this.
        parse_rule("{}");
        HWID_Init();
        g_client_sec_result = _CLIENT_SEC_RESULT{};
        g_client_sec_full_result = _CLIENT_SEC_FULL_RESULT{};
    }
    // A record with values that show each field.
    static void fill_record() {
        _CLIENT_SEC_RESULT& r = g_client_sec_result;
        r.deviceID = "DEV1";
        r.ip = "10.0.0.2";
        r.netmodel = 1;
        r.hostName = "my%20host";
        r.userName = "ann";
        r.OSVersion = "Mac_OS_X_12";
        r.mac = "00-1C-42-AA-BB-CC";
        int v = 0;
        // The values cycle through -1, 0 and 1 in list order: portSecurity gets 0 % 3 - 1 = -1,
        // firewallStatus 0, osPatched 1, securitySoftware -1 again, and camera, the seventeenth,
        // 16 % 3 - 1 = 0. Neighbours in the list always differ, so two swapped fields next to each
        // other show in the text.
        for (int* s : {&r.portSecurity, &r.firewallStatus, &r.osPatched, &r.securitySoftware,
                       &r.domainLogined, &r.equipmentCertificate, &r.screenRecordingSoft,
                       &r.peripheral, &r.registryBlacklistDetail, &r.registrytRedlistDetail,
                       &r.softBlacklistDetail, &r.softRedlistDetail, &r.bluetooth, &r.remoteSoft,
                       &r.virtualMachine, &r.internetConnection, &r.camera})
            *s = v++ % 3 - 1;
    }
};

TEST_F(ResultFiles, TextsOfARecord) {
    fill_record();
    EXPECT_EQ(format_cs_result(),
              "deviceID=DEV1&ip=10.0.0.2&netmodel=1&hostName=my%20host&userName=ann&"
              "OSVersion=Mac_OS_X_12&mac=00-1C-42-AA-BB-CC&portSecurity=-1&firewallStatus=0&"
              "osPatched=1&securitySoftware=-1&domainLogined=0&cert=&equipmentCertificate=1&"
              "screenRecordingSoft=-1&peripheral=0&registryBlacklistDetail=1&"
              "registrytRedlistDetail=-1&softBlacklistDetail=0&softRedlistDetail=1&bluetooth=-1&"
              "remoteSoft=0&virtualMachine=1&internetConnection=-1&camera=0&cpu=&os=&hd=&hwid=&"
              "type=5&end=1");
    // The welcome text spells some keys differently from the result text, OSversion, hostname and
    // username against OSVersion, hostName and userName, and puts mac before the system version.
    // The two key sets can't be shared.
    EXPECT_EQ(format_cs_welcome(),
              "deviceID=DEV1&ip=10.0.0.2&mac=00-1C-42-AA-BB-CC&OSversion=Mac_OS_X_12&"
              "hostname=my%20host&username=ann&type=5&end=1");
    // The full text has two separators: |!@#$| between the items inside one field and |!@#&|
    // between fields. Some fields come from the full record and are empty when it is, such as
    // osPatched, although the short record holds 1. Others, such as firewallStatus=0, come from
    // the short record.
    g_client_sec_full_result.portSecurity = "80=1|!@#$|443=0";
    g_client_sec_full_result.internetConnection = "h:443=1";
    EXPECT_EQ(format_cs_full_result(),
              "deviceID=DEV1|!@#&|ip=10.0.0.2|!@#&|netmodel=1|!@#&|hostName=my%20host|!@#&|"
              "userName=ann|!@#&|OSVersion=Mac_OS_X_12|!@#&|mac=00-1C-42-AA-BB-CC|!@#&|"
              "portSecurity=80=1|!@#$|443=0|!@#&|firewallStatus=0|!@#&|osPatched=|!@#&|"
              "securitySoftware=|!@#&|domainLogined=0|!@#&|cert=|!@#&|equipmentCertificate=1|!@#&|"
              "screenRecordingSoft=|!@#&|peripheral=0|!@#&|registryBlacklistDetail=|!@#&|"
              "registrytRedlistDetail=|!@#&|softBlacklistDetail=|!@#&|softRedlistDetail=|!@#&|"
              "bluetooth=-1|!@#&|remoteSoft=|!@#&|virtualMachine=1|!@#&|internetConnection=h:443=1|!@#&|"
              "camera=0|!@#&|type=5|!@#&|end=1");
}

TEST_F(ResultFiles, APassWithEverythingOff) {
    tervox_test::write_file(state("csip"), "10.9.8.7");
    // With no check on, the pass still fills the device id, the address from the csip file and the
    // user name. The statuses stay at -1, except equipmentCertificate, which is 0.
    detect_environment(kPassPrelogin, 0);
    const _CLIENT_SEC_RESULT& r = g_client_sec_result;
    EXPECT_FALSE(r.deviceID.empty());
    EXPECT_EQ(r.ip, "10.9.8.7");
    EXPECT_FALSE(r.userName.empty());
    // The device id and the user name depend on the machine, so they are taken from the record,
    // after the checks above that they are not empty.
    EXPECT_EQ(format_cs_result(),
              "deviceID=" + r.deviceID + "&ip=10.9.8.7&netmodel=-1&hostName=&userName=" +
                  r.userName +
                  "&OSVersion=&mac=&portSecurity=-1&firewallStatus=-1&osPatched=-1&"
                  "securitySoftware=-1&domainLogined=-1&cert=&equipmentCertificate=0&"
                  "screenRecordingSoft=-1&peripheral=-1&registryBlacklistDetail=-1&"
                  "registrytRedlistDetail=-1&softBlacklistDetail=-1&softRedlistDetail=-1&"
                  "bluetooth=-1&remoteSoft=-1&virtualMachine=-1&internetConnection=-1&camera=-1&"
                  "cpu=&os=&hd=&hwid=&type=5&end=1");
    // A later pass keeps the cached address.
    tervox_test::write_file(state("csip"), "10.1.1.1");
    detect_environment(kPassPrelogin, 1);
    EXPECT_EQ(g_client_sec_result.ip, "10.9.8.7");
}

TEST_F(ResultFiles, TheDeviceIdReachesTheLogOnlyByItsLength) {
    tervox_test::write_file(state("csip"), "10.9.8.7");
    tervox_test::log_capture log;
    // Full detection makes the save log the full text as well. With both arguments false no result
    // file is written, yet all three texts are still logged.
    g_bfull_detect = true;
    detect_environment(kPassPrelogin, 0);
    save_detect_result(false, false);
    g_bfull_detect = false;
    const std::string& id = g_client_sec_result.deviceID;
    // An empty id would be found in every log line by the search at the end, so the test stops
    // here instead.
    ASSERT_FALSE(id.empty());
    // For an id of 4 bytes this gives "<hidden, 4 bytes>".
    std::string masked = "<hidden, " + std::to_string(id.size()) + " bytes>";
    EXPECT_TRUE(log.has(VPN_LOG_INFO, "get_deviceid:" + masked + "\n"));
    EXPECT_TRUE(log.has(VPN_LOG_INFO, "get deviceid: " + masked + "\n"));
    const struct {
        const char* label;
        std::string text;
    } results[] = {
        {"chResult:", format_cs_result()},
        {"chWelcome:", format_cs_welcome()},
        {"chFullResult:", format_cs_full_result()},
    };
    for (const auto& r : results) {
        // "deviceID=" has 9 characters, so 9 + id.size() is the offset just behind the id. From
        // there on the log must repeat the text unchanged; only the id itself is replaced by the
        // mask. The assertion also makes sure that substr gets a valid offset.
        ASSERT_EQ(r.text.compare(0, 9 + id.size(), "deviceID=" + id), 0) << r.label;
        EXPECT_TRUE(log.has(VPN_LOG_INFO,
                            r.label + ("deviceID=" + masked) + r.text.substr(9 + id.size()) + "\n"))
            << r.label;
    }
    // This covers the lines of all functions that logged during the pass, not just the ones
    // matched above.
    for (const auto& l : log.lines())
        EXPECT_EQ(l.message.find(id), std::string::npos) << l.message;
}

TEST_F(ResultFiles, EquipmentCertificateKeepsItsLastValue) {
    parse_rule(R"({"equipmentcertificate":true,"equipmentcertinfo":{"certType":0,"server":"h:1"}})");
    // The zero-trust pass copies this status into the record because the rule asks for the
    // certificate. The later pass runs without that rule and must leave the 3 alone, not set it
    // back to 0 or -1.
    g_peer_cert_status = 3;
    detect_environment(kPassZeroTrust, 0);
    EXPECT_EQ(g_client_sec_result.equipmentCertificate, 3);
    parse_rule("{}");
    detect_environment(kPassClientLoop, 0);
    EXPECT_EQ(g_client_sec_result.equipmentCertificate, 3);
    // The status is a global that SetUp does not reset, so the test puts it back itself.
    g_peer_cert_status = 0;
}

TEST_F(ResultFiles, WhichPassWritesWhichFiles) {
    // The first flag decides whether files are written, the second picks the agent_ or the cs
    // names, and full detection adds csfullresult. The order inside the written list matters: the
    // checks below take entry 0 as the result and entry 1 as the welcome text.
    const struct {
        const char* name;
        bool write_files, for_agent, full;
        std::vector<std::string> written;
    } cases[] = {
        {"pre-login loop", true, true, false, {"agent_result", "agent_welcome"}},
        {"other runs", true, false, false, {"csresult", "cswelcome"}},
        {"full detection", true, false, true, {"csresult", "cswelcome", "csfullresult"}},
        {"one-shot", false, false, false, {}},
    };
    const std::vector<std::string> all = {"agent_result", "agent_welcome", "csresult", "cswelcome",
                                          "csfullresult"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A file left by the case before would look like one written by this case. A failing
        // unlink just means there was none.
        for (const std::string& f : all) unlink(state(f).c_str());
        fill_record();
        g_bfull_detect = c.full;
        save_detect_result(c.write_files, c.for_agent);
        for (const std::string& f : all) {
            bool expected = std::find(c.written.begin(), c.written.end(), f) != c.written.end();
            EXPECT_EQ(tervox_test::file_exists(state(f)), expected) << f;
        }
        if (c.written.empty()) continue;
        std::string result = tervox_test::read_file(state(c.written[0]));
        EXPECT_EQ(result, format_cs_result());
        EXPECT_EQ(tervox_test::read_file(state(c.written[1])), format_cs_welcome());
        if (c.full) {
            EXPECT_EQ(tervox_test::read_file(state("csfullresult")), format_cs_full_result());
        }
        // No line end, no NUL: exactly the text.
        EXPECT_EQ(result.find_first_of(std::string("\n\r\0", 3)), std::string::npos);
        struct stat st;
        ASSERT_EQ(stat(state(c.written[0]).c_str(), &st), 0);
        // The mask 07777 includes the set-id and sticky bits, so those must be clear too.
        EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
    g_bfull_detect = false;
}

TEST_F(ResultFiles, AResultFileIsReplacedNeverFollowed) {
    const std::string victim = tervox_test::root() + "/victim";
    tervox_test::write_file(victim, "precious");
    // symlink fails when the name exists, so the assertion proves that the save really meets a
    // link.
    ASSERT_EQ(symlink(victim.c_str(), state("csresult").c_str()), 0);
    fill_record();
    save_detect_result(true, false);
    EXPECT_EQ(tervox_test::read_file(victim), "precious");
    struct stat st;
    // lstat looks at the name itself. stat would follow a link and report the victim, a regular
    // file, so a link left in place would go unnoticed.
    ASSERT_EQ(lstat(state("csresult").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(tervox_test::read_file(state("csresult")), format_cs_result());
}

TEST_F(ResultFiles, AnOverlongTextWritesNothing) {
    tervox_test::write_file(state("cswelcome"), "before");
    unlink(state("csresult").c_str());
    fill_record();
    // The mac is part of both texts, so one long value makes both too long. The old cswelcome must
    // survive as it was and csresult must not appear, not even shortened.
    g_client_sec_result.mac = std::string(2046, 'm');
    save_detect_result(true, false);
    EXPECT_EQ(tervox_test::read_file(state("cswelcome")), "before");
    EXPECT_FALSE(tervox_test::file_exists(state("csresult")));
}

// An item is added as name=value, with the separator in front when the list already has text. An
// empty name adds no item, but the separator is still appended to a non-empty list.
TEST_F(ResultFiles, DetailItems) {
    EXPECT_EQ(add_result_info("", "80", 1), "80=1");
    EXPECT_EQ(add_result_info("80=1", "443", 0), "80=1|!@#$|443=0");
    EXPECT_EQ(add_result_info("80=1", "", 0), "80=1|!@#$|");
    EXPECT_EQ(add_result_info("", "", 1), "");
}

}  // namespace
