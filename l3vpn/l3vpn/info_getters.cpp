// Getters of the client interface around a running session: addresses, the
// login data, the TLS flavour, the tunnel socket and the speed-tunnel state,
// and the calls that answer fixed values on this platform.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include "vpn_aaa.h"
#include "vpn_c_boundary.h"
#include "vpn_conn.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_log.h"
#include "vpn_product.h"
#include "vpn_text_copy.h"

extern "C" {

// The address is handed out exactly as the record holds it, in network byte order; the JSON reader
// applies ntohl to this same field before it calculates with it. Callers must do likewise before
// comparing or adding.
int dovev_vpn_get_virtual_ip(uint32_t* out) {
    if (out == nullptr) {
        VPN_LOG_ERROR_("dovev vpn get virtual ip, param is invalid\n");
        return VPN_ERR_PARAMETER;
    }
    *out = g_l3vpn_data.config.virtual_ip;
    return VPN_OK;
}

int dovev_vpn_get_virtual_ipv6(char* buf, int size) {
    if (buf == nullptr) {
        VPN_LOG_ERROR_("dovev vpn get virtual ipv6, param is invalid\n");
        return VPN_ERR_PARAMETER;
    }
    std::string_view v6 = field_text(g_l3vpn_data.config.client_ipv6);
    // The sign is tested first, because a negative size cast to size_t would become huge and pass
    // the comparison. The extra byte is for the terminator: "fd00::5" has 7 characters and needs a
    // size of at least 8. A short buffer is refused rather than filled with a cut address.
    if (size < 0 || static_cast<size_t>(size) < v6.size() + 1) {
        VPN_LOG_ERROR_("dovev vpn get virtual ipv6, buffer size is insufficient\n");
        return VPN_ERR_BUFFER_SMALL;
    }
    copy_cut(buf, static_cast<size_t>(size), v6);
    return VPN_OK;
}

int dovev_vpn_get_server_ipv6(char* buf, int size) {
    if (buf == nullptr) {
        VPN_LOG_ERROR_("dovev vpn get server ipv6, param is invalid\n");
        return VPN_ERR_PARAMETER;
    }
    if (size > 0)
        inet_ntop(AF_INET6, &g_l3vpn_data.sess.server_addr6.sin6_addr, buf,
                  static_cast<socklen_t>(size));
    return VPN_OK;
}

int dovev_vpn_get_local_ip(uint32_t* ip, char* buf, int size) {
    if (ip == nullptr || buf == nullptr) {
        VPN_LOG_ERROR_("dovev vpn get local ip, param is invalid\n");
        return VPN_ERR_PARAMETER;
    }
    const vpn_session& s = g_l3vpn_data.sess;
    // A nonzero IPv4 server address marks the session as IPv4 and decides which socket address
    // type getsockname fills. One output carries the address and the other is blanked: IPv4 gives
    // *ip in network byte order and a zeroed buf, IPv6 gives *ip = 0 and the text in buf.
    if (s.server_addr.sin_addr.s_addr != 0) {
        struct sockaddr_in local;
        memset(&local, 0, sizeof local);
        socklen_t len = sizeof local;
        if (getsockname(s.sock, reinterpret_cast<struct sockaddr*>(&local), &len) != 0) {
            VPN_LOG_ERROR_("get sock addr failed, %d\n", errno);
            return VPN_ERR_GENERIC;
        }
        *ip = local.sin_addr.s_addr;
        if (size > 0) memset(buf, 0, static_cast<size_t>(size));
        return VPN_OK;
    }
    struct sockaddr_in6 local6;
    memset(&local6, 0, sizeof local6);
    socklen_t len = sizeof local6;
    if (getsockname(s.sock, reinterpret_cast<struct sockaddr*>(&local6), &len) != 0) {
        VPN_LOG_ERROR_("get sock addr6 failed\n");
        return VPN_ERR_GENERIC;
    }
    *ip = 0;
    if (size > 0) inet_ntop(AF_INET6, &local6.sin6_addr, buf, static_cast<socklen_t>(size));
    return VPN_OK;
}

int dovev_vpn_get_login_info(login_info* out) {
    if (out == nullptr) {
        VPN_LOG_ERROR_("dovev vpn get login info, param is invalid\n");
        return VPN_ERR_PARAMETER;
    }
    memset(out, 0, sizeof *out);
    memcpy(out, &auth_method, sizeof *out);
    return VPN_OK;
}

int dovev_vpn_get_current_sslproto(void) {
    // Read once into a local, so that the logged value and the returned one agree even if the
    // global changes in between.
    int proto = g_current_ssl_proto;
    VPN_LOG_INFO_("dovev_vpn_get_current_sslproto: %d\n", proto);
    return proto;
}

zt_info* dovev_vpn_set_zero_trust(int flag) {
    VPN_LOG_INFO_("dovev_vpn_set_zero_trust: zero trust enable is %d", flag);
    g_zt_info.flag = flag;
    // The caller gets the shared global record, not a copy: what it writes there is seen by every
    // user of g_zt_info, and it must not free the pointer.
    return &g_zt_info;
}

int dovev_vpn_get_tunnel_socket(int* out) {
    int status = dovev_vpn_get_status();
    // Tested before the socket is read, so *out stays untouched when no session is up. A null out
    // is allowed and turns the call into a plain running check. The descriptor is not duplicated,
    // so closing it would close the session's own socket.
    if (status == VPN_STATUS_IDLE || status == VPN_STATUS_DISCONNECTED) return VPN_ERR_NOT_RUNNING;
    if (out != nullptr) *out = g_l3vpn_data.sess.sock;
    return VPN_OK;
}

int dovev_vpn_is_udp_running(void) {
    // The acquire load makes the writes that preceded a matching release store of this flag
    // visible to the calling thread.
    return static_cast<int>(__atomic_load_n(&g_l3vpn_data.udp_running, __ATOMIC_ACQUIRE));
}

int Dovev_IsUSBSKFExist(void) { return 0; }

int xtun_is_win_sstp(void) { return 0; }

void dovev_send_keep_alive(int, int) {}

// The platform socket layer needs no start here.
void winsock_init(void) {}

}  // extern "C"
