/*
 * The library's public interface (dovev_vpn_* and tervox_* calls).
 */
#ifndef TERVOX_DOVEV_VPN_H
#define TERVOX_DOVEV_VPN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Local HTTP proxy ------------------------------------------------------ */

/* 0 started; 25 already running; 28 a thread cannot be started; 1 the
 * notifier cannot be made; 9, 13 or 14 when the listening socket cannot be
 * made, bound or put to listen (then nothing is left running). */
int dovev_vpn_http_proxy_start(void);
/* Raises the stop flag and wakes both threads; returns at once. Always 0. */
int dovev_vpn_http_proxy_stop_prepare(void);
/* 0 stopped; 26 not running; 27 the wait for the backend thread failed. */
int dovev_vpn_http_proxy_stop(void);
/* The listening port in network byte order: 0; 42 null pointer; 26 no
 * listening socket; 1 the address cannot be read. */
int dovev_vpn_http_proxy_get_port(uint16_t* port_out);

/* ---- Local TCP entries ------------------------------------------------------ */

/* A local TCP port toward host:port (network order): a layer-4 listener when
 * the session runs layer 4 beside layer 3, else a port-proxy entry. 0 with
 * 127.0.0.1 in `ip` and the local port (network order) in `port_io`, which
 * also carries the wanted local port in (0 = any). */
int dovev_vpn_tcp_proxy_entry_create(const char* host, uint16_t port, uint32_t* ip,
                                     uint16_t* port_io);
/* Local port 0: 0 without action; else 0, or 17 when no entry uses it. */
int dovev_vpn_tcp_proxy_entry_close(uint32_t ip, uint16_t local_port);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif /* TERVOX_DOVEV_VPN_H */
