// The gateway's tunnel service as the product interface reaches it, until it
// is built: a placeholder that fails plainly (no name resolves through it).
#include "dovev_vpn.h"
#include "vpn_errors.h"
#include "vpn_log.h"

extern "C" int dovev_vpn_resolve_host(vsite_handle*, const char* name, uint32_t*) {
    VPN_LOG_ERROR_("dovev_vpn_resolve_host: the tunnel service is not available in this build "
                   "(%s).",
                   name != nullptr ? name : "");
    return VPN_ERR_UNKNOWN_HOST;
}
