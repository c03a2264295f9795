// The [spa], [baseinfo], [ipc], [service], [env] and [finish] sections and
// the conflict check.
#include "diagnose_sections.h"

#include <cstring>
#include <iterator>
#include <string>

#include "agent_commands.h"
#include "agent_log.h"
#include "diagnose_probes.h"
#include "diagnose_report.h"
#include "identity.h"
#include "platform/paths.h"
#include "posture.h"
#include "profile.h"
#include "vpn_errors.h"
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

constexpr const char* kDaemonProgram = "/usr/local/Tervox/tervoxdaemon";
constexpr const char* kBridgeProgram = "/usr/local/Tervox/TervoxHttpd";
// The bridge listens on the first of these that is free.
constexpr unsigned kBridgePorts[] = {60022, 60023, 60024};
// HttpdCommFailMsg codes: every port was probed in vain; no bridge process
// ran, so none was probed.
constexpr int kBridgeProbesFailed = 1;
constexpr int kBridgeNotRunning = VPN_ERR_NOT_RUNNING;

const char* flag(bool on) { return on ? "1" : "0"; }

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

void diagnoseBaseinfo() {
    report_section report;
    if (!report.begin("baseinfo"))
        return;
    report.write("osversion=" + get_os_version() + "\n");
    report.write("osarch=" + get_os_arch() + "\n");
    report.write("clientVersion=" + getTervoxversion() + "\n");
}

void diagnoseIpc() {
    report_section report;
    if (!report.begin("ipc"))
        return;
    std::string daemon = tervox_path(kDaemonProgram);
    report.write(std::string("clientDaemonFileExist=") + flag(IsFileExist(daemon.c_str())) + "\n");
    report.write(std::string("clientDaemonProcessExist=") +
                 flag(CheckProcessExist(daemon.c_str())) + "\n");
    int status = GetStatus();
    report.write(std::string("clientDaemonComm=") + flag(status == 0) + "\n");
    if (status != 0)
        report.write("clientDaemonCommFailMsg=err code " + std::to_string(status) + "\n");
}

void diagnoseService() {
    report_section report;
    if (!report.begin("service"))
        return;
    std::string bridge = tervox_path(kBridgeProgram);
    report.write(std::string("HttpdFileExist=") + flag(IsFileExist(bridge.c_str())) + "\n");
    bool running = CheckProcessExist(bridge.c_str());
    report.write(std::string("HttpdProcessExist=") + flag(running) + "\n");
    // The ports are probed only while the process runs; the first to answer ends it.
    bool answered = false;
    for (size_t i = 0; running && !answered && i < std::size(kBridgePorts); ++i)
        answered = CheckProcessComm("127.0.0.1", kBridgePorts[i]) == 0;
    report.write(std::string("HttpdComm=") + flag(answered) + "\n");
    if (!answered)
        report.write("HttpdCommFailMsg=err code " +
                     std::to_string(running ? kBridgeProbesFailed : kBridgeNotRunning) + "\n");
}

void diagnoseEnv() {
    report_section report;
    if (!report.begin("env"))
        return;
    report.write(std::string("firewall=") + flag(get_firewall_status() == 1) + "\n");
    report.write("hostname=" + get_host_name() + "\n");
    report.write("mac=\"" + get_mac_address() + "\"\n");
    report.write("deviceid=" + get_deviceid() + "\n");
    // Written whole: a hardware id of several lines runs over several lines.
    report.write("hardwareid=" + get_hd() + "\n");
}

void diagnoseConflict() {
    AGENT_LOG_INFO("diagnoseConflict: no conflict info for this platform.\n");
}

void diagnoseFin() {
    AGENT_LOG_INFO("Diagnosis finished!\n");
    report_section report;
    if (!report.begin("finish"))
        return;
    report.write("diagnose=over\n");
    report.write_cut(kReportShortLineMax, "finishedtime=%s\n", getCurrentDateTime().c_str());
}
