// The zero-trust policy of a login page and the results the application
// hands back, the unauthenticated pairs of a page, and the readers of the
// value files and of the agent's posture result.
#include <stdio.h>
#include <string.h>

#include <string>
#include <string_view>

#include "aaa_internal.h"
#include "platform/paths.h"
#include "vpn_globals.h"
#include "vpn_log.h"

extern "C" {
zt_result g_zt_result;
}

namespace {

constexpr size_t kRuleMax = sizeof g_zt_info.rule - 1;
constexpr size_t kValueLineBuffer = 4096;
constexpr size_t kCsresultLineBuffer = 16383;

// The text from the first `marker` up to the next ";" or the end of the page,
// into `out` of `*size` bytes.
int take_pair(const char* page, const char* marker, char* out, int* size, const char* fn,
              const char* missing) {
    if (size == nullptr || *size < 1 || out == nullptr)
        return 1;
    const char* at = page != nullptr ? strstr(page, marker) : nullptr;
    if (at == nullptr) {
        *size = 0;
        VPN_LOG_ERROR_("%s", missing);
        return 1;
    }
    const char* semi = strchr(at, ';');
    std::string_view pair(at, semi != nullptr ? static_cast<size_t>(semi - at) : strlen(at));
    if (pair.size() + 1 > static_cast<size_t>(*size))
        VPN_LOG_WARNING_("%s: buffer size is insufficient, truncate", fn);
    copy_cut(out, static_cast<size_t>(*size), pair);
    return 0;
}

// The first line of `path` without its line end (LF or CRLF), at most
// `max_chars` characters; false when the file cannot be opened. The values go
// into request lines, where a line end would end the request.
bool first_line(const std::string& path, size_t max_chars, std::string* line) {
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return false;
    std::string buf(max_chars + 1, '\0');
    if (fgets(buf.data(), static_cast<int>(buf.size()), f) == nullptr)
        buf[0] = '\0';
    fclose(f);
    line->assign(buf.c_str());
    if (!line->empty() && line->back() == '\n') {
        line->pop_back();
        if (!line->empty() && line->back() == '\r')
            line->pop_back();
    }
    return true;
}

// An empty line leaves the buffer as it was.
void copy_line(const std::string& line, char* out, int size, const char* fn) {
    if (line.empty() || out == nullptr || size < 1)
        return;
    if (line.size() + 1 > static_cast<size_t>(size))
        VPN_LOG_ERROR_("%s: buffer size is insufficient, truncate", fn);
    copy_cut(out, static_cast<size_t>(size), line);
}

}  // namespace

extern "C" {

void InitZeroTrustInfo(void) {
    VPN_LOG_INFO_("InitZeroTrustInfo ...");
    g_zt_info.flag = 0;
    memset(g_zt_info.rule, 0, sizeof g_zt_info.rule);
}

void InitZeroTrustResult(void) {
    memset(&g_zt_result, 0, sizeof g_zt_result);
}

int GetCheckPolicyInfo(const char* page) {
    VPN_LOG_INFO_("IsClientSeucirtyRuleCheck: start...");
    if (page == nullptr || page[0] == '\0') {
        VPN_LOG_INFO_("GetCheckPolicyInfo: the response is invalid.");
        return 0;
    }
    const char* marker = strstr(page, "_QZ_check_policy = {");
    if (marker == nullptr) {
        VPN_LOG_INFO_("GetCheckPolicyInfo, can not find _QZ_check_policy");
        return 0;
    }
    const char* start = strchr(marker, '{');
    const char* end = strchr(start, ';');
    if (end == nullptr) {
        VPN_LOG_INFO_("GetCheckPolicyInfo: the response is invalid, can not find end flag.");
        return 0;
    }
    size_t len = static_cast<size_t>(end - start);
    if (len > kRuleMax)
        len = kRuleMax;
    g_zt_info.flag = 1;
    memset(g_zt_info.rule, 0, sizeof g_zt_info.rule);
    memcpy(g_zt_info.rule, start, len);
    VPN_LOG_INFO_("GetCheckPolicyInfo: %s", g_zt_info.rule);
    return 1;
}

int GetUnauthUsername(const char* page, char* out, int* size) {
    return take_pair(page, "username=", out, size, "GetUnauthUsername",
                     "GetUnauthUsername: there is no username in page");
}

int GetUnauthSession(const char* page, char* out, int* size) {
    return take_pair(page, "QZsession", out, size, "GetUnauthSession",
                     "GetUnauthSession: there is no QZsession in page");
}

void GetZeroTrustInfo(const char* name, char* out, int size) {
    if (name == nullptr || name[0] == '\0' || strchr(name, '/') != nullptr)
        return;
    std::string path = tervox_state_file(name);
    std::string line;
    if (!first_line(path, kValueLineBuffer - 1, &line)) {
        VPN_LOG_WARNING_("failed to open %s.", path.c_str());
        return;
    }
    copy_line(line, out, size, "GetZeroTrustInfo");
}

void get_csresult(char* out, int size) {
    std::string line;
    if (!first_line(tervox_state_file("csresult"), kCsresultLineBuffer - 1, &line)) {
        VPN_LOG_INFO_("get_csresult: Can not open /var/log/Tervox/csresult.");
        return;
    }
    copy_line(line, out, size, "GetZeroTrustInfo");
}

int zero_trust_check(int /*mode*/) {
    VPN_LOG_INFO_("zero_trust_check start.");
    return 0;
}

}  // extern "C"
