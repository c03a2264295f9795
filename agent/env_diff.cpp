// The posture difference the portal asks for after login.
#include "env_diff.h"

#include <time.h>

#include <string_view>
#include <vector>

#include "agent_log.h"
#include "agent_text.h"
#include "platform/paths.h"
#include "state_files.h"

namespace {

constexpr size_t kMessageLineMax = 8190;

void store_baseline(const std::string& current) {
    replace_result written = replace_state_file(tervox_state_file("agent_oldresult"), current);
    if (written.outcome == replace_result::open_failed)
        AGENT_LOG_WARNING("failed to open /var/log/Tervox/agent_oldresult.\n");
    else if (written.outcome == replace_result::short_write)
        AGENT_LOG_INFO("failed to write /var/log/Tervox/agent_oldresult :%u, strlen(value) :%d\n",
                       static_cast<unsigned>(written.written), static_cast<int>(current.size()));
}

void refresh_stamp() {
    std::string stamp = std::to_string(GetTickCountMacLinux());
    replace_result written = replace_state_file(tervox_state_file("agent_last_time"), stamp);
    if (written.outcome == replace_result::open_failed)
        AGENT_LOG_WARNING("failed to open /var/log/Tervox/agent_last_time.\n");
    else if (written.outcome == replace_result::short_write)
        AGENT_LOG_INFO("failed to write /var/log/Tervox/agent_last_time :%u, strlen(value) :%d\n",
                       static_cast<unsigned>(written.written), static_cast<int>(stamp.size()));
}

}  // namespace

uint64_t GetTickCountMacLinux() {
    timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

bool StopProcessByProcessName(const char*) { return true; }

std::string GetMessageFromMacLinux(const std::string& path) {
    bool opened = false;
    std::string line = read_first_line(path, kMessageLineMax, &opened);
    if (!opened) {
        AGENT_LOG_INFO("get_message_from_linux error\n");
        return {};
    }
    if (line.empty()) AGENT_LOG_INFO("get_message_from_linux failed\n");
    return line;
}

std::string GetZeroTrustResult(const char* name) {
    return GetMessageFromMacLinux(tervox_state_file(name));
}

std::string ConvertUploadZeroTrustResult(const std::string& text) {
    std::string out;
    bool first = true;
    for (std::string_view item : split_items(text, '&')) {
        if (!first) out.push_back('&');
        first = false;
        if (item.find("softBlacklistDetail=2") != std::string_view::npos)
            out += "softBlacklistDetail=1";
        else if (item.find("softRedlistDetail=2") != std::string_view::npos)
            out += "softRedlistDetail=1";
        else
            out += item;
    }
    return out;
}

std::string GetCSPostloginCheckDiff() {
    refresh_stamp();
    std::string current = GetZeroTrustResult("agent_result");
    if (!current.empty()) current = ConvertUploadZeroTrustResult(current);
    std::string baseline = GetZeroTrustResult("agent_oldresult");
    if (baseline.empty()) {
        store_baseline(current);
        return {};
    }
    std::vector<std::string_view> before = split_items(baseline, '&');
    std::string diff;
    for (std::string_view item : split_items(current, '&')) {
        bool known = false;
        for (std::string_view old : before) {
            if (old == item) {
                known = true;
                break;
            }
        }
        if (known) continue;
        if (!diff.empty()) diff.push_back('&');
        diff += item;
    }
    if (!diff.empty()) store_baseline(current);
    return diff;
}
