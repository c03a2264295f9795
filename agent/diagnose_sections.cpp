// The [spa] and [finish] sections and the conflict check.
#include "diagnose_sections.h"

#include <cstring>
#include <string>

#include "agent_log.h"
#include "diagnose_report.h"
#include "profile.h"
#include "xtime.h"

namespace {

// Messages of the SPA start results -2 to 9, then the one of every result below -2.
constexpr const char* kSpaResultMessages[13] = {
    "dns error",
    "net error",
    "connect timeout error",
    "server error",
    "server decode error",
    "message format error",
    "timestamp expired",
    "version validation error",
    "username or Rverification code error",
    "conflict of reply error",
    "key resolution failure",
    "The server is not configured with AAA",
    "unknown error",
};
constexpr int kLowestSpaResult = -2;
// Results from here on are the length of an accepted answer.
constexpr int kAcceptedSpaResult = 10;

}  // namespace

const char* spa_result_message(int result) {
    if (result >= kAcceptedSpaResult)
        return nullptr;
    if (result < kLowestSpaResult)
        return kSpaResultMessages[12];
    return kSpaResultMessages[result - kLowestSpaResult];
}

void diagnoseSpa() {
    diagnose_spa_start();
    report_section report;
    if (!report.open()) {
        AGENT_LOG_WARNING("diagnoseSpa: open diagnose.ini error\n");
        return;
    }
    report.write("[spa]\n");
    if (g_spa_para.spa_host[0] == '\0') {
        AGENT_LOG_WARNING("Cannot find SPA info, will not diagnose SPA\n");
        report.write("enable_spa=false\n");
        return;
    }
    // The key and the password reach the report only as their lengths.
    report.write("enable_spa=true\n");
    report.write(std::string("host=") + g_spa_para.spa_host + "\n");
    report.write(std::string("spa_username=") + g_spa_para.username + "\n");
    report.write("spa_pwd_len=" + std::to_string(strlen(g_spa_para.userpass)) + "\n");
    report.write("share_pwd_len=" + std::to_string(strlen(g_spa_para.enc_key)) + "\n");
    report.write("spa_port=" + std::to_string(g_spa_para.spa_port) + "\n");
    report.write("spa_result=" + std::to_string(g_spa_ret) + "\n");
    if (const char* message = spa_result_message(g_spa_ret))
        report.write_cut(kReportLineMax, "spa_result_msg=err code %d, msg:%s \n", g_spa_ret,
                         message);
}

void diagnoseConflict() {
    AGENT_LOG_INFO("diagnoseConflict: no conflict info for this platform.\n");
}

void diagnoseFin() {
    AGENT_LOG_INFO("Diagnosis finished!\n");
    report_section report;
    if (!report.open()) {
        report_open_failed();
        return;
    }
    report.write("[finish]\n");
    report.write("diagnose=over\n");
    report.write_cut(kReportShortLineMax, "finishedtime=%s\n", getCurrentDateTime().c_str());
}
