// The status and the session's identifiers and gateway, read by the
// application while the session runs.
#include <string.h>

#include "dovev_vpn.h"
#include "session_control.h"
#include "vpn_conn.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_l4vpn.h"
#include "vpn_log.h"
#include "vpn_session_engine.h"

namespace {

constexpr size_t kClientIdLen = 36;
constexpr uint32_t kClientSubnetBit = 0x2;

uint32_t current_status() {
    // Read without the engine's lock; the acquire pairs with the release store by which a start
    // publishes the connecting status.
    return __atomic_load_n(&g_l3vpn_data.sess.status, __ATOMIC_ACQUIRE);
}

bool connected(uint32_t status) {
    return status == VPN_STATUS_CONNECTED || status == VPN_STATUS_BOTH_CONNECTED;
}

// Guard for getters whose value counts only while connected: true means the caller must refuse,
// and the reason has been logged.
bool not_connected_logged() {
    uint32_t status = current_status();
    if (connected(status)) return false;
    VPN_LOG_INFO_("l3vpn is not connected, status: %d", static_cast<int>(status));
    return true;
}

}  // namespace

extern "C" {

int dovev_vpn_get_status(void) {
    uint32_t status = current_status();
    if (session_thread_handle(&g_l3vpn_data.sess) != 0) return static_cast<int>(status);
    // Without a thread nothing is connecting or disconnecting any more.
    switch (status) {
        case VPN_STATUS_CONNECTED:
        case VPN_STATUS_RECONNECTING:
        case VPN_STATUS_VX_CONNECTED:
        case VPN_STATUS_BOTH_CONNECTED:
        case VPN_STATUS_DISCONNECTED:
            return static_cast<int>(status);
        // A status left at VPN_STATUS_CONNECTING when the thread handle is already zero, for
        // example, reads as idle.
        default:
            return VPN_STATUS_IDLE;
    }
}

// Stays 1 after the thread handle is cleared, until the thread has cleared the context, so it can
// differ from what the status getter suggests.
int vpn_session_active(void) {
    mtx_guard hold(session_control::lock());
    return session_control::active() ? 1 : 0;
}

int dovev_vpn_get_clientid(char* buf, int size) {
    // 37 bytes are needed, 36 for the id and one for the terminator. A smaller buffer is left
    // untouched. No connection is required, and an id not yet set gives an empty string.
    if (buf == nullptr || size < static_cast<int>(kClientIdLen + 1)) {
        VPN_LOG_ERROR_("dovev_vpn_get_clientid: buffer size is insufficient, truncate");
        return VPN_ERR_BUFFER_SMALL;
    }
    memcpy(buf, g_l3vpn_data.sess.clientid, kClientIdLen);
    buf[kClientIdLen] = '\0';
    return VPN_OK;
}

int dovev_vpn_get_sessionid(char* buf, int size) {
    if (not_connected_logged()) return VPN_ERR_NOT_RUNNING;
    const char* id = g_l3vpn_data.sess.session_id;
    size_t len = strnlen(id, sizeof g_l3vpn_data.sess.session_id);
    // The terminator must fit too: a 15-character id needs a size of at least 16. The connection
    // is checked first, so a null buffer without a session answers VPN_ERR_NOT_RUNNING.
    if (buf == nullptr || size <= 0 || static_cast<size_t>(size) <= len) {
        VPN_LOG_ERROR_("dovev_vpn_get_sessionid: buffer size is insufficient, truncate");
        return VPN_ERR_BUFFER_SMALL;
    }
    memcpy(buf, id, len);
    buf[len] = '\0';
    return VPN_OK;
}

int dovev_vpn_get_server_type(uint32_t* out) {
    if (not_connected_logged()) return VPN_ERR_NOT_RUNNING;
    // A null out is accepted, and the result then just tells whether the session is connected.
    if (out != nullptr) *out = g_l3vpn_data.sess.server_type;
    return VPN_OK;
}

int dovev_vpn_get_server_ip(uint32_t* out) {
    // The address is in network byte order, and no connection is required: a cleared record gives
    // 0.
    if (out != nullptr) *out = g_l3vpn_data.sess.server_addr.sin_addr.s_addr;
    return VPN_OK;
}

int dovev_vpn_get_server_port(uint16_t* out) {
    // The record holds the port in 32 bits, as the start was given it; the low 16 are reported.
    if (out != nullptr) *out = static_cast<uint16_t>(g_l3vpn_data.sess.port & 0xFFFF);
    return VPN_OK;
}

int dovev_vpn_get_server_host(char* buf, int size) {
    if (buf == nullptr || size <= 0) return VPN_OK;
    const char* host = g_l3vpn_data.sess.host;
    size_t n = strnlen(host, sizeof g_l3vpn_data.sess.host);
    // Cut to fit, unlike the session id: with size 5, "gateway" becomes "gate" plus the
    // terminator. The result is VPN_OK even then, so a caller cannot tell a cut host by the code.
    if (n > static_cast<size_t>(size) - 1) n = static_cast<size_t>(size) - 1;
    memcpy(buf, host, n);
    buf[n] = '\0';
    return VPN_OK;
}

int dovev_vpn_is_clientsubnet_enable(void) {
    // The result is the bit itself, not 1: flags 0x6 give 2 and 0x5 give 0, so callers must test
    // for non-zero.
    return static_cast<int>(g_l3vpn_data.config.resource_group_flag & kClientSubnetBit);
}

int dovev_vpn_enter_background(void) {
    VPN_LOG_DEBUG_("dovev vpn enter background");
    l4vpn_enter_background();
    return VPN_OK;
}

int dovev_vpn_enter_foreground(void) {
    VPN_LOG_DEBUG_("dovev vpn enter foreground");
    l4vpn_enter_foreground();
    return VPN_OK;
}

int dovev_vpn_getHostConnTime(const char* host, int port, char* ip_out) {
    return get_host_conntime(host, port, ip_out);
}

int dovev_vpn_getHostConnTime2(const char* host, int port, char* ip1, int* time2, char* ip2,
                               int* time3, char* ip3) {
    return get_host_conntime2(host, port, ip1, time2, ip2, time3, ip3);
}

}  // extern "C"
