// The public getters of the traffic counters, the tunnel sockets, the access
// token, the session cookie and the gateway's return value.
#include <string.h>

#include "dovev_vpn.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_log.h"
#include "vpn_mask.h"
#include "vpn_udp_tunnel.h"

namespace {

// Copies the running session's counters, sockets and texts out to the application and changes none
// of them. Each counter is loaded atomically but with relaxed order, so a single value is whole
// while several read together may come from slightly different moments. The number getters skip
// null pointers, so a caller can ask for just some values. The cookie and the return value go
// through copy_whole, which refuses a short buffer, whereas the access token is cut to fit.
uint64_t counter(const uint64_t& value) { return __atomic_load_n(&value, __ATOMIC_RELAXED); }

// A copy with its terminator or nothing: a small buffer gives 23 untouched.
int copy_whole(const char* text, size_t width, char* dst, int len, const char* too_small_log) {
    size_t n = strnlen(text, width);
    // The sign is tested before the cast, because a negative len would turn into a huge size and
    // pass. A 10-character text needs len 11; with 10 it is refused.
    if (dst == nullptr || len < 0 || static_cast<size_t>(len) < n + 1) {
        VPN_LOG_ERROR_("%s", too_small_log);
        return VPN_ERR_BUFFER_SMALL;
    }
    memcpy(dst, text, n);
    dst[n] = '\0';
    return VPN_OK;
}

}  // namespace

extern "C" {

int dovev_vpn_get_stats(uint64_t* sent, uint64_t* received) {
    const vpn_session& s = g_l3vpn_data.sess;
    if (sent != nullptr) *sent = counter(s.stat_bytes_sent);
    if (received != nullptr) *received = counter(s.stat_bytes_recv);
    return 0;
}

int dovev_vpn_get_pkg_num(uint64_t* sent_large, uint64_t* sent_middle, uint64_t* sent_small,
                          uint64_t* recv_large, uint64_t* recv_middle, uint64_t* recv_small) {
    const vpn_session& s = g_l3vpn_data.sess;
    uint64_t* outs[6] = {sent_large, sent_middle, sent_small, recv_large, recv_middle, recv_small};
    // Pairs with outs by position, so both arrays must keep the same order: index 0 is large, 1
    // middle, 2 small, sent before received.
    const uint64_t* ins[6] = {&s.stat_send_pkgs[0], &s.stat_send_pkgs[1], &s.stat_send_pkgs[2],
                              &s.stat_recv_pkgs[0], &s.stat_recv_pkgs[1], &s.stat_recv_pkgs[2]};
    for (int i = 0; i < 6; ++i)
        if (outs[i] != nullptr) *outs[i] = counter(*ins[i]);
    return 0;
}

int dovev_vpn_get_sockets_protect(int* tls_sock, int* udp_sock) {
    if (tls_sock != nullptr) *tls_sock = vpn_session_sock(&g_l3vpn_data.sess);
    if (udp_sock != nullptr) *udp_sock = udp_tunnel_sock(&g_l3vpn_data);
    return 0;
}

int dovev_vpn_get_acstoken(char* dst, int len) {
    if (dst == nullptr) {
        VPN_LOG_INFO_("dovev_vpn_get_acstoken: the buffer is null");
        return 1;
    }
    if (len <= 0) return 0;
    memset(dst, 0, static_cast<size_t>(len));
    size_t n = strnlen(g_acs_token, sizeof g_acs_token);
    // Leaves room for the zero that memset put in the last byte: a 20-character token with len 8
    // gives 7 characters and still returns 0.
    if (n >= static_cast<size_t>(len)) n = static_cast<size_t>(len) - 1;
    memcpy(dst, g_acs_token, n);
    return 0;
}

int dovev_vpn_get_cookies(char* dst, int len) {
    uint32_t status = __atomic_load_n(&g_l3vpn_data.sess.status, __ATOMIC_ACQUIRE);
    // The cookie stays readable while the session reconnects; any other status outside these three
    // returns before the buffer is looked at.
    if (status != VPN_STATUS_CONNECTED && status != VPN_STATUS_RECONNECTING &&
        status != VPN_STATUS_BOTH_CONNECTED) {
        VPN_LOG_INFO_("l3vpn is not connected, status: %d", static_cast<int>(status));
        return VPN_ERR_NOT_RUNNING;
    }
    return copy_whole(g_l3vpn_data.sess.cookie, sizeof g_l3vpn_data.sess.cookie, dst, len,
                      "dovev_vpn_get_cookies: buffer size is insufficient, truncate");
}

// Unlike the cookie getter, this one does not look at the session's status.
int dovev_vpn_get_return_value(char* dst, int len) {
    const char* value = g_l3vpn_data.sess.return_value;
    // The return value carries the gateway's session text: its length only.
    VPN_LOG_INFO_("dovev_vpn_get_return_value:%s",
                  mask_secret(std::string_view(value, strnlen(value, sizeof g_l3vpn_data.sess.return_value))).text);
    return copy_whole(value, sizeof g_l3vpn_data.sess.return_value, dst, len,
                      "dovev_vpn_get_return_value: buffer size is insufficient, truncate");
}

}  // extern "C"
