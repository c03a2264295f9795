// The loopback notifier: one thread wakes another thread's select loop by
// sending a byte to a UDP socket that the loop watches.
#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "vpn_errors.h"
#include "vpn_log.h"
#include "vpn_util.h"

extern "C" {
const notifier_socket_ops* g_notifier_stack_ops;
}

namespace {

int native_udp_socket() { return socket(AF_INET, SOCK_DGRAM, 0); }
ssize_t native_recv(int fd, void* buf, size_t len, int flags) { return recv(fd, buf, len, flags); }

const notifier_socket_ops kNativeNotifierOps = {
    native_udp_socket, ::bind, ::getsockname, ::sendto, native_recv, ::close,
};

// Without the stack's calls every call fails, as on a stack that does not run.
const notifier_socket_ops kNoStackNotifierOps = {
    [] { return (errno = ENETDOWN, -1); },
    [](int, const sockaddr*, socklen_t) { return (errno = EBADF, -1); },
    [](int, sockaddr*, socklen_t*) { return (errno = EBADF, -1); },
    [](int, const void*, size_t, int, const sockaddr*, socklen_t) -> ssize_t {
        return (errno = EBADF, -1);
    },
    [](int, void*, size_t, int) -> ssize_t { return (errno = EBADF, -1); },
    [](int) { return (errno = EBADF, -1); },
};

const notifier_socket_ops& ops_of(const sock_notifier* n) {
    if (n->native) return kNativeNotifierOps;
    const notifier_socket_ops* stack = g_notifier_stack_ops;
    return stack != nullptr ? *stack : kNoStackNotifierOps;
}

constexpr unsigned char kWakeByte = 1;

sockaddr_in loopback_any_port() {
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

void close_both(sock_notifier* n) {
    const notifier_socket_ops& ops = ops_of(n);
    if (n->recv_sock >= 0) ops.close(n->recv_sock);
    if (n->send_sock >= 0) ops.close(n->send_sock);
    n->recv_sock = -1;
    n->send_sock = -1;
}

int fail_init(sock_notifier* n) {
    close_both(n);
    return 1;
}

// Any local process can send to a loopback port of the system: tie the
// receiving socket to our own sending socket so that only our wake-ups get
// through. Stack sockets need no tie: only this process reaches the stack's
// loopback, and the stack sends loopback datagrams from its interface address,
// which is not known before the first one goes out.
bool accept_only_own_sender(sock_notifier* n) {
    sockaddr_in sender = loopback_any_port();
    socklen_t len = sizeof sender;
    if (bind(n->send_sock, reinterpret_cast<const sockaddr*>(&sender), sizeof sender) != 0) {
        VPN_LOG_ERROR_("sock notifier bind failed, error %u\n", static_cast<unsigned>(errno));
        return false;
    }
    if (getsockname(n->send_sock, reinterpret_cast<sockaddr*>(&sender), &len) != 0) {
        VPN_LOG_ERROR_("sock notifier getsockname failed, error %u\n",
                       static_cast<unsigned>(errno));
        return false;
    }
    if (connect(n->recv_sock, reinterpret_cast<const sockaddr*>(&sender), sizeof sender) != 0) {
        VPN_LOG_ERROR_("sock notifier connect failed, error %u\n", static_cast<unsigned>(errno));
        return false;
    }
    return true;
}

}  // namespace

extern "C" int sock_notifier_init(sock_notifier* n, int native) {
    if (n == nullptr) return VPN_ERR_PARAMETER;
    n->addr = loopback_any_port();
    n->native = native;
    n->recv_sock = -1;
    n->send_sock = -1;
    const notifier_socket_ops& ops = ops_of(n);

    n->recv_sock = ops.udp_socket();
    if (n->recv_sock >= 0) n->send_sock = ops.udp_socket();
    if (n->recv_sock < 0 || n->send_sock < 0) {
        VPN_LOG_ERROR_("sock notifier, failed to create socket.\n");
        return fail_init(n);
    }
    if (ops.bind(n->recv_sock, reinterpret_cast<const sockaddr*>(&n->addr), sizeof n->addr) != 0) {
        VPN_LOG_ERROR_("sock notifier bind failed, error %u\n", static_cast<unsigned>(errno));
        return fail_init(n);
    }
    socklen_t len = sizeof n->addr;
    if (ops.getsockname(n->recv_sock, reinterpret_cast<sockaddr*>(&n->addr), &len) != 0) {
        VPN_LOG_ERROR_("sock notifier getsockname failed, error %u\n",
                       static_cast<unsigned>(errno));
        return fail_init(n);
    }

    if (n->native && !accept_only_own_sender(n)) return fail_init(n);
    return 0;
}

extern "C" int sock_notifier_notify(sock_notifier* n) {
    if (n == nullptr) return VPN_ERR_PARAMETER;
    ssize_t sent = ops_of(n).sendto(n->send_sock, &kWakeByte, 1, 0,
                                    reinterpret_cast<const sockaddr*>(&n->addr), sizeof n->addr);
    if (sent != 1) {
        VPN_LOG_ERROR_("sock notifier send faield, errno %d\n", errno);
        return 1;
    }
    return 0;
}

extern "C" int sock_notifier_recv(sock_notifier* n) {
    if (n == nullptr) return VPN_ERR_PARAMETER;
    unsigned char wake = 0;
    if (ops_of(n).recv(n->recv_sock, &wake, 1, 0) != 1) {
        VPN_LOG_ERROR_("sock notifier recv faield, errno %d\n", errno);
        return 1;
    }
    return 0;
}

extern "C" int sock_notifier_destroy(sock_notifier* n) {
    if (n == nullptr) return VPN_ERR_PARAMETER;
    close_both(n);
    memset(n, 0, sizeof *n);
    n->recv_sock = -1;
    n->send_sock = -1;
    return 0;
}
