/*
 * Local process, port and interface queries: whether a local TCP or UDP port
 * belongs to this process (or a child of it), and the computer's MAC and IPv4
 * addresses. Ports are in host byte order; addresses in network byte order.
 */
#ifndef TERVOX_VPN_LOCAL_QUERIES_H
#define TERVOX_VPN_LOCAL_QUERIES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Scans this process's descriptors for an IPv4 socket of `socktype` (1 stream,
 * 2 datagram) with local port `port`. 1 with `*own` set to 1 (found) or 0;
 * 0, with `*own` untouched and a line on standard output, when the descriptor
 * table cannot be read.
 */
int is_app_port_internal(unsigned short port, int socktype, int* own);

/*
 * The other process holding a TCP (`udp` 0) or UDP socket bound to
 * 127.0.0.1:`port`, and its parent: 1 with `*pid` and `*ppid` filled (each
 * when not null), 0 when none is found.
 */
int ps_get_port_pid(unsigned short port, int udp, int* pid, int* ppid);

/*
 * 1 when an answer was found, with `*own` 1 when the port belongs to this
 * process or a child of it and 0 when it belongs to another process; 0 when
 * nobody was found. The caller clears `*own` before the call.
 */
int is_app_tcp_port(unsigned short port, int* own);
int is_app_udp_port(unsigned short port, int* own);

/*
 * Fills `mac` with the Ethernet address of the interface carrying the local
 * IPv4 address of the connected socket `sock`. Only the first 5 interfaces
 * that are up, running and not the loopback are examined. 0 whether or not
 * one matched (`mac` is then unchanged); -1 when the interface list cannot be
 * read.
 */
int get_local_mac_address(unsigned char mac[6], int sock);

/*
 * Stores up to `max` IPv4 addresses of interfaces that are up, running and not
 * the loopback, leaving out the address in `addrs[0]` on entry (the tunnel's
 * virtual IP); that slot is cleared first. The number stored; 0 when the
 * interface list cannot be read.
 */
int get_local_address(uint32_t addrs[], unsigned char max);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif /* TERVOX_VPN_LOCAL_QUERIES_H */
