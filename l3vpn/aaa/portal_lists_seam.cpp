// The WireGuard, IPsec and ACL list requests and their helpers, until the
// portal services are built: placeholders that fail plainly (no list comes,
// nothing is stored, nothing decodes).
#include "vpn_portal.h"
#include "vpn_errors.h"
#include "vpn_log.h"

namespace {

constexpr int kListFailed = 13;

}  // namespace

extern "C" {

int Session_GetWireGuardList(const char*, const char*, const char*, char* out, int size) {
    if (out != nullptr && size > 0) out[0] = '\0';
    VPN_LOG_ERROR_("Session_GetWireGuardList: the portal lists are not available in this build.");
    return kListFailed;
}

int Session_GetIPSecList(const char*, char* out, int size) {
    if (out != nullptr && size > 0) out[0] = '\0';
    VPN_LOG_ERROR_("Session_GetIPSecList: the portal lists are not available in this build.");
    return kListFailed;
}

int Session_GetAclList(const char*) {
    VPN_LOG_ERROR_("Session_GetAclList: the portal lists are not available in this build.");
    return kListFailed;
}

void SaveAclInfo(int, const char*) {
    VPN_LOG_ERROR_("SaveAclInfo: the portal lists are not available in this build.");
}

int URLDecode(const char*, int, char* out, int out_size) {
    if (out != nullptr && out_size > 0) out[0] = '\0';
    return 0;
}

}  // extern "C"
