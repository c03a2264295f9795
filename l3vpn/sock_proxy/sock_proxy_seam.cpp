// Placeholders for the port proxy's entries, which come with the local
// proxies: until then no entry can be made and none is found.
#include "dovev_vpn.h"
#include "vpn_errors.h"
#include "vpn_log.h"

extern "C" int dovev_vpn_sock_proxy_entry_create(const char* host, uint16_t, int, uint32_t*,
                                                 uint16_t* port_io, int) {
    VPN_LOG_WARNING_("dovev_vpn_sock_proxy_entry_create: port proxy not built, host [%s]",
                     host != nullptr ? host : "");
    if (port_io != nullptr)
        *port_io = 0;
    return VPN_ERR_GENERIC;
}

extern "C" int dovev_vpn_sock_proxy_entry_close(uint32_t, uint16_t, int) {
    VPN_LOG_WARNING_("dovev_vpn_sock_proxy_entry_close: port proxy not built");
    return VPN_ERR_NOT_FOUND;
}
