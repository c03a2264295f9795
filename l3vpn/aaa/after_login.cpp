// After a login step: the session's cookies and markers out of the reply
// that redirected, the zero-trust welcome report, the logout, and the small
// exchanges around them.
#include <string.h>

#include <string>
#include <string_view>

#include "aaa_internal.h"
#include "vpn_conn.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_http.h"
#include "vpn_log.h"
#include "vpn_util.h"

namespace {

// Sent as the appid header of the welcome report and of the logout.
constexpr const char* kAppId = "QRTVPN";
constexpr int kNavCookieBuffer = 8192;
constexpr size_t kWelcomeQueryMax = 3840;  // the request buffer of 4,096 less its fixed text
constexpr int kWelcomeRequestBuffer = 4096;
constexpr int kLocationBuffer = 128;
// With this value in client_update_oem_on, do_after_session_create leaves the field alone even if
// the reply asks for an upgrade.
constexpr uint32_t kNoUpgradeAsked = 95;
constexpr uint32_t kTypeHttp = 10;
constexpr uint32_t kHttpTypeNoSync = 5;

// Matched in its percent-encoded form, so the session id behind it ends at the next '%'.
const char kSessionIdMarker[] = "%3dclosed%265%3d";

// Source and target are the same array, which works because decoding does not lengthen a text.
// strnlen keeps the read inside the field even when no terminator is there.
void decode_in_place(char* field, size_t size) {
    if (field[0] != '\0')
        url_decode(field, static_cast<int>(strnlen(field, size)), field, static_cast<int>(size));
}

// Tells whether the reply's SPA_SYNC_PASS marker counts for this method. Types 0, 1, 2 and 4
// qualify, type 10 unless its httptype is 5, and a null method does not.
bool spa_sync_method(const aaa_method* m) {
    if (m == nullptr)
        return false;
    switch (m->authtype) {
        case 0:
        case 1:
        case 2:
        case 4:
            return true;
        case kTypeHttp:
            return m->httptype != kHttpTypeNoSync;
        default:
            return false;
    }
}

// A user name the session already has is kept; the reply only fills an empty one. The results are
// not tested, so a missing cookie does not fail the login step.
void read_session_pair(vpn_session* sess, const char* reply) {
    get_session_cookie(reply, sess->cookie, sizeof sess->cookie);
    get_roles_from_cookie(reply, sess->role_data, sizeof sess->role_data);
    if (sess->user[0] == '\0')
        get_username_from_cookie(reply, sess->user, sizeof sess->user);
}

// The id is read before the nav update, which runs even when no id was found; session_id then
// keeps its former value.
void read_session_id(vpn_session* sess, const char* reply) {
    get_session_id_from_cookie(reply, sess->session_id, sizeof sess->session_id);
    update_session_nav(sess);
}

}  // namespace

extern "C" {

// Records where authtype 0 sits: 0 for the method itself (or a method without steps), 1 for its
// only step, 2 for the second of two, -1 for the rest. A method of authtype 1 with two steps, the
// second of authtype 0, gives 2.
void set_ad_pass_index(vpn_session* sess, const aaa_method* method) {
    if (sess == nullptr)
        return;
    if (method == nullptr) {
        sess->ad_pass_index = -1;
        return;
    }
    if (method->authtype == 0 || method->step_count == 0) {
        sess->ad_pass_index = 0;
    } else if (method->step_count == 1 && method->steps[0].authtype == 0) {
        sess->ad_pass_index = 1;
    } else if (method->step_count == 2 && method->steps[1].authtype == 0) {
        sess->ad_pass_index = 2;
    } else {
        sess->ad_pass_index = -1;
    }
}

// Cuts the session id out of the QZ_nav1 cookie: "%3dclosed%265%3dAB12%26" gives "AB12". `out` is
// written only on success, so a failure leaves the caller's old text in place.
int get_session_id_from_cookie(const char* reply, char* out, int size) {
    char nav[kNavCookieBuffer] = {0};
    int rc = get_cookie(reply, "QZ_nav1", nav, sizeof nav, 1);
    if (rc != VPN_OK)
        return rc;
    const char* marker = strstr(nav, kSessionIdMarker);
    const char* start = marker != nullptr ? marker + strlen(kSessionIdMarker) : nullptr;
    // Null runs through these steps, so the one test below covers both a missing marker and a
    // missing closing '%'.
    const char* end = start != nullptr ? strchr(start, '%') : nullptr;
    if (end == nullptr)
        return VPN_ERR_NOT_FOUND;
    size_t n = static_cast<size_t>(end - start);
    // One byte is kept for the terminator: a size of 64 takes an id of up to 63 characters. A
    // longer one is refused rather than cut, since part of an id would be useless.
    if (out == nullptr || size < 1 || n > static_cast<size_t>(size) - 1)
        return VPN_ERR_BUFFER_SMALL;
    memcpy(out, start, n);
    out[n] = '\0';
    return VPN_OK;
}

// Fills the session from ctx->response. Unlike do_after_login it does not ask for a redirect and
// reports no result; a field whose cookie is absent does not stop the others.
void do_after_session_create(vpn_session* sess, login_ctx* ctx) {
    if (sess == nullptr || ctx == nullptr || ctx->response == nullptr ||
        (sess->flags & VPN_FLAG_NO_AFTER_SESSION))
        return;
    const char* reply = ctx->response;
    get_session_cookie(reply, sess->cookie, sizeof sess->cookie);
    get_return_value_from_cookie(reply, sess->return_value, sizeof sess->return_value);
    get_roles_from_cookie(reply, sess->role_data, sizeof sess->role_data);
    get_acs_mode_msg("acs_mode", reply, sess->acs_mode, sizeof sess->acs_mode);
    get_acs_mode_msg("acs_desc", reply, sess->acs_desc, sizeof sess->acs_desc);
    get_acs_mode_msg("qz_dept", reply, sess->dept, sizeof sess->dept);
    get_acs_mode_msg("qz_headship", reply, sess->headship, sizeof sess->headship);
    get_acs_mode_msg("qz_credivice", reply, sess->credivice, sizeof sess->credivice);
    get_acs_mode_msg("qz_perinfo", reply, sess->perinfo, sizeof sess->perinfo);
    get_acs_mode_msg("chgpassmsg", reply, sess->chgpassmsg, sizeof sess->chgpassmsg);
    if (sess->user[0] == '\0')
        get_username_from_cookie(reply, sess->user, sizeof sess->user);

    // The number has no field in the session and is handed on instead. An empty one is skipped, so
    // a reply without it does not replace a number with nothing.
    char mobile[256] = {0};
    get_acs_mode_msg("qz_mobile", reply, mobile, sizeof mobile);
    if (mobile[0] != '\0')
        save_user_mobile(mobile);

    // Decoding belongs after the reads and must happen once per value: "%2541" becomes "%41", and
    // a second pass would make it "A".
    decode_in_place(sess->acs_mode, sizeof sess->acs_mode);
    decode_in_place(sess->acs_desc, sizeof sess->acs_desc);
    decode_in_place(sess->dept, sizeof sess->dept);
    decode_in_place(sess->headship, sizeof sess->headship);
    decode_in_place(sess->perinfo, sizeof sess->perinfo);
    decode_in_place(sess->chgpassmsg, sizeof sess->chgpassmsg);

    // Here the gateway's name for the user replaces the one in the session. It is read into a
    // local buffer first, so a failed or empty read leaves sess->user as it was.
    char user[sizeof sess->user] = {0};
    if (get_username_from_cookie(reply, user, sizeof user) == VPN_OK && user[0] != '\0')
        copy_field(sess->user, user);

    set_ad_pass_index(sess, ctx->chosen_method);
    read_session_id(sess, reply);

    // Both spellings, with and without the blank, are accepted; the search is case-sensitive. The
    // field serves as setting and as result: the setting is tested before the result overwrites
    // it.
    if (sess->client_update_oem_on != kNoUpgradeAsked &&
        (strstr(reply, "ROLE_CLIENT_UPGRADE: TRUE") != nullptr ||
         strstr(reply, "ROLE_CLIENT_UPGRADE:TRUE") != nullptr))
        sess->client_update_oem_on = AAA_ERR_CLIENT_UPGRADE;
    // A login without a chosen method (the gateway ranked them) has no type
    // to test: the password is not synchronised.
    if ((strstr(reply, "SPA_SYNC_PASS: TRUE") != nullptr ||
         strstr(reply, "SPA_SYNC_PASS:TRUE") != nullptr) &&
        spa_sync_method(ctx->chosen_method))
        sess->spa_sync_pass_on = 1;
}

// All checks come before the first write, so a refused reply leaves the session unchanged. The
// error codes tell a missing location (VPN_ERR_NO_LOCATION) from a wrong reply or target
// (VPN_ERR_LOGIN).
int do_after_login(vpn_session* sess, const aaa_method* method, const char* reply) {
    if (sess == nullptr || reply == nullptr || !is_http_redirect(reply)) {
        VPN_LOG_ERROR_("uncorrect response message");
        return VPN_ERR_LOGIN;
    }
    char location[kLocationBuffer] = {0};
    int size = sizeof location;
    if (get_page_location(reply, location, &size) != 0) {
        VPN_LOG_ERROR_("get location failed");
        return VPN_ERR_NO_LOCATION;
    }
    // A substring test, so an absolute URL or a query behind the path passes as well.
    if (strstr(location, "/prx/000/http/localhost/welcome") == nullptr) {
        VPN_LOG_ERROR_("location url is not welcome");
        return VPN_ERR_LOGIN;
    }
    read_session_pair(sess, reply);
    set_ad_pass_index(sess, method);
    read_session_id(sess, reply);
    return VPN_OK;
}

// Returns VPN_OK on every path: the report is a side task, and its failure is logged without
// failing the login.
int post_csrule_login(vpn_session* sess) {
    if (sess == nullptr)
        return VPN_OK;
    size_t len = strnlen(g_zt_result.cs_welcome, sizeof g_zt_result.cs_welcome);
    // The longest query sent is 3,839 characters; one of 3,840 is dropped whole, as a cut query
    // would report something else.
    if (len >= kWelcomeQueryMax) {
        VPN_LOG_WARNING_(
            "postlogin_device_register failed due to the length of "
            "g_zt_result.cs_welcome is more than req buffer(%d). the len is %d",
            kWelcomeRequestBuffer, static_cast<int>(len));
        return VPN_OK;
    }
    if (!aaa::query_text_safe(field_text(g_zt_result.cs_welcome), "the zero-trust welcome result"))
        return VPN_OK;
    // The temporaries behind the c_str() calls live until the end of this statement, which is long
    // enough because secret_printf copies their text.
    aaa::secret_string req = aaa::secret_printf(
        "GET /prx/000/http/localhost/postlogin?%s HTTP/1.1\r\nHost: %s\r\nCookie: "
        "%s;QZStandalone=true;SPA-Session=%s\r\nappid: %s\r\n\r\n",
        g_zt_result.cs_welcome, aaa::host_port(field_text(sess->host), sess->port).c_str(),
        sess->cookie, spa_session_text().c_str(), kAppId);
    // The request carries the session cookie, so the log gets the masked form.
    VPN_LOG_INFO_("post_csrule_login: %s", mask_http_message(req).c_str());
    aaa::page_ptr reply;
    int rc = aaa::exchange(sess, req.c_str(), &reply);
    VPN_LOG_INFO_("post_csrule_login finished, ret:%d", rc);
    return VPN_OK;
}

// Only a null session or a failed connection gives an error, and only the latter is stored in
// sess->error. Once connected, a failed exchange is logged and the result is still VPN_OK, so a
// caller can go on with its own cleanup.
int logout_vpn_server(vpn_session* sess) {
    if (sess == nullptr)
        return VPN_ERR_PARAMETER;
    int rc = ssl_connect_try_all_methods(sess);
    if (rc != VPN_OK) {
        VPN_LOG_WARNING_("connect to VPN server failed, error: %d", rc);
        sess->error = rc;
        return rc;
    }
    aaa::secret_string req = aaa::secret_printf(
        "GET /prx/000/http/localhost/logout HTTP/1.1\r\nHost: %s\r\nCookie: "
        "QZStandalone=true;SPA-Session=%s;%s\r\nappid: %s\r\n\r\n",
        aaa::host_port(aaa::request_host(sess), sess->port).c_str(),
        spa_session_text().c_str(), sess->cookie, kAppId);
    VPN_LOG_INFO_("logout_vpn_server: %s", mask_http_message(req).c_str());
    aaa::page_ptr reply;
    rc = aaa::exchange(sess, req.c_str(), &reply);
    if (rc != VPN_OK) {
        VPN_LOG_WARNING_("logout failed, error %d", rc);
    } else if (sess->server_type == AAA_SERVER_HVL) {
        // This server type gets the same request a second time, and only after the first exchange
        // worked. The first reply is freed as the second replaces it.
        rc = aaa::exchange(sess, req.c_str(), &reply);
        if (rc != VPN_OK)
            VPN_LOG_WARNING_("logout again for hvl failed, error %d", rc);
    }
    VPN_LOG_INFO_("logout successfully");
    return VPN_OK;
}

// Host and port come from the session; the two parameters are ignored. `path` goes in as it is,
// without a leading slash: "localhost/x" requests /prx/000/http/localhost/x. On success the caller
// owns the reply and must free() it.
int get_resp_with_req(vpn_session* sess, const char* /*host*/, unsigned /*port*/, const char* path,
                      char** reply_out, uint32_t* len_out) {
    // Cleared before the other checks, so the caller finds null after any failure.
    if (reply_out != nullptr)
        *reply_out = nullptr;
    if (sess == nullptr || path == nullptr || reply_out == nullptr)
        return 1;
    aaa::secret_string req = aaa::secret_printf(
        "GET /prx/000/http/%s HTTP/1.1\r\nHost: %s\r\nCookie: "
        "%s;QZStandalone=true;SPA-Session=%s\r\n\r\n",
        path, aaa::host_port(field_text(sess->host), sess->port).c_str(), sess->cookie,
        spa_session_text().c_str());
    aaa::page_ptr reply;
    uint32_t len = 0;
    int rc = aaa::exchange(sess, req.c_str(), &reply, &len);
    if (rc != VPN_OK) {
        VPN_LOG_WARNING_("get_resp failed, failed to get %s", path);
        return rc;
    }
    *reply_out = reply.release();
    // Written only on success; after an error the caller's value is unchanged.
    if (len_out != nullptr)
        *len_out = len;
    return VPN_OK;
}

// The event's result is only logged, so the caller does not learn of a failure.
void do_sandbox_check(vpn_session* sess, sandbox_info* info) {
    int rc = aaa::raise_event(sess, VPN_CB_SANDBOX, 0, info, sizeof *info, nullptr, nullptr);
    VPN_LOG_INFO_("do_sandbox_check finished, ret:%d", rc);
}

void do_spa_sync_pass_check(vpn_session* sess) {
    int rc = aaa::raise_event(sess, VPN_CB_SPA_SYNC, 0, nullptr, 0, nullptr, nullptr);
    VPN_LOG_INFO_("do_spa_sync_pass_check finished, ret:%d", rc);
}

// `len` holds the most characters allowed on entry and the value's length on return; `dest` needs
// one byte more for the terminator. An empty page clears both, but a value that is not found
// leaves both untouched, so the caller should set them beforehand.
void get_err_msg_from_resp(const char* page, const char* key, int page_len, char* dest, int* len) {
    if (dest == nullptr || len == nullptr)
        return;
    if (page == nullptr || page_len <= 0) {
        *len = 0;
        dest[0] = '\0';
        return;
    }
    if (key == nullptr)
        return;
    // The view ends at page_len or at the first zero byte, whichever comes first, so the page need
    // not be terminated.
    std::string_view text(page, strnlen(page, static_cast<size_t>(page_len)));
    size_t at = text.find(key);
    if (at == std::string_view::npos)
        return;
    // The value is the quoted text of the line, up to its closing quote: what
    // follows it (";", a CR of a CRLF page) is not part of it.
    size_t quote = text.find('"', at + 7);
    if (quote == std::string_view::npos)
        return;
    size_t start = quote + 1;
    // The value's line must end in LF; without one nothing is returned.
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos)
        return;
    // The last quote of the line closes the value, so quotes inside it are kept. When the opening
    // quote is the only one, or the value is empty, `closing` is not past `start` and nothing is
    // written.
    size_t closing = text.substr(0, lf).rfind('"');
    if (closing == std::string_view::npos || closing <= start)
        return;
    // For key "errmsg" and the line 'var errmsg = "Bad code";' the key is at 4, the search starts
    // at 11, the quotes are at 13 and 22, and n is 22 - 14 = 8. With *len at 5 the result is "Bad
    // c".
    size_t n = closing - start;
    size_t max = *len > 0 ? static_cast<size_t>(*len) : 0;
    if (n <= max) {
        *len = static_cast<int>(n);
    } else {
        VPN_LOG_INFO_("get_err_msg_from_resp: len:%d", *len);
        n = max;
    }
    memcpy(dest, text.data() + start, n);
    dest[n] = '\0';
}

}  // extern "C"
