// The layer-4 session as the session engine reaches it, until the layer-4
// forwarding is built: placeholders that fail plainly.
#include "vpn_errors.h"
#include "vpn_log.h"
#include "vpn_session_calls.h"

extern "C" {

int start_l4vpn(l3vpn_data* session, uint32_t* connected, int inline_mode) {
    VPN_LOG_ERROR_("start_l4vpn: layer-4 forwarding is not available in this build.");
    if (connected != nullptr) *connected = 0;
    if (inline_mode == 1 && session != nullptr) session->sess.error = VPN_ERR_GENERIC;
    return VPN_ERR_GENERIC;
}

int stop_l4vpn(l3vpn_data*) { return VPN_ERR_NOT_RUNNING; }

void l4vpn_listen_cleanup(void) {}

int is_l4vpn_session_killed(void) { return 0; }

void l4vpn_enter_background(void) {}

void l4vpn_enter_foreground(void) {}

}  // extern "C"
