// What the port proxy's front thread, its backend thread and their start and
// stop share.
//
// The front thread owns the native sockets (the entries' sockets and every
// accepted TCP client) and opens the stack sockets; the backend thread relays
// what destinations send back. The table `sock_prx_fd_hash`, indexed by stack
// socket, names the client each registered destination answers.
//
// The stack aborts when a socket is closed while another thread waits on it,
// so who closes a registered stack socket is fixed:
//   - The backend waits on every registered socket and closes it only between
//     two waits: a TCP client the front thread is done with is marked
//     retired, and each UDP socket goes after its one reply or its age.
//   - When a TCP destination ends, the backend marks its slot ended (it is
//     never waited on again) and shuts the client down; the front thread then
//     frees the client and closes that socket, since it may be sending on it.
//   - The front thread alone closes client sockets, and before it does, it
//     waits until the backend is not sending on the one it closes.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>

#include "osal.h"
#include "proxy_io.h"
#include "sock_proxy_internal.h"
#include "vpn_util.h"

namespace sock_proxy {

constexpr size_t kReadMax = 65536;

// TCP: one per accepted connection, in the front thread's list. UDP: one per
// datagram sent on, owned by the table.
struct sock_proxy_client {
    sock_proxy_client* next;
    sock_proxy_client** prev_link;
    uint32_t proto;  // 2 UDP, 0 TCP
    int32_t nfd;     // TCP: the accepted socket; UDP: the entry's socket
    int32_t vfd;
    uint32_t cli_ip;
    uint32_t srv_ip;
    uint16_t cli_port;        // network order
    uint16_t srv_port;        // network order
    time_t last_use;          // UDP: when it was made
    sock_proxy_entry* entry;  // UDP: the entry it answers through, held
};

extern uint32_t sock_proxy_manually_stop;
extern thrd_t sock_prx_front_thd;
extern thrd_t sock_prx_backend_thrd;
// Made by a start and destroyed by the stop once both threads ended, each
// under the list lock, which every wake-up takes.
extern sock_notifier sock_prx_front_notifier;
extern sock_notifier sock_prx_backend_notifier;
extern sock_proxy_client* sock_proxy_client_list_head;  // front thread only

enum class slot_kind : uint8_t {
    free,
    tcp,        // a TCP client's destination; `nfd` names the client
    tcp_ended,  // the destination ended; the front thread closes it
    retired,    // the front thread is done with it; the backend closes it
    udp,        // a UDP client waiting for its reply; `udp` is the record
};
struct fd_slot {
    slot_kind kind = slot_kind::free;
    int32_t nfd = -1;
    sock_proxy_client* udp = nullptr;
};

// Under table_lock(): the table and the client socket the backend sends on.
extern fd_slot sock_prx_fd_hash[kStackSocketSlots];
extern int32_t backend_sending_nfd;

// Recursive.
mtx_t* table_lock();
// Broadcast when the backend stops sending on `backend_sending_nfd`.
cnd_t* backend_send_done();

bool stopping();
proxy_stop_flags proxy_stop();
proxy_stop_flags proxy_or_session_stop();
time_t now_s();

// A long-lived thread ends by detaching itself and clearing its handle.
void thread_leave(thrd_t* t);

// Wakes the thread waiting on `n` when it runs (list lock taken here).
void wake(sock_notifier* n);
void wake_backend();

struct octets {
    int a, b, c, d;
};
octets octets_of(uint32_t ip);

// Drops the entry a UDP record holds and frees it.
void free_udp_record(sock_proxy_client* rec);

// The front thread: `ready` (a sema_t) is posted once it has taken out the
// entries of an earlier run.
int sock_proxy_front_thread(void* ready);

// The first aging is counted from the start, whenever the thread runs.
extern time_t backend_started_at;
int sock_proxy_backend_thread(void*);
// The stack sockets nobody else uses any more: the UDP ones and the retired
// ones at the backend's end; all of them once both threads ended.
void close_stack_sockets(bool all);

}  // namespace sock_proxy
