// Placeholders for the session engine's calls that the layer-4 session
// makes, until the session engine joins the library: no session thread runs.
#include "dovev_vpn.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_log.h"
#include "vpn_types.h"

extern "C" int dovev_vpn_get_status(void) {
    return VPN_STATUS_IDLE;
}

extern "C" int l3vpn_stop_internal(void) {
    VPN_LOG_ERROR_("l3vpn_stop_internal: vpn thread is not running, do nothing");
    return VPN_ERR_NOT_RUNNING;
}
