// The pattern the secondary login steps share.
#include "secondary_step.h"

#include "vpn_errors.h"
#include "vpn_log.h"

namespace {
// Builds the requests of a secondary login step and sorts the replies. A step makes its cookie
// line, has form_post wrap it together with a form body, and hands the text to post_and_follow. A
// reply with a Location replaces the page held in the login context; one without goes back to the
// caller, and failure_page_code turns its text into an error code. Both outcomes return VPN_OK, so
// a caller has to look at the followed flag.
constexpr int kLocationBuffer = 64;
}

namespace aaa {

secret_string passchange_cookie_line(const vpn_session* sess) {
    std::string spa = spa_session_text();
    // A doubled percent sign prints as one, so %%3B goes out as %3B. An empty clientsec_cookie
    // drops the whole NSCOOKIE part.
    if (sess->clientsec_cookie[0] != '\0')
        return secret_printf(
            "Cookie: QZStandalone=true;SPA-Session=%s;%s;NSCOOKIE%%3Blocalhost%%3B%%2F%%3B"
            "QZ_CLIENTSEC=%s%%3B%%3B; QZsession=0",
            spa.c_str(), sess->cookie, sess->clientsec_cookie);
    return secret_printf("Cookie: QZStandalone=true;SPA-Session=%s;%s", spa.c_str(), sess->cookie);
}

secret_string smx_cookie_line(const vpn_session* sess) {
    std::string spa = spa_session_text();
    if (sess->clientsec_cookie[0] != '\0')
        return secret_printf(
            "Cookie: %sQZStandalone=true;SPA-Session=%s;%s;NSCOOKIE%%3Blocalhost%%3B%%2F%%3B"
            "QZ_CLIENTSEC=%s",
            sess->nav_cookie, spa.c_str(), sess->cookie, sess->clientsec_cookie);
    // nav_cookie stands straight before QZStandalone with no separator added, so a non-empty one
    // has to bring its own.
    return secret_printf("Cookie: %sQZStandalone=true;SPA-Session=%s;%s", sess->nav_cookie,
                         spa.c_str(), sess->cookie);
}

secret_string sms_cookie_line(const vpn_session* sess) {
    return secret_printf("Cookie: QZStandalone=true;SPA-Session=%s;%s", spa_session_text().c_str(),
                         sess->cookie);
}

secret_string form_post(const vpn_session* sess, const char* path, const secret_string& cookie_line,
                        const secret_string& body) {
    secret_string req = secret_printf(
        "POST %s HTTP/1.1\r\nHost: %s\r\n%s\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: %u\r\n\r\n",
        path, host_port(field_text(sess->host), sess->port).c_str(), cookie_line.c_str(),
        static_cast<unsigned>(body.size()));
    req += body;
    return req;
}

int post_and_follow(vpn_session* sess, login_ctx* ctx, const char* request, bool* followed,
                    page_ptr* failure_page) {
    *followed = false;
    page_ptr reply;
    int rc = exchange(sess, request, &reply);
    if (rc != VPN_OK) {
        VPN_LOG_WARNING_("login to vpn server, failed to download page, error %d", rc);
        return rc;
    }
    char location[kLocationBuffer] = {0};
    int size = sizeof location;
    if (get_page_location(reply.get(), location, &size) == 0) {
        ctx->process_url = static_cast<uint32_t>(get_url_category(location));
        ctx->redirect = 1;
        // The context owns its response as malloc memory: the old page is freed first, and
        // release() keeps reply from freeing the new one.
        free(ctx->response);
        ctx->response = reply.release();
        *followed = true;
        return VPN_OK;
    }
    *failure_page = std::move(reply);
    return VPN_OK;
}

int failure_page_code(const char* reply) {
    return convert_aaa_error(get_aaa_err_msg_id(reply, nullptr));
}

}  // namespace aaa
