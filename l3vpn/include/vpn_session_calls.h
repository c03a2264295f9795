/*
 * What the session engine calls in its neighbours: the login and its
 * after-login steps, the portal steps, mobile authentication, the layer-4
 * session and the layer-3 tunnel, and the local forwarders. The records they
 * exchange with the session thread are here too.
 */
#ifndef TERVOX_VPN_SESSION_CALLS_H
#define TERVOX_VPN_SESSION_CALLS_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#include "dovev_vpn.h"
#include "vpn_aaa_records.h"
#include "vpn_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Records --------------------------------------------------------------- */

/* The portal settings of the welcome script; the caller clears the record and
 * presets autolaunch to -1. */
typedef struct portal_settings {
    uint32_t show_bookmark;
    uint32_t cs_postlogin_enable;
    uint32_t cs_postlogin_interval;
    int32_t autolaunch;               /* 1 on, 0 off, -1 not stated */
    char autolaunch_url[4096];
    char welcome_tips[1024];
} portal_settings;

/* The settings of the mobile authentication: mauth_param (dovev_vpn.h). */

/* ---- Login and after-login steps ---------------------------------------------- */

/* Logs a connected session in; `token` receives the access token. 0, 850 a
 * silent end, else an SDK code. */
int login_vpn_server(vpn_session* sess, char* token, int token_len);
/* A logout request on a connection of its own: 0 once connected, else the
 * connect code (also in `error`). The connection stays for the caller. */
int logout_vpn_server(vpn_session* sess);
/* Rebuilds `nav_cookie` from `session_id`: 0, 42 for an id over 8 characters. */
int update_session_nav(vpn_session* sess);
/* The zero-trust welcome report after login. */
int post_csrule_login(vpn_session* sess);
/* The update event for `update_code` (95, 142, 143); the event's answer. */
int do_client_update_check(vpn_session* sess, int update_code);
/* Events 51 and 54: post-login tasks of the application. */
void do_sandbox_check(vpn_session* sess, sandbox_info* info);
void do_spa_sync_pass_check(vpn_session* sess);
/* Clears the zero-trust policy: flag 0, empty rule. */
void InitZeroTrustInfo(void);

/* ---- Portal steps after login ---------------------------------------------------- */

void get_settings_brisquel(vpn_session* sess, portal_settings* settings);
int get_bookmark_list(vpn_session* sess);
int get_user_apps(vpn_session* sess, int override_flags);
int get_vyn_instance(vpn_session* sess);

/* ---- Mobile authentication -------------------------------------------------------- */

/* 0 when the object and its channel are ready, 1 on any failure. */
int mauth_load(mauth_param param);
void mauth_free(int mode);

/* ---- Layer 4 ------------------------------------------------------------------------ */

/* `connected` may be null; `inline_mode` 1 runs the loop on the caller's thread. */
int start_l4vpn(l3vpn_data* session, uint32_t* connected, int inline_mode);
int stop_l4vpn(l3vpn_data* session);
void l4vpn_listen_cleanup(void);
int is_l4vpn_session_killed(void);
void l4vpn_enter_background(void);
void l4vpn_enter_foreground(void);
/* The keepalive of layer-4-only runs, seconds; a value above 0 replaces it. */
extern int l4vpn_keepalive;
void set_l4vpn_keepalive(int seconds);

/* ---- Layer 3 ------------------------------------------------------------------------ */

/* One layer-3 tunnel run; `connected` (may be null) becomes 1 once event 3 was
 * raised. The run's end code. */
int l3vpn_tunnel(l3vpn_data* data, uint32_t* connected);

/* ---- Local forwarders ------------------------------------------------------------------ */

int dovev_vpn_http_proxy_start(void);
int dovev_vpn_http_proxy_stop_prepare(void);
int dovev_vpn_http_proxy_stop(void);
int dovev_vpn_sock_proxy_start(void);
int dovev_vpn_sock_proxy_stop_prepare(void);
int dovev_vpn_sock_proxy_stop(void);
int sso_thread_start(void);
int sso_thread_stop(void);

#ifdef __cplusplus
}  // extern "C"
#endif

static_assert(sizeof(portal_settings) == 5136, "portal_settings layout");

#endif /* TERVOX_VPN_SESSION_CALLS_H */
