// How starts, stops and the session thread's end are serialised.
//
// One lock, current_session's (vpn_globals.h), guards the engine's own state
// below, the socket numbers a stop shuts down (so a stop never shuts down a
// number the teardown has just closed and something else reused) and the
// final clearing of the context.
// A session is "active" from the start that creates its thread until that
// thread has cleared the context: a start in that window answers 25 and a
// stop waits for its end. The Part's `thread` field keeps its own meaning
// (cleared before the last events), so the status getter reads as specified.
#pragma once

#include <sys/socket.h>

#include <vector>

#include "osal.h"
#include "vpn_conn.h"
#include "vpn_types.h"

namespace session_control {

mtx_t* lock();

// Under lock(): whether a session thread exists or is still ending.
bool active();
// Under lock(): the start made the thread (or failed to).
void mark_started();
void mark_start_failed();
// Under lock(): the thread has cleared the context; wakes waiting stops.
void mark_ended();

// A stop was asked for this session (cleared by the start). Read anywhere;
// set under lock().
bool stop_requested();
void request_stop();
// Under lock(): as if no stop had been asked (for tests, between sessions).
void forget_stop();

// Under lock(): waits until the session active at the call has ended (a
// session started after it does not count); false when the wait failed.
bool wait_until_ended();
// Sleeps `ms` unless a stop is requested first; true when stopped. Takes
// lock() itself.
bool pause_unless_stopped(int ms);
// Wakes a pause (after a stop was requested). Under lock().
void wake();

// The calling thread is the session thread.
bool on_session_thread();
void enter_session_thread();

// Under lock(): the records of the logouts in progress. A logout connects on
// a copy of the logged-in session of its own; a stop breaks it through that
// copy's socket, as through the logged-in session's.
std::vector<vpn_session*>& logouts();

}  // namespace session_control

// Shuts the record's socket down in both directions when it is open, after
// `before(fd)`; both under the connection layer's socket lock, so the number
// is still the record's own socket when it is shut down. False when none was
// open.
template <typename Before>
bool shutdown_record_sock(const vpn_session* sess, Before before) {
    mtx_guard hold(vpn_conn_sock_lock());
    int fd = vpn_session_sock(sess);
    if (fd == 0 || fd == -1) return false;
    before(fd);
    shutdown(fd, SHUT_RDWR);
    return true;
}

// Reads and writes of the session thread's handle from several threads.
inline thrd_t session_thread_handle(const vpn_session* sess) {
    return __atomic_load_n(&sess->thread, __ATOMIC_ACQUIRE);
}
inline void set_session_thread_handle(vpn_session* sess, thrd_t t) {
    __atomic_store_n(&sess->thread, t, __ATOMIC_RELEASE);
}

// Closes a session's gateway connection (TLS objects freed, socket closed and
// set to -1) under lock(); a copy in current_session of that socket number
// and of those objects is cleared with it.
void release_gateway_connection(vpn_session* sess);
