// Pieces of the gateway requests built by hand: the host as a Host line names
// it and the SPA-Session value. Requests are sized from their content, never
// cut: a cookie alone may reach 4,127 characters.
#pragma once

#include <arpa/inet.h>
#include <string.h>

#include <string>
#include <string_view>

#include "vpn_conn.h"
#include "vpn_spa.h"
#include "vpn_types.h"

// The host text of a Host line: an IPv6 literal in square brackets.
inline std::string request_host(const char* host) {
    if (!is_ipv6_host(host))
        return host;
    std::string bracketed;
    bracketed.reserve(strlen(host) + 2);
    bracketed.append(1, '[').append(host).append(1, ']');
    return bracketed;
}

// The port of the gateway address the record connects to (its `port` when it
// has none yet).
inline unsigned gateway_port(const vpn_session* sess) {
    if (sess->server_addr.sin_addr.s_addr != 0)
        return ntohs(sess->server_addr.sin_port);
    if (sess->server_addr6.sin6_family == AF_INET6)
        return ntohs(sess->server_addr6.sin6_port);
    return sess->port;
}

// The value of a Host line: the host as request_host gives it, with ":port"
// unless the port is the default HTTPS one.
inline std::string request_host_value(std::string_view host, unsigned port) {
    constexpr unsigned kDefaultHttpsPort = 443;
    std::string value = request_host(std::string(host).c_str());
    if (port != kDefaultHttpsPort)
        value.append(1, ':').append(std::to_string(port));
    return value;
}

// The SPA-Session value of the current gateway; empty when the store holds
// none.
inline std::string spa_session_text() {
    char value[256] = {0};
    dovev_get_spa_sess(value, sizeof value);
    return std::string(value, strnlen(value, sizeof value));
}
