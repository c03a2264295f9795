// The login request: the form POST of every normal login pass and device
// registration, with the passwords placed on the positions the method needs.
#include <stdio.h>
#include <string.h>

#include <string>

#include "aaa_internal.h"
#include "vpn_errors.h"
#include "vpn_http.h"
#include "vpn_log.h"
#include "vpn_login_marks.h"
#include "vpn_mask.h"
#include "vpn_util.h"

extern "C" {
// Good for one request: build_login_req prefers it over the session's cookie if it holds a session
// cookie, and wipes it in either case.
char g_otp_code_cookie[1024];
// For the QR type this id goes before the session's own uuid, which is used when this one is
// empty.
char g_qz_qr_uuid[256];
}

namespace {

// Counts characters after percent-encoding, so an id with many encoded characters is cut sooner.
constexpr size_t kDevidEscapedMax = 255;
constexpr size_t kExtrasMax = 774;
constexpr size_t kBodyMax = 8191;
constexpr size_t kCookieLineMax = 8191;
constexpr size_t kPwdMax = 256;            // longer encoded passwords go as long_cred
constexpr unsigned kClientInfoText = 100;  // 99 characters of each client text
constexpr uint32_t kQvFlagClientInfo = 0x2;

// Names the types that this code treats specially; other values take a password and add no fields
// of their own. The same numbers are compared with a method's main type and with its step types.
enum method_type : uint32_t {
    kTypeNoPasswordAction = 3,
    kTypeNoPassword8 = 8,
    kTypeNoPassword9 = 9,
    kTypeQrCode = 13,
    kTypeSms = 14,
    kTypeOutsideApproval = 15,
};

const char kDummy[] = AAA_DUMMY_PASSWORD;

// Finds the dummy anywhere in the field, so a longer text that contains it is treated as a dummy
// too.
bool holds_dummy(const char* field) {
    return strstr(field, kDummy) != nullptr;
}

// The value sent for a password position: the field's own text, or for a
// dummy the first of the other two fields that is set.
std::string_view chosen_password(const char* field, const char* alt1, const char* alt2) {
    // With the dummy in the field, an empty alt1 and "abc" in alt2, the result is "abc". The
    // alternatives are tested for being set, not for being dummies, so a dummy can still be sent.
    // The result points into the caller's fields and must not outlive them.
    if (!holds_dummy(field))
        return field;
    if (alt1[0] != '\0')
        return alt1;
    if (alt2[0] != '\0')
        return alt2;
    return field;
}

aaa::secret_string escaped(const char* field) {
    return aaa::url_escaped(field);
}

aaa::secret_string client_info_part() {
    char version[kClientInfoText] = {0};
    char os[kClientInfoText] = {0};
    // One byte less than the buffer is offered, so the last byte stays zero and the text is
    // terminated.
    dovev_vpn_get_current_qv_version(version, kClientInfoText - 1);
    dovev_vpn_get_current_os_version(os, kClientInfoText - 1);
    std::string text = aaa::text_printf("qvversion=%s@ostype=%d@osversion=%s@msmodel=", version,
                                        dovev_vpn_get_current_dev_type(), os);
    return "&ext2=" + aaa::url_escaped(text);
}

// The fields a method type adds; later rules replace earlier ones. Values
// are percent-encoded like the rest of the body.
aaa::secret_string method_extras(const vpn_session* sess, const aaa_method* method) {
    // The rules assign instead of appending, so one set of fields is sent at most. An SMS login
    // with mobile and code set sends these two even when uuid and vscode are filled as well.
    aaa::secret_string extras;
    if (sess->vscode[0] != '\0' && sess->uuid[0] != '\0')
        extras =
            "&uuid=" + escaped(sess->uuid) + "&vscode=" + escaped(sess->vscode) + "&submitted=true";
    if (method->authtype == kTypeSms && sess->mobile[0] != '\0' && sess->smscode[0] != '\0')
        extras = "&mobile=" + escaped(sess->mobile) + "&smscode=" + escaped(sess->smscode) +
                 "&submitted=true";
    if (method->authtype == kTypeOutsideApproval && sess->random[0] != '\0')
        extras = "&random=" + escaped(sess->random) + "&submitted=true";
    if (method->authtype == kTypeQrCode) {
        const char* id = g_qz_qr_uuid[0] != '\0' ? g_qz_qr_uuid
                         : sess->uuid[0] != '\0' ? sess->uuid
                                                 : nullptr;
        if (id != nullptr)
            extras = "&uuid=" + escaped(id) + "&submitted=true";
    }
    if (extras.size() > kExtrasMax)
        extras.resize(kExtrasMax);
    return extras;
}

}  // namespace

extern "C" {

// Type 3 needs a password for action 1 and for no other: (3, 1) gives 0, (3, 2) gives 1. Types 8
// and 9 ignore the action.
int not_need_password(uint32_t authtype, uint32_t action) {
    return (authtype == kTypeNoPasswordAction && action != 1) || authtype == kTypeNoPassword8 ||
           authtype == kTypeNoPassword9;
}

// Rewrites the session's password fields in place. With "x" as the one password, a main type of 8
// and a first step that needs a password, password becomes the dummy and password2 becomes "x".
// The fields must hold the user's own input on entry, since a dummy already there would be queued
// like a password.
void set_dummy_password(aaa_method* method, vpn_session* sess) {
    if (method == nullptr || sess == nullptr)
        return;
    // The user's passwords in order, in two slots; a third is dropped.
    aaa::secret_string slots[2];
    size_t queued = 0;
    // Copies the passwords out before place overwrites the fields they came from. Empty fields are
    // skipped, so a password given just in password3 still takes the first slot.
    for (const char* field : {sess->password, sess->password2, sess->password3})
        if (field[0] != '\0' && queued < 2)
            slots[queued++] = field;

    size_t taken = 0;
    bool needs_password = false;
    auto place = [&](char* field, size_t size, uint32_t type, uint32_t action) {
        if (not_need_password(type, action)) {
            copy_cut(field, size, kDummy);
            return;
        }
        // Noted even when the slots are used up, since the user name is cleared below on the
        // strength of it. An unfilled slot counts as well: with one password, the second position
        // that needs one becomes empty.
        needs_password = true;
        // Once both slots are used a position keeps its text.
        if (taken < 2)
            copy_cut(field, size, slots[taken++]);
    };
    // The main method goes with password, the first step with password2 and the second with
    // password3. Fields beyond the step count are not touched.
    place(sess->password, sizeof sess->password, method->authtype, method->authaction);
    if (method->step_count >= 1)
        place(sess->password2, sizeof sess->password2, method->steps[0].authtype,
              method->steps[0].action);
    if (method->step_count >= 2)
        place(sess->password3, sizeof sess->password3, method->steps[1].authtype,
              method->steps[1].action);
    if (!needs_password && method->authtype == kTypeNoPasswordAction)
        memset(sess->user, 0, sizeof sess->user);
}

int build_login_req(vpn_session* sess, aaa_method* method, int is_register, char** request_out) {
    // On VPN_OK the caller owns a terminated buffer from calloc and has to free it; on failure the
    // out pointer is null, provided one was given.
    if (request_out == nullptr)
        return VPN_ERR_PARAMETER;
    *request_out = nullptr;
    if (sess == nullptr)
        return VPN_ERR_PARAMETER;
    aaa::secret_string method_name;
    // A request without a method is allowed. It sends an empty method name, leaves the password
    // fields as they are and adds no method extras.
    if (method != nullptr) {
        set_dummy_password(method, sess);
        method_name = escaped(method->name);
    }
    aaa::secret_string pwd =
        aaa::url_escaped(chosen_password(sess->password, sess->password2, sess->password3));
    aaa::secret_string pwd1 =
        aaa::url_escaped(chosen_password(sess->password2, sess->password, sess->password3));
    aaa::secret_string pwd2 =
        aaa::url_escaped(chosen_password(sess->password3, sess->password, sess->password2));
    aaa::secret_string devid = escaped(sess->devid).substr(0, kDevidEscapedMax);

    aaa::secret_string body = "method=" + method_name;
    if (sess->valid_string[0] != '\0')
        body += "&valid=" + escaped(sess->valid_string);
    body += "&uname=" + escaped(sess->user);
    // The encoded length decides: 256 characters still go as pwd, 257 as long_cred.
    body += pwd.size() <= kPwdMax ? "&pwd=" : "&long_cred=";
    body += pwd;
    body += "&pwd1=" + pwd1 + "&pwd2=" + pwd2 + "&deviceid=" + devid;
    body += "&device_name=" + escaped(sess->devname) + "&hardwareid=" + escaped(sess->hardwareid);
    if (sess->send_devid != 0)
        body += "&ext1=" + escaped(sess->ext1);
    if (sess->qv_flag & kQvFlagClientInfo)
        body += client_info_part();
    if (method != nullptr)
        body += method_extras(sess, method);
    body += "&customer1=";
    body += field_text(sess->customer1);
    // Must come before the head is built, because Content-Length is taken from body.size() and has
    // to match what is sent.
    if (body.size() > kBodyMax)
        body.resize(kBodyMax);

    // The acs_login path wins even when the call is for a registration.
    const char* path = sess->acs_login == 1 ? "/prx/000/http/localhost/acslogin"
                       : is_register != 0   ? "/prx/000/http/localhost/register"
                                            : "/prx/000/http/localhost/login";
    bool otp = aaa::holds_session_cookie(g_otp_code_cookie);
    const char* cookie = otp ? g_otp_code_cookie : sess->cookie;
    std::string spa = spa_session_text();
    aaa::secret_string cookie_line;
    // The navigation cookie stands directly before QZStandalone because update_session_nav ends it
    // with its own semicolon. The doubled percent signs come out as single ones, so the separators
    // reach the server in encoded form.
    if (sess->clientsec_cookie[0] != '\0')
        cookie_line = aaa::secret_printf(
            "Cookie: %sQZStandalone=true;SPA-Session=%s;%sNSCOOKIE%%3Blocalhost%%3B%%2F%%3B"
            "QZ_CLIENTSEC=%s",
            sess->nav_cookie, spa.c_str(), cookie, sess->clientsec_cookie);
    else
        cookie_line = aaa::secret_printf("Cookie: %sQZStandalone=true;SPA-Session=%s;%s",
                                         sess->nav_cookie, spa.c_str(), cookie);
    if (cookie_line.size() > kCookieLineMax)
        cookie_line.resize(kCookieLineMax);
    // The cookie pointer may refer to this buffer, so the wipe has to wait until cookie_line is
    // built. The length is saved first because the log line below still needs it.
    size_t otp_len = strlen(g_otp_code_cookie);
    memset(g_otp_code_cookie, 0, sizeof g_otp_code_cookie);

    aaa::secret_string req = aaa::secret_printf(
        "POST %s HTTP/1.1\r\nHost: %s\r\n%s\r\nUser-Agent: %s\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %u\r\n\r\n",
        path, aaa::host_port(field_text(sess->host), sess->port).c_str(), cookie_line.c_str(),
        sess->user_agent, static_cast<unsigned>(body.size()));
    req += body;
    // The extra zeroed byte ends the text for C callers that treat the request as a string.
    char* out = static_cast<char*>(calloc(req.size() + 1, 1));
    if (out == nullptr) {
        VPN_LOG_ERROR_("build_login_req: allocate memory failed");
        return VPN_ERR_NOMEM;
    }
    memcpy(out, req.data(), req.size());
    VPN_LOG_INFO_("build_login_req: otp cookie %s, request: %s",
                  otp ? mask_secret_len(otp_len).text : "none", mask_http_message(req).c_str());
    *request_out = out;
    return VPN_OK;
}

}  // extern "C"

extern "C" const char* login_dummy_password(void) { return AAA_DUMMY_PASSWORD; }
