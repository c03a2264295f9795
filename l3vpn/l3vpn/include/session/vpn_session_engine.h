/*
 * The session engine inside the library: the session thread, its reconnect
 * and teardown, the internal stop calls, the forwarder switch, the engine's
 * globals, and the table through which it reaches the tunnel runners and the
 * local forwarders. The run flags it sets are shared records (vpn_globals.h).
 */
#ifndef TERVOX_VPN_SESSION_ENGINE_H
#define TERVOX_VPN_SESSION_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#include "osal_types.h"
#include "vpn_globals.h"
#include "vpn_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Globals of the engine --------------------------------------------------- */

/* The last mobile-authentication PIN, kept for the next start. */
extern char g_mauth_pin[256];
/* The access token the login hands back. */
extern char g_chNetauthToken[256];

/* ---- Session thread --------------------------------------------------------- */

/* The body of the session thread: 850 after a silent end, else 0. */
int l3vpn_tunnel_thread(void* data);
/* Runs one tunnel: the layer-4 loop inline under flag 0x10000, else the
 * layer-3 run. The code that ended it. */
int vpn_tunnel(l3vpn_data* data, uint32_t* connected);
/* Chooses the reconnect step: 1 reuse the resolved address, 2 resolve again. */
void update_reconn_step(vpn_session* sess, uint32_t snapshot[5]);

/* Splits `valid_string` at every '@' and '#': the valid code replaces it,
 * the custom DNS text goes to `custom_dns` (empty without one), "brisQuelweb=1"
 * sets g_iconnectweb and "L4Connected=1" sets *l4_connected. */
void parse_valid_string(vpn_session* sess, int* l4_connected);

/* 1 from the start that created the session thread until that thread has
 * cleared the context (a start answers 25 meanwhile), else 0. */
int vpn_session_active(void);
/* For tests that tear a record down by hand: forgets a stop asked for an
 * earlier session, which otherwise stays asked until the next start. Nothing
 * while a session is active. */
void vpn_session_forget_stop(void);

/* ---- Internal stop calls ------------------------------------------------------- */

/* Breaks the session's connections without marking a stop, so the session
 * thread reconnects: 0, 26 no session thread. */
int l3vpn_stop_internal(void);
/* Marks the stop and shuts the UDP and TLS sockets down: 0. */
int shutdown_l3vpn_sock(void);
/* Takes `pipe_rd` and closes it: 0. */
int vpn_shutdown_read_pipe(void);

/* ---- Forwarder switch ------------------------------------------------------------ */

/* The local forwarders that the session's flags ask for, started and stopped
 * by the event dispatcher on the connect and disconnect events through the
 * hooks the engine fills (vpn_events.h). */
int start_proxy(void);
void stop_proxy(void);

/* ---- Teardown and reports ------------------------------------------------------ */

/* Tears the tunnel state down: 1 between reconnects (keeps the client
 * identity and the application resources), 0 at the end. */
void l3vpn_destroy(l3vpn_data* data, int keep_identity);
/* A new text summarising the tunnel configuration; the caller frees it. 0. */
int get_l3vpn_config(char** out);

/* ---- Support calls -------------------------------------------------------------- */

/* 1 when the first n entries of `a` are all among the first n of `b` (counts
 * compared in their low 8 bits), else 0. */
int is_ip_addrs_equal(const uint32_t* a, int na, const uint32_t* b, int nb);
/* Empties the state file "netauth_token": the close result, -1 when it cannot
 * be opened (a link is never followed). */
int dovev_delete_netauth_token(void);
/* The reconnect time limit of dovev_vpn_start3: 300 seconds. */
int GetTervoxReconnTime(void);

/* The mobile-authentication application secret of the installation
 * ("/usr/local/Tervox/mauth_app_secret", a private file): 1 with the text in
 * `out` (zero-filled), 0 when there is none (then `out` is empty). */
int mauth_app_secret(char* out, size_t size);

/* Milliseconds of the time of day, cut to 32 bits; 0 when the clock fails. */
uint32_t get_current_count(void);
/* Ignores SIGPIPE for the process. */
void set_sig_handler(void);
int is_tun_ifname(const char* name);
int get_netlink_sock(void);
int handle_netlink_event(int sock);
/* No effect on this platform. */
void set_connect_thread_flag(const char* name, int flag);
void set_udp_tunnel_running_status(int state);
void SetKeepaliveSettings(int path, int on, int count);

/* ---- Tunnel runners and local forwarders --------------------------------------- */

/*
 * Every call the engine makes into a tunnel runner or a local forwarder goes
 * through this table, so tests can put a runner of their own in place. It
 * starts out pointing at the library's own functions.
 */
typedef struct vpn_runner_table {
    int (*start_l4vpn)(l3vpn_data* session, uint32_t* connected, int inline_mode);
    int (*stop_l4vpn)(l3vpn_data* session);
    int (*l3vpn_tunnel)(l3vpn_data* data, uint32_t* connected);
    int (*http_proxy_start)(void);
    int (*http_proxy_stop_prepare)(void);
    int (*http_proxy_stop)(void);
    int (*sock_proxy_start)(void);
    int (*sock_proxy_stop_prepare)(void);
    int (*sock_proxy_stop)(void);
    int (*sso_thread_start)(void);
    int (*sso_thread_stop)(void);
} vpn_runner_table;
extern vpn_runner_table g_vpn_runners;
/* The table as the library fills it. */
vpn_runner_table vpn_default_runners(void);

#ifdef __cplusplus
}  // extern "C"

// Waits of the session thread. Tests shorten them; nothing else changes them.
struct session_timing {
    int reconnect_pause_ms = 3000;  // between reconnect tries
};
session_timing& session_timing_settings();
#endif

#endif /* TERVOX_VPN_SESSION_ENGINE_H */
