// The send paths of the speed tunnel: the DTLS write, the scrambling, and
// the datagram with its 4-byte header.
#include <errno.h>
#include <string.h>
#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <new>

#include "platform/datagram_send.h"
#include "speed_tunnel_guard.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_log.h"
#include "vpn_speed_tunnel.h"

namespace {

// A DTLS write waits this long at most for room in the socket.
constexpr int kDtlsWriteWaitMs = 1000;
constexpr int kSliceMs = 100;
// A burst goes out in runs of at most this many datagrams.
constexpr size_t kBatchMax = 64;
// What a DTLS record adds to its payload: header, explicit IV, MAC, padding.
constexpr size_t kSealRoom = 128;

int dtls_write(udp_context* udp, const void* data, int len) {
    speed_tunnel_borrow borrow(udp);
    if (!borrow.ok() || borrow.dtls() == nullptr) return VPN_ERR_INTERRUPTED;
    tls_wait wait;
    wait.stop = &g_l3vpn_data.sess.manually_stop;
    wait.timeout_ms = kDtlsWriteWaitMs;
    size_t put = 0;
    tls_status st = tls_conn_write(borrow.dtls(), data, static_cast<size_t>(len), &put, wait);
    return st == tls_status::ok && put == static_cast<size_t>(len) ? 0 : VPN_ERR_SSL_WRITE;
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

namespace {

// The wire form of a plain payload: the payload itself, or the header and a
// copy of it in `out`. False (nothing to send) when it does not fit.
bool frame_plain(const udp_context* udp, const uint8_t* payload, size_t len, uint8_t* out,
                 const uint8_t** datagram, size_t* datagram_len) {
    if (udp->udp_coreid == 0) {
        *datagram = payload;
        *datagram_len = len;
        return true;
    }
    if (!build_udp_header(udp->udp_coreid, payload, len, out)) return false;
    memcpy(out + kUdpHeaderLen, payload, len);
    *datagram = out;
    *datagram_len = len + kUdpHeaderLen;
    return true;
}

// Whether a payload may be scrambled: the key covers 1,500 bytes, so a longer
// one would go out partly in clear.
bool scramble_in_place(udp_context* udp, uint8_t* data, int len) {
    if (len <= 0 || static_cast<size_t>(len) > kUdpKeyLen ||
        (udp->udp_coreid != 0 && static_cast<size_t>(len) < kUdpHeaderLen)) {
        VPN_LOG_ERROR_("udp send failed, a payload of %d bytes cannot be scrambled and sent\n", len);
        return false;
    }
    decrypt_udp_data_inplace(udp->udp_key, data, len);
    return true;
}

// Waits until the socket takes more (a burst filled it); false after a
// second, or when the session stops.
bool wait_writable(int fd) {
    for (int waited = 0; waited < kDtlsWriteWaitMs; waited += kSliceMs) {
        if (vpn_session_stopping(&g_l3vpn_data.sess)) return false;
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, kSliceMs) > 0) return true;
    }
    return false;
}

}  // namespace

extern "C" {

int udp_send_internal(udp_context* udp, const void* data, int len) {
    if (data == nullptr || len <= 0) return VPN_ERR_SOCKET_SEND;
    // Each call builds its datagram in a buffer of its own: the tun thread and
    // the session thread send at the same time.
    uint8_t framed[kUdpDatagramMax];
    const uint8_t* out = nullptr;
    size_t out_len = 0;
    if (!frame_plain(udp, static_cast<const uint8_t*>(data), static_cast<size_t>(len), framed, &out,
                     &out_len)) {
        VPN_LOG_ERROR_("udp send failed, a payload of %d bytes does not fit a speed tunnel datagram\n", len);
        return VPN_ERR_SOCKET_SEND;
    }
    speed_tunnel_borrow borrow(udp);
    if (!borrow.ok()) return VPN_ERR_INTERRUPTED;
    // The socket is connected to the gateway's address and port.
    if (send(borrow.sock(), out, out_len, MSG_NOSIGNAL) < 0) {
        int err = errno;
        VPN_LOG_ERROR_("udp send failed, error %d\n", err);
        return err == EINTR ? VPN_ERR_INTERRUPTED : VPN_ERR_SOCKET_SEND;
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
    if (!scramble_in_place(udp, static_cast<uint8_t*>(data), len)) return VPN_ERR_SOCKET_SEND;
    return udp_send_internal(udp, data, len);
}

int udp_send_data(udp_context* udp, void* data, int len) {
    if (udp->udp_encrypt == 0) return udp_send_not_encrypt(udp, data, len);
    return udp_send_encrypt(udp, data, len);
}

int udp_send_batch(udp_context* udp, uint8_t* const* data, const int* lens, int count, int* sent) {
    *sent = 0;
    speed_tunnel_borrow borrow(udp);
    if (!borrow.ok()) return VPN_ERR_INTERRUPTED;
    tls_conn* dtls = borrow.dtls();
    // The wire forms of the burst live here until they went out: one area per
    // sending thread (the tun thread), made on its first burst.
    using slot = uint8_t[kUdpDatagramMax + kSealRoom];
    static thread_local std::unique_ptr<slot[]> areas;
    if (!areas) areas.reset(new (std::nothrow) slot[kBatchMax]);
    if (!areas) return VPN_ERR_SOCKET_SEND;
    slot* area = areas.get();
    datagram_ref refs[kBatchMax];
    size_t queued = 0;
    // DTLS payloads wait here to be sealed together, under one hold of the
    // connection's lock (the select loop opens records under it).
    tls_msg unsealed[kBatchMax];
    auto flush = [&]() -> int {
        bool seal_failed = false;
        if (dtls != nullptr && queued != 0) {
            uint8_t* outs[kBatchMax];
            size_t lens[kBatchMax];
            for (size_t i = 0; i < queued; ++i) outs[i] = area[i];
            size_t sealed = tls_conn_seal_each(dtls, unsealed, queued, outs, sizeof area[0], lens);
            for (size_t i = 0; i < sealed; ++i) refs[i] = {area[i], lens[i]};
            // What was sealed before the one that failed still goes.
            seal_failed = sealed < queued;
            queued = sealed;
        }
        size_t done = 0;
        while (done < queued) {
            done += datagram_send_all(borrow.sock(), refs + done, queued - done);
            if (done == queued) break;
            int err = errno;
            if ((err == EAGAIN || err == EWOULDBLOCK) && wait_writable(borrow.sock())) continue;
            VPN_LOG_ERROR_("udp send failed, error %d\n", err);
            *sent += static_cast<int>(done);
            return err == EINTR       ? VPN_ERR_INTERRUPTED
                   : dtls != nullptr ? VPN_ERR_SSL_WRITE
                                     : VPN_ERR_SOCKET_SEND;
        }
        *sent += static_cast<int>(queued);
        queued = 0;
        return seal_failed ? VPN_ERR_SSL_WRITE : 0;
    };
    for (int i = 0; i < count; ++i) {
        uint8_t* payload = data[i];
        size_t len = lens[i] > 0 ? static_cast<size_t>(lens[i]) : 0;
        // What could not be framed ends the burst there; what came before goes.
        auto refuse = [&](int code) {
            int rc = flush();
            return rc != 0 ? rc : code;
        };
        if (len == 0) return refuse(VPN_ERR_SOCKET_SEND);
        if (dtls != nullptr && len > kUdpDatagramMax) {
            // A record longer than the room here is written as it comes.
            int rc = flush();
            if (rc == 0) rc = dtls_write(udp, payload, static_cast<int>(len));
            if (rc != 0) return rc;
            ++*sent;
            continue;
        }
        datagram_ref& r = refs[queued];
        if (dtls != nullptr) {
            unsealed[queued] = {payload, len};
        } else {
            if (udp->udp_encrypt != 0 && !scramble_in_place(udp, payload, static_cast<int>(len)))
                return refuse(VPN_ERR_SOCKET_SEND);
            if (!frame_plain(udp, payload, len, area[queued], &r.data, &r.len)) {
                VPN_LOG_ERROR_("udp send failed, a payload of %d bytes does not fit a speed tunnel datagram\n",
                               static_cast<int>(len));
                return refuse(VPN_ERR_SOCKET_SEND);
            }
        }
        if (++queued == kBatchMax) {
            int rc = flush();
            if (rc != 0) return rc;
        }
    }
    return flush();
}

}  // extern "C"
