/*
 * Supports gateway connections with traffic counting, address text and a TCP connect with a time
 * limit. The text helpers choose between a session's IPv4 and IPv6 address by whether the IPv4 one
 * is set. The connect switches the descriptor to non-blocking mode, then polls in short slices so
 * that a stop flag is noticed while it waits.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <time.h>

#include "conn_internal.h"
#include "platform/clock.h"
#include "vpn_events.h"

namespace {

// Longest single poll, and so about the longest delay before a raised stop flag is seen.
constexpr int kWaitSliceMs = 100;

}  // namespace

void count_sent(const vpn_session* sess, size_t n) {
    if (sess->server_type != kDummyDevice) stat_send_add(n);
}

void count_received(const vpn_session* sess, size_t n) {
    if (sess->server_type != kDummyDevice) stat_recv_add(n);
}

std::string ipv4_text(uint32_t addr_net) {
    const auto* b = reinterpret_cast<const uint8_t*>(&addr_net);
    char text[16];
    snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return text;
}

std::string ipv6_text(const in6_addr& addr) {
    // Starts empty, so a failed conversion returns an empty string.
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(AF_INET6, &addr, text, sizeof text);
    return text;
}

bool session_uses_ipv4(const vpn_session* sess) { return sess->server_addr.sin_addr.s_addr != 0; }

std::string session_addr_text(const vpn_session* sess) {
    return session_uses_ipv4(sess) ? ipv4_text(sess->server_addr.sin_addr.s_addr)
                                   : ipv6_text(sess->server_addr6.sin6_addr);
}

// The descriptor stays non-blocking and open on every return; closing it is up to the caller.
connect_wait_result connect_with_wait(int fd, const sockaddr* address, socklen_t length,
                                      int wait_ms, const uint32_t* stop) {
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    if (connect(fd, address, length) == 0) return connect_wait_result::connected;
    if (errno != EINPROGRESS) return connect_wait_result::failed_at_once;

    // poll, not select: descriptors above FD_SETSIZE are common in the tunnel.
    int64_t deadline = platform_monotonic_ms() + wait_ms;
    pollfd pfd{fd, POLLOUT, 0};
    for (;;) {
        if (stop != nullptr && __atomic_load_n(stop, __ATOMIC_RELAXED) != 0)
            return connect_wait_result::stopped;
        int64_t left = deadline - platform_monotonic_ms();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return connect_wait_result::not_connected;
        }
        pfd.revents = 0;
        // A wait of 250 ms polls for about 100, 100 and 50 ms, so the last slice does not overrun
        // the deadline.
        int n = poll(&pfd, 1, static_cast<int>(left < kWaitSliceMs ? left : kWaitSliceMs));
        if (n < 0) return connect_wait_result::wait_failed;
        if (n > 0) break;
    }
    // poll also wakes for a connect that failed, so SO_ERROR has to tell the outcome. An event
    // without POLLOUT and without an error code is reported as ECONNREFUSED.
    int so_error = 0;
    socklen_t so_len = sizeof so_error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0)
        return connect_wait_result::no_socket_error;
    if (so_error != 0 || !(pfd.revents & POLLOUT)) {
        errno = so_error != 0 ? so_error : ECONNREFUSED;
        return connect_wait_result::not_connected;
    }
    return connect_wait_result::connected;
}
