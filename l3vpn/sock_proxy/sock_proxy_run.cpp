// The port proxy's run: the state its two threads share, their start and
// their stop.
#include <stdlib.h>
#include <time.h>

#include "dovev_vpn.h"
#include "platform/clock.h"
#include "proxy_io.h"
#include "sock_proxy_internal.h"
#include "sock_proxy_threads.h"
#include "vpn_c_boundary.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_log.h"
#include "vpn_sock_proxy.h"
#include "vpn_util.h"

namespace sock_proxy {

// Starts and stops the front and backend threads and holds the state they share. A start clears
// what an earlier run left, makes the two notifiers, waits for the front thread to post `ready`,
// then creates the backend. A stop sets the flag, wakes both threads through their notifiers,
// waits for them, and closes the stack sockets and notifiers last, because the threads wait on
// these until they end.
uint32_t sock_proxy_manually_stop = 0;
thrd_t sock_prx_front_thd = 0;
thrd_t sock_prx_backend_thrd = 0;
sock_notifier sock_prx_front_notifier = {{}, -1, -1, 1};
sock_notifier sock_prx_backend_notifier = {{}, -1, -1, 0};
sock_proxy_client* sock_proxy_client_list_head = nullptr;

fd_slot sock_prx_fd_hash[kStackSocketSlots];
int32_t backend_sending_nfd = -1;

mtx_t* table_lock() {
    static static_mtx m(MTX_RECURSIVE);
    return m.get();
}

namespace {
struct send_done_cnd {
    cnd_t c;
    send_done_cnd() { cnd_init(&c); }
};
}  // namespace
cnd_t* backend_send_done() {
    static send_done_cnd c;
    return &c.c;
}

bool stopping() {
    return stop_flag_get(&sock_proxy_manually_stop) != 0;
}
proxy_stop_flags proxy_stop() {
    return {&sock_proxy_manually_stop, nullptr};
}
proxy_stop_flags proxy_or_session_stop() {
    return {&sock_proxy_manually_stop, &g_l3vpn_data.sess.manually_stop};
}

// Monotonic, so ages do not jump when the wall clock is set; 2999 ms counts as 2 s.
time_t now_s() {
    return static_cast<time_t>(platform_monotonic_ms() / 1000);
}

// Must be the thread's last step on shared state: once the handle reads null, a start may go on to
// close sockets and notifiers. The release store pairs with the acquire load in handle_get, so
// whoever sees null also sees what the thread wrote before.
void thread_leave(thrd_t* t) {
    thrd_detach(thrd_current());
    __atomic_store_n(t, thrd_t{0}, __ATOMIC_RELEASE);
}

// The lock spans the check and the notify, so destroy_notifiers cannot close the socket in
// between. With no notifier made (-1) nothing happens.
void wake(sock_notifier* n) {
    mtx_guard hold(list_lock());
    if (n->recv_sock >= 0)
        sock_notifier_notify(n);
}
void wake_backend() {
    wake(&sock_prx_backend_notifier);
}

octets octets_of(uint32_t ip) {
    const uint8_t* o = reinterpret_cast<const uint8_t*>(&ip);
    return {o[0], o[1], o[2], o[3]};
}

void free_udp_record(sock_proxy_client* rec) {
    if (rec->entry != nullptr)
        release_entry(rec->entry);
    free(rec);
}

namespace {

constexpr unsigned kWaitForever = 4294967295u;

// From a successful start to its stop (a stop request ends the front thread,
// and the stop that follows must still find the backend it has to wait for).
bool sock_proxy_started = false;

thrd_t handle_get(const thrd_t* t) {
    return __atomic_load_n(t, __ATOMIC_ACQUIRE);
}

void destroy_notifiers() {
    mtx_guard hold(list_lock());
    for (sock_notifier* n : {&sock_prx_front_notifier, &sock_prx_backend_notifier})
        if (n->recv_sock >= 0 || n->send_sock >= 0)
            sock_notifier_destroy(n);
}

int make_notifiers() {
    mtx_guard hold(list_lock());
    int rc = sock_notifier_init(&sock_prx_front_notifier, 1);
    if (rc != VPN_OK) {
        VPN_LOG_ERROR_("sock proxy: failed to init front notifier.");
        return rc;
    }
    // A receive socket numbered kStackSocketSlots or higher counts as a failed init, and both
    // notifiers are taken down again. destroy_notifiers takes the list lock a second time here,
    // which works because it is recursive.
    rc = sock_notifier_init(&sock_prx_backend_notifier, 0);
    if (rc == VPN_OK && sock_prx_backend_notifier.recv_sock >= kStackSocketSlots)
        rc = 1;
    if (rc != VPN_OK) {
        VPN_LOG_ERROR_("sock proxy: failed to init backend notifier.");
        destroy_notifiers();
        return rc;
    }
    return VPN_OK;
}

// The flag goes first: a thread woken before it is set could find it still 0 and go back to
// waiting.
void raise_stop() {
    stop_flag_set(&sock_proxy_manually_stop, 1);
    wake(&sock_prx_front_notifier);
    wake_backend();
}

// Waits for a thread that clears its own handle; 0, or 1 when it did not end.
int wait_thread(thrd_t* t) {
    return thrd_timedjoin(t, kWaitForever);
}

// What a run leaves once both its threads ended.
void finish_run() {
    close_stack_sockets(true);
    destroy_notifiers();
    sock_proxy_started = false;
}

int sock_proxy_start() {
    if (!thrd_is_null(handle_get(&sock_prx_front_thd))) {
        VPN_LOG_INFO_("sock proxy front thread is running, do nothing");
        return VPN_ERR_RUNNING;
    }
    if (!thrd_is_null(handle_get(&sock_prx_backend_thrd))) {
        // Left from a run whose front thread ended: two backends must never
        // share one table.
        VPN_LOG_INFO_("sock proxy front thread is running, fix here");
        raise_stop();
        wait_thread(&sock_prx_backend_thrd);
    }
    // Clears up after a run that had no completed stop. It comes before make_notifiers, which sets
    // up the same two structs again.
    finish_run();
    stop_flag_set(&sock_proxy_manually_stop, 0);
    int rc = make_notifiers();
    if (rc != VPN_OK)
        return rc;

    // Lives in this stack frame, so the start must not go on before the front thread has posted
    // it. The wait also keeps entries made after the start from being taken out with those of the
    // earlier run.
    sema_t ready = 0;
    sema_init(&ready, 0);
    if (thrd_create(&sock_prx_front_thd, sock_proxy_front_thread, &ready) != OSAL_OK) {
        VPN_LOG_ERROR_("create sock proxy thread failed.");
        sema_destroy(&ready);
        destroy_notifiers();
        return VPN_ERR_CREATE_THREAD;
    }
    sema_wait(&ready);
    sema_destroy(&ready);

    backend_started_at = now_s();
    if (thrd_create(&sock_prx_backend_thrd, sock_proxy_backend_thread, nullptr) != OSAL_OK) {
        VPN_LOG_ERROR_("create sock proxy backend thread failed.");
        raise_stop();
        wait_thread(&sock_prx_front_thd);
        thrd_set_null(&sock_prx_front_thd);
        finish_run();
        return VPN_ERR_CREATE_THREAD;
    }
    sock_proxy_started = true;
    return VPN_OK;
}

int sock_proxy_stop() {
    if (!sock_proxy_started) {
        VPN_LOG_INFO_("sock proxy thread is not running, do nothing");
        return VPN_ERR_NOT_RUNNING;
    }
    raise_stop();
    int rc = wait_thread(&sock_prx_front_thd);
    if (rc != 0)
        VPN_LOG_ERROR_("join sock proxy front thread failed, return %d", rc);
    rc = wait_thread(&sock_prx_backend_thrd);
    // The backend may still be using the sockets and notifiers, so they stay. sock_proxy_started
    // stays true as well, and the stop can be called again.
    if (rc != 0) {
        VPN_LOG_ERROR_("join sock proxy backend thread failed, return %d", rc);
        return VPN_ERR_JOIN_THREAD;
    }
    finish_run();
    return VPN_OK;
}

}  // namespace

void wake_front() {
    wake(&sock_prx_front_notifier);
}

}  // namespace sock_proxy

extern "C" int dovev_vpn_sock_proxy_start(void) {
    return c_boundary("dovev_vpn_sock_proxy_start", VPN_ERR_CREATE_THREAD,
                      [] { return sock_proxy::sock_proxy_start(); });
}

// Raises the stop without waiting for the threads or closing anything. With nothing running it
// leaves the flag at 1, which the next start clears.
extern "C" int dovev_vpn_sock_proxy_stop_prepare(void) {
    return c_boundary("dovev_vpn_sock_proxy_stop_prepare", VPN_OK, [] {
        sock_proxy::raise_stop();
        return VPN_OK;
    });
}

extern "C" int dovev_vpn_sock_proxy_stop(void) {
    return c_boundary("dovev_vpn_sock_proxy_stop", VPN_ERR_JOIN_THREAD,
                      [] { return sock_proxy::sock_proxy_stop(); });
}
