// Sending a run of datagrams on a connected UDP socket in as few calls as the
// system allows: equal lengths go as one segmented send (UDP segmentation
// offload, up to 64 at a time), the rest several to a call. The datagrams
// arrive as they would one by one.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct datagram_ref {
    const uint8_t* data;
    size_t len;
};

// Sends them in order: the number sent, `count` when all went. Fewer means
// the call behind it failed, with errno set (EAGAIN: a non-blocking socket is
// full; the caller may wait and send the rest).
size_t datagram_send_all(int fd, const datagram_ref* datagrams, size_t count);
