// The local HTTP proxy's run: the state its two threads share, their start
// and their stop.
#include <netinet/in.h>
#include <sys/socket.h>

#include "dovev_vpn.h"
#include "http_proxy_internal.h"
#include "http_proxy_threads.h"
#include "osal.h"
#include "proxy_io.h"
#include "vpn_c_boundary.h"
#include "vpn_errors.h"
#include "vpn_http_proxy.h"
#include "vpn_log.h"
#include "vpn_lwip.h"
#include "vpn_util.h"

uint32_t http_proxy_manually_stop = 0;

namespace http_proxy {

int32_t http_proxy_fd = -1;
int32_t http_prx_fd_hash[kStackSocketSlots];
int32_t backend_sending_nfd = -1;

thrd_t http_prx_front_thrd = 0;
thrd_t http_prx_backend_thrd = 0;
sock_notifier http_prx_backend_notifier = {{}, -1, -1, 0};

namespace {
struct send_done_cnd {
    cnd_t c;
    send_done_cnd() { cnd_init(&c); }
};
}  // namespace

mtx_t* lock() {
    static static_mtx m(MTX_RECURSIVE);
    return m.get();
}
cnd_t* backend_send_done() {
    static send_done_cnd c;
    return &c.c;
}

bool stopping() { return stop_flag_get(&http_proxy_manually_stop) != 0; }
proxy_stop_flags proxy_stop() { return {&http_proxy_manually_stop, nullptr}; }

int32_t slot_peek(int vfd) { return __atomic_load_n(&http_prx_fd_hash[vfd], __ATOMIC_RELAXED); }
void slot_set(int vfd, int32_t nfd) { __atomic_store_n(&http_prx_fd_hash[vfd], nfd, __ATOMIC_RELAXED); }

void thread_leave(thrd_t* t) {
    thrd_detach(thrd_current());
    __atomic_store_n(t, thrd_t{0}, __ATOMIC_RELEASE);
}

void wake_backend() {
    if (http_prx_backend_notifier.recv_sock >= 0) sock_notifier_notify(&http_prx_backend_notifier);
}

namespace {

constexpr unsigned kWaitForever = 4294967295u;

// From a successful start to the stop, on the thread that starts and stops
// (a stop request ends the front thread, and the stop that follows must
// still find the proxy it has to finish).
bool http_proxy_started = false;

// Set once the first start has cleared the table.
bool table_in_use = false;

void clear_table() {
    mtx_guard hold(lock());
    for (int i = 0; i < kStackSocketSlots; ++i) slot_set(i, kSlotFree);
    table_in_use = true;
}

// Stack sockets whose slot is taken once no thread runs any more (the stop,
// a start after a failed run).
void close_leftover_stack_sockets() {
    mtx_guard hold(lock());
    if (!table_in_use) return;
    for (int i = 0; i < kStackSocketSlots; ++i)
        if (slot_peek(i) != kSlotFree) {
            if (slot_peek(i) != kSlotEnded) dovev_vpn_close(i);
            slot_set(i, kSlotFree);
        }
}

thrd_t handle_get(const thrd_t* t) { return __atomic_load_n(t, __ATOMIC_ACQUIRE); }

int stop_http_proxy_sock() {
    stop_flag_set(&http_proxy_manually_stop, 1);
    {
        // Closing would not wake the front thread's poll here: shut it down,
        // and the front thread closes it on its way out.
        mtx_guard hold(lock());
        if (http_proxy_fd >= 0) {
            VPN_LOG_INFO_("close http proxy socket %d", http_proxy_fd);
            shutdown(http_proxy_fd, SHUT_RDWR);
        }
    }
    wake_backend();
    return VPN_OK;
}

// Waits for a thread that clears its own handle; 0, or 1 when it did not end.
int wait_thread(thrd_t* t) { return thrd_timedjoin(t, kWaitForever); }

void destroy_notifier() {
    if (http_prx_backend_notifier.recv_sock >= 0 || http_prx_backend_notifier.send_sock >= 0)
        sock_notifier_destroy(&http_prx_backend_notifier);
}

int http_proxy_start() {
    if (!thrd_is_null(handle_get(&http_prx_front_thrd))) {
        VPN_LOG_INFO_("http proxy front thread is running, do nothing");
        return VPN_ERR_RUNNING;
    }
    if (!thrd_is_null(handle_get(&http_prx_backend_thrd))) {
        // Left from a run whose front thread failed: two backends must never
        // share one table.
        VPN_LOG_INFO_("http proxy backend thread is running, fix here");
        stop_flag_set(&http_proxy_manually_stop, 1);
        wake_backend();
        wait_thread(&http_prx_backend_thrd);
    }
    close_leftover_stack_sockets();
    destroy_notifier();
    clear_table();
    stop_flag_set(&http_proxy_manually_stop, 0);
    int rc = sock_notifier_init(&http_prx_backend_notifier, 0);
    if (rc != VPN_OK) {
        VPN_LOG_ERROR_("http proxy: failed to init notifier.");
        return rc;
    }
    if (http_prx_backend_notifier.recv_sock >= kStackSocketSlots) {
        VPN_LOG_ERROR_("http proxy: failed to init notifier.");
        destroy_notifier();
        return 1;
    }

    front_start start;
    sema_init(&start.ready, 0);
    if (thrd_create(&http_prx_front_thrd, http_proxy_front_thread, &start) != OSAL_OK) {
        VPN_LOG_ERROR_("create http proxy front thread failed.");
        sema_destroy(&start.ready);
        destroy_notifier();
        return VPN_ERR_CREATE_THREAD;
    }
    sema_wait(&start.ready);
    sema_destroy(&start.ready);
    if (start.result != VPN_OK) {
        // Nothing can be served without a listening socket: report it and
        // leave nothing running.
        wait_thread(&http_prx_front_thrd);
        destroy_notifier();
        return start.result;
    }

    if (thrd_create(&http_prx_backend_thrd, http_proxy_backend_thread, nullptr) != OSAL_OK) {
        VPN_LOG_ERROR_("create http proxy backend thread failed.");
        stop_http_proxy_sock();
        wait_thread(&http_prx_front_thrd);
        thrd_set_null(&http_prx_front_thrd);
        destroy_notifier();
        return VPN_ERR_CREATE_THREAD;
    }
    http_proxy_started = true;
    return VPN_OK;
}

int http_proxy_stop() {
    if (!http_proxy_started) {
        VPN_LOG_INFO_("http proxy thread is not running, do nothing");
        return VPN_ERR_NOT_RUNNING;
    }
    stop_http_proxy_sock();
    int rc = wait_thread(&http_prx_front_thrd);
    if (rc != 0) VPN_LOG_ERROR_("join http proxy front thread failed, return %d", rc);
    rc = wait_thread(&http_prx_backend_thrd);
    if (rc != 0) {
        VPN_LOG_ERROR_("join http proxy backend thread failed, return %d", rc);
        return VPN_ERR_JOIN_THREAD;
    }
    close_leftover_stack_sockets();
    destroy_notifier();
    http_proxy_started = false;
    return VPN_OK;
}

}  // namespace

}  // namespace http_proxy

using http_proxy::http_proxy_fd;
using http_proxy::http_proxy_start;
using http_proxy::http_proxy_stop;
using http_proxy::lock;
using http_proxy::stop_http_proxy_sock;

extern "C" int dovev_vpn_http_proxy_start(void) {
    return c_boundary("dovev_vpn_http_proxy_start", 1, [] { return http_proxy_start(); });
}

extern "C" int dovev_vpn_http_proxy_stop_prepare(void) {
    return c_boundary("dovev_vpn_http_proxy_stop_prepare", 0, [] { return stop_http_proxy_sock(); });
}

extern "C" int dovev_vpn_http_proxy_stop(void) {
    return c_boundary("dovev_vpn_http_proxy_stop", VPN_ERR_JOIN_THREAD,
                      [] { return http_proxy_stop(); });
}

extern "C" int dovev_vpn_http_proxy_get_port(uint16_t* port_out) {
    if (port_out == nullptr) return VPN_ERR_PARAMETER;
    mtx_guard hold(lock());
    if (http_proxy_fd < 0) return VPN_ERR_NOT_RUNNING;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (getsockname(http_proxy_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 1;
    *port_out = addr.sin_port;
    return VPN_OK;
}
