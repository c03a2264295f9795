// The access mode (the gateway's role profile) of the logged-in session: the
// switch, which may ask for a new login with another method, and the values
// the gateway set at login.
#include <openssl/crypto.h>
#include <string.h>

#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "dovev_vpn.h"
#include "session_copy.h"
#include "vpn_aaa.h"
#include "vpn_aaa_js.h"
#include "vpn_c_boundary.h"
#include "vpn_errors.h"
#include "vpn_events.h"
#include "vpn_globals.h"
#include "vpn_http.h"
#include "vpn_log.h"
#include "vpn_request_text.h"
#include "vpn_text_copy.h"

namespace {

// Switches the logged-in session to another access mode and hands out the role values that came
// with login. The switch works on a copy of the session: it sends one GET with the copy's cookie
// and looks for known result texts in the reply. A reply with none of them is taken as a login
// page, and a new login is tried on the same copy with credentials asked from the application. The
// getter reads the shared g_l3vpn_data.sess instead and sends nothing.
enum access_mode_result {
    kSwitched = 0,
    kSwitchedReconnect = 1,
    kNoSuchMode = 102,
    kBadArgument = 103,
    kSwitchFailed = 104,
    kUnreachable = 105,
    kLoginNotAnswered = 108,
};

// Passed to get_err_msg_from_resp to find the message in the reply; used when the session copy
// holds no acs_errmsg.
constexpr char kErrorMessageKey[] = "var _QZ_str_errormsg =";

// The reply's message decides, the first text found in this order.
constexpr reply_code kReplyCodes[] = {
    {"_QZ_str_errormsg = \"acsok_reconn", kSwitchedReconnect},
    {"_QZ_str_errormsg = \"acsok", kSwitched},
    {"_QZ_str_errormsg = \"invparam", kBadArgument},
    {"_QZ_str_errormsg = \"acsnoex", kNoSuchMode},
    {"_QZ_str_errormsg = \"acswitchfail", kSwitchFailed},
};

// The gateway wants a new login with a method of the reply's login page: the
// application gives the credentials through event 47.
int relogin(vpn_session* copy, const std::string& reply) {
    std::unique_ptr<aaa_info> info(new (std::nothrow) aaa_info);
    std::unique_ptr<auth_input> input(new (std::nothrow) auth_input);
    if (!info || !input) return kSwitchFailed;
    // Zeroed first because method_num is read below even when parsing reports an error.
    memset(info.get(), 0, sizeof *info);
    memset(input.get(), 0, sizeof *input);
    int rc = get_aaa_method_info(reply.c_str(), info.get());
    // A page that parses but offers no method also ends the switch, since there would be nothing
    // to log in with.
    if (rc != 0 || info->method_num == 0) {
        VPN_LOG_INFO_("get access mode switch login method failed, error[%d], method "
                      "number[%d].\n",
                      rc, info->method_num);
        return kSwitchFailed;
    }
    VPN_LOG_INFO_("get access mode switch login method finished, method number[%d].\n",
                  info->method_num);
    int input_len = sizeof *input;
    // The application gets the parsed methods in info and fills input before this returns. Its
    // answer 108 is passed on as it is; any other non-zero answer becomes 104.
    int answer = vpncallback(copy, VPN_CB_ACCESS_MODE, 0, info.get(), sizeof *info, input.get(),
                             &input_len);
    if (answer == kLoginNotAnswered) {
        VPN_LOG_INFO_("login callback isn't prcessed by upper layer.\n");
        return kLoginNotAnswered;
    }
    if (answer != 0) {
        VPN_LOG_INFO_("login callback failed with error ERROR_ACM_ACL_CHANGE_FAILED.\n");
        return kSwitchFailed;
    }
    // The credentials must reach the session copy before the buffer is wiped. OPENSSL_cleanse is
    // used because a compiler may drop a plain memset on memory about to be freed.
    copy_auth_input(copy, input.get());
    OPENSSL_cleanse(input.get(), sizeof *input);
    VPN_LOG_INFO_("relogin with aaa method: %s.\n", copy->method);
    // The login posts to "acslogin" and keeps the gateway's message.
    copy->acs_login = 1;
    rc = login_xq(copy, info.get(), AAA_PAGE_LOGIN, nullptr);
    // The login's own error code goes no further: the caller sees 0 or 104, and never
    // kSwitchedReconnect from this path.
    return rc == VPN_OK ? kSwitched : kSwitchFailed;
}

// The size is tested before the cast, as a negative int would turn into a huge size_t.
void copy_message(char* message, int size, std::string_view text) {
    if (size > 0) copy_cut(message, static_cast<size_t>(size), text);
}

}  // namespace

extern "C" {

// Returns an access_mode_result value; the second parameter is ignored. `message` is written only
// once a reply has arrived, so the early returns leave the caller's buffer untouched.
int dovev_vpn_access_mode_set(const char* mode, const char*, char* message, int size) {
    return c_boundary(__func__, static_cast<int>(kSwitchFailed), [&]() -> int {
        std::unique_ptr<session_copy> copy =
            session_copy::take(VPN_FLAG_NO_FFFFF, session_copy::flags_mode::add);
        if (!copy) {
            VPN_LOG_INFO_("session is invalid, cannot change mima\n");
            return kBadArgument;
        }
        if (message == nullptr) {
            VPN_LOG_INFO_("dovev_vpn_access_mode_set: it seems the parameters(return_value) is "
                          "invalid\n");
            return kBadArgument;
        }
        if (mode == nullptr) {
            VPN_LOG_INFO_("dovev_vpn_access_mode_set: it seems the parameters(pmodename) is "
                          "invalid\n");
            return kBadArgument;
        }
        const vpn_session& s = copy->sess();
        std::string path = "/prx/000/http/localhost/accessmode?modename=" + url_escaped(mode);
        // Stops right after "Cookie: " so the log line below can reuse it with masked text in
        // place of the real cookie and SPA session.
        std::string head = "GET " + path + " HTTP/1.1\r\nHost: " + copy->host_value(s.port, true) +
                           "\r\nConnection: Keep-Alive\r\nCookie: ";
        std::string request = head + std::string(field_text(s.cookie)) +
                              ";QZStandalone=true;SPA-Session=" + spa_session_text() + "\r\n\r\n";
        VPN_LOG_INFO_("access mode set start, mode name=%s.\n", mode);
        VPN_LOG_INFO_("access mode set start, req=%s.\n",
                      (head + "QZSession=************;QZStandalone=true;SPA-Session=***\r\n\r\n")
                          .c_str());
        // A failed connect and a failed exchange both give 105, so the caller cannot tell them
        // apart.
        if (copy->connect() != VPN_OK) return kUnreachable;
        std::string reply;
        int rc = copy->exchange(request, &reply);
        if (rc != VPN_OK) {
            VPN_LOG_ERROR_("get url of access mode failed, error %d\n", rc);
            return kUnreachable;
        }
        VPN_LOG_INFO_("access mode set start, resp=%s.\n", mask_http_message(reply).c_str());

        // The value -1 lies outside the enum and marks that no text matched. The table order
        // matters: a reply with "acsok_reconn" also contains "acsok", and testing the longer text
        // first gives 1 instead of 0.
        int result = first_reply_code(reply, kReplyCodes, -1);
        // Must run before acs_errmsg is read below, because the login may leave the gateway's
        // message in this copy.
        if (result < 0) result = relogin(copy->get(), reply);

        // A zero or negative size clears nothing, and the message is then not written at all.
        memset(message, 0, static_cast<size_t>(size > 0 ? size : 0));
        std::string_view kept = field_text(copy->sess().acs_errmsg);
        if (!kept.empty()) {
            VPN_LOG_INFO_("relogin with error message: %s.\n", std::string(kept).c_str());
            copy_message(message, size, kept);
        } else if (size > 0) {
            // Offers one byte less than the buffer holds: with size 64, len is 63 and the last
            // zeroed byte is left as the terminator.
            int len = size - 1;
            get_err_msg_from_resp(reply.c_str(), kErrorMessageKey, static_cast<int>(reply.size()),
                                  message, &len);
        }
        // With no positive size the buffer may not hold a terminated text, so an empty one is
        // logged.
        VPN_LOG_INFO_("dovev_vpn_access_mode_set: finised with value : %s.\n",
                      size > 0 ? message : "");
        return result;
    });
}

// Joins the session's values into one "name=value&..." text. A null buffer or a size of 0 or less
// gives VPN_ERR_PARAMETER.
int dovev_vpn_get_access_mode_msg(char* buf, int size) {
    return c_boundary(__func__, VPN_ERR_NOMEM, [&]() -> int {
        VPN_LOG_INFO_("get access mode message.....\n");
        if (buf == nullptr || size <= 0) return VPN_ERR_PARAMETER;
        const vpn_session& s = g_l3vpn_data.sess;
        std::string text = "username=" + std::string(field_text(s.user)) +
                           "&qz_dept=" + std::string(field_text(s.dept)) +
                           "&qz_headship=" + std::string(field_text(s.headship)) +
                           "&qz_credivice=" + std::string(field_text(s.credivice)) +
                           "&qz_perinfo=" + std::string(field_text(s.perinfo)) +
                           "&role_names=" + std::string(field_text(s.role_data)) +
                           "&acs_mode=" + std::string(field_text(s.acs_mode)) +
                           "&acs_desc=" + std::string(field_text(s.acs_desc));
        // The result is VPN_OK whatever the text's length, so the caller is not told when its
        // buffer was too small. The strlen below relies on the copy being terminated.
        copy_cut(buf, static_cast<size_t>(size), text);
        VPN_LOG_INFO_("dovev_vpn_get_access_mode_msg: value:%s. string_len:%d\n", buf,
                      static_cast<int>(strlen(buf)));
        return VPN_OK;
    });
}

}  // extern "C"
