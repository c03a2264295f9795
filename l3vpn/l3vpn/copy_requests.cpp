// Two lists read from the gateway on a copy of the logged-in session: the
// hardware-id device list and the login methods of its login script.
#include <string.h>

#include <string>

#include "dovev_vpn.h"
#include "session_copy.h"
#include "vpn_aaa.h"
#include "vpn_aaa_js.h"
#include "vpn_c_boundary.h"
#include "vpn_errors.h"
#include "vpn_log.h"
#include "vpn_request_text.h"
#include "vpn_text_copy.h"

namespace {

// Fetches two gateway pages with one GET each, on a connection of their own made from a
// session_copy, so the live session's connection is not used for them. Both functions take the
// copy, connect it, build the request text from its host and cookies, and exchange it for a reply.
// They differ at the end: the device list goes to the caller as the reply stands, while the login
// script is checked and parsed into the caller's aaa_info.
constexpr uint32_t kCopyFlags = VPN_FLAG_NO_AFTER_SESSION | VPN_FLAG_NO_FFFFF;
constexpr char kHwidListPath[] = "/prx/000/http/localhost/hwid_device_list";
constexpr char kLocalhostPrefix[] = "/prx/000/http/localhost";

bool has_gateway_address(const vpn_session& s) {
    return s.server_addr.sin_addr.s_addr != 0 || s.server_addr6.sin6_family == AF_INET6;
}

}  // namespace

extern "C" {

// The session is checked before the buffer, so a null buf without a session gives
// VPN_ERR_SESSION_INVALID. The reply's HTTP status is not examined: VPN_OK means that the exchange
// worked.
int dovev_vpn_get_hwid_list(char* buf, int size) {
    return c_boundary(__func__, VPN_ERR_NOMEM, [&]() -> int {
        std::unique_ptr<session_copy> copy =
            session_copy::take(kCopyFlags, session_copy::flags_mode::exactly);
        if (!copy) {
            VPN_LOG_INFO_("dovev_vpn_get_hwid_list: session is invalid, return\n");
            return VPN_ERR_SESSION_INVALID;
        }
        if (buf == nullptr) {
            VPN_LOG_INFO_("dovev_vpn_get_hwid_list: pList is invalid, return\n");
            return VPN_ERR_GENERIC;
        }
        int rc = copy->connect();
        if (rc != VPN_OK) return rc;
        std::string host = copy->host_value(copy->sess().port, false);
        // The last line break makes the empty line that ends the header, so the cookie line has to
        // bring its own line break.
        std::string request = std::string("GET ") + kHwidListPath + " HTTP/1.1\r\nHost: " + host +
                              "\r\n" + copy->spa_first_cookie_line(spa_session_text()) + "\r\n";
        // Logs the request line and the host but leaves out the cookie line, which holds session
        // values.
        VPN_LOG_INFO_("dovev_vpn_get_hwid_list: req:[GET %s HTTP/1.1\r\nHost: %s].\n",
                      kHwidListPath, host.c_str());
        std::string reply;
        rc = copy->exchange(request, &reply);
        if (rc != VPN_OK) {
            VPN_LOG_ERROR_("dovev_vpn_get_hwid_list failed, error %d\n", rc);
            return rc;
        }
        // An empty reply or a size of 0 or less leaves buf untouched and still returns VPN_OK, so
        // a caller should empty buf beforehand.
        if (!reply.empty() && size > 0) copy_cut(buf, static_cast<size_t>(size), reply);
        return VPN_OK;
    });
}

// Fills methods from the login script. Returns that come before the parser leave methods as it
// was.
int dovev_vpn_get_auth_info(aaa_info* methods) {
    return c_boundary(__func__, VPN_ERR_NOMEM, [&]() -> int {
        if (methods == nullptr) {
            VPN_LOG_ERROR_("dovev vpn get auth info, param is invalid\n");
            return VPN_ERR_PARAMETER;
        }
        std::unique_ptr<session_copy> copy =
            session_copy::take(kCopyFlags, session_copy::flags_mode::exactly);
        // A gateway reached over IPv6 has a session too.
        if (!copy || !has_gateway_address(copy->sess())) {
            VPN_LOG_INFO_("session is invalid, cannot change mima\n");
            return VPN_ERR_SESSION_INVALID;
        }
        int rc = copy->connect();
        if (rc != VPN_OK) return rc;
        std::string spa = spa_session_text();
        std::string request = std::string("GET ") + kLocalhostPrefix +
                              "/qz_login.js HTTP/1.1\r\nHost: " +
                              copy->host_value(copy->sess().port, false) + "\r\nCookie: " +
                              std::string(field_text(copy->sess().cookie)) +
                              ";QZStandalone=true;SPA-Session=" + spa + "\r\n\r\n";
        VPN_LOG_INFO_("dovev_vpn_get_auth_info: get qz_login.js, spa sess len:%d\n",
                      static_cast<int>(spa.size()));
        std::string reply;
        rc = copy->exchange(request, &reply);
        if (rc != VPN_OK) return rc;
        // Asked before the status, so that a client certificate failure keeps its own error code
        // and does not end as VPN_ERR_GENERIC.
        rc = check_client_cert_auth_result(reply.c_str());
        if (rc != VPN_OK) return rc;
        if (is_http_200(reply.c_str()) == 0) return VPN_ERR_GENERIC;
        rc = VPN_OK;
        if (get_aaa_method_info(reply.c_str(), methods) != 0) {
            VPN_LOG_ERROR_("dovev_vpn_get_auth_info: failed to parse qz_login.js\n");
            rc = VPN_ERR_AAA_METHOD;
        }
        // Set after the parser has run and also when it failed, so the server type is valid
        // together with VPN_ERR_AAA_METHOD.
        methods->server_type = AAA_SERVER_XQ;
        return rc;
    });
}

}  // extern "C"
