// The in-process stack's socket calls under the library's names: each one
// passes its arguments on and returns the stack's result as it is. Before the
// stack runs there is nothing to pass them to: a socket cannot be made and no
// name resolves (the stack itself would crash on its missing core lock).
// The loopback notifier's stack sockets use the same calls.
#include <errno.h>
#include <netdb.h>

#include "platform/tunlayer.h"
#include "vpn_lwip.h"
#include "vpn_util.h"

int dovev_vpn_socket(int domain, int type, int protocol) {
    if (!tunlayer_running()) {
        errno = ENETDOWN;
        return -1;
    }
    return lwip_socket(domain, type, protocol);
}

int dovev_vpn_bind(int s, const struct sockaddr* name, socklen_t namelen) {
    return lwip_bind(s, name, namelen);
}

int dovev_vpn_listen(int s, int backlog) {
    return lwip_listen(s, backlog);
}

int dovev_vpn_accept(int s, struct sockaddr* addr, socklen_t* addrlen) {
    return lwip_accept(s, addr, addrlen);
}

int dovev_vpn_connect(int s, const struct sockaddr* name, socklen_t namelen) {
    return lwip_connect(s, name, namelen);
}

int dovev_vpn_shutdown(int s, int how) {
    return lwip_shutdown(s, how);
}

int dovev_vpn_close(int s) {
    return lwip_close(s);
}

int dovev_vpn_getpeername(int s, struct sockaddr* name, socklen_t* namelen) {
    return lwip_getpeername(s, name, namelen);
}

int dovev_vpn_getsockname(int s, struct sockaddr* name, socklen_t* namelen) {
    return lwip_getsockname(s, name, namelen);
}

int dovev_vpn_getsockopt(int s, int level, int optname, void* optval, socklen_t* optlen) {
    return lwip_getsockopt(s, level, optname, optval, optlen);
}

int dovev_vpn_setsockopt(int s, int level, int optname, const void* optval, socklen_t optlen) {
    return lwip_setsockopt(s, level, optname, optval, optlen);
}

ssize_t dovev_vpn_recv(int s, void* mem, size_t len, int flags) {
    return lwip_recv(s, mem, len, flags);
}

ssize_t dovev_vpn_read(int s, void* mem, size_t len) {
    return lwip_read(s, mem, len);
}

ssize_t dovev_vpn_recvfrom(int s, void* mem, size_t len, int flags, struct sockaddr* from,
                           socklen_t* fromlen) {
    return lwip_recvfrom(s, mem, len, flags, from, fromlen);
}

ssize_t dovev_vpn_send(int s, const void* data, size_t size, int flags) {
    return lwip_send(s, data, size, flags);
}

ssize_t dovev_vpn_write(int s, const void* data, size_t size) {
    return lwip_write(s, data, size);
}

ssize_t dovev_vpn_sendto(int s, const void* data, size_t size, int flags, const struct sockaddr* to,
                         socklen_t tolen) {
    return lwip_sendto(s, data, size, flags, to, tolen);
}

int dovev_vpn_select(int maxfdp1, dovev_fd_set* readset, dovev_fd_set* writeset,
                     dovev_fd_set* exceptset, struct timeval* timeout) {
    return lwip_select(maxfdp1, readset, writeset, exceptset, timeout);
}

int dovev_vpn_ioctl(int s, long cmd, void* argp) {
    return lwip_ioctl(s, cmd, argp);
}

int dovev_vpn_fcntl(int s, int cmd, int val) {
    return lwip_fcntl(s, cmd, val);
}

struct hostent* dovev_vpn_gethostbyname(const char* name) {
    if (!tunlayer_running())
        return nullptr;
    return lwip_gethostbyname(name);
}

int dovev_vpn_gethostbyname_r(const char* name, struct hostent* ret, char* buf, size_t buflen,
                              struct hostent** result, int* h_errnop) {
    if (!tunlayer_running()) {
        if (result != nullptr) *result = nullptr;
        if (h_errnop != nullptr) *h_errnop = HOST_NOT_FOUND;
        return -1;
    }
    return lwip_gethostbyname_r(name, ret, buf, buflen, result, h_errnop);
}

int dovev_vpn_getaddrinfo(const char* nodename, const char* servname, const struct addrinfo* hints,
                          struct addrinfo** res) {
    if (!tunlayer_running())
        return EAI_FAIL;
    return lwip_getaddrinfo(nodename, servname, hints, res);
}

void dovev_vpn_freeaddrinfo(struct addrinfo* ai) {
    lwip_freeaddrinfo(ai);
}

namespace {

int notifier_udp_socket() { return dovev_vpn_socket(AF_INET, SOCK_DGRAM, 0); }

const notifier_socket_ops kStackNotifierOps = {
    notifier_udp_socket, dovev_vpn_bind, dovev_vpn_getsockname,
    dovev_vpn_sendto,    dovev_vpn_recv, dovev_vpn_close,
};

// The loopback notifier below makes its stack sockets with these calls. Set
// before main, here: a program that can make a stack notifier uses the
// stack's socket calls, so it links this file.
struct notifier_ops_setter {
    notifier_ops_setter() { g_notifier_stack_ops = &kStackNotifierOps; }
} g_notifier_ops_setter;

}  // namespace
