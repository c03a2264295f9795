// The environment result: the rule's switches and the items of the posture
// result they select.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "log_capture.h"
#include "test_util.h"
#include "vpn_errors.h"
#include "vpn_product.h"

namespace {

// The inputs are the global g_chRule and the csresult file in the state directory. SetUp clears
// just the rule, so a test has to write or remove the file itself.
class EnvResult : public ::testing::Test {
protected:
    void SetUp() override { memset(g_chRule, 0, sizeof g_chRule); }
    void set_rule(const std::string& rule) { snprintf(g_chRule, sizeof g_chRule, "%s", rule.c_str()); }
    void set_result(const std::string& line) {
        tervox_test::write_file(tervox_test::state_dir() + "/csresult", line);
    }
    env_result r;
};

TEST_F(EnvResult, SwitchesSelectTheItemsOfTheResult) {
    set_rule("{\"checkmac\":true,\"checksoftsecurity\":1,\"checkOSversion\":0,\"checknetmode\":1,"
             "\"peripheral\":1}");
    set_result("ip=10.0.0.5&mac=AA-BB&OSVersion=13.1&securitySoftware=1&netmodel=2&peripheral=7&"
               "end=1\nsecond=line");
    // With the filler in place, the zeros and empty strings checked below must have been written
    // by the call.
    memset(&r, 'x', sizeof r);
    EXPECT_EQ(0, tervox_get_env_result(&r));
    EXPECT_EQ(1, r.checkmac) << "a boolean switch reads as 1";
    // Text fields keep the whole item with its key, while number fields such as netmodel take the
    // value alone.
    EXPECT_STREQ("mac=AA-BB", r.mac);
    EXPECT_EQ(0, r.checkip);
    EXPECT_STREQ("", r.ip) << "no switch, no item";
    EXPECT_STREQ("", r.OSVersion) << "a switch of 0";
    EXPECT_EQ(1, r.checksoftsecurity);
    EXPECT_EQ(1, r.securitySoftware);
    EXPECT_EQ(2, r.netmodel);
    EXPECT_EQ(1, r.peripheral_check);
    EXPECT_EQ(7, r.peripheral);
    EXPECT_STREQ("", r.lead_text);
}

TEST_F(EnvResult, AnItemMayFeedSeveralFieldsAndATextIsCutToItsField) {
    std::string host(600, 'h');
    set_rule("{\"checkip\":1,\"checkhostname\":1}");
    set_result("csip=1.2.3.4&hostName=" + host);
    EXPECT_EQ(0, tervox_get_env_result(&r));
    EXPECT_STREQ("csip=1.2.3.4", r.ip) << "the item holds \"ip=\"";
    // The key and equals sign take 9 characters and the terminating zero one; a field of 256
    // bytes, for example, would hold 246 of the h characters.
    EXPECT_EQ("hostName=" + host.substr(0, sizeof r.hostName - 1 - 9), std::string(r.hostName));
}

TEST_F(EnvResult, FailuresClearTheRecord) {
    EXPECT_EQ(VPN_ERR_PARAMETER, tervox_get_env_result(nullptr));
    // The missing file comes last because the check after the loop reads what that case left in r.
    struct {
        const char* name;
        const char* rule;
        bool result_file;
    } cases[] = {{"no rule", "", true}, {"rule not json", "{\"checkmac\":", true},
                 {"no posture result", "{\"checkmac\":1}", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_rule(c.rule);
        std::string path = tervox_test::state_dir() + "/csresult";
        if (c.result_file)
            set_result("mac=AA&end=1");
        else
            unlink(path.c_str());
        memset(&r, 'x', sizeof r);
        EXPECT_EQ(1, tervox_get_env_result(&r));
        EXPECT_STREQ("", r.mac);
    }
    EXPECT_EQ(1, r.checkmac) << "the switches read before the result stay";
}

TEST_F(EnvResult, TheCheckHookRunsBeforeTheResultIsRead) {
    // An empty object is a valid rule with no switches, unlike the empty string above, so the call
    // succeeds.
    set_rule("{}");
    set_result("end=1");
    tervox_test::log_capture log;
    EXPECT_EQ(0, tervox_get_env_result(&r));
    EXPECT_TRUE(log.has(VPN_LOG_INFO, "zero_trust_check start.\n"));
}

// read_env_result takes both texts as arguments, so neither the global nor the file is needed.
// 99999999999 exceeds 32 bits and stops at 2147483647, abc reads as 0 and -3 keeps its sign.
TEST(EnvResultReader, NumbersAreClampedAndJunkReadsZero) {
    env_result r;
    memset(&r, 0, sizeof r);
    EXPECT_EQ(0, read_env_result("{\"checkdangerport\":1,\"checkospatched\":1,\"checkfirewallstatus\":1}",
                                 "portSecurity=99999999999&osPatched=abc&firewallStatus=-3", &r));
    EXPECT_EQ(INT32_MAX, r.portSecurity);
    EXPECT_EQ(0, r.osPatched);
    EXPECT_EQ(-3, r.firewallStatus);
}

}  // namespace
