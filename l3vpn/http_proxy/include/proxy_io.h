// Sends and connects of the local proxies that never wait on a peer for
// longer than one slice: each wait is at most 1 s and watches the stop flags,
// so a client that stopped reading or a destination that never answers
// cannot hold up a stop.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct proxy_stop_flags {
    const uint32_t* proxy = nullptr;    // the proxy's own stop flag
    const uint32_t* session = nullptr;  // the session's manually_stop, when it counts
    bool raised() const;
};

// A stop flag is a plain word that other threads raise.
inline uint32_t stop_flag_get(const uint32_t* flag) {
    return __atomic_load_n(flag, __ATOMIC_ACQUIRE);
}
inline void stop_flag_set(uint32_t* flag, uint32_t value) {
    __atomic_store_n(flag, value, __ATOMIC_RELEASE);
}

// The bytes sent on a native socket (all of them unless it failed or a stop
// came); errno tells why when fewer.
ssize_t native_send_all(int fd, const void* data, size_t len, const proxy_stop_flags& stop);
ssize_t native_sendto_all(int fd, const void* data, size_t len, const sockaddr_in& to,
                          const proxy_stop_flags& stop);

// The same over a stack socket left non-blocking by stack_connect.
ssize_t stack_send_all(int vfd, const void* data, size_t len, const proxy_stop_flags& stop);

// A connect of a stack socket that waits in slices: 0 connected (the socket
// then stays non-blocking), else -1 with errno (EINTR for a stop).
int stack_connect(int vfd, const sockaddr_in& to, const proxy_stop_flags& stop);

// Stack sockets index tables of this size; a socket numbered at or above it
// is refused like one that could not be made.
constexpr int kStackSocketSlots = 1024;

// A new IPv4 stack socket of `type` that fits the tables: its number, or -1
// with errno (EMFILE for one numbered too high, which is closed again).
int new_stack_socket(int type);

// Where the local proxies listen: 127.0.0.1, or every address with session
// flag 0x10, on `port_net` (network order).
sockaddr_in proxy_listen_addr(uint16_t port_net);

// SIGPIPE ignored for the process: a write to a closed socket gives an error.
void set_signal_handler();
