// Gateway to local side: the TLS stream and the speed-tunnel datagrams cut
// into IP packets by their own headers, control packets taken out, data
// packets handed to the device or the in-process stack in place.
#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include "dovev_vpn.h"
#include "tls_conn.h"
#include "tunnel_run_internal.h"
#include "vpn_errors.h"
#include "vpn_events.h"
#include "vpn_stack_glue.h"
#include "vpn_log.h"
#include "vpn_speed_tunnel.h"
#include "vpn_tunnel_data.h"
#include "vpn_udp_tunnel.h"
#include "vpn_xtun.h"
#include "platform/tun_offload.h"

namespace {

// Receive buffers of the TLS stream and of the speed tunnel, kept across
// calls so a packet may span reads: one tunnel per process.
constexpr size_t kReceiveBuffer = 65536;
uint8_t g_ssl_buf[kReceiveBuffer];
size_t g_ssl_fill = 0;
uint8_t g_udp_buf[kReceiveBuffer];
size_t g_udp_fill = 0;
constexpr size_t kKeyLen = 1500;
// Reads of one wake-up before the loop looks at its timers again.
constexpr int kReadsPerWake = 32;

constexpr size_t kIpv4HeaderMin = 20;
constexpr size_t kIpv6Header = 40;

// The packets of one wake-up bound for a framed device, joined into frames:
// the select loop's alone, like the receive buffers.
tun_coalescer g_to_device;

bool write_device_frame(l3vpn_data* data) {
    size_t len = 0;
    const uint8_t* frame = g_to_device.finish(&len);
    int n = xtun_write_frame(data->tun_fd, frame, static_cast<int>(len));
    g_to_device.clear();
    if (n <= 0) {
        VPN_LOG_ERROR_("write tun dev failed, error %d, len %d", errno, static_cast<int>(len - kVnetHdrLen));
        return false;
    }
    return true;
}

// What the walks of one wake-up left for a framed device goes out; 1 when
// the device refused it, as a refused packet ends the walk.
int flush_device(l3vpn_data* data, int rc) {
    if (g_to_device.empty()) return rc;
    if (!write_device_frame(data) && rc == 0) return 1;
    return rc;
}

}  // namespace

ip_frame ip_packet_length(const uint8_t* p, size_t avail, size_t* len) {
    if (avail < kIpv4HeaderMin) return ip_frame::need_more;
    size_t n;
    if ((p[0] >> 4) == 6) {
        n = (static_cast<size_t>(p[4]) << 8 | p[5]) + kIpv6Header;
        if (n > kReceiveBuffer) return ip_frame::bad;
    } else {
        n = static_cast<size_t>(p[2]) << 8 | p[3];
        // A length under the header would make the walk stand still or run back.
        if (n < kIpv4HeaderMin) return ip_frame::bad;
    }
    *len = n;
    return n <= avail ? ip_frame::complete : ip_frame::need_more;
}

int walk_tunnel_packets(l3vpn_data* data, uint8_t* buf, size_t* fill, int from_speed_tunnel,
                        const packet_sink& sink) {
    size_t at = 0;
    // The speed tunnel goes on after a refused packet: keep what follows it.
    auto keep_after = [&](size_t end) {
        memmove(buf, buf + end, *fill - end);
        *fill -= end;
    };
    for (;;) {
        if (at == *fill) {
            *fill = 0;
            return 0;
        }
        size_t len = 0;
        ip_frame f = ip_packet_length(buf + at, *fill - at, &len);
        if (f == ip_frame::need_more) {
            if (at == 0) {
                if (*fill < 20)
                    VPN_LOG_DEBUG_("recv bytes (%d) < ipheader size", static_cast<int>(*fill));
                else
                    VPN_LOG_DEBUG_((buf[0] >> 4) == 6 ? "recv bytes (%d) < ip6 packet size(%d)"
                                                      : "recv bytes (%d) < ip packet size(%d)",
                                   static_cast<int>(*fill), static_cast<int>(len));
            } else {
                keep_after(at);
            }
            return 0;
        }
        if (f == ip_frame::bad) {
            VPN_LOG_ERROR_("%s tunnel: invalid ip packet length, version %d, stop the tunnel",
                           from_speed_tunnel ? "udp" : "ssl", buf[at] >> 4);
            *fill = 0;
            return VPN_ERR_SSL_READ;
        }
        uint8_t* pkt = buf + at;
        if (is_control_packet(pkt)) {
            int rc = sink.control(data, pkt, from_speed_tunnel);
            if (rc != 0) {
                if (from_speed_tunnel) keep_after(at + len);
                return rc;
            }
        } else if (sink.data(data, pkt, static_cast<int>(len)) < 0) {
            if (from_speed_tunnel)
                keep_after(at + len);
            else
                *fill = 0;
            return 1;
        }
        at += len;
    }
}

int take_speed_tunnel_datagram(l3vpn_data* data, uint8_t* buf, size_t* fill, size_t len,
                               const packet_sink& sink) {
    uint8_t* datagram = buf + *fill;
    if (!data->udp.dtls && data->udp.udp_encrypt) {
        // Bytes past the key would be taken as they came, scrambled.
        if (len > kKeyLen) {
            VPN_LOG_WARNING_("handel udp tunnel: a datagram of %d bytes is longer than the speed tunnel key, dropped",
                             static_cast<int>(len));
            return 0;
        }
        decrypt_udp_data_inplace(data->udp.udp_key, datagram, static_cast<int>(len));
    }
    *fill += len;
    return walk_tunnel_packets(data, buf, fill, 1, sink);
}

const packet_sink kTunnelSink = {write_to_vnic, handle_ykl_packets};

namespace {

int ssl_receive_reads(l3vpn_data* data, int first, bool* received) {
    *received = false;
    if (first) g_ssl_fill = 0;
    auto* conn = static_cast<tls_conn*>(data->sess.ssl);
    if (conn == nullptr) return VPN_ERR_SSL_READ;
    tls_wait wait;
    wait.stop = &data->sess.manually_stop;
    wait.timeout_ms = 0;
    for (int i = 0; i < kReadsPerWake; ++i) {
        size_t got = 0;
        tls_error err;
        tls_status st = tls_conn_read(conn, g_ssl_buf + g_ssl_fill, kReceiveBuffer - g_ssl_fill,
                                      &got, wait, &err);
        if (vpn_session_stopping(&data->sess) || st == tls_status::stopped) {
            tunnel_end(data, VPN_ERR_INTERRUPTED);
            return VPN_ERR_INTERRUPTED;
        }
        if (st == tls_status::timed_out) return 0;
        if (st != tls_status::ok) {
            VPN_LOG_ERROR_("handle ssl tunnel, SSL read failed, error %d, SSL error %d.",
                           err.sys_errno, err.lib_kind);
            g_ssl_fill = 0;
            return VPN_ERR_SSL_READ;
        }
        *received = true;
        __atomic_store_n(&g_reconnectManually, 0, __ATOMIC_RELAXED);
        stat_recv_add(got);
        g_ssl_fill += got;
        int rc = walk_tunnel_packets(data, g_ssl_buf, &g_ssl_fill, 0);
        if (rc != 0) return rc;
    }
    return 0;
}

}  // namespace

// The TLS receive of one wake-up: reads what TLS and the socket hold, up to
// a few records, walking after each. A framed device gets the packets of all
// the reads joined: a read gives one record, a few packets only.
// `*received` tells whether any byte came.
int ssl_receive(l3vpn_data* data, int first, bool* received) {
    return flush_device(data, ssl_receive_reads(data, first, received));
}

int write_to_vnic(l3vpn_data* data, const void* packet, int len) {
    if (data->sess.flags & VPN_FLAG_UTUN) {
        if (xtun_framed(data->tun_fd) && len > 0 && static_cast<size_t>(len) <= kMaxTunPacket) {
            // Joined with the packets after it; the walk's caller writes the frame.
            const auto* pkt = static_cast<const uint8_t*>(packet);
            if (!g_to_device.add(pkt, static_cast<size_t>(len))) {
                if (!write_device_frame(data)) return -1;
                g_to_device.add(pkt, static_cast<size_t>(len));
            }
            return len;
        }
        int n = xtun_write(data->tun_fd, packet, len);
        if (n <= 0) {
            VPN_LOG_ERROR_("write tun dev failed, error %d, len %d", errno, len);
            return -1;
        }
        return len;
    }
    if (write_to_lwip(packet, len) != 0) {
        VPN_LOG_ERROR_("failed to write data to tcp/ip stack!");
        return -1;
    }
    return len;
}

extern "C" {

int handle_ssl_tunnel(l3vpn_data* data, int first) {
    bool received = false;
    return ssl_receive(data, first, &received);
}

int handle_udp_tunnel(l3vpn_data* data, int first) {
    if (first) {
        VPN_LOG_INFO_("handel udp tunnel, first call, offset %d", static_cast<int>(g_udp_fill));
        g_udp_fill = 0;
    }
    // What the socket and DTLS hold now, a few datagrams at most.
    for (int i = 0; i < kReadsPerWake; ++i) {
        int n = udp_recv_data(&data->udp, g_udp_buf + g_udp_fill,
                              static_cast<int>(kReceiveBuffer - g_udp_fill));
        if (n == 0) return flush_device(data, 0);
        if (n < 0) {
            VPN_LOG_ERROR_("handel udp tunnel, read failed, error %d", errno);
            flush_device(data, 0);
            udp_destroy(data);
            switch_tunnel(data);
            return n;
        }
        stat_recv_add(static_cast<size_t>(n));
        int rc = take_speed_tunnel_datagram(data, g_udp_buf, &g_udp_fill, static_cast<size_t>(n));
        if (rc != 0) return flush_device(data, rc);
    }
    return flush_device(data, 0);
}

}  // extern "C"
