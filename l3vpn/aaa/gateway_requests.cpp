// Requests of the login that belong to no state machine: page download,
// device logout, QR-code image, the authentication-server requests and the
// navigation cookie.
#include <stdio.h>
#include <string.h>

#include <string>

#include "aaa_internal.h"
#include "vpn_errors.h"
#include "vpn_http.h"
#include "vpn_log.h"

namespace {

// The functions here write out whole HTTP requests by hand and send them over the connection of
// the session they are given. Three pass through aaa::exchange and report VPN_OK or an error code,
// while get_auth_msg calls the page reader directly and returns a body length, with 0 for failure.
// A reply handed out through reply_out belongs to the caller. update_session_nav sends nothing and
// only rebuilds the cookie text kept in the session record.
constexpr size_t kSessionCookieKept = 4127;
constexpr size_t kSessionIdMax = 8;

// Percent-encoded text: %3d stands for '=' and %26 for '&', so the value reads
// 1=open&2=buttons&3=right&4=closed&5= and then the session id. Both pieces are passed as %s
// arguments, never as a format, so their percent signs go out unchanged.
const char kNavPrefix[] = "QZ_nav1=1%3dopen%262%3dbuttons%263%3dright%264%3dclosed%265%3d";
const char kNavSuffix[] = "%26eoc;";

}  // namespace

extern "C" {

int download_page(vpn_session* sess, const char* path, char** reply_out, uint32_t* len_out) {
    if (sess == nullptr || path == nullptr || reply_out == nullptr) {
        VPN_LOG_INFO_("download_page: sess is null. return.");
        return 1;
    }
    *reply_out = nullptr;
    // The header block stays open here: the cookie line may still follow, and the lone line break
    // added last ends it.
    aaa::secret_string req =
        aaa::secret_printf("GET %s HTTP/1.1\r\nHost: %s\r\n", path,
                           aaa::host_port(aaa::request_host(sess), sess->port).c_str());
    if (sess->cookie[0] != '\0') {
        std::string spa = spa_session_text();
        // In these formats %% yields one percent sign, so %%3B is sent as %3B and the NSCOOKIE
        // part stays encoded inside the Cookie line.
        if (sess->clientsec_cookie[0] != '\0')
            req += aaa::secret_printf(
                "Cookie: QZStandalone=true;SPA-Session=%s;%s;NSCOOKIE%%3Blocalhost%%3B%%2F%%3B"
                "QZ_CLIENTSEC=%s%%3B%%3B; QZsession=0\r\n",
                spa.c_str(), sess->cookie, sess->clientsec_cookie);
        else
            req += aaa::secret_printf("Cookie: QZStandalone=true;SPA-Session=%s;%s\r\n",
                                      spa.c_str(), sess->cookie);
    }
    req += "\r\n";
    aaa::page_ptr reply;
    uint32_t len = 0;
    int rc = aaa::exchange(sess, req.c_str(), &reply, &len);
    // On failure *reply_out stays null and *len_out is not written, so a caller must test the
    // result before it reads the length.
    if (rc != VPN_OK) {
        VPN_LOG_WARNING_("login to vpn server failed, failed to get %s", path);
        return rc;
    }
    *reply_out = reply.release();
    if (len_out != nullptr)
        *len_out = len;
    return VPN_OK;
}

int logout_dev_all_session(vpn_session* sess) {
    if (sess == nullptr)
        return 1;
    // The body comes first because Content-Length needs its size after escaping: an escaped id of
    // 4 characters gives 9 + 4 = 13.
    aaa::secret_string body = "deviceid=" + aaa::url_escaped(field_text(sess->devid));
    aaa::secret_string req = aaa::secret_printf(
        "POST %s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: %u\r\n\r\n%s",
        "/prx/000/http/localhost/device_logout",
        aaa::host_port(field_text(sess->host), sess->port).c_str(),
        static_cast<unsigned>(body.size()), body.c_str());
    aaa::page_ptr reply;
    if (aaa::exchange(sess, req.c_str(), &reply) != VPN_OK)
        return 1;
    // The certificate verdict comes before the status line: a nonzero one is returned as it is,
    // even when the reply is a 200.
    int cert = check_client_cert_auth_result(reply.get());
    if (cert != 0)
        return cert;
    if (is_http_200(reply.get())) {
        VPN_LOG_INFO_("logout device session success.");
        return VPN_OK;
    }
    VPN_LOG_INFO_("logout device session failed.");
    return 1;
}

int get_qrcode(vpn_session* sess, const char* host, unsigned port, const char* path,
               char** reply_out, uint32_t* len_out) {
    if (sess == nullptr || path == nullptr || host == nullptr || reply_out == nullptr)
        return 1;
    *reply_out = nullptr;
    // The path is copied unescaped into the request line, so it is checked before any request text
    // is built.
    if (!aaa::request_text_safe(path, "get_qrcode: the path"))
        return VPN_ERR_PARAMETER;
    // The arguments only fill the Host line; the request itself travels over the connection of
    // `sess`.
    std::string req = aaa::text_printf("GET %s HTTP/1.1\r\nHost: %s:%u\r\n\r\n", path, host, port);
    aaa::page_ptr reply;
    uint32_t len = 0;
    int rc = aaa::exchange(sess, req.c_str(), &reply, &len);
    if (rc != VPN_OK) {
        VPN_LOG_WARNING_("get_qrcode failed, failed to get %s", path);
        return rc;
    }
    *reply_out = reply.release();
    if (len_out != nullptr)
        *len_out = len;
    return VPN_OK;
}

// The kind shapes the request: 3 sends a GET with `body` as the query, 2 a POST with the value
// under access_token, any other a POST with it under Authorization. The host and port arguments
// are ignored in favour of the session's. A result of 0 covers refused arguments and a missing
// reply.
int get_auth_msg(int kind, vpn_session* sess, const char* /*host*/, unsigned /*port*/,
                 const char* path, const char* auth_value, const char* body, char** reply_out,
                 uint32_t* len_out) {
    // Both outputs are reset before the first check, so every early return leaves null and 0
    // behind.
    if (reply_out != nullptr)
        *reply_out = nullptr;
    if (len_out != nullptr)
        *len_out = 0;
    if (sess == nullptr || path == nullptr) {
        VPN_LOG_INFO_("get_auth_msg: sess is null. return.");
        return 0;
    }
    const char* auth = auth_value != nullptr ? auth_value : "";
    const char* text = body != nullptr ? body : "";
    std::string_view cookie = field_text(sess->cookie).substr(0, kSessionCookieKept);
    // Kind 1 prefers the one-time-code cookie, but only when that holds a session cookie;
    // otherwise the session's own stays in use.
    if (kind == 1 && aaa::holds_session_cookie(g_otp_code_cookie))
        cookie = field_text(g_otp_code_cookie);
    std::string host = aaa::host_port(field_text(sess->host), sess->port);
    std::string spa = spa_session_text();
    if (!aaa::request_text_safe(path, "get_auth_msg: the path") ||
        !aaa::request_text_safe(auth, "get_auth_msg: the authorisation value"))
        return 0;

    aaa::secret_string req;
    // Only here does the body become part of the request line, hence its check; in a POST it
    // follows the blank line and is measured by Content-Length.
    if (kind == 3) {
        if (!aaa::request_text_safe(text, "get_auth_msg: the query"))
            return 0;
        // A business QR path takes the body as the rest of itself.
        const char* joiner = strchr(path, '?') == nullptr ? "?" : "&";
        // With text "y=2", the path "/a" becomes "/a?y=2" and "/a?x=1" becomes "/a?x=1&y=2". A
        // path with all three marks, ending in "business=", gets the text directly behind it.
        if (strstr(path, "MAuthServer") != nullptr && strstr(path, "qrcode") != nullptr &&
            strstr(path, "business=") != nullptr)
            joiner = "";
        req = aaa::secret_printf("GET %s%s%s HTTP/1.1\r\nHost: %s\r\nAuthorization: %s\r\n", path,
                                 joiner, text, host.c_str(), auth);
        // The cookie is a view that may be cut short of its terminator, so it is appended by
        // length and not printed with %s.
        req += "Cookie: ";
        req += cookie;
        req += aaa::secret_printf(";QZStandalone=true;SPA-Session=%s\r\n", spa.c_str());
        req += "Content-Type: application/json\r\n\r\n";
    } else {
        req = aaa::secret_printf("POST %s HTTP/1.1\r\nHost: %s\r\n%s: %s\r\n", path, host.c_str(),
                                 kind == 2 ? "access_token" : "Authorization", auth);
        req += "Cookie: ";
        req += cookie;
        req += aaa::secret_printf(
            ";QZStandalone=true;SPA-Session=%s\r\nContent-Type: application/json\r\n"
            "Content-Length: %u\r\n\r\n%s",
            spa.c_str(), static_cast<unsigned>(strlen(text)), text);
    }
    VPN_LOG_INFO_("get_auth_msg: req no sess: %s", mask_http_message(req).c_str());

    char* page = nullptr;
    uint32_t page_len = 0;
    int body_len = ssl_get_page_auto_malloc_real_len(sess, req.c_str(), &page, &page_len);
    // Without a page the result is 0, whatever length the call returned.
    if (page == nullptr)
        return 0;
    // The page passes to the caller, or is freed here when the caller wants only the length.
    if (reply_out != nullptr)
        *reply_out = page;
    else
        free(page);
    if (len_out != nullptr)
        *len_out = page_len;
    return body_len;
}

int update_session_nav(vpn_session* sess) {
    if (sess == nullptr)
        return VPN_ERR_PARAMETER;
    // The length is bounded by the array because the id may lack a terminator. An id of more than
    // 8 characters is refused before nav_cookie is touched, so the previous cookie stays.
    size_t id_len = strnlen(sess->session_id, sizeof sess->session_id);
    if (id_len > kSessionIdMax)
        return VPN_ERR_PARAMETER;
    memset(sess->nav_cookie, 0, sizeof sess->nav_cookie);
    snprintf(sess->nav_cookie, sizeof sess->nav_cookie, "%s%.*s%s", kNavPrefix,
             static_cast<int>(id_len), sess->session_id, kNavSuffix);
    return VPN_OK;
}

}  // extern "C"
