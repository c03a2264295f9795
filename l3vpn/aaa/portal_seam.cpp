// The portal steps after login, until the portal services are built:
// placeholders that fail plainly, so the session goes on without them.
#include "vpn_errors.h"
#include "vpn_log.h"
#include "vpn_session_calls.h"

extern "C" {

void get_settings_brisquel(vpn_session*, portal_settings*) {
    VPN_LOG_WARNING_("get_settings_brisquel: the portal settings are not available in this build.");
}

int get_bookmark_list(vpn_session*) {
    VPN_LOG_WARNING_("get_bookmark_list: the bookmarks are not available in this build.");
    return VPN_ERR_GENERIC;
}

int get_user_apps(vpn_session*, int) {
    VPN_LOG_WARNING_("get_user_apps: the user applications are not available in this build.");
    return VPN_ERR_GENERIC;
}

int get_vyn_instance(vpn_session*) {
    VPN_LOG_WARNING_("get_vyn_instance: the instance query is not available in this build.");
    return VPN_ERR_GENERIC;
}

}  // extern "C"
