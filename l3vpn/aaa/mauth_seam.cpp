// Mobile authentication, until its channel is built: the load and the
// download fail, so the session connects and the login reads its pages the
// normal way.
#include "vpn_aaa.h"
#include "vpn_log.h"
#include "vpn_session_calls.h"

extern "C" {

int mauth_load(mauth_param) {
    VPN_LOG_WARNING_("mauth_load: mobile authentication is not available in this build.");
    return 1;
}

int mauth_download(const char* /*host*/, unsigned /*port*/, const char* /*request*/,
                   const char* /*protocol*/, const char* /*pin*/, char* out, int out_size) {
    if (out != nullptr && out_size > 0)
        out[0] = '\0';
    VPN_LOG_WARNING_("mauth_download: mobile authentication is not available");
    return 1;
}

void mauth_free(int /*mode*/) {}

}  // extern "C"
