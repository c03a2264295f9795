// The layer-4 session's record, its start and stop, one run, and what other
// threads may ask of it while it runs.
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "dovev_vpn.h"
#include "l4vpn_internal.h"
#include "osal.h"
#include "vpn_c_boundary.h"
#include "vpn_conn.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_log.h"
#include "vpn_portal.h"
#include "vpn_util.h"

extern "C" {
struct l4vpn_data l4vpn_data;
int l4vpn_keepalive = 60;
int g_l4_session_killed = 0;
char g_chQVTokenL4[256];
sock_notifier l4vpn_sock_notifier = {{}, -1, -1, 1};
l4vpn_hooks g_l4vpn_hooks = {nullptr, nullptr};
}

namespace {

constexpr int kDefaultKeepaliveS = 60;
constexpr uint32_t kBesideL3MaxIntervalS = 255;
constexpr uint32_t kBesideL3LongIntervalS = 86400;
constexpr uint32_t kBesideL3DefaultIntervalS = 30;

// Guards what other threads reach while a run goes on: the publication of
// l4vpn_data.sess, the notifier's sockets, the count of their writes on the
// tunnel and the token. Held only for a few instructions, never across a
// network wait.
mtx_t* state_lock() {
    static static_mtx lock;
    return lock.get();
}

struct writer_gate {
    cnd_t gone;
    bool open = false;  // state lock
    int writers = 0;    // state lock
    uint32_t stop = 0;  // ends the waits of writes still under way
    writer_gate() { cnd_init(&gone); }
};

writer_gate& gate() {
    static writer_gate g;
    return g;
}

void clear_token() {
    mtx_guard hold(state_lock());
    memset(g_chQVTokenL4, 0, sizeof g_chQVTokenL4);
}

void publish_session(vpn_session* sess) {
    mtx_guard hold(state_lock());
    __atomic_store_n(&l4vpn_data.sess, sess, __ATOMIC_RELEASE);
}

// Zeroes the record, the state lock held. The words other threads touch
// without it are stored on their own, as they are everywhere: the background
// flag, and the thread handle last, since a stopper waits for exactly that
// and a new start may follow at once.
void zero_data_locked() {
    auto* bytes = reinterpret_cast<unsigned char*>(&l4vpn_data);
    constexpr size_t kThreadAt =
        offsetof(struct l4vpn_data, sess_copy) + offsetof(vpn_session, thread);
    constexpr size_t kAfterThread = kThreadAt + sizeof(thrd_t);
    constexpr size_t kBackgroundAt = offsetof(struct l4vpn_data, background);
    constexpr size_t kAfterBackground = kBackgroundAt + sizeof l4vpn_data.background;
    static_assert(kAfterThread <= kBackgroundAt);
    memset(bytes, 0, kThreadAt);
    memset(bytes + kAfterThread, 0, kBackgroundAt - kAfterThread);
    memset(bytes + kAfterBackground, 0, sizeof l4vpn_data - kAfterBackground);
    __atomic_store_n(&l4vpn_data.background, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&l4vpn_data.sess_copy.thread, thrd_t{0}, __ATOMIC_RELEASE);
}

void zero_data() {
    mtx_guard hold(state_lock());
    zero_data_locked();
}

int thread_entry(void* arg) {
    return l4vpn_tunnel(static_cast<struct l4vpn_data*>(arg));
}

}  // namespace

void l4vpn_notify(void) {
    mtx_guard hold(state_lock());
    if (l4vpn_sock_notifier.send_sock >= 0)
        sock_notifier_notify(&l4vpn_sock_notifier);
}

int l4vpn_notifier_init(void) {
    mtx_guard hold(state_lock());
    return sock_notifier_init(&l4vpn_sock_notifier, 1);
}

void l4vpn_notifier_destroy(void) {
    mtx_guard hold(state_lock());
    if (l4vpn_sock_notifier.recv_sock >= 0 || l4vpn_sock_notifier.send_sock >= 0)
        sock_notifier_destroy(&l4vpn_sock_notifier);
}

vpn_session* l4vpn_current_session(uint32_t* status) {
    mtx_guard hold(state_lock());
    vpn_session* sess = l4vpn_data.sess;
    if (sess != nullptr && status != nullptr)
        *status = __atomic_load_n(&sess->status, __ATOMIC_RELAXED);
    return sess;
}

extern "C" int l4vpn_is_connected(void) {
    uint32_t status = 0;
    if (l4vpn_current_session(&status) == nullptr)
        return 0;
    return status == VPN_STATUS_CONNECTED || status == VPN_STATUS_BOTH_CONNECTED ? 1 : 0;
}

void l4vpn_tunnel_writers_open(void) {
    mtx_guard hold(state_lock());
    gate().open = true;
    __atomic_store_n(&gate().stop, 0u, __ATOMIC_RELAXED);
}

void l4vpn_tunnel_writers_close(void) {
    mtx_guard hold(state_lock());
    writer_gate& g = gate();
    g.open = false;
    __atomic_store_n(&g.stop, 1u, __ATOMIC_RELAXED);
    while (g.writers > 0)
        cnd_wait(&g.gone, state_lock());
}

void copy_vpn_data(const l3vpn_data* main_session, struct l4vpn_data* data) {
    const vpn_session& from = main_session->sess;
    vpn_session& to = data->sess_copy;
    to.callback = from.callback;
    to.flags = from.flags;
    to.vdi_flags = from.vdi_flags;
    to.server_addr = from.server_addr;
    // Without these an IPv6 gateway, or one the address does not name the
    // port of, is never reached.
    to.server_addr6 = from.server_addr6;
    to.port = from.port;
    memcpy(to.host, from.host, sizeof to.host);
    memcpy(to.cookie, from.cookie, sizeof to.cookie);
    memcpy(to.clientid, from.clientid, sizeof to.clientid);
    // Under flag 0x800000 the second connection checks the gateway as the
    // first one did.
    memcpy(to.ca_cert_path, from.ca_cert_path, sizeof to.ca_cert_path);

    uint32_t interval = main_session->config.keepalive_interval;
    if (interval >= kBesideL3MaxIntervalS)
        interval = kBesideL3LongIntervalS;
    else if (interval == 0)
        interval = kBesideL3DefaultIntervalS;
    interval /= 2;
    data->keepalive = interval == 0 ? 1 : interval;
}

int l4vpn_tunnel(struct l4vpn_data* data) {
    vpn_session* sess = data->sess;
    bool inline_run = data->inline_mode != 0;
    if (!inline_run) {
        thrd_set_name("l4vpn tunnel thread");
        int rc = ssl_connect_try_all_methods(sess);
        if (rc != VPN_OK) {
            VPN_LOG_ERROR_("l4vpn start, cannot connect to server, error %d", rc);
            vpn_conn_release(sess);
            l4vpn_notifier_destroy();
            thrd_detach(thrd_current());
            zero_data();
            return rc;
        }
    }
    int rc = start_tcs(sess);
    if (rc != VPN_OK) {
        VPN_LOG_ERROR_("l4vpn start, cannot start tunnel, error %d", rc);
        l4vpn_notifier_destroy();
        if (inline_run) {
            sess->error = rc;
            publish_session(nullptr);
        } else {
            vpn_conn_release(sess);
            thrd_detach(thrd_current());
            zero_data();
        }
        return rc;
    }
    rc = l4vpn_loop(data);
    // Beside layer 3 the layer-3 session goes down with this one.
    if (!inline_run && g_l4vpn_hooks.l3vpn_status != nullptr) {
        int status = g_l4vpn_hooks.l3vpn_status();
        if (status == VPN_STATUS_CONNECTED || status == VPN_STATUS_BOTH_CONNECTED) {
            VPN_LOG_ERROR_("l4vpn exit, but l3vpn is still running, stop it");
            if (g_l4vpn_hooks.l3vpn_stop != nullptr) g_l4vpn_hooks.l3vpn_stop();
        }
    }
    return rc;
}

// The loop's last steps: what other threads may still use is shut, the
// connection of a copy released and the record zeroed.
void l4vpn_finish_run(struct l4vpn_data* data) {
    l4vpn_tunnel_writers_close();
    l4vpn_clients_close_all();
    l4vpn_notifier_destroy();
    if (!data->inline_mode) {
        vpn_conn_release(&data->sess_copy);
        thrd_detach(thrd_current());
    }
    zero_data();
    // The token belonged to this run: an inline run has no stop of its own to
    // clear it, and a token of an ended session must not be handed out.
    clear_token();
    VPN_LOG_INFO_("l4vpn thread exit");
}

extern "C" int start_l4vpn(l3vpn_data* session, uint32_t* connected_out, int inline_mode) {
    return c_boundary("start_l4vpn", VPN_ERR_GENERIC, [&]() -> int {
        VPN_LOG_INFO_("l4vpn start");
        clear_token();
        g_l4_session_killed = 0;
        {
            // Checked and taken in one step, so two starts cannot both begin.
            mtx_guard hold(state_lock());
            if (l4vpn_data.sess != nullptr) {
                VPN_LOG_ERROR_("l4vpn thread is running, do nothing");
                return VPN_ERR_RUNNING;
            }
            zero_data_locked();
            l4vpn_data.inline_mode = inline_mode != 0 ? 1 : 0;
            if (inline_mode != 0) {
                l4vpn_data.keepalive = static_cast<uint32_t>(l4vpn_keepalive);
                l4vpn_data.sess = &session->sess;
            } else {
                l4vpn_data.sess_copy.sock = -1;
                l4vpn_data.sess_copy.status = VPN_STATUS_IDLE;
                copy_vpn_data(session, &l4vpn_data);
                l4vpn_data.sess = &l4vpn_data.sess_copy;
            }
        }
        int rc = l4vpn_notifier_init();
        if (rc != 0) {
            VPN_LOG_ERROR_("l4vpn start: failed to init sock notifier.");
            mtx_guard hold(state_lock());
            zero_data_locked();
            l4vpn_data.inline_mode = inline_mode != 0 ? 1 : 0;
            return rc;
        }
        if (inline_mode != 0) {
            rc = l4vpn_tunnel(&l4vpn_data);
            VPN_LOG_INFO_("Start check l4 connect status.");
            if (rc == VPN_OK && connected_out != nullptr) {
                VPN_LOG_INFO_("l4vpn start, l4 connected.");
                *connected_out = 1;
            }
            return rc;
        }
        thrd_t thread = 0;
        // The handle is stored before the thread can end and clear it.
        mtx_guard hold(state_lock());
        if (thrd_create(&thread, thread_entry, &l4vpn_data) != OSAL_OK) {
            VPN_LOG_ERROR_("l4vpn start, create vpn thread failed.");
            sock_notifier_destroy(&l4vpn_sock_notifier);
            zero_data_locked();
            return VPN_ERR_CREATE_THREAD;
        }
        __atomic_store_n(&l4vpn_data.sess_copy.thread, thread, __ATOMIC_RELEASE);
        return VPN_OK;
    });
}

extern "C" int stop_l4vpn(l3vpn_data*) {
    return c_boundary("stop_l4vpn", VPN_ERR_GENERIC, [&]() -> int {
        VPN_LOG_DEBUG_("l4vpn will stop");
        clear_token();
        vpn_session* sess = l4vpn_current_session(nullptr);
        if (sess == nullptr ||
            __atomic_load_n(&l4vpn_data.sess_copy.thread, __ATOMIC_ACQUIRE) == 0) {
            VPN_LOG_ERROR_("l4vpn thread is not running, do nothing");
            return VPN_ERR_NOT_RUNNING;
        }
        l4vpn_keepalive = kDefaultKeepaliveS;
        vpn_session_request_stop(&l4vpn_data.sess_copy);
        l4vpn_notify();
        VPN_LOG_INFO_("join l4vpn thread");
        // The thread clears its handle as its last touch of the record.
        int rc = thrd_timedjoin(&l4vpn_data.sess_copy.thread, 4294967295u);
        if (rc != 0) {
            VPN_LOG_WARNING_("join l4vpn thread failed, return %d", rc);
            zero_data();
            return VPN_ERR_JOIN_THREAD;
        }
        return VPN_OK;
    });
}

extern "C" void set_l4vpn_keepalive(int seconds) {
    if (seconds > 0)
        l4vpn_keepalive = seconds;
}

namespace {

// The login's application document carries the keepalive of this session.
struct user_apps_hooks_filler {
    user_apps_hooks_filler() { g_user_apps_hooks = {set_l4vpn_keepalive}; }
} g_user_apps_hooks_filler;

}  // namespace

extern "C" int is_l4vpn_session_killed(void) {
    VPN_LOG_INFO_("l4vpn session be killed flag=%d", g_l4_session_killed);
    return g_l4_session_killed;
}

extern "C" void l4vpn_enter_background(void) {
    __atomic_store_n(&l4vpn_data.background, 1u, __ATOMIC_RELAXED);
}

extern "C" void l4vpn_enter_foreground(void) {
    __atomic_store_n(&l4vpn_data.background, 0u, __ATOMIC_RELAXED);
}

extern "C" size_t l4vpn_get_qvtoken(char* dst, size_t n) {
    mtx_guard hold(state_lock());
    size_t len = strnlen(g_chQVTokenL4, sizeof g_chQVTokenL4);
    if (dst == nullptr)
        return len;
    if (len >= n) {
        if (n > 0)
            dst[0] = '\0';
        return 0;
    }
    memcpy(dst, g_chQVTokenL4, len + 1);
    return len;
}

void l4vpn_set_qvtoken(const char* text) {
    mtx_guard hold(state_lock());
    snprintf(g_chQVTokenL4, sizeof g_chQVTokenL4, "%s", text);
}

extern "C" char* get_l4_session(char* dst, size_t n) {
    if (dst == nullptr)
        return dst;
    mtx_guard hold(state_lock());
    const vpn_session* sess = l4vpn_data.sess;
    if (sess == nullptr)
        return dst;
    size_t len = strnlen(sess->cookie, sizeof sess->cookie);
    memcpy(dst, sess->cookie, len < n ? len : n);
    return dst;
}

extern "C" int l4vpn_send_qvtoken(void) {
    return c_boundary("l4vpn_send_qvtoken", VPN_ERR_SSL_WRITE, [&]() -> int {
        VPN_LOG_INFO_("l4vpn_send_qvtoken: start...");
        clear_token();
        uint8_t frame[kL4FrameHeaderLen];
        l4vpn_frame_header h;
        h.action = L4VPN_GET_INFO;
        l4vpn_put_header(frame, h);

        tls_conn* conn = nullptr;
        {
            mtx_guard hold(state_lock());
            writer_gate& g = gate();
            if (g.open && l4vpn_data.sess != nullptr)
                conn = static_cast<tls_conn*>(l4vpn_data.sess->ssl);
            if (conn != nullptr)
                ++g.writers;
        }
        size_t put = 0;
        tls_error err;
        if (conn != nullptr) {
            tls_wait wait;
            wait.stop = &gate().stop;
            tls_conn_write(conn, frame, sizeof frame, &put, wait, &err);
            mtx_guard hold(state_lock());
            if (--gate().writers == 0)
                cnd_broadcast(&gate().gone);
        }
        if (put < sizeof frame) {
            VPN_LOG_ERROR_("l4vpn: failed to send l4vpn_send_qvtoken, error %d(%s)", err.sys_errno,
                           strerror(err.sys_errno));
            return VPN_ERR_SSL_WRITE;
        }
        VPN_LOG_INFO_("l4vpn_send_qvtoken: success");
        return VPN_OK;
    });
}
