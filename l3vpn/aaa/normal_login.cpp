// One pass of the login page: send the login request, read the answer. A QR
// code or an outside approval polls: the same request once a second, with
// progress events, until the gateway redirects, the user stops or switches,
// or the time is up.
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>

#include "aaa_internal.h"
#include "vpn_aaa_js.h"
#include "vpn_conn.h"
#include "vpn_errors.h"
#include "vpn_http.h"
#include "vpn_log.h"

namespace {

// Runs one login pass: it asks the application for its answer, chooses a method, sends the request
// and sorts the reply. Polling means calling do_normal_login again with the same login_ctx, which
// carries the poll count, the clock and the callback flag between passes, while process_url,
// redirect and response tell the caller what came back. A reply without a Location goes through
// read_failure_page, which also refreshes the caller's aaa_info. A waiting pass sleeps at its end,
// so a stop or switch left in sess->login_stop takes effect when the next pass starts.
constexpr uint32_t kMaxPolls = 120;
// Any value from kMaxPolls up would do: it only has to make the loopnum < kMaxPolls test fail.
constexpr uint32_t kPollsUsedUp = 9999;
// The pauses of 120 polls add up to about two minutes, so this ten-minute limit matters only when
// the requests are slow, at about 5 s or more per pass.
constexpr uint32_t kPollingTimeMs = 600000;
constexpr unsigned kPollIntervalMs = 1000;
constexpr size_t kFailurePageCut = 16384;
constexpr int kMauthAnswer = 65536;
constexpr int kLocationBuffer = 64;
constexpr int kPrintedFailures = 2;  // later failures log only the reply's length
constexpr int kAcsErrmsgChars = 511;

constexpr uint32_t kTypeHttp = 10;
constexpr uint32_t kTypeQrCode = 13;
constexpr uint32_t kTypeOutsideApproval = 15;

enum login_stop_request : uint8_t { kStopNone = 0, kStopPolling = 1, kSwitchToNormal = 2 };

// Types 13 and 15 poll whatever their display text says. Type 10 polls only when that text has one
// of the three spellings; strstr minds case, so "QRCODE" does not match. Null gives false, which
// do_normal_login relies on when rank_on lets it go on without a method.
bool is_polling_method(const aaa_method* m) {
    if (m == nullptr)
        return false;
    if (m->authtype == kTypeQrCode || m->authtype == kTypeOutsideApproval)
        return true;
    return m->authtype == kTypeHttp && (strstr(m->method_disp, "qrcode") != nullptr ||
                                        strstr(m->method_disp, "QRcode") != nullptr ||
                                        strstr(m->method_disp, "Qrcode") != nullptr);
}

// The gateway still waits for the phone or the approver.
bool still_waiting(const char* reply, bool has_location) {
    // Even a reply with a Location counts as waiting when its login error text starts with RS.
    return !has_location || strstr(reply, "_QZ_str_errormsg_login = \"RS") != nullptr;
}

// While mauth_username is set, mauth_download is tried first; if it fails, or its buffer cannot be
// allocated, the same request goes out through aaa::exchange in the same call.
int send_login_request(vpn_session* sess, const char* request, aaa::page_ptr* reply) {
    if (sess->mauth_username[0] != '\0') {
        aaa::page_ptr answer(static_cast<char*>(calloc(kMauthAnswer, 1)));
        if (answer && mauth_download(sess->host, sess->port, request, "sm2", sess->mauth_pin,
                                     answer.get(), kMauthAnswer) == 0) {
            // Keeps the later strlen and strstr calls inside the buffer even if the download
            // filled all 65536 bytes.
            answer.get()[kMauthAnswer - 1] = '\0';
            *reply = std::move(answer);
            return VPN_OK;
        }
        // With the name cleared, later passes go straight to aaa::exchange until something sets it
        // again.
        mauth_free(0);
        memset(sess->mauth_username, 0, sizeof sess->mauth_username);
    }
    return aaa::exchange(sess, request, reply);
}

// A reply without a Location: a failure page, or the page that asks again.
// Returns the step's result; `answered` is set when the pass ends here.
int read_failure_page(vpn_session* sess, aaa_info* caller, char* reply, bool polling,
                      uint32_t* aaa_method_num, bool* answered) {
    // Stands when the page cannot be parsed or aaa_info cannot be allocated; otherwise the page's
    // msg_id decides the result.
    int result = VPN_ERR_LOGIN;
    std::unique_ptr<aaa_info> page(new (std::nothrow) aaa_info);
    if (page && get_aaa_method_info(reply, page.get()) == 0) {
        result = convert_aaa_error(page->msg_id);
        if (caller != nullptr)
            caller->msg_id = page->msg_id;
    } else {
        VPN_LOG_WARNING_("do normal login failed, wrong password.");
    }
    if (caller != nullptr && page) {
        // The page's login error text, or its general one when only that is set.
        bool general = page->str_errormsg_login[0] == '\0' && page->str_errormsg[0] != '\0';
        copy_field(caller->str_errormsg_login,
                   general ? page->str_errormsg : page->str_errormsg_login);
    }
    // The cut changes the caller's own buffer. get_aaa_method_info has already seen the whole
    // page, but update_aaa_method below and the later searches in do_normal_login see at most
    // 16384 characters.
    if (strlen(reply) > kFailurePageCut)
        reply[kFailurePageCut] = '\0';
    ++g_print_login_loop_log;
    if (g_print_login_loop_log <= kPrintedFailures)
        VPN_LOG_INFO_("do normal login, reply: %s", mask_http_message(reply).c_str());
    else
        VPN_LOG_INFO_("do normal login, reply of %zu bytes", strlen(reply));
    int count = caller != nullptr ? update_aaa_method(reply, caller) : 0;
    // A polling pass leaves *aaa_method_num untouched; a null caller gives a count of 0.
    if (!polling && aaa_method_num != nullptr)
        *aaa_method_num = static_cast<uint32_t>(count);
    // These two message ids end the login for good, so STEP3 is raised at once instead of polling
    // on. A caller that polls, or that passed no place for the method count, learns it from this
    // event.
    if ((polling || aaa_method_num == nullptr) && caller != nullptr &&
        (caller->msg_id == AAA_MSG_NO_METHOD_LEFT || caller->msg_id == AAA_MSG_QR_FAILED)) {
        aaa::raise_event(sess, VPN_CB_QR_STEP3, caller->msg_id, caller->str_errormsg_login, 0,
                         nullptr, nullptr);
        *answered = true;
    }
    return result;
}

}  // namespace

extern "C" int do_normal_login(vpn_session* sess, login_ctx* ctx, uint32_t* aaa_method_num) {
    if (sess == nullptr || ctx == nullptr)
        return VPN_ERR_PARAMETER;
    aaa_info* caller = ctx->aaa_info;
    ctx->process_url = AAA_PAGE_NONE;
    login_timing& timing = login_timing_settings();
    // The clock starts on the pass with loopnum 1, not on the first one, so the interval is 0 for
    // loopnum 0 and 1 and grows only from loopnum 2.
    if (ctx->loopnum == 0) {
        ctx->start_ms = ctx->now_ms = 0;
    } else if (ctx->loopnum == 1) {
        ctx->start_ms = ctx->now_ms = timing.now_ms();
    } else {
        ctx->now_ms = timing.now_ms();
    }
    // The clock is 32 bits wide: the interval is taken modulo 2^32, so a
    // wrap between two passes does not end the polls.
    uint32_t interval_ms =
        static_cast<uint32_t>(ctx->now_ms) - static_cast<uint32_t>(ctx->start_ms);

    // Written by the application's thread (dovev_vpn_stop_qrcode_login).
    uint8_t stop_request = __atomic_load_n(&sess->login_stop, __ATOMIC_ACQUIRE);
    // Checked before anything is sent. process_url stays AAA_PAGE_NONE, and the stop request is
    // left set; dovev_vpn_get_qrcode resets it when a new code is fetched.
    if (stop_request == kStopPolling || vpn_session_stopping(sess)) {
        VPN_LOG_WARNING_("do_normal_login: but qr_stop_flag is 1, exit");
        aaa::raise_event(sess, VPN_CB_QR_STEP3, 0, nullptr, 0, nullptr, nullptr);
        if (aaa_method_num != nullptr)
            *aaa_method_num = 0;
        return AAA_ERR_QR_STOPPED;
    }
    if (stop_request == kSwitchToNormal) {
        VPN_LOG_WARNING_("do_normal_login: user switch qrcode to normal");
        // Taken back here, or the next pass would switch again instead of logging in.
        __atomic_store_n(&sess->login_stop, kStopNone, __ATOMIC_RELEASE);
        ctx->process_url = AAA_PAGE_SWITCH_NORMAL;
        return VPN_OK;
    }
    // The time limit does not end the pass here: one last request still goes out, and only if its
    // reply is still waiting does the login time out.
    if (interval_ms >= kPollingTimeMs)
        ctx->loopnum = kPollsUsedUp;

    // A polling pass sets do_callback to 0 further down, so the next one skips the question and
    // reuses the input already in the session. The else branch sets it back to 1, so the
    // application is asked again once the method no longer polls.
    if (ctx->do_callback == 1) {
        std::unique_ptr<auth_input> answer(new (std::nothrow) auth_input);
        if (!answer)
            return VPN_ERR_NOMEM;
        memset(answer.get(), 0, sizeof *answer);
        int answer_len = sizeof *answer;
        int rc = aaa::raise_event(sess, VPN_CB_LOGIN, 0, caller,
                                  caller != nullptr ? static_cast<int>(sizeof *caller) : 0,
                                  answer.get(), &answer_len);
        if (rc != 0 || answer_len == 0) {
            VPN_LOG_WARNING_("login callback isn't prcessed by upper layer.");
            return VPN_ERR_CALLBACK;
        }
        copy_auth_input(sess, answer.get());
        // The input now lives in the session; this wipes the temporary copy before its memory is
        // freed.
        aaa::cleanse(answer.get(), sizeof *answer);
    } else {
        ctx->do_callback = 1;
    }

    aaa_method* method = choose_method(sess->method, caller);
    // With rank_on set, a null method is allowed and goes on to build_login_req.
    if (method == nullptr && (caller == nullptr || !caller->rank_on)) {
        VPN_LOG_WARNING_("do normal login: choose methods failed");
        return VPN_ERR_TOO_MANY_METHODS;
    }
    bool polling = is_polling_method(method);
    if (polling)
        ctx->do_callback = 0;

    ctx->chosen_method = method;
    char* request = nullptr;
    int rc = build_login_req(sess, method, 0, &request);
    if (rc != VPN_OK)
        return rc;
    aaa::page_ptr reply;
    rc = send_login_request(sess, request, &reply);
    // Freed before rc is looked at, so the error return below does not leak it.
    aaa::free_request(request);
    if (rc != VPN_OK) {
        VPN_LOG_WARNING_("do normal login, failed to download page, error %d", rc);
        return rc;
    }
    if (g_printlogtraffic)
        VPN_LOG_INFO_("do normal login, response: %s", mask_http_message(reply.get()).c_str());

    ctx->redirect = is_http_redirect(reply.get()) ? 1 : 0;
    char location[kLocationBuffer] = {0};
    int location_size = sizeof location;
    bool has_location = get_page_location(reply.get(), location, &location_size) == 0;

    int result = VPN_OK;
    if (!has_location) {
        bool answered = false;
        // For a waiting poll this result is dropped: the page that asks again is no failure, and
        // the pass returns VPN_OK below.
        result = read_failure_page(sess, caller, reply.get(), polling, aaa_method_num, &answered);
        if (answered) {
            ctx->response = reply.release();
            return result;
        }
    }

    if (sess->acs_login == 1) {
        memset(sess->acs_errmsg, 0, sizeof sess->acs_errmsg);
        int len = kAcsErrmsgChars;
        get_err_msg_from_resp(reply.get(),
                              "var _QZ_str_errormsg =", static_cast<int>(strlen(reply.get())),
                              sess->acs_errmsg, &len);
    }

    bool waiting = polling && still_waiting(reply.get(), has_location);
    // Passes with loopnum 0 to 119 may wait again. The count is raised before the event, so the
    // application sees 119 after the first poll and 0 after the last; the pass with loopnum 120
    // falls through to the timeout.
    if (waiting && ctx->loopnum < kMaxPolls) {
        ctx->process_url = AAA_PAGE_LOGIN;
        ++ctx->loopnum;
        ctx->response = reply.release();
        aaa::raise_event(sess, VPN_CB_QR_STEP1, static_cast<int>(kMaxPolls - ctx->loopnum), nullptr,
                         0, nullptr, nullptr);
        timing.sleep_ms(kPollIntervalMs);
        return VPN_OK;
    }
    // Still waiting here means the polls or the time are used up. The page is handed over all the
    // same, with the timeout as the result.
    if (waiting) {
        aaa::raise_event(sess, VPN_CB_QR_STEP3, 0, nullptr, 0, nullptr, nullptr);
        result = AAA_ERR_QR_TIMEOUT;
    }

    ctx->process_url = static_cast<uint32_t>(get_url_category(location));
    if (ctx->process_url == AAA_PAGE_WELCOME && polling)
        aaa::raise_event(sess, VPN_CB_QR_STEP2, 0, nullptr, 0, nullptr, nullptr);
    // The page now belongs to ctx; the early error returns above leave ctx->response as it was.
    ctx->response = reply.release();
    return result;
}
