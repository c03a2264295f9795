// The layer-4 calls the product and client interface makes, until the
// layer-4 forwarding is built: placeholders that fail plainly. No layer-4
// session exists, so there is no token, no cookie and no listener.
#include <stddef.h>

#include "vpn_errors.h"
#include "vpn_l4vpn.h"
#include "vpn_log.h"

extern "C" {

char g_chQVTokenL4[256];

char* get_l4_session(char* dst, size_t) { return dst; }

int l4vpn_send_qvtoken(void) {
    VPN_LOG_ERROR_("l4vpn_send_qvtoken: layer-4 forwarding is not available in this build.");
    return VPN_ERR_SSL_WRITE;
}

int l4vpn_proxy_close(const char* ip, uint16_t port) {
    VPN_LOG_ERROR_("l4vpn_proxy_close: no layer-4 listener %s:%u in this build.",
                   ip != nullptr ? ip : "", static_cast<unsigned>(port));
    return VPN_ERR_NOT_FOUND;
}

}  // extern "C"
