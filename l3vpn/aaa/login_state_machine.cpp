// The login at an XQ gateway: a conversation of pages. Every step's reply
// redirects to a path whose last word says what the gateway wants next; the
// loop follows those redirects until a step fails or a final page is reached.
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>

#include "aaa_internal.h"
#include "vpn_aaa_js.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_log.h"

extern "C" {
// Runs the login as a loop over page kinds: login_xq puts the first kind into a login_ctx,
// run_kind calls the step for it, and the loop goes on with the kind then found in process_url.
// The ctx carries the last reply between steps, so whatever still needs that reply has to run
// before drop_response. get_url_category turns a redirect path into a kind. However the loop ends,
// login_xq frees the reply and the mobile-authentication objects before it returns.
int g_print_login_loop_log;
}

namespace {

struct page_kind_row {
    const char* path;
    uint32_t kind;
};

// Tested in this order; the first substring found gives the kind.
constexpr page_kind_row kPageKinds[] = {
    {"/prx/000/http/localhost/login", AAA_PAGE_LOGIN},
    {"/prx/000/http/localhost/register", AAA_PAGE_REGISTER},
    {"/prx/000/http/localhost/autolaunch", AAA_PAGE_AUTOLAUNCH},
    {"/prx/000/http/localhost/welcome", AAA_PAGE_WELCOME},
    {"/prx/000/http/localhost/passchange", AAA_PAGE_PASSCHANGE},
    {"/prx/000/http/localhost/ldappasschange", AAA_PAGE_LDAPPASSCHANGE},
    {"/prx/000/http/localhost/smx", AAA_PAGE_SMX},
    {"/prx/000/http/localhost/challenge", AAA_PAGE_CHALLENGE},
    {"/prx/000/http/localhost/sms", AAA_PAGE_SMS},
};

struct message_row {
    int msg_id;
    int code;
};

// Searched by convert_aaa_error: message 594 gives 80, while an id missing here, such as 201,
// gives VPN_ERR_LOGIN.
constexpr message_row kMessageCodes[] = {
    {200, 7},  {252, 66}, {560, 118}, {594, 80}, {607, 87}, {608, 88}, {638, 83},
    {639, 84}, {640, 85}, {644, 61},  {645, 62}, {651, 64}, {652, 63},
};

// The pointer is cleared after the free, so a second call does nothing and the welcome step can
// tell an absent reply by null.
void drop_response(login_ctx* ctx) {
    free(ctx->response);
    ctx->response = nullptr;
}

// The steps of the loop; 0 carries on with the kind the step stored.
int run_kind(vpn_session* sess, login_ctx* ctx, uint32_t* aaa_method_num, bool* done) {
    switch (ctx->process_url) {
        case AAA_PAGE_LOGIN:
            drop_response(ctx);
            return do_normal_login(sess, ctx, aaa_method_num);
        case AAA_PAGE_REGISTER:
            drop_response(ctx);
            return do_devid_register(sess, ctx);
        case AAA_PAGE_AUTOLAUNCH:
        case AAA_PAGE_WELCOME:
            *done = true;
            // A final page needs the reply that led to it. There is none when the login starts at
            // this kind, since the ctx begins zeroed.
            if (ctx->response == nullptr) {
                VPN_LOG_ERROR_("login to xq, response is empty.");
                return 1;
            }
            // The public password change runs on a copy of the logged-in session.
            if (sess->flags & VPN_FLAG_NO_AFTER_SESSION)
                return VPN_OK;
            do_after_session_create(sess, ctx);
            drop_response(ctx);
            return VPN_OK;
        case AAA_PAGE_PASSCHANGE:
        case AAA_PAGE_LDAPPASSCHANGE: {
            // Gets the ctx while the reply is still in it, hence before the drop; the steps below
            // keep the same order.
            do_after_session_create(sess, ctx);
            drop_response(ctx);
            int rc = do_change_password(sess, ctx);
            // With the flag set, a successful change ends the loop; without it the loop goes on
            // with the kind now in the ctx.
            if (rc == VPN_OK && (sess->flags & VPN_FLAG_NO_AFTER_SESSION))
                *done = true;
            return rc;
        }
        case AAA_PAGE_SMX:
            do_after_session_create(sess, ctx);
            drop_response(ctx);
            return do_smx(sess, ctx);
        case AAA_PAGE_CHALLENGE:
            do_after_session_create(sess, ctx);
            drop_response(ctx);
            return do_challenge(sess, ctx, aaa_method_num);
        case AAA_PAGE_SMS:
            do_after_session_create(sess, ctx);
            drop_response(ctx);
            return do_sms(sess, ctx);
        case AAA_PAGE_SWITCH_NORMAL:
            *done = true;
            return AAA_ERR_SWITCH_NORMAL;
        default:
            *done = true;
            return VPN_ERR_LOGIN;
    }
}

}  // namespace

extern "C" {

int get_url_category(const char* location) {
    if (location == nullptr)
        return AAA_PAGE_NONE;
    // A substring match, so the location may have text around the path:
    // "/prx/000/http/localhost/sms?x=1" gives AAA_PAGE_SMS.
    for (const page_kind_row& row : kPageKinds)
        if (strstr(location, row.path) != nullptr)
            return static_cast<int>(row.kind);
    return AAA_PAGE_NONE;
}

int convert_aaa_error(int msg_id) {
    for (const message_row& row : kMessageCodes)
        if (row.msg_id == msg_id)
            return row.code;
    return VPN_ERR_LOGIN;
}

// error_text may be null; otherwise it needs room for the whole str_errormsg_login field, whose
// size is the limit of the copy. Gives -1 when memory runs out or the page cannot be parsed.
int get_aaa_err_msg_id(const char* reply, char* error_text) {
    std::unique_ptr<aaa_info> page(new (std::nothrow) aaa_info);
    if (!page)
        return -1;
    memset(page.get(), 0, sizeof *page);
    if (get_aaa_method_info(reply, page.get()) != 0)
        return -1;
    if (error_text != nullptr)
        copy_cut(error_text, sizeof page->str_errormsg_login, page->str_errormsg_login);
    return page->msg_id;
}

int login_xq(vpn_session* sess, aaa_info* info, uint32_t first_kind, uint32_t* aaa_method_num) {
    if (sess == nullptr)
        return VPN_ERR_PARAMETER;
    login_ctx ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.process_url = first_kind;
    ctx.aaa_info = info;
    VPN_LOG_INFO_("Login to XQ VPN server.");
    g_print_login_loop_log = 0;

    int result = VPN_OK;
    for (bool done = false; !done;) {
        VPN_LOG_INFO_("login_xq: process_url -> %u", ctx.process_url);
        result = run_kind(sess, &ctx, aaa_method_num, &done);
        if (result != VPN_OK)
            break;
    }

    drop_response(&ctx);
    mauth_free(0);
    // Cleared before the test for a null info, so a token from an earlier login does not outlive
    // this call on either path.
    memset(g_acs_token, 0, sizeof g_acs_token);
    // The password change: its result as it is; nothing of a login to publish.
    if (info == nullptr)
        return result;

    if (info->access_token[0] != '\0')
        copy_field(g_acs_token, info->access_token);
    VPN_LOG_INFO_("login_xq finished, ret:%d", result);
    save_netauth_token(info->access_token);

    // No method left: tell the application once more, with message 850.
    bool no_method_left = aaa_method_num != nullptr && *aaa_method_num == 0;
    if (result == AAA_ERR_NO_METHOD_LEFT || no_method_left) {
        info->msg_id = AAA_MSG_NO_METHOD_LEFT;
        std::unique_ptr<auth_input> answer(new (std::nothrow) auth_input);
        if (answer) {
            memset(answer.get(), 0, sizeof *answer);
            int answer_len = sizeof *answer;
            // The answer goes into a zeroed record that is dropped afterwards. Without memory for
            // that record the event is skipped and the returned code stays the same.
            aaa::raise_event(sess, VPN_CB_LOGIN, 0, info, sizeof *info, answer.get(), &answer_len);
        }
        return AAA_ERR_NO_METHOD_LEFT;
    }
    return result;
}

}  // extern "C"
