// The process-presence test the whole agent uses, the file test, and the
// checks of the rule's program lists. Rule texts are only compared inside the
// program; none reaches a command line.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "agent_log.h"
#include "platform/host_posture.h"
#include "posture.h"
#include "posture_rule.h"

namespace {

// Lines of "ps -ef" that name a helper, a service or the search itself, not the program.
bool excluded_line(std::string_view line) {
    // Matched case-sensitively anywhere in the line, arguments and paths included, which is why
    // both spellings of "service" are listed.
    static constexpr std::string_view kExclusions[] = {"grep", "Service", "service", "Desktop",
                                                       "Helper", "teamviewerd"};
    for (std::string_view word : kExclusions)
        if (line.find(word) != std::string_view::npos) return true;
    // "d.conf": 'd', any one character, "conf".
    for (size_t at = line.find("conf"); at != std::string_view::npos; at = line.find("conf", at + 1))
        if (at >= 2 && line[at - 2] == 'd') return true;
    return false;
}

void append_item(std::string* detail, const std::string& info, int flag) {
    *detail = add_result_info(*detail, info, flag);
}

}  // namespace

// The second half of CheckProcessExist: at least one line of the "ef" listing must hold the name
// and survive excluded_line. An empty name would match every line that is not excluded, so callers
// have to rule it out first.
bool ConfirmProcessExist(const char* name) {
    std::optional<std::vector<std::string>> listing = process_listing(process_listing_form::ef);
    if (!listing) {
        AGENT_LOG_ERROR("ConfirmProcessExist: get process running info from macos cmd failed!\n");
        return false;
    }
    int count = 0;
    for (const std::string& line : *listing)
        if (line.find(name) != std::string::npos && !excluded_line(line)) ++count;
    if (count == 0) return false;
    AGENT_LOG_INFO("ConfirmProcessExist: process[%s] confirm exist!\n", name);
    return true;
}

// Presence takes two listings: a hit in "aux" is only a candidate, and ConfirmProcessExist then
// has to find the name again in a fresh "ef" listing. The name is a case-sensitive substring, so
// "Tervox" also matches "TervoxAgent" but not "tervoxdaemon". A listing that fails counts as not
// running.
bool CheckProcessExist(const char* name) {
    // An empty name is in every line: it names no program.
    if (name == nullptr || name[0] == '\0') return false;
    std::optional<std::vector<std::string>> listing = process_listing(process_listing_form::aux);
    if (!listing) {
        AGENT_LOG_ERROR("CheckProcessExist: get process running info from macos cmd failed!\n");
        return false;
    }
    bool listed = false;
    for (const std::string& line : *listing) {
        if (line.find(name) != std::string::npos) {
            listed = true;
            break;
        }
    }
    if (!listed) return false;
    AGENT_LOG_INFO("ConfirmProcessExist: start confirm process[%s] status.\n", name);
    return ConfirmProcessExist(name);
}

// Existence here means that the path can be opened for reading: a directory passes, while a file
// this process may not read counts as missing.
bool IsFileExist(const char* path) {
    // Non-blocking: a path from the rule may name a FIFO or a device.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        AGENT_LOG_INFO("IsFileExist: file %s not exist\n", path);
        return false;
    }
    close(fd);
    AGENT_LOG_INFO("IsFileExist: file %s exist\n", path);
    return true;
}

// Returns 0 when the required programs are running, 1 when not. With three programs and one of
// them running, softpolicyrela "2" gives 0 and "1" gives 1. An empty table gives 0, since 0 of 0
// are running.
int get_security_soft_status() {
    const _CLIENT_SEC_INFO& rule = g_client_sec_info;
    const std::string_view rela = rule.softpolicyrela;
    int running = 0;
    for (int i = 0; i < rule.nSoftPolicyCount; ++i) {
        const char* service = rule.SoftPolicy[i].serviceName;
        if (CheckProcessExist(service)) {
            ++running;
            if (g_bfull_detect) append_item(&g_client_sec_full_result.securitySoftware, service, 0);
        } else if (g_bfull_detect) {
            append_item(&g_client_sec_full_result.securitySoftware, service, 1);
        } else if (rela == "1") {
            // One missing program already keeps the running count below the table's count, so the
            // answer is settled at 1. Full detection takes the branch above instead, because it
            // needs a detail entry for each program.
            break;
        }
    }
    int status = running == rule.nSoftPolicyCount || (running >= 1 && rela == "2") ? 0 : 1;
    AGENT_LOG_INFO("get_security_soft_status: softpolicyrela=%s, status=%d\n", rule.softpolicyrela,
                   status);
    return status;
}

// Here a running program is the finding: one is enough for status 1, and an empty table gives 0.
// The quick run stops at the first hit, the full run goes on to list the rest.
int get_screen_recording_status() {
    const _CLIENT_SEC_INFO& rule = g_client_sec_info;
    int status = 0;
    for (int i = 0; i < rule.nScreenRecordingCount; ++i) {
        const char* service = rule.ScreenRecordingSoft[i].serviceName;
        bool running = CheckProcessExist(service);
        if (running) status = 1;
        if (!g_bfull_detect) {
            if (running) break;
            continue;
        }
        append_item(&g_client_sec_full_result.screenRecordingSoft, service, running ? 1 : 0);
    }
    return status;
}

// The black list reports a running program as 1 and a present path as 2; the
// red list a missing path as 1 and a program not running as 2.
int walk_soft_list(const _SOFT_LIST_INFO* table, int count, bool black, std::string* detail) {
    const char* label = black ? "get_soft_black_status" : "get_soft_red_status";
    int status = 0;
    for (int i = 0; i < count; ++i) {
        const _SOFT_LIST_INFO& e = table[i];
        AGENT_LOG_INFO("%s: index[%d], type[%d], path[%s], servicename[%s].\n", label, i,
                       e.checktype, e.installationpath, e.serviceName);
        // Any checktype other than 2 falls back to the process test.
        bool by_path = e.checktype == 2;
        bool present = by_path ? IsFileExist(e.installationpath) : CheckProcessExist(e.serviceName);
        const char* item = by_path ? e.installationpath : e.serviceName;
        bool finding = black ? present : !present;
        if (finding) {
            // The quick run returns the code of the first finding. The full run overwrites it with
            // each later one: a black list with a running program followed by a present path gives
            // 1 in the quick run and 2 in the full run.
            status = black ? (by_path ? 2 : 1) : (by_path ? 1 : 2);
            if (!g_bfull_detect) break;
            // The detail flag is 1 for every finding, whichever status code it has; 0 marks an
            // entry without one.
            append_item(detail, item, 1);
            continue;
        }
        if (by_path)
            AGENT_LOG_INFO("%s: path[%s] %s.\n", label, item, black ? "not exist" : "exist");
        else
            AGENT_LOG_INFO("%s: process[%s] %s.\n", label, item, black ? "not exist" : "exist");
        if (g_bfull_detect) append_item(detail, item, 0);
    }
    return status;
}

int get_soft_black_status() {
    return walk_soft_list(g_client_sec_info.SoftBlackList, g_client_sec_info.nSoftBlackCount, true,
                          &g_client_sec_full_result.softBlacklistDetail);
}

int get_soft_red_status() {
    return walk_soft_list(g_client_sec_info.SoftRedList, g_client_sec_info.nSoftRedCount, false,
                          &g_client_sec_full_result.softRedlistDetail);
}

int get_remotesoft_status() {
    const _CLIENT_SEC_INFO& rule = g_client_sec_info;
    int status = 0;
    for (int i = 0; i < rule.nRemoteSoftCount; ++i) {
        const _REMOTE_SOFT_INFO& e = rule.RemoteSoft[i];
        // Either name is enough. An empty service name is never found, so such an entry rests on
        // its software name, which is also the name the detail text shows.
        bool running = CheckProcessExist(e.serviceName) || CheckProcessExist(e.softwareName);
        if (running) status = 1;
        if (!g_bfull_detect) {
            if (running) break;
            continue;
        }
        append_item(&g_client_sec_full_result.remoteSoft, e.softwareName, running ? 1 : 0);
    }
    return status;
}
