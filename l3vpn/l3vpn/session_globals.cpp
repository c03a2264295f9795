// The engine's own globals: the PIN and the token kept from one start to the
// next. The records other components share are the runtime's.
#include "vpn_session_engine.h"

extern "C" {
char g_mauth_pin[256];
char g_chNetauthToken[256];
}
