// The layer-4 session's parts as they call each other: the frame format, the
// frame reader, the listener and client records, and the lock that guards
// what other threads may touch while a run goes on.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tls_conn.h"
#include "vpn_l4vpn.h"
#include "vpn_types.h"
#include "vpn_util.h"

// ---- Frames --------------------------------------------------------------
//
// A 16-byte header and `length` data bytes: action, three zero bytes, the
// remote IPv4 address with its octets reversed, the remote port and the local
// client's source port (big-endian), and the data length (big-endian).
constexpr size_t kL4FrameHeaderLen = 16;
constexpr uint32_t kL4MaxFrameData = 65536;
// Local data goes out in frames of at most this many bytes.
constexpr size_t kL4ClientChunk = 1430;
// The info answer is cut to this before it is parsed.
constexpr size_t kL4InfoMax = 16384;

enum l4vpn_action : uint8_t {
    L4VPN_BACKEND_READY = 5,
    L4VPN_DATA = 6,
    L4VPN_CONN_CLOSE = 7,
    L4VPN_CONN_OPEN = 9,
    L4VPN_SESSION_TIMEOUT = 11,
    L4VPN_SESSION_INVALID = 12,
    L4VPN_KEEPALIVE = 13,
    L4VPN_TUNNEL_START = 15,
    L4VPN_GET_INFO = 31,  // VPN_GET_INFO
    L4VPN_SESSION_KILLED = 92,
};

struct l4vpn_frame_header {
    uint8_t action = 0;
    uint32_t srv_ip = 0;    // network order
    uint16_t srv_port = 0;  // network order
    uint16_t cli_port = 0;  // network order
    uint32_t length = 0;
};

// Lays the header out in `out` (16 bytes).
void l4vpn_put_header(uint8_t* out, const l4vpn_frame_header& h);
// Reads the 16 header bytes; the length is not checked here.
l4vpn_frame_header l4vpn_get_header(const uint8_t* in);

// Where the frame reader takes its bytes from: the tunnel's TLS connection,
// or memory for the fuzz target.
class l4vpn_frame_source {
  public:
    virtual ~l4vpn_frame_source() = default;
    // Up to `len` bytes, at least one: 0; otherwise 2 (failed or closed, with
    // `*sys_errno`) or 41 (stopped).
    virtual int read_some(void* buf, size_t len, size_t* got, int* sys_errno) = 0;
    // Whether bytes are in hand that no socket wait would announce.
    virtual bool has_pending() = 0;
};

// Reads and handles frames: 0, or the code that ends the run (2 read failure
// or oversized frame, 1 unknown action, 6 invalid or killed, 7 timeout, 41
// stopped).
int l4vpn_read_frames(l4vpn_frame_source& src);
int handle_l4vpn_tunnel(struct l4vpn_data* data);

// ---- Writes on the tunnel ----------------------------------------------------

// One whole frame (header and data) in one TLS write by the loop thread:
// the bytes that went out. `*sys_errno` says why a write fell short.
size_t l4vpn_write_frame(vpn_session* sess, const uint8_t* frame, size_t len, int* sys_errno);
// Several whole frames, each its own TLS write, their records sent together:
// whether all went out.
bool l4vpn_write_frames(vpn_session* sess, const tls_msg* frames, size_t n, int* sys_errno);
int l4vpn_send_keepalive(struct l4vpn_data* data);

// ---- State other threads touch ---------------------------------------------------

// Wakes the loop; its receiving socket is the loop's, the rest is touched
// under the state lock only.
extern "C" sock_notifier l4vpn_sock_notifier;
// Wakes the loop (list changes, stop); nothing when no run is set up.
void l4vpn_notify(void);
int l4vpn_notifier_init(void);
void l4vpn_notifier_destroy(void);
// Replaces the token whole, under the state lock.
void l4vpn_set_qvtoken(const char* text);
// The session of the current run under the state lock, or null; `*status`
// gets its status.
vpn_session* l4vpn_current_session(uint32_t* status);
// Frames from other threads are let through only between these two; the
// second waits until every such write has left the connection.
void l4vpn_tunnel_writers_open(void);
void l4vpn_tunnel_writers_close(void);

// ---- Listeners ----------------------------------------------------------------

struct l4vpn_bind_entry {
    l4vpn_bind_entry* next;
    l4vpn_bind_entry** prev_link;
    sockaddr_in bind_addr;  // with the port the system chose
    uint32_t srv_ip;        // network order; 0 not set, all ones a failed resolution
    uint16_t srv_port;      // network order
    char srv_host[64];
    int listen_fd;
    // List lock: the list's own reference and one per loop round that polls
    // the socket. The socket closes with the last one, so no descriptor is
    // reused while the loop watches it.
    int refs;
    bool listed;
};

// The listed listeners in list order, each with a reference for the loop.
std::vector<l4vpn_bind_entry*> l4vpn_listeners_hold();
void l4vpn_listeners_release(const std::vector<l4vpn_bind_entry*>& held);
// Takes a listener out of the list (its accept failed).
void l4vpn_listener_take_out(l4vpn_bind_entry* entry);
// The remote side of a listener, read under the list lock.
struct l4vpn_listener_target {
    uint32_t srv_ip;
    uint16_t srv_port;
    char srv_host[64];
    bool listed;
};
l4vpn_listener_target l4vpn_listener_target_of(const l4vpn_bind_entry* entry);

int handle_l4vpn_accept(struct l4vpn_data* data, l4vpn_bind_entry* entry);

// ---- Clients (the loop thread alone) -----------------------------------------------

struct l4vpn_client {
    l4vpn_client* next = nullptr;
    l4vpn_client** prev_link = nullptr;
    uint32_t ready = 0;
    int fd = -1;
    uint32_t cli_ip = 0;    // network order
    uint32_t srv_ip = 0;    // network order
    uint16_t srv_port = 0;  // network order
    uint16_t cli_port = 0;  // network order
    int poll_index = -1;    // this round's slot in the loop's poll set; -1 not watched
    // Data from the gateway the local side has not taken yet. A client that
    // pauses its reads must not stop the tunnel: the frames of its other
    // connections (an application's control connection) come behind.
    std::string out;
    size_t out_at = 0;
    bool closing = false;  // the gateway closed it; freed once `out` is gone
    size_t waiting() const { return out.size() - out_at; }
};

l4vpn_client* l4vpn_clients_head();
// Sends what waits for a client that can take more; frees a closing client
// once it is all out, and any client whose socket failed.
void l4vpn_client_flush(l4vpn_client* client);
// One client, or all of them together, have so much waiting that the tunnel
// is not read until they drain.
bool l4vpn_clients_backlogged();
// The bytes waiting for all clients together; from any thread.
size_t l4vpn_clients_waiting_bytes();
int handle_l4vpn_client(struct l4vpn_data* data, l4vpn_client* client);
void close_backend_conn(struct l4vpn_data* data, l4vpn_client* client);
// Closes the socket, unlinks and frees the client.
void sock_proxy_free_client(l4vpn_client* client);
// Frees every client without close frames (end of a run).
void l4vpn_clients_close_all();
void set_client_sock_opt(int fd);

int on_backend_data(const l4vpn_frame_header& h, const uint8_t* data);
void on_backend_conn_ready(const l4vpn_frame_header& h);
void on_backend_conn_closed(const l4vpn_frame_header& h);

// ---- Log texts ----------------------------------------------------------------

// The four octets of an address in network order, for "%d.%d.%d.%d".
struct l4_octets {
    int a, b, c, d;
};
inline l4_octets l4_octets_of(uint32_t addr) {
    const auto* p = reinterpret_cast<const uint8_t*>(&addr);
    return {p[0], p[1], p[2], p[3]};
}
#define L4_ADDR(o) (o).a, (o).b, (o).c, (o).d

// ---- Session pieces ----------------------------------------------------------

int l4vpn_tunnel(struct l4vpn_data* data);
int start_tcs(vpn_session* sess);
int l4vpn_loop(struct l4vpn_data* data);
void copy_vpn_data(const l3vpn_data* main_session, struct l4vpn_data* data);
// The end of every run that reached the loop: other threads' writes shut out,
// clients freed, the notifier gone, a copy's connection released, the record
// zeroed.
void l4vpn_finish_run(struct l4vpn_data* data);

