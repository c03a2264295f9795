/*
 * Socket calls of the in-process TCP/IP stack, under the library's public
 * names. Descriptors are the stack's own numbering, valid only with these
 * calls; addresses use the system's socket address layout, which the stack
 * shares. The stack's descriptor set type is `dovev_fd_set`, the system's
 * fd_set filled with stack descriptors (all below FD_SETSIZE). Results and
 * errno are the stack's; the name lookups return the system's netdb records
 * and codes.
 */
#ifndef TERVOX_VPN_LWIP_H
#define TERVOX_VPN_LWIP_H

#include <netdb.h>
#include <stddef.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "vpn_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef fd_set dovev_fd_set;

int dovev_vpn_socket(int domain, int type, int protocol);
int dovev_vpn_bind(int s, const struct sockaddr* name, socklen_t namelen);
int dovev_vpn_listen(int s, int backlog);
int dovev_vpn_accept(int s, struct sockaddr* addr, socklen_t* addrlen);
int dovev_vpn_connect(int s, const struct sockaddr* name, socklen_t namelen);
int dovev_vpn_shutdown(int s, int how);
int dovev_vpn_close(int s);
int dovev_vpn_getpeername(int s, struct sockaddr* name, socklen_t* namelen);
int dovev_vpn_getsockname(int s, struct sockaddr* name, socklen_t* namelen);
int dovev_vpn_getsockopt(int s, int level, int optname, void* optval, socklen_t* optlen);
int dovev_vpn_setsockopt(int s, int level, int optname, const void* optval, socklen_t optlen);
ssize_t dovev_vpn_recv(int s, void* mem, size_t len, int flags);
ssize_t dovev_vpn_read(int s, void* mem, size_t len);
ssize_t dovev_vpn_recvfrom(int s, void* mem, size_t len, int flags, struct sockaddr* from,
                           socklen_t* fromlen);
ssize_t dovev_vpn_send(int s, const void* data, size_t size, int flags);
ssize_t dovev_vpn_write(int s, const void* data, size_t size);
ssize_t dovev_vpn_sendto(int s, const void* data, size_t size, int flags, const struct sockaddr* to,
                         socklen_t tolen);
int dovev_vpn_select(int maxfdp1, dovev_fd_set* readset, dovev_fd_set* writeset,
                     dovev_fd_set* exceptset, struct timeval* timeout);
int dovev_vpn_ioctl(int s, long cmd, void* argp);
int dovev_vpn_fcntl(int s, int cmd, int val);
struct hostent* dovev_vpn_gethostbyname(const char* name);
int dovev_vpn_gethostbyname_r(const char* name, struct hostent* ret, char* buf, size_t buflen,
                              struct hostent** result, int* h_errnop);
int dovev_vpn_getaddrinfo(const char* nodename, const char* servname, const struct addrinfo* hints,
                          struct addrinfo** res);
void dovev_vpn_freeaddrinfo(struct addrinfo* ai);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif /* TERVOX_VPN_LWIP_H */
