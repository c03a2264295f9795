// The report file, [spa] from a filled SPA state, and [finish].
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "diag_test_util.h"
#include "diagnose_report.h"
#include "diagnose_sections.h"
#include "log_capture.h"
#include "profile.h"
#include "test_util.h"

namespace {

using agent_diag_test::expect_lines_match;
using agent_diag_test::report_lines;

// The run's SPA state as a knock would leave it.
void set_spa_state(int result, const char* key = "k3y", const char* pass = "secret-pw") {
    // The SPA state is global and outlives a case, so it is cleared before the fields are filled;
    // otherwise a longer run of cases could see values from the one before.
    diagnose_spa_reset();
    snprintf(g_spa_para.vpn_host, sizeof g_spa_para.vpn_host, "gw.example");
    snprintf(g_spa_para.spa_host, sizeof g_spa_para.spa_host, "gw.example");
    snprintf(g_spa_para.username, sizeof g_spa_para.username, "alice");
    snprintf(g_spa_para.enc_key, sizeof g_spa_para.enc_key, "%s", key);
    snprintf(g_spa_para.userpass, sizeof g_spa_para.userpass, "%s", pass);
    g_spa_para.spa_port = 5000;
    g_spa_ret = result;
    // Marks the state as already obtained, so diagnoseSpa reports this record and result instead
    // of what a profile would give.
    g_spa_already_start = true;
}

// The [spa] lines that match set_spa_state. The default lengths belong to its default arguments:
// "k3y" has 3 characters and "secret-pw" has 9. Change them together.
std::vector<std::string> spa_lines(int result, const char* key_len = "3",
                                   const char* pass_len = "9") {
    return {"[spa]",
            "enable_spa=true",
            "host=gw.example",
            "spa_username=alice",
            std::string("spa_pwd_len=") + pass_len,
            std::string("share_pwd_len=") + key_len,
            "spa_port=5000",
            "spa_result=" + std::to_string(result)};
}

// diagnoseInit starts a run with an empty report, dropping the text of an earlier one. When the
// path is a symbolic link, both it and diagnoseFin refuse to open it, so the file behind the link
// keeps its content.
TEST(ReportFile, InitEmptiesTheReportAndRefusesALink) {
    ASSERT_EQ(diagnoseInit(), 0);
    std::string path = g_diagnose_file;
    EXPECT_EQ(path, tervox_test::state_dir() + "/diagnose.ini");
    tervox_test::write_file(path, "[old]\n");
    ASSERT_EQ(diagnoseInit(), 0);
    EXPECT_EQ(tervox_test::read_file(path), "");

    std::string elsewhere = tervox_test::root() + "/elsewhere";
    tervox_test::write_file(elsewhere, "keep\n");
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
    tervox_test::stdout_capture out;
    EXPECT_EQ(diagnoseInit(), 1);
    diagnoseFin();
    // One line comes from diagnoseInit and one from diagnoseFin, which tries to open the report by
    // itself.
    EXPECT_EQ(out.stop(), "open ini error\nopen ini error\n");
    EXPECT_EQ(tervox_test::read_file(elsewhere), "keep\n");
}

// A plain open of a FIFO for writing blocks until a reader appears, and there is none here. A
// return value of 1 thus also shows that the open does not wait; if it did, the test would hang.
TEST(ReportFile, ReportThatIsAFifoIsRefusedWithoutWaiting) {
    ASSERT_EQ(diagnoseInit(), 0);
    ASSERT_EQ(unlink(g_diagnose_file), 0);
    ASSERT_EQ(mkfifo(g_diagnose_file, 0666), 0);
    tervox_test::stdout_capture out;
    EXPECT_EQ(diagnoseInit(), 1);
    diagnoseFin();
    EXPECT_EQ(out.stop(), "open ini error\nopen ini error\n");
}

// A cleared record that is marked as read means a profile without SPA: the section shrinks to the
// switch line, with no host, lengths or result.
TEST(SpaSection, SpaNotConfigured) {
    ASSERT_EQ(diagnoseInit(), 0);
    diagnose_spa_reset();
    g_spa_already_start = true;  // read: nothing configured
    tervox_test::log_capture logs;
    diagnoseSpa();
    expect_lines_match(report_lines(), {"[spa]", "enable_spa=false"});
    EXPECT_TRUE(logs.has(VPN_LOG_WARNING, "Cannot find SPA info, will not diagnose SPA\n"));
}

// Results 10 and 16 get no message line; the others listed do. -3 and -100 share the text "unknown
// error", but the line still shows the number itself.
TEST(SpaSection, ResultsAndTheirMessages) {
    struct Case {
        int result;
        const char* message;  // nullptr: no message line
    } cases[] = {
        {6, "username or Rverification code error"},
        {-3, "unknown error"},
        {-100, "unknown error"},
        {-2, "dns error"},
        {-1, "net error"},
        {0, "connect timeout error"},
        {9, "The server is not configured with AAA"},
        {10, nullptr},
        {16, nullptr},
    };
    for (const auto& c : cases) {
        // Empties the report for each case, because sections are appended and the earlier ones
        // would otherwise be compared too.
        ASSERT_EQ(diagnoseInit(), 0);
        set_spa_state(c.result);
        diagnoseSpa();
        std::vector<std::string> expect = spa_lines(c.result);
        // For result 6 this gives "spa_result_msg=err code 6, msg:username or Rverification code
        // error ", including the blank at the end.
        if (c.message != nullptr)
            expect.push_back("spa_result_msg=err code " + std::to_string(c.result) +
                             ", msg:" + c.message + " ");
        expect_lines_match(report_lines(), expect);
    }
}

// "the-shared-key" has 14 characters and the password is empty, so the report shows 14 and 0.
// Neither the report nor the log may contain the key itself.
TEST(SpaSection, KeyAndPasswordOnlyAsLengths) {
    ASSERT_EQ(diagnoseInit(), 0);
    set_spa_state(16, "the-shared-key", "");
    tervox_test::log_capture logs;
    diagnoseSpa();
    expect_lines_match(report_lines(), spa_lines(16, "14", "0"));
    std::string report = tervox_test::read_file(g_diagnose_file);
    EXPECT_EQ(report.find("the-shared-key"), std::string::npos);
    for (const auto& line : logs.lines())
        EXPECT_EQ(line.message.find("the-shared-key"), std::string::npos);
}

TEST(SpaSection, ReportThatCannotBeOpenedIsOnlyLogged) {
    ASSERT_EQ(diagnoseInit(), 0);
    ASSERT_EQ(unlink(g_diagnose_file), 0);
    // A directory in the report's place makes opening it for writing fail even for root, where
    // permission bits would not.
    ASSERT_EQ(mkdir(g_diagnose_file, 0700), 0);
    set_spa_state(6);
    tervox_test::log_capture logs;
    tervox_test::stdout_capture out;
    diagnoseSpa();
    // Unlike diagnoseInit and diagnoseFin, this section prints nothing when the open fails; the
    // warning in the log is the one trace.
    EXPECT_EQ(out.stop(), "");
    EXPECT_TRUE(logs.has(VPN_LOG_WARNING, "diagnoseSpa: open diagnose.ini error\n"));
}

// diagnoseConflict adds nothing to the report and just logs, so the file holds the [finish] lines
// alone. In the pattern a # stands for a digit, as the time differs from run to run.
TEST(FinishSection, ClosesTheRunWithItsTime) {
    ASSERT_EQ(diagnoseInit(), 0);
    tervox_test::log_capture logs;
    diagnoseConflict();
    diagnoseFin();
    expect_lines_match(report_lines(),
                       {"[finish]", "diagnose=over", "finishedtime=####_##_##-##_##_##"});
    EXPECT_TRUE(logs.has(VPN_LOG_INFO, "diagnoseConflict: no conflict info for this platform.\n"));
    EXPECT_TRUE(logs.has(VPN_LOG_INFO, "Diagnosis finished!\n"));
}

}  // namespace
