/*
 * The port proxy's start and stop, its entry options and its clock. The entry
 * calls themselves are in dovev_vpn.h.
 */
#ifndef TERVOX_VPN_SOCK_PROXY_H
#define TERVOX_VPN_SOCK_PROXY_H

#ifdef __cplusplus
extern "C" {
#endif
int dovev_vpn_sock_proxy_start(void);
int dovev_vpn_sock_proxy_stop_prepare(void);
int dovev_vpn_sock_proxy_stop(void);
#ifdef __cplusplus
}  // extern "C"
#endif

/* Options of dovev_vpn_sock_proxy_entry_create. */
#define PROXY_ENTRY_ANY_HOST 1 /* a listener without destination yet */
#define PROXY_ENTRY_UPDATE 2   /* a new destination for the entry on *port_io */

/* The protocols of an entry (its socket type). */
#define SOCK_PROXY_TCP 1
#define SOCK_PROXY_UDP 2

#endif /* TERVOX_VPN_SOCK_PROXY_H */
