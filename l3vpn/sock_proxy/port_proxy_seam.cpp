// The port proxy, until it is built: the start fails plainly, so the
// forwarder switch reports 55.
#include "vpn_errors.h"
#include "vpn_log.h"
#include "vpn_session_calls.h"

extern "C" {

int dovev_vpn_sock_proxy_start(void) {
    VPN_LOG_ERROR_("dovev_vpn_sock_proxy_start: the port proxy is not available in this build.");
    return VPN_ERR_GENERIC;
}

int dovev_vpn_sock_proxy_stop_prepare(void) { return VPN_OK; }

int dovev_vpn_sock_proxy_stop(void) { return VPN_ERR_NOT_RUNNING; }

}  // extern "C"
