// The user's password change on a copy of the logged-in session: the page of
// the method's password change, then the login state machine's password-
// change step, which asks the application for the new password and posts it.
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "dovev_vpn.h"
#include "session_copy.h"
#include "vpn_aaa.h"
#include "vpn_c_boundary.h"
#include "vpn_errors.h"
#include "vpn_http.h"
#include "vpn_log.h"
#include "vpn_product.h"
#include "vpn_request_text.h"
#include "vpn_text_copy.h"

namespace {

// Walks a password change through the server's pages on a private copy of the session: connect,
// for LDAP first fetch an extra page, request the page of the method, then hand over to login_xq
// with the matching page category. Each step needs the one before it, and the first failure ends
// the sequence with its error code. The copy is released on every return.
constexpr uint32_t kCopyFlags = VPN_FLAG_NO_AFTER_SESSION | VPN_FLAG_NO_FFFFF;
constexpr int kTypeLdap = 0;
constexpr int kTypeSmx = 9;
// Applies to the name as passed in, before URL escaping, which can make it longer.
constexpr size_t kMaxServerName = 512;
constexpr char kPasschangePath[] = "/prx/000/http/localhost/passchange";
constexpr char kSmxPath[] = "/prx/000/http/localhost/smx";
constexpr char kLdapPasschangePath[] = "/prx/000/http/localhost/ldappasschange";

// Gives only the request line; the caller appends the headers and the blank line. The server name
// is used for SMX alone.
std::string request_line_of(int type, const char* server) {
    if (type == kTypeSmx)
        return std::string("GET ") + kSmxPath + "?server=" + url_escaped(server) + " HTTP/1.1\r\n";
    return std::string("GET ") + kPasschangePath + " HTTP/1.1\r\n";
}

// Types other than SMX and LDAP, type 1 included, fall to the general page.
uint32_t category_of(int type) {
    if (type == kTypeSmx) return AAA_PAGE_SMX;
    if (type == kTypeLdap) return AAA_PAGE_LDAPPASSCHANGE;
    return AAA_PAGE_PASSCHANGE;
}

}  // namespace

extern "C" {

// Requests the LDAP page and looks only at the outcome: a status of 200 is success, anything else
// VPN_ERR_GENERIC, and the page text is dropped. copy must be a connected session; a null server
// is sent as an empty name.
int get_ldap_change_password_page(vpn_session* copy, const char* server) {
    return c_boundary(__func__, VPN_ERR_NOMEM, [&]() -> int {
        if (copy == nullptr) return VPN_ERR_PARAMETER;
        const char* name = server != nullptr ? server : "";
        if (strlen(name) > kMaxServerName) {
            VPN_LOG_ERROR_("ldap change mima: server name is too long.\n");
            return VPN_ERR_GENERIC;
        }
        std::string request = std::string("GET ") + kLdapPasschangePath + "?server=" +
                              url_escaped(name) + " HTTP/1.1\r\nHost: " + request_host(copy->host) +
                              ":" + std::to_string(copy->port) +
                              "\r\nCookie: QZStandalone=true;SPA-Session=" + spa_session_text() +
                              ";" + std::string(field_text(copy->cookie)) + "\r\n\r\n";
        char* page = nullptr;
        uint32_t page_len = 0;
        int rc = ssl_get_page_auto_malloc(copy, request.c_str(), &page, &page_len);
        if (rc != VPN_OK) {
            VPN_LOG_ERROR_("get url of change mima failed, error %d\n", rc);
        } else {
            rc = is_http_200(page) ? VPN_OK : VPN_ERR_GENERIC;
        }
        // Reached after success and failure alike; page starts as null, so freeing it is fine if
        // nothing was allocated.
        free(page);
        return rc;
    });
}

// type selects the request line and the page category. A null server counts as an empty name.
int dovev_vpn_change_password(int type, const char* server) {
    return c_boundary(__func__, VPN_ERR_NOMEM, [&]() -> int {
        // The changes made by these steps go to the copy; the unique_ptr frees it however the
        // lambda ends.
        std::unique_ptr<session_copy> copy =
            session_copy::take(kCopyFlags, session_copy::flags_mode::exactly);
        if (!copy) {
            VPN_LOG_INFO_("session is invalid, cannot change mima\n");
            return VPN_ERR_SESSION_INVALID;
        }
        const char* name = server != nullptr ? server : "";
        int rc = copy->connect();
        if (rc != VPN_OK) return rc;
        // LDAP needs two requests: this page must answer with 200 before the general
        // password-change page is asked for below.
        if (type == kTypeLdap) {
            rc = get_ldap_change_password_page(copy->get(), name);
            if (rc != VPN_OK) {
                VPN_LOG_WARNING_("get ldap change mima page faild, error: %d", rc);
                return rc;
            }
        }
        std::string spa = spa_session_text();
        std::string request = request_line_of(type, name) + "Host: " +
                              copy->host_value(copy->sess().port, false) + "\r\n" +
                              copy->spa_first_cookie_line(spa) + "\r\n";
        VPN_LOG_INFO_("get url of change mima start, GET /prx/000/http/localhost/passchange, "
                      "spa_sess_len:%d, cookie_len:%d\n",
                      static_cast<int>(spa.size()),
                      static_cast<int>(field_text(copy->sess().cookie).size()));
        std::string reply;
        rc = copy->exchange(request, &reply);
        if (rc != VPN_OK) {
            VPN_LOG_ERROR_("get url of change mima failed, error %d\n", rc);
            return rc;
        }
        // The reply is masked before it reaches the log.
        VPN_LOG_INFO_("dovev_vpn_change_password: resp: %s\n", mask_http_message(reply).c_str());
        // The result of this step is the result of the whole change.
        rc = login_xq(copy->get(), nullptr, category_of(type), nullptr);
        VPN_LOG_INFO_("dovev_vpn_change_password: auth type:%d(0:LDAP, 1:LOCALDB, 9:SMX), ret:%d\n",
                      type, rc);
        return rc;
    });
}

}  // extern "C"
