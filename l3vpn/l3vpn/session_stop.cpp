// Stopping the session: the public stops, the internal stop that makes the
// session thread reconnect, and the socket shutdowns they share.
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "dovev_vpn.h"
#include "session_control.h"
#include "vpn_c_boundary.h"
#include "vpn_conn.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_log.h"
#include "vpn_session_engine.h"
#include "vpn_spa.h"
#include "vpn_udp_tunnel.h"

namespace {

bool is_open(int fd) { return fd != 0 && fd != -1; }

// Shuts down the UDP and TLS sockets; under session_control::lock().
void shutdown_tunnel_sockets(bool mark_stop) {
    l3vpn_data& d = g_l3vpn_data;
    if (mark_stop) vpn_session_request_stop(&d.sess);
    udp_tunnel_shutdown(&d, 1);
    shutdown_record_sock(&d.sess,
                         [](int fd) { VPN_LOG_INFO_("shutdown tcp tunnel socket %d", fd); });
}

// The logged-in session's connection: that of each logout in progress, which
// works on a copy of its own, else the one current_session names. `before`
// sees the record and the number first. Under session_control::lock().
template <typename Before>
void shutdown_logged_in_sock(Before before) {
    const std::vector<vpn_session*>& logouts = session_control::logouts();
    if (logouts.empty()) {
        shutdown_record_sock(&current_session, [&](int fd) { before(&current_session, fd); });
        return;
    }
    for (vpn_session* r : logouts) shutdown_record_sock(r, [&](int fd) { before(r, fd); });
}

int stop_session(bool set_flags, unsigned stop_flags) {
    // Flags that other threads read without the lock; the two caches have
    // locks of their own in the layers that fill them.
    __atomic_store_n(&g_reconnectManually, 0, __ATOMIC_RELAXED);
    VPN_LOG_INFO_("dovev_vpn_stop enter");
    spa_memory_info_clear();
    l3vpn_memory_info_clear();
    __atomic_store_n(&g_wg_running, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&g_l3vpn_data.sess.login_stop, uint8_t{0}, __ATOMIC_RELEASE);
    aaa_auth_input_cancel();
    dovev_delete_netauth_token();
    set_udp_tunnel_running_status(0);
    for (int path = 1; path <= 3; ++path) SetKeepaliveSettings(path, 0, 0);

    mtx_guard hold(session_control::lock());
    vpn_session& s = g_l3vpn_data.sess;
    if (!session_control::active() && session_thread_handle(&s) == 0) {
        VPN_LOG_ERROR_("vpn thread is not running, do nothing");
        return VPN_ERR_NOT_RUNNING;
    }
    if (set_flags) s.stop_flags = stop_flags;
    session_control::request_stop();
    shutdown_logged_in_sock([&](vpn_session* r, int fd) {
        vpn_session_request_stop(r);
        vpn_session_request_stop(&current_session);
        vpn_session_request_stop(&s);
        VPN_LOG_INFO_("shutdown current session sock %d", fd);
    });
    shutdown_tunnel_sockets(true);
    session_control::wake();
    // An event callback on the session thread cannot wait for that thread's
    // own end: the stop is marked and the thread ends by itself.
    if (session_control::on_session_thread()) return VPN_OK;
    VPN_LOG_INFO_("begin to join vpn tunnel thread");
    memset(s.valid_string, 0, sizeof s.valid_string);
    if (!session_control::wait_until_ended()) {
        VPN_LOG_WARNING_("join vpn thread failed, return %d", VPN_ERR_JOIN_THREAD);
        return VPN_ERR_JOIN_THREAD;
    }
    VPN_LOG_INFO_("joined vpn tunnel thread");
    return VPN_OK;
}

}  // namespace

extern "C" {

int dovev_vpn_stop(void) {
    return c_boundary(__func__, VPN_ERR_JOIN_THREAD, [] { return stop_session(false, 0); });
}

int dovev_vpn_stop2(unsigned int stop_flags) {
    return c_boundary(__func__, VPN_ERR_JOIN_THREAD,
                      [&] { return stop_session(true, stop_flags); });
}

int dovev_vpn_stop_sstp(void) { return VPN_OK; }

int shutdown_l3vpn_sock(void) {
    mtx_guard hold(session_control::lock());
    shutdown_tunnel_sockets(true);
    return VPN_OK;
}

int l3vpn_stop_internal(void) {
    mtx_guard hold(session_control::lock());
    l3vpn_data& d = g_l3vpn_data;
    if (!session_control::active() && session_thread_handle(&d.sess) == 0) {
        VPN_LOG_ERROR_("l3vpn_stop_internal: vpn thread is not running, do nothing");
        return VPN_ERR_NOT_RUNNING;
    }
    // No stop mark: the session thread sees broken connections and reconnects.
    shutdown_logged_in_sock([](vpn_session*, int) {});
    udp_tunnel_shutdown(&d, 0);
    shutdown_record_sock(&d.sess, [](int) {});
    return VPN_OK;
}

int vpn_shutdown_read_pipe(void) {
    int fd = __atomic_exchange_n(&g_l3vpn_data.pipe_rd, -1, __ATOMIC_ACQ_REL);
    if (is_open(fd)) close(fd);
    return VPN_OK;
}

}  // extern "C"
