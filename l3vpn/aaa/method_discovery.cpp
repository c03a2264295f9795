// Which methods the gateway offers: the login script (with the alias-site
// cookie first, and again with the posture result in zero-trust mode), the
// choice of a method, the application's credentials into the session, the
// device-id login and the user-resource list of the same script.
#include <string.h>

#include <string>

#include "aaa_internal.h"
#include "vpn_aaa_js.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_http.h"
#include "vpn_log.h"
#include "vpn_mask.h"
#include "vpn_util.h"

namespace {

// Asks the gateway for its login script and turns the reply into the methods an application can
// choose from. get_aaa_method first fetches the alias site's cookie into the session, then the
// script; in zero-trust mode it raises an event and requests the script again with the check
// result. Requests built by script_request carry sess->cookie, so the steps that fill it must come
// first. choose_method and copy_auth_input then work on the parsed methods and the application's
// answer, while app_login_use_devid logs in with the device id instead.
constexpr const char* kAppId = "QRTVPN";
constexpr const char* kLoginScript = "qz_login.js";
// Applies to the escaped text, which can be longer than the device id itself.
constexpr size_t kDevidEscapedMax = 255;
constexpr int kCsipBuffer = 256;
// One byte more than the 65,535 that mauth_net_read keeps, so the last byte is free for the
// terminator.
constexpr int kMauthAnswer = 65536;
constexpr int kAliasLocationBuffer = 255;
constexpr size_t kSessionCookieBuffer = 4127;  // 4,126 characters and the terminator

// The readers report an interrupted wait as a stop.
int interrupted(vpn_session* sess, int rc) {
    // Stores the stop in the session and hands the code back unchanged; other errors leave
    // sess->error alone.
    if (rc == VPN_ERR_INTERRUPTED)
        sess->error = VPN_ERR_INTERRUPTED;
    return rc;
}

// A login page request: over the mobile-authentication channel while the
// session has a mobile-authentication user, else on the session's connection.
int read_login_page(vpn_session* sess, const aaa::secret_string& req, aaa::page_ptr* reply) {
    // If the channel fails, or there is no memory for its answer, the channel is freed and the
    // user name cleared. That sends this request, and later ones of the session, over the normal
    // connection without another attempt.
    if (sess->mauth_username[0] != '\0') {
        aaa::page_ptr answer(static_cast<char*>(calloc(kMauthAnswer, 1)));
        if (answer && mauth_download(sess->host, sess->port, req.c_str(), "sm2", sess->mauth_pin,
                                     answer.get(), kMauthAnswer) == 0) {
            answer.get()[kMauthAnswer - 1] = '\0';
            *reply = std::move(answer);
            return VPN_OK;
        }
        mauth_free(0);
        memset(sess->mauth_username, 0, sizeof sess->mauth_username);
    }
    return aaa::exchange(sess, req.c_str(), reply);
}

aaa::secret_string script_request(const vpn_session* sess, std::string_view query,
                                  const std::string& spa) {
    aaa::secret_string req = aaa::secret_printf("GET /prx/000/http/localhost/%s", kLoginScript);
    // An empty query leaves out the "?" as well, so the plain form asks for the bare script name.
    if (!query.empty()) {
        req += "?";
        req += query;
    }
    req += aaa::secret_printf(
        " HTTP/1.1\r\nHost: %s\r\nCookie: %s;QZStandalone=true;SPA-Session=%s\r\nappid: %s\r\n\r\n",
        aaa::host_port(field_text(sess->host), sess->port).c_str(), sess->cookie, spa.c_str(),
        kAppId);
    return req;
}

}  // namespace

// Declared ahead of its definition because alias_site_step calls it; the C linkage has to match.
extern "C" int get_alias_site_cookie(vpn_session* sess, char* cookie_out, int cookie_size);

namespace {

// A site reached through an alias: its session cookie first.
int alias_site_step(vpn_session* sess) {
    // Without an alias this is a success and the cookie stays as it is. With one, sess->cookie is
    // overwritten, and a failure makes the callers stop before they ask for the script.
    if (sess->alias[0] == '\0')
        return VPN_OK;
    int rc = get_alias_site_cookie(sess, sess->cookie, sizeof sess->cookie);
    if (rc != VPN_OK)
        VPN_LOG_WARNING_("get alias site cookie failed, error %d", interrupted(sess, rc));
    return rc;
}

}  // namespace

extern "C" {

int get_alias_site_cookie(vpn_session* sess, char* cookie_out, int cookie_size) {
    // Two bytes are the least that hold the ";" and the terminator.
    if (sess == nullptr || cookie_out == nullptr || cookie_size < 2)
        return VPN_ERR_PARAMETER;
    if (!aaa::request_text_safe(field_text(sess->alias), "the alias site"))
        return VPN_ERR_PARAMETER;
    std::string spa = spa_session_text();
    std::string req = aaa::text_printf(
        "GET /%s HTTP/1.1\r\nHost: %s\r\nCookie: QZStandalone=true;SPA-Session=%s\r\nappid: "
        "%s\r\n\r\n",
        aaa::url_escaped(field_text(sess->alias)).c_str(),
        std::string(field_text(sess->host)).c_str(), spa.c_str(), kAppId);
    aaa::page_ptr reply;
    int rc = aaa::exchange(sess, req.c_str(), &reply);
    if (rc != VPN_OK)
        return rc;
    // Comes before the buffer is cleared. cookie_out may be the session's own cookie, so a refused
    // certificate or a failed exchange leaves the old one in place.
    int cert = check_client_cert_auth_result(reply.get());
    if (cert != 0)
        return cert;
    // Zeroed so that strcat below finds an end even if no cookie gets written.
    memset(cookie_out, 0, static_cast<size_t>(cookie_size));
    if (is_http_redirect(reply.get())) {
        char location[kAliasLocationBuffer] = {0};
        int size = sizeof location;
        // The location is just logged, but a redirect without a readable one ends the step with 1,
        // the cookie already cleared.
        int found = get_page_location(reply.get(), location, &size);
        if (found != 0) {
            VPN_LOG_WARNING_("get location failed, ret: %d", found);
            return 1;
        }
        VPN_LOG_INFO_("location: %s", location);
    }
    // Room is left for the ";" that ends the pair.
    get_session_cookie(reply.get(), cookie_out, cookie_size - 1);
    strcat(cookie_out, ";");
    VPN_LOG_INFO_("get_alias_site_cookie : %s", mask_secret(cookie_out).text);
    return VPN_OK;
}

int get_aaa_method(vpn_session* sess, aaa_info* info) {
    if (sess == nullptr || info == nullptr)
        return VPN_ERR_PARAMETER;
    int alias = alias_site_step(sess);
    if (alias != VPN_OK)
        return alias;
    std::string spa = spa_session_text();
    char csip[kCsipBuffer] = {0};
    GetZeroTrustInfo("csip", csip, sizeof csip);
    aaa::secret_string devid =
        aaa::url_escaped(field_text(sess->devid)).substr(0, kDevidEscapedMax);

    aaa::secret_string req;
    // Outside zero-trust mode the script is asked for without a query; otherwise the device type,
    // local address and device id go along. The address is tested before it becomes part of the
    // request.
    if (IsDisabledZeroTrust() == 1) {
        VPN_LOG_INFO_("This is no zert trust mode.");
        req = script_request(sess, "", spa);
    } else {
        if (!aaa::request_text_safe(csip, "the local address"))
            return VPN_ERR_PARAMETER;
        aaa::secret_string query =
            aaa::secret_printf("devtype=%d&localip=%s&deviceid=%s&end=1", get_current_dev_type(),
                               aaa::url_escaped(csip).c_str(), devid.c_str());
        req = script_request(sess, query, spa);
    }
    VPN_LOG_INFO_("get_aaa_method: %s", mask_http_message(req).c_str());

    aaa::page_ptr reply;
    int rc = read_login_page(sess, req, &reply);
    // Runs whether or not the page was read, and before GetCheckPolicyInfo looks at the new reply.
    InitZeroTrustResult();
    if (rc == VPN_OK) {
        GetCheckPolicyInfo(reply.get());
        if (dovev_vpn_is_zero_trust() == 1) {
            // The session from the first reply goes into sess->cookie, because the second request
            // is built from that field. If none is found, the old cookie is used and the work goes
            // on.
            int size = static_cast<int>(kSessionCookieBuffer);
            if (GetUnauthSession(reply.get(), sess->cookie, &size) != 0)
                VPN_LOG_WARNING_("get qz_login.js session failed.");
            aaa::raise_event(sess, VPN_CB_ZERO_TRUST_RULE, 0, nullptr, 0, nullptr, nullptr);
            // The first page is dropped so that the methods are parsed from the second one. The
            // check result is read after the event, so a value set while it ran is the one sent.
            reply.reset();
            std::string_view check = field_text(g_zt_result.check);
            if (!aaa::query_text_safe(check, "the zero-trust check result")) {
                rc = VPN_ERR_PARAMETER;
            } else {
                rc = read_login_page(sess, script_request(sess, check, spa), &reply);
            }
        } else {
            rc = check_client_cert_auth_result(reply.get());
        }
    }
    // A connection closed by the server is taken as the sign of the other server type, not as an
    // error. There is no page to parse then, and the methods in info stay as the caller left them.
    if (rc == VPN_ERR_SOCKET_CLOSE) {
        info->server_type = AAA_SERVER_HVL;
        VPN_LOG_INFO_("server is HVL device");
        rc = VPN_OK;
    } else if (rc == VPN_OK) {
        // A page that cannot be parsed still came from this kind of server, so server_type is set
        // in either case.
        if (get_aaa_method_info(reply.get(), info) != 0) {
            VPN_LOG_WARNING_("get_aaa_method: failed to parse login page");
            rc = VPN_ERR_AAA_METHOD;
        }
        info->server_type = AAA_SERVER_XQ;
        VPN_LOG_INFO_("get_aaa_method_info finished, server is XQ_VPN_DEVICE");
    } else {
        interrupted(sess, rc);
    }
    return rc;
}

int update_aaa_method(const char* page, aaa_info* info) {
    int count = update_aaa_method_info(page, info);
    VPN_LOG_INFO_("update_aaa_method finished, new aaa method num %d", count);
    return count;
}

// Tries the given name first, then a lone method, then one whose name contains "syferlock". An
// unknown name is no error: with a single method "ldap", asking for "abc" gives "ldap". The result
// points into info, so it lives no longer than info; null means that the choice is left open.
aaa_method* choose_method(const char* name, aaa_info* info) {
    if (info == nullptr)
        return nullptr;
    // The count comes from the parsed page, so it is cut to the size of the array before it serves
    // as a limit.
    unsigned count = info->method_num < AAA_MAX_METHODS ? info->method_num : AAA_MAX_METHODS;
    if (name != nullptr && name[0] != '\0') {
        for (unsigned i = 0; i < count; ++i)
            if (strcmp(info->methods[i].name, name) == 0)
                return &info->methods[i];
    }
    // With rank on, neither the lone method nor the name search applies; just an exact name can
    // give a result.
    if (info->rank_on) {
        VPN_LOG_INFO_("choose method: aaa_info rank on enable");
        return nullptr;
    }
    if (count == 1)
        return &info->methods[0];
    if (count == 0) {
        VPN_LOG_INFO_("choose method: no methods");
        return nullptr;
    }
    VPN_LOG_INFO_("choose method: too much methods (rank off)");
    for (unsigned i = 0; i < count; ++i) {
        const char* n = info->methods[i].name;
        if (strstr(n, "syferlock") != nullptr || strstr(n, "Syferlock") != nullptr) {
            VPN_LOG_INFO_("choose method: get syfer lock method.");
            return &info->methods[i];
        }
    }
    return nullptr;
}

// Empty fields are copied like filled ones, so the answer replaces the earlier credentials as a
// whole and is not merged with them.
void copy_auth_input(vpn_session* sess, const auth_input* in) {
    if (sess == nullptr || in == nullptr)
        return;
    copy_field(sess->method, field_text(in->method));
    copy_field(sess->user, field_text(in->user));
    copy_field(sess->password, field_text(in->password));
    copy_field(sess->password2, field_text(in->password2));
    copy_field(sess->password3, field_text(in->password3));
    copy_field(sess->customer1, field_text(in->customer1));
    copy_field(sess->devid, field_text(in->devid));
    copy_field(sess->devname, field_text(in->devname));
    copy_field(sess->vscode, field_text(in->vscode));
    copy_field(sess->uuid, field_text(in->uuid));
    copy_field(sess->mobile, field_text(in->mobile));
    copy_field(sess->smscode, field_text(in->smscode));
    copy_field(sess->random, field_text(in->random));
}

int app_login_use_devid(vpn_session* sess) {
    if (sess == nullptr)
        return 1;
    // "deviceid=" is 9 bytes, so an escaped id of 40 gives a Content-Length of 49, and the longest
    // body is 264. The length is taken from the finished body, after the cut.
    aaa::secret_string body =
        "deviceid=" + aaa::url_escaped(field_text(sess->devid)).substr(0, kDevidEscapedMax);
    aaa::secret_string req = aaa::secret_printf(
        "POST %s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: %u\r\n\r\n%s",
        "/prx/000/http/localhost/app_login",
        aaa::host_port(field_text(sess->host), sess->port).c_str(),
        static_cast<unsigned>(body.size()), body.c_str());
    aaa::page_ptr reply;
    int rc = aaa::exchange(sess, req.c_str(), &reply);
    if (rc != VPN_OK) {
        VPN_LOG_WARNING_("app devid login failed, error %d", rc);
        return 1;
    }
    if (!is_http_redirect(reply.get())) {
        VPN_LOG_WARNING_("app devid login, is not http redirect, response [%s]",
                         mask_http_message(reply.get()).c_str());
        return 1;
    }
    // Cleared first, so an old session cannot be mistaken for the new one in the test below.
    memset(sess->cookie, 0, sizeof sess->cookie);
    get_session_cookie(reply.get(), sess->cookie, static_cast<int>(kSessionCookieBuffer));
    // A cookie without "+" does not count as a login: it is wiped again, and the roles and the
    // user name of the session stay untouched.
    if (strchr(sess->cookie, '+') == nullptr) {
        VPN_LOG_WARNING_("app devid login, response [%s]", mask_http_message(reply.get()).c_str());
        memset(sess->cookie, 0, sizeof sess->cookie);
        return 1;
    }
    get_roles_from_cookie(reply.get(), sess->role_data, sizeof sess->role_data);
    get_username_from_cookie(reply.get(), sess->user, sizeof sess->user);
    VPN_LOG_INFO_("app devid login success");
    return VPN_OK;
}

// Copies the text between the marker and the next ";": "var _QZ_userresourcelinks_list = [1,2];"
// gives "[1,2]". Without a ";" the rest of the page is taken. A missing marker returns 1 and
// leaves out unchanged.
int get_user_resource_list(const char* page, char* out, int out_size) {
    static const char kMarker[] = "var _QZ_userresourcelinks_list = ";
    const char* at = page != nullptr ? strstr(page, kMarker) : nullptr;
    if (at == nullptr || out == nullptr || out_size < 1) {
        VPN_LOG_INFO_("get_user_resource_list: there is no Location in page");
        return 1;
    }
    at += strlen(kMarker);
    const char* semi = strchr(at, ';');
    std::string_view list(at, semi != nullptr ? static_cast<size_t>(semi - at) : strlen(at));
    // The added 1 is for the terminator: a list of 10 characters does not fit an out_size of 10. A
    // cut list still returns 0, and the log line is the one sign of it.
    if (list.size() + 1 > static_cast<size_t>(out_size))
        VPN_LOG_WARNING_("get_page_location: buffer size is insufficient, truncate");
    copy_cut(out, static_cast<size_t>(out_size), list);
    return 0;
}

// Success does not mean that out was filled: a connection closed by the server and a page without
// the list both give VPN_OK and leave it unchanged. The caller should set it to empty beforehand.
// The request goes over the session's connection, even with a mobile-authentication user.
int get_user_resource(vpn_session* sess, char* out, int out_size) {
    if (sess == nullptr)
        return VPN_ERR_PARAMETER;
    int alias = alias_site_step(sess);
    if (alias != VPN_OK)
        return alias;
    std::string spa = spa_session_text();
    aaa::page_ptr reply;
    int rc = aaa::exchange(sess, script_request(sess, "", spa).c_str(), &reply);
    if (rc == VPN_ERR_SOCKET_CLOSE) {
        rc = VPN_OK;
    } else if (rc == VPN_OK) {
        get_user_resource_list(reply.get(), out, out_size);
    } else {
        interrupted(sess, rc);
    }
    VPN_LOG_INFO_("get_user_resource finished");
    return rc;
}

}  // extern "C"
