// What the tunnel interface and the stack's start and stop share.
#pragma once

#include "platform/tunlayer.h"

// The stack's network interface for the tunnel; cleared by lwip_stack_stop.
extern struct netif vpn_netif;
// Whether vpn_netif is in the stack now (between a start and a stop).
bool stack_glue_netif_up();
// Sends the stack's own log lines to the library's logger.
void stack_log_attach();
