// The receive side of the speed tunnel: the open handshake's wait for one
// datagram, and the data path's reads of datagrams taken a batch at a time.
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <memory>
#include <new>

#include "speed_tunnel_guard.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_log.h"
#include "vpn_speed_tunnel.h"

namespace {

// The wait is cut in slices so that a stop or a teardown ends it soon.
constexpr int kSliceMs = 100;

int load_sock(const int32_t* sock) { return __atomic_load_n(sock, __ATOMIC_ACQUIRE); }

// Datagrams are taken from the socket several to a system call and handed
// on from memory one by one (DTLS ones opened). The largest record with its
// header and MAC and padding fits a slot; a longer datagram is cut (and a
// DTLS one fails its MAC).
constexpr unsigned kBatch = 32;
constexpr size_t kSlot = 16384 + 2048;

// What one receive took and the reader has not handed on yet. Only the
// select loop reads the speed tunnel, so it is that thread's alone. It
// belongs to one socket and connection (none for a plain speed tunnel):
// another speed tunnel starts afresh.
struct datagram_batch {
    std::unique_ptr<uint8_t[]> area;
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    unsigned count = 0;
    unsigned next = 0;
    // The last open filled the caller's room: the connection may hold more.
    bool held = false;
    int sock = -1;
    const tls_conn* conn = nullptr;

    void bind_to(int s, const tls_conn* c) {
        if (s == sock && c == conn) return;
        sock = s;
        conn = c;
        count = next = 0;
        held = false;
    }
    // Fills the batch from the socket: false when nothing came (errno set
    // when the receive failed).
    bool fill() {
        next = count = 0;
        if (!area) {
            area.reset(new (std::nothrow) uint8_t[kBatch * kSlot]);
            if (!area) {
                errno = ENOMEM;
                return false;
            }
            for (unsigned i = 0; i < kBatch; ++i) {
                iov[i] = {area.get() + i * kSlot, kSlot};
                msgs[i] = {};
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
        }
        int n = recvmmsg(sock, msgs, kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) return false;
        count = static_cast<unsigned>(n);
        return true;
    }
};

datagram_batch g_batch;

// The next plain datagram as it came, cut to `len`: its length, 0 when
// nothing is there, -1 when the receive failed.
int plain_recv(int sock, void* buf, size_t len) {
    g_batch.bind_to(sock, nullptr);
    if (g_batch.next == g_batch.count && !g_batch.fill())
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    unsigned i = g_batch.next++;
    size_t n = g_batch.msgs[i].msg_len < len ? g_batch.msgs[i].msg_len : len;
    memcpy(buf, g_batch.iov[i].iov_base, n);
    return static_cast<int>(n);
}

// The next DTLS data of the speed tunnel into `buf`: what the connection
// still holds first, then the data of the batch's datagrams as far as `buf`
// holds them (the batch is filled when empty).
int dtls_recv(int sock, tls_conn* dtls, void* buf, size_t len) {
    g_batch.bind_to(sock, dtls);
    tls_error err;
    size_t got = 0;
    auto failed = [&] {
        errno = err.sys_errno != 0 ? err.sys_errno : EPROTO;
        return -1;
    };
    // What the connection holds: false when it failed.
    auto drain = [&] {
        if (tls_conn_open(dtls, nullptr, 0, buf, len, &got, &err) != tls_status::ok) return false;
        g_batch.held = got == len;
        return true;
    };
    if (g_batch.held) {
        if (!drain()) return failed();
        if (got > 0) return static_cast<int>(got);
    }
    for (;;) {
        if (g_batch.next == g_batch.count && !g_batch.fill()) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
            // The socket is empty: what the connection holds yet (records
            // the handshake's reads took ahead).
            if (tls_conn_pending(dtls) == 0) return 0;
            return drain() ? static_cast<int>(got) : failed();
        }
        // The rest of the batch under one hold of the connection's lock:
        // the tun thread seals its records under it too.
        tls_msg datagrams[kBatch];
        size_t n = 0;
        for (unsigned i = g_batch.next; i < g_batch.count; ++i)
            datagrams[n++] = {g_batch.iov[i].iov_base, g_batch.msgs[i].msg_len};
        size_t opened = 0;
        tls_status st = tls_conn_open_each(dtls, datagrams, n, buf, len, &got, &opened, &err);
        g_batch.next += static_cast<unsigned>(opened);
        // The data before a datagram that failed comes first; that datagram
        // fails again on the next read.
        if (st != tls_status::ok && got == 0) return failed();
        if (st != tls_status::ok) return static_cast<int>(got);
        g_batch.held = got == len;
        // Datagrams of no data (dropped records) let the next ones speak.
        if (got > 0) return static_cast<int>(got);
    }
}

}  // namespace

extern "C" {

int udp_recv_not_encrypt(int32_t* sock, void* buf, int len, int* received, int seconds) {
    *received = 0;
    if (load_sock(sock) == -1) return VPN_ERR_INTERRUPTED;
    int left_ms = seconds * 1000;
    short revents = 0;
    // poll, not select: the tunnel threads hold descriptors above FD_SETSIZE.
    while (revents == 0) {
        if (speed_tunnel_run_ending(&g_l3vpn_data)) return VPN_ERR_INTERRUPTED;
        int fd = load_sock(sock);
        if (fd == -1) return VPN_ERR_INTERRUPTED;
        if (left_ms <= 0) {
            VPN_LOG_WARNING_("select timeout in udp socket.\n");
            return VPN_ERR_SELECT;
        }
        int slice = left_ms < kSliceMs ? left_ms : kSliceMs;
        pollfd pfd{fd, POLLIN, 0};
        int n = poll(&pfd, 1, slice);
        if (n < 0) {
            if (errno == EINTR) {
                VPN_LOG_WARNING_("udp recv failed, interrupted\n");
                return VPN_ERR_INTERRUPTED;
            }
            VPN_LOG_WARNING_("udp recv select failed error [%d]\n", errno);
            return VPN_ERR_SELECT;
        }
        left_ms -= slice;
        if (n > 0) revents = pfd.revents;
    }
    speed_tunnel_borrow borrow(sock);
    if (!borrow.ok()) return VPN_ERR_INTERRUPTED;
    if ((revents & (POLLIN | POLLERR | POLLHUP)) == 0) return 0;
    // Connected to the gateway: only its datagrams come.
    ssize_t n = recv(borrow.sock(), buf, static_cast<size_t>(len), MSG_DONTWAIT);
    if (n > 0) {
        *received = static_cast<int>(n);
        return 0;
    }
    if (n == 0) {
        VPN_LOG_ERROR_("recv from udp socket failed, socket is closed, error %d\n", errno);
        return VPN_ERR_UDP_RECV;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (errno == EINTR) {
        VPN_LOG_ERROR_("recv from udp socket failed, interrupted\n");
        return VPN_ERR_INTERRUPTED;
    }
    VPN_LOG_ERROR_("recv from udp socket failed, error [%d]\n", errno);
    return VPN_ERR_UDP_RECV;
}

int udp_recv_data(udp_context* udp, void* buf, int len) {
    speed_tunnel_borrow borrow(udp);
    if (!borrow.ok()) {
        errno = EBADF;
        return -1;
    }
    if (len <= 0) return 0;
    if (borrow.dtls() == nullptr) return plain_recv(borrow.sock(), buf, static_cast<size_t>(len));
    return dtls_recv(borrow.sock(), borrow.dtls(), buf, static_cast<size_t>(len));
}

int udp_pending(udp_context* udp) {
    speed_tunnel_borrow borrow(udp);
    if (!borrow.ok()) return 0;
    g_batch.bind_to(borrow.sock(), borrow.dtls());
    if (g_batch.next < g_batch.count || g_batch.held) return 1;
    return borrow.dtls() != nullptr && tls_conn_pending(borrow.dtls()) > 0 ? 1 : 0;
}

}  // extern "C"
