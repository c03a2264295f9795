// The posture difference the portal asks for after login.
#include "env_diff.h"

#include <time.h>

#include <string_view>
#include <vector>

#include "agent_log.h"
#include "agent_text.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "state_files.h"

namespace {

constexpr size_t kMessageLineMax = 8190;

}  // namespace

uint64_t GetTickCountMacLinux() {
    timeval tv;
    if (platform_wall_time(&tv) != 0) return 0;
    // Both parts are widened before the arithmetic, so the product does not overflow where tv_sec
    // has 32 bits. Microseconds are cut, not rounded: 2 s and 1999 us give 2001.
    return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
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
    // A flag, not a test for empty output, decides on the separator, so an empty first item would
    // still be followed by its '&'.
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
    // Comes before the early return, so the stamp is refreshed even when there is nothing to
    // report.
    replace_state_file_logged("agent_last_time", std::to_string(GetTickCountMacLinux()));
    std::string current = GetZeroTrustResult("agent_result");
    // Converted before both the comparison and the storing, so a soft-list value that moves
    // between 1 and 2 is no difference.
    if (!current.empty()) current = ConvertUploadZeroTrustResult(current);
    std::string baseline = GetZeroTrustResult("agent_oldresult");
    // Without a baseline nothing can be compared: the current result becomes the baseline and
    // nothing is reported.
    if (baseline.empty()) {
        replace_state_file_logged("agent_oldresult", current);
        return {};
    }
    // The views point into baseline, which must stay unchanged while they are in use.
    std::vector<std::string_view> before = split_items(baseline, '&');
    std::string diff;
    // Baseline "a=1&b=1" and current "a=1&b=0&c=1" give "b=0&c=1". An item that only disappeared
    // is not reported and does not move the baseline.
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
    if (!diff.empty()) replace_state_file_logged("agent_oldresult", current);
    return diff;
}
