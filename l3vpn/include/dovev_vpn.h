/*
 * The VPN client library's public interface: the calls an application makes
 * to start, watch and stop the one gateway session of the process.
 *
 * Plain C: results are SDK codes (0 success, otherwise a code of the error
 * table that dovev_vpn_get_error_info explains) unless a call says otherwise;
 * buffers belong to the caller and come with their sizes.
 */
#ifndef TERVOX_DOVEV_VPN_H
#define TERVOX_DOVEV_VPN_H

#include <stdint.h>

#include "vpn_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Starting a session ---------------------------------------------------- */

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

/* ---- Stopping and reconnecting ---------------------------------------------- */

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

/* ---- Status and the session's identifiers ------------------------------------ */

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

/* ---- Logged-in session: logout and hardware-id binding ------------------------ */

/* Logs the logged-in session off on a connection of its own: the logout's
 * result, 6 when there is no logged-in session. */
int dovev_vpn_logout(void);
/* Asks the gateway to delete the binding of `hwid` to the user: 0, 6 no
 * logged-in session, 1 no hwid or a reply that does not confirm the deletion,
 * else a connect or read code. */
int dovev_vpn_delete_hwid(const char* hwid);

/* ---- Traffic, sockets, tokens ----------------------------------------------- */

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

/* ---- Identity ------------------------------------------------------------------ */

/* The device id (at most 43 characters of A-Z and 0-9): 0, 1 on failure. */
int dovev_vpn_get_devid(char* out, int size);
/* The hardware id of the install folder: 0. */
int dovev_vpn_get_hardwareid(char* out, int size);

/* The tunnel configuration record, copied whole (6,056 bytes). */
void dovev_vpn_get_l3vpn_config(l3vpn_config* out);

/* ---- Local HTTP proxy ------------------------------------------------------ */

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

/* ---- Local TCP entries ------------------------------------------------------ */

/* A local TCP port toward host:port (network order): a layer-4 listener when
 * the session runs layer 4 beside layer 3, else a port-proxy entry. 0 with
 * 127.0.0.1 in `ip` and the local port (network order) in `port_io`, which
 * also carries the wanted local port in (0 = any). */
int dovev_vpn_tcp_proxy_entry_create(const char* host, uint16_t port, uint32_t* ip,
                                     uint16_t* port_io);
/* Local port 0: 0 without action; else 0, or 17 when no entry uses it. */
int dovev_vpn_tcp_proxy_entry_close(uint32_t ip, uint16_t local_port);

/* ---- Login hand-over and the methods the application drives ------------- */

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

#ifdef __cplusplus
}  // extern "C"
#endif

#endif /* TERVOX_DOVEV_VPN_H */
