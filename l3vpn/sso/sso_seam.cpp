// The web single-sign-on worker, until it is built: the start fails plainly,
// so the forwarder switch reports 55.
#include "vpn_errors.h"
#include "vpn_log.h"
#include "vpn_session_calls.h"

extern "C" {

int sso_thread_start(void) {
    VPN_LOG_ERROR_("sso_thread_start: web single sign-on is not available in this build.");
    return VPN_ERR_GENERIC;
}

int sso_thread_stop(void) { return VPN_ERR_NOT_RUNNING; }

}  // extern "C"
