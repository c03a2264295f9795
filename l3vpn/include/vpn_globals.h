/*
 * Process-wide state of the library that several components share (defined
 * by the runtime support), and the services of later components that the
 * runtime support reaches through its hooks.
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
 * below take that lock themselves. The engine guards its own start and stop
 * state with the same lock. */
mtx_t* current_session_lock(void);
enum session_copy_parts {
    /* The certificate pointers, each as a reference of the copy's own. */
    SESSION_COPY_CERTS = 1,
    /* The PKCS#12 bytes, in a buffer of the copy's own (the caller frees it). */
    SESSION_COPY_CERT_BYTES = 2,
    /* The running session's record when current_session's host is empty. */
    SESSION_COPY_OR_RUNNING = 4,
};
/* Copies the logged-in session record whole into `out` as a record that owns
 * nothing of it: socket -1, no TLS objects, stop flag 0, and certificates and
 * PKCS#12 bytes only as `parts` asks (else null). Returns 1 when the record
 * copied has a host, else 0. */
int session_take_copy(vpn_session* out, unsigned parts);
/* As session_take_copy with the certificates and PKCS#12 bytes, then the
 * client certificate and key loaded anew from the record's certificate
 * settings (a failure there is ignored) and the bytes dropped: all the copy
 * names is its own (vpn_session_certs_release frees it). Takes the lock only
 * for the copy. */
int session_take_own_copy(vpn_session* out, unsigned parts);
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

/* Set by the login when the gateway's login page announces unresolved names
 * (bit 0x4 of its client flag); read by dovev_vpn_get_unresolved_flag. */
extern int gUnresolvedFlag;

/* The session engine's stop of a layer-3 session that leaves its stop flag
 * alone, so the session thread goes through its reconnect decision: 0, or 26
 * when no session thread runs. */
int l3vpn_stop_internal(void);

/* Local forwarders and the in-process TCP/IP stack, started and stopped by the
 * event dispatcher on the connect and disconnect events, through the hooks
 * the engine fills (vpn_events.h). */
int start_proxy(void);
void stop_proxy(void);
int lwip_stack_start(l3vpn_config* cfg);
int lwip_stack_stop(void);

#ifdef __cplusplus
}  // extern "C"

// The whole record, each field that other threads write atomically without
// its lock (socket, stop flag, traffic counters, status, thread, QR login
// stop) read atomically and the rest as bytes: the running session's record
// keeps changing while it is copied.
void copy_session_record(vpn_session* out, const vpn_session* from);
#endif

#endif /* TERVOX_VPN_GLOBALS_H */
