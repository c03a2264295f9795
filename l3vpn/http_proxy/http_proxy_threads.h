// What the local HTTP proxy's front thread, its backend thread and their
// start and stop share.
//
// The front thread owns the native sockets (the listening socket on loopback
// and every client) and opens the stack sockets; the backend thread relays
// what destinations send back to their clients. The table `http_prx_fd_hash`,
// indexed by stack socket, names the client each registered destination
// relays to.
//
// The stack aborts when a socket is closed while another thread waits on it,
// and reuses the number at once, so who closes what is fixed:
//   - A registered stack socket (its slot holds the client socket) is waited
//     on by the backend and closed only by the backend: the front thread that
//     is done with it marks its slot retired, and the backend closes it
//     between two waits.
//   - When a destination ends the backend marks its slot ended (it is never
//     waited on again) and shuts the client down; the front thread then frees
//     the client and closes that socket, as it closes the ones never
//     registered.
//   - The front thread alone closes client sockets, and before it does, it
//     waits until the backend is not sending on the one it closes.
#pragma once

#include <cstdint>

#include "osal.h"
#include "proxy_io.h"
#include "vpn_util.h"

namespace http_proxy {

constexpr uint32_t kUnresolved = 0xFFFFFFFFu;

// Under lock(): the listening socket (the stopper shuts it down while the
// front thread may close it), writes of the table, the backend's sending
// client socket.
extern int32_t http_proxy_fd;
extern int32_t http_prx_fd_hash[kStackSocketSlots];
extern int32_t backend_sending_nfd;

extern thrd_t http_prx_front_thrd;
extern thrd_t http_prx_backend_thrd;
// Made by a start and destroyed by the stop after both threads ended, so no
// thread wakes a notifier another one closed.
extern sock_notifier http_prx_backend_notifier;

// Recursive.
mtx_t* lock();
// Broadcast when the backend stops sending on `backend_sending_nfd`.
cnd_t* backend_send_done();

bool stopping();
proxy_stop_flags proxy_stop();

// Slot values besides a client socket.
constexpr int32_t kSlotFree = -1;
constexpr int32_t kSlotEnded = -2;    // destination ended; the front thread closes it
constexpr int32_t kSlotRetired = -3;  // the front thread is done; the backend closes it

// The backend reads slots without the lock to build its wait set.
int32_t slot_peek(int vfd);
void slot_set(int vfd, int32_t nfd);

// A long-lived thread ends by detaching itself and clearing its handle.
void thread_leave(thrd_t* t);

void wake_backend();

// What the front thread reports to its start once it listens, or failed to.
struct front_start {
    sema_t ready = 0;
    int result = 0;
};
int http_proxy_front_thread(void* start);

int http_proxy_backend_thread(void*);

}  // namespace http_proxy
