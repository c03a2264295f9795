// The local HTTP proxy's backend thread: it waits on every registered stack
// socket and relays what destinations send back to their clients.
#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include <vector>

#include "dovev_vpn.h"
#include "http_proxy_threads.h"
#include "osal.h"
#include "proxy_io.h"
#include "vpn_errors.h"
#include "vpn_log.h"
#include "vpn_lwip.h"
#include "vpn_util.h"

namespace http_proxy {
namespace {

// Relays bytes from stack sockets to native client sockets, using the shared slot table that maps
// a stack socket number (vfd) to its client socket (nfd). A pass closes retired sockets, selects
// on the registered ones plus the notifier, then reads from the ready ones and sends to their
// clients. The front thread registers and retires slots under lock(); this thread marks an ended
// destination and shuts its client socket down, leaving the release of the client to the front
// thread.
constexpr size_t kDestinationReadMax = 65536;

int handle_proxy_backend_socket(int vfd, char* buf) {
    mtx_lock(lock());
    int32_t nfd = slot_peek(vfd);
    if (nfd < 0) {
        mtx_unlock(lock());
        VPN_LOG_DEBUG_("handle http backend socket: nfd of vfd %d was closed or vfd isn't a http "
                       "socket",
                       vfd);
        return 1;
    }
    // Read under the lock, so the front thread can't retire the slot between the check above and
    // the read. MSG_DONTWAIT keeps a stale readiness from blocking while the lock is held.
    ssize_t n = dovev_vpn_recv(vfd, buf, kDestinationReadMax, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        mtx_unlock(lock());
        return VPN_OK;
    }
    if (n <= 0) {
        int err = errno;
        if (n == 0)
            VPN_LOG_INFO_("http backend socket close, vfd %d, nfd: %d", vfd, nfd);
        else
            VPN_LOG_ERROR_("http backend socket recv failed, vfd %d, nfd: %d, ret %d, error %u(%s)",
                           vfd, nfd, static_cast<int>(n), static_cast<unsigned>(err), strerror(err));
        // The front thread reads the end and frees the client, closing both.
        slot_set(vfd, kSlotEnded);
        shutdown(nfd, SHUT_RDWR);
        mtx_unlock(lock());
        return VPN_ERR_SOCKET_READ;
    }
    // Published before the lock is released: free_client waits while this equals its nfd, so the
    // descriptor can't be closed and its number reused during the unlocked send below.
    backend_sending_nfd = nfd;
    mtx_unlock(lock());

    ssize_t sent = native_send_all(nfd, buf, static_cast<size_t>(n), proxy_stop());
    int err = errno;

    mtx_guard hold(lock());
    backend_sending_nfd = -1;
    cnd_broadcast(backend_send_done());
    if (sent == n) return VPN_OK;
    VPN_LOG_ERROR_("http backend socket sent data to client failed, vfd %d, nfd %d, len %d, ret %d, "
                   "error %u(%s)",
                   vfd, nfd, static_cast<int>(n), static_cast<int>(sent), static_cast<unsigned>(err),
                   strerror(err));
    // The front thread may have retired the slot during the send. Writing kSlotEnded over
    // kSlotRetired would hide the socket from close_retired, and the client no longer holds its
    // vfd to close it.
    if (slot_peek(vfd) == nfd) {
        slot_set(vfd, kSlotEnded);
        shutdown(nfd, SHUT_RDWR);
    }
    return VPN_ERR_SOCKET_SEND;
}

// Between two waits nobody waits on a retired socket: close them.
void close_retired() {
    mtx_guard hold(lock());
    for (int i = 0; i < kStackSocketSlots; ++i)
        if (slot_peek(i) == kSlotRetired) {
            dovev_vpn_close(i);
            slot_set(i, kSlotFree);
        }
}

bool backend_pass(std::vector<char>& buf) {
    close_retired();
    dovev_fd_set set;
    FD_ZERO(&set);
    int wake = http_prx_backend_notifier.recv_sock;
    FD_SET(wake, &set);
    int highest = wake;
    for (int i = 0; i < kStackSocketSlots; ++i)
        if (slot_peek(i) >= 0) {
            FD_SET(i, &set);
            if (i > highest) highest = i;
        }
    int ready = dovev_vpn_select(highest + 1, &set, nullptr, nullptr, nullptr);
    if (stopping()) {
        VPN_LOG_INFO_("http proxy backend thread, interrupted.");
        return false;
    }
    if (ready < 0) {
        // A destination the front thread has just closed.
        if (errno == EBADF || errno == EINTR) return true;
        int err = errno;
        VPN_LOG_ERROR_("http proxy backend socket select failed, ret %d, error %u(%s)", ready,
                       static_cast<unsigned>(err), strerror(err));
        return false;
    }
    if (ready == 0) return true;
    for (int i = 0; i <= highest; ++i) {
        // The set is a snapshot from before the wait, so a slot retired since then is skipped
        // here.
        if (i == wake || !FD_ISSET(i, &set) || slot_peek(i) < 0) continue;
        handle_proxy_backend_socket(i, buf.data());
        if (stopping()) return false;
    }
    // A slot is set before its wake is sent, and the next pass rebuilds the set from the table, so
    // several wakes drained as one lose nothing.
    if (FD_ISSET(wake, &set) && sock_notifier_recv(&http_prx_backend_notifier) != 0) return false;
    return true;
}

}  // namespace

int http_proxy_backend_thread(void*) {
    set_signal_handler();
    thrd_set_name("http_proxy_back");
    try {
        std::vector<char> buf(kDestinationReadMax);
        while (!stopping() && backend_pass(buf)) {
        }
    } catch (const std::exception& e) {
        VPN_LOG_ERROR_("http proxy backend thread: %s", e.what());
    }
    VPN_LOG_INFO_("http proxy backend thread exit");
    thread_leave(&http_prx_backend_thrd);
    return 0;
}

}  // namespace http_proxy
