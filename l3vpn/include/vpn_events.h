/*
 * The SDK event dispatcher and the traffic counters.
 */
#ifndef TERVOX_VPN_EVENTS_H
#define TERVOX_VPN_EVENTS_H

#include <stddef.h>

#include "vpn_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Raises SDK event `code` for a session: reacts itself on the connect and
 * disconnect events when the session runs local proxies, then hands the event
 * to the application callback of the session and returns its answer (0 when
 * there is none). Event 24 never reaches the application.
 */
int vpncallback(vpn_session* sess, int code, int error, void* in, int in_len, void* out,
                int* out_len);

/*
 * The dispatcher's own reactions, for a session that runs local proxies: the
 * forwarders start on the connect event and stop on the disconnect events,
 * the in-process stack starts on the configuration request and stops on the
 * disconnect and reconnect events. The engine fills the table before main;
 * an empty entry does nothing (an empty start counts as started).
 */
typedef struct vpn_event_hooks {
    int (*start_proxy)(void);
    void (*stop_proxy)(void);
    int (*stack_start)(l3vpn_config* cfg);
    int (*stack_stop)(void);
} vpn_event_hooks;
extern vpn_event_hooks g_vpn_event_hooks;

/* Count one block of `n` bytes sent to / received from the gateway, always in
 * the global session context. Safe from any thread. */
void stat_send_add(size_t n);
void stat_recv_add(size_t n);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif /* TERVOX_VPN_EVENTS_H */
