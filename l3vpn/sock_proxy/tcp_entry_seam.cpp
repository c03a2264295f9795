// Placeholders for the TCP entry calls, which the layer-4 work brings (its
// layer-4 branch, then the port proxy behind it). Until then no entry can be
// made: every create fails and every close finds nothing.
#include "dovev_vpn.h"
#include "vpn_errors.h"
#include "vpn_log.h"

extern "C" int dovev_vpn_tcp_proxy_entry_create(const char* host, uint16_t, uint32_t*, uint16_t*) {
    VPN_LOG_ERROR_("dovev_vpn_tcp_proxy_entry_create: no local entries yet for [%s]",
                   host == nullptr ? "" : host);
    return VPN_ERR_GENERIC;
}

extern "C" int dovev_vpn_tcp_proxy_entry_close(uint32_t, uint16_t local_port) {
    return local_port == 0 ? VPN_OK : VPN_ERR_NOT_FOUND;
}
