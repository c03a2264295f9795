// Mobile authentication, until its library is built: the load fails, so the
// session falls back to the normal connection.
#include "vpn_log.h"
#include "vpn_session_calls.h"

extern "C" {

int mauth_load(mauth_param) {
    VPN_LOG_WARNING_("mauth_load: mobile authentication is not available in this build.");
    return 1;
}

void mauth_free(int) {}

}  // extern "C"
