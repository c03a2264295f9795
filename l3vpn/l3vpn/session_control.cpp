// The serialisation of starts, stops and the session thread's end.
#include "session_control.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "tls_conn.h"
#include "vpn_conn.h"
#include "vpn_session_engine.h"
#include "vpn_globals.h"
#include "vpn_log.h"

namespace session_control {
namespace {

struct control_state {
    control_state() { cnd_init(&changed); }
    cnd_t changed;        // broadcast by mark_ended() and wake()
    bool active = false;  // guarded by lock
    // Counts the sessions started and the last one that ended, so a stop
    // waits for its own session and not for one started after it ended.
    uint64_t started = 0;  // guarded by lock
    uint64_t ended = 0;    // guarded by lock
    std::atomic<bool> stop{false};  // written under lock, read anywhere
};

control_state& state() {
    static control_state s;
    return s;
}

thread_local bool t_on_session_thread = false;

}  // namespace

// The logged-in session record's own lock: the engine's state and that record
// change together.
mtx_t* lock() { return current_session_lock(); }

bool active() { return state().active; }

void mark_started() {
    control_state& s = state();
    s.active = true;
    s.stop = false;
    ++s.started;
}

void mark_start_failed() {
    control_state& s = state();
    s.active = false;
    s.ended = s.started;
}

void mark_ended() {
    control_state& s = state();
    s.active = false;
    s.ended = s.started;
    cnd_broadcast(&s.changed);
}

bool stop_requested() { return state().stop.load(); }

void request_stop() { state().stop = true; }

void forget_stop() { state().stop = false; }

bool wait_until_ended() {
    control_state& s = state();
    uint64_t mine = s.started;
    while (s.ended < mine)
        if (cnd_wait(&s.changed, lock()) != OSAL_OK) return false;
    return true;
}

bool pause_unless_stopped(int ms) {
    control_state& s = state();
    timespec deadline;
    get_timespec(&deadline);
    timespec_add(&deadline, static_cast<unsigned>(ms));
    mtx_guard hold(lock());
    while (!s.stop.load() && !vpn_session_stopping(&g_l3vpn_data.sess)) {
        int rc = cnd_timedwait(&s.changed, lock(), &deadline);
        if (rc != OSAL_OK) break;  // the deadline passed (or the wait failed: no busy loop)
    }
    return s.stop.load() || vpn_session_stopping(&g_l3vpn_data.sess);
}

void wake() { cnd_broadcast(&state().changed); }

bool on_session_thread() { return t_on_session_thread; }

void enter_session_thread() { t_on_session_thread = true; }

std::vector<vpn_session*>& logouts() {
    static std::vector<vpn_session*> records;
    return records;
}

}  // namespace session_control

void release_gateway_connection(vpn_session* sess) {
    mtx_guard hold(session_control::lock());
    auto* conn = static_cast<tls_conn*>(sess->ssl);
    auto* ctx = static_cast<tls_context*>(sess->ctx);
    if (conn != nullptr) {
        VPN_LOG_INFO_("before SSL_shutdown");
        tls_conn_shutdown(conn);
        VPN_LOG_INFO_("before SSL_free");
        tls_conn_free(conn);
        VPN_LOG_INFO_("after SSL_free");
    } else {
        VPN_LOG_INFO_("vpn->sess.ssl is null");
    }
    if (ctx != nullptr) {
        VPN_LOG_INFO_("before SSL_CTX_free");
        tls_context_free(ctx);
        VPN_LOG_INFO_("after SSL_CTX_free");
    } else {
        VPN_LOG_INFO_("vpn->sess.ctx is null");
    }
    // The logged-in copy names the same connection; a later stop or logout
    // must not reach a freed object or a reused socket number.
    if (sess != &current_session) {
        if (conn != nullptr && current_session.ssl == conn) current_session.ssl = nullptr;
        if (ctx != nullptr && current_session.ctx == ctx) current_session.ctx = nullptr;
        if (sess->sock != 0 && sess->sock != -1 && current_session.sock == sess->sock)
            current_session.sock = -1;
    }
    sess->ssl = nullptr;
    sess->ctx = nullptr;
    vpn_session_close_sock(sess, -1);
}

extern "C" void vpn_session_forget_stop(void) {
    mtx_guard hold(session_control::lock());
    if (!session_control::active()) session_control::forget_stop();
}

session_timing& session_timing_settings() {
    static session_timing timing;
    return timing;
}
