// The layer-4 keepalive the portal's application resources set, until the
// layer-4 forwarding is built: the value is kept for it.
#include "vpn_session_calls.h"

extern "C" {

int l4vpn_keepalive = 60;

void set_l4vpn_keepalive(int seconds) {
    if (seconds > 0)
        l4vpn_keepalive = seconds;
}

}  // extern "C"
