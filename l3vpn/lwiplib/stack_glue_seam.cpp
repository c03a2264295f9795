// The in-process stack glue as the event dispatcher reaches it, until it is
// built: placeholders that fail plainly (the dispatcher does not read their
// results).
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_log.h"

extern "C" {

int lwip_stack_start(l3vpn_config*) {
    VPN_LOG_WARNING_("lwip_stack_start: the in-process stack glue is not available in this build.");
    return VPN_ERR_GENERIC;
}

int lwip_stack_stop(void) { return VPN_ERR_GENERIC; }

}  // extern "C"
