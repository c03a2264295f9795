// The borrow count of the speed tunnel's socket and DTLS connection.
#include "speed_tunnel_guard.h"

#include <string.h>
#include <sys/socket.h>

#include "osal.h"
#include "vpn_log.h"
#include "vpn_udp_tunnel.h"

namespace {

// One speed tunnel per process, as there is one session.
struct guard_state {
    guard_state() { cnd_init(&released); }
    static_mtx lock;
    cnd_t released;    // signalled when the last borrower leaves
    int borrowers = 0;  // guarded by lock
};

guard_state& guard() {
    static guard_state state;
    return state;
}

// The socket field is written under the lock and read by other threads
// without it, so every access is atomic.
int load_sock(const int32_t* field) { return __atomic_load_n(field, __ATOMIC_ACQUIRE); }
void store_sock(int32_t* field, int sock) { __atomic_store_n(field, sock, __ATOMIC_RELEASE); }

}  // namespace

speed_tunnel_borrow::speed_tunnel_borrow(udp_context* udp) { take(&udp->udp_sock, &udp->dtls_ssl); }

speed_tunnel_borrow::speed_tunnel_borrow(const int32_t* sock_field) { take(sock_field, nullptr); }

void speed_tunnel_borrow::take(const int32_t* sock_field, void* const* dtls_field) {
    guard_state& g = guard();
    mtx_guard hold(g.lock.get());
    // 0 and -1 both mean none in the record (a cleared record holds 0).
    sock_ = load_sock(sock_field);
    if (sock_ <= 0) return;
    if (dtls_field != nullptr) dtls_ = static_cast<tls_conn*>(*dtls_field);
    ++g.borrowers;
}

speed_tunnel_borrow::~speed_tunnel_borrow() {
    if (sock_ <= 0) return;
    guard_state& g = guard();
    mtx_guard hold(g.lock.get());
    if (--g.borrowers == 0) cnd_broadcast(&g.released);
}

void speed_tunnel_set_socket(udp_context* udp, int sock) {
    mtx_guard hold(guard().lock.get());
    store_sock(&udp->udp_sock, sock);
}

bool speed_tunnel_run_ending(const l3vpn_data* data) {
    return vpn_session_stopping(&data->sess) ||
           __atomic_load_n(&data->sess.error, __ATOMIC_ACQUIRE) != 0;
}

bool speed_tunnel_publish(l3vpn_data* data, const speed_tunnel_objects& objects) {
    mtx_guard hold(guard().lock.get());
    if (speed_tunnel_run_ending(data)) return false;
    store_sock(&data->udp.udp_sock, objects.sock);
    data->udp.dtls_ssl = objects.dtls;
    data->udp.dtls_ctx = objects.dtls_ctx;
    __atomic_store_n(&data->udp_running, 1u, __ATOMIC_RELEASE);
    return true;
}

bool speed_tunnel_mark_running(l3vpn_data* data) {
    mtx_guard hold(guard().lock.get());
    if (speed_tunnel_run_ending(data) || load_sock(&data->udp.udp_sock) <= 0) return false;
    __atomic_store_n(&data->udp_running, 1u, __ATOMIC_RELEASE);
    return true;
}

speed_tunnel_objects speed_tunnel_withdraw(l3vpn_data* data) {
    guard_state& g = guard();
    mtx_guard hold(g.lock.get());
    // The dispatch stops choosing the speed tunnel before its socket goes.
    __atomic_store_n(&data->udp_running, 0u, __ATOMIC_RELEASE);
    speed_tunnel_objects taken;
    taken.sock = load_sock(&data->udp.udp_sock);
    taken.dtls = static_cast<tls_conn*>(data->udp.dtls_ssl);
    taken.dtls_ctx = static_cast<tls_context*>(data->udp.dtls_ctx);
    store_sock(&data->udp.udp_sock, -1);
    data->udp.dtls_ssl = nullptr;
    data->udp.dtls_ctx = nullptr;
    while (g.borrowers > 0) cnd_wait(&g.released, g.lock.get());
    return taken;
}

void speed_tunnel_forget_offer(udp_context* udp) {
    mtx_guard hold(guard().lock.get());
    udp->udp_port = 0;
    memset(udp->udp_key, 0, sizeof udp->udp_key);
    udp->udp_key_len = 0;
}

extern "C" int udp_tunnel_sock(const l3vpn_data* data) { return load_sock(&data->udp.udp_sock); }

extern "C" void udp_tunnel_shutdown(l3vpn_data* data, int log_it) {
    // Under the lock the teardown withdraws the socket with, before it closes it.
    mtx_guard hold(guard().lock.get());
    int sock = load_sock(&data->udp.udp_sock);
    if (sock == 0 || sock == -1) return;
    if (log_it) VPN_LOG_INFO_("shutdown udp tunnel socket %d", sock);
    shutdown(sock, SHUT_RDWR);
}
