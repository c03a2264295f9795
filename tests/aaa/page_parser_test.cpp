// The login page script parser over whole pages: every statement it stores,
// the method list with its steps and limits, the quirks of its scanner, and
// the re-reading of a later method list. Records are compared whole.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "test_gateway/login_pages.h"
#include "vpn_aaa_js.h"

namespace {

namespace lp = test_gateway::login;

// Gives the record expected from a page that sets nothing: all bytes zero except msg_id, which is
// -1 when there is no message. The memset covers padding as well, which matters because
// same_record compares raw bytes.
std::unique_ptr<aaa_info> blank_page() {
    auto info = std::make_unique<aaa_info>();
    memset(info.get(), 0, sizeof *info);
    info->msg_id = -1;
    return info;
}

// The first differing byte, for a readable failure.
::testing::AssertionResult same_record(const aaa_info& got, const aaa_info& want) {
    // Comparing bytes rather than fields also catches a write to a field no test names, and stale
    // characters left behind the terminator of a shorter string.
    const unsigned char* a = reinterpret_cast<const unsigned char*>(&got);
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&want);
    for (size_t i = 0; i < sizeof got; ++i)
        if (a[i] != b[i])
            return ::testing::AssertionFailure() << "records differ first at offset " << i << ": "
                                                 << int(a[i]) << " != " << int(b[i]);
    return ::testing::AssertionSuccess();
}

// Cuts the text to size - 1 characters and terminates it. Bytes after the terminator are not
// touched, so the field must already be zero for a whole-record comparison.
void set(char* field, size_t size, const std::string& text) {
    snprintf(field, size, "%s", text.c_str());
}
// The size comes from sizeof, so the field has to be a real array; with a pointer it would be the
// size of the pointer.
#define SET(field, text) set(field, sizeof field, text)

TEST(LoginPageParser, EveryStatementOfAPageLandsInItsField) {
    lp::page page;
    // The switches are written in mixed forms on purpose: "TRUE" and "true" both turn one on, and
    // "false" leaves the zero of the blank record. The unknown key at the end must neither fail
    // the parse nor change a byte.
    page.vars = {{"hardwareid_on", "true"},
                 {"qv_hardwareid_type", "3"},
                 {"clientsecurity_on", "TRUE"},
                 {"aaa_rank_on", "false"},
                 {"qv_senddevid", "1"},
                 {"qv_flag", "6"},
                 {"aaa_rank_method_idx", "2"},
                 {"aaa_defmethod_idx", "300"},  // a byte: 300 keeps 44
                 {"msg_id", "-7"},
                 {"favorite_name", lp::quoted("corp")},
                 {"qv_client_certverify", "1"},
                 {"qv_client_updateoem", "142"},
                 {"str_portal_language", lp::quoted("en")},
                 {"access_token", lp::quoted("tok-123")},
                 {"aaa_twodimen_verify", lp::quoted("2d")},
                 {"str_errormsg", lp::quoted("general error")},
                 {"server_ver", lp::quoted("9.1.2")},
                 {"support_sandbox", "1"},
                 {"login_tips", lp::quoted("Welcome, be careful")},
                 {"some_unknown_key", lp::quoted("ignored")}};
    // The order inside a method is name, authtype, authaction, display text, server, steps and
    // extra members. A step is server, authtype, action, so the second step of "token" is expected
    // as sms, 14, 1.
    page.methods = {
        {"pw",
         0,
         0,
         "Password",
         "ldap1",
         {},
         {{"vcode_url", "/v"},
          {"forgetpass", "true"},
          {"httptype", "5"},
          {"cert_id_type", "showid"},
          {"cert_id_value", "CN=x"}}},
        {"token", 1, 2, "Token", "radius", {{"ad", 0, 0}, {"sms", 14, 1}}, {}},
    };
    // Content-Length says 9 although the script is far longer, so the parser must read to the end
    // of the text and not trust the header. The function line ends the parse with result 0, which
    // keeps the msg_id statement behind it from being read.
    std::string text = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n" + lp::script(page) +
                       lp::var("str_errormsg_login", lp::quoted("594 denied")) +
                       "function f() { return 1; }\nvar _QZ_msg_id = 1;\n";
    auto got = blank_page();
    ASSERT_EQ(get_aaa_method_info(text.c_str(), got.get()), 0);

    auto want = blank_page();
    want->hardwareid_on = 1;
    want->hardwareid_type = 3;
    want->clientsecurity_on = 1;
    want->senddevid = 1;
    want->qv_flag = 6;
    want->rank_method_idx = 2;
    want->defmethod_idx = 44;
    // Three statements compete for this field. The page sets -7, the leading number of "594
    // denied" replaces it, and the final msg_id of 1 comes after the point where the parse stops.
    want->msg_id = 594;
    SET(want->favorite_name, "corp");
    want->server_cert_check_on = 1;
    want->client_update_oem_on = 142;
    SET(want->portal_language, "en");
    SET(want->access_token, "tok-123");
    SET(want->twodimen_verify, "2d");
    SET(want->str_errormsg, "general error");
    SET(want->server_ver, "9.1.2");
    want->support_sandbox = 1;
    SET(want->login_tips, "Welcome, be careful");
    SET(want->str_errormsg_login, "594 denied");
    want->method_num = 2;
    aaa_method& m0 = want->methods[0];
    SET(m0.name, "pw");
    SET(m0.method_disp, "Password");
    SET(m0.authserver, "ldap1");
    SET(m0.vcode_url, "/v");
    m0.forgetpass = 1;
    m0.httptype = 5;
    // The words of cert_id_type are stored as numbers: showid is 1 here, and getid is 2 in the
    // edge cases.
    m0.cert_id_type = 1;
    SET(m0.cert_id_value, "CN=x");
    aaa_method& m1 = want->methods[1];
    SET(m1.name, "token");
    m1.authtype = 1;
    m1.authaction = 2;
    SET(m1.method_disp, "Token");
    SET(m1.authserver, "radius");
    m1.step_count = 2;
    SET(m1.steps[0].authserver, "ad");
    SET(m1.steps[1].authserver, "sms");
    m1.steps[1].authtype = 14;
    m1.steps[1].action = 1;
    EXPECT_TRUE(same_record(*got, *want));
}

// One row of the table: the text to parse, the code it must return and the record it must leave.
// Failed parses are checked as closely as good ones, because fields stored before the failure stay
// in the record.
struct parse_case {
    const char* name;
    std::string page;
    // In these rows 0 means the parse ended normally, even if it stopped early, 1 means a
    // statement was malformed or cut off, and 3 means a key or value of 256 characters, which
    // leaves no room for a terminator in 256 bytes.
    int result;
    // Left null when the page must leave the record blank, so the loop tests it before calling.
    std::function<void(aaa_info&)> expect;  // the fields the page sets on a blank record
};

TEST(LoginPageParser, EdgeCases) {
    std::string v256(256, 'v');
    std::string v255(255, 'v');
    // One method more than the record keeps, named m0 to m10, so that the overflow can be told
    // from the entries that fit.
    std::vector<lp::method> eleven;
    for (int i = 0; i < 11; ++i)
        eleven.push_back({"m" + std::to_string(i), 0, 0, "", "", {}, {}});
    const parse_case cases[] = {
        {"an HTTP/1.0 reply starts at its status line and stops there",
         "HTTP/1.0 200 OK\r\n\r\nvar _QZ_msg_id = 5;\n", 0, nullptr},
        {"one comment line is skipped", "// note\nvar _QZ_msg_id = 5;\n", 0,
         [](aaa_info& i) { i.msg_id = 5; }},
        {"a second comment line ends the parse", "// one\n// two\nvar _QZ_msg_id = 5;\n", 0,
         nullptr},
        {"a later error text without a leading number gives message 0",
         lp::var("msg_id", "851") + lp::var("str_errormsg_login", lp::quoted("denied")), 0,
         [](aaa_info& i) {
             // The text has no leading number, yet it still overwrites the 851 set just before.
             // The order of the two statements on the page therefore matters.
             i.msg_id = 0;
             SET(i.str_errormsg_login, "denied");
         }},
        {"an escaped quote keeps its backslash", lp::var("str_errormsg", "\"say \\\"hi\\\"\""), 0,
         [](aaa_info& i) { SET(i.str_errormsg, "say \\\"hi\\\""); }},
        {"an object with blanks ends the parse with 1",
         lp::var("msg_id", "3") + lp::var("check_policy", "{ \"a\": 1 }") + lp::var("qv_flag", "2"),
         1, [](aaa_info& i) { i.msg_id = 3; }},
        {"the same object without blanks is one bare word",
         lp::var("check_policy", "{\"a\":1}") + lp::var("qv_flag", "2"), 0,
         [](aaa_info& i) { i.qv_flag = 2; }},
        {"a method value of 256 characters ends the parse with 3",
         lp::method_list({{"a", 0, 0, v256, "", {}, {}}}), 3,
         [](aaa_info& i) { SET(i.methods[0].name, "a"); }},
        {"a method value of 255 characters fits", lp::method_list({{"a", 0, 0, v255, "", {}, {}}}),
         0,
         [&](aaa_info& i) {
             // A method is counted only once its object has been read to the end. Here 255
             // characters and the terminator fit and method_num becomes 1; in the row before, the
             // name "a" is stored but method_num stays 0.
             i.method_num = 1;
             SET(i.methods[0].name, "a");
             SET(i.methods[0].method_disp, v255);
         }},
        {"eleven methods keep ten and the parse goes on after the next ';'",
         lp::method_list(eleven) + lp::var("qv_flag", "7"), 0,
         [](aaa_info& i) {
             // m10 is dropped without an error. The scanner moves on to the ';' that ends the
             // list, which is why qv_flag is still read.
             i.method_num = 10;
             for (int k = 0; k < 10; ++k)
                 SET(i.methods[k].name, "m" + std::to_string(k));
             i.qv_flag = 7;
         }},
        {"a second list counts on from the first and stops at ten",
         lp::method_list(std::vector<lp::method>(eleven.begin(), eleven.begin() + 8)) +
             lp::method_list({{"x", 1, 0, "", "", {}, {}},
                              {"y", 2, 0, "", "", {}, {}},
                              {"z", 3, 0, "", "", {}, {}}}) +
             lp::method_list({{"w", 4, 0, "", "", {}, {}}}) + lp::var("qv_flag", "7"),
         0,
         [](aaa_info& i) {
             // The first list fills entries 0 to 7, so x and y take 8 and 9 and z is dropped. The
             // third list then finds no free entry, and w is dropped with result 0 as well.
             i.method_num = 10;
             for (int k = 0; k < 8; ++k)
                 SET(i.methods[k].name, "m" + std::to_string(k));
             SET(i.methods[8].name, "x");
             i.methods[8].authtype = 1;
             SET(i.methods[9].name, "y");
             i.methods[9].authtype = 2;
             i.qv_flag = 7;
         }},
        {"a member after multisteps fails the parse",
         "var _QZ_aaa_method = "
         "[{\"name\":\"a\",\"multisteps\":[{\"authtype\":\"9\"}],\"b\":\"c\"}];\n",
         1,
         [](aaa_info& i) {
             // The step list has to be the last member of its object. The name and the step read
             // so far remain in the record, but method_num stays 0, so code that goes by the count
             // does not see this half-read method.
             SET(i.methods[0].name, "a");
             i.methods[0].step_count = 1;
             i.methods[0].steps[0].authtype = 9;
         }},
        {"three steps keep two",
         lp::method_list({{"a", 1, 0, "", "", {{"s1", 0, 0}, {"s2", 9, 0}, {"s3", 8, 0}}, {}}}), 0,
         [](aaa_info& i) {
             // s3 is dropped quietly, like a surplus method: the result is 0, the method counts,
             // and step_count stays within the two entries that are kept.
             i.method_num = 1;
             SET(i.methods[0].name, "a");
             i.methods[0].authtype = 1;
             i.methods[0].step_count = 2;
             SET(i.methods[0].steps[0].authserver, "s1");
             SET(i.methods[0].steps[1].authserver, "s2");
             i.methods[0].steps[1].authtype = 9;
         }},
        {"an empty step list is an error",
         "var _QZ_aaa_method = [{\"name\":\"a\",\"multisteps\":[]}];\n", 1,
         [](aaa_info& i) { SET(i.methods[0].name, "a"); }},
        {"forgetpass in capitals is not true, getid in capitals is",
         lp::method_list(
             {{"a", 0, 0, "", "", {}, {{"forgetpass", "TRUE"}, {"cert_id_type", "GETID"}}}}),
         0,
         [](aaa_info& i) {
             // The two members compare differently: forgetpass wants exactly "true", while
             // cert_id_type ignores case. Page switches such as clientsecurity_on accept "TRUE",
             // so one comparison cannot serve all of them.
             i.method_num = 1;
             SET(i.methods[0].name, "a");
             i.methods[0].cert_id_type = 2;
         }},
        {"a bare value before '}' swallows the brace",
         "var _QZ_aaa_method = [{\"name\":\"a\",\"authtype\":13}];\n", 1,
         [](aaa_info& i) {
             // The bare word runs on past the brace and is read as "13}". Its number still gives
             // 13, but the object has lost its end, so the parse fails and the method is not
             // counted.
             SET(i.methods[0].name, "a");
             i.methods[0].authtype = 13;
         }},
        {"an empty list", "var _QZ_aaa_method = [];\n", 0, nullptr},
        {"a list cut off by the end of the text", "var _QZ_aaa_method = [{\"name\":\"a\"},", 1,
         [](aaa_info& i) {
             // The first object was closed before the text ran out, so it is already counted
             // although the list as a whole fails. A caller has to look at the result, not only at
             // method_num.
             i.method_num = 1;
             SET(i.methods[0].name, "a");
         }},
        {"a statement without its ';'", "var _QZ_qv_flag = 2", 1, nullptr},
        {"a key of 256 characters", "var _QZ_" + std::string(252, 'k') + " = 1;", 3, nullptr},
        {"the upgrade switch asks for 95",
         lp::var("qv_client_updateoem", "3") + lp::var("vpn_client_upgrade", "true"), 0,
         [](aaa_info& i) { i.client_update_oem_on = 95; }},
        {"an empty text", "", 0, nullptr},
    };
    for (const parse_case& c : cases) {
        auto got = blank_page();
        memset(got.get(), 0x5a, sizeof *got);  // the parser clears the record first
        EXPECT_EQ(get_aaa_method_info(c.page.c_str(), got.get()), c.result) << c.name;
        auto want = blank_page();
        // Starting from a blank record means each row names only the fields its page changes;
        // anything else the parser touches shows up as a difference.
        if (c.expect)
            c.expect(*want);
        EXPECT_TRUE(same_record(*got, *want)) << c.name;
    }
    // A null text gives 1, whereas the empty text in the table gives 0.
    EXPECT_EQ(get_aaa_method_info(nullptr, blank_page().get()), 1);
}

// Covers the second way into the list: update_aaa_method_info works on a record that is already
// filled, and must not clear it first as get_aaa_method_info does.
TEST(LoginPageParser, ReReadingAListReplacesOnlyWhatItSets) {
    std::string three = lp::method_list({{"a", 1, 0, "A", "sa", {{"x", 0, 0}}, {}},
                                         {"b", 2, 0, "B", "sb", {{"y", 9, 0}}, {}},
                                         {"c", 3, 0, "C", "sc", {}, {}}});
    auto info = blank_page();
    ASSERT_EQ(get_aaa_method_info(three.c_str(), info.get()), 0);
    // Set by hand so that the msg_id of 5 on the later page would be noticed if it were taken
    // over. The expected record still holds 637.
    info->msg_id = 637;
    // Copied before the update, since the expected record is built from the old contents.
    auto before = std::make_unique<aaa_info>(*info);

    std::string later = "HTTP/1.1 200 OK\r\n\r\n" + lp::var("msg_id", "5") +
                        lp::method_list({{"z", 4, 0, "", "", {}, {}}});
    EXPECT_EQ(update_aaa_method_info(later.c_str(), info.get()), 1);

    auto want = std::make_unique<aaa_info>(*before);
    // Only the entry that the new list fills is wiped; without this the old display text, server
    // and step of "a" would be expected behind the new name.
    memset(&want->methods[0], 0, sizeof want->methods[0]);
    SET(want->methods[0].name, "z");
    want->methods[0].authtype = 4;
    // For the entries beyond the new list only the step count is reset. The names "b" and "c" and
    // the step "y" stay in memory, so readers must stop at method_num and step_count instead of
    // looking for empty names.
    want->methods[1].step_count = 0;
    want->methods[2].step_count = 0;
    want->method_num = 1;
    EXPECT_TRUE(same_record(*info, *want));

    // A page without a readable list leaves the record as it was.
    auto kept = std::make_unique<aaa_info>(*info);
    // The bare 5 swallows the closing brace, so the list cannot be read. A page without a list and
    // an empty list are treated the same way: result 0 and no byte changed.
    EXPECT_EQ(update_aaa_method_info("var _QZ_aaa_method = [{\"name\":5}];", info.get()), 0);
    EXPECT_EQ(update_aaa_method_info(lp::var("msg_id", "1").c_str(), info.get()), 0);
    EXPECT_EQ(update_aaa_method_info("var _QZ_aaa_method = [];\n", info.get()), 0);
    EXPECT_TRUE(same_record(*info, *kept));
    // A null page returns 1, the same value as the successful update above, so 1 by itself does
    // not prove that the list was replaced.
    EXPECT_EQ(update_aaa_method_info(nullptr, info.get()), 1);
}

TEST(SecondaryPages, MatrixChallengeAndSmsRecords) {
    // Left uninitialised on purpose. The memcmp below can only succeed if the parser clears the
    // whole record itself, padding included.
    smx_info smx;
    std::string page =
        "HTTP/1.1 200 OK\r\n\r\n" + lp::var("action", lp::quoted("COMMIT_PASSWORD")) +
        lp::var("boxCount", "4") + lp::var("charcheck", lp::quoted("1234567890")) +
        lp::var("smxRecpNo", lp::quoted("R7")) + lp::var("matrixResource", lp::quoted("A1 B2 C3")) +
        lp::var("posPassword", lp::quoted("pp")) + lp::var("str_title", lp::quoted("Grid")) +
        lp::var("error_msg", lp::quoted("retry")) + lp::var("other", "1");
    ASSERT_EQ(get_smx_info(page.c_str(), &smx), 0);
    smx_info want_smx;
    memset(&want_smx, 0, sizeof want_smx);
    // The action arrives as a word and is stored as the number smx_action_get gives it, here 3 for
    // COMMIT_PASSWORD.
    want_smx.action = 3;
    // The count is a bare number on the page but is kept as text in the record, as is the SMS
    // interval of 60 further down.
    SET(want_smx.boxCount, "4");
    SET(want_smx.charcheck, "1234567");  // 7 characters kept
    SET(want_smx.smxRecpNo, "R7");
    SET(want_smx.matrixResource, "A1 B2 C3");
    SET(want_smx.posPassword, "pp");
    SET(want_smx.str_title, "Grid");
    SET(want_smx.error_msg, "retry");
    EXPECT_EQ(memcmp(&smx, &want_smx, sizeof smx), 0);

    challenge_info chal;
    ASSERT_EQ(get_challenge_info((lp::var("str_info_chal", lp::quoted("Answer 12")) +
                                  lp::var("str_errmsg_chal", lp::quoted("")))
                                     .c_str(),
                                 &chal),
              0);
    // The page sends an empty error message, which must leave that field all zero, exactly as if
    // the statement were absent.
    challenge_info want_chal;
    memset(&want_chal, 0, sizeof want_chal);
    SET(want_chal.str_info_chal, "Answer 12");
    EXPECT_EQ(memcmp(&chal, &want_chal, sizeof chal), 0);

    sms_info sms;
    ASSERT_EQ(get_sms_info((lp::var("str_otp_result", lp::quoted("sent")) +
                            lp::var("str_otp_message", lp::quoted("check your phone")) +
                            lp::var("str_sms_interval", "60") +
                            lp::var("str_phone_number", lp::quoted("138****0000")))
                               .c_str(),
                           &sms),
              0);
    sms_info want_sms;
    memset(&want_sms, 0, sizeof want_sms);
    SET(want_sms.str_otp_result, "sent");
    SET(want_sms.str_otp_message, "check your phone");
    SET(want_sms.str_sms_interval, "60");
    SET(want_sms.str_phone_number, "138****0000");
    EXPECT_EQ(memcmp(&sms, &want_sms, sizeof sms), 0);
}

TEST(SecondaryPages, ResultsAndActions) {
    smx_info smx;
    // Filled with a nonzero pattern so that the comparison with a zero record shows the clearing
    // even when the parse fails.
    memset(&smx, 0x5a, sizeof smx);
    // Empty text is an error here, unlike in the login page parser, where it gives 0. Text that
    // merely has no statements gives 0 in both.
    EXPECT_EQ(get_smx_info("", &smx), 1);
    smx_info zero;
    memset(&zero, 0, sizeof zero);
    EXPECT_EQ(memcmp(&smx, &zero, sizeof smx), 0);
    EXPECT_EQ(get_smx_info("var _QZ_boxCount = 4", &smx), 1);
    EXPECT_EQ(get_smx_info(("var _QZ_boxCount = \"" + std::string(256, 'x') + "\";").c_str(), &smx),
              3);
    EXPECT_EQ(get_smx_info("no statements here", &smx), 0);

    // The words are matched with their case, so "decide_password" falls to 0, the same value as an
    // empty or unknown action.
    const struct {
        const char* text;
        int action;
    } actions[] = {{"CONFIRM_PASSWORD", 1}, {"GET_MATRIX_RESOURCE_C", 2}, {"COMMIT_PASSWORD", 3},
                   {"DECIDE_PASSWORD", 4},  {"decide_password", 0},       {"", 0}};
    for (const auto& a : actions)
        EXPECT_EQ(smx_action_get(a.text), a.action) << a.text;
}

TEST(JsScanner, TokenReaders) {
    // The readers share one cursor and move it forward, so each call depends on where the one
    // before it stopped. The checks have to stay in this order.
    js_cursor cur = get_js_begin("  \"ke\\\"y\" : rest");
    char out[16];
    int kind = 0;
    EXPECT_EQ(get_token_value(cur, out, &kind, ',', sizeof out), 0);
    // A quote after a backslash does not end the string, and the backslash is kept: the reader
    // finds the end of the text but does not unescape it.
    EXPECT_STREQ(out, "ke\\\"y");
    EXPECT_EQ(kind, JS_VALUE_TEXT);
    // A mismatch returns 1 and leaves the cursor in front of the ':', which the next call then
    // takes. Blanks before the character are skipped.
    EXPECT_EQ(get_token_char(cur, ';'), 1);
    EXPECT_EQ(get_token_char(cur, ':'), 0);
    EXPECT_EQ(get_token_value(cur, out, &kind, ',', sizeof out), 0);
    EXPECT_STREQ(out, "rest");
    EXPECT_EQ(kind, JS_VALUE_BARE);

    js_cursor num = get_js_begin("42}, x");
    EXPECT_EQ(get_token_value(num, out, &kind, ',', sizeof out), 0);
    // A bare value stops at the given ',' and not at a brace, so "42}" comes out whole and still
    // counts as a number. This is the rule behind the swallowed brace in the page tests.
    EXPECT_STREQ(out, "42}");
    EXPECT_EQ(kind, JS_VALUE_NUMBER);
    EXPECT_EQ(get_token_of_chars(num, ',', ']'), 0);
    EXPECT_EQ(get_token_char2(num, 'x', 1), 0);
    // The only x was consumed by the call before, so asking again at the end of the text must
    // fail.
    EXPECT_EQ(get_token_char2(num, 'x', 1), 1);

    js_cursor key = get_js_begin("\"abcdefgh\"");
    // Eight characters need nine bytes with the terminator. A buffer of 8 gives 3 and leaves the
    // cursor at the start of the key, so the retry with 9 reads it in full.
    EXPECT_EQ(get_token_object_key(key, out, 8), 3);
    EXPECT_EQ(get_token_object_key(key, out, 9), 0);
    EXPECT_STREQ(out, "abcdefgh");

    // The header is skipped up to the blank line, so the "var" inside it is not mistaken for a
    // statement. The lower-case "http/1.1" is recognised too, while the table above shows that an
    // HTTP/1.0 header is not skipped.
    js_cursor begin = get_js_begin("http/1.1 200 OK\r\nX: var\r\n\r\nvar _QZ_a = 1;");
    EXPECT_EQ(begin.text(), "var _QZ_a = 1;");
    // Jumps over the earlier statement straight to the method list, which is where an update of
    // the list has to begin.
    js_cursor methods =
        get_method_begin("HTTP/1.1 200\r\n\r\nvar _QZ_a = 1;\nvar _QZ_aaa_method = [];");
    EXPECT_EQ(methods.text(), "var _QZ_aaa_method = [];");
}

}  // namespace
