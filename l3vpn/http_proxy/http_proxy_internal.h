// What the parts of the local HTTP proxy share among themselves.
#pragma once

#include <cstddef>
#include <cstdint>

// Raised by a stop (and by the front thread's own failures); read by both
// threads between their steps.
extern uint32_t http_proxy_manually_stop;

// Sends one fixed reply whole on a client socket: 0, or 1 when it could not.
int send_http_proxy_reply(int nfd, const char* reply, size_t len);
