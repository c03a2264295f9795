// Three secondary login steps that ask for a code: the matrix (grid card)
// password, the challenge answer and the SMS code.
#include <string.h>

#include <memory>
#include <new>

#include "secondary_step.h"
#include "vpn_aaa_js.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_log.h"

namespace {

// Runs three code-entry steps along one path: fetch the step's page, parse it, let the application
// fill an auth_input through an event, post the answer and follow the gateway's reply. A reply
// that was followed means success; otherwise the failure page is turned into an error code.
// Answers are wiped as soon as the request text has been built from them. The SMS step can also
// take its answer from the hand-over record, which another thread fills while this one polls, so
// that record is cleared before the event is raised.
constexpr int kSmsPolls = 1800;
constexpr unsigned kSmsPollIntervalMs = 100;
constexpr size_t kSmsBodyMax = 255;
constexpr char kSmsBodyStart[] = "vcode=";
constexpr char kSmsBodyEnd[] = "&resend=false";
constexpr char kUserCancel[] = "user_cancel_the_aaa";

// Zeroed, so fields the application leaves alone read as empty strings. Returns null when memory
// runs out, which callers must check.
std::unique_ptr<auth_input> empty_answer() {
    std::unique_ptr<auth_input> answer(new (std::nothrow) auth_input);
    if (answer)
        memset(answer.get(), 0, sizeof *answer);
    return answer;
}

// A page of a step: the reader's code, or 0 with the page.
int fetch(vpn_session* sess, const char* path, aaa::page_ptr* page) {
    char* text = nullptr;
    uint32_t len = 0;
    int rc = download_page(sess, path, &text, &len);
    // Ownership passes to the caller's pointer even when the download failed, so whatever was
    // allocated is freed.
    page->reset(text);
    return rc;
}

// An encoded SMS code that keeps its form within 255 characters: cut at a
// whole escape.
aaa::secret_string sms_body(std::string_view code) {
    aaa::secret_string escaped = aaa::url_escaped(code);
    // 255 less 6 for "vcode=" and 13 for "&resend=false" leaves 236 characters for the code.
    size_t room = kSmsBodyMax - (sizeof kSmsBodyStart - 1) - (sizeof kSmsBodyEnd - 1);
    if (escaped.size() > room) {
        size_t cut = room;
        // An escape is '%' and two digits. With room 236, a '%' at index 235 would stand alone, so
        // 235 characters are kept; at index 234 it would have one digit, so 234 are kept. A '%' at
        // index 233 fits whole.
        if (cut >= 1 && escaped[cut - 1] == '%')
            cut -= 1;
        else if (cut >= 2 && escaped[cut - 2] == '%')
            cut -= 2;
        escaped.resize(cut);
    }
    return kSmsBodyStart + escaped + kSmsBodyEnd;
}

enum class sms_wait { taken, cancelled, stopped, ran_out };

// The asynchronous SMS entry: the application writes the code into the
// hand-over record from its own thread.
sms_wait wait_for_sms_code(vpn_session* sess, auth_input* answer) {
    login_timing& timing = login_timing_settings();
    std::unique_ptr<auth_input> look = empty_answer();
    if (!look)
        return sms_wait::ran_out;
    // 1800 polls 100 ms apart wait about 180 seconds, plus the time the polls themselves take.
    for (int i = 0; i < kSmsPolls; ++i) {
        // A stop's cancel text may have been cleared by this try: the stop
        // flag ends the wait too.
        if (aaa::stop_requested(sess))
            return sms_wait::stopped;
        aaa_auth_input_load(look.get());
        // The cancel text counts only with an empty user and password, so a record that carries a
        // code is not mistaken for a cancel.
        if (strstr(look->method, kUserCancel) != nullptr && look->user[0] == '\0' &&
            look->password[0] == '\0') {
            VPN_LOG_INFO_("do_sms: sdk received user cancel request");
            // Clears the record, so this cancel cannot end a later wait as well.
            aaa_auth_input_store(nullptr);
            return sms_wait::cancelled;
        }
        // The password field carries the code. A record with other fields filled but no password
        // keeps the wait going.
        if (look->password[0] != '\0') {
            memcpy(answer, look.get(), sizeof *answer);
            aaa::cleanse(look.get(), sizeof *look);
            return sms_wait::taken;
        }
        timing.sleep_ms(kSmsPollIntervalMs);
    }
    return sms_wait::ran_out;
}

}  // namespace

extern "C" int build_smx_req(vpn_session* sess, const smx_info* smx, const auth_input* answer,
                             char** request_out, int cancel) {
    if (request_out == nullptr)
        return VPN_ERR_PARAMETER;
    *request_out = nullptr;
    // The output is already null here, so an error return leaves the caller with no request to
    // free.
    if (sess == nullptr || smx == nullptr || answer == nullptr)
        return VPN_ERR_PARAMETER;
    // Page values go as the page gave them; the user's answers are encoded.
    aaa::secret_string pwd1 = aaa::url_escaped(field_text(answer->password));
    aaa::secret_string body = "username=" + aaa::url_escaped(field_text(sess->user));
    // The action picks the fields. Action 2 leaves out smxRecpNo, action 3 alone sends password2,
    // and action 4 sends page values without anything the user typed. An unknown action gives 1
    // and no request.
    switch (smx->action) {
        case 1:
            body += aaa::secret_printf(
                "&_QZ_matrixResource=%s&_QZ_boxCount=%s&_QZ_charcheck=%s&_QZ_smxRecpNo=%s&pwd=%s",
                smx->matrixResource, smx->boxCount, smx->charcheck, smx->smxRecpNo, pwd1.c_str());
            break;
        case 2:
            body += aaa::secret_printf(
                "&_QZ_matrixResource=%s&_QZ_boxCount=%s&_QZ_charcheck=%s&pwd=%s",
                smx->matrixResource, smx->boxCount, smx->charcheck, pwd1.c_str());
            break;
        case 3:
            body += aaa::secret_printf(
                "&_QZ_matrixResource=%s&_QZ_boxCount=%s&_QZ_charcheck=%s&_QZ_smxRecpNo=%s&pwd1=%s&"
                "pwd2=%s",
                smx->matrixResource, smx->boxCount, smx->charcheck, smx->smxRecpNo, pwd1.c_str(),
                aaa::url_escaped(field_text(answer->password2)).c_str());
            break;
        case 4:
            body += aaa::secret_printf("&_QZ_smxRecpNo=%s&_QZ_posPassword=%s", smx->smxRecpNo,
                                       smx->posPassword);
            break;
        default:
            return 1;
    }
    if (cancel)
        body += "&cancel=Cancel";
    aaa::secret_string req =
        aaa::form_post(sess, "/prx/000/http/localhost/smx", aaa::smx_cookie_line(sess), body);
    *request_out = aaa::malloc_copy(req);
    return *request_out != nullptr ? VPN_OK : VPN_ERR_NOMEM;
}

extern "C" int do_smx(vpn_session* sess, login_ctx* ctx) {
    if (sess == nullptr || ctx == nullptr)
        return VPN_ERR_PARAMETER;
    aaa::page_ptr page;
    int rc = fetch(sess, "/prx/000/http/localhost/qz_smx.js", &page);
    if (rc != VPN_OK)
        return rc;
    smx_info smx;
    if (get_smx_info(page.get(), &smx) != 0) {
        VPN_LOG_ERROR_("failed to parse qz_smx.js:");
        return 1;
    }
    std::unique_ptr<auth_input> answer = empty_answer();
    if (!answer)
        return VPN_ERR_NOMEM;
    // Goes in as the size of the answer buffer; 0 afterwards means the application gave no answer.
    int answer_len = sizeof *answer;
    int ev = aaa::raise_event(sess, VPN_CB_MATRIX_PASSWORD, 0, &smx, sizeof smx, answer.get(),
                              &answer_len);
    // Unanswered, the gateway still hears that the user cancelled.
    bool cancel = ev != 0 || answer_len == 0;
    if (cancel)
        VPN_LOG_WARNING_("smx callback isn't prcessed by upper layer.");
    char* request = nullptr;
    rc = build_smx_req(sess, &smx, answer.get(), &request, cancel ? 1 : 0);
    // The request holds its own copies by now, so the typed codes and the page values are wiped
    // before the result is checked.
    aaa::cleanse(answer.get(), sizeof *answer);
    aaa::cleanse(&smx, sizeof smx);
    if (rc != VPN_OK)
        return rc;
    bool followed = false;
    aaa::page_ptr failure;
    rc = aaa::post_and_follow(sess, ctx, request, &followed, &failure);
    aaa::free_request(request);
    if (rc != VPN_OK)
        return rc;
    // Even a cancel that was posted successfully ends the login step with VPN_ERR_CALLBACK,
    // whatever page came back. A transport error is returned ahead of it.
    if (cancel)
        return VPN_ERR_CALLBACK;
    return followed ? VPN_OK : aaa::failure_page_code(failure.get());
}

extern "C" int do_challenge(vpn_session* sess, login_ctx* ctx, uint32_t* aaa_method_num) {
    if (sess == nullptr || ctx == nullptr)
        return VPN_ERR_PARAMETER;
    aaa::page_ptr page;
    int rc = fetch(sess, "/prx/000/http/localhost/challenge", &page);
    if (rc != VPN_OK)
        return rc;
    challenge_info chal;
    if (get_challenge_info(page.get(), &chal) != 0) {
        VPN_LOG_ERROR_("failed to parse qz_smx.js:");
        return 1;
    }
    std::unique_ptr<auth_input> answer = empty_answer();
    if (!answer)
        return VPN_ERR_NOMEM;
    int answer_len = sizeof *answer;
    int ev =
        aaa::raise_event(sess, VPN_CB_CHALLENGE, 0, &chal, sizeof chal, answer.get(), &answer_len);
    // Without an answer nothing is posted, whereas do_smx sends the gateway a cancel.
    if (ev != 0 || answer_len == 0) {
        VPN_LOG_WARNING_("challenge callback isn't prcessed by upper layer.");
        return VPN_ERR_CALLBACK;
    }
    aaa::secret_string body = "pwd=" + aaa::url_escaped(field_text(answer->password));
    aaa::cleanse(answer.get(), sizeof *answer);
    bool followed = false;
    aaa::page_ptr failure;
    rc = aaa::post_and_follow(sess, ctx,
                              aaa::form_post(sess, "/prx/000/http/localhost/challenge",
                                             aaa::passchange_cookie_line(sess), body)
                                  .c_str(),
                              &followed, &failure);
    if (rc != VPN_OK || followed)
        return rc;

    aaa_info* caller = ctx->aaa_info;
    // Clears the message of an earlier attempt, so old text does not remain if this failure page
    // supplies none.
    if (caller != nullptr)
        memset(caller->str_errormsg_login, 0, sizeof caller->str_errormsg_login);
    int msg_id =
        get_aaa_err_msg_id(failure.get(), caller != nullptr ? caller->str_errormsg_login : nullptr);
    int result = convert_aaa_error(msg_id);
    // Without a caller record the count is 0, so a refused challenge then always ends as
    // AAA_ERR_NO_METHOD_LEFT.
    int count = caller != nullptr ? update_aaa_method(failure.get(), caller) : 0;
    // A count of 0 or either of these two messages overrides the converted error. aaa_method_num
    // is written only in this case; otherwise the caller's value stays and the converted error is
    // returned.
    if (count == 0 || msg_id == AAA_MSG_NO_METHOD_LEFT || msg_id == AAA_MSG_QR_FAILED) {
        if (aaa_method_num != nullptr)
            *aaa_method_num = 0;
        if (caller != nullptr)
            caller->msg_id = AAA_MSG_NO_METHOD_LEFT;
        return AAA_ERR_NO_METHOD_LEFT;
    }
    return result;
}

extern "C" int do_sms(vpn_session* sess, login_ctx* ctx) {
    if (sess == nullptr || ctx == nullptr)
        return VPN_ERR_PARAMETER;
    aaa::page_ptr page;
    int rc = fetch(sess, "/prx/000/http/localhost/sms", &page);
    if (rc != VPN_OK)
        return rc;
    sms_info sms;
    if (get_sms_info(page.get(), &sms) != 0) {
        VPN_LOG_ERROR_("failed to parse qz_smx.js:");
        return 1;
    }
    // Must come before the event: a code left from an earlier try would be taken by the first
    // poll, and clearing later could erase an answer the application has already stored.
    aaa_auth_input_store(nullptr);
    std::unique_ptr<auth_input> answer = empty_answer();
    if (!answer)
        return VPN_ERR_NOMEM;
    int answer_len = sizeof *answer;
    int ev;
    if (g_new_sms_flag == 1) {
        ev = aaa::raise_event(sess, VPN_CB_ASYNC_SMS, 0, &sms, sizeof sms, answer.get(),
                              &answer_len);
        VPN_LOG_INFO_("waitting input data....");
        switch (wait_for_sms_code(sess, answer.get())) {
            case sms_wait::taken:
                // The code arrived through the record, so the event's own result and length no
                // longer matter and are replaced by those of a full answer.
                ev = 0;
                answer_len = sizeof *answer;
                break;
            case sms_wait::cancelled:
                return VPN_ERR_CALLBACK;
            case sms_wait::stopped:
                return VPN_ERR_INTERRUPTED;
            // The event's own result stands: if its handler returned 0 and filled answer, that
            // answer is posted. Otherwise the check below ends the step with VPN_ERR_CALLBACK.
            case sms_wait::ran_out:
                break;
        }
    } else {
        ev = aaa::raise_event(sess, VPN_CB_SMS, 0, &sms, sizeof sms, answer.get(), &answer_len);
    }
    if (ev != 0 || answer_len == 0) {
        VPN_LOG_WARNING_("sms callback isn't prcessed by upper layer.");
        return VPN_ERR_CALLBACK;
    }
    aaa::secret_string body = sms_body(field_text(answer->password));
    aaa::cleanse(answer.get(), sizeof *answer);
    bool followed = false;
    aaa::page_ptr failure;
    rc = aaa::post_and_follow(
        sess, ctx,
        aaa::form_post(sess, "/prx/000/http/localhost/sms", aaa::sms_cookie_line(sess), body)
            .c_str(),
        &followed, &failure);
    // A transport error is returned as it is, and a followed reply returns VPN_OK through the same
    // rc.
    if (rc != VPN_OK || followed)
        return rc;
    return aaa::failure_page_code(failure.get());
}
