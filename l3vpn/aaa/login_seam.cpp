// The login calls the session thread makes, until the login itself is built:
// the login entry up to the point where it needs the login page, the logout
// and the navigation cookie in full, and the after-login steps as
// placeholders that fail plainly.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "vpn_c_boundary.h"
#include "vpn_conn.h"
#include "vpn_errors.h"
#include "vpn_http.h"
#include "vpn_log.h"
#include "vpn_mask.h"
#include "vpn_request_text.h"
#include "vpn_session_calls.h"
#include "vpn_util.h"

namespace {

constexpr char kLogoutPath[] = "/prx/000/http/localhost/logout";
constexpr char kAppId[] = "QRTVPN";
constexpr size_t kSessionIdNavMax = 8;

// Checks the form of the cookie, not whether the server still accepts it: the name QZsession, a
// '+' and a '=' have to occur somewhere, in no particular order.
bool has_valid_cookie(const vpn_session* sess) {
    const char* c = sess->cookie;
    return c[0] != '\0' && strstr(c, "QZsession") != nullptr && strchr(c, '+') != nullptr &&
           strchr(c, '=') != nullptr;
}

// Besides answering, it records the interruption in sess->error, so callers just have to return
// the code.
bool stop_check(vpn_session* sess) {
    if (!vpn_session_stopping(sess)) return false;
    sess->error = VPN_ERR_INTERRUPTED;
    return true;
}

// One exchange on the logout connection; failures only reach the log.
int logout_exchange(vpn_session* sess, const std::string& request) {
    // Starts as null so that free is harmless when the exchange fails without delivering a reply.
    char* reply = nullptr;
    uint32_t reply_len = 0;
    int rc = ssl_get_page_auto_malloc(sess, request.c_str(), &reply, &reply_len);
    free(reply);
    return rc;
}

}  // namespace

extern "C" {

int login_vpn_server(vpn_session* sess, char* token, int token_len) {
    if (dovev_vpn_is_zero_trust() == 1 && has_valid_cookie(sess)) {
        VPN_LOG_INFO_("session cookie exist, don't need to login");
        return VPN_OK;
    }
    // Comes after the cookie shortcut, so a session that keeps its cookie also keeps the caller's
    // token text. A length of 0 or less leaves the buffer alone.
    if (token != nullptr && token_len > 0) memset(token, 0, static_cast<size_t>(token_len));
    // The daemon's and the remote-desktop sessions need no login here.
    if (sess->flags & (VPN_FLAG_DAEMON_L3 | VPN_FLAG_L4_SESSION)) return VPN_OK;
    if (stop_check(sess)) return VPN_ERR_INTERRUPTED;
    VPN_LOG_ERROR_("login_vpn_server: the login methods are not available in this build.");
    sess->error = VPN_ERR_AAA_METHOD;
    return VPN_ERR_AAA_METHOD;
}

int logout_vpn_server(vpn_session* sess) {
    // The request is put together from std::string objects, which throw when memory runs out. The
    // body therefore runs inside c_boundary, with VPN_ERR_NOMEM handed over as the code for the C
    // caller.
    return c_boundary(__func__, VPN_ERR_NOMEM, [&]() -> int {
        // The logout needs a connection of its own. A failure to get one is returned to the
        // caller, whereas a failed exchange later on is logged and still ends in VPN_OK.
        int rc = ssl_connect_try_all_methods(sess);
        if (rc != VPN_OK) {
            VPN_LOG_WARNING_("connect to VPN server failed, error: %d", rc);
            sess->error = rc;
            return rc;
        }
        const char* host = sess->domain[0] != '\0' ? sess->domain : sess->host;
        std::string spa = spa_session_text();
        // Head and tail are kept apart from the cookie line so that the log can repeat them as
        // they are and mask just the two secrets between them.
        std::string head = std::string("GET ") + kLogoutPath + " HTTP/1.1\r\nHost: " +
                           request_host(host) + ":" + std::to_string(sess->port) + "\r\n";
        std::string tail = std::string("\r\nappid: ") + kAppId + "\r\n\r\n";
        std::string request = head + "Cookie: QZStandalone=true;SPA-Session=" + spa + ";" +
                              sess->cookie + tail;
        VPN_LOG_INFO_("logout request: %sCookie: QZStandalone=true;SPA-Session=%s;%s%s",
                      head.c_str(), mask_secret(spa).text, mask_secret(sess->cookie).text,
                      tail.c_str());
        rc = logout_exchange(sess, request);
        if (rc != VPN_OK) {
            VPN_LOG_WARNING_("logout failed, error %d", rc);
        } else if (sess->server_type == 1) {
            // An HVL gateway ends the session on the second logout only.
            rc = logout_exchange(sess, request);
            if (rc != VPN_OK) VPN_LOG_WARNING_("logout again for hvl failed, error %d", rc);
        }
        VPN_LOG_INFO_("logout successfully");
        return VPN_OK;
    });
}

int update_session_nav(vpn_session* sess) {
    // An id of 8 characters passes and one of 9 is refused before nav_cookie is cleared, so the
    // former value survives a refusal. strnlen keeps the count inside the field.
    if (strnlen(sess->session_id, sizeof sess->session_id) > kSessionIdNavMax) return VPN_ERR_PARAMETER;
    memset(sess->nav_cookie, 0, sizeof sess->nav_cookie);
    // The id "ab12" makes the text end in "%265%3dab12%26eoc;". The closing semicolon is needed,
    // since build_login_req puts the next cookie right behind it.
    snprintf(sess->nav_cookie, sizeof sess->nav_cookie,
             "QZ_nav1=1%%3dopen%%262%%3dbuttons%%263%%3dright%%264%%3dclosed%%265%%3d%s%%26eoc;",
             sess->session_id);
    return VPN_OK;
}

int post_csrule_login(vpn_session*) {
    VPN_LOG_WARNING_("post_csrule_login: the zero-trust report is not available in this build.");
    return VPN_ERR_GENERIC;
}

// Raises no event; the code it was given just reaches the log.
int do_client_update_check(vpn_session*, int update_code) {
    VPN_LOG_WARNING_("do_client_update_check(%d): not available in this build.", update_code);
    return VPN_ERR_GENERIC;
}

void do_sandbox_check(vpn_session*, sandbox_info*) {
    VPN_LOG_WARNING_("do_sandbox_check: not available in this build.");
}

// Has no result to return, so the log line is the one sign that the step was called.
void do_spa_sync_pass_check(vpn_session*) {
    VPN_LOG_WARNING_("do_spa_sync_pass_check: not available in this build.");
}

}  // extern "C"
