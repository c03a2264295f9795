/*
 * The layer-3 tunnel run and its data path: the run (configuration, device,
 * connected event, the two loops), the TLS and speed-tunnel receive walks,
 * the device and stack senders, and the control packets inside the stream.
 *
 * Threads: the session thread runs l3vpn_tunnel and select_loop, the only
 * reader of the TLS connection; the tun thread reads the device (or the
 * stack's queue) and writes to the gateway; the in-process stack calls
 * write_to_vpn. Writes of whole packets go through tls_conn, which keeps
 * messages of several writers from interleaving.
 */
#ifndef TERVOX_VPN_TUNNEL_DATA_H
#define TERVOX_VPN_TUNNEL_DATA_H

#include <stddef.h>
#include <stdint.h>

#include "osal_types.h"
#include "vpn_globals.h"
#include "vpn_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The layer-3 token text of the last information answer (256 bytes). */
extern char g_chQVTokenL3[256];
/* Keepalives sent since the last data from the gateway, per path. */
extern int g_keepalive_tcp_send_times;
extern int g_keepalive_udp_send_times;

/* ---- The run ---------------------------------------------------------------- */

/* One layer-3 tunnel on a connected, logged-in session: the end code. Sets
 * `*connected` (when given) to 1 once the connected event was raised. */
int l3vpn_tunnel(l3vpn_data* data, uint32_t* connected);

/* ---- Data path ---------------------------------------------------------------- */

int select_loop(l3vpn_data* data);
/* Thread body: always 0; the end reason is in `error`. */
int tun_device_thread(void* data);
int handle_ssl_tunnel(l3vpn_data* data, int first);
int handle_udp_tunnel(l3vpn_data* data, int first);
int handle_tun_dev(l3vpn_data* data);
int handle_lwip(l3vpn_data* data);
/* The in-process stack's send hook: takes ownership of `packet` (malloc'd). */
int write_to_vpn(void* packet, int len);
/* One packet toward the gateway by the dispatch rule. */
int vpn_tunnel_write(l3vpn_data* data, const void* packet, int len);
/* One packet to the local side: its length, or -1. */
int write_to_vnic(l3vpn_data* data, const void* packet, int len);

/* ---- Control packets --------------------------------------------------------- */

/* A control packet from the gateway (byte 9 = 255); its command and argument
 * are turned to host order in place. 0, or the code that ends the tunnel. */
int handle_ykl_packets(l3vpn_data* data, uint8_t* packet, int from_speed_tunnel);
int send_tcp_tunnel_keep_alive(l3vpn_data* data, int marker);
int send_udp_tunnel_keep_alive(l3vpn_data* data, int flag);
int send_keep_alive(l3vpn_data* data);
int switch_tunnel(l3vpn_data* data);
int get_qv_token(l3vpn_data* data);
/* The 52-byte client-id packet on the TLS connection: 0, 3 or 41. */
int udp_send_clientid(l3vpn_data* data);
/* The first line of the state file "wg_status" as a number; 0 when missing. */
int GetWGStatus(void);

/* ---- The stack's queue toward the tunnel -------------------------------------- */

/* The queue of packets from the in-process stack to the tunnel, guarded by
 * ssl_tunnel_write_lock (recursive, made by init_once). Entries go in at the
 * head; the reader takes them from the tail. */
typedef struct ssl_data_entry {
    struct ssl_data_entry* prev;
    struct ssl_data_entry* next;
    uint8_t* data;                    /* malloc'd packet copy */
    uint32_t len;
} ssl_data_entry;
extern ssl_data_entry* lwip_to_ssl_data_list_head;
extern mtx_t ssl_tunnel_write_lock;
/* Frees every queued packet under the lock and leaves the queue empty. */
void free_ssl_data_list(void);
/* The one-time start of the library: the platform sockets and the queue lock. */
void init_once(void);

#ifdef __cplusplus
}  // extern "C"

#include <cstddef>

// The control packet format, shared with tests and the test gateway's
// counterpart: a 20-byte IPv4-shaped header with protocol 255.
inline constexpr size_t kControlHeaderLen = 20;
inline constexpr size_t kClientIdPacketLen = 52;
inline constexpr uint8_t kControlProtocol = 255;
enum ykl_command : uint16_t {
    YKL_KEEPALIVE = 1,
    YKL_XQ_KILL_TUNNEL = 2,
    YKL_SPEED_TUNNEL = 4,
    YKL_SWITCH_TUNNEL = 5,
    YKL_VPN_GET_INFO = 6,
};
// The header-only packet of `command` with byte 14 set; false when `cap` is short.
bool build_control_packet(uint16_t command, uint8_t byte14, uint8_t* out, size_t cap);
// The client-id packet: the header, length 52, command 4, the 36 characters.
bool build_clientid_packet(const char* clientid, uint8_t* out, size_t cap);

// How the stream of IP packets is cut: the length of the packet at the front
// of `avail` bytes. need_more: fewer than 20 bytes, or the header is there but
// not the packet; bad: an IPv4 length below 20 or a packet that cannot fit the
// 64 KiB receive buffer.
enum class ip_frame { complete, need_more, bad };
ip_frame ip_packet_length(const uint8_t* p, size_t avail, size_t* len);
inline bool is_control_packet(const uint8_t* p) { return (p[0] >> 4) != 6 && p[9] == kControlProtocol; }

// Where the walk hands each packet: data packets to the local side (their
// length, or -1 when it refused one), control packets to their handler (0,
// or the code that ends the tunnel).
struct packet_sink {
    int (*data)(l3vpn_data* data, const void* packet, int len);
    int (*control)(l3vpn_data* data, uint8_t* packet, int from_speed_tunnel);
};
// write_to_vnic and handle_ykl_packets.
extern const packet_sink kTunnelSink;

// The walk over a receive buffer: each complete packet goes to the sink; what
// is left at the end moves to the front. The result is that of
// handle_ssl_tunnel's walk (0, 1, 2 or a control packet's code); `*fill` is
// the count of carried-over bytes afterwards. On the speed tunnel a packet
// the sink refused or that ended the walk is never handed on again: the
// bytes after it are kept, those before it dropped.
int walk_tunnel_packets(l3vpn_data* data, uint8_t* buf, size_t* fill, int from_speed_tunnel,
                        const packet_sink& sink = kTunnelSink);

// The speed tunnel's datagram reader: `len` bytes of one datagram were just
// stored at buf + *fill, after the carried-over bytes. A scrambled datagram
// longer than the 1,500-byte key is dropped (0, nothing carried over from
// it); otherwise it is descrambled in place when the tunnel scrambles and
// the packets are walked. The walk's result.
int take_speed_tunnel_datagram(l3vpn_data* data, uint8_t* buf, size_t* fill, size_t len,
                               const packet_sink& sink = kTunnelSink);

// Which way a packet toward the gateway takes by the dispatch rule.
enum class packet_path { tls, speed_tunnel, invalid };
packet_path dispatch_packet(const l3vpn_data* data, const uint8_t* pkt);
#endif

#endif /* TERVOX_VPN_TUNNEL_DATA_H */
