// The receive side of the speed tunnel: the open handshake's wait for one
// datagram, and the data path's read of one datagram or DTLS record.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include "speed_tunnel_guard.h"
#include "vpn_globals.h"
#include "vpn_log.h"
#include "vpn_speed_tunnel.h"

namespace {

constexpr int kErrSelect = 29;
constexpr int kErrInterrupted = 41;
constexpr int kErrRecv = 47;
// The wait is cut in slices so that a stop or a teardown ends it soon.
constexpr int kSliceMs = 100;

int load_sock(const int32_t* sock) { return __atomic_load_n(sock, __ATOMIC_ACQUIRE); }

}  // namespace

extern "C" {

int udp_recv_not_encrypt(int32_t* sock, void* buf, int len, int* received, int seconds) {
    *received = 0;
    if (load_sock(sock) == -1) return kErrInterrupted;
    int left_ms = seconds * 1000;
    short revents = 0;
    // poll, not select: the tunnel threads hold descriptors above FD_SETSIZE.
    while (revents == 0) {
        if (speed_tunnel_run_ending(&g_l3vpn_data)) return kErrInterrupted;
        int fd = load_sock(sock);
        if (fd == -1) return kErrInterrupted;
        if (left_ms <= 0) {
            VPN_LOG_WARNING_("select timeout in udp socket.\n");
            return kErrSelect;
        }
        int slice = left_ms < kSliceMs ? left_ms : kSliceMs;
        pollfd pfd{fd, POLLIN, 0};
        int n = poll(&pfd, 1, slice);
        if (n < 0) {
            if (errno == EINTR) {
                VPN_LOG_WARNING_("udp recv failed, interrupted\n");
                return kErrInterrupted;
            }
            VPN_LOG_WARNING_("udp recv select failed error [%d]\n", errno);
            return kErrSelect;
        }
        left_ms -= slice;
        if (n > 0) revents = pfd.revents;
    }
    speed_tunnel_borrow borrow(sock);
    if (!borrow.ok()) return kErrInterrupted;
    if ((revents & (POLLIN | POLLERR | POLLHUP)) == 0) return 0;
    // Connected to the gateway: only its datagrams come.
    ssize_t n = recv(borrow.sock(), buf, static_cast<size_t>(len), MSG_DONTWAIT);
    if (n > 0) {
        *received = static_cast<int>(n);
        return 0;
    }
    if (n == 0) {
        VPN_LOG_ERROR_("recv from udp socket failed, socket is closed, error %d\n", errno);
        return kErrRecv;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (errno == EINTR) {
        VPN_LOG_ERROR_("recv from udp socket failed, interrupted\n");
        return kErrInterrupted;
    }
    VPN_LOG_ERROR_("recv from udp socket failed, error [%d]\n", errno);
    return kErrRecv;
}

int udp_recv_data(udp_context* udp, void* buf, int len) {
    speed_tunnel_borrow borrow(udp);
    if (!borrow.ok()) {
        errno = EBADF;
        return -1;
    }
    if (borrow.dtls() == nullptr) {
        ssize_t n = recv(borrow.sock(), buf, static_cast<size_t>(len), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
        return static_cast<int>(n);
    }
    tls_wait now;
    now.timeout_ms = 0;
    size_t got = 0;
    tls_error err;
    tls_status st = tls_conn_read(borrow.dtls(), buf, static_cast<size_t>(len), &got, now, &err);
    if (st == tls_status::ok) return static_cast<int>(got);
    if (st == tls_status::timed_out) return 0;
    errno = err.sys_errno != 0 ? err.sys_errno : EPROTO;
    return -1;
}

int udp_pending(udp_context* udp) {
    speed_tunnel_borrow borrow(udp);
    if (!borrow.ok() || borrow.dtls() == nullptr) return 0;
    return tls_conn_pending(borrow.dtls()) > 0 ? 1 : 0;
}

}  // extern "C"
