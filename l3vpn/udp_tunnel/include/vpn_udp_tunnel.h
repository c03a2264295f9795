/*
 * The UDP speed tunnel beside the layer-3 TLS tunnel.
 */
#ifndef TERVOX_VPN_UDP_TUNNEL_H
#define TERVOX_VPN_UDP_TUNNEL_H

#include "vpn_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Tears the speed tunnel down: closes the socket (-1 after), clears the
 * port, key, key length and the running flag, and on a DTLS speed tunnel
 * frees the DTLS connection and context. The DTLS and encryption choices
 * keep their values. Safe to call again. Returns 0. */
int udp_destroy(l3vpn_data* data);
/* The speed tunnel's socket as it stands (0 and -1 mean none), for any
 * thread. */
int udp_tunnel_sock(const l3vpn_data* data);
/* Shuts the speed tunnel's socket down in both directions when there is one,
 * in step with the teardown: a number it has closed is never shut down. With
 * `log_it`, logs "shutdown udp tunnel socket %d" first. */
void udp_tunnel_shutdown(l3vpn_data* data, int log_it);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif /* TERVOX_VPN_UDP_TUNNEL_H */
