// One layer-3 tunnel run: the configuration exchange, the speed-tunnel
// decision, the device the application hands over, the connected event, and
// the two loops until the data path stops.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "dovev_vpn.h"
#include "osal.h"
#include "tunnel_run_internal.h"
#include "vpn_errors.h"
#include "vpn_events.h"
#include "vpn_log.h"
#include "vpn_speed_tunnel.h"
#include "vpn_tunnel_data.h"
#include "vpn_tunnel_open.h"
#include "vpn_udp_tunnel.h"

namespace {

// The application's answers to event 6 that change the WireGuard state; it
// refuses WireGuard with the code the run then ends with.
constexpr int kAnswerWireGuardRefused = VPN_ERR_WIREGUARD_REFUSED;
constexpr int kAnswerWireGuardUp = 138;
constexpr int kAnswerConfigFailed = 1;

int stopped(l3vpn_data* data) {
    data->sess.error = VPN_ERR_INTERRUPTED;
    return VPN_ERR_INTERRUPTED;
}

void close_if_open(int32_t* fd) {
    if (*fd != 0 && *fd != -1) close(*fd);
    *fd = -1;
}

// The speed tunnel is asked for only where it can be used.
void decide_speed_tunnel(l3vpn_data* data) {
    const l3vpn_config& cfg = data->config;
    VPN_LOG_INFO_("speed tunnel in server: %s", cfg.allow_speed_tunnel ? "enable" : "disable");
    VPN_LOG_INFO_("speed tunnel in client: %d(0:TCP, 1:UDP, 10:Default)",
                  static_cast<int>(data->udp.speed_tunnel));
    bool off = __atomic_load_n(&g_wg_running, __ATOMIC_RELAXED) != 0 || cfg.virtual_ip == 0 ||
               cfg.allow_speed_tunnel == 0 || data->udp.speed_tunnel == 0 ||
               data->sess.udp_tunnel_failed == 1;
    if (off) {
        VPN_LOG_INFO_("speed tunnel is disabled.");
        udp_destroy(data);
        return;
    }
    if (udp_send_clientid(data) != 0) {
        VPN_LOG_ERROR_("failed to send clientid to server, disable speed tunnel!");
        udp_destroy(data);
        return;
    }
    VPN_LOG_INFO_("send udp clientid successfully.");
}

// Event 6: the application configures its device. 0 goes on; otherwise the
// run's end code.
int request_device(l3vpn_data* data) {
    VPN_LOG_INFO_("sdk VPN_CB_CONFIG_REQUEST start...");
    int out_len = sizeof data->tun_fd;
    int r = vpncallback(&data->sess, VPN_CB_CONFIG_REQUEST, 0, &data->config, sizeof data->config,
                        &data->tun_fd, &out_len);
    VPN_LOG_INFO_("sdk VPN_CB_CONFIG_REQUEST finished, ret=%d, tun_fd:%d", r, data->tun_fd);
    if (r == kAnswerWireGuardUp) {
        __atomic_store_n(&g_wg_running, kAnswerWireGuardUp, __ATOMIC_RELAXED);
    } else if (r == kAnswerWireGuardRefused) {
        __atomic_store_n(&g_wg_running, 2, __ATOMIC_RELAXED);
        return kAnswerWireGuardRefused;
    } else if (r == kAnswerConfigFailed && data->tun_fd == DOVEV_VPN_TUN_CONFIG_FAILED) {
        VPN_LOG_ERROR_("failed to configure l3vpn.");
        data->sess.error = VPN_ERR_L3VPN_CONFIG;
        return VPN_ERR_L3VPN_CONFIG;
    }
    if (vpn_session_stopping(&data->sess)) return stopped(data);
    if ((data->sess.flags & VPN_FLAG_UTUN) && data->tun_fd == -1) {
        VPN_LOG_ERROR_("failed to configure l3vpn.");
        data->sess.error = VPN_ERR_L3VPN_CONFIG;
        return VPN_ERR_L3VPN_CONFIG;
    }
    VPN_LOG_INFO_("configure l3vpn success.");
    return 0;
}

// 0, or 39 when the stack's pipe cannot be made: the tun thread would have
// nothing to wait on.
int wire_device(l3vpn_data* data) {
    if (data->sess.flags & VPN_FLAG_UTUN) {
        data->pipe_rd = data->pipe_wr = data->own_tun_fd = -1;
        tunnel_device_begin(data->tun_fd);
        return 0;
    }
    // Packets come from the in-process stack, which wakes the tun thread.
    data->tun_fd = -1;
    tunnel_device_begin(-1);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        VPN_LOG_ERROR_("pipe failed, error %d", errno);
        data->sess.error = VPN_ERR_L3VPN_CONFIG;
        return VPN_ERR_L3VPN_CONFIG;
    }
    data->pipe_rd = fds[0];
    open_stack_pipe_writer(data, fds[1]);
    return 0;
}

// The data path on this thread and the tun thread beside it.
int run_data_path(l3vpn_data* data) {
    data->sess.reconn_now = 0;
    VPN_LOG_INFO_("l3vpn tunnel is ready now, set l3vpn->sess.reconn_now to 0 at the same time");
    get_qv_token(data);
    thrd_t tun_thread{};
    int rc = thrd_create(&tun_thread, tun_device_thread, data);
    if (rc != 0) {
        VPN_LOG_ERROR_("create tun thread failed.");
        return rc;
    }
    int r = select_loop(data);
    VPN_LOG_INFO_("before thrd_join");
    thrd_join(tun_thread, nullptr);
    VPN_LOG_INFO_("after thrd_join");
    thrd_set_null(&tun_thread);
    VPN_LOG_INFO_("after thrd_set_null");
    return r;
}

int run_tunnel(l3vpn_data* data, uint32_t* connected) {
    vpn_session* sess = &data->sess;
    VPN_LOG_INFO_("l3vpn_tunnel: begin to get vpn configuration: type: %d",
                  static_cast<int>(sess->server_type));
    int rc = get_vpn_config(data);
    if (vpn_session_stopping(sess)) return stopped(data);
    if (rc == VPN_ERR_INTERRUPTED || rc == VPN_ERR_SESSION_INVALID ||
        rc == VPN_ERR_SESSION_TIMEOUT) {
        VPN_LOG_ERROR_("failed to get configuration. session invalid or session timeout or interrupted ret:%d.",
                       rc);
        sess->error = rc;
        return rc;
    }
    if (rc != 0) {
        VPN_LOG_ERROR_("failed to get configuration, l3vpn addr:%x, ret:%d",
                       static_cast<unsigned>(reinterpret_cast<uintptr_t>(data)), rc);
        sess->error = VPN_ERR_L3VPN_GET_CONFIG;
        return rc;
    }
    __atomic_store_n(&data->udp_running, 0, __ATOMIC_RELEASE);
    decide_speed_tunnel(data);
    if (vpn_session_stopping(sess)) return stopped(data);

    rc = request_device(data);
    if (rc != 0) return rc;
    rc = wire_device(data);
    if (rc != 0) return rc;

    __atomic_store_n(&sess->status, static_cast<uint32_t>(VPN_STATUS_CONNECTED), __ATOMIC_RELEASE);
    __atomic_store_n(&sess->error, 0, __ATOMIC_RELEASE);
    VPN_LOG_INFO_("sdk VPN_CB_CONNECTED start...");
    int out_len = 0;
    int r = vpncallback(sess, VPN_CB_CONNECTED, 0, nullptr, 0, nullptr, &out_len);
    VPN_LOG_INFO_("sdk VPN_CB_CONNECTED finished");
    if (r == 0) r = run_data_path(data);
    if (connected != nullptr) *connected = 1;
    return r;
}

}  // namespace

extern "C" int l3vpn_tunnel(l3vpn_data* data, uint32_t* connected) {
    init_once();
    tunnel_run_begin();
    // No pipe yet: descriptor 0 is not one of the run's.
    data->pipe_rd = data->pipe_wr = -1;
    int r;
    try {
        r = run_tunnel(data, connected);
    } catch (...) {
        VPN_LOG_ERROR_("l3vpn_tunnel: out of memory");
        r = VPN_ERR_NOMEM;
    }
    if (r == VPN_ERR_SESSION_INVALID || r == VPN_ERR_SESSION_TIMEOUT) data->sess.cookie[0] = '\0';
    stop_udp_open_thread();
    VPN_LOG_INFO_("finished stop_udp_open_thread");
    close_if_open(&data->pipe_rd);
    close_stack_pipe_writer(data);
    close_if_open(&data->own_tun_fd);
    tunnel_run_finish();
    VPN_LOG_WARNING_("l3vpn tunnel stop, return code %d", r);
    return r;
}
