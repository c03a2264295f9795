/*
 * The gateway connection: TCP connect, the marked ClientHello, the TLS connect
 * of a session record in either flavour, name resolution with the race for
 * the fastest address, connect-time ranking and the TLS library start-up.
 */
#ifndef TERVOX_VPN_CONN_H
#define TERVOX_VPN_CONN_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "vpn_globals.h"
#include "vpn_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- TLS flavours -------------------------------------------------------- */
/* Values of g_current_ssl_proto (vpn_globals.h), the flavour tried first. */
#define SSL_PROTOCOL_RSA 2
#define SSL_PROTOCOL_SM2 6

/* Set when the gateway of the last connect asked for a certificate the
 * connection did not have. */
extern int g_ssl_client_cert;
/* 1 (standard) or 2 (GM) when the gateway of the last connect of that flavour
 * showed a certificate; 0 otherwise. */
extern int g_client_peer_cert_rsa_flag;
extern int g_client_peer_cert_sm2_flag;
/* 1 caps the standard connect at TLS 1.2. */
extern int g_disable_tls_1_3_flag;

/* ---- Copies of the logged-in session ------------------------------------------ */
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

/* ---- TCP connection ------------------------------------------------------- */
int sock_connect(vpn_session* sess, int seconds);
int sock_connect_timeout(vpn_session* sess, int fd, const struct sockaddr* address,
                         socklen_t length, int seconds);
void vpn_sock_set_options(int fd);
int sock_set_block(int fd, int block);

/* ---- Marked ClientHello --------------------------------------------------- */
#define MARKED_CLIENT_HELLO_LEN 82
/* The SPA session the hello carries, encrypted (16 bytes into `out`, 0 when
 * there is one). The SPA store fills the slot at start; empty, no hello
 * carries a session, as when none is stored. */
typedef int (*marked_hello_spa_source)(uint8_t* out, int size);
extern marked_hello_spa_source g_marked_hello_spa_session;
int send_specific_client_hello(vpn_session* sess, int gm, int spa_only);
/* The 82 bytes for `gm` (1 GM, else standard), the 32-byte session-id field and
 * the time; for tests and the test gateway. */
void build_marked_client_hello(int gm, const uint8_t marker[32], uint32_t now,
                               uint8_t out[MARKED_CLIENT_HELLO_LEN]);

/* ---- TLS connects --------------------------------------------------------- */
int ssl_connect_vpn(vpn_session* sess);
int ssl_connect_vpn_sm2(vpn_session* sess);
int ssl_connect_try_all_methods(vpn_session* sess);
int ssl_conn_use_method(vpn_session* sess);
int cert_is_sm2(X509* cert);
const char* ssl_version_string(void);
/* Closes `sock` (unless 0 or -1; then 0), frees `ssl` and `ctx` (then null). */
void vpn_conn_release(vpn_session* sess);
/* Closes the record's socket (unless 0 or -1) and sets it to `none`, under
 * vpn_conn_sock_lock(). */
void vpn_session_close_sock(vpn_session* sess, int32_t none);
/* For a copy of a record that names another record's connection and
 * certificates, which are not its to free: drops them (socket -1, TLS objects
 * and certificates null) and clears the stop flag, so it connects anew. */
void vpn_session_forget_connection(vpn_session* sess);
/* The session-form test of a cookie: at least 12 characters holding
 * "QZsession", "=", "+" and "_". */
int cookie_has_session_form(const char* cookie);

/* ---- Name resolution -------------------------------------------------------- */
typedef struct host_ip_pair {
    uint32_t addr;      /* IPv4, network order */
    uint32_t conn_time; /* milliseconds */
} host_ip_pair;

typedef struct host_ip_info {
    host_ip_pair ip[3];
    uint32_t count;
    char ip_text[3][256];
} host_ip_info;

typedef struct host_memory_info {
    char host[256];
    char ip[256];
} host_memory_info;

extern host_memory_info g_l3vpn_memory_info;
/* Empties g_l3vpn_memory_info under the lock its resolution fills it with. */
void l3vpn_memory_info_clear(void);

int set_host_ip(vpn_session* sess, uint8_t use_previous);
host_ip_info get_host_ip(const char* host, int v4_v6);
int get_host_ip_ipv6(const char* host, char* out);
int is_ipv6_host(const char* text);
void save_l3vpn_host_info(const char* ip, int port);
void save_l3vpn_vsite_hostip(vpn_session* sess);

/* ---- TLS library start-up and the request-logging switch ------------------- */
/* The switch itself is g_printlogtraffic (vpn_globals.h). */
void openssl_init(void);
void openssl_init_for_com(void);
int GetEnabledPrintRequestFlag(void);

/* ---- Connect-time ranking ---------------------------------------------------- */
#define CONN_TIME_UNREACHABLE 99999
uint32_t get_current_time(void);
int get_conn_by_ip(uint32_t address, int port);
int get_host_conntime(const char* host, int port, char* ip_out);
int get_host_conntime2(const char* host, int port, char* ip1, int* time2, char* ip2, int* time3,
                       char* ip3);

#ifdef __cplusplus
}  // extern "C"

// Orders a stop's shutdown of a record's socket against the close of that
// socket: every close of a record's socket goes through it
// (vpn_session_close_sock), and a stop on another thread reads the number and
// shuts it down under it. So a stop never shuts down a number that was closed
// and given to something else meanwhile. Taken after any other lock, and held
// for no wait.
mtx_t* vpn_conn_sock_lock();

// Waits of the connection code. Tests shorten them; nothing else changes them.
struct gateway_conn_timing {
    int probe_wait_ms = 2000;      // one address probe or timed connect
    int race_poll_count = 20;      // polls for a race winner
    int race_poll_interval_ms = 200;
};
gateway_conn_timing& gateway_conn_timing_settings();
#endif

static_assert(sizeof(host_ip_info) == 796, "host_ip_info layout");
static_assert(offsetof(host_ip_info, count) == 24, "host_ip_info layout");
static_assert(offsetof(host_ip_info, ip_text) == 28, "host_ip_info layout");
static_assert(sizeof(host_memory_info) == 512, "host_memory_info layout");

#endif /* TERVOX_VPN_CONN_H */
