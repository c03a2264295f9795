#include "loopback.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <climits>

#include "ipc_log.h"
#include "vpn_errors.h"

namespace VIZAvozuvov::IPC {

int wait_readable_until(int fd, int64_t deadline_ms) {
    pollfd pfd{fd, POLLIN, 0};
    for (;;) {
        int64_t left_ms = deadline_ms - platform_monotonic_ms();
        if (left_ms < 0)
            left_ms = 0;
        int rc = poll(&pfd, 1, static_cast<int>(left_ms < INT_MAX ? left_ms : INT_MAX));
        if (rc > 0)
            return (pfd.revents & (POLLIN | POLLERR | POLLHUP)) != 0 ? 0 : 1;
        if (rc < 0 && errno != EINTR)
            return 1;
        if (rc == 0 && left_ms < INT_MAX)
            return 1;
    }
}

sockaddr_in loopback_addr(unsigned short port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

int open_bound_socket(int type, unsigned short port, int* fd, sockaddr_in* bound) {
    *fd = -1;
    int sock = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return VPN_ERR_SOCKET_CREATE;
    *bound = loopback_addr(port);
    if (bind(sock, reinterpret_cast<const sockaddr*>(bound), sizeof *bound) != 0) {
        *bound = loopback_addr(0);
        if (bind(sock, reinterpret_cast<const sockaddr*>(bound), sizeof *bound) != 0) {
            IPC_LOG_ERROR("failed to bind port\n");
            close(sock);
            return VPN_ERR_SOCKET_BIND;
        }
    }
    socklen_t len = sizeof *bound;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(bound), &len) != 0) {
        IPC_LOG_ERROR("failed to get bind port\n");
        close(sock);
        return VPN_ERR_SOCKET_BIND;
    }
    *fd = sock;
    return VPN_OK;
}

int open_daemon_socket(int kind, int type, int* fd, sockaddr_in* daemon) {
    unsigned short daemon_port = kDefaultDaemonPort;
    GetBindPort(&daemon_port, kind);
    *daemon = loopback_addr(daemon_port);
    close_fd(fd);
    *fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    return *fd < 0 ? VPN_ERR_SOCKET_CREATE : VPN_OK;
}

int receive_reply_from(int fd, const sockaddr_in& from, int64_t deadline_ms, char* out, size_t cap,
                       size_t* got) {
    for (;;) {
        if (wait_readable_until(fd, deadline_ms) != 0) {
            errno = ETIMEDOUT;
            return 1;
        }
        sockaddr_in sender{};
        socklen_t sender_len = sizeof sender;
        ssize_t n =
            recvfrom(fd, out, cap, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sender), &sender_len);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return -1;
        }
        // Any local process can reach this socket: only the daemon's own
        // address and port make a reply.
        if (sender.sin_family == AF_INET && sender.sin_port == from.sin_port &&
            sender.sin_addr.s_addr == from.sin_addr.s_addr) {
            *got = static_cast<size_t>(n);
            return 0;
        }
    }
}

void close_fd(int* fd) {
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

}  // namespace VIZAvozuvov::IPC
