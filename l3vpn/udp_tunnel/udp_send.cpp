// The send paths of the speed tunnel: the DTLS write, the scrambling, and
// the datagram with its 4-byte header.
#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include "speed_tunnel_guard.h"
#include "vpn_globals.h"
#include "vpn_log.h"
#include "vpn_speed_tunnel.h"
#include "vpn_tunnel_data.h"

namespace {

constexpr size_t kKeyLen = 1500;
// A DTLS write waits this long at most for room in the socket.
constexpr int kDtlsWriteWaitMs = 1000;
constexpr int kErrDtlsWrite = 3;
constexpr int kErrSend = 15;
constexpr int kErrInterrupted = 41;

int dtls_write(udp_context* udp, const void* data, int len) {
    speed_tunnel_borrow borrow(udp);
    if (!borrow.ok() || borrow.dtls() == nullptr) return kErrInterrupted;
    tls_wait wait;
    wait.stop = &g_l3vpn_data.sess.manually_stop;
    wait.timeout_ms = kDtlsWriteWaitMs;
    size_t put = 0;
    tls_status st = tls_conn_write(borrow.dtls(), data, static_cast<size_t>(len), &put, wait);
    return st == tls_status::ok && put == static_cast<size_t>(len) ? 0 : kErrDtlsWrite;
}

}  // namespace

bool build_udp_header(uint8_t core_id, const uint8_t* payload, size_t len, uint8_t out[4]) {
    // Byte 2 reads payload bytes 0 and 3.
    if (len < kUdpHeaderLen || len > kUdpHeaderPayloadMax) return false;
    // Payload, this header and the 8-byte UDP header, in units of 8.
    out[0] = core_id;
    out[1] = static_cast<uint8_t>((len + kUdpHeaderLen + 8) / 8);
    out[2] = payload[0] ^ payload[3];
    out[3] = out[1] ^ out[2];
    return true;
}

extern "C" {

int udp_send_internal(udp_context* udp, const void* data, int len) {
    if (data == nullptr || len <= 0) return kErrSend;
    const auto* payload = static_cast<const uint8_t*>(data);
    // Each call builds its datagram in a buffer of its own: the tun thread and
    // the session thread send at the same time.
    uint8_t datagram[kUdpDatagramMax];
    const uint8_t* out = payload;
    size_t out_len = static_cast<size_t>(len);
    if (udp->udp_coreid != 0) {
        if (!build_udp_header(udp->udp_coreid, payload, out_len, datagram)) {
            VPN_LOG_ERROR_("udp send failed, a payload of %d bytes does not fit a speed tunnel datagram\n", len);
            return kErrSend;
        }
        memcpy(datagram + kUdpHeaderLen, payload, out_len);
        out = datagram;
        out_len += kUdpHeaderLen;
    }
    speed_tunnel_borrow borrow(udp);
    if (!borrow.ok()) return kErrInterrupted;
    // The socket is connected to the gateway's address and port.
    if (send(borrow.sock(), out, out_len, MSG_NOSIGNAL) < 0) {
        int err = errno;
        VPN_LOG_ERROR_("udp send failed, error %d\n", err);
        return err == EINTR ? kErrInterrupted : kErrSend;
    }
    return 0;
}

int udp_send_not_encrypt(udp_context* udp, void* data, int len) {
    VPN_LOG_DEBUG_("speed tunnel write plain data %d bytes\n", len);
    return udp_send_internal(udp, data, len);
}

int udp_send_encrypt(udp_context* udp, void* data, int len) {
    if (udp->dtls) return dtls_write(udp, data, len);
    VPN_LOG_DEBUG_("speed tunnel write encrypted data %d bytes\n", len);
    // The key covers 1,500 bytes: a longer payload would go out partly in clear.
    if (len <= 0 || static_cast<size_t>(len) > kKeyLen ||
        (udp->udp_coreid != 0 && static_cast<size_t>(len) < kUdpHeaderLen)) {
        VPN_LOG_ERROR_("udp send failed, a payload of %d bytes cannot be scrambled and sent\n", len);
        return kErrSend;
    }
    decrypt_udp_data_inplace(udp->udp_key, static_cast<uint8_t*>(data), len);
    return udp_send_internal(udp, data, len);
}

int udp_send_data(udp_context* udp, void* data, int len) {
    if (udp->udp_encrypt == 0) return udp_send_not_encrypt(udp, data, len);
    return udp_send_encrypt(udp, data, len);
}

}  // extern "C"
