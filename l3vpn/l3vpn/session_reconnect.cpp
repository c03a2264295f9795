// The session's valid string, the reconnect step choice and the manual
// reconnect calls.
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>

#include "dovev_vpn.h"
#include "session_control.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_local_queries.h"
#include "vpn_log.h"
#include "vpn_session_engine.h"
#include "vpn_udp_tunnel.h"

namespace {

// Only so much of one piece of the valid string is looked at.
constexpr size_t kPieceMax = 511;
constexpr size_t kKeyLen = 10;  // "validcode=" and "CustomDNS=" alike
constexpr int kAddressSlots = 5;

}  // namespace

extern "C" {

// Splits the valid string into pieces and keeps the last value of a repeated key.
// "validcode=abc@#L4Connected=1@#CustomDNS=x" leaves "abc" in valid_string and "x" in custom_dns
// and sets *l4_connected to 1.
void parse_valid_string(vpn_session* sess, int* l4_connected) {
    // Works on a copy, since the field itself is overwritten below; strnlen keeps the read inside
    // a field without a terminator.
    std::string text(sess->valid_string, strnlen(sess->valid_string, sizeof sess->valid_string));
    std::string code, dns;
    bool has_code = false;
    size_t pos = 0;
    // The separator is "@#", but either character alone splits too.
    while (pos <= text.size()) {
        // "a@#b" yields "a", an empty piece and "b"; the empty piece matches no key.
        size_t end = text.find_first_of("@#", pos);
        if (end == std::string::npos) end = text.size();
        std::string piece = text.substr(pos, std::min(end - pos, kPieceMax));
        if (piece.find("validcode=") != std::string::npos) {
            code = piece.size() > kKeyLen ? piece.substr(kKeyLen) : "";
            has_code = true;
        }
        if (piece == "brisQuelweb=1") g_iconnectweb = 1;
        if (piece.find("L4Connected=1") != std::string::npos && l4_connected != nullptr)
            *l4_connected = 1;
        if (piece.find("CustomDNS=") != std::string::npos)
            dns = piece.size() > kKeyLen ? piece.substr(kKeyLen) : "";
        // After the last piece end equals the text's size, so pos passes it and the loop ends.
        pos = end + 1;
    }
    // Without a validcode the valid string stays as it was.
    if (has_code) {
        memset(sess->valid_string, 0, sizeof sess->valid_string);
        memcpy(sess->valid_string, code.data(), std::min(code.size(), sizeof sess->valid_string - 1));
    }
    // Cleared even when no CustomDNS piece was found, so a value set earlier does not survive the
    // parse.
    memset(sess->custom_dns, 0, sizeof sess->custom_dns);
    memcpy(sess->custom_dns, dns.data(), std::min(dns.size(), sizeof sess->custom_dns - 1));
}

// Step 2 is final here: once set, later calls leave it. Otherwise option 0x1 forces step 1, and
// option 0x2 gives step 1 while the local addresses still match the snapshot.
void update_reconn_step(vpn_session* sess, uint32_t snapshot[5]) {
    if (sess->reconn_step == 2) return;
    if (sess->reconn_options & 0x1) {
        sess->reconn_step = 1;
        return;
    }
    if (sess->reconn_options & 0x2) {
        uint32_t now[kAddressSlots] = {0};
        get_local_address(now, kAddressSlots);
        // Compared in both directions, so the answer does not depend on which list is passed
        // first.
        if (is_ip_addrs_equal(now, kAddressSlots, snapshot, kAddressSlots) &&
            is_ip_addrs_equal(snapshot, kAddressSlots, now, kAddressSlots)) {
            sess->reconn_step = 1;
            return;
        }
    }
    sess->reconn_step = 2;
}

// Does not wait for a new connection: it cuts the running ones, leaves reconn_now set and returns.
int dovev_vpn_reconnect(void) {
    VPN_LOG_INFO_("dovev_vpn_reconnect: reconnect manually");
    __atomic_store_n(&g_reconnectManually, 1, __ATOMIC_RELAXED);
    // Held to the end, so the session cannot be torn down between the status check and the
    // shutdowns.
    mtx_guard hold(session_control::lock());
    l3vpn_data& d = g_l3vpn_data;
    uint32_t status = __atomic_load_n(&d.sess.status, __ATOMIC_ACQUIRE);
    if (status != VPN_STATUS_CONNECTED && status != VPN_STATUS_BOTH_CONNECTED) {
        VPN_LOG_INFO_("dovev_vpn_reconnect: vpn is not connected, status: %d",
                      static_cast<int>(status));
        return VPN_ERR_NOT_RUNNING;
    }
    if (__atomic_load_n(&d.udp_running, __ATOMIC_ACQUIRE) != 0) udp_tunnel_shutdown(&d, 0);
    // Shut down but not closed, so the descriptor number stays with its owner. Finding no open
    // socket is no error; reconn_now is set all the same.
    shutdown_record_sock(&d.sess, [](int) {});
    d.sess.reconn_now = 1;
    return VPN_OK;
}

int dovev_vpn_reconnect_with_dns(const char* dns) {
    if (dns != nullptr) {
        // Released at the end of this block, because dovev_vpn_reconnect() takes the lock itself.
        mtx_guard hold(session_control::lock());
        vpn_session& s = g_l3vpn_data.sess;
        // Zeroing first and copying at most one byte less than the field keeps the text
        // terminated. It is stored even if the reconnect is then refused.
        memset(s.custom_dns, 0, sizeof s.custom_dns);
        memcpy(s.custom_dns, dns, strnlen(dns, sizeof s.custom_dns - 1));
    }
    VPN_LOG_INFO_("dovev_vpn_reconnect_with_dns: reconnect manually, new dns=[%s].",
                  dns != nullptr ? dns : "");
    return dovev_vpn_reconnect();
}

}  // extern "C"
