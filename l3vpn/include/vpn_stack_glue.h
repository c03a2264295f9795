/*
 * The glue between the layer-3 tunnel and the in-process TCP/IP stack: one
 * network interface for the tunnel (the virtual address, the DNS servers and
 * the static host entries of the tunnel configuration), the packets from the
 * gateway into the stack, and the stack's packets back into the tunnel
 * (through the output the engine sets: write_to_vpn, vpn_tunnel_data.h).
 *
 * Threads: start and stop run on the session thread (the event dispatcher);
 * write_to_lwip on the thread that reads the gateway; the interface's output
 * on the stack's own thread.
 */
#ifndef TERVOX_VPN_STACK_GLUE_H
#define TERVOX_VPN_STACK_GLUE_H

#include "vpn_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct netif;
struct pbuf;
struct ip4_addr;

/* Starts the stack once per process, then adds the tunnel interface (again
 * after an earlier start: it replaces the old one), sets the DNS servers (at
 * most 4; 127.0.0.1 without any) and the host entries: 0, or 1 when the
 * stack could not be started. */
int lwip_stack_start(l3vpn_config* cfg);
/* Removes the tunnel interface and the host entries the last start added: 0. */
int lwip_stack_stop(void);
/* Marks the tunnel interface down: 0. */
int lwip_set_netif_down(void);
/* One IP packet into the stack: 0 when the stack took it or dropped it
 * (no tunnel interface), 1 when it could not be taken (no packet buffer, or
 * longer than 65,535 bytes). */
int write_to_lwip(const void* packet, int len);

/* Where the tunnel interface hands each packet out of the stack: a malloc'd
 * copy of `len` bytes that the callee owns whatever it answers; 0 when taken.
 * The engine sets its tunnel queue here before main; while none is set the
 * interface refuses every packet. */
typedef int (*stack_tunnel_output_fn)(void* packet, int len);
void lwip_stack_set_output(stack_tunnel_output_fn output);

/* The tunnel interface's callbacks: its set-up, and its output, which hands
 * each packet to the tunnel: 0 sent (or nothing to send), -1 no memory, -15
 * the tunnel refused it. */
signed char vpnif_init(struct netif* netif);
signed char vpnif_output(struct netif* netif, struct pbuf* p, const struct ip4_addr* next_hop);
signed char vpnif_low_level_output(struct pbuf* p);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif /* TERVOX_VPN_STACK_GLUE_H */
