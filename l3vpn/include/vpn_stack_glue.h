/*
 * The glue between the layer-3 tunnel and the in-process TCP/IP stack: the
 * call that hands a packet from the gateway to the stack. (The stack's own
 * packets come back through write_to_vpn, vpn_tunnel_data.h.)
 */
#ifndef TERVOX_VPN_STACK_GLUE_H
#define TERVOX_VPN_STACK_GLUE_H

#ifdef __cplusplus
extern "C" {
#endif

/* One IP packet into the stack: 0 when the stack took it or dropped it, 1
 * when no packet buffer could be had. */
int write_to_lwip(const void* packet, int len);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif /* TERVOX_VPN_STACK_GLUE_H */
