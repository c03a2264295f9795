// The posture rule: the rule text parsed into the record, with the warnings
// of missing keys, and the rule file's first line.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "posture_rule.h"
#include "test_util.h"

namespace {

using tervox_test::log_capture;

// Feeds rule texts to parse_rule and compares the global record g_client_sec_info and the captured
// log lines with what is expected. A parse replaces the record as a whole, so a check has to read
// it before the next parse, and a log_capture has to exist before the call whose lines it should
// hold. Later tests take the rule from its file through Init_ZertTrust_Rule and detect a virtual
// machine from a DMI folder made for the test.
const _CLIENT_SEC_INFO& rule() { return g_client_sec_info; }

// Keeps the order in which the lines were logged, so comparing the result with a list also catches
// surplus, missing or reordered messages.
std::vector<std::string> messages(log_capture& log, int level) {
    std::vector<std::string> out;
    for (const auto& l : log.lines())
        if (l.level == level) out.push_back(l.message);
    return out;
}

// Compares the bytes of the whole record instead of single fields, so a leftover value in a field
// that no test names is noticed as well.
bool all_zero() {
    static const _CLIENT_SEC_INFO kZero{};
    return memcmp(&g_client_sec_info, &kZero, sizeof kZero) == 0;
}

TEST(PostureRule, EmptyObjectWarnsForEverySwitchAndTheDomain) {
    log_capture log;
    parse_rule("{}");
    EXPECT_TRUE(all_zero());
    // The names stand in the order in which the parser warns. The key internetconnection is not
    // among them: leaving it out of a rule causes no warning.
    std::vector<std::string> expected;
    for (const char* key :
         {"checkmac", "checkOSversion", "checkhostname", "checkip", "checksoftsecurity",
          "checkospatched", "checkdangerport", "checkfirewallstatus", "checkdomainlogined",
          "domaininfo", "checknetmode", "equipmentcertificate", "screenrecordingsoft",
          "peripheral", "registryblacklist", "registryredlist", "softblacklist", "softredlist",
          "bluetooth", "remotesoft", "virtualmachine", "checkcamera"})
        expected.push_back(std::string("parse_rule: ") + key + " is null\n");
    EXPECT_EQ(messages(log, VPN_LOG_WARNING), expected);
    // A missing rule code is logged as empty text at info level and does not count as a warning.
    EXPECT_EQ(messages(log, VPN_LOG_INFO), std::vector<std::string>{"parse_rule: rule code=.\n"});
}

TEST(PostureRule, NullTopLevelReadsLikeAnEmptyObjectAndOtherTopLevelsToo) {
    for (const char* text : {"null", "[1,2]", "7"}) {
        log_capture log;
        // Turns one switch on first, so the zero record afterwards shows that the second parse
        // cleared it and did not merely leave a fresh record alone.
        parse_rule(R"({"checkmac":true})");
        parse_rule(text);
        EXPECT_TRUE(all_zero()) << text;
        // checkcamera is the last key to be warned about, so this line shows that the parser went
        // through all the keys.
        EXPECT_TRUE(log.has(VPN_LOG_WARNING, "parse_rule: checkcamera is null\n")) << text;
    }
}

// One row of the table: `text` is parsed, then `check` reads the global record. With `exact` set
// and `warnings` empty, the parse must log no warning at all; without `exact`, warnings are
// ignored.
struct rule_case {
    const char* name;
    std::string text;
    std::function<void()> check;
    bool exact = false;  // the warnings are exactly `warnings`
    std::vector<std::string> warnings = {};
};

TEST(PostureRule, ValuesAreTakenByTheirType) {
    // Gives a value to each key that would otherwise be warned about, so a case built on it logs
    // only the warnings its own keys cause. That is what makes the exact comparison usable.
    const std::string all_off =
        R"("checkmac":false,"checkOSversion":false,"checkhostname":false,"checkip":false,)"
        R"("checksoftsecurity":false,"checkospatched":false,"checkdangerport":false,)"
        R"("checkfirewallstatus":false,"checkdomainlogined":false,"domaininfo":{"sid":"","domainname":""},)"
        R"("checknetmode":false,"equipmentcertificate":false,"screenrecordingsoft":false,)"
        R"("peripheral":false,"registryblacklist":false,"registryredlist":false,)"
        R"("softblacklist":false,"softredlist":false,"bluetooth":false,"remotesoft":false,)"
        R"("virtualmachine":false,"checkcamera":false)";
    // The case's keys come last: of two equal keys the later one holds.
    auto with = [&](const std::string& keys) { return "{" + all_off + "," + keys + "}"; };
    // These lengths lie on both sides of the limit of a 260-byte field: 259 bytes fit together
    // with the closing zero, 260 do not.
    const std::string long259(259, 's'), long260(260, 's');
    // Two more elements than the ten the record takes, so the surplus has to be dropped with a
    // warning.
    std::string twelve_remote;
    for (int i = 0; i < 12; ++i)
        twelve_remote += std::string(i ? "," : "") + R"({"softwareName":"s","serviceName":"v"})";
    const rule_case cases[] = {
        {"switches as numbers", R"({"checkmac":1,"checkhostname":0,"checkip":2.5})",
         [] {
             // A number turns a switch on when it is not zero, and the stored value is 1: 2.5 is
             // neither kept nor cut to 2.
             EXPECT_EQ(rule().bCheckMac, 1);
             EXPECT_EQ(rule().bCheckHostName, 0);
             EXPECT_EQ(rule().bCheckIP, 1);
         }},
        {"a switch of null or of a string is missing", with(R"("checkmac":null,"checkOSversion":"yes")"),
         [] { EXPECT_EQ(rule().bCheckMac, 0); }, true,
         {"parse_rule: checkmac is null\n", "parse_rule: checkOSversion is null\n"}},
        {"a number beyond 32 bits is missing", with(R"("checkdangerport":true,"dangerportdetail":[4294967296,"99999999999",22])"),
         [] {
             // An element that cannot be read still takes its place with the value 0, so the count
             // is 3 and port 22 stays at index 2.
             EXPECT_EQ(rule().nDangerPortCount, 3);
             EXPECT_EQ(rule().DangerPort[0], 0);
             EXPECT_EQ(rule().DangerPort[1], 0);
             EXPECT_EQ(rule().DangerPort[2], 22);
         }},
        {"danger ports as strings and numbers", with(R"("checkdangerport":true,"dangerportdetail":["3389",445,"x",null," -7z"])"),
         [] {
             // Strings are read up to the first character that does not belong to the number: "
             // -7z" gives -7. Text without a number and null both give 0 and are still counted.
             EXPECT_EQ(rule().nDangerPortCount, 5);
             EXPECT_EQ(rule().DangerPort[0], 3389);
             EXPECT_EQ(rule().DangerPort[1], 445);
             EXPECT_EQ(rule().DangerPort[2], 0);
             EXPECT_EQ(rule().DangerPort[3], 0);
             EXPECT_EQ(rule().DangerPort[4], -7);
         }},
        {"a list behind a switch that is off is not read", R"({"checkdangerport":false,"dangerportdetail":["3389"]})",
         [] { EXPECT_EQ(rule().nDangerPortCount, 0); }},
        {"a list switch with an empty list", with(R"("checkdangerport":true,"dangerportdetail":[])"),
         [] { EXPECT_EQ(rule().nDangerPortCount, 0); }, true},
        {"a list key holding a string reads as an empty list", with(R"("softblacklist":true,"softblacklistdetail":"x")"),
         [] { EXPECT_EQ(rule().nSoftBlackCount, 0); }, true},
        {"a list key holding an object is missing", with(R"("softblacklist":true,"softblacklistdetail":{"a":1})"),
         [] { EXPECT_EQ(rule().nSoftBlackCount, 0); }, true, {"parse_rule: softblacklistdetail is null\n"}},
        {"soft policy without its list still reads the relation", with(R"("checksoftsecurity":true,"softpolicyrela":"2")"),
         [] {
             // The missing list causes no warning here, and the relation is read regardless of it.
             EXPECT_EQ(rule().nSoftPolicyCount, 0);
             EXPECT_STREQ(rule().softpolicyrela, "2");
         }, true},
        {"elements: a null element counts with its warnings", with(R"("remotesoft":true,"remotesoftdetail":[null,{"softwareName":"TeamViewer","serviceName":5}])"),
         [] {
             // The null element keeps slot 0 with empty names and brings one warning for each
             // name. The number 5 in the second element is taken as the text "5".
             EXPECT_EQ(rule().nRemoteSoftCount, 2);
             EXPECT_STREQ(rule().RemoteSoft[0].softwareName, "");
             EXPECT_STREQ(rule().RemoteSoft[1].softwareName, "TeamViewer");
             EXPECT_STREQ(rule().RemoteSoft[1].serviceName, "5");
         }, true,
         {"parse_rule: remotesoftdetail softwareName is null\n",
          "parse_rule: remotesoftdetail serviceName is null\n"}},
        {"soft list numbers and texts", with(R"("softredlist":true,"softredlistdetail":[{"id":4,"enable":true,"mode":1.9,"checktype":2,"softwareName":"A","serviceName":"a","installationpath":"/opt/a"}])"),
         [] {
             // Fields of a list element accept booleans and fractions too: true is stored as 1,
             // and 1.9 is cut to 1.
             const _SOFT_LIST_INFO& e = rule().SoftRedList[0];
             EXPECT_EQ(rule().nSoftRedCount, 1);
             EXPECT_EQ(e.id, 4);
             EXPECT_EQ(e.enable, 1);
             EXPECT_EQ(e.mode, 1);
             EXPECT_EQ(e.checktype, 2);
             EXPECT_STREQ(e.installationpath, "/opt/a");
         }, true},
        {"surplus elements are dropped", with(R"("remotesoft":true,"remotesoftdetail":[)" + twelve_remote + "]"),
         [] { EXPECT_EQ(rule().nRemoteSoftCount, 10); }, true,
         {"parse_rule: remotesoftdetail holds 12 elements, only the first 10 are read\n"}},
        {"internet connection switched off", with(R"("internetconnection":{"enable":false,"details":[{"host":"a"}]})"),
         [] { EXPECT_EQ(rule().nInternetCount, 0); }, true},
        {"internet connection without details", with(R"("internetconnection":{"enable":true})"),
         [] { EXPECT_EQ(rule().nInternetCount, 0); }, true, {"parse_rule: internetconnection details is null\n"}},
        {"internet connection entries", with(R"("internetconnection":{"enable":true,"details":[{"protocol":6,"host":"h","port":443,"tunnel":1},{"host":"p"}]})"),
         [] {
             // The second entry lacks protocol and port but is counted all the same, with a
             // warning for each of the two. Its missing tunnel value is not warned about. The
             // assertion ends the check early if the count is wrong, before an entry is read.
             ASSERT_EQ(rule().nInternetCount, 2);
             const _INTERNET_CHECK_INFO& e = rule().InternetConnection[0];
             EXPECT_EQ(e.protocol, 6);
             EXPECT_STREQ(e.host, "h");
             EXPECT_EQ(e.port, 443);
             EXPECT_EQ(e.tunnel, 1);
         }, true,
         {"parse_rule: internetconnection protocol is null\n", "parse_rule: internetconnection port is null\n"}},
        {"a sid of 259 bytes is kept", with(R"("domaininfo":{"sid":")" + long259 + R"(","domainname":"d"})"),
         [&] { EXPECT_EQ(std::string(rule().DomainInfo.sid), long259); }, true},
        {"a sid of 260 bytes stays empty", with(R"("domaininfo":{"sid":")" + long260 + R"(","domainname":"d"})"),
         [] {
             // A text that is too long is not cut to fit: the field stays empty, a warning is
             // logged, and the next key is still read.
             EXPECT_STREQ(rule().DomainInfo.sid, "");
             EXPECT_STREQ(rule().DomainInfo.domainname, "d");
         }, true,
         {"parse_rule: domaininfo sid len(260) < g_client_sec_info.DomainInfo.sid len(260)\n"}},
        {"an over-long text stays empty", with(R"("softblacklist":true,"softblacklistdetail":[{"id":1,"enable":1,"mode":1,"checktype":1,"softwareName":"x","serviceName":")" + long260 + R"(","installationpath":"p"}])"),
         [] {
             // Only the text that is too long is lost; the element itself still counts.
             EXPECT_EQ(rule().nSoftBlackCount, 1);
             EXPECT_STREQ(rule().SoftBlackList[0].serviceName, "");
         }, true,
         {"parse_rule: softblacklistdetail serviceName len(260) does not fit in 260 bytes, left empty\n"}},
        {"comments are allowed", "/* rule */ {\"checkmac\": true // mac\n}",
         [] { EXPECT_EQ(rule().bCheckMac, 1); }},
        {"two rules on the line: the first holds", R"({"checkmac":true}{"checkmac":false,"checkcamera":true})",
         [] {
             // The camera switch shows that the second object is not read at all: only that object
             // would have turned it on.
             EXPECT_EQ(rule().bCheckMac, 1);
             EXPECT_EQ(rule().bCheckCamera, 0);
         }},
    };
    for (const rule_case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so the exact comparison does not see warnings of the case
        // before.
        log_capture log;
        parse_rule(c.text.c_str());
        c.check();
        if (c.exact) {
            EXPECT_EQ(messages(log, VPN_LOG_WARNING), c.warnings);
        }
    }
}

// The server text is split at the colon into host and port. Without a port, or with nothing after
// the colon, the port is 443; ":8443" keeps the port with an empty host; an empty server gives
// port 0 and not 443. The certificate type may be a number or a string, where " 3x" reads as 3 and
// an empty string as 0.
TEST(PostureRule, EquipmentCertificateServer) {
    const struct {
        const char* cert_type;
        const char* server;
        int type;
        const char* host;
        int port;
    } cases[] = {
        {R"("2")", "10.0.0.5:8443", 2, "10.0.0.5", 8443},
        {"2", "10.0.0.5", 2, "10.0.0.5", 443},
        {R"("")", "10.0.0.5:", 0, "10.0.0.5", 443},
        {R"(" 3x")", ":8443", 3, "", 8443},
        {"1", "", 1, "", 0},
    };
    for (const auto& c : cases) {
        // cert_type is inserted as it stands, so the row itself decides whether the JSON holds a
        // string or a number; the server is always put in quotes.
        std::string text = std::string(R"({"equipmentcertificate":true,"equipmentcertinfo":{"certType":)") +
                           c.cert_type + R"(,"server":")" + c.server + R"("}})";
        parse_rule(text.c_str());
        const _EQUIPMENT_CERT_INFO& e = rule().EquipmentCertInfo;
        EXPECT_EQ(rule().bCheckDeviceCert, 1) << text;
        EXPECT_EQ(e.certType, c.type) << text;
        EXPECT_STREQ(e.host, c.host) << text;
        EXPECT_EQ(e.port, c.port) << text;
    }
    // Behind a switch that is off the server is not read.
    parse_rule(R"({"equipmentcertificate":false,"equipmentcertinfo":{"certType":2,"server":"h:1"}})");
    EXPECT_STREQ(rule().EquipmentCertInfo.host, "");
}

TEST(PostureRule, TextThatIsNoJsonLeavesEveryCheckOff) {
    // A lone newline, an object that breaks off and a bare word: in each case the record must be
    // emptied instead of keeping the rule parsed just before.
    for (const char* text : {"\n", "{\"checkmac\":", "x"}) {
        log_capture log;
        parse_rule(R"({"checkmac":true})");
        parse_rule(text);
        EXPECT_TRUE(all_zero()) << text;
        EXPECT_TRUE(log.has(VPN_LOG_INFO, "parse_rule: failed to parse json msg\n")) << text;
    }
}

TEST(PostureRule, TheRuleFilesFirstLineIsReadWhole) {
    const std::string path = tervox_test::state_dir() + "/csrule";
    {
        log_capture log;
        // Needs a folder without a rule file, so this block has to come before the ones that write
        // it. The rule text is then empty, which is reported as a failed rule.
        Init_ZertTrust_Rule();
        EXPECT_TRUE(log.has(VPN_LOG_INFO, "get_zero_trust_rule: Can not open /var/log/Tervox/csrule.\n"));
        EXPECT_TRUE(log.has(VPN_LOG_INFO, "TervoxInit: zero trust rule[].\n"));
        EXPECT_TRUE(log.has(VPN_LOG_INFO, "TervoxInit: get check rule failed.\n"));
    }
    {
        // An empty file can be opened but has no first line, which leads to a different message
        // than a missing file.
        tervox_test::write_file(path, "");
        log_capture log;
        Init_ZertTrust_Rule();
        EXPECT_TRUE(log.has(VPN_LOG_INFO, "get_zero_trust_rule: get csrule failed.\n"));
    }
    // A rule far longer than the first-line buffers of old: every check stays on.
    std::string padding(40000, ' ');
    // JSON skips the 40,000 spaces, so they only make the line longer. Both switches stand behind
    // them and would be lost if the line were cut short. The rule on the second line must not
    // change the result.
    std::string text = R"({"code":"R1",)" + padding +
                       R"("checkmac":true,"checkcamera":true}
{"checkmac":false})";
    tervox_test::write_file(path, text);
    Init_ZertTrust_Rule();
    EXPECT_STREQ(rule().code, "R1");
    EXPECT_EQ(rule().bCheckMac, 1);
    EXPECT_EQ(rule().bCheckCamera, 1);
    EXPECT_EQ(g_running_virtual, 0);
    EXPECT_FALSE(g_bfull_detect);
}

TEST(PostureRule, VirtualMachineFromTheDmiIdentity) {
    const std::string sys = tervox_test::root() + "/sys";
    // The variable makes the detection look below the test folder, so the result does not depend
    // on the machine that runs the tests.
    setenv("TERVOX_SYSROOT", sys.c_str(), 1);
    const std::string dmi = sys + "/sys/class/dmi/id";
    std::filesystem::create_directories(dmi);
    tervox_test::write_file(dmi + "/sys_vendor", "Dell Inc.\n");
    // Only sys_vendor exists at this point: the other identity files may be missing without
    // counting as a sign of a virtual machine.
    EXPECT_EQ(get_virtual_machine_status(), 0);
    tervox_test::write_file(dmi + "/board_vendor", "Oracle Corporation\n");
    // One matching file is enough, even though sys_vendor still names a physical maker.
    EXPECT_EQ(get_virtual_machine_status(), 1);
    // Runs the same detection and keeps its result in g_running_virtual.
    HWID_Init();
    EXPECT_EQ(g_running_virtual, 1);
    // The environment belongs to the whole process, so later tests would otherwise keep reading
    // the test folder.
    unsetenv("TERVOX_SYSROOT");
}

}  // namespace
