// The global session context, the copy of the logged-in session record, the
// engine's globals and the login hand-over globals.
#include <string.h>

#include "osal.h"
#include "vpn_globals.h"
#include "vpn_session_engine.h"

extern "C" {
l3vpn_data g_l3vpn_data;
vpn_session current_session;
auth_input g_aaa_auth_input;
char g_acs_token[256];

int g_l4vpn_is_running;
int g_reconnectManually;
int g_iconnectweb;
int g_iConnectWithoutVXMode = 1;
int g_wg_running;
char g_mauth_pin[256];
char g_chNetauthToken[256];
}

namespace {

// Made on first use: the application may call in before any session start.
mtx_t* auth_input_lock() {
    static static_mtx lock;
    return lock.get();
}

}  // namespace

extern "C" {

void aaa_auth_input_store(const auth_input* in) {
    mtx_guard hold(auth_input_lock());
    if (in)
        memcpy(&g_aaa_auth_input, in, sizeof g_aaa_auth_input);
    else
        memset(&g_aaa_auth_input, 0, sizeof g_aaa_auth_input);
}

void aaa_auth_input_load(auth_input* out) {
    mtx_guard hold(auth_input_lock());
    memcpy(out, &g_aaa_auth_input, sizeof *out);
}

void aaa_auth_input_cancel(void) {
    static const char kCancel[] = "user_cancel_the_aaa";
    mtx_guard hold(auth_input_lock());
    memset(&g_aaa_auth_input, 0, sizeof g_aaa_auth_input);
    memcpy(g_aaa_auth_input.method, kCancel, sizeof kCancel);
}

}  // extern "C"
