/*
 * One loop, `send_all`, carries the bulk sends: it takes a non-blocking send attempt and a bounded
 * wait as callables, so native and stack sockets differ just in those two. It looks at the stop
 * flags, tries to send, and waits only after an attempt that moved nothing. A stack socket goes
 * through `stack_connect` first, which leaves it in the non-blocking mode `stack_send_all` counts
 * on; the native sends ask for that mode on each call instead. The remaining functions make stack
 * sockets, build the listening address and set the process-wide SIGPIPE handling.
 */
#include "proxy_io.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include "vpn_globals.h"
#include "vpn_lwip.h"

namespace {

// Keep this at 1000 or more: `stack_wait` divides it by 1000 for its select, so 500 would become a
// 0 s timeout and the loops would spin.
constexpr int kSliceMs = 1000;
constexpr int kConnectRecheckMs = 1;

// The stack's descriptors are below the select set's size, so its select is
// the one wait it offers.
int stack_wait(int vfd, bool for_write) {
    dovev_fd_set set;
    FD_ZERO(&set);
    FD_SET(vfd, &set);
    struct timeval slice = {kSliceMs / 1000, 0};
    return dovev_vpn_select(vfd + 1, for_write ? nullptr : &set, for_write ? &set : nullptr,
                            nullptr, &slice);
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// Returns the bytes sent even after a failure, so callers compare the result with `len`. With 10
// bytes to send and attempts that take 6 and then 4, `send_once` gets the offsets 0 and 6.
template <typename SendOnce, typename Wait>
ssize_t send_all(size_t len, const proxy_stop_flags& stop, SendOnce send_once, Wait wait) {
    size_t sent = 0;
    while (sent < len) {
        if (stop.raised()) {
            errno = EINTR;
            break;
        }
        ssize_t n = send_once(sent);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && !would_block(errno)) break;
        // A timeout gives 0 and goes round again, which brings the loop back to the stop check.
        if (wait() < 0 && errno != EINTR) break;
    }
    return static_cast<ssize_t>(sent);
}

}  // namespace

bool proxy_stop_flags::raised() const {
    return (proxy != nullptr && stop_flag_get(proxy) != 0) ||
           (session != nullptr && stop_flag_get(session) != 0);
}

ssize_t native_send_all(int fd, const void* data, size_t len, const proxy_stop_flags& stop) {
    const char* bytes = static_cast<const char*>(data);
    return send_all(
        len, stop,
        [&](size_t off) { return send(fd, bytes + off, len - off, MSG_NOSIGNAL | MSG_DONTWAIT); },
        [&] {
            struct pollfd p = {fd, POLLOUT, 0};
            return poll(&p, 1, kSliceMs);
        });
}

ssize_t native_sendto_all(int fd, const void* data, size_t len, const sockaddr_in& to,
                          const proxy_stop_flags& stop) {
    const char* bytes = static_cast<const char*>(data);
    return send_all(
        len, stop,
        [&](size_t off) {
            return sendto(fd, bytes + off, len - off, MSG_NOSIGNAL | MSG_DONTWAIT,
                          reinterpret_cast<const sockaddr*>(&to), sizeof to);
        },
        [&] {
            struct pollfd p = {fd, POLLOUT, 0};
            return poll(&p, 1, kSliceMs);
        });
}

ssize_t stack_send_all(int vfd, const void* data, size_t len, const proxy_stop_flags& stop) {
    const char* bytes = static_cast<const char*>(data);
    return send_all(
        len, stop, [&](size_t off) { return dovev_vpn_send(vfd, bytes + off, len - off, 0); },
        [&] { return stack_wait(vfd, true); });
}

int stack_connect(int vfd, const sockaddr_in& to, const proxy_stop_flags& stop) {
    int flags = dovev_vpn_fcntl(vfd, F_GETFL, 0);
    if (flags < 0 || dovev_vpn_fcntl(vfd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
    if (dovev_vpn_connect(vfd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return 0;
    if (errno != EINPROGRESS && errno != EALREADY) return -1;
    for (;;) {
        if (stop.raised()) {
            errno = EINTR;
            return -1;
        }
        int ready = stack_wait(vfd, true);
        if (ready < 0 && errno != EINTR) return -1;
        if (ready <= 0) continue;
        int err = 0;
        socklen_t err_len = sizeof err;
        if (dovev_vpn_getsockopt(vfd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return -1;
        // SO_ERROR holds the outcome of the pending connect. It goes into errno so that a late
        // refusal reaches the caller the same way as an immediate one.
        if (err != 0) {
            errno = err;
            return -1;
        }
        // Under load the stack has reported a new socket writable, with no
        // error, before its handshake ended (on a socket number just freed
        // and reused); the first send then fails with EINPROGRESS. A second
        // connect tells: EISCONN once the connection is up.
        if (dovev_vpn_connect(vfd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 ||
            errno == EISCONN)
            return 0;
        if (errno != EALREADY && errno != EINPROGRESS) return -1;
        // The mark stays: pause instead of spinning on the wait.
        poll(nullptr, 0, kConnectRecheckMs);
    }
}

int new_stack_socket(int type) {
    int vfd = dovev_vpn_socket(AF_INET, type, 0);
    if (vfd >= kStackSocketSlots) {
        dovev_vpn_close(vfd);
        // Set after the close, which may change errno itself. A failed creation gives a negative
        // number, skips this branch and keeps its own errno; 1023 is the highest number let
        // through.
        errno = EMFILE;
        return -1;
    }
    return vfd;
}

sockaddr_in proxy_listen_addr(uint16_t port_net) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr =
        htonl((g_l3vpn_data.sess.flags & VPN_FLAG_BIND_ALL) ? INADDR_ANY : INADDR_LOOPBACK);
    addr.sin_port = port_net;
    return addr;
}

void set_signal_handler() { signal(SIGPIPE, SIG_IGN); }
