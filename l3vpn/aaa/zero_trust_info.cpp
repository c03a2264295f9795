// The zero-trust policy record and the value files of the state folder.
#include <stdio.h>
#include <string.h>

#include <string>

#include "platform/paths.h"
#include "vpn_globals.h"
#include "vpn_log.h"
#include "vpn_session_calls.h"
#include "vpn_util.h"

extern "C" {
zt_info g_zt_info;
}

namespace {

constexpr size_t kValuePathMax = 260;

// Value names come from gateway data in places: keep them to one file of the
// state folder.
bool is_plain_file_name(const char* name) {
    return name != nullptr && name[0] != '\0' && strchr(name, '/') == nullptr &&
           strstr(name, "..") == nullptr;
}

}  // namespace

extern "C" void SaveZeroTrustInfo(const char* name, char* value) {
    if (!is_plain_file_name(name)) {
        VPN_LOG_WARNING_("SaveZeroTrustInfo: refused value name [%s].", name ? name : "");
        return;
    }
    char path[kValuePathMax];
    try {
        std::string dir = tervox_path(kTervoxStateDir);
        int n = snprintf(path, sizeof path, "%s/%s", dir.c_str(), name);
        // A cut path would name another file.
        if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
            VPN_LOG_WARNING_("failed to open %s.", path);
            return;
        }
    } catch (...) {
        VPN_LOG_ERROR_("SaveZeroTrustInfo: out of memory.");
        return;
    }
    if (value == nullptr || value[0] == '\0') {
        VPN_LOG_WARNING_("SaveZeroTrustInfo input null.");
        return;
    }
    write_text_file(path, "w+", value);
}
