// The zero-trust policy of a login page, the unauthenticated pairs, the
// value and result readers, and the net-auth token file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "log_capture.h"
#include "test_util.h"
#include "vpn_aaa.h"
#include "vpn_globals.h"

namespace {

std::string state_file(const std::string& name) {
    return tervox_test::state_dir() + "/" + name;
}

TEST(ZeroTrustPolicy, FoundStoredAndCut) {
    // The policy lives in a global, so the test clears it before relying on flag and rule.
    InitZeroTrustInfo();
    EXPECT_EQ(GetCheckPolicyInfo(
                  "var _QZ_x = 1;\nvar _QZ_check_policy = {\"a\": \"b;c\", \"d\": 1};\nrest"),
              1);
    EXPECT_EQ(g_zt_info.flag, 1);
    // The rule ends before the first semicolon, even one inside a quoted string: {"a": "b;c", "d":
    // 1} is stored as {"a": "b.
    EXPECT_STREQ(g_zt_info.rule, "{\"a\": \"b");

    // A page without a policy keeps the earlier one.
    EXPECT_EQ(GetCheckPolicyInfo("var _QZ_x = 1;\n"), 0);
    EXPECT_EQ(g_zt_info.flag, 1);
    // A policy that has no closing semicolon counts as not found and returns 0, like an empty or
    // null page.
    EXPECT_EQ(GetCheckPolicyInfo("_QZ_check_policy = {no end"), 0);
    EXPECT_EQ(GetCheckPolicyInfo(""), 0);
    EXPECT_EQ(GetCheckPolicyInfo(nullptr), 0);

    // The value is 70001 characters long, the brace plus 70000 letters. It is cut to its first
    // 65536, and the call still returns 1.
    std::string big = "_QZ_check_policy = {" + std::string(70000, 'p') + ";";
    EXPECT_EQ(GetCheckPolicyInfo(big.c_str()), 1);
    EXPECT_EQ(strlen(g_zt_info.rule), 65536u);
    EXPECT_EQ(std::string(g_zt_info.rule, 2), "{p");

    InitZeroTrustInfo();
    EXPECT_EQ(g_zt_info.flag, 0);
    EXPECT_EQ(g_zt_info.rule[0], '\0');

    // Both fields are filled first, so that the empty strings below can only come from
    // InitZeroTrustResult.
    snprintf(g_zt_result.check, sizeof g_zt_result.check, "c");
    snprintf(g_zt_result.cs_welcome, sizeof g_zt_result.cs_welcome, "w");
    InitZeroTrustResult();
    EXPECT_EQ(g_zt_result.check[0], '\0');
    EXPECT_EQ(g_zt_result.cs_welcome[0], '\0');
}

TEST(ZeroTrustPolicy, UnauthenticatedPairs) {
    const char* page = "Set-Cookie: QZsession=abc+def_1; path=/; secure\r\nusername=carol;";
    char out[64] = {0};
    // size carries the capacity in. After a successful call it is still 64, not the length of the
    // pair, and after a failed search it is 0.
    int size = sizeof out;
    EXPECT_EQ(GetUnauthSession(page, out, &size), 0);
    // The pair keeps its name and runs up to the semicolon, so plus signs and underscores belong
    // to the value.
    EXPECT_STREQ(out, "QZsession=abc+def_1");
    EXPECT_EQ(size, 64);

    tervox_test::log_capture log;
    char small[8] = {0};
    size = sizeof small;
    // Truncation is still a success: 8 bytes hold the seven characters "QZsessi" and a terminator,
    // and only the warning tells the caller about the cut.
    EXPECT_EQ(GetUnauthSession(page, small, &size), 0);
    EXPECT_STREQ(small, "QZsessi");
    EXPECT_TRUE(
        log.has(VPN_LOG_WARNING, "GetUnauthSession: buffer size is insufficient, truncate\n"));

    // The previous call was given 8, so the capacity has to be set again before the larger buffer
    // is used.
    size = sizeof out;
    EXPECT_EQ(GetUnauthUsername(page, out, &size), 0);
    EXPECT_STREQ(out, "username=carol");
    EXPECT_EQ(GetUnauthSession("no cookie here", out, &size), 1);
    EXPECT_EQ(size, 0);
    EXPECT_TRUE(log.has(VPN_LOG_ERROR, "GetUnauthSession: there is no QZsession in page\n"));
}

TEST(ZeroTrustValues, ReadersOfTheStateFiles) {
    tervox_test::log_capture log;
    tervox_test::write_file(state_file("csip"), "10.1.2.3");
    char four[4] = {0};
    GetZeroTrustInfo("csip", four, sizeof four);
    EXPECT_STREQ(four, "10.");
    EXPECT_TRUE(
        log.has(VPN_LOG_ERROR, "GetZeroTrustInfo: buffer size is insufficient, truncate\n"));

    // The preset text shows that a missing file and an empty file both leave the caller's buffer
    // untouched. Callers must therefore initialise it themselves.
    char out[32] = "kept";
    GetZeroTrustInfo("vsite_ip", out, sizeof out);
    EXPECT_STREQ(out, "kept");
    tervox_test::write_file(state_file("vsite_ip"), "");
    GetZeroTrustInfo("vsite_ip", out, sizeof out);
    EXPECT_STREQ(out, "kept");
    // Only the first line is the value; the second is ignored.
    tervox_test::write_file(state_file("vsite_ip"), "1.2.3.4:443\nsecond");
    GetZeroTrustInfo("vsite_ip", out, sizeof out);
    EXPECT_STREQ(out, "1.2.3.4:443");

    char result[64] = "kept";
    get_csresult(result, sizeof result);
    EXPECT_STREQ(result, "kept");
    // A missing result file is logged at info level, whereas the truncation above is logged as an
    // error.
    EXPECT_TRUE(log.has(VPN_LOG_INFO, "get_csresult: Can not open /var/log/Tervox/csresult.\n"));
    tervox_test::write_file(state_file("csresult"), "{\"result\":1}\nmore");
    get_csresult(result, sizeof result);
    EXPECT_STREQ(result, "{\"result\":1}");
    EXPECT_EQ(zero_trust_check(1), 0);
}

TEST(ZeroTrustValues, TheLineEndOfAStateFileIsNoPartOfItsValue) {
    // In the last two rows nothing remains once the line end is removed. That counts as no value,
    // so the buffer keeps its preset text.
    const struct {
        const char* content;
        const char* value;
    } cases[] = {
        {"10.1.2.3\n", "10.1.2.3"},
        {"10.1.2.3\r\n", "10.1.2.3"},
        {"10.1.2.3\r\nnext\n", "10.1.2.3"},
        {"10.1.2.3", "10.1.2.3"},
        // Only a line end goes: a CR inside the line stays for the request checks.
        {"10.1.2.3\rX\n", "10.1.2.3\rX"},
        {"\r\n", "kept"},
        {"\n", "kept"},
    };
    // Both readers get the same content and must agree on it. The buffers are preset anew in each
    // round, so a value left from an earlier row can't pass for a result.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        tervox_test::write_file(state_file("csip"), c.content);
        tervox_test::write_file(state_file("csresult"), c.content);
        char value[32] = "kept";
        GetZeroTrustInfo("csip", value, sizeof value);
        EXPECT_STREQ(value, c.value);
        char result[32] = "kept";
        get_csresult(result, sizeof result);
        EXPECT_STREQ(result, c.value);
    }
    // The state folder lasts the process: the next test finds neither file.
    unlink(state_file("csip").c_str());
    unlink(state_file("csresult").c_str());
}

TEST(NetauthToken, ReplacedWholeOwnerOnlyAndNeverThroughALink) {
    const std::string path = state_file("netauth_token");
    ASSERT_EQ(save_netauth_token("first-token"), 0);
    // The second token is shorter than the first, so an exact match shows that no tail of
    // "first-token" remains.
    ASSERT_EQ(save_netauth_token("second"), 0);
    EXPECT_EQ(tervox_test::read_file(path), "second");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // An empty token leaves the last one for the bridge.
    EXPECT_EQ(save_netauth_token(""), 0);
    EXPECT_EQ(tervox_test::read_file(path), "second");

    // A link planted at the name is replaced, its target untouched.
    const std::string target = tervox_test::root() + "/elsewhere";
    tervox_test::write_file(target, "precious");
    // The regular file has to go first, since symlink fails when the name already exists.
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    ASSERT_EQ(save_netauth_token("third"), 0);
    EXPECT_EQ(tervox_test::read_file(target), "precious");
    struct stat lst {};
    // lstat examines the name itself. stat would follow a link and report its target as a regular
    // file, hiding a link that was still there.
    ASSERT_EQ(lstat(path.c_str(), &lst), 0);
    EXPECT_TRUE(S_ISREG(lst.st_mode));
    EXPECT_EQ(tervox_test::read_file(path), "third");

    char token[8];
    // The fill makes untouched bytes visible: with a size of 8, seven characters are copied and
    // the eighth byte keeps its x. A caller that wants a terminated string must zero the buffer
    // beforehand.
    memset(token, 'x', sizeof token);
    set_netauth_token("abcdefghij", token, sizeof token);
    EXPECT_EQ(std::string(token, 8), "abcdefgx");  // seven copied, no terminator written
    memset(token, 0, sizeof token);
    set_netauth_token("", token, sizeof token);
    EXPECT_EQ(token[0], '\0');
}

}  // namespace
