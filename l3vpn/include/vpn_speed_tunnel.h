/*
 * The speed tunnel's calls that the layer-3 tunnel makes: the opener thread
 * started by a speed-tunnel offer, its stop, and the datagram sender.
 */
#ifndef TERVOX_VPN_SPEED_TUNNEL_H
#define TERVOX_VPN_SPEED_TUNNEL_H

#include "vpn_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the thread that opens the speed tunnel toward `udp_port` (DTLS when
 * `dtls` is 1); it sets `udp_running` once the gateway confirms it. */
void start_udp_open_thread(int dtls);
/* Joins the opener: 0, 26 when none runs, 27 when it did not end in time. */
int stop_udp_open_thread(void);
/* One payload over the speed tunnel (scrambled in place when encrypted): 0 or
 * an SDK code. */
int udp_send_data(udp_context* udp, void* data, int len);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif /* TERVOX_VPN_SPEED_TUNNEL_H */
