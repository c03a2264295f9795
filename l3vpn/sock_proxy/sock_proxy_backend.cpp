// The port proxy's backend thread: it waits on every registered stack socket
// and relays what destinations send back to their clients.
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <vector>

#include "dovev_vpn.h"
#include "proxy_io.h"
#include "sock_proxy_threads.h"
#include "vpn_errors.h"
#include "vpn_log.h"
#include "vpn_lwip.h"
#include "vpn_util.h"

namespace sock_proxy {

// Each pass of the loop closes retired sockets, builds a select set from the slot table, waits,
// ages UDP records and then hands each ready socket to the TCP or UDP relay. The table is shared
// with the front thread, so a slot's kind is read or changed only under table_lock(), while
// receives and sends run without it and the slot is checked again afterwards. The front thread
// wakes the wait through the backend notifier after it registers or retires a socket. This start
// time must be set before the thread is created, because the loop's state copies it.
time_t backend_started_at = 0;

namespace {

// Upper bound of one wait in seconds; on an idle proxy this timeout is what gets the aging check
// run.
constexpr long kBackendWaitS = 150;
// Both limits are compared strictly: a record made at 100 survives a sweep at 400 (age 300) and
// goes at 401. As sweeps are also more than 300 s apart, a record can outlive its limit by several
// minutes.
constexpr time_t kUdpMaxAgeS = 300;
constexpr time_t kAgingIntervalS = 300;

// Relays one chunk from a destination to its client. A failed or ended connection only changes the
// slot to tcp_ended here; neither descriptor is closed. When a stop is seen the slot stays as it
// is, and the cleanup after both threads ended closes the stack socket.
int handle_sock_proxy_tcp_backend(int vfd, char* buf) {
    int32_t nfd = -1;
    {
        mtx_guard hold(table_lock());
        const fd_slot& s = sock_prx_fd_hash[vfd];
        if (s.kind != slot_kind::tcp) {
            VPN_LOG_DEBUG_(
                "sock proxy tcp backend: nfd of vfd %d was closed or vfd isn't a tcp "
                "proxy socket",
                vfd);
            return VPN_OK;
        }
        nfd = s.nfd;
    }
    // Non-blocking, since the ready bit may be stale: the descriptor number can have been closed
    // and reused since the wait.
    ssize_t n = dovev_vpn_recv(vfd, buf, kReadMax, MSG_DONTWAIT);
    if (stopping())
        return VPN_ERR_INTERRUPTED;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return VPN_OK;
    int rc = VPN_OK;
    if (n <= 0) {
        int err = errno;
        if (n == 0)
            VPN_LOG_INFO_("sock proxy tcp backend connection close, vfd %d, nfd: %d", vfd, nfd);
        else
            VPN_LOG_ERROR_(
                "sock proxy tcp backend recv failed, vfd %d, nfd: %d, ret %d, error "
                "%u(%s)",
                vfd, nfd, static_cast<int>(n), static_cast<unsigned>(err), strerror(err));
        rc = VPN_ERR_SOCKET_READ;
    } else {
        {
            mtx_guard hold(table_lock());
            const fd_slot& s = sock_prx_fd_hash[vfd];
            // The front thread may have retired the slot during the receive; its client is then
            // going away, so the bytes are dropped.
            if (s.kind != slot_kind::tcp || s.nfd != nfd) {
                VPN_LOG_ERROR_("sock proxy tcp backend, cannot find native fd of virtual fd %d",
                               vfd);
                return 1;
            }
            // Set under the same lock as the check above. A front thread that retires the slot
            // later sees this value and waits, so the descriptor cannot be closed and its number
            // reused in the middle of the send.
            backend_sending_nfd = nfd;
        }
        ssize_t sent = native_send_all(nfd, buf, static_cast<size_t>(n), proxy_stop());
        int err = errno;
        {
            mtx_guard hold(table_lock());
            backend_sending_nfd = -1;
            // Needed after failed sends too, or a front thread waiting to close this client would
            // sleep forever.
            cnd_broadcast(backend_send_done());
        }
        if (stopping())
            return VPN_ERR_INTERRUPTED;
        if (sent == n)
            return VPN_OK;
        VPN_LOG_ERROR_(
            "sock proxy tcp backend, sent data to client failed, vfd %d, nfd %d, len %d, "
            "ret %d, error %u(%s)",
            vfd, nfd, static_cast<int>(n), static_cast<int>(sent), static_cast<unsigned>(err),
            strerror(err));
        rc = VPN_ERR_SOCKET_SEND;
    }
    // The front thread reads the end, frees the client and closes both.
    mtx_guard hold(table_lock());
    fd_slot& s = sock_prx_fd_hash[vfd];
    // A slot still of kind tcp under the lock means the front thread has not yet closed nfd, so
    // the shutdown cannot hit a reused number.
    if (s.kind == slot_kind::tcp && s.nfd == nfd) {
        s.kind = slot_kind::tcp_ended;
        shutdown(nfd, SHUT_RDWR);
    }
    return rc;
}

// Takes the UDP record out of its slot; the caller closes the socket.
sock_proxy_client* take_udp_slot(int vfd, const sock_proxy_client* expected) {
    mtx_guard hold(table_lock());
    fd_slot& s = sock_prx_fd_hash[vfd];
    if (s.kind != slot_kind::udp || (expected != nullptr && s.udp != expected))
        return nullptr;
    sock_proxy_client* rec = s.udp;
    // Cleared before the caller closes the socket: once closed, the number may be handed out and
    // registered again, and a late clear would wipe the new entry.
    s = fd_slot{};
    return rec;
}

int handle_sock_proxy_udp_backend(int vfd, char* buf) {
    sock_proxy_client* rec = nullptr;
    {
        mtx_guard hold(table_lock());
        const fd_slot& s = sock_prx_fd_hash[vfd];
        if (s.kind != slot_kind::udp) {
            VPN_LOG_DEBUG_("sock proxy udp backend: vfd %d isn't a sock proxy socket", vfd);
            return VPN_OK;
        }
        // Used below without the lock: while this thread runs, it alone takes UDP records out of
        // the table.
        rec = s.udp;
    }
    ssize_t n = dovev_vpn_recvfrom(vfd, buf, kReadMax, MSG_DONTWAIT, nullptr, nullptr);
    // During a stop even an empty receive goes on, so that the record and its socket are released
    // below.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && !stopping())
        return VPN_OK;
    int rc = VPN_OK;
    if (stopping()) {
        rc = VPN_ERR_INTERRUPTED;
    } else if (n <= 0) {
        int err = errno;
        if (n == 0)
            VPN_LOG_INFO_("sock proxy udp backend connection close, vfd %d", vfd);
        else
            VPN_LOG_ERROR_("sock proxy udp backend recv failed, vfd %d, ret %d, error %u(%s)", vfd,
                           static_cast<int>(n), static_cast<unsigned>(err), strerror(err));
        rc = VPN_ERR_SOCKET_READ;
    } else {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = rec->cli_ip;
        to.sin_port = rec->cli_port;
        // Sent from the entry's own socket, so the client sees the reply come from the port it
        // wrote to. The record's hold on the entry spans this send.
        ssize_t sent = native_sendto_all(rec->nfd, buf, static_cast<size_t>(n), to, proxy_stop());
        int err = errno;
        if (stopping()) {
            rc = VPN_ERR_INTERRUPTED;
        } else if (sent != n) {
            VPN_LOG_ERROR_(
                "sock proxy udp backend, sent data to client failed, vfd %d, len %d, ret "
                "%d, error %u(%s)",
                vfd, static_cast<int>(n), static_cast<int>(sent), static_cast<unsigned>(err),
                strerror(err));
            rc = VPN_ERR_SOCKET_SEND;
        }
    }
    // One reply per datagram: a later one finds the socket gone.
    if (take_udp_slot(vfd, rec) == rec) {
        dovev_vpn_close(vfd);
        free_udp_record(rec);
    }
    return rc;
}

void check_udp_client_entry(int count) {
    time_t now = now_s();
    for (int vfd = 0; vfd < count && vfd < kStackSocketSlots; ++vfd) {
        sock_proxy_client* rec = nullptr;
        {
            mtx_guard hold(table_lock());
            const fd_slot& s = sock_prx_fd_hash[vfd];
            if (s.kind != slot_kind::udp || now - s.udp->last_use <= kUdpMaxAgeS)
                continue;
            VPN_LOG_INFO_("a udp entry is time out, release it");
            // Takes the table lock a second time, which works because that mutex is recursive.
            rec = take_udp_slot(vfd, s.udp);
        }
        if (rec == nullptr)
            continue;
        dovev_vpn_close(vfd);
        free_udp_record(rec);
    }
}

// Between two waits nobody waits on a retired socket: close them.
void close_retired() {
    // Held across close and clear, so a front thread given the same number again cannot register
    // it until the slot is free.
    mtx_guard hold(table_lock());
    for (int i = 0; i < kStackSocketSlots; ++i)
        if (sock_prx_fd_hash[i].kind == slot_kind::retired) {
            dovev_vpn_close(i);
            sock_prx_fd_hash[i] = fd_slot{};
        }
}

struct backend_state {
    std::vector<char> buf = std::vector<char>(kReadMax);
    time_t last_aging = backend_started_at;
};

// Returns false to end the thread, on a stop, a failed select or a failed notifier read. A socket
// registered after the table scan is not lost: the wake-up that follows it ends the wait and the
// next pass picks it up.
bool backend_pass(backend_state& st) {
    close_retired();
    dovev_fd_set set;
    FD_ZERO(&set);
    int wake_fd = sock_prx_backend_notifier.recv_sock;
    // The notifier shares the stack's descriptor space, and its number was checked against the
    // table size when it was made.
    FD_SET(wake_fd, &set);
    int highest = wake_fd;
    {
        mtx_guard hold(table_lock());
        for (int i = 0; i < kStackSocketSlots; ++i) {
            slot_kind k = sock_prx_fd_hash[i].kind;
            if (k != slot_kind::tcp && k != slot_kind::udp)
                continue;
            FD_SET(i, &set);
            if (i > highest)
                highest = i;
        }
    }
    timeval wait = {kBackendWaitS, 0};
    int ready = dovev_vpn_select(highest + 1, &set, nullptr, nullptr, &wait);
    if (stopping())
        return false;
    if (ready < 0) {
        // Neither error ends the thread; the next pass builds a fresh set from the table.
        if (errno == EBADF || errno == EINTR)
            return true;
        int err = errno;
        VPN_LOG_ERROR_("virtual socket thread select failed, ret %d, error %u(%s)", ready,
                       static_cast<unsigned>(err), strerror(err));
        return false;
    }
    time_t now = now_s();
    // With waits that all time out at 150 s, the checks at 150 and 300 do nothing and the first
    // sweep comes at 450.
    if (now - st.last_aging > kAgingIntervalS) {
        st.last_aging = now;
        check_udp_client_entry(highest + 1);
    }
    if (ready == 0)
        return true;
    for (int i = 0; i <= highest; ++i) {
        if (i == wake_fd || !FD_ISSET(i, &set))
            continue;
        slot_kind k;
        {
            mtx_guard hold(table_lock());
            // Read again because the sweep above or the front thread may have changed the slot
            // since the wait.
            k = sock_prx_fd_hash[i].kind;
        }
        if (k == slot_kind::tcp)
            handle_sock_proxy_tcp_backend(i, st.buf.data());
        else if (k == slot_kind::udp)
            handle_sock_proxy_udp_backend(i, st.buf.data());
        if (stopping())
            return false;
    }
    if (FD_ISSET(wake_fd, &set) && sock_notifier_recv(&sock_prx_backend_notifier) != 0)
        return false;
    return true;
}

}  // namespace

void close_stack_sockets(bool all) {
    std::vector<sock_proxy_client*> records;
    {
        mtx_guard hold(table_lock());
        for (int i = 0; i < kStackSocketSlots; ++i) {
            fd_slot& s = sock_prx_fd_hash[i];
            if (s.kind == slot_kind::free)
                continue;
            // Without `all`, tcp and tcp_ended slots stay, since the front thread may still be
            // sending on them.
            if (!all && s.kind != slot_kind::udp && s.kind != slot_kind::retired)
                continue;
            if (s.kind == slot_kind::udp)
                records.push_back(s.udp);
            dovev_vpn_close(i);
            s = fd_slot{};
        }
    }
    // Freed after the lock is dropped, so entries are not released with the table locked.
    for (sock_proxy_client* rec : records)
        free_udp_record(rec);
}

int sock_proxy_backend_thread(void*) {
    set_signal_handler();
    thrd_set_name("sock_proxy_backend_thread");
    try {
        backend_state st;
        while (!stopping() && backend_pass(st)) {
        }
    } catch (const std::exception& e) {
        VPN_LOG_ERROR_("sock proxy backend thread: %s", e.what());
    }
    close_stack_sockets(false);
    VPN_LOG_INFO_("sock proxy backend thread end");
    // Comes last: clearing the handle tells a waiting stop that this thread is done with the
    // table.
    thread_leave(&sock_prx_backend_thrd);
    return 0;
}

}  // namespace sock_proxy
