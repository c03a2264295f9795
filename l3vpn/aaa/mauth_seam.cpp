// Stand-ins for the mobile-authentication channel until it is built: a
// download always fails, so the login reads its pages the normal way.
#include "vpn_aaa.h"
#include "vpn_log.h"

extern "C" int mauth_download(const char* /*host*/, unsigned /*port*/, const char* /*request*/,
                              const char* /*protocol*/, const char* /*pin*/, char* out,
                              int out_size) {
    if (out != nullptr && out_size > 0)
        out[0] = '\0';
    VPN_LOG_WARNING_("mauth_download: mobile authentication is not available");
    return 1;
}

extern "C" void mauth_free(int /*mode*/) {}
