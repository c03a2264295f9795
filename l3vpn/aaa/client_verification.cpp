// Client verification: the global rules before login and the user's rules
// after it, the gateway's client-certificate error page, and the test for a
// gateway that answers with that page.
#include <arpa/inet.h>
#include <string.h>

#include <string>

#include "aaa_internal.h"
#include "vpn_conn.h"
#include "vpn_errors.h"
#include "vpn_log.h"

namespace {

// Fetches client verification rules from the gateway, hands them to the application through
// events, and recognises the gateway's certificate error page. The portal flags in sess->flags
// choose the URL, and without a matching flag the step is skipped as a success. get_global_cv
// first probes "/" for a session cookie, then asks for the rules with it; signs that the gateway
// does not serve them clear the portal flags, which also affects a later get_user_cv. Most fetch
// failures are reported inside the event, so the application's answer decides whether the login
// goes on.
constexpr size_t kCertCodeDigits = 7;
constexpr int kSessionCookieBuffer = 8192;
constexpr uint32_t kNotDeviceFlags = VPN_FLAG_PORTAL_65200 | VPN_FLAG_PORTAL_9090;

const char kCvGlobal65200[] = "/prx/000/http/localhost:65200/brisquel/prelogin/cv";
const char kCvGlobal9090[] = "/prx/000/http/localhost:9090/prequery/clientverification2";
const char kCvUser65200[] = "/prx/000/http/localhost:65200/brisquel/postlogin/cv";
const char kCvUser9090[] = "/prx/000/http/localhost:9090/query/clientverification2";

// The cv requests leave the default HTTPS port out of their Host line.
std::string cv_host(const vpn_session* sess) {
    return request_host_value(field_text(sess->host), gateway_port(sess));
}

void drop_portal_flags(vpn_session* sess) {
    // With both portal flags gone, get_url_cv_global returns null, and get_url_cv_user finds a
    // path only through VPN_FLAG_REMOTE_DESKTOP.
    sess->flags &= ~kNotDeviceFlags;
}

}  // namespace

extern "C" {

int check_client_cert_auth_result(const char* reply) {
    const char* page = aaa::find_nocase(reply, "SSL Error pages");
    if (page == nullptr)
        return 0;
    const char* code = aaa::find_nocase(page + strlen("SSL Error pages"), "ErrorCode:");
    // The closing tag bounds the digit scan below. A page without the code or the tag is logged
    // and reported as 0, the same as no certificate error.
    const char* end = code != nullptr ? strstr(code + strlen("ErrorCode:"), "</p>") : nullptr;
    if (end == nullptr) {
        VPN_LOG_ERROR_("Unexpected end of SSL Error pages\n");
        return 0;
    }
    const char* p = code + strlen("ErrorCode:");
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n'))
        ++p;
    int value = 0;
    // Seven digits at most keep value under 10,000,000, well within int.
    for (size_t i = 0; p + i < end && i < kCertCodeDigits && p[i] >= '0' && p[i] <= '9'; ++i)
        value = value * 10 + (p[i] - '0');
    // Codes 901 to 906 map in order onto the errors from VPN_ERR_CERT_FIRST: 903 gives
    // VPN_ERR_CERT_FIRST + 2. Any other number counts as no certificate error.
    int result = value >= 901 && value <= 906 ? VPN_ERR_CERT_FIRST + (value - 901) : 0;
    if (result != 0)
        VPN_LOG_ERROR_("Client Certificate failed to mima server authtication, error %d\n", result);
    return result;
}

const char* get_url_cv_global(const vpn_session* sess) {
    if (sess == nullptr)
        return nullptr;
    // The 65200 portal wins when both flags are set.
    if (sess->flags & VPN_FLAG_PORTAL_65200)
        return kCvGlobal65200;
    if (sess->flags & VPN_FLAG_PORTAL_9090)
        return kCvGlobal9090;
    return nullptr;
}

const char* get_url_cv_user(const vpn_session* sess) {
    if (sess == nullptr)
        return nullptr;
    if (sess->flags & VPN_FLAG_PORTAL_65200)
        return kCvUser65200;
    // Remote desktop sessions use the 9090 path for the user's rules, though the global lookup has
    // no path for that flag.
    if (sess->flags & (VPN_FLAG_PORTAL_9090 | VPN_FLAG_REMOTE_DESKTOP))
        return kCvUser9090;
    return nullptr;
}

int get_global_cv(vpn_session* sess) {
    // A null session also yields a null path, so it leaves here with VPN_OK before sess is used.
    const char* path = get_url_cv_global(sess);
    if (path == nullptr)
        return VPN_OK;
    std::string spa = spa_session_text();
    std::string host = cv_host(sess);

    // Collects the outcome of both requests so that the event is raised after a failure too. A
    // certificate error is the exception: it returns at once, without an event.
    int failure = VPN_OK;
    aaa::page_ptr rules;
    {
        std::string probe = aaa::text_printf("GET / HTTP/1.1\r\nHost: %s\r\n\r\n", host.c_str());
        aaa::page_ptr reply;
        int rc = aaa::exchange(sess, probe.c_str(), &reply);
        if (rc == VPN_OK) {
            int cert = check_client_cert_auth_result(reply.get());
            if (cert != 0)
                return cert;
        } else {
            VPN_LOG_WARNING_("get global cv rules failed, cannot get login page error %d\n", rc);
            // A connection closed during the probe is taken as a gateway without these portals.
            if (rc == VPN_ERR_SOCKET_CLOSE)
                drop_portal_flags(sess);
            failure = rc;
        }
        if (failure == VPN_OK) {
            char cookie[kSessionCookieBuffer] = {0};
            get_session_cookie(reply.get(), cookie, sizeof cookie);
            // The cookie has the form name=value. For "name=abc" the query gets _sessid=abc,
            // escaped, while the Cookie line gets the whole pair unchanged. Splitting at the first
            // '=' keeps any later '=' in the value.
            const char* eq = strchr(cookie, '=');
            if (eq == nullptr) {
                VPN_LOG_WARNING_("get global cv rules failed, invalid session cookie\n");
                failure = 1;
            } else {
                aaa::secret_string req = aaa::secret_printf(
                    "GET %s?_sessid=%s HTTP/1.1\r\nHost: %s\r\nCookie: %s;QZStandalone=true;"
                    "SPA-Session=%s\r\nContent-Length: 0\r\n\r\n",
                    path, aaa::url_escaped(eq + 1).c_str(), host.c_str(), cookie, spa.c_str());
                // req already holds its copy, so the buffer can be wiped; eq points into it and
                // must not be used after this.
                aaa::cleanse(cookie, sizeof cookie);
                rc = aaa::exchange(sess, req.c_str(), &rules);
                if (rc == VPN_ERR_SOCKET_CLOSE) {
                    VPN_LOG_WARNING_("get global cv rules page failed, not a device.\n");
                    drop_portal_flags(sess);
                    failure = rc;
                } else if (rc != VPN_OK) {
                    VPN_LOG_WARNING_("get global cv rules failed, error %d\n", rc);
                    failure = rc;
                } else if (is_http_redirect(rules.get())) {
                    VPN_LOG_WARNING_("get global cv rules failed (http redirect), not a device.\n");
                    drop_portal_flags(sess);
                    failure = 1;
                } else if (aaa::reply_body(rules.get()) == nullptr) {
                    VPN_LOG_WARNING_("get global cv rules body failed, not a device.\n");
                    drop_portal_flags(sess);
                    failure = 1;
                }
            }
        }
    }

    // body points into rules, which is declared outside the block above so that it outlives the
    // event.
    char* body = failure == VPN_OK ? const_cast<char*>(aaa::reply_body(rules.get())) : nullptr;
    // The length includes the terminating NUL: "abc" is passed as 4. get_user_cv passes 3 for the
    // same text.
    int in_len = body != nullptr ? static_cast<int>(strlen(body)) + 1 : 0;
    int answer =
        aaa::raise_event(sess, VPN_CB_GLOBAL_CV_RULES, failure, body, in_len, nullptr, nullptr);
    // An answer of 0 makes the step succeed even when the fetch failed; the application has then
    // seen the failure code.
    if (answer == 0)
        return VPN_OK;
    VPN_LOG_WARNING_("global cv callback isn't prcessed by upper layer.\n");
    sess->error = VPN_ERR_CALLBACK;
    return answer;
}

int get_user_cv(vpn_session* sess) {
    const char* path = get_url_cv_user(sess);
    if (path == nullptr)
        return VPN_OK;
    std::string spa = spa_session_text();
    aaa::secret_string query = "_uname=" + aaa::url_escaped(field_text(sess->user)) +
                               "&_instid=" + aaa::url_escaped(field_text(sess->vyn_instance));
    aaa::secret_string req = aaa::secret_printf(
        "GET %s?%s HTTP/1.1\r\nHost: %s\r\nCookie: %s;QZStandalone=true;SPA-Session=%s\r\n\r\n",
        path, query.c_str(), cv_host(sess).c_str(), sess->cookie, spa.c_str());
    aaa::page_ptr reply;
    int failure = aaa::exchange(sess, req.c_str(), &reply);
    char* body = nullptr;
    if (failure == VPN_OK) {
        body = const_cast<char*>(aaa::reply_body(reply.get()));
        // The body of a reply that is not a 200 is withheld, so an error page is not delivered as
        // rules. The portal flags stay as they are here.
        if (!is_http_200(reply.get()) || body == nullptr) {
            body = nullptr;
            failure = 1;
        }
    }
    int in_len = body != nullptr ? static_cast<int>(strlen(body)) : 0;
    int answer =
        aaa::raise_event(sess, VPN_CB_USER_CV_RULES, failure, body, in_len, nullptr, nullptr);
    if (answer == 0)
        return VPN_OK;
    VPN_LOG_WARNING_("user cv callback isn't prcessed by upper layer.\n");
    sess->error = VPN_ERR_CALLBACK;
    return answer;
}

int is_sslhandshake_need_FFFF(vpn_session* sess) {
    char* page = nullptr;
    uint32_t len = 0;
    int rc = download_page(sess, "/prx/000/http/localhost/qz_welcome.js", &page, &len);
    // Takes ownership before the checks, so the page is freed on every return.
    aaa::page_ptr reply(page);
    if (rc != VPN_OK || page == nullptr) {
        VPN_LOG_WARNING_(
            "is_sslhandshake_need_FFFF: download_page qz_welcome.js, response is null "
            "or ret is not success\n");
        return 0;
    }
    // Both markers must match exactly, including case. "90" is only a prefix, so codes such as 901
    // and 906 match alike. A failed download gives 0, just like an ordinary page.
    return strstr(page, "<TITLE>SSL Error pages<") != nullptr &&
                   strstr(page, "<p>ErrorCode: 90") != nullptr
               ? 1
               : 0;
}

}  // extern "C"
