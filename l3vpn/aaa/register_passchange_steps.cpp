// Two secondary login steps: the device registration and the password change.
#include <string.h>

#include <memory>
#include <new>

#include "secondary_step.h"
#include "vpn_aaa_js.h"
#include "vpn_errors.h"
#include "vpn_log.h"

namespace {

// Runs two login steps that need an answer from the upper layer. Each reads a gateway page, raises
// an event with what it found, posts the answer and reads the reply. The outcome goes into the
// login_ctx: the category of the next page, the redirect flag and the reply itself, which the
// context then owns. Registration asks once, while the password change asks again after a refusal,
// up to ten times.
constexpr int kPasswordChangeTries = 10;
constexpr int kMessageChars = 2047;
// A longer Location is cut to fit, so both the page category and the welcome test see at most its
// first 63 characters.
constexpr int kLocationBuffer = 64;

// The value of `key` in a page, as get_err_msg_from_resp reads it: into
// `text` (kMessageChars + 1 bytes), its length into `*len` (kMessageChars
// when the page lacks the key).
void read_message(const char* page, const char* key, char* text, int* len) {
    // Clearing first keeps a message from an earlier page from surviving. do_change_password
    // relies on this when it takes an empty text as a sign to try another key.
    memset(text, 0, kMessageChars + 1);
    *len = kMessageChars;
    get_err_msg_from_resp(page, key, static_cast<int>(strlen(page)), text, len);
}

}  // namespace

extern "C" int do_devid_register(vpn_session* sess, login_ctx* ctx) {
    if (sess == nullptr || ctx == nullptr)
        return VPN_ERR_PARAMETER;
    // Reset at once, so that an early return does not leave the category of an earlier page
    // behind.
    ctx->process_url = AAA_PAGE_NONE;
    char* page_text = nullptr;
    uint32_t page_len = 0;
    int rc = download_page(sess, "/prx/000/http/localhost/register", &page_text, &page_len);
    aaa::page_ptr page(page_text);
    if (rc != VPN_OK)
        return rc;
    // The nothrow form turns a failed allocation into a return code instead of an exception
    // crossing the C interface.
    std::unique_ptr<aaa_info> reg(new (std::nothrow) aaa_info);
    std::unique_ptr<auth_input> answer(new (std::nothrow) auth_input);
    if (!reg || !answer)
        return VPN_ERR_NOMEM;
    if (get_aaa_method_info(page.get(), reg.get()) != 0) {
        VPN_LOG_ERROR_("login to vpn server failed, failed to parse register page");
        return 1;
    }
    memset(answer.get(), 0, sizeof *answer);
    int answer_len = sizeof *answer;
    // answer_len goes in as the size of the buffer. If it comes back as 0, the event counts as
    // unanswered even when the callback returned 0.
    int ev = aaa::raise_event(sess, VPN_CB_DEVICE_REGISTER, 0, reg.get(), sizeof *reg, answer.get(),
                              &answer_len);
    if (ev != 0 || answer_len == 0) {
        VPN_LOG_WARNING_("register callback isn't prcessed by upper layer.");
        return VPN_ERR_CALLBACK;
    }
    // build_login_req is handed the session and not the answer, so the answer must be copied over
    // before it is wiped.
    copy_auth_input(sess, answer.get());
    aaa::cleanse(answer.get(), sizeof *answer);

    aaa_method* method = choose_method(sess->method, reg.get());
    if (method == nullptr) {
        VPN_LOG_WARNING_("login to vpn server: choose methods failed");
        return VPN_ERR_TOO_MANY_METHODS;
    }
    char* request = nullptr;
    rc = build_login_req(sess, method, 1, &request);
    if (rc != VPN_OK)
        return rc;
    aaa::page_ptr reply;
    rc = aaa::exchange(sess, request, &reply);
    // Freed before the result is tested, so both outcomes release it.
    aaa::free_request(request);
    if (rc != VPN_OK) {
        VPN_LOG_WARNING_("login to vpn server, failed to download page, error %d", rc);
        return rc;
    }
    ctx->redirect = is_http_redirect(reply.get()) ? 1 : 0;
    char location[kLocationBuffer] = {0};
    int size = sizeof location;
    bool has_location = get_page_location(reply.get(), location, &size) == 0;
    int result = VPN_OK;
    // Success is decided by the presence of a Location, not by the status line. Without one, the
    // reply is parsed as an error page and process_url stays AAA_PAGE_NONE.
    if (has_location) {
        ctx->process_url = static_cast<uint32_t>(get_url_category(location));
    } else {
        // The failure page stays in the record as well.
        std::unique_ptr<aaa_info> failure(new (std::nothrow) aaa_info);
        // If the error page cannot be parsed, or there is no memory to parse it, the step still
        // fails, with the general VPN_ERR_LOGIN.
        if (failure && get_aaa_method_info(reply.get(), failure.get()) == 0) {
            result = convert_aaa_error(failure->msg_id);
            if (ctx->aaa_info != nullptr) {
                ctx->aaa_info->msg_id = failure->msg_id;
                copy_field(ctx->aaa_info->str_errormsg_login, failure->str_errormsg_login);
            }
        } else {
            result = VPN_ERR_LOGIN;
        }
    }
    free(ctx->response);
    // The context takes the reply over on failure too. release() stops page_ptr from freeing
    // memory that the context will later pass to free().
    ctx->response = reply.release();
    return result;
}

extern "C" int do_change_password(vpn_session* sess, login_ctx* ctx) {
    if (sess == nullptr || ctx == nullptr)
        return VPN_ERR_PARAMETER;
    if (sess->chgpassmsg[0] != '\0') {
        VPN_LOG_INFO_("change password notice: %s", sess->chgpassmsg);
        // The notice is cleared once logged, so a second call does not report it again.
        memset(sess->chgpassmsg, 0, sizeof sess->chgpassmsg);
    }
    aaa::secret_string cookie_line = aaa::passchange_cookie_line(sess);
    char text[kMessageChars + 1] = {0};
    int text_len = 0;
    {
        aaa::secret_string req = aaa::secret_printf(
            "GET %s HTTP/1.1\r\nHost: %s\r\n%s\r\n\r\n", "/prx/000/http/localhost/qz_passchange.js",
            aaa::host_port(field_text(sess->host), sess->port).c_str(), cookie_line.c_str());
        aaa::page_ptr rules;
        // A failed fetch of the rules does not stop the step: text stays empty with length 0 and
        // the callback is raised all the same.
        if (aaa::exchange(sess, req.c_str(), &rules) == VPN_OK)
            read_message(rules.get(), "var _QZ_passwd_rule =", text, &text_len);
    }

    std::unique_ptr<auth_input> answer(new (std::nothrow) auth_input);
    if (!answer)
        return VPN_ERR_NOMEM;
    const char* path = ctx->process_url == AAA_PAGE_LDAPPASSCHANGE
                           ? "/prx/000/http/localhost/ldappasschange"
                           : "/prx/000/http/localhost/passchange";
    int rc = VPN_OK;
    aaa::page_ptr accepted;
    // The loop ends early on an unanswered callback, a failed exchange or a redirect. After ten
    // refusals it runs out with rc still AAA_ERR_PASSWORD_REFUSED.
    for (int attempt = 0; attempt < kPasswordChangeTries; ++attempt) {
        memset(answer.get(), 0, sizeof *answer);
        // Filled anew on each pass, because the previous pass wiped the structure after reading
        // the new password.
        copy_field(answer->password, field_text(sess->password));
        copy_field(answer->password2, field_text(sess->password2));
        copy_field(answer->password3, field_text(sess->password3));
        int answer_len = sizeof *answer;
        // The first pass hands over the password rules, later passes the gateway's reason for the
        // last refusal.
        int ev = aaa::raise_event(sess, VPN_CB_CHANGE_PASSWORD, 0, text, text_len, answer.get(),
                                  &answer_len);
        if (ev != 0 || answer_len == 0) {
            VPN_LOG_WARNING_("change mima callback isn't prcessed by upper layer.");
            rc = VPN_ERR_CALLBACK;
            break;
        }
        // Escaping keeps a password such as a&b in one form field: it is sent as a%26b, in
        // new_pass and confirm alike.
        aaa::secret_string new_pass = aaa::url_escaped(field_text(answer->password));
        aaa::cleanse(answer.get(), sizeof *answer);
        aaa::secret_string body = "new_pass=" + new_pass + "&confirm=" + new_pass;
        aaa::page_ptr reply;
        rc = aaa::exchange(sess, aaa::form_post(sess, path, cookie_line, body).c_str(), &reply);
        if (rc != VPN_OK) {
            VPN_LOG_WARNING_("login to vpn server failed, failed to change mima");
            break;
        }
        if (is_http_redirect(reply.get())) {
            VPN_LOG_INFO_("mima is changed success, get 302 redirect.");
            accepted = std::move(reply);
            break;
        }
        rc = AAA_ERR_PASSWORD_REFUSED;
        VPN_LOG_WARNING_("mima change failed.");
        read_message(reply.get(), "var _QZ_str_error_pass =", text, &text_len);
        if (text[0] == '\0')
            read_message(reply.get(), "var _QZ_str_errormsg =", text, &text_len);
    }
    if (rc != VPN_OK) {
        if (ctx->aaa_info != nullptr)
            copy_field(ctx->aaa_info->str_errormsg_login, text);
        return rc;
    }

    char location[kLocationBuffer] = {0};
    int size = sizeof location;
    // `accepted` is set here, since the redirect branch is the only way out of the loop with rc at
    // VPN_OK.
    if (get_page_location(accepted.get(), location, &size) != 0) {
        VPN_LOG_WARNING_("change mima success, but location not found");
        return 1;
    }
    // The gateway went straight to the portal: there is no welcome page to read.
    if (strstr(location, "/prx/000/http/localhost/welcome") != nullptr ||
        strstr(location, "/prx/000/http/localh/welcome") != nullptr)
        return AAA_ERR_PASSWORD_CHANGED;
    // The context is changed only from here on; the two returns just above leave its page, flag
    // and response as they were.
    ctx->process_url = static_cast<uint32_t>(get_url_category(location));
    ctx->redirect = 1;
    free(ctx->response);
    ctx->response = accepted.release();
    return VPN_OK;
}
