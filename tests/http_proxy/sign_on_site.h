// The web application the sign-on tests log in to, as nginx location blocks:
// a login page that sets two cookies and a form target that sets one more.
#pragma once

namespace proxy_env {

inline constexpr const char* kSignOnLocations =
    "    location = /login {\n"
    "      add_header Set-Cookie \"login_sid=L1; Path=/\";\n"
    "      add_header Set-Cookie \"theme=dark\";\n"
    "      return 200 \"login form\";\n"
    "    }\n"
    "    location = /auth {\n"
    "      add_header Set-Cookie \"auth_sid=A1; HttpOnly\";\n"
    "      return 200 \"signed on\";\n"
    "    }\n";

}  // namespace proxy_env
