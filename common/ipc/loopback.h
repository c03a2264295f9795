// Socket steps the messaging classes share: loopback addresses, binding with
// a fallback port, deadlines, and waiting for a reply from one sender.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/clock.h"

namespace VIZAvozuvov::IPC {

// 0 once `fd` is readable before `deadline_ms` (monotonic), else 1.
int wait_readable_until(int fd, int64_t deadline_ms);

// 127.0.0.1 on `port`.
sockaddr_in loopback_addr(unsigned short port);

// A new socket of `type` bound to 127.0.0.1 on `port`, else on a port the
// system chooses; `*bound` gets the address it is bound to. 0, 9 or 13 (the
// socket is then closed and `*fd` stays -1).
int open_bound_socket(int type, unsigned short port, int* fd, sockaddr_in* bound);

// A new socket of `type` (closing any `*fd` held) with `*daemon` set to
// 127.0.0.1 on the daemon's port of `kind` from its port file. 0 or 9.
int open_daemon_socket(int kind, int type, int* fd, sockaddr_in* daemon);

// Receives datagrams on `fd` until one comes from `from` or the deadline
// passes; others are discarded. 0 with its length in `*got`, 1 when the time
// ran out, -1 on a receive failure (errno tells).
int receive_reply_from(int fd, const sockaddr_in& from, int64_t deadline_ms, char* out, size_t cap,
                       size_t* got);

// Whether a send result covers all `len` bytes.
inline bool all_sent(ssize_t sent, size_t len) {
    return sent >= 0 && static_cast<size_t>(sent) == len;
}

// Closes `*fd` when open and marks it closed.
void close_fd(int* fd);

}  // namespace VIZAvozuvov::IPC
