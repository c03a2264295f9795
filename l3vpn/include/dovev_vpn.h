/*
 * The library's public interface: the calls outside programs (the daemon,
 * the command-line client, the desktop application) make.
 */
#ifndef TERVOX_DOVEV_VPN_H
#define TERVOX_DOVEV_VPN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Session status --------------------------------------------------------- */

/* The session's `vpn_status` value. */
int dovev_vpn_get_status(void);

/* ---- TCP and UDP entries of the local port proxy ------------------------------ */

/* A loopback port for host:port (`port` in network order). `*ip` receives
 * 127.0.0.1 and `*port_io` the local port (network order); `*port_io` also
 * carries the wanted local port in (0 any) and, with option 2, the entry to
 * update. When the session runs layer 4 beside layer 3 (flag 0x8000) the
 * entry is a layer-4 listener. Options: 1 no destination yet, 2 update. */
int dovev_vpn_tcp_proxy_entry_create(const char* host, uint16_t port, uint32_t* ip,
                                     uint16_t* port_io);
int dovev_vpn_tcp_proxy_entry_create2(const char* host, uint16_t port, uint32_t* ip,
                                      uint16_t* port_io, int options);
/* Closes the TCP entry on `local_port` (network order; 0 does nothing):
 * 0, or 17 when no entry has that port. `ip` is only logged. */
int dovev_vpn_tcp_proxy_entry_close(uint32_t ip, uint16_t local_port);
/* `proto` 1 TCP, 2 UDP. */
int dovev_vpn_sock_proxy_entry_create(const char* host, uint16_t port, int proto, uint32_t* ip_out,
                                      uint16_t* port_io, int options);
int dovev_vpn_sock_proxy_entry_close(uint32_t ip, uint16_t local_port, int proto);

/* ---- Private connections and the tunnel service ---------------------------------- */

typedef struct vsite_handle vsite_handle;

/* Closes a private connection and frees its record; null is ignored. 0. */
int dovev_vpn_vsite_close(vsite_handle* handle);

/* Opens a link to the gateway's tunnel service on a connection of its own. */
int dovev_vpn_tcs_connect(vsite_handle** out);
/* Closes it as dovev_vpn_vsite_close does: 0. */
int dovev_vpn_tcs_close(vsite_handle* handle);
/* Resolves `name` (fewer than 256 characters) through the link, or through
 * a link of its own for a null one: `*address` gets the IPv4 address in
 * network order. */
int dovev_vpn_resolve_host(vsite_handle* handle, const char* name, uint32_t* address);
/* The single-sign-on user name and password, without terminators. On entry
 * each length is its buffer's capacity; a null buffer asks for the size only.
 * 23 when a buffer was too small (its length then holds the size needed). */
int dovev_vpn_get_sso_info(vsite_handle* handle, char* user, int* user_len, char* password,
                           int* password_len);
/* 1 when the gateway's login page announced unresolved names, else 0. */
int dovev_vpn_get_unresolved_flag(void);
/* Whether dynamic ACL is on for the running tunnel: 0, 26 not connected,
 * 42 a null argument. */
int dovev_vpn_dynamic_acl_get_status(int* enabled);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif /* TERVOX_DOVEV_VPN_H */
