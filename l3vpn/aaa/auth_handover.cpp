// The application's side of a login that waits: credentials handed over from
// its thread, and the requests that have the gateway send the SMS code.
#include <string.h>
#include <strings.h>

#include "aaa_internal.h"
#include "dovev_vpn.h"
#include "vpn_c_boundary.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_http.h"
#include "vpn_log.h"
#include "vpn_mask.h"

namespace {

// Lets the application's thread act on a login that is running on the session thread. Credentials
// go into the hand-over record through aaa_auth_input_store, and the SMS wait in do_sms polls that
// record. The two SMS entries instead post a form on the session's own connection and differ only
// in the body they pass to sms_request. The gateway's verdict is read from the redirect target of
// the reply.
constexpr int kLocationBuffer = 63;
constexpr const char* kSmsPath = "/prx/000/http/localhost/sms";
constexpr const char* kLoginPath = "/prx/000/http/localhost/login";

// Runs while the session thread polls for the code and leaves the
// connection alone.
int sms_request(const char* fn, const aaa::secret_string& body) {
    vpn_session* sess = &g_l3vpn_data.sess;
    // The login runs on another thread, so the status is loaded atomically. In any state but
    // connecting, 1 is returned before anything is sent.
    if (__atomic_load_n(&sess->status, __ATOMIC_ACQUIRE) != VPN_STATUS_CONNECTING) {
        VPN_LOG_INFO_("%s: VPN status is not VPN_CONNECTING.", fn);
        return 1;
    }
    // Content-Length is taken from the encoded body, so the body must be complete by now; for
    // "vcode=&resend=true" it is 18.
    aaa::secret_string req = aaa::secret_printf(
        "POST %s HTTP/1.1\r\nHost: %s\r\nCookie: QZStandalone=true;SPA-Session=%s;%s\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %u\r\n\r\n%s",
        kSmsPath, aaa::host_port(field_text(sess->host), sess->port).c_str(),
        spa_session_text().c_str(), sess->cookie, static_cast<unsigned>(body.size()),
        body.c_str());
    aaa::page_ptr reply;
    int rc = aaa::exchange(sess, req.c_str(), &reply);
    if (rc != VPN_OK) {
        VPN_LOG_WARNING_("%s: failed to read the reply, error %d", fn, rc);
        return rc;
    }
    char location[kLocationBuffer] = {0};
    int size = sizeof location;
    if (get_page_location(reply.get(), location, &size) != 0) {
        VPN_LOG_WARNING_("sms failed, location not found, response:%s",
                         mask_http_message(reply.get()).c_str());
        return 1;
    }
    // A redirect back to the SMS page counts as success and one to the login page as an expired
    // session. Any other target gives 1.
    if (strcasecmp(location, kSmsPath) == 0)
        return VPN_OK;
    if (strcasecmp(location, kLoginPath) == 0)
        return VPN_ERR_SESSION_TIMEOUT;
    return 1;
}

}  // namespace

extern "C" int dovev_vpn_set_authinfo(const auth_input* in, int mode) {
    return c_boundary("dovev_vpn_set_authinfo", 1, [&] {
        if (in == nullptr) {
            VPN_LOG_WARNING_("dovev_vpn_set_authinfo: no record");
            return 1;
        }
        VPN_LOG_INFO_(
            "dovev_vpn_set_authinfo: mode %d, method [%s], user [%s], password %s, "
            "phone [%s]",
            mode, std::string(field_text(in->method)).c_str(),
            std::string(field_text(in->user)).c_str(), mask_secret(field_text(in->password)).text,
            std::string(field_text(in->mobile)).c_str());
        // Only mode 1 stores the record. A cancel travels the same way: do_sms looks for its
        // cancel text in method, with user and password empty.
        if (mode == 1)
            aaa_auth_input_store(in);
        return 1;
    });
}

extern "C" int dovev_vpn_sms_send_vcode(const char* phone) {
    return c_boundary("dovev_vpn_sms_send_vcode", 1, [&] {
        if (phone == nullptr)
            return static_cast<int>(VPN_ERR_PARAMETER);
        // The number is encoded like the rest of the form: a "+" arrives as one.
        aaa::secret_string body = "phone=" + aaa::url_escaped(phone) + "&vcode=&resend=true";
        return sms_request("dovev_vpn_sms_send_vcode", body);
    });
}

extern "C" int dovev_vpn_sms_resend(void) {
    return c_boundary("dovev_vpn_sms_resend", 1,
                      [] { return sms_request("dovev_vpn_sms_resend", "vcode=&resend=true"); });
}
