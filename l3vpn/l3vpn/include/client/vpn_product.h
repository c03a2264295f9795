/*
 * Inside the product and client interface: the product's event callback and
 * its state, the daemon request texts, the environment-result reader, the
 * address checks and the time text.
 */
#ifndef TERVOX_VPN_PRODUCT_H
#define TERVOX_VPN_PRODUCT_H

#include <stddef.h>
#include <stdint.h>

#include "dovev_vpn.h"
#include "vpn_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- The product's event callback and what it keeps ------------------------- */

extern vpn_event_cb g_sdk_cb;       /* the application's callback of tervox_get_session */
extern char g_session[9216];        /* the cookie taken at the connect event */
extern char g_return_value[4096];   /* the gateway's return value taken with it */
extern char g_chRule[65536];        /* the zero-trust rule taken at event 46 */
extern int g_iCurrentStatus;        /* the status tervox_get_l4vpn_status last reported */

/* The vpn_event_cb that tervox_get_session installs: always 0. */
int l3vpn_sdk_callback(int code, int error, void* in, int in_len, void* out, int* out_len);
/* The wait of tervox_get_session: init_mtx opens it (0, or 25 while another
 * call waits), wait_and_destroy_mtx closes it. */
int init_mtx(void);
void wait_and_destroy_mtx(void);
/* Replaces the state file "csrule" with `text`: 0, or -1 when it cannot be
 * written. */
int save_zerotrust_rule(const char* text);

/* ---- Daemon request texts -------------------------------------------------- */

/* The texts cut to out_len - 1 and terminated: 0. */
int get_startVPN_message(char* out, int out_len, l4vpn_para p);
int get_stopVPN_message(int logout, char* out, int out_len);
int get_statusVPN_message(char* out, int out_len);

/* ---- Environment result ------------------------------------------------------ */

/* Fills a cleared `out` from a rule text and a posture result line: 0, 1 when
 * the rule does not parse or the result is empty. No I/O. */
int read_env_result(const char* rule, const char* result, env_result* out);

/* ---- WireGuard and IPsec list texts ------------------------------------------- */

/* Fills a cleared `list` from the gateway's WireGuard list text: 0, 13 for a
 * text that is no JSON, has no "error" or no "data"/"wireguards", else the
 * gateway's non-zero "error". No I/O. */
int read_wireguard_list(const char* text, wireguard_list* list);
/* Fills a cleared `list` from the IPsec list text (an array of one object
 * taken as the object): 0, or 1 when it does not parse. No I/O. */
int read_ipsec_list(const char* text, ipsec_list* list);

/* ---- Address checks, time text, fixed answers ---------------------------------- */

/* 1 when the text is an IPv4 or IPv6 address (inet_pton), else 0. */
int is_valid_ip_address(const char* text);
/* 1 for 0-9, a-f, A-F and ':'. */
int is_valid_ipv6_char(int ch);
/* "%d%d%d%02d%02d%02d%03d": UTC year, month, day, hour + 8 (not wrapped),
 * minute, second, milliseconds of processor time modulo 1,000, into a buffer
 * of at least 18 bytes; its length. */
int get_time_str(char* buf);
int xtun_is_win_sstp(void);
void dovev_send_keep_alive(int a, int b);
void winsock_init(void);

/* ---- Requests on a copy of the logged-in session --------------------------------- */

/* The LDAP password-change page on a connected copy: 0 for a 200 reply, 1
 * otherwise or for a server name of 513 characters or more, or the read code. */
int get_ldap_change_password_page(vpn_session* copy, const char* server);

#ifdef __cplusplus
}  // extern "C"

#include <ctime>

// How long the WireGuard list waits between deleting the ACL file and
// fetching it anew. Tests shorten it; nothing else does.
struct product_timing {
    int acl_refetch_pause_ms = 1000;
    int session_wait_poll_ms = 200;  // tervox_get_session looks for a silent end
};
product_timing& product_timing_settings();
#endif

#endif /* TERVOX_VPN_PRODUCT_H */
