/*
 * The speed tunnel beside the layer-3 TLS tunnel: a plain (optionally
 * scrambled) UDP channel or a DTLS 1.0 one to the port the gateway offers.
 *
 * Threads: the opener thread fills the record and publishes the tunnel; the
 * tun thread (data) and the session thread (keepalives, the receive loop)
 * use it at the same time; udp_destroy may come from either of them. Every
 * use borrows the socket and the DTLS connection for its call, and
 * udp_destroy waits for borrowers in flight before it closes and frees, so
 * no thread ever touches a closed descriptor or a freed connection. The DTLS
 * connection has its own lock for reads and writes (tls_conn.h).
 */
#ifndef TERVOX_VPN_SPEED_TUNNEL_H
#define TERVOX_VPN_SPEED_TUNNEL_H

#include <stddef.h>
#include <stdint.h>

#include "vpn_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What the openers ask of the layer-3 tunnel they open beside: its keepalive
 * once the speed tunnel is up, and its switch packet back to TLS when it could
 * not be opened. The tunnel fills the table at start; an empty slot sends
 * nothing, as if no tunnel were there to send on. */
typedef struct speed_tunnel_hooks {
    int (*send_keep_alive)(l3vpn_data* data);
    int (*switch_tunnel)(l3vpn_data* data);
} speed_tunnel_hooks;
extern speed_tunnel_hooks g_speed_tunnel_hooks;

/* Starts the opener thread (DTLS when `dtls` is 1, else plain UDP) toward the
 * offered port of the global session; it sets `udp_running` once the gateway
 * confirms, else it switches back to TLS. A thread that cannot be made is
 * only logged. */
void start_udp_open_thread(int dtls);
/* Joins the opener (3 s while stopping, else 10 s): 0, 26 when none runs, 27
 * when it did not end in time. */
int stop_udp_open_thread(void);
/* 1 while an opener runs or the speed tunnel carries packets: a new offer
 * then changes nothing. */
int speed_tunnel_in_use(const l3vpn_data* data);

/* The opener thread bodies (the argument is not used; they work on the global
 * session). Both end with 0, the plain one with 1 when it got no socket. */
int open_speed_tunnel(void* unused);
int open_dtls_tunnel(void* unused);

/* One payload over the speed tunnel: written on the DTLS connection, or sent
 * as a datagram (scrambled in the caller's buffer when encrypted, behind the
 * 4-byte header when the core id is not 0). 0, 3 (DTLS write failed), 15
 * (send failed, or a payload the datagram cannot carry: nothing is sent), 41
 * (interrupted, or the tunnel is gone). */
int udp_send_data(udp_context* udp, void* data, int len);
int udp_send_not_encrypt(udp_context* udp, void* data, int len);
int udp_send_encrypt(udp_context* udp, void* data, int len);
/* Several payloads at once (the tun thread's burst), each as udp_send_data
 * would send it, in as few system calls as the socket allows; `*sent` tells
 * how many went out. 0, or the code of the first failure. */
int udp_send_batch(udp_context* udp, uint8_t* const* data, const int* lens, int count, int* sent);
/* Puts the header in front (core id not 0) and sends the datagram. */
int udp_send_internal(udp_context* udp, const void* data, int len);

/* Waits up to `seconds` for one datagram on `*sock` (the socket field, read
 * again after the wait): 0 with `*received` set (0 when nothing was there),
 * 29 select failed or timed out, 41 interrupted, stopped or no socket, 47
 * receive failed. */
int udp_recv_not_encrypt(int32_t* sock, void* buf, int len, int* received, int seconds);

/* The next bytes of the running speed tunnel into `buf` (over DTLS the data
 * of the datagrams that came, several at once as far as `buf` holds them; a
 * plain datagram as it came, cut to `len`; the socket is read a batch of
 * datagrams at a time): their length, 0 when nothing is there, -1 when
 * the read failed (errno tells why). */
int udp_recv_data(udp_context* udp, void* buf, int len);
/* Whether the speed tunnel already holds what the socket no longer shows:
 * datagrams a receive took ahead, or bytes the DTLS connection holds (0 or 1). */
int udp_pending(udp_context* udp);

/* XOR with the speed-tunnel key (at most its 1,500 bytes); the text form works
 * through a work buffer and takes at most 1,500 bytes. */
void decrypt_udp_data_inplace(const uint8_t* key, uint8_t* data, int len);
void decrypt_udp_text(const uint8_t* key, uint8_t* data, int len);

#ifdef __cplusplus
}  // extern "C"

// The gateway's scrambling key covers this many bytes of a datagram.
inline constexpr size_t kUdpKeyLen = 1500;

// The 4-byte header of a datagram toward the gateway (core id not 0), over
// the payload as it is sent: the core id, the low 8 bits of (len + 12) / 8,
// payload byte 0 XOR byte 3, and byte 1 XOR byte 2. False when the payload
// is shorter than 4 bytes or longer than a datagram with a header carries.
inline constexpr size_t kUdpHeaderLen = 4;
inline constexpr size_t kUdpDatagramMax = 2048;
inline constexpr size_t kUdpHeaderPayloadMax = kUdpDatagramMax - kUdpHeaderLen;
bool build_udp_header(uint8_t core_id, const uint8_t* payload, size_t len, uint8_t out[4]);
// The open request: the client id, the encryption and the dispatch rule, as
// "%s%d%d" in 64 bytes. Its length.
size_t format_open_request(const char* clientid, int encryption, int dispatch_rule, char out[64]);
#endif

#endif /* TERVOX_VPN_SPEED_TUNNEL_H */
