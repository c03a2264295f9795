/*
 * The layer-4 session: local TCP connections carried as frames over one TLS
 * connection to the gateway, and the local listeners they arrive on.
 *
 * The session runs either inline on the session thread (layer-4-only
 * sessions, flag 0x10000) on the main session's own connection, or beside a
 * layer-3 tunnel (flag 0x8000) in a thread of its own on a copy of the
 * session with a second connection.
 */
#ifndef TERVOX_VPN_L4VPN_H
#define TERVOX_VPN_L4VPN_H

#include <stddef.h>
#include <stdint.h>

#include "vpn_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The one layer-4 session of the process. Zeroed by every start and at the
 * end of every run; a null `sess` means that no layer-4 session exists. */
struct l4vpn_data {
    vpn_session sess_copy; /* beside layer 3: the session's own copy */
    vpn_session* sess;     /* the session in use: the main one inline, else &sess_copy */
    uint32_t keepalive;    /* seconds: the wait of the loop and the keepalive period */
    uint32_t background;   /* 1 while the application is in the background */
    uint32_t inline_mode;  /* 1: runs on the caller's thread */
};
extern struct l4vpn_data l4vpn_data;

/* Keepalive of layer-4-only runs in seconds (60 at start). */
extern int l4vpn_keepalive;
/* 1 after a run ended because the gateway declared the session invalid or
 * killed it; cleared by the next start. */
extern int g_l4_session_killed;
/* The token the gateway gave on the layer-4 tunnel (decimal text). The loop
 * writes it while the application reads it: read it with l4vpn_get_qvtoken. */
extern char g_chQVTokenL4[256];

/* What a layer-4 session beside layer 3 asks of the layer-3 session when it
 * ends first: its status (as dovev_vpn_get_status gives it) and its stop. The
 * engine fills them at start; unset, the layer-4 session ends alone. */
typedef struct l4vpn_hooks {
    int (*l3vpn_status)(void);
    int (*l3vpn_stop)(void);
} l4vpn_hooks;
extern l4vpn_hooks g_l4vpn_hooks;

/* Starts the layer-4 session for the main session `session`. Inline (1) the
 * run happens on this thread and its result is returned, `*connected_out`
 * (optional) set to 1 after a run that came up; otherwise a thread is
 * started. 0, 25 already running, 28 no thread, or the notifier's code. */
int start_l4vpn(l3vpn_data* session, uint32_t* connected_out, int inline_mode);
/* Stops the thread beside layer 3 (the argument is not used): 0, 26 no such
 * thread, 27 the wait failed. An inline run ends on the main stop flag. */
int stop_l4vpn(l3vpn_data* session);

/* A value above 0 replaces the keepalive of layer-4-only runs. */
void set_l4vpn_keepalive(int seconds);
/* 1 while a layer-4 session runs and is connected (its listeners can be
 * made), else 0. */
int l4vpn_is_connected(void);
int is_l4vpn_session_killed(void);
void l4vpn_enter_background(void);
void l4vpn_enter_foreground(void);
/* Copies min(cookie length, n) bytes of the running session's cookie into
 * `dst`, without a terminator; nothing without a session. Returns `dst`. */
char* get_l4_session(char* dst, size_t n);
/* Asks the gateway for the token (frame 31): 0, or 3 when the frame did not
 * go out. Safe from any thread. */
int l4vpn_send_qvtoken(void);
/* Copies the token whole, with its terminator, into `dst` (`n` bytes; 256
 * hold any): its length, or 0 and an empty text when there is none or it
 * does not fit. A null `dst` gives only the length. Safe from any thread. */
size_t l4vpn_get_qvtoken(char* dst, size_t n);

/* Listeners. `port` and the outputs are in network byte order. flags 0:
 * reuse or create, resolving the host; 1: create without resolving ("*"
 * when no host); 2: give the listener on local port `*out_port` a new host
 * and port. 0, 1 no session, 9 socket, 13 bind/address, 14 listen, 17 no
 * such listener, 24 unknown host. */
int l4vpn_proxy_create(const char* host, uint16_t port, uint32_t* out_ip, uint16_t* out_port,
                       int flags);
/* Closes the listener on local `port` (host byte order); `ip` is only
 * logged. 0, or 17 when none has that port. */
int l4vpn_proxy_close(const char* ip, uint16_t port);
/* Closes every listener. */
void l4vpn_listen_cleanup(void);
/* An IPv4 address (network order) for a dotted text or, through the
 * gateway's tunnel service, for a name; all ones when it cannot be had. */
uint32_t l4vpn_dns_resovle(const char* host);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif /* TERVOX_VPN_L4VPN_H */
