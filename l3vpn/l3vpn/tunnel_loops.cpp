// The two loops of a running tunnel: the select loop on the session thread
// (reads from the gateway, keepalives and silence) and the tun thread (reads
// the device or the stack's queue). Both wait with poll and look at the stop
// flag and the session's error at least once a second; either one ending
// wakes the other.
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include "osal.h"
#include "platform/clock.h"
#include "platform/tun_device.h"
#include "tls_conn.h"
#include "tunnel_run_internal.h"
#include "vpn_errors.h"
#include "vpn_events.h"
#include "vpn_log.h"
#include "vpn_speed_tunnel.h"
#include "vpn_tunnel_data.h"
#include "vpn_udp_tunnel.h"
#include "vpn_util.h"

extern "C" {
int g_keepalive_tcp_send_times = 0;
int g_keepalive_udp_send_times = 0;
}

int ssl_receive(l3vpn_data* data, int first, bool* received);

namespace {

constexpr int kPassMs = 1000;
constexpr int kKeepaliveAttempts = 3;
constexpr int kWgMarker = 2;
constexpr int kTunKeepaliveLimit = 4;

int counter_load(const int* c) { return __atomic_load_n(c, __ATOMIC_RELAXED); }
void counter_store(int* c, int v) { __atomic_store_n(c, v, __ATOMIC_RELAXED); }
void counter_add(int* c) { __atomic_fetch_add(c, 1, __ATOMIC_RELAXED); }

int wg_state() { return __atomic_load_n(&g_wg_running, __ATOMIC_RELAXED); }

bool tunnel_up(const l3vpn_data* data) {
    uint32_t s = __atomic_load_n(&data->sess.status, __ATOMIC_ACQUIRE);
    return s == VPN_STATUS_CONNECTED || s == VPN_STATUS_BOTH_CONNECTED;
}

// The timers of the select loop, as wireguard-go names them: what expired.
struct select_timers {
    int keepalive_s;
    int64_t last_tcp_recv_ms;
    int64_t last_tcp_keepalive_ms;
    int64_t last_udp_recv_ms;
    int64_t last_udp_keepalive_ms;
};

// A notice to the application after a keepalive, when its adapter check is
// on; a refusal means its device is gone.
bool adapter_gone(l3vpn_data* data) {
    if (GetCheckAdapterStatusFromReg() != 1) return false;
    int out_len = 0;
    if (vpncallback(&data->sess, VPN_CB_TUNNEL_PROBE_48, 0, &data->config, sizeof data->config,
                    nullptr, &out_len) == 0)
        return false;
    VPN_LOG_WARNING_("It seems the vnic-gm tunnel disconnect, we have to reconnect");
    return true;
}

// WireGuard's state, on a quiet pass while it carries the traffic. True when
// the run must end.
bool wireguard_expired(l3vpn_data* data) {
    int status = GetWGStatus();
    if (status >= 11 && status <= 14) {
        VPN_LOG_WARNING_("It seems the wg status is SWG_STATUS_RECONNECTING, we have to reconnect VPN");
        data->ipsec_enable = 0;
        __atomic_store_n(&g_wg_running, 2, __ATOMIC_RELAXED);
        tunnel_end(data, VPN_ERR_WIREGUARD_UNAVAILABLE);
        return true;
    }
    int out_len = 0;
    if (vpncallback(&data->sess, VPN_CB_TUNNEL_PROBE_45, 0, nullptr, 0, nullptr, &out_len) != 0) {
        VPN_LOG_WARNING_("It seems the wg process is not exist, we have to reconnect");
        __atomic_store_n(&g_wg_running, 2, __ATOMIC_RELAXED);
        tunnel_end(data, VPN_ERR_WIREGUARD_UNAVAILABLE);
        return true;
    }
    return false;
}

bool udp_silence_expired(l3vpn_data* data, select_timers& t, int64_t now) {
    int64_t silence_s = (now - t.last_udp_recv_ms) / 1000;
    if (silence_s < t.keepalive_s) return false;
    if (now - t.last_udp_keepalive_ms >= t.keepalive_s * 1000LL) {
        VPN_LOG_INFO_("select_loop: UDP tunnel %d seconds no response from XQ, send UDP keepalive(send times:%d).",
                      static_cast<int>(silence_s), counter_load(&g_keepalive_udp_send_times));
        send_udp_tunnel_keep_alive(data, 0);
        counter_add(&g_keepalive_udp_send_times);
        t.last_udp_keepalive_ms = now;
        int out_len = 0;
        vpncallback(&data->sess, VPN_CB_TUNNEL_PROBE_57, 0, nullptr, 0, nullptr, &out_len);
        if (adapter_gone(data)) {
            tunnel_end(data, VPN_ERR_NO_RESPONSE);
            return true;
        }
    }
    if (silence_s >= kKeepaliveAttempts * t.keepalive_s) {
        VPN_LOG_WARNING_("select_loop: UDP tunnel %d seconds no response from XQ, will reconnect VPN",
                         static_cast<int>(silence_s));
        data->sess.udp_tunnel_failed = 1;
        tunnel_end(data, VPN_ERR_SPEED_TUNNEL_SILENT);
        return true;
    }
    return false;
}

bool tcp_silence_expired(l3vpn_data* data, select_timers& t, int64_t now) {
    int64_t silence_s = (now - t.last_tcp_recv_ms) / 1000;
    if (silence_s < t.keepalive_s) return false;
    // The limit before the keepalive that falls due with it: no answer to it
    // could come before this check, and its write may wait on a dead link.
    if (silence_s >= kKeepaliveAttempts * t.keepalive_s) {
        VPN_LOG_WARNING_("select_loop: TCP tunnel %d seconds no response from XQ, will reconnect VPN",
                         static_cast<int>(silence_s));
        tunnel_end(data, VPN_ERR_NO_RESPONSE);
        return true;
    }
    if (now - t.last_tcp_keepalive_ms >= t.keepalive_s * 1000LL) {
        VPN_LOG_INFO_("select_loop: TCP tunnel %d seconds no response from XQ, send TCP keepalive(send times:%d).",
                      static_cast<int>(silence_s), counter_load(&g_keepalive_tcp_send_times));
        int rc = send_tcp_tunnel_keep_alive(data, wg_state() == 1 ? kWgMarker : 0);
        if (rc != 0) {
            VPN_LOG_ERROR_("It seems send_tcp_tunnel_keep_alive failed, return tunnel error %d", rc);
            tunnel_end(data, rc);
            return true;
        }
        counter_add(&g_keepalive_tcp_send_times);
        t.last_tcp_keepalive_ms = now;
        if (__atomic_load_n(&data->udp_running, __ATOMIC_ACQUIRE) != 1) {
            int out_len = 0;
            vpncallback(&data->sess, VPN_CB_TUNNEL_PROBE_57, 0, nullptr, 0, nullptr, &out_len);
        }
        if (adapter_gone(data)) {
            data->ipsec_enable = 0;
            tunnel_end(data, VPN_ERR_NO_RESPONSE);
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" {

int select_loop(l3vpn_data* data) {
    vpn_session* sess = &data->sess;
    select_timers t{};
    t.keepalive_s = tunnel_keepalive_s(data);
    counter_store(&g_keepalive_tcp_send_times, 0);
    counter_store(&g_keepalive_udp_send_times, 0);
    // A stop requested before the loop began still ends it: the flag is not cleared here.
    VPN_LOG_INFO_("select_loop: keep alive interval: [%d], KeepAliveAttempts: [%d]", t.keepalive_s,
                  kKeepaliveAttempts);
    int64_t now = platform_monotonic_ms();
    t.last_tcp_recv_ms = t.last_tcp_keepalive_ms = now;
    t.last_udp_recv_ms = t.last_udp_keepalive_ms = now;
    int64_t last_timer_ms = now;
    int first = 1;
    auto* conn = static_cast<tls_conn*>(sess->ssl);

    bool udp_was_running = false;
    while (!tunnel_finished(data)) {
        bool udp = __atomic_load_n(&data->udp_running, __ATOMIC_ACQUIRE) == 1;
        if (udp && !udp_was_running) {
            // The speed tunnel just came up: its silence counts from now.
            t.last_udp_recv_ms = t.last_udp_keepalive_ms = platform_monotonic_ms();
            counter_store(&g_keepalive_udp_send_times, 0);
        }
        udp_was_running = udp;
        pollfd fds[3] = {{sess->sock, POLLIN, 0}, {tunnel_wake_fd(), POLLIN, 0},
                         {udp ? udp_tunnel_sock(data) : -1, POLLIN, 0}};
        // Bytes TLS or DTLS already hold are readable now, whatever the socket says.
        bool tls_pending = conn != nullptr && tls_conn_pending(conn) > 0;
        bool udp_pending_now = udp && udp_pending(&data->udp) != 0;
        int ready = poll(fds, 3, tls_pending || udp_pending_now ? 0 : kPassMs);
        if (tunnel_error(data) != 0) {
            VPN_LOG_INFO_("after select, detect sess is error status, break select loop thread.");
            break;
        }
        if (ready < 0) {
            if (errno == EINTR) continue;
            VPN_LOG_WARNING_("vpn thread select failed, ret %d, error %u(%s), vpn session error: %d",
                             ready, static_cast<unsigned>(errno), strerror(errno), tunnel_error(data));
            tunnel_end(data, VPN_ERR_SELECT);
            break;
        }
        if (vpn_session_stopping(sess)) {
            VPN_LOG_INFO_("vpn tunnel is interrupted, stop tunnel.");
            tunnel_end(data, VPN_ERR_INTERRUPTED);
            break;
        }
        // The tun thread may have released the speed tunnel meanwhile: the
        // tunnel then goes on over TLS.
        udp = udp && __atomic_load_n(&data->udp_running, __ATOMIC_ACQUIRE) == 1;
        now = platform_monotonic_ms();
        bool timed_out = ready == 0 && !tls_pending && !udp_pending_now;
        // The timers run on a quiet pass and at least once a second while
        // traffic flows.
        if ((timed_out || udp || now - last_timer_ms >= kPassMs) && tunnel_up(data)) {
            last_timer_ms = now;
            if (timed_out && wg_state() == 1 && wireguard_expired(data)) break;
            if (udp && udp_silence_expired(data, t, now)) break;
            if (tcp_silence_expired(data, t, now)) break;
        }
        if (timed_out) continue;

        if (sess->sock == -1 || vpn_session_stopping(sess)) {
            VPN_LOG_INFO_("vpn tunnel is interrupted, stop tunnel, fd:%d, l3vpn->sess.manually_stop:%d",
                          sess->sock, vpn_session_stopping(sess));
            tunnel_end(data, VPN_ERR_INTERRUPTED);
            break;
        }
        if (tls_pending || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            bool received = false;
            int rc = ssl_receive(data, first, &received);
            first = 0;
            if (rc != 0) {
                VPN_LOG_ERROR_("ssl tunnel error %d", rc);
                tunnel_end(data, rc);
                break;
            }
            if (received) {
                counter_store(&g_keepalive_tcp_send_times, 0);
                t.last_tcp_recv_ms = now;
            }
        }
        if (udp) {
            // A release sets udp_running to 0 before the socket goes, so a
            // speed tunnel released meanwhile is not taken for a stop.
            bool gone = udp_tunnel_sock(data) == -1 &&
                        __atomic_load_n(&data->udp_running, __ATOMIC_ACQUIRE) == 1;
            if (gone || vpn_session_stopping(sess)) {
                VPN_LOG_INFO_("vpn udp tunnel is interrupted, stop tunnel, fd:%d, l3vpn->sess.manually_stop:%d",
                              udp_tunnel_sock(data), vpn_session_stopping(sess));
                tunnel_end(data, VPN_ERR_INTERRUPTED);
                break;
            }
            if (udp_pending_now || (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                int rc = handle_udp_tunnel(data, 0);
                if (rc != 0) VPN_LOG_INFO_("udp tunnel error %d", rc);
                counter_store(&g_keepalive_udp_send_times, 0);
                t.last_udp_recv_ms = now;
            }
        }
    }
    // A stop seen at the top of the loop is an end like any other: the run
    // reports it and the tun thread wakes for it.
    if (tunnel_error(data) == 0 && vpn_session_stopping(sess))
        tunnel_end(data, VPN_ERR_INTERRUPTED);
    VPN_LOG_INFO_("select loop thread exit, l3vpn addr:%x, l3vpn->sess.error: %d",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(data)), tunnel_error(data));
    return tunnel_error(data);
}

int tun_device_thread(void* arg) {
    auto* data = static_cast<l3vpn_data*>(arg);
    thrd_set_name("tun device thread");
    bool utun = (data->sess.flags & VPN_FLAG_UTUN) != 0;
    // Each wake-up drains the device, so its reads must not wait.
    if (utun && data->tun_fd != -1) tun_device_set_nonblocking(data->tun_fd);
    while (!tunnel_finished(data)) {
        int wg = wg_state();
        pollfd fds[2] = {{tunnel_wake_fd(), POLLIN, 0}, {-1, POLLIN, 0}};
        if (wg == 0) fds[1].fd = utun ? data->tun_fd : data->pipe_rd;
        int ready = poll(fds, 2, kPassMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            if (wg == 0 || wg == 2) {
                VPN_LOG_WARNING_("tun device thread select failed, ret %d, error %u(%s), vpn session error: %d",
                                 ready, static_cast<unsigned>(errno), strerror(errno), tunnel_error(data));
                tunnel_end(data, VPN_ERR_SELECT);
                break;
            }
            sleep_sec(1);
            continue;
        }
        if (vpn_session_stopping(&data->sess)) {
            VPN_LOG_INFO_("vpn tunnel is interrupted, stop tunnel.");
            tunnel_end(data, VPN_ERR_INTERRUPTED);
            break;
        }
        if (tunnel_error(data) != 0) break;
        if (ready == 0) {
            if (counter_load(&g_keepalive_tcp_send_times) >= kTunKeepaliveLimit) {
                VPN_LOG_WARNING_("TCPTunnel: keepalive send time more than 3 times, reconnect VPN");
                int out_len = 0;
                vpncallback(&data->sess, VPN_CB_KEEPALIVE_LOST, 0, nullptr, 0, nullptr, &out_len);
                // The select loop must end too.
                tunnel_end(data, VPN_ERR_NO_RESPONSE);
                break;
            }
            continue;
        }
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        if (utun) {
            if (data->tun_fd == -1) {
                VPN_LOG_INFO_("vpn tunnel is interrupted, stop tunnel,fd:%d.", data->tun_fd);
                tunnel_end(data, VPN_ERR_INTERRUPTED);
                break;
            }
            int rc = handle_tun_dev(data);
            if (rc != 0) {
                VPN_LOG_ERROR_("tun device error %d.", rc);
                tunnel_end(data, rc);
            }
        } else {
            if (data->pipe_rd == -1) {
                VPN_LOG_INFO_("vpn tunnel is interrupted, stop tunnel, fd(%d), manually_stop(%d).",
                              data->pipe_rd, vpn_session_stopping(&data->sess));
                tunnel_end(data, VPN_ERR_INTERRUPTED);
                break;
            }
            int rc = handle_lwip(data);
            if (rc != 0) {
                VPN_LOG_ERROR_("lwip error %d", rc);
                tunnel_end(data, rc);
            }
        }
    }
    VPN_LOG_INFO_("tun_device_thread thread exit, l3vpn addr:%x, l3vpn->sess.error:%d",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(data)), tunnel_error(data));
    return 0;
}

}  // extern "C"
