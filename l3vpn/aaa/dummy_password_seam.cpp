// Placeholder until the login brings its dummy password: none is known, so
// no session password is taken for one.
#include "vpn_login_marks.h"

extern "C" const char* login_dummy_password(void) { return nullptr; }
