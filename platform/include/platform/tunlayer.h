/*
 * The in-process TCP/IP stack: Debian's lwIP, with what its build leaves out.
 *
 * Callers get lwIP's own interface (lwip_* sockets, tcpip_*, netif_*, pbuf_*,
 * sys_*, ip addresses) through this one header, and besides:
 *   - tunlayer_start(): starts the stack's thread, once per process.
 *   - lwip_select(): select over stack descriptors. The sets are the system's
 *     fd_set, so descriptors must be below FD_SETSIZE.
 *   - up to TUNLAYER_DNS_MAX_SERVERS DNS servers and a table of static host
 *     entries (dns_*).
 *   - lwip_gethostbyname, lwip_gethostbyname_r, lwip_getaddrinfo and
 *     lwip_freeaddrinfo, with the system's netdb records and result codes.
 *
 * A name is looked up as an address text first, then in the static host
 * entries, then at each DNS server in turn (UDP over the stack itself).
 */
#ifndef TERVOX_PLATFORM_TUNLAYER_H
#define TERVOX_PLATFORM_TUNLAYER_H

#include <netdb.h>
#include <stddef.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

#include <lwip/err.h>
#include <lwip/ip_addr.h>
#include <lwip/netif.h>
#include <lwip/opt.h>
#include <lwip/pbuf.h>
#include <lwip/sockets.h>
#include <lwip/sys.h>
#include <lwip/tcpip.h>

#define TUNLAYER_DNS_MAX_SERVERS 4

/* The stack's own log lines, at the levels of the library's logger. */
#define TUNLAYER_LOG_DEBUG 0
#define TUNLAYER_LOG_ERROR 3

typedef struct tunlayer_log_hooks {
    /* 1 when a line of `level` would be written: others are never formatted. */
    int (*wants)(int level);
    /* lwIP's debug mask; the layer's debug lines need LWIP_DBG_ON in it. */
    unsigned char (*debug_mask)(void);
    /* One line, with the source file name and line number that wrote it. */
    void (*write)(int level, const char* file, unsigned line, const char* text);
} tunlayer_log_hooks;

/* The table is copied; null (or a slot left null) logs nothing. */
void tunlayer_set_log(const tunlayer_log_hooks* hooks);

/* Starts the stack's thread on the first call and returns once the stack is
 * up; later calls return at once. 0 when the stack runs, -1 if it could not
 * be started. */
int tunlayer_start(void);
/* 1 once the stack runs: before that its calls would use a core lock that
 * does not exist yet. */
int tunlayer_running(void);

/* Debian's headers leave the socket layer's initialiser out; there is
 * nothing to prepare. */
static inline void lwip_socket_init(void) {}

int lwip_select(int maxfdp1, fd_set* readset, fd_set* writeset, fd_set* exceptset,
                struct timeval* timeout);

/* Server slots 0 to TUNLAYER_DNS_MAX_SERVERS - 1; a null address empties a
 * slot. Empty slots are skipped when asking. */
void dns_setserver(u8_t numdns, const ip_addr_t* dnsserver);
/* The address in a slot; the any address for an empty or unknown slot. */
const ip_addr_t* dns_getserver(u8_t numdns);
void dns_clearserver(void);

/* Static host entries, found before any server is asked; the newest entry
 * for a name wins. Names compare without regard to ASCII case.
 * addhost: ERR_OK, ERR_ARG for a missing or over-long name or no address,
 * ERR_MEM. removehost: the number of entries removed; a null address
 * removes every entry of the name. */
err_t dns_local_addhost(const char* hostname, const ip_addr_t* addr);
int dns_local_removehost(const char* hostname, const ip_addr_t* addr);

/* How long each server gets: attempt_timeout_ms per query sent, and
 * attempts queries before the next server is asked. Zero keeps a value. */
void tunlayer_dns_set_timing(unsigned attempt_timeout_ms, unsigned attempts);

/* IPv4 only: a record of the calling thread, valid until its next call.
 * Failure sets h_errno to HOST_NOT_FOUND. */
struct hostent* lwip_gethostbyname(const char* name);
/* 0 with *result = ret, or -1 with *h_errnop EINVAL (missing argument),
 * ERANGE (buf too small) or HOST_NOT_FOUND. */
int lwip_gethostbyname_r(const char* name, struct hostent* ret, char* buf, size_t buflen,
                         struct hostent** result, int* h_errnop);
/* One result: 0, or EAI_FAIL (no result pointer, or the name not found),
 * EAI_NONAME, EAI_SERVICE (not a number from 1 to 65535), EAI_FAMILY,
 * EAI_MEMORY. */
int lwip_getaddrinfo(const char* nodename, const char* servname, const struct addrinfo* hints,
                     struct addrinfo** res);
void lwip_freeaddrinfo(struct addrinfo* ai);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif /* TERVOX_PLATFORM_TUNLAYER_H */
