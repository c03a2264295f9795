// The layer-3 tunnel run as the session thread reaches it, until the layer-3
// tunnel is built: a placeholder that fails plainly.
#include "vpn_errors.h"
#include "vpn_log.h"
#include "vpn_session_calls.h"

extern "C" int l3vpn_tunnel(l3vpn_data* data, uint32_t* connected) {
    VPN_LOG_ERROR_("l3vpn_tunnel: the layer-3 tunnel is not available in this build.");
    if (connected != nullptr) *connected = 0;
    data->sess.error = VPN_ERR_GENERIC;
    return VPN_ERR_GENERIC;
}
