/*
 * The session engine's globals and calls that the layer-3 tunnel uses. The
 * session engine's own header of this name holds these declarations among
 * its others; until it joins, l3vpn/l3vpn/session_seam_l3.cpp defines them.
 */
#ifndef TERVOX_VPN_SESSION_ENGINE_H
#define TERVOX_VPN_SESSION_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#include "osal_types.h"
#include "vpn_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 after dovev_vpn_reconnect, 0 after a start or a stop. */
extern int g_reconnectManually;
/* The WireGuard state word: 0 none, 1 WireGuard carries the traffic, 2 given
 * up for this session, 138 the application's answer to event 6. */
extern int g_wg_running;

/* The queue of packets from the in-process stack to the tunnel, guarded by
 * ssl_tunnel_write_lock (recursive, made by init_once). Entries go in at the
 * head; the reader takes them from the tail. */
typedef struct ssl_data_entry {
    struct ssl_data_entry* prev;
    struct ssl_data_entry* next;
    uint8_t* data;                    /* malloc'd packet copy */
    uint32_t len;
} ssl_data_entry;
extern ssl_data_entry* lwip_to_ssl_data_list_head;
extern mtx_t ssl_tunnel_write_lock;
/* Frees every queued packet under the lock and leaves the queue empty. */
void free_ssl_data_list(void);

/* The one-time start of the library: the platform sockets and the queue lock. */
void init_once(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif /* TERVOX_VPN_SESSION_ENGINE_H */
