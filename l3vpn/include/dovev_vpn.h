/*
 * The VPN client library's public interface: the calls an application makes
 * to start, watch and stop the one gateway session of the process.
 *
 * Plain C: results are SDK codes (0 success, otherwise a code of the error
 * table that dovev_vpn_get_error_info explains) unless a call says otherwise;
 * buffers belong to the caller and come with their sizes. Every record that
 * crosses it has a fixed layout, checked at the end.
 */
#ifndef TERVOX_DOVEV_VPN_H
#define TERVOX_DOVEV_VPN_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#include "vpn_aaa_records.h"
#include "vpn_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Starting a session -------------------------------------------------- */

/* Fills the session context and starts the session thread: 0 started, 25 a
 * session runs (or is still ending), 28 the thread could not be made. A null
 * text leaves its field as it was; `host` is not read (the host comes from
 * prepared data or the domain). */
int dovev_vpn_start(const char* host, int port, const char* alias, const char* method,
                    const char* user, const char* password, const char* password2,
                    const char* password3, const char* cookie, const char* valid_string,
                    const char* devid, const char* devname, const char* cert_file,
                    const char* cert_password, const unsigned char* cert_data, int cert_data_len,
                    const char* ca_cert_path, int speed_tunnel, int udp_encrypt,
                    int dispatch_rule, int reconn_count, int reconn_time, const char* user_agent,
                    unsigned int flags, vpn_event_cb callback);
/* The same from one record: 25 running, 42 for a hardware id over 255
 * characters, else the result of dovev_vpn_start. */
int dovev_vpn_start2(vpn_start_param param);
/* A session on an existing gateway session text (used as the cookie), through
 * a tun device, without a knock: 25 running, else dovev_vpn_start's result.
 * `ip`, `spa_port`, `spa_user`, `spa_share_key` are only logged and
 * `spa_password` is not used. */
int dovev_vpn_start3(const char* session, const char* host, const char* ip, int vpn_port,
                     int spa_port, const char* spa_user, const char* spa_password,
                     const char* spa_share_key, int ssl_protocol, vpn_event_cb callback);

/*
 * The answer to VPN_CB_CONFIG_REQUEST (event 6): the application configures its
 * device from the l3vpn_config record and writes the device descriptor into the
 * 4-byte out buffer. An application that could not configure the device answers
 * 1 and writes this value instead; the tunnel then ends with 39.
 */
#define DOVEV_VPN_TUN_CONFIG_FAILED 9999

/* ---- Stopping and reconnecting ------------------------------------------- */

/* Stops the session and returns once the session thread has ended and cleared
 * the context: 0, 26 no session, 27 the wait failed. Called on the session
 * thread (from an event callback) it marks the stop and returns 0. */
int dovev_vpn_stop(void);
/* As dovev_vpn_stop after storing `stop_flags` (0x4000: keep the gateway
 * session, no logout). */
int dovev_vpn_stop2(unsigned int stop_flags);
/* 0; nothing to stop on this platform. */
int dovev_vpn_stop_sstp(void);
/* Breaks the tunnel's connections so the session thread reconnects: 0, 26
 * not connected. */
int dovev_vpn_reconnect(void);
/* The same with a new custom DNS text (at most 511 characters). */
int dovev_vpn_reconnect_with_dns(const char* dns);

/* ---- Status and the session's identifiers -------------------------------- */

/* A vpn_status value; 1 and 3 read 0 once the session thread is gone. */
int dovev_vpn_get_status(void);
/* Stores a status value unchanged (the only way to 6 and 7): 0. */
int dovev_vpn_set_status(int status);
/* The 36-character client id and its NUL: 0, 23 when `size` is under 37. */
int dovev_vpn_get_clientid(char* buf, int size);
/* The gateway session id: 0, 26 not connected, 23 the buffer is not longer
 * than the id. */
int dovev_vpn_get_sessionid(char* buf, int size);
int dovev_vpn_get_server_type(uint32_t* out);
int dovev_vpn_get_server_ip(uint32_t* out);   /* network order */
int dovev_vpn_get_server_port(uint16_t* out);
/* At most size - 1 characters of the host, terminated; nothing for size 0. */
int dovev_vpn_get_server_host(char* buf, int size);
/* 2 when the client subnet is enabled, else 0. */
int dovev_vpn_is_clientsubnet_enable(void);
int dovev_vpn_enter_background(void);
int dovev_vpn_enter_foreground(void);
int dovev_vpn_getHostConnTime(const char* host, int port, char* ip_out);
int dovev_vpn_getHostConnTime2(const char* host, int port, char* ip1, int* time2, char* ip2,
                               int* time3, char* ip3);

/* ---- Session values and information getters ------------------------------ */

/* Keys of dovev_vpn_get_value. */
enum qv_get_key {
    QV_GET_INFO_INIT = 0,              /* result 0 when a client-product token exists, else 1 */
    QV_GET_INFO_TOKEN = 1,             /* the token (handed out once), then a new one is asked */
    QV_GET_SESSION_COOKIE = 2,         /* the layer-3 session cookie, else the layer-4 one */
    QV_GET_SETTINGS_CSPOSTFALG = 3,    /* the client-security post-login flag (decimal) */
    QV_GET_SETTINGS_CSINTERVAL = 4,    /* the client-security interval (decimal) */
    QV_GET_ZT_RULE = 5,                /* the zero-trust rule text */
    QV_GET_CLIENT_ID = 6,              /* the client id */
    QV_GET_LAUNCHURL_FLAG = 7,         /* 1 on, 0 off, -1 not supported (decimal) */
    QV_GET_LAUNCHURL = 8,
    QV_GET_DOMAINCHECK_INFO = 9,       /* [{"domain": name, "ip": [address, ...]}, ...] */
    QV_GET_SERVER_VERSION = 10,        /* cut to size - 1 and terminated */
    QV_GET_SERVER_SUPPORT_SANDBOX = 11,/* result 0 when the gateway supports the sandbox, else 1 */
    QV_GET_WELCOME_TIPS = 12,
};

/* The answer of `key` into `buf`: at most `size` bytes and no terminator (the
 * caller passes a zeroed buffer), except key 10. The result of the key, 0 for
 * unknown keys; 42 for a key that writes and no buffer. */
int dovev_vpn_get_value(int key, char* buf, int size);
/* 1: the logged-in session's client-security session text, only while it is
 * empty; 2: the session runs without the remote-desktop mode; 3 and 4: the
 * zero-trust check and welcome results. Always 0. */
int dovev_vpn_set_value(int key, const char* text);

/* The tunnel configuration record, copied whole (6,056 bytes); nothing for a
 * null `out`. The copied pointers still refer to the session's own lists: the
 * caller must not free them. */
void dovev_vpn_get_l3vpn_config(l3vpn_config* out);
/* The virtual IPv4 address (network order): 0, 42 for null. */
int dovev_vpn_get_virtual_ip(uint32_t* out);
/* The virtual IPv6 address text, terminated: 0, 23 when it does not fit, 42. */
int dovev_vpn_get_virtual_ipv6(char* buf, int size);
/* The gateway's IPv6 address text: 0, 42. */
int dovev_vpn_get_server_ipv6(char* buf, int size);
/* The local address of the session's socket: IPv4 into `ip` (then `buf` is
 * cleared), IPv6 as text into `buf` (then `ip` is 0). 0, 42, 1 when the
 * system call fails. */
int dovev_vpn_get_local_ip(uint32_t* ip, char* buf, int size);
/* The method of the last successful login: 0, 42. */
int dovev_vpn_get_login_info(login_info* out);
/* The gateway's login methods, fetched on a connection of its own: 0; 42; 6
 * no logged-in session; 67-72 a client-certificate error page; 1 a reply that
 * is not 200; 38 a page that does not parse; else a connect or read code. */
int dovev_vpn_get_auth_info(aaa_info* methods);
/* The gateway's hardware-id device list reply (status line, headers, body),
 * cut to fit and terminated: 0; 6 no logged-in session; 1 no buffer; else a
 * connect or read code. */
int dovev_vpn_get_hwid_list(char* buf, int size);
/* The TLS flavour of the last connect (0 not known, 1 TLS 1.0, 2 TLS 1.2,
 * 3 SSL 3, 4 TLS 1.1, 5 TLS 1.3, 6 SM2). */
int dovev_vpn_get_current_sslproto(void);
struct zt_info;
/* Sets the zero-trust flag; the policy record. */
struct zt_info* dovev_vpn_set_zero_trust(int flag);
/* 1 when the text reads as an IPv4 or IPv6 address (or a name), else 0. */
int dovev_vpn_is_valid_ip(const char* text);
/* The session's socket: 0, 26 while idle or disconnected. */
int dovev_vpn_get_tunnel_socket(int* out);
/* 1 while the speed tunnel carries the traffic. */
int dovev_vpn_is_udp_running(void);
int Dovev_IsUSBSKFExist(void);

/* ---- Traffic, sockets, tokens -------------------------------------------- */

int dovev_vpn_get_stats(uint64_t* sent, uint64_t* received);
/* Sent packets by size (>= 900, 500..899, 1..499), then received. */
int dovev_vpn_get_pkg_num(uint64_t* sent_large, uint64_t* sent_middle, uint64_t* sent_small,
                          uint64_t* recv_large, uint64_t* recv_middle, uint64_t* recv_small);
int dovev_vpn_get_sockets_protect(int* tls_sock, int* udp_sock);
/* The access token cut to the buffer: 0, 1 for a null buffer. */
int dovev_vpn_get_acstoken(char* dst, int len);
/* The session cookie with its terminator: 0, 26 not connected, 23 too small. */
int dovev_vpn_get_cookies(char* dst, int len);
/* The gateway's return value with its terminator: 0, 23 too small. */
int dovev_vpn_get_return_value(char* dst, int len);

/* ---- Identity ------------------------------------------------------------ */

/* The device id (at most 43 characters of A-Z and 0-9): at most `size` bytes
 * are copied, NUL-terminated when the id is shorter. 0, 1 when the platform
 * UUID cannot be read or encoded. */
int dovev_vpn_get_devid(char* out, int size);
/* The hardware id of the install folder: the part of the hardware id file's
 * last line before its first '|', with the rest of `size` zero-filled; empty
 * when the file is missing, unreadable or empty. 0. */
int dovev_vpn_get_hardwareid(char* out, int size);

/* ---- Logged-in session: logout and hardware-id binding ------------------- */

/* Logs the logged-in session off on a connection of its own: the logout's
 * result, 6 when there is no logged-in session. */
int dovev_vpn_logout(void);
/* Asks the gateway to delete the binding of `hwid` to the user: 0, 6 no
 * logged-in session, 1 no hwid or a reply that does not confirm the deletion,
 * else a connect or read code. */
int dovev_vpn_delete_hwid(const char* hwid);

/* ---- Login hand-over and the methods the application drives -------------- */

/* Hands credentials to a login waiting for them (mode 1; other modes take
 * nothing). Always 1. */
int dovev_vpn_set_authinfo(const auth_input* in, int mode);
/* Asks the gateway to send the SMS code (again) while the session connects:
 * 0, 1 on a refusal, 7 when the gateway's session timed out, or a read code. */
int dovev_vpn_sms_send_vcode(const char* phone);
int dovev_vpn_sms_resend(void);
/* The QR-code page at `url` (path and query) into `out`, terminated: 1, or 0. */
int dovev_vpn_get_qrcode(const char* url, const char* random, char* out, int out_len);
/* Stops a polling login, or with `mode` 2 switches it to the normal login. 1. */
int dovev_vpn_stop_qrcode_login(const char* unused1, const char* unused2, int mode);
/* One request to the authentication server behind the gateway: the length of
 * the answer's body (copied into `out`, terminated), or 0. `random` holds at
 * least 37 bytes and may be filled here. */
int dovev_vpn_get_auth_message(const char* username, int type, const char* url, const char* token,
                               char* random, char* out, int out_len, const char* ext1,
                               const char* ext2, const char* ext3, int new_socket);

/* ---- Private connections of the logged-in session ------------------------ */

typedef struct vsite_handle vsite_handle;

/* Opens a TLS connection of its own to the logged-in session's gateway:
 * 0 with the handle in `*out`, 6 no logged-in session, 8 no memory, 42 a null
 * `out`, else the connect code. */
int dovev_vpn_vsite_connect(vsite_handle** out);
/* Closes a private connection and frees its record; null is ignored. 0. */
int dovev_vpn_vsite_close(vsite_handle* handle);
/* Sends a caller-built request head (a Host line is added unless it has one,
 * then the session's Cookie line; text after its blank line is dropped) and
 * copies the whole reply, without a terminator, into `out` (`*out_len` bytes
 * on entry, the reply's length on return): 0, 23 a reply longer than `out`
 * (nothing copied), 6 the gateway's session has ended, 42, or an exchange
 * code. */
int dovev_vpn_vsite_request(vsite_handle* handle, const char* request, char* out, int* out_len);
/* GET of `path` with optional extra header lines (each ending in CRLF) and an
 * extra cookie. The body (null when empty, its length in `*body_len`) and the
 * whole page are new terminated buffers for dovev_vpn_vsite_http_free; one of
 * `body` and `page` may be null. 0, 1 a reply without a header end, 6 the
 * gateway's session has ended, 8, 42, or an exchange code. */
int dovev_vpn_vsite_http_get(vsite_handle* handle, const char* path, const char* headers,
                             const char* cookie, char** body, int* body_len, char** page);
void dovev_vpn_vsite_http_free(void* p);
/* Form POST: `head` is the request line and header lines (Host included);
 * the Cookie, Content-Type and Content-Length lines and `body` follow. As
 * much of the reply as `*out_len` allows is copied (no terminator);
 * `*out_len` becomes the whole reply's length. 0, 6, 8, 42 or an exchange
 * code. */
int dovev_vpn_vsite_post(vsite_handle* handle, const char* head, const char* body, int body_len,
                         char* out, int* out_len);
/* One client log record to the gateway: 0 when it answered 200, 1 on any
 * failure after the connect, else the connect code. */
int dovev_vpn_audit_log(int level, int id, const char* msg);
/* GET of "/prx/000/http/" + `path` on a connection of its own; the reply
 * (status line and headers included, no terminator) cut to size - 1 bytes.
 * 42 for a null path or output (nothing connected), else the connect or
 * exchange code. */
int dovev_vpn_get_response(const char* path, char* out, int size);

/* 0 the gateway still takes the logged-in session; 6 it redirected, the
 * session has no cookie, or there is no logged-in session; else the connect
 * or exchange code. */
int dovev_vpn_is_session_valid(void);

/* ---- The gateway's tunnel service ---------------------------------------- */

/* Opens a link to the gateway's tunnel service on a connection of its own. */
int dovev_vpn_tcs_connect(vsite_handle** out);
/* Closes it as dovev_vpn_vsite_close does: 0. */
int dovev_vpn_tcs_close(vsite_handle* handle);
/* Resolves `name` (fewer than 256 characters) through the link, or through
 * a link of its own for a null one: `*address` gets the IPv4 address in
 * network order. */
int dovev_vpn_resolve_host(vsite_handle* handle, const char* name, uint32_t* address);
/* The single-sign-on user name and password, without terminators. On entry
 * each length is its buffer's capacity; a null buffer asks for the size only.
 * 23 when a buffer was too small (its length then holds the size needed). */
int dovev_vpn_get_sso_info(vsite_handle* handle, char* user, int* user_len, char* password,
                           int* password_len);
/* 1 when the gateway's login page announced unresolved names, else 0. */
int dovev_vpn_get_unresolved_flag(void);

/* ---- Downloads within the logged-in session ------------------------------ */

/* Option bit 0: over the running session's own connection. Otherwise over the
 * handle's connection, or over a connection of its own when `handle` is null.
 * 0; 42 a missing path; 1 a reply whose status is not 2xx; 2 a read error or
 * no header end within the transfer buffer (8,192 bytes, 131,072 for icons);
 * 3 short write; 12 closed; 41 stopped; 90 the file; or a connect code. A
 * failed download leaves no file. */
int dovev_vpn_download_file(vsite_handle* handle, const char* path, int options,
                            const char* local_path);
int dovev_vpn_download_icon_file(vsite_handle* handle, const char* path, int options,
                                 const char* local_path);
/* A file of the client-security template folder or of the client update
 * folder, over the running session's connection. */
int dovev_vpn_download_cs_file(const char* name, const char* local_path);
int dovev_vpn_download_update_file(const char* name, const char* local_path);

/* ---- Requests by full URL ("https://host[:port]/path") ------------------- */

/* Progress of a download by URL: (body bytes so far, Content-Length); 1 cancels. */
typedef uint64_t (*download_progress_cb)(uint64_t received, uint64_t total);

/* POSTs the JSON text and copies the body of a 200 reply (at most
 * out_size - 1 bytes; the caller clears `out`). A reply of another status
 * leaves `out` untouched and gives 0. 1 a malformed URL; 42 missing
 * arguments; else a connect or exchange code. */
int dovev_vpn_post_tervox_request_byurl(const char* url, const char* json, char* out,
                                        int out_size);
/* Streams the body into `path`: 0; 1 a malformed URL or a status other than
 * 2xx; 2, 3, 12 (also a cancel), 41, 90, or a connect code. A failed download
 * leaves no file. */
int dovev_vpn_get_tervox_files_byurl(const char* url, const char* path,
                                     download_progress_cb progress);

/* The client configuration of the zero-trust entry. */
#define BRISQUEL_PROFILE_MAX 32

typedef struct brisquel_profile {
    char name[256];
    char host[256];
    char bestip[256];
    char allhost[1024];
    char alias[64];
    char authmethod[64];
    char username[256];
    char password[256];
    char password2[256];
    char password3[256];
    char cert[128];
    char certpassword[64];
    char acmvalue[64];
    char acmdesc[64];
    char prx_host[64];
    char prx_port[64];
    char prx_username[64];
    char prx_password[64];
    char prx_domain[64];
    char tunnel_dns[512];
    int32_t tunnel_type;
    int32_t cert_detect_id;
    int32_t port;
    int32_t prx_enable_id;
    int32_t prx_address_id;
    int32_t remember_enabled;
    int32_t auth_type;
    int32_t reconn_count;
    int32_t reconn_time;
    int32_t reconn_sess_invalid;
    int32_t auto_open_system_browser;
} brisquel_profile;

typedef struct brisquel_config {
    char version[64];
    char version_url[512];
    char default_profile[256];
    char windows_username[64];
    char windows_password[64];
    char language[64];
    char intranet_ip[64];
    int32_t mtu_value;
    int32_t vx_size_h;
    int32_t vx_size_w;
    int32_t autoconnect;
    int32_t use_network_card_options;
    int32_t enable_client_subnet;
    int32_t vx_use_terminal_size;
    int32_t lockscreen;
    int32_t autorun;
    int32_t autorun_only_outside;
    int32_t intranet_port;
    int32_t tunnel_type;
    int32_t ssl_protocol;
    int32_t profile_count; /* profiles past BRISQUEL_PROFILE_MAX are skipped */
    brisquel_profile profiles[BRISQUEL_PROFILE_MAX];
} brisquel_config;

/* GETs the URL (following one redirect) and reads its JSON into the caller's
 * cleared record; `options` picks the platform's version keys (5 "mac"). 0,
 * 1 on any failure, 42 missing arguments. */
int dovev_vpn_get_tervox_zentry_byurl(const char* url, int options, brisquel_config* config);

/* ---- Mobile authentication ----------------------------------------------- */

/* The settings of the mobile authentication, passed by value. */
typedef struct mauth_param {
    char username[260];
    char register_code[260];
    char host[260];
    uint32_t port;
    char protocol[260];  /* "sm2", "rsa" or "tcp" */
    char appid[260];
    char secret_key[520];
    char pin[260];
    char log_path[260];
    char imei[780];
    char sitename[260];
} mauth_param;

/* Downloads the certificate (registering the device first when needed) and
 * tests the channel; everything is released again. 0 or 1. */
int dovev_vpn_download_mauth_cert(mauth_param param);
/* POSTs the user name, the device id and the SMS template (may be empty) to
 * the gateway's policy interface; the body of a 200 reply goes to `out`
 * (all of it when shorter than out_size, else out_size - 1 bytes; no
 * terminator). 0 (also for a reply of another status, `out` untouched), 42 a
 * null argument, else the connect or exchange code. */
int dovev_vpn_get_mauth_registcode(const char* host, int port, const char* username,
                                   const char* sms_template, const char* imei, char* out,
                                   int out_size);
/* Does nothing: 0. */
int dovev_vpn_mauth_regist(const char* host, int port, const char* username,
                           const char* sms_template, const char* imei, char* out, int out_size);

/* ---- Password change, access mode, environment difference, dynamic ACL --- */

/* Changes the user's password (auth type 0 LDAP, 1 local database, 9 SMX) on
 * a connection of its own: the password-change login's result, 6 without a
 * session, or a connect or read code. */
int dovev_vpn_change_password(int type, const char* server);
/* Switches the access mode: 0 switched, 1 switched and the session must
 * reconnect, 102 no such mode, 103 a bad argument or no session, 104 the
 * switch or its new login failed, 105 the gateway cannot be reached or read,
 * 108 the application did not answer the login event. The gateway's message
 * goes to `message` (cut and terminated). */
int dovev_vpn_access_mode_set(const char* mode, const char* reserved, char* message, int size);
/* The session's access-mode values as one text, cut and terminated: 0, 42. */
int dovev_vpn_get_access_mode_msg(char* buf, int size);
/* Sends a posture difference to the gateway (`type` 1 a GET with `content` as
 * the query, else a JSON POST): 0 changed, 1 changed and reconnect, 2 the
 * gateway wants a new login, 3 bad parameter, 4 refused, 5 no known answer;
 * 6 no session or content over 130,559 bytes; 42 a path or query holding a
 * control character; 103 no message buffer; 105 the gateway cannot be
 * reached or read. */
int dovev_vpn_send_client_env_diff(int type, const char* path, const char* content, char* message,
                                   int size);
/* One dynamic-ACL query through the tunnel and the in-process stack; waits up
 * to `wait_s` seconds (0: without limit) for the answer: 0 with the answer in
 * `reply` and its length in `*reply_len` (which gives the room on entry; 4
 * when null or 0); 26 not connected or no port proxy; 9 no socket; 15 not
 * sent; 11 no answer of at least 4 bytes; 42 a null message or reply. */
int dovev_vpn_dynamic_acl_send(const void* message, int length, uint16_t wait_s, void* reply,
                               int* reply_len);

/* Whether dynamic ACL is on for the running tunnel: 0, 26 not connected,
 * 42 a null argument. */
int dovev_vpn_dynamic_acl_get_status(int* enabled);

/* ---- WireGuard and IPsec lists ------------------------------------------- */

#define WIREGUARD_LIST_MAX 10

/* One WireGuard tunnel the gateway offers. */
typedef struct wireguard_entry {
    uint32_t reserved;     /* 0 */
    uint32_t port;
    char ip[128];
    char pub_key[256];
    char description[257]; /* "wg_desc", at most 256 characters */
    char name[259];        /* "wg_name", percent-decoded */
} wireguard_entry;

typedef struct wireguard_list {
    uint32_t count;        /* entries kept */
    wireguard_entry entries[WIREGUARD_LIST_MAX];
} wireguard_list;

/* The IPsec configuration the gateway offers; `rest` is not filled here. */
typedef struct ipsec_list {
    uint32_t valid;        /* 1 for a list text that names an address, a description and ike */
    char name[256];
    char description[256];
    char status[256];
    char address[256];
    uint32_t port;
    uint8_t rest[32692];
} ipsec_list;

/* The WireGuard tunnels of the session (`session` its cookie, `session_id`
 * the id whose part up to its first '_' goes with a time text), then the ACL
 * file refreshed: 0; 13 bad arguments, a reply that is no list or the fetch's
 * failure; else the gateway's WireGuard error code. */
int dovev_get_wireguard_list(const char* session, const char* vsite, const char* session_id,
                             wireguard_list* list);
/* The IPsec configuration: 0; 13 bad arguments (`word` must not be 0); 1 a
 * list that does not parse. */
int dovev_get_ipsec_list(const char* session, int word, const char* session_id, ipsec_list* list);
/* Asks the gateway to connect (action 1) or disconnect a WireGuard tunnel
 * with the JSON `body`; the whole reply goes to `reply`, cut and terminated:
 * 0; 1 bad arguments or no session; 105 the gateway cannot be reached or
 * read. */
int dovev_vpn_wg_start(int action, const char* body, char* reply, int size);

/* ---- Local HTTP proxy ---------------------------------------------------- */

/* 0 started; 25 already running; 28 a thread cannot be started; 1 the
 * notifier cannot be made; 9, 13 or 14 when the listening socket cannot be
 * made, bound or put to listen (then nothing is left running). */
int dovev_vpn_http_proxy_start(void);
/* Raises the stop flag and wakes both threads; returns at once. Always 0. */
int dovev_vpn_http_proxy_stop_prepare(void);
/* 0 stopped; 26 not running; 27 the wait for the backend thread failed. */
int dovev_vpn_http_proxy_stop(void);
/* The listening port in network byte order: 0; 42 null pointer; 26 no
 * listening socket; 1 the address cannot be read. */
int dovev_vpn_http_proxy_get_port(uint16_t* port_out);

/* ---- Local TCP and UDP entries ------------------------------------------- */

/* A local TCP port toward host:port (network order): a layer-4 listener when
 * the session runs layer 4 beside layer 3, else a port-proxy entry. 0 with
 * 127.0.0.1 in `ip` and the local port (network order) in `port_io`, which
 * also carries the wanted local port in (0 = any). */
int dovev_vpn_tcp_proxy_entry_create(const char* host, uint16_t port, uint32_t* ip,
                                     uint16_t* port_io);
/* Local port 0: 0 without action; else 0, or 17 when no entry uses it. */
int dovev_vpn_tcp_proxy_entry_close(uint32_t ip, uint16_t local_port);

/* As dovev_vpn_tcp_proxy_entry_create, with options: 1 no destination yet,
 * 2 update the entry on `*port_io`. */
int dovev_vpn_tcp_proxy_entry_create2(const char* host, uint16_t port, uint32_t* ip,
                                      uint16_t* port_io, int options);
/* `proto` 1 TCP, 2 UDP. 0; 1 the tunnel is not connected or the port proxy
 * not enabled; 9 socket, 13 bind or address query, 14 listen; 17 no entry to
 * update; 23 a host over 63 characters; 24 the host does not resolve; 42 a
 * null pointer or another protocol. */
int dovev_vpn_sock_proxy_entry_create(const char* host, uint16_t port, int proto, uint32_t* ip_out,
                                      uint16_t* port_io, int options);
/* 0, or 17 when no entry of `proto` is on the local port (network order). */
int dovev_vpn_sock_proxy_entry_close(uint32_t ip, uint16_t local_port, int proto);
/* A local UDP port toward host:port (network order), as the TCP one. */
int dovev_vpn_udp_proxy_entry_create(const char* host, uint16_t port, uint32_t* ip,
                                     uint16_t* port_io);
/* Local port 0: 0 without action; else 0, or 17 when no entry uses it. */
int dovev_vpn_udp_proxy_entry_close(uint32_t ip, uint16_t local_port);

/* ---- Tunnel devices ------------------------------------------------------ */

/* Opens a tunnel device and writes its name into `name` (at least 16 bytes;
 * on entry the wanted name or ""). Resets the WireGuard state to 0 whether or
 * not the open succeeds. The descriptor, or -1. */
int xtun_open(char* name);
int xtun_close(int fd);
/* One IP packet, without any device framing: its length, 0 when none was
 * waiting, -1 on failure. */
int xtun_read(int fd, void* buf, int len);
/* One IP packet: the bytes written, or -1 (0 or less on failure). */
int xtun_write(int fd, const void* buf, int len);

/* ---- IPv6 address texts -------------------------------------------------- */

/* The prefix length of a mask text in lower-case hex groups (each 'f' counts
 * 4, 'e' 3, 'c' 2, '8' 1); -1 for null. */
int dovev_vpn_get_ipv6_prefix(const char* mask);
/* The mask text of a prefix 0..128 into `out` (136 bytes); anything else
 * leaves `out` unchanged. */
void dovev_vpn_convert_prefix_to_mask(int prefix, char* out);
/* The network text (address AND mask) and the gateway text (the address
 * groups under a non-zero mask group, then "1") of an address and a mask;
 * either output (136 bytes) may be null. A text that does not parse counts
 * as all zero. */
void dovev_vpn_get_ipv6_net(const char* addr, const char* mask, char* net_out, char* gw_out);

/* 1 converted into the 16 bytes, 0 not an IPv6 address. */
int dovev_vpn_str_to_ipv6(const char* text, unsigned char* out);
/* The text in `buf`, or null when it does not fit. */
const char* dovev_vpn_ipv6_to_str(const unsigned char* addr, char* buf, int len);

/* ---- Network round-trip check -------------------------------------------- */

/* Probe protocols of `NetworkCheckPara.Protocol`; any other value probes with
 * an ICMP echo. */
#define NETWORK_CHECK_ICMP 1
#define NETWORK_CHECK_TCP 2
#define NETWORK_CHECK_TCP_TLS 3
#define NETWORK_CHECK_TCP_GM_TLS 4

/* Result codes of the check (not SDK error codes). */
#define NETWORK_CHECK_OK 0
#define NETWORK_CHECK_CONNECT_FAILED (-1) /* the TCP connect failed at once */
#define NETWORK_CHECK_NO_SOCKET 213       /* no probe socket, a failed wait, no worker */
#define NETWORK_CHECK_TIMEOUT 226         /* TCP connect not done in time, or refused */
#define NETWORK_CHECK_NULL_ARGUMENT 227
#define NETWORK_CHECK_NO_ADDRESS 228      /* the host has no IPv4 address */
#define NETWORK_CHECK_HANDSHAKE 231       /* TLS or GM TLS handshake failed */
#define NETWORK_CHECK_NO_ECHO_REPLY 232

#define NETWORK_CHECK_MAX_ADDRESSES 3

typedef struct NetworkCheckPara {
    char Host[256];
    char Url[256];
    int32_t Port;
    int32_t Timeout;    /* seconds per wait: 0 or less means 1000, at most 10000 */
    int32_t PackageLen;
    int32_t PackageNum; /* probes per address: 0 or less means 3, at most 100 */
    int32_t MaxMetric;
    int32_t flag_GetMetric;
    int32_t flag_GetRTT; /* 0: resolve only */
    int32_t ICMPType;
    int32_t Protocol;
    int32_t ProxyOpt1;
    int32_t ProxyOpt2;
    char ProxyHost[260];
    int32_t ProxyPort;
    char ProxyUser[260];
    char ProxyPassword[260];
    char ProxyDomain[260];
} NetworkCheckPara;

typedef struct NetworkCheckSummary {
    int32_t RTT; /* milliseconds */
    int32_t Lost;
    int32_t Jitter;
    int32_t TTL;
} NetworkCheckSummary;

typedef struct NetworkCheckDetail {
    int32_t Sent;
    int32_t Recv;
    int32_t Lost;
    int32_t RTTMin;
    int32_t RTTMax;
    int32_t RTTAverage;
    int32_t JitterMin;
    int32_t JitterMax;
    int32_t JitterAverage;
} NetworkCheckDetail;

/* The figures of one address; a slot without an address stays all zero. */
typedef struct NetworkCheckAddress {
    NetworkCheckSummary summary;
    char IP[128];
    NetworkCheckDetail detail;
    int32_t reserved[1021];
    int32_t ConnTCP;
    int32_t ConnSSL;
} NetworkCheckAddress;

typedef struct NetworkCheckResult {
    int32_t IPNumber;
    int32_t ErrorCode;
    NetworkCheckAddress Address[NETWORK_CHECK_MAX_ADDRESSES];
} NetworkCheckResult;

/* Resolves `para->Host` to at most three IPv4 addresses and probes each; the
 * figures go to `result`. Returns `result->ErrorCode`; 227 for a null record.
 * One check runs at a time in a process; `reserved` is not read. */
int DovevGetNetworkInfo(NetworkCheckPara* para, NetworkCheckResult* result, void* reserved);

/* ---- Gateway certificate checks ------------------------------------------ */

/* One connect to host:port that checks the gateway's certificate against the
 * CA file (GM TLS "ECC-SM4-SM3" with `is_sm2` 1). 0 verified; -1 for a null
 * host or a port outside 1-65535; else the TLS library's verification code,
 * 1 (handshake failed), 96 (no TLS objects), 97 (CA file not loaded) or 98
 * (TCP connect failed). */
int dovev_verify_server_cert2(const char* host, int port, const char* ca_path, int is_sm2,
                              int is_FFFF);
/* The same check against the logged-in session's gateway (host, when given,
 * replaces its host): 0, or the connect's SDK error code. */
int dovev_verify_server_cert(const char* host, int port, const char* ca_path);
/* Whether the gateway shows a certificate: 1 on standard TLS, 2 on GM TLS
 * (`cert_protocol` 2), 0 none. A null or empty host or port 0 answers the
 * last answer of that flavour without connecting. */
int dovev_get_peer_certificate_type(const char* host, int port, int cert_protocol, int pre_login,
                                    int com_flag);

/* ---- Product interface --------------------------------------------------- */

/* The SPA start record: fields in order without gaps, texts NUL-terminated
 * within their field. */
typedef struct spa_para {
    char vpn_host[256];
    uint16_t vpn_port;
    char spa_host[256];
    uint16_t spa_port;
    char enc_key[256];
    char username[256];
    char userpass[256];
    uint32_t timeout; /* seconds per answer */
    uint32_t retry;   /* rounds */
} spa_para;

/* The SPA knock with this computer's device id: the knock's result (above 9
 * accepted; 1 to 9 the gateway's reason, 0 and -2 failures). */
int tervox_start_spa(spa_para p);

/* 1 when `host` answers a TCP connect on `port` within 2 seconds, else 0. */
int tervox_is_internal_network(const char* host, int port);

/* The product's start request, passed by value: fields in order without
 * gaps, texts NUL-terminated within their field, the whole record zeroed
 * before it is filled. */
typedef struct l4vpn_para {
    char host[256];          /* at most 255 characters */
    uint32_t port;
    char reserved_text[256]; /* stays empty */
    char session[512];       /* cookie of the existing web session */
    uint32_t ssl_protocol;   /* first TLS flavour to try; 0 lets the session choose */
    uint32_t reserved1;
    uint32_t adaptertype;    /* layer-3 start requests only */
    uint32_t reserved2;
    uint32_t reserved3;
    uint32_t tunneltype;     /* layer-3 start requests only */
} l4vpn_para;

/* A layer-4-only session on an existing web session: the start's result (0
 * once the session thread runs). The caller polls tervox_get_l4vpn_status. */
int tervox_start_l4vpn(l4vpn_para p);
/* Stops it, with a gateway logout when `logout` is not 0: 0, 26 no session,
 * 27 the session thread cannot be joined. */
int tervox_stop_l4vpn(int logout);
/* The session status (a vpn_status value); a change is logged. */
int tervox_get_l4vpn_status(void);

/* A local 127.0.0.1 listener forwarded through the session to host:port (a
 * dotted address, or a name the gateway resolves): the local port in host
 * byte order, or 0. */
int tervox_tcp_proxy_create(const char* host, int port);
/* Closes the listener on a local port the create returned: 0, 17 none. */
int tervox_tcp_proxy_destroy(int port);
int tcp_proxy_destroy(int port);

/* The login record of tervox_get_session: fields in order without gaps. */
typedef struct get_session_para {
    char host[256];
    uint32_t port;
    char text2[256]; /* handed on as the text before the method (the alias) */
    char method[256];
    char username[256];
    char password[256];
    char password1[256];
    char password2[256];
    char customer1[1024];
    uint32_t ssl_protocol;
    vpn_event_cb callback; /* the application's event callback */
} get_session_para;

/* A whole session start that waits for the first connect result: the start's
 * result, the connect failure's code when it failed, 850 when the session
 * ended without a result, 25 while another call waits. `session` and
 * `return_value` receive the cookie and the gateway's return value, cut to
 * their length less one and terminated. */
int tervox_get_session(char* session, int session_len, char* return_value, int return_len,
                       get_session_para p);

/* The VPN daemon's requests, built and logged: always 0. */
int tervox_start_l3vpn(l4vpn_para p);
int tervox_stop_l3vpn(int logout);
int tervox_get_l3vpn_status(int reserved);

/* Reports an environment change to the gateway: dovev_vpn_send_client_env_diff
 * with a GET of "envchanged"; the gateway's message goes to `answer`. */
int tervox_start_env_action(const char* text, char* answer, int answer_len);

/* Which posture checks the zero-trust rule switches on and the last results:
 * a switch is the rule's value, a text field the whole result item
 * ("mac=AA-BB"), a value field the number of its item. */
typedef struct env_result {
    char lead_text[260]; /* left empty */
    int32_t checkip;
    char ip[256];
    int32_t checknetmode;
    int32_t netmodel;
    int32_t checkhostname;
    char hostName[516];
    int32_t checkOSversion;
    char OSVersion[256];
    int32_t checkmac;
    char mac[256];
    int32_t checkdangerport;
    int32_t portSecurity;
    int32_t checkfirewallstatus;
    int32_t firewallStatus;
    int32_t checkospatched;
    int32_t osPatched;
    int32_t checksoftsecurity;
    int32_t securitySoftware;
    int32_t checkdomainlogined;
    int32_t domainLogined;
    int32_t screenrecordingsoft;
    int32_t screenRecordingSoft;
    int32_t peripheral_check;
    int32_t peripheral;
    int32_t registryblacklist;
    int32_t registryBlacklistDetail;
    int32_t registryredlist;
    int32_t registrytRedlistDetail;
    int32_t softblacklist;
    int32_t softBlacklistDetail;
    int32_t softredlist;
    int32_t softRedlistDetail;
} env_result;

/* 0 filled; 42 a null record; 1 no rule, a rule that does not parse, or no
 * posture result. Apart from 42 the record starts cleared. */
int tervox_get_env_result(env_result* result);

#ifdef __cplusplus
}  // extern "C"
#endif

static_assert(sizeof(brisquel_profile) == 4140, "brisquel_profile layout");
static_assert(offsetof(brisquel_profile, tunnel_type) == 4096, "brisquel_profile layout");
static_assert(offsetof(brisquel_config, mtu_value) == 1088, "brisquel_config layout");
static_assert(offsetof(brisquel_config, profile_count) == 1140, "brisquel_config layout");
static_assert(offsetof(brisquel_config, profiles) == 1144, "brisquel_config layout");

static_assert(sizeof(mauth_param) == 3384, "mauth_param layout");
static_assert(offsetof(mauth_param, port) == 780, "mauth_param layout");
static_assert(offsetof(mauth_param, protocol) == 784, "mauth_param layout");
static_assert(offsetof(mauth_param, appid) == 1044, "mauth_param layout");
static_assert(offsetof(mauth_param, secret_key) == 1304, "mauth_param layout");
static_assert(offsetof(mauth_param, pin) == 1824, "mauth_param layout");
static_assert(offsetof(mauth_param, log_path) == 2084, "mauth_param layout");
static_assert(offsetof(mauth_param, imei) == 2344, "mauth_param layout");
static_assert(offsetof(mauth_param, sitename) == 3124, "mauth_param layout");

static_assert(sizeof(wireguard_entry) == 908, "wireguard_entry layout");
static_assert(offsetof(wireguard_entry, port) == 4, "wireguard_entry layout");
static_assert(offsetof(wireguard_entry, ip) == 8, "wireguard_entry layout");
static_assert(offsetof(wireguard_entry, pub_key) == 136, "wireguard_entry layout");
static_assert(offsetof(wireguard_entry, description) == 392, "wireguard_entry layout");
static_assert(offsetof(wireguard_entry, name) == 649, "wireguard_entry layout");
static_assert(sizeof(wireguard_list) == 9084, "wireguard_list layout");
static_assert(offsetof(wireguard_list, entries) == 4, "wireguard_list layout");
static_assert(sizeof(ipsec_list) == 33724, "ipsec_list layout");
static_assert(offsetof(ipsec_list, name) == 4, "ipsec_list layout");
static_assert(offsetof(ipsec_list, description) == 260, "ipsec_list layout");
static_assert(offsetof(ipsec_list, status) == 516, "ipsec_list layout");
static_assert(offsetof(ipsec_list, address) == 772, "ipsec_list layout");
static_assert(offsetof(ipsec_list, port) == 1028, "ipsec_list layout");

static_assert(sizeof(NetworkCheckPara) == 1600, "NetworkCheckPara layout");
static_assert(offsetof(NetworkCheckPara, Port) == 512, "NetworkCheckPara layout");
static_assert(offsetof(NetworkCheckPara, ProxyHost) == 556, "NetworkCheckPara layout");
static_assert(offsetof(NetworkCheckPara, ProxyPort) == 816, "NetworkCheckPara layout");
static_assert(offsetof(NetworkCheckPara, ProxyPassword) == 1080, "NetworkCheckPara layout");
static_assert(sizeof(NetworkCheckAddress) == 4272, "NetworkCheckAddress layout");
static_assert(offsetof(NetworkCheckAddress, IP) == 16, "NetworkCheckAddress layout");
static_assert(offsetof(NetworkCheckAddress, detail) == 144, "NetworkCheckAddress layout");
static_assert(offsetof(NetworkCheckAddress, ConnTCP) == 4264, "NetworkCheckAddress layout");
static_assert(sizeof(NetworkCheckResult) == 12824, "NetworkCheckResult layout");
static_assert(offsetof(NetworkCheckResult, Address) == 8, "NetworkCheckResult layout");

static_assert(sizeof(spa_para) == 1292, "spa_para layout");
static_assert(offsetof(spa_para, vpn_port) == 256, "spa_para layout");
static_assert(offsetof(spa_para, spa_host) == 258, "spa_para layout");
static_assert(offsetof(spa_para, spa_port) == 514, "spa_para layout");
static_assert(offsetof(spa_para, enc_key) == 516, "spa_para layout");
static_assert(offsetof(spa_para, username) == 772, "spa_para layout");
static_assert(offsetof(spa_para, userpass) == 1028, "spa_para layout");
static_assert(offsetof(spa_para, timeout) == 1284, "spa_para layout");
static_assert(offsetof(spa_para, retry) == 1288, "spa_para layout");

static_assert(sizeof(l4vpn_para) == 1052, "l4vpn_para layout");
static_assert(offsetof(l4vpn_para, port) == 256, "l4vpn_para layout");
static_assert(offsetof(l4vpn_para, session) == 516, "l4vpn_para layout");
static_assert(offsetof(l4vpn_para, ssl_protocol) == 1028, "l4vpn_para layout");
static_assert(offsetof(l4vpn_para, adaptertype) == 1036, "l4vpn_para layout");
static_assert(offsetof(l4vpn_para, tunneltype) == 1048, "l4vpn_para layout");

static_assert(sizeof(get_session_para) == 2832, "get_session_para layout");
static_assert(offsetof(get_session_para, port) == 256, "get_session_para layout");
static_assert(offsetof(get_session_para, text2) == 260, "get_session_para layout");
static_assert(offsetof(get_session_para, method) == 516, "get_session_para layout");
static_assert(offsetof(get_session_para, username) == 772, "get_session_para layout");
static_assert(offsetof(get_session_para, password) == 1028, "get_session_para layout");
static_assert(offsetof(get_session_para, password1) == 1284, "get_session_para layout");
static_assert(offsetof(get_session_para, password2) == 1540, "get_session_para layout");
static_assert(offsetof(get_session_para, customer1) == 1796, "get_session_para layout");
static_assert(offsetof(get_session_para, ssl_protocol) == 2820, "get_session_para layout");
static_assert(offsetof(get_session_para, callback) == 2824, "get_session_para layout");

static_assert(sizeof(env_result) == 1656, "env_result layout");
static_assert(offsetof(env_result, checkip) == 260, "env_result layout");
static_assert(offsetof(env_result, ip) == 264, "env_result layout");
static_assert(offsetof(env_result, checknetmode) == 520, "env_result layout");
static_assert(offsetof(env_result, netmodel) == 524, "env_result layout");
static_assert(offsetof(env_result, checkhostname) == 528, "env_result layout");
static_assert(offsetof(env_result, hostName) == 532, "env_result layout");
static_assert(offsetof(env_result, checkOSversion) == 1048, "env_result layout");
static_assert(offsetof(env_result, OSVersion) == 1052, "env_result layout");
static_assert(offsetof(env_result, checkmac) == 1308, "env_result layout");
static_assert(offsetof(env_result, mac) == 1312, "env_result layout");
static_assert(offsetof(env_result, checkdangerport) == 1568, "env_result layout");
static_assert(offsetof(env_result, checksoftsecurity) == 1592, "env_result layout");
static_assert(offsetof(env_result, softRedlistDetail) == 1652, "env_result layout");

#endif /* TERVOX_DOVEV_VPN_H */
