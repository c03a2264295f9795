// The TCP entry calls of the port proxy: beside a layer-3 tunnel (flag
// 0x8000) a TCP entry is a layer-4 listener instead of a port-proxy entry.
#include <arpa/inet.h>

#include "dovev_vpn.h"
#include "vpn_c_boundary.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_l4vpn.h"

namespace {

constexpr int kProtoTcp = 1;

bool runs_layer4() {
    return (g_l3vpn_data.sess.flags & VPN_FLAG_L4_BESIDE_L3) != 0;
}

}  // namespace

extern "C" int dovev_vpn_tcp_proxy_entry_create2(const char* host, uint16_t port, uint32_t* ip,
                                                 uint16_t* port_io, int options) {
    return c_boundary("dovev_vpn_tcp_proxy_entry_create2", VPN_ERR_GENERIC, [&]() -> int {
        if (runs_layer4())
            return l4vpn_proxy_create(host, port, ip, port_io, options);
        return dovev_vpn_sock_proxy_entry_create(host, port, kProtoTcp, ip, port_io, options);
    });
}

extern "C" int dovev_vpn_tcp_proxy_entry_create(const char* host, uint16_t port, uint32_t* ip,
                                                uint16_t* port_io) {
    return dovev_vpn_tcp_proxy_entry_create2(host, port, ip, port_io, 0);
}

extern "C" int dovev_vpn_tcp_proxy_entry_close(uint32_t ip, uint16_t local_port) {
    return c_boundary("dovev_vpn_tcp_proxy_entry_close", VPN_ERR_GENERIC, [&]() -> int {
        if (local_port == 0)
            return VPN_OK;
        // A create made a layer-4 listener: the close must find it too, or
        // every create and close pair would leave one behind.
        if (runs_layer4()) {
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &ip, text, sizeof text);
            if (l4vpn_proxy_close(text, ntohs(local_port)) == VPN_OK)
                return VPN_OK;
        }
        return dovev_vpn_sock_proxy_entry_close(ip, local_port, kProtoTcp);
    });
}
