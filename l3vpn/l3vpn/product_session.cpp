// The product's whole session start: a login that waits for the first
// connect result and hands back the session cookie, and the event callback
// the product installs for it, with the zero-trust rule check of event 46.
#include <openssl/crypto.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <new>
#include <string>

#include "osal.h"
#include "platform/paths.h"
#include "vpn_aaa.h"
#include "vpn_c_boundary.h"
#include "vpn_errors.h"
#include "vpn_log.h"
#include "vpn_mask.h"
#include "vpn_product.h"
#include "vpn_session_engine.h"
#include "vpn_text_copy.h"
#include "vpn_util.h"

extern "C" {
vpn_event_cb g_sdk_cb;
char g_session[9216];
char g_return_value[4096];
char g_chRule[65536];
}

namespace {

constexpr uint32_t kSessionFlags = 0x54C4;  // 0x4 0x40 0x80 0x400 0x1000 0x4000
constexpr uint32_t kReconnectTimeS = 3600;
constexpr int kCsresultRoom = 16384;
constexpr mode_t kRuleFileMode = 0644;

// The wait of tervox_get_session. Made once and never destroyed: the session
// thread may still signal after the waiting call has returned.
struct session_wait {
    mtx_t lock;
    cnd_t cond;
    session_wait() {
        mtx_init(&lock, MTX_RECURSIVE);
        cnd_init(&cond);
    }
    // Under lock.
    bool waiting = false;  // a call waits between init_mtx and wait_and_destroy_mtx
    bool done = false;     // event 2 or 3 came, or the session thread ended
    int failure = 0;       // the error of event 2
    bool connected = false;
};

session_wait& wait_state() {
    static session_wait* state = new session_wait;
    return *state;
}

// Events 2 and 3 end the wait only while a call waits; later ones only forward.
void report_result(bool connected, int error) {
    session_wait& w = wait_state();
    mtx_guard hold(&w.lock);
    if (!w.waiting || w.done) return;
    w.done = true;
    w.connected = connected;
    w.failure = error;
    cnd_signal(&w.cond);
}

void forward(int code, int error, void* in, int in_len, void* out, int* out_len) {
    vpn_event_cb cb = __atomic_load_n(&g_sdk_cb, __ATOMIC_ACQUIRE);
    if (cb != nullptr) cb(code, error, in, in_len, out, out_len);
}

void take_connect_values() {
    session_wait& w = wait_state();
    mtx_guard hold(&w.lock);
    memset(g_session, 0, sizeof g_session);
    dovev_vpn_get_cookies(g_session, sizeof g_session - 1);
    memset(g_return_value, 0, sizeof g_return_value);
    // One byte kept for the terminator, whatever the getter writes.
    dovev_vpn_get_return_value(g_return_value, sizeof g_return_value - 1);
    VPN_LOG_INFO_("vpn callback: return value: %s\n", mask_secret(g_return_value).text);
}

// Event 46: the rule of the login page goes to "csrule" for the posture run,
// and the last posture result goes back as the check result.
void zero_trust_rule_check() {
    VPN_LOG_INFO_("vpn callback: zero trust rule check.\n");
    memset(g_chRule, 0, sizeof g_chRule);
    dovev_vpn_get_value(QV_GET_ZT_RULE, g_chRule, sizeof g_chRule - 1);
    VPN_LOG_INFO_("vpn callback: zero trust rule: %s\n", g_chRule);
    save_zerotrust_rule(g_chRule);
    zero_trust_check(1);
    std::unique_ptr<char[]> result(new (std::nothrow) char[kCsresultRoom]());
    if (!result) return;
    get_csresult(result.get(), kCsresultRoom);
    result[kCsresultRoom - 1] = '\0';
    dovev_vpn_set_value(3, result.get());
}

void copy_out(char* dst, int len, const char* src) {
    if (dst == nullptr || len <= 0) return;
    copy_cut(dst, static_cast<size_t>(len), src);
}

// Between dovev_vpn_start2 and the first result: event 2 or 3, or the end of
// a session thread that raised neither (a login that ends silently).
void wait_for_result() {
    session_wait& w = wait_state();
    for (;;) {
        {
            mtx_guard hold(&w.lock);
            if (w.done) return;
            struct timespec until;
            get_timespec(&until);
            timespec_add(&until,
                         static_cast<unsigned>(product_timing_settings().session_wait_poll_ms));
            cnd_timedwait(&w.cond, &w.lock, &until);
            if (w.done) return;
        }
        // Not under the wait's lock: the engine's lock is taken here, and the
        // session thread may hold it when it reports.
        if (vpn_session_active() == 0) {
            mtx_guard hold(&w.lock);
            w.done = true;
            return;
        }
    }
}

vpn_start_param session_record(const get_session_para& p) {
    vpn_start_param s;
    memset(&s, 0, sizeof s);
    copy_field(s.host, field_text(p.host));
    s.port = p.port;
    copy_field(s.alias, field_text(p.text2));
    copy_field(s.method, field_text(p.method));
    copy_field(s.user, field_text(p.username));
    copy_field(s.password, field_text(p.password));
    copy_field(s.password2, field_text(p.password1));
    copy_field(s.password3, field_text(p.password2));
    copy_field(s.customer1, field_text(p.customer1));
    s.ssl_protocol = p.ssl_protocol;
    s.flags = kSessionFlags;
    s.callback = l3vpn_sdk_callback;
    s.reconn_count = 0;
    s.reconn_time = kReconnectTimeS;
    return s;
}

}  // namespace

product_timing& product_timing_settings() {
    static product_timing timing;
    return timing;
}

extern "C" {

int init_mtx(void) {
    VPN_LOG_INFO_("init_mtx: begin\n");
    session_wait& w = wait_state();
    int rc = VPN_OK;
    {
        mtx_guard hold(&w.lock);
        if (w.waiting) {
            rc = VPN_ERR_RUNNING;
        } else {
            w.waiting = true;
            w.done = false;
            w.connected = false;
            w.failure = 0;
            memset(g_session, 0, sizeof g_session);
            memset(g_return_value, 0, sizeof g_return_value);
        }
    }
    VPN_LOG_INFO_("init_mtx: end\n");
    return rc;
}

void wait_and_destroy_mtx(void) {
    VPN_LOG_INFO_("wait_and_destroy_mtx: begin\n");
    session_wait& w = wait_state();
    {
        mtx_guard hold(&w.lock);
        w.waiting = false;
    }
    VPN_LOG_INFO_("wait_and_destroy_mtx: end\n");
}

int save_zerotrust_rule(const char* text) {
    return c_boundary(__func__, -1, [&] {
        std::string path = tervox_state_file("csrule");
        return replace_file_whole(path.c_str(), text != nullptr ? text : "", kRuleFileMode);
    });
}

int l3vpn_sdk_callback(int code, int error, void* in, int in_len, void* out, int* out_len) {
    return c_boundary(__func__, 0, [&] {
        switch (code) {
            case VPN_CB_CONNECTING:
                VPN_LOG_INFO_("vpn callback: connecting\n");
                break;
            case VPN_CB_CONN_FAILED:
                VPN_LOG_INFO_("vpn callback: connect failed:%d\n", error);
                // A failure without a code is still a failure.
                report_result(false, error != 0 ? error : VPN_ERR_GENERIC);
                forward(code, error, in, in_len, out, out_len);
                break;
            case VPN_CB_CONNECTED:
                fputs("\nvpn callback: connected\n\n", stdout);
                fflush(stdout);
                take_connect_values();
                report_result(true, 0);
                forward(code, error, in, in_len, out, out_len);
                break;
            case VPN_CB_DISCONNECTING:
                VPN_LOG_INFO_("vpn callback: disconnecting\n");
                break;
            case VPN_CB_DISCONNECTED:
                VPN_LOG_INFO_("vpn callback: disconnected, error %d\n", error);
                break;
            case VPN_CB_CONFIG_REQUEST:
                VPN_LOG_INFO_("vpn callback: config request\n");
                break;
            case VPN_CB_RECONNECTING:
                VPN_LOG_INFO_("vpn callback: reconnecting\n");
                break;
            case VPN_CB_LOGIN:
                VPN_LOG_INFO_("vpn callback: VPN_CB_LOGIN\n");
                forward(code, error, in, in_len, out, out_len);
                break;
            case VPN_CB_CHALLENGE:
                VPN_LOG_INFO_("vpn callback: VPN_CB_CHALLENGE\n");
                forward(code, error, in, in_len, out, out_len);
                break;
            case VPN_CB_SMS:
                VPN_LOG_INFO_("vpn callback: VPN_CB_SMS\n");
                forward(code, error, in, in_len, out, out_len);
                break;
            case VPN_CB_USER_APPS:
                if (in_len <= 0 || in == nullptr)
                    VPN_LOG_INFO_("vpn callback vpn resources: null\n");
                else
                    VPN_LOG_INFO_("vpn callback vpn resources:\n[%.*s]\n", in_len,
                                  static_cast<const char*>(in));
                break;
            case VPN_CB_ZERO_TRUST_RULE:
                zero_trust_rule_check();
                break;
            case VPN_CB_THREAD_ENDED:
                VPN_LOG_INFO_("vpn callback: cmd %d, error %d\n", code, error);
                // A session that ends before any result ends the wait too: the
                // session thread ends silently after a login left no method.
                report_result(false, AAA_ERR_NO_METHOD_LEFT);
                break;
            default:
                VPN_LOG_INFO_("vpn callback: cmd %d, error %d\n", code, error);
                break;
        }
        return 0;
    });
}

int tervox_get_session(char* session, int session_len, char* return_value, int return_len,
                       get_session_para p) {
    return c_boundary(__func__, VPN_ERR_NOMEM, [&] {
        if (init_mtx() != VPN_OK) {
            VPN_LOG_WARNING_("tervox_get_session: another call waits for its session.\n");
            return static_cast<int>(VPN_ERR_RUNNING);
        }
        VPN_LOG_INFO_("tervox_get_session: host:%s, port:%u, method:%s, username:%s, "
                      "customer1:%s, ssl protocol:%u.\n",
                      std::string(field_text(p.host)).c_str(), p.port,
                      std::string(field_text(p.method)).c_str(),
                      std::string(field_text(p.username)).c_str(),
                      std::string(field_text(p.customer1)).c_str(), p.ssl_protocol);
        std::unique_ptr<vpn_start_param> record(new (std::nothrow) vpn_start_param);
        int rc = VPN_ERR_NOMEM;
        if (record) {
            *record = session_record(p);
            __atomic_store_n(&g_sdk_cb, p.callback, __ATOMIC_RELEASE);
            rc = dovev_vpn_start2(*record);
            OPENSSL_cleanse(record.get(), sizeof *record);
        }
        OPENSSL_cleanse(&p, sizeof p);
        if (rc == VPN_OK) {
            wait_for_result();
            session_wait& w = wait_state();
            mtx_guard hold(&w.lock);
            if (!w.connected) rc = w.failure != 0 ? w.failure : AAA_ERR_NO_METHOD_LEFT;
        }
        wait_and_destroy_mtx();
        {
            session_wait& w = wait_state();
            mtx_guard hold(&w.lock);
            copy_out(session, session_len, g_session);
            copy_out(return_value, return_len, g_return_value);
        }
        VPN_LOG_INFO_("tervox_get_session: cookie len:%d, return value:%s, ret:%d.\n",
                      static_cast<int>(strlen(g_session)), mask_secret(g_return_value).text, rc);
        return rc;
    });
}

}  // extern "C"
