// What the tunnel run, its two loops and the control packets share: the end
// of a run, the wake-up both loops watch, and the writes of whole packets on
// the TLS connection.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vpn_types.h"

// Makes `fd` the stack's pipe write end for a new run.
void open_stack_pipe_writer(l3vpn_data* data, int fd);
// Closes the stack's pipe write end once no writer of the stack uses it; the
// read end must be closed before.
void close_stack_pipe_writer(l3vpn_data* data);

// A run begins: nothing has ended it yet, and both loops get a wake-up
// descriptor (-1 when none could be made; the loops then notice an end at
// their next one-second pass). Closed by tunnel_run_finish.
void tunnel_run_begin();
void tunnel_run_finish();
int tunnel_wake_fd();

// The run's device descriptor (-1 in stack mode), asked before either loop
// starts whether it frames packets with the vnet header and for its MTU.
void tunnel_device_begin(int fd);

// Ends the run with `code` in the session's `error` (unless an earlier end
// put its code there) and wakes both loops.
void tunnel_end(l3vpn_data* data, int code);
// The session's `error`, read across threads.
int tunnel_error(const l3vpn_data* data);
// Whether either loop should stop: a stop request or an error.
bool tunnel_finished(const l3vpn_data* data);

// Writes all of `len` bytes as one message on the TLS connection: no other
// writer's bytes come in between. The wait ends when the run ends or when the
// gateway takes nothing for `idle_ms`. False when not everything went out.
bool tunnel_tls_write(l3vpn_data* data, const void* buf, size_t len, int idle_ms);
// How long a write may wait for a gateway that takes nothing: three keepalive
// intervals, the time after which the gateway counts as gone anyway.
int tunnel_write_idle_ms(const l3vpn_data* data);
// The keepalive interval of the run: the gateway's, at most 60, 30 when 0 or less.
int tunnel_keepalive_s(const l3vpn_data* data);
