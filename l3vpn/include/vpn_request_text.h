// Pieces of the gateway requests built by hand: the host as a Host line names
// it and the SPA-Session value. Requests are sized from their content, never
// cut: a cookie alone may reach 4,127 characters.
#pragma once

#include <string>

#include "vpn_conn.h"
#include "vpn_spa.h"

// The host text of a Host line: an IPv6 literal in square brackets.
inline std::string request_host(const char* host) {
    return is_ipv6_host(host) ? "[" + std::string(host) + "]" : std::string(host);
}

// The SPA-Session value of the current gateway; empty when the store holds
// none.
inline std::string spa_session_text() {
    char value[256] = {0};
    dovev_get_spa_sess(value, sizeof value);
    return value;
}
