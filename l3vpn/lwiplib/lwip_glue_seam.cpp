// The tunnel's way into the in-process stack, until the stack glue is built:
// no tunnel interface is up, so every packet is dropped the way the stack
// drops what it cannot take.
#include "vpn_log.h"
#include "vpn_stack_glue.h"

extern "C" int write_to_lwip(const void*, int len) {
    VPN_LOG_DEBUG_("vpn netif input error!!! (no tunnel interface, %d bytes dropped)\n", len);
    return 0;
}
