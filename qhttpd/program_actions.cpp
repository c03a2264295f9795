#include "program_actions.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "bridge_log.h"
#include "daemon_messaging.h"
#include "file_replace.h"
#include "mask.h"
#include "options.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/proc_query.h"
#include "proc_list.h"
#include "run_cmd.h"
#include "self_removal.h"
#include "state_files.h"

namespace qhttpd {
namespace {

// Shared with vpn_cmdline, which undoes the scrambling with the same values.
constexpr uint16_t kSessionTable[32] = {
    0x5a3c, 0x1f87, 0xc2e1, 0x7b44, 0x09d6, 0xe35a, 0x4c18, 0xa7f2, 0x3165, 0xd8b9, 0x62ce,
    0x8e03, 0x157f, 0xf4a0, 0x2b9d, 0x9c41, 0x06e8, 0xb37a, 0x58c5, 0xcd2f, 0x7016, 0x1ab3,
    0xe96c, 0x4f08, 0xa2d4, 0x3e71, 0xd5af, 0x6b92, 0x8437, 0x10fc, 0xf6e5, 0x2758};

constexpr auto kResultPollInterval = std::chrono::milliseconds(200);

// The client-security result files: the newest stays until the next check,
// and a file still in use by a running check is never removed under it.
struct temp_results {
    std::mutex lock;
    std::string g_tmpfilepath;     // lock
    std::set<std::string> in_use;  // lock
};
temp_results& client_security_files() {
    static temp_results files;
    return files;
}

std::string agent_query(const char* start_text, const char* action, const char* failure_text) {
    logln(start_text);
    CmdResult run = runCmd(agent_program(), {"tervoxagent", action});
    if (run.failed) {
        logln(failure_text, run.error);
        return {};
    }
    return run.output;
}

std::string temp_folder() {
    const char* dir = getenv("TMPDIR");
    return dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
}

}  // namespace

std::string agent_program() {
    return settings().vpnAppPath + "TervoxInit";
}
std::string prelogin_agent_program() {
    return settings().vpnAppPath + "TervoxAgent";
}
std::string vpn_cmdline_program() {
    return settings().vpnAppPath + "vpn_cmdline";
}

std::string encodeString(std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() * 4);
    for (size_t i = 0; i < text.size(); ++i) {
        uint16_t value =
            static_cast<uint16_t>(static_cast<unsigned char>(text[i]) ^ kSessionTable[i % 32]);
        for (int shift = 12; shift >= 0; shift -= 4)
            out.push_back(kHex[(value >> shift) & 15]);
    }
    return out;
}

bool vpnStart(const std::string& host, int64_t port, const std::string& session, int64_t pid,
              const std::string& username, const std::string& validcode,
              const std::string& sandboxaddr, std::string* error) {
    logln("resetStatusData: macos reset status ");
    logln("start from portal, make sure GUI client is not running");
    // Only the installed desktop application, found by its executable.
    for (pid_t app : processes_running(desktop_app_path())) {
        std::string kill_error;
        bool killed = signal_process(app, SIGKILL, &kill_error);
        logln("stop desktop application, pid=", static_cast<int>(app),
              killed ? std::string("<nil>") : kill_error);
    }
    start_register_task(monitorPort().load());
    std::string scrambled = encodeString(session);
    logln("valid code =", mask_secret(validcode));
    logln("sandbox host machine addr=", sandboxaddr);
    std::string start_error;
    if (!runCmdInBackground(vpn_cmdline_program(),
                            {"-h", host + ":" + std::to_string(port), "-k", scrambled, "-y",
                             std::to_string(pid), "-u", username, "-v", validcode},
                            &start_error)) {
        logln("start vpn, exit code ", start_error);
        *error = start_error;
        return false;
    }
    return true;
}

bool vpnStop(std::string* error) {
    CmdResult run = runCmd(vpn_cmdline_program(), {"-b"});
    if (run.failed) {
        logln("stop vpn, error ", run.error);
        *error = run.error;
        return false;
    }
    logln("stop vpn, exit code ", run.status, ", output [\n", run.output, "\n]");
    return true;
}

void vpnLogoff() {
    logln("stop vpn, exit code ", 0, ", output [\n", "", "\n]");
}

bool ShowVX(std::string* error) {
    logln("Tervox web show vx start.");
    const std::vector<std::string> args = {"-k", "showvx"};
    std::string start_error;
    bool started = runCmdInBackground(vpn_cmdline_program(), args, &start_error);
    logln("run command: ", describe_command(vpn_cmdline_program(), args));
    if (!started) {
        logln("show vx, exit code ", start_error);
        *error = start_error;
        return false;
    }
    logln("show vx, exit code ", 0, ", output [\n", "", "\n]");
    return true;
}

std::string ParseVlauefromHardwareID(const std::string& s) {
    logln("ParseVlauefromHardwareID start, hardwareid len=", s.size());
    constexpr std::string_view kHostKey = "hostname=";
    size_t at = s.find(kHostKey);
    if (at == std::string::npos) {
        logln("ParseVlauefromHardwareID: can't find hostname, return");
        return {};
    }
    std::string host = s.substr(at);
    logln("ParseVlauefromHardwareID: hostname:", host, "len:", host.size());
    size_t eol = host.find('\n');
    if (eol != std::string::npos && eol > 0) {
        logln("ParseVlauefromHardwareID: hostname contains enter character,start remove it.");
        host.resize(eol);
        logln("ParseVlauefromHardwareID: remove finished, hostname:", host);
    } else {
        logln("ParseVlauefromHardwareID: can't find enter character");
    }
    std::string answer = host + "&_OXE=";
    // The head less its last character, the separator before "hostname=".
    std::string head = at == 0 ? std::string() : s.substr(0, at - 1);
    size_t bar = head.find('|');
    if (bar == std::string::npos) {
        logln("ParseVlauefromHardwareID: can't find mac address, return");
        return answer;
    }
    answer += head.substr(bar + 1);
    logln("ParseVlauefromHardwareID finished, len=", answer.size());
    return answer;
}

std::string GetHostname() {
    logln("get host name start");
    CmdResult run = runCmd(vpn_cmdline_program(), {"-d"});
    if (run.failed) {
        logln("get host name, run command failed: ", run.error);
        return {};
    }
    std::string content, error;
    if (!read_whole_file(tervox_path(kTervoxInstallDir) + "/hardwareid_value", &content, &error) &&
        !read_whole_file(state_path("hardwareid_value"), &content, &error)) {
        logln("get value from hardwareid_value failed: ", error);
        return {};
    }
    logln("get host name failed: output is empty, code: ", content);
    std::string parsed = ParseVlauefromHardwareID(content);
    if (parsed.empty()) {
        logln("get host name failed: output is empty, code: ", 0);
        return {};
    }
    return parsed;
}

ClientSecurityResult getClientSecurityResultMAC(const std::string& host, const std::string& port) {
    temp_results& files = client_security_files();
    std::string path;
    {
        std::lock_guard<std::mutex> hold(files.lock);
        if (!files.g_tmpfilepath.empty() && !files.in_use.contains(files.g_tmpfilepath))
            unlink(files.g_tmpfilepath.c_str());
        std::string name = temp_folder() + "/vpn_cs_result_XXXXXX";
        int fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) {
            std::string error = os_error("open", name, errno);
            logln("client security, create temp file failed: ", error);
            return {1, error, {}};
        }
        close(fd);
        path = name;
        files.g_tmpfilepath = path;
        files.in_use.insert(path);
        logln("client security, temp file path: ", path);
    }
    auto finish = [&](ClientSecurityResult result) {
        std::lock_guard<std::mutex> hold(files.lock);
        files.in_use.erase(path);
        // A newer check started meanwhile and could not remove this one.
        if (files.g_tmpfilepath != path)
            unlink(path.c_str());
        return result;
    };
    CmdResult run = runCmd(vpn_cmdline_program(), {"-h", host + ":" + port, "-f", path});
    if (run.failed) {
        logln("client security, run command failed: ", run.error);
        return finish({1, run.error, {}});
    }
    std::string content, error;
    if (!read_whole_file(path, &content, &error)) {
        logln("client security, read result file failed: ", error);
        return finish({1, error, {}});
    }
    return finish({0, {}, content});
}

std::string GetLocalIP() {
    return agent_query("get local ip start...", "getip", "get ip, run command failed: ");
}

std::string GetLocalMac() {
    return agent_query("get local Mac start...", "getmac", "get mac, run command failed: ");
}

std::string GetUUID() {
    return agent_query("get UUID start...", "getuuid", "get uuid, run command failed: ");
}

std::string GetOSVersion() {
    return agent_query("get OS version start...", "getosversion",
                       "get os version, run command failed: ");
}

std::string GetCPUID() {
    logln("get CPU ID start...");
    return GetUUID();
}

std::string StartSPA(const std::string& host, int64_t port, int64_t siteport,
                     const std::string& secret, const std::string& username,
                     const std::string& password) {
    logln("start spa...");
    // Only on standard input: every local process can read a command line.
    std::string input = secret + "\n" + password + "\n";
    CmdResult run = runCmd(
        agent_program(),
        {"tervoxagent", "startspa", host, std::to_string(port), std::to_string(siteport), username},
        &input);
    OPENSSL_cleanse(input.data(), input.size());
    if (run.failed) {
        logln("start spa, run command failed: ", run.error);
        return run.error;
    }
    logln("start spa successfully");
    return run.output;
}

std::string GetEnvDiff() {
    logln("get env diff start...");
    CmdResult run = runCmd(agent_program(), {"tervoxagent", "getenvdiff"});
    if (run.failed)
        logln("get env diff error ", run.error);
    else
        logln("get env diff: ", run.output);
    return run.output;
}

std::string ResumeEnvDiff() {
    logln("resume env diff start...");
    std::vector<pid_t> agents = processes_running(prelogin_agent_program());
    if (agents.empty()) {
        logln("Process: TervoxAgent not found");
        return "success";
    }
    logln("Process: TervoxAgent found, pid=", static_cast<int>(agents.front()));
    std::string error;
    bool killed = signal_process(agents.front(), SIGKILL, &error);
    logln("Kill:", "TervoxAgent", killed ? std::string("<nil>") : error);
    return "success";
}

std::string GetPreLoginResult(const std::string& policy, int64_t timeout) {
    logln("GetPreLoginResult: get Pre-login start...");
    logln("GetPreLoginResult: resume TervoxAgent: ", ResumeEnvDiff());
    if (!clearAgentCheckResult())
        logln("GetPreLoginResult: failed to clear agent_result");
    if (!saveCSRule(policy))
        logln("GetPreLoginResult: failed to save check rules");
    logln("GetPreLoginResult: start to get preloginresult");
    std::string error;
    if (!runCmdInBackground(prelogin_agent_program(),
                            {"tervoxagent", "getpreloginresult", std::to_string(timeout)},
                            &error)) {
        logln("GetPreLoginResult: get pre-login result error ", error);
        return "get pre-login check result error";
    }
    const int64_t start_ms = platform_monotonic_ms();
    logln("GetPreLoginResult: will get result for agent...");
    const int64_t timeout_ms = timeout > INT64_MAX / 1000 ? INT64_MAX : timeout * 1000;
    std::string result;
    for (;;) {
        result = GetClientRuleCheckResultFromReg(2);
        if (!result.empty())
            break;
        if (platform_monotonic_ms() - start_ms >= timeout_ms)
            break;
        std::this_thread::sleep_for(kResultPollInterval);
    }
    if (!result.empty()) {
        logln("GetPreLoginResult: get pre-login check result success");
        return result;
    }
    logln("GetPreLoginResult: failed with timeout");
    return "get pre-login check result failed with timeout";
}

void PopupMsg(const std::string& message, int64_t time, int64_t level) {
    logln("popup message:[", message, "], time:[", time, "], level:[", level, "]");
    logln("MacOS don't support popup message.");
    logln("popup message:exit code ", 0, ", output [\n", "", "\n]");
}

pid_t getProcessOfTCPPort(uint16_t port) {
    logln("Current tcp port is ", port);
    int pid = 0, ppid = 0;
    if (proc_loopback_port_holder(port, proc_sock_type::stream, &pid, &ppid)) {
        logln("get process of tcp port, pid=", pid);
        return pid;
    }
    logln("get process of tcp port failed, not found, output: ", "");
    return 0;
}

}  // namespace qhttpd
