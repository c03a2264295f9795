/*
 * Process-wide state of the library that several components share, defined
 * by the runtime support, with the locks and copies that guard it.
 */
#ifndef TERVOX_VPN_GLOBALS_H
#define TERVOX_VPN_GLOBALS_H

#include "vpn_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The global session context (one session per process) and the copy of the
 * logged-in session record that the session thread takes after login. */
extern l3vpn_data g_l3vpn_data;
extern vpn_session current_session;

/* current_session is read and written only under its lock (which is never
 * held across a network wait), so a copy never mixes two sessions: the calls
 * below and the connection's copies (session_take_copy, vpn_conn.h) take that
 * lock themselves. The engine guards its own start and stop
 * state with the same lock. */
mtx_t* current_session_lock(void);
/* Empties current_session (socket -1). */
void current_session_clear(void);

/* The zero-trust policy record: the flag is 1 once the login page of the
 * session carried a zero-trust policy; `rule` is the policy text. */
typedef struct zt_info {
    int32_t flag;
    char rule[65537];
} zt_info;
extern zt_info g_zt_info;

/* The credentials the application hands to a login that waits for them
 * (`dovev_vpn_set_authinfo`), and the start and stop calls' cancel text. The
 * record is only ever replaced or copied whole under its hand-over lock, so a
 * polling login never takes a half-written record. */
extern auth_input g_aaa_auth_input;
/* Replaces the whole record under the lock; null clears it. */
void aaa_auth_input_store(const auth_input* in);
/* Copies the whole record out under the lock. */
void aaa_auth_input_load(auth_input* out);
/* Clears the record and writes "user_cancel_the_aaa" into its method: a login
 * waiting for input sees the cancel. */
void aaa_auth_input_cancel(void);

/* The access token of the last login. */
extern char g_acs_token[256];

/* Writes `value` (no terminator, no line break) to the state file `name`,
 * replacing it; an empty value writes nothing. */
void SaveZeroTrustInfo(const char* name, char* value);

/* ---- Run flags ------------------------------------------------------------- */

/* 1 for a layer-4-only session (flag 0x10000), set by the start. */
extern int g_l4vpn_is_running;
/* 1 after dovev_vpn_reconnect, 0 after a start or a stop. */
extern int g_reconnectManually;
/* 1 when the valid string holds "brisQuelweb=1". */
extern int g_iconnectweb;
/* 0 under flag 0x400 after login, else 1. */
extern int g_iConnectWithoutVXMode;
/* The WireGuard state word: 0 none, 1 WireGuard carries the traffic, 2 given
 * up for this session, 138 the application's answer to event 6. Read and
 * written by several threads as a plain word (atomically). */
extern int g_wg_running;

/* ---- The current gateway and the connection switches ------------------------ */

/* The current gateway: the key of the SPA session store. */
extern char g_vpn_viste_host[256];
extern int32_t g_vpn_viste_port;
/* The TLS flavour tried first (SSL_PROTOCOL_RSA or SSL_PROTOCOL_SM2 of
 * vpn_conn.h); 0 at process start counts as standard TLS. */
extern int g_current_ssl_proto;
/* The request-logging switch (GetEnabledPrintRequestFlag of vpn_conn.h). */
extern int g_printlogtraffic;

#ifdef __cplusplus
}  // extern "C"

// The whole record, each field that other threads write atomically without
// its lock (socket, stop flag, traffic counters, status, thread, QR login
// stop) read atomically and the rest as bytes: the running session's record
// keeps changing while it is copied.
void copy_session_record(vpn_session* out, const vpn_session* from);
#endif

#endif /* TERVOX_VPN_GLOBALS_H */
