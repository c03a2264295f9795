// The login of a freshly connected session: whether one is needed, the login
// page and its pre-login checks (client update, server certificate, hardware
// id, client security), then up to ten rounds of asking the application for
// credentials and running the login state machine.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>
#include <string>

#include "aaa_internal.h"
#include "platform/paths.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_log.h"
#include "vpn_util.h"

extern "C" {
// Describes the method that logged in. login_vpn_server zeroes it before the login page is fetched
// and fills it through set_auth_info after login_xq succeeds, so a login that ends earlier on a
// ready session cookie leaves servers empty and types 0.
login_info auth_method;
// Worked out afresh in each try. While it is 1, login_vpn_server waits on the hand-over record
// after the login event instead of relying on the callback's answer alone.
int g_new_sms_flag;
int gUnresolvedFlag;
}

namespace {

constexpr int kMaxTries = 10;
// Lies above kMaxTries on purpose: the loop adds one to it, and 12 >= 10 ends the login even for a
// code that would otherwise be retried.
constexpr int kNoMoreTries = 11;
// 1800 looks with a pause of 100 ms after each make a wait of about 180 seconds, plus the time the
// looks take.
constexpr int kSmsWaitLooks = 1800;
constexpr unsigned kSmsWaitIntervalMs = 100;
constexpr int kServerCertText = 512;
constexpr int kOauthAnswer = 1024;
// Leaves room beyond the 17 characters of the expected text, so a longer line is read as longer
// and fails the comparison instead of being cut down to a match.
constexpr size_t kCsSessionLineChars = 36;
constexpr uint32_t kUpdateAsked = 95;
constexpr int kUpdateNotAsked = 142;
constexpr int kUpgradeAfterLogin = 143;
constexpr uint32_t kQvFlagUnresolved = 0x4;
constexpr int kClientSecurityFailed = 89;
constexpr int kClientSecurityRefused = 94;

constexpr char kUserCancel[] = "user_cancel_the_aaa";
constexpr char kSmsSingleStep[] = "(sms_single_step)";
constexpr char kOauthCallback[] = "oauth_get_session_callback_vantanetworks_flag";
constexpr char kOauthWebApp[] = "oauth_get_session_for_web_app_flag";
constexpr char kCsSessionOnly[] = "getCSSession=true";

// Gives null when memory runs out instead of throwing, so callers have to test the result. The
// zeroing makes unset text fields read as empty strings.
std::unique_ptr<auth_input> new_auth_input() {
    std::unique_ptr<auth_input> in(new (std::nothrow) auth_input);
    if (in)
        memset(in.get(), 0, sizeof *in);
    return in;
}

// Ends a wait that already saw the stop flag. The result of stop_requested is dropped because the
// answer is VPN_ERR_INTERRUPTED either way.
int stopped(vpn_session* sess) {
    aaa::stop_requested(sess);
    return VPN_ERR_INTERRUPTED;
}

// The application only wanted the client-security session: the state file
// holds exactly "getCSSession=true", without a line end.
bool cs_session_only() {
    std::string path = tervox_state_file("csSessionFlag");
    FILE* f = fopen(path.c_str(), "r");
    // A missing file counts as no such wish, and the login goes on to ask for credentials.
    if (f == nullptr) {
        VPN_LOG_WARNING_("failed to open /var/log/Tervox/csSessionFlag.");
        return false;
    }
    char line[kCsSessionLineChars + 1] = {0};
    if (fgets(line, sizeof line, f) == nullptr)
        line[0] = '\0';
    fclose(f);
    return strcmp(line, kCsSessionOnly) == 0;
}

// Offers the application what the session still holds. On a retry the passwords, devid and devname
// are empty after clear_try_fields, while user and customer1 usually survive from the try before.
void prefill(const vpn_session* sess, auth_input* in) {
    copy_field(in->method, field_text(sess->method));
    copy_field(in->user, field_text(sess->user));
    copy_field(in->password, field_text(sess->password));
    copy_field(in->password2, field_text(sess->password2));
    copy_field(in->password3, field_text(sess->password3));
    copy_field(in->customer1, field_text(sess->customer1));
    copy_field(in->devid, field_text(sess->devid));
    copy_field(in->devname, field_text(sess->devname));
}

// Tells login_vpn_server what to do with the callback's result: taken replaces it with success,
// cancelled with VPN_ERR_CALLBACK, stopped leaves the login, and ran_out keeps it unchanged. A
// failed allocation also reports ran_out.
enum class wait_end { taken, cancelled, stopped, ran_out };

// The single-step SMS method: the application writes the code into the
// hand-over record later, from its own thread.
wait_end wait_for_input(vpn_session* sess, auth_input* local) {
    VPN_LOG_INFO_("waitting input data....");
    std::unique_ptr<auth_input> look = new_auth_input();
    if (!look)
        return wait_end::ran_out;
    login_timing& timing = login_timing_settings();
    for (int i = 0; i < kSmsWaitLooks; ++i) {
        // A stop's cancel text was cleared with the record at the start of
        // this try: the stop flag ends the wait as well.
        if (vpn_session_stopping(sess))
            return wait_end::stopped;
        aaa_auth_input_load(look.get());
        // The cancel text arrives in the method field with user and password empty. This test must
        // stay ahead of the next one, which accepts a filled method and would take the cancel text
        // for a login method.
        if (look->method[0] != '\0' && look->user[0] == '\0' && look->password[0] == '\0' &&
            strstr(look->method, kUserCancel) != nullptr) {
            VPN_LOG_INFO_("do_sms: sdk received user cancel request");
            // Empties the shared record so that the cancel text is not read again by a later look.
            aaa_auth_input_store(nullptr);
            return wait_end::cancelled;
        }
        // A method or a user is enough to end the wait; a record holding just passwords is passed
        // over and looked at again after the pause.
        if (look->method[0] != '\0' || look->user[0] != '\0') {
            // Replaces the whole local record, including the prefilled values and what the
            // callback wrote there.
            memcpy(local, look.get(), sizeof *local);
            aaa::cleanse(look.get(), sizeof *look);
            return wait_end::taken;
        }
        timing.sleep_ms(kSmsWaitIntervalMs);
    }
    return wait_end::ran_out;
}

// Reads the number at the start of a text: "12ab" gives 12 and "ab" gives 0. Values outside the
// 32-bit range are pinned to its ends instead of wrapping in the cast.
int leading_number(const char* text) {
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (end == text)
        return 0;
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int>(v);
}

// The outside identity provider: the application answers with the session
// cookie. 0, or 133.
int ask_outside_identity(vpn_session* sess) {
    bool web_app = strcmp(sess->method, kOauthWebApp) == 0;
    // Methods other than the two OAuth marks pass through with VPN_OK and leave the session
    // untouched, so the caller can run this after every input.
    if (!web_app && strcmp(sess->method, kOauthCallback) != 0)
        return VPN_OK;
    oauth_session_req req;
    memset(&req, 0, sizeof req);
    // The web-app mark has the fixed kind 1. For the callback mark the application passes the kind
    // as text in the devname field, so "3" there gives kind 3.
    req.kind = web_app ? 1 : leading_number(sess->devname);
    copy_field(req.password, field_text(sess->password));
    copy_field(req.password2, field_text(sess->password2));
    copy_field(req.password3, field_text(sess->password3));
    char answer[kOauthAnswer] = {0};
    int answer_len = sizeof answer;
    int ev = aaa::raise_event(sess, VPN_CB_OAUTH_SESSION, 0, &req, sizeof req, answer, &answer_len);
    // The request holds copies of the passwords, so it is wiped right after the event, before the
    // result is examined and on the failure path too.
    aaa::cleanse(&req, sizeof req);
    if (ev != 0 || answer[0] == '\0') {
        VPN_LOG_WARNING_("login callback failed due to get oauth session failed.");
        // The caller returns this code at once, so a failure here ends the login without a further
        // try.
        sess->error = AAA_ERR_QR_STOPPED;
        return AAA_ERR_QR_STOPPED;
    }
    // The answer may fill the buffer without a terminator, so strnlen bounds the text.
    // login_vpn_server then tests this cookie to see whether the login is already complete.
    copy_field(sess->cookie, std::string_view(answer, strnlen(answer, sizeof answer)));
    aaa::cleanse(answer, sizeof answer);
    return VPN_OK;
}

// Lists the failures after which asking for credentials again makes sense. Other codes, VPN_OK
// among them, leave the loop.
bool retried_code(int rc) {
    return rc == VPN_ERR_LOGIN || rc == AAA_ERR_LOCKED || rc == VPN_ERR_TOO_MANY_METHODS ||
           rc == AAA_ERR_QR_STOPPED || rc == AAA_ERR_SWITCH_NORMAL;
}

void log_retry(int rc) {
    switch (rc) {
        case VPN_ERR_LOGIN:
            VPN_LOG_INFO_("failed to login, wrong user or mima, try again");
            break;
        case AAA_ERR_LOCKED:
            VPN_LOG_INFO_("failed to login, locked, try again");
            break;
        case AAA_ERR_QR_STOPPED:
            VPN_LOG_INFO_("user cancel qrcode login, try again");
            break;
        // Of the codes retried_code accepts, VPN_ERR_TOO_MANY_METHODS and AAA_ERR_SWITCH_NORMAL
        // end up here.
        default:
            VPN_LOG_INFO_("ERR_CHOOSE_METHOD, try again");
            break;
    }
}

// Removes what must not be offered again by prefill. Method and user stay for the next try, except
// after the OAuth callback mark, whose method text is a signal and not a choice of the user.
void clear_try_fields(vpn_session* sess) {
    bool oauth = strcmp(sess->method, kOauthCallback) == 0;
    if (oauth) {
        memset(sess->method, 0, sizeof sess->method);
        memset(sess->user, 0, sizeof sess->user);
    }
    aaa::cleanse(sess->password, sizeof sess->password);
    aaa::cleanse(sess->password2, sizeof sess->password2);
    aaa::cleanse(sess->password3, sizeof sess->password3);
    memset(sess->devid, 0, sizeof sess->devid);
    memset(sess->devname, 0, sizeof sess->devname);
}

// Steps 5 to 18: the login page and its pre-login checks. 0 to go on to the
// tries; `*done` when the login ends here with the result.
int prepare_login(vpn_session* sess, aaa_info* info, char* token, int token_len, bool* done) {
    *done = true;
    int rc = get_aaa_method(sess, info);
    // Just the client-certificate codes end the login on this return value. Another failure code
    // is not examined here; the later server_type test decides whether the page was usable.
    if (is_client_cert_auth_failed(rc)) {
        VPN_LOG_WARNING_("client cert auth failed.");
        sess->error = rc;
        return rc;
    }
    memset(sess->server_version, 0, sizeof sess->server_version);
    copy_field(sess->server_version, field_text(info->server_ver));
    sess->sandbox_enable = info->support_sandbox;
    sess->client_update_oem_on = info->client_update_oem_on;
    // The server's value 95 is passed on as it is and every other value becomes 142, so the
    // application gets an event in both cases. A nonzero answer to it ends the login and becomes
    // its result.
    int update = do_client_update_check(sess, sess->client_update_oem_on == kUpdateAsked
                                                  ? static_cast<int>(kUpdateAsked)
                                                  : kUpdateNotAsked);
    if (update != 0) {
        VPN_LOG_INFO_("login_vpn_server: client need to update");
        sess->error = update;
        return update;
    }
    // The cookie can make the login unnecessary outside zero-trust mode; zero-trust sessions were
    // already tested at the start of login_vpn_server. As done is still true, VPN_OK here ends the
    // login, so the token has to be handed out first.
    if (dovev_vpn_is_zero_trust() != 1 && aaa::has_valid_cookie(sess)) {
        set_netauth_token(info->access_token, token, token_len);
        save_netauth_token(info->access_token);
        return VPN_OK;
    }
    current_session_clear();
    if (info->server_cert_check_on != 0) {
        char none[kServerCertText] = {0};
        int answer = aaa::raise_event(sess, VPN_CB_SERVER_CERT, 0, none, 0, nullptr, nullptr);
        // A nonzero answer from the application rejects the certificate and is returned unchanged
        // as the login's result.
        if (answer != 0) {
            VPN_LOG_WARNING_("verify server cert failed.");
            return answer;
        }
    }
    // The event above may have kept the thread waiting in the application, so a stop is looked for
    // before the login goes on.
    if (aaa::stop_requested(sess))
        return VPN_ERR_INTERRUPTED;
    if (info->server_type == AAA_SERVER_UNKNOWN) {
        VPN_LOG_WARNING_("failed to get aaa method.");
        sess->error = VPN_ERR_AAA_METHOD;
        return VPN_ERR_AAA_METHOD;
    }
    sess->server_type = info->server_type;
    sess->send_devid = info->senddevid;
    sess->qv_flag = info->qv_flag;
    // Looks at one bit: a qv_flag of 0x6 gives 1, a qv_flag of 0x2 gives 0.
    gUnresolvedFlag = (sess->qv_flag & kQvFlagUnresolved) ? 1 : 0;

    // An id that the session already has is kept, and the application is not asked.
    if (info->hardwareid_on && sess->hardwareid[0] == '\0') {
        int32_t type = info->hardwareid_type;
        // Serves as a plain zeroed byte buffer here. The application writes the id as text from
        // its first byte, not into the record's fields.
        std::unique_ptr<auth_input> answer = new_auth_input();
        if (!answer)
            return VPN_ERR_NOMEM;
        int answer_len = sizeof *answer;
        int ev = aaa::raise_event(sess, VPN_CB_HARDWARE_ID, 0, &type, sizeof type, answer.get(),
                                  &answer_len);
        // An empty answer counts as a failure just like a nonzero event result, because the server
        // asked for an id and there is none to send.
        if (ev != 0 || answer_len == 0) {
            VPN_LOG_WARNING_("hardware id callback isn't processed by upper layer.");
            sess->error = VPN_ERR_CALLBACK;
            return VPN_ERR_CALLBACK;
        }
        if (aaa::stop_requested(sess))
            return VPN_ERR_INTERRUPTED;
        const char* text = reinterpret_cast<const char*>(answer.get());
        copy_field(sess->hardwareid, std::string_view(text, strnlen(text, sizeof *answer)));
    }
    if (info->clientsecurity_on) {
        // On success this stores the client-security cookie in the session, which build_login_req
        // later adds to the cookie line.
        rc = do_client_security_check(sess, info);
        if (rc != VPN_OK)
            return rc;
    }
    // With the client-security step behind it, the application has what it wanted: done stays true
    // and login_vpn_server returns VPN_OK without asking for credentials.
    if (cs_session_only())
        return VPN_OK;
    *done = false;
    return VPN_OK;
}

}  // namespace

extern "C" {

// Covers six codes in a row, from VPN_ERR_CERT_FIRST up to and including VPN_ERR_CERT_FIRST + 5.
int is_client_cert_auth_failed(int code) {
    return code >= VPN_ERR_CERT_FIRST && code <= VPN_ERR_CERT_FIRST + 5 ? 1 : 0;
}

int do_client_update_check(vpn_session* sess, int update_code) {
    int event;
    // Compares the low byte alone, so 351, which is 256 + 95, is handled like 95. An unknown code
    // raises no event and returns 0, which callers read as no update.
    switch (update_code & 0xff) {
        case kUpdateAsked:
            event = VPN_CB_CLIENT_UPDATE;
            break;
        case kUpgradeAfterLogin:
            event = VPN_CB_CLIENT_UPDATE_143;
            break;
        case kUpdateNotAsked:
            event = VPN_CB_CLIENT_UPDATE_142;
            break;
        default:
            return 0;
    }
    int answer = aaa::raise_event(sess, event, 0, nullptr, 0, nullptr, nullptr);
    if (answer != 0)
        VPN_LOG_INFO_("the end user update client...ret:%d", answer);
    return answer;
}

// Fetches the security settings and then the file version, gives both texts to the application and
// keeps its answer as the client-security cookie. Failures go through the end helper, which puts
// the same code in sess->error and in the result; success leaves sess->error alone.
int do_client_security_check(vpn_session* sess, aaa_info* info) {
    auto end = [&](int code) {
        sess->error = code;
        return code;
    };
    char* text = nullptr;
    uint32_t len = 0;
    int rc = get_client_security_settings(sess, info, &text, &len);
    aaa::page_ptr settings(text);
    if (rc != VPN_OK)
        return end(kClientSecurityFailed);
    // Each request can take long, so a stop is looked for after it and before its reply is used.
    if (vpn_session_stopping(sess))
        return end(VPN_ERR_INTERRUPTED);
    const char* settings_body = aaa::reply_body(settings.get());
    if (settings_body == nullptr) {
        VPN_LOG_WARNING_("failed to parse client security settings response");
        return end(kClientSecurityFailed);
    }
    // The first buffer belongs to settings by now. Without this reset, a second call that fails
    // without setting text would give the same buffer to version as well, and it would be released
    // twice.
    text = nullptr;
    rc = get_vpn_file_version(sess, &text, &len);
    aaa::page_ptr version(text);
    if (rc != VPN_OK)
        return end(kClientSecurityFailed);
    if (vpn_session_stopping(sess))
        return end(VPN_ERR_INTERRUPTED);
    const char* version_body = aaa::reply_body(version.get());
    if (version_body == nullptr) {
        VPN_LOG_WARNING_("failed to parse vpn file version response");
        return end(kClientSecurityFailed);
    }
    // The order is part of the contract with the application: version first, settings second, the
    // reverse of the fetching order. The size passed with the event is that of the two pointers,
    // not of the texts.
    const char* texts[2] = {version_body, settings_body};
    std::unique_ptr<auth_input> answer = new_auth_input();
    if (!answer)
        return end(VPN_ERR_NOMEM);
    int answer_len = sizeof *answer;
    int ev = aaa::raise_event(sess, VPN_CB_CLIENT_SECURITY, 0, texts, sizeof texts, answer.get(),
                              &answer_len);
    if (ev != 0 || answer_len == 0) {
        VPN_LOG_WARNING_("client security callback isn't processed by upper layer.");
        // Uses 94 where the application refused or gave no answer, as opposed to 89 for settings
        // or a version that could not be fetched or parsed.
        return end(kClientSecurityRefused);
    }
    if (vpn_session_stopping(sess))
        return end(VPN_ERR_INTERRUPTED);
    const char* cookie = reinterpret_cast<const char*>(answer.get());
    copy_field(sess->clientsec_cookie, std::string_view(cookie, strnlen(cookie, sizeof *answer)));
    VPN_LOG_INFO_("client security is processed successfully.");
    return VPN_OK;
}

int vpn_need_auth_info(vpn_session* /*sess*/, aaa_info* /*info*/) {
    return 1;
}

int vpn_has_callback(vpn_session* sess) {
    return sess != nullptr && sess->callback != nullptr;
}

void set_auth_info(vpn_session* sess, aaa_info* info) {
    // Clearing comes before the null test, so a call with a null argument still leaves an empty
    // record behind instead of the last login's data.
    memset(&auth_method, 0, sizeof auth_method);
    if (sess == nullptr || info == nullptr)
        return;
    if (sess->password[0] != '\0')
        copy_field(auth_method.password, field_text(sess->password));
    if (sess->password2[0] != '\0')
        copy_field(auth_method.password2, field_text(sess->password2));
    if (sess->password3[0] != '\0')
        copy_field(auth_method.password3, field_text(sess->password3));
    // Limits the count to the size of the array, so a larger method_num cannot lead the loop past
    // its end.
    unsigned count = info->method_num < AAA_MAX_METHODS ? info->method_num : AAA_MAX_METHODS;
    // A single method is taken without comparing names, so sess->method may be empty or different.
    if (count == 1) {
        copy_field(auth_method.server, field_text(info->methods[0].authserver));
        auth_method.type = info->methods[0].authtype;
        return;
    }
    if (info->rank_on) {
        auth_method.type = 1;
        copy_field(auth_method.server, field_text(info->methods[0].authserver));
        // With ranking, the server that accepted the login is read from the cookie, between the
        // first '=' and the next '+': "QZsession=ab+cd" gives "ab". If either sign is missing, the
        // first method's server stays.
        const char* eq = strchr(sess->cookie, '=');
        const char* plus = eq != nullptr ? strchr(eq + 1, '+') : nullptr;
        if (plus != nullptr)
            copy_field(auth_method.server,
                       std::string_view(eq + 1, static_cast<size_t>(plus - eq - 1)));
        VPN_LOG_INFO_("set_auth_info: rank on, server=%s.", auth_method.server);
        return;
    }
    for (unsigned i = 0; i < count; ++i) {
        const aaa_method& m = info->methods[i];
        // The search runs to the end, so of several methods with the same name the last one
        // remains. Without a match the server stays empty and the type 0.
        if (strcmp(m.name, sess->method) != 0)
            continue;
        copy_field(auth_method.server, field_text(m.authserver));
        auth_method.type = m.authtype;
        copy_field(auth_method.step1_server, field_text(m.steps[0].authserver));
        auth_method.step1_type = m.steps[0].authtype;
        copy_field(auth_method.step2_server, field_text(m.steps[1].authserver));
        auth_method.step2_type = m.steps[1].authtype;
    }
}

int login_vpn_server(vpn_session* sess, char* token, int token_len) {
    if (sess == nullptr)
        return VPN_ERR_PARAMETER;
    // This return comes before the clearing below, so the caller's token buffer and auth_method
    // keep their contents.
    if (dovev_vpn_is_zero_trust() == 1 && aaa::has_valid_cookie(sess)) {
        VPN_LOG_INFO_("session cookie exist, don't need to login");
        return VPN_OK;
    }
    memset(&auth_method, 0, sizeof auth_method);
    if (token != nullptr && token_len > 0)
        memset(token, 0, static_cast<size_t>(token_len));
    // Sessions of the VPN daemon and of the remote-desktop mode log in elsewhere.
    if (sess->flags & (VPN_FLAG_DAEMON_L3 | VPN_FLAG_L4_SESSION))
        return VPN_OK;
    if (aaa::stop_requested(sess))
        return VPN_ERR_INTERRUPTED;

    std::unique_ptr<aaa_info> info(new (std::nothrow) aaa_info);
    std::unique_ptr<auth_input> local = new_auth_input();
    if (!info || !local)
        return VPN_ERR_NOMEM;
    memset(info.get(), 0, sizeof *info);
    bool done = false;
    int rc = prepare_login(sess, info.get(), token, token_len, &done);
    // Tests done and not rc, because the preparation can also end the login successfully.
    if (done)
        return rc;

    int tries = 0;
    int previous = VPN_OK;
    for (;;) {
        // A failed device-id login is no error here; the try goes on and asks the application for
        // credentials.
        if ((sess->flags & VPN_FLAG_DEVID_LOGIN) && app_login_use_devid(sess) == VPN_OK)
            return VPN_OK;
        if (aaa::stop_requested(sess))
            return VPN_ERR_INTERRUPTED;
        g_new_sms_flag = 0;
        memset(local.get(), 0, sizeof *local);
        // Has to happen before the login event. The application may fill the record from that
        // moment on, and a later clearing would wipe its answer.
        aaa_auth_input_store(nullptr);
        // One method whose display text carries the SMS mark turns the wait on for the whole try.
        // With VPN_FLAG_NO_NEW_RADIUS set the flag stays 0 and the callback's answer is used
        // directly.
        if (!(sess->flags & VPN_FLAG_NO_NEW_RADIUS)) {
            unsigned count =
                info->method_num < AAA_MAX_METHODS ? info->method_num : AAA_MAX_METHODS;
            for (unsigned i = 0; i < count; ++i)
                if (strstr(info->methods[i].method_disp, kSmsSingleStep) != nullptr)
                    g_new_sms_flag = 1;
        }
        prefill(sess, local.get());
        int answer_len = sizeof *local;
        // The local record works both ways: prefilled for display, then overwritten with the
        // answer. The previous code tells the application why it is asked again; it is VPN_OK in
        // the first try.
        int result = aaa::raise_event(sess, VPN_CB_LOGIN, previous, info.get(), sizeof *info,
                                      local.get(), &answer_len);
        if (g_new_sms_flag == 1) {
            switch (wait_for_input(sess, local.get())) {
                case wait_end::taken:
                    result = 0;
                    break;
                case wait_end::cancelled:
                    answer_len = 0;
                    result = VPN_ERR_CALLBACK;
                    break;
                case wait_end::stopped:
                    return stopped(sess);
                case wait_end::ran_out:
                    break;
            }
        }
        if (result != 0 || answer_len == 0) {
            VPN_LOG_WARNING_("login callback isn't prcessed by upper layer, ret:%d, input_len:%d",
                             result, answer_len);
            sess->error = VPN_ERR_CALLBACK;
            return result != 0 ? result : VPN_ERR_CALLBACK;
        }
        copy_auth_input(sess, local.get());
        // The session has its copy by now, so the passwords are not left in the local record while
        // the network calls run.
        aaa::cleanse(local.get(), sizeof *local);
        rc = ask_outside_identity(sess);
        if (rc != VPN_OK)
            return rc;
        if (dovev_vpn_is_zero_trust() != 1 && aaa::has_valid_cookie(sess)) {
            VPN_LOG_INFO_("session cookie received, return success");
            return VPN_OK;
        }

        // Starts at 1 so that a login_xq that leaves it alone keeps the retries open; 0 afterwards
        // closes them.
        uint32_t new_methods = 1;
        rc = login_xq(sess, info.get(), AAA_PAGE_LOGIN, &new_methods);
        // A stop outweighs even a successful login, so the result of login_xq is dropped in that
        // case.
        if (aaa::stop_requested(sess)) {
            VPN_LOG_INFO_("login finished, however received manually_stop, then exit sdk thread");
            return VPN_ERR_INTERRUPTED;
        }
        if (rc == AAA_ERR_NO_METHOD_LEFT)
            return rc;
        if (new_methods < 1)
            tries = kNoMoreTries;
        // The counter moves just for retried codes. Nine such failures bring it to 9 and go round
        // again, the tenth makes it 10 and leaves with that last code. Without a callback nobody
        // could supply new credentials, so the first failure is final.
        if (!retried_code(rc) || ++tries >= kMaxTries || !vpn_has_callback(sess))
            break;
        log_retry(rc);
        clear_try_fields(sess);
        previous = rc;
    }
    if (rc == VPN_OK) {
        VPN_LOG_INFO_("login successfully, method name: %s", sess->method);
        // Success leaves the loop before clear_try_fields runs, so the passwords that
        // set_auth_info copies are still in the session.
        set_auth_info(sess, info.get());
        set_netauth_token(info->access_token, token, token_len);
    } else {
        VPN_LOG_WARNING_("failed to login, error %d", rc);
    }
    return rc;
}

}  // extern "C"
