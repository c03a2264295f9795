// The application's side of the QR-code login and the authentication-server
// requests: the QR-code image, stopping or switching a polling login, and
// one request to the authentication server behind the gateway.
#include <string.h>

#include <memory>
#include <string>

#include "aaa_internal.h"
#include "dovev_vpn.h"
#include "vpn_c_boundary.h"
#include "vpn_cert.h"
#include "vpn_conn.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_log.h"
#include "vpn_util.h"

namespace {

// Serves the application's calls around a QR-code login. dovev_vpn_get_qrcode fetches the code
// over the live session and clears any old stop request; dovev_vpn_stop_qrcode_login leaves a
// request in login_stop, which do_normal_login reads at the start of its next pass. auth_message
// builds a body by message type, sends it over the session's connection or a private one, and
// copies the reply's body out. On the way it keeps the QR uuid and the one-time-code cookie in
// globals.
constexpr int kConnectAttempts = 10;
// Ten attempts have nine pauses between them, so a failing connect takes at least nine seconds.
constexpr unsigned kConnectPauseMs = 1000;
constexpr unsigned kRandomBuffer = 37;  // 36 characters and the terminator

// The application passes these numbers as a plain int. They are not the method types of
// normal_login.cpp, where kTypeQrCode is 13.
enum auth_message_type {
    kTypeQrId = 1,
    kTypeLoginName = 2,
    kTypeQrCode = 3,
    kTypeSmsCode = 4,
    kTypeLoginType = 5,
    kTypeTypeOne = 6,
    kTypeOtpCode = 7,
};

// A value inside a JSON string of the body: quotes, backslashes and control
// characters escaped.
aaa::secret_string json_text(const char* text) {
    aaa::secret_string out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        switch (*p) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (*p < 0x20)
                    out += aaa::secret_printf("\\u%04x", *p);
                else
                    out.push_back(static_cast<char>(*p));
        }
    }
    return out;
}

bool business_qr_path(const char* url) {
    return strstr(url, "MAuthServer") != nullptr && strstr(url, "qrcode") != nullptr &&
           strstr(url, "business=") != nullptr;
}

// Building a body also has side effects: type 3 clears the stored QR uuid and may rewrite the
// caller's random, and type 4 clears the stored cookie. An unlisted type gives an empty body.
aaa::secret_string message_body(int type, const char* username, const char* url, char* random,
                                const char* ext1, const char* ext2) {
    switch (type) {
        case kTypeQrId:
            return "{\"uuid\":\"" + json_text(random) + "\"}";
        case kTypeLoginName:
            // The caller's text is a JSON fragment by design.
            return "{\"loginName\":\"" + json_text(username) + "\", " + aaa::secret_string(ext1) +
                   "}";
        case kTypeQrCode:
            memset(g_qz_qr_uuid, 0, sizeof g_qz_qr_uuid);
            // A business path gets a fresh random, sent bare as the whole body. It is written into
            // the caller's buffer, so the caller afterwards holds the value that was sent.
            if (business_qr_path(url)) {
                get_random_str(random, kRandomBuffer);
                return random;
            }
            return aaa::secret_string("uuid=") + random;
        case kTypeSmsCode:
            // Cleared before the request, so that after a failure no cookie of an earlier code is
            // left; auth_message stores the new one.
            memset(g_otp_code_cookie, 0, sizeof g_otp_code_cookie);
            return "{\"mobile\":\"" + json_text(ext2) + "\", \"uuid\":\"" + json_text(random) +
                   "\", \"vscode\":\"" + json_text(ext1) + "\"}";
        case kTypeLoginType:
            return "{\"loginType\":\"" + json_text(ext1) + "\"}";
        case kTypeTypeOne:
            return "{\"type\":1}";
        case kTypeOtpCode:
            return "{\"mobile\":\"" + json_text(ext2) + "\", \"uuid\":\"" + json_text(random) +
                   "\", \"otpcode\":\"" + json_text(ext1) + "\"}";
        default:
            return "";
    }
}

// Fills random only when the caller left it empty: first from the session's client id, cut to 36
// characters, then from a new uuid, and last from a random string if the uuid fails or comes out
// empty. The buffer must hold kRandomBuffer bytes.
void fill_random(char* random) {
    if (random[0] != '\0')
        return;
    const vpn_session* sess = &g_l3vpn_data.sess;
    if (sess->clientid[0] != '\0') {
        copy_cut(random, kRandomBuffer, field_text(sess->clientid));
        return;
    }
    if (generate_uuid(random, kRandomBuffer) != 0 || random[0] == '\0')
        get_random_str(random, kRandomBuffer);
}

// A connection of its own, on a copy of the logged-in session.
// Its certificates are references of its own: release them with the copy.
bool connect_private(vpn_session* copy) {
    session_take_copy(copy, SESSION_COPY_CERTS);
    copy->flags |= VPN_FLAG_NO_FFFFF;
    login_timing& timing = login_timing_settings();
    for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
        if (ssl_connect_try_all_methods(copy) == VPN_OK)
            return true;
        // Drops what the failed attempt left, so the next one starts without a connection. The
        // certificates are kept for the retries and released only after the last failure, so on
        // false the caller has nothing to release.
        vpn_conn_release(copy);
        copy->sock = -1;
        if (attempt < kConnectAttempts)
            timing.sleep_ms(kConnectPauseMs);
    }
    vpn_session_certs_release(copy);
    return false;
}

// Returns the length of the reply's body, or 0 on failure. random is both input and output: it
// must be a terminated string in a writable buffer of at least 37 bytes.
int auth_message(const char* username, int type, const char* url, const char* token, char* random,
                 char* out, int out_len, const char* ext1, const char* ext2, const char* ext3,
                 int new_socket) {
    if (username == nullptr || url == nullptr || token == nullptr || random == nullptr ||
        out == nullptr || ext1 == nullptr || ext2 == nullptr || ext3 == nullptr) {
        VPN_LOG_WARNING_("the parameter is invalid, do nothing");
        return 0;
    }
    VPN_LOG_INFO_(
        "dovev_vpn_get_auth_message: type %d, username len %d, url [%s], token len %d, "
        "ext3 [%s], new socket %d",
        type, static_cast<int>(strlen(username)), url, static_cast<int>(strlen(token)), ext3,
        new_socket);
    fill_random(random);
    aaa::secret_string body = message_body(type, username, url, random, ext1, ext2);

    aaa::session_copy copy = aaa::new_session_copy();
    if (!copy)
        return 0;
    bool own = new_socket == 1;
    if (own) {
        if (!connect_private(copy.get())) {
            VPN_LOG_WARNING_("connect to VPN server failed, real_len:%d", 0);
            return 0;
        }
    } else {
        // A plain byte copy: its socket, TLS and certificate pointers are still the session's, so
        // it must not be released. That is why done releases only when own is set.
        memcpy(copy.get(), &g_l3vpn_data.sess, sizeof *copy);
    }
    char* page = nullptr;
    uint32_t page_len = 0;
    int body_len = get_auth_msg(type, copy.get(), copy->host, copy->port, url, token, body.c_str(),
                                &page, &page_len);
    aaa::page_ptr reply(page);
    // Every return after the request has to go through this, or a private connection and its
    // certificates would leak.
    auto done = [&](int result) {
        if (own) {
            vpn_conn_release(copy.get());
            vpn_session_certs_release(copy.get());
        }
        return result;
    };
    if (!reply || body_len < 1) {
        VPN_LOG_ERROR_("dovev_vpn_get_auth_message:  response is null or ret is not success: %s",
                       url);
        return done(0);
    }
    // The cookie and the QR uuid are taken from the whole reply, headers included, and before the
    // status check, so they may change even when the call then returns 0.
    if (strstr(reply.get(), "I00000") != nullptr) {
        memset(g_otp_code_cookie, 0, sizeof g_otp_code_cookie);
        get_session_cookie(reply.get(), g_otp_code_cookie, sizeof g_otp_code_cookie);
    }
    if (type == kTypeQrCode)
        get_qz_qruuid(reply.get(), g_qz_qr_uuid, sizeof g_qz_qr_uuid);
    const char* reply_body = aaa::reply_body(reply.get());
    if (!is_http_200(reply.get()) || reply_body == nullptr) {
        VPN_LOG_WARNING_("dovev_vpn_get_auth_message: unexpected reply of %u bytes", page_len);
        return done(0);
    }
    if (out_len > 0) {
        size_t have = page_len - static_cast<size_t>(reply_body - reply.get());
        // One byte is kept for the terminator: a body of 200 with out_len 64 copies 63 bytes, and
        // a body of 64 also copies 63. The copy is then limited to the bytes that really follow
        // the headers.
        size_t n = static_cast<size_t>(body_len) < static_cast<size_t>(out_len)
                       ? static_cast<size_t>(body_len)
                       : static_cast<size_t>(out_len) - 1;
        if (n > have)
            n = have;
        memcpy(out, reply_body, n);
        out[n] = '\0';
    }
    // The full body length, not the number copied: a result of out_len or more tells the caller
    // that the text was cut.
    return done(body_len);
}

}  // namespace

extern "C" int dovev_vpn_get_qrcode(const char* url, const char* random, char* out, int out_len) {
    return c_boundary("dovev_vpn_get_qrcode", 0, [&] {
        if (url == nullptr || random == nullptr || out == nullptr) {
            VPN_LOG_WARNING_("dovev_vpn_get_qrcode: parameter is null");
            return 0;
        }
        vpn_session* sess = &g_l3vpn_data.sess;
        // A stop left from an earlier login would otherwise end the new one on its first pass.
        __atomic_store_n(&sess->login_stop, 0, __ATOMIC_RELEASE);
        char* page = nullptr;
        uint32_t len = 0;
        int rc = get_qrcode(sess, sess->host, sess->port, url, &page, &len);
        aaa::page_ptr reply(page);
        if (rc != VPN_OK || !reply) {
            VPN_LOG_ERROR_("dovev_vpn_get_qrcode:  response is null or ret is not success");
            return 0;
        }
        if (out_len > 0) {
            // A reply as long as out_len loses its last byte to the terminator: 500 bytes into a
            // buffer of 500 copies 499.
            size_t n =
                len < static_cast<uint32_t>(out_len) ? len : static_cast<size_t>(out_len) - 1;
            memcpy(out, reply.get(), n);
            out[n] = '\0';
        }
        return 1;
    });
}

extern "C" int dovev_vpn_stop_qrcode_login(const char* /*unused1*/, const char* /*unused2*/,
                                           int mode) {
    VPN_LOG_INFO_("dovev_vpn_stop_qrcode_login: mode %d", mode);
    // Mode 2 asks for the switch to normal login; any other mode, 0 included, stops the polling.
    // The values must match login_stop_request in normal_login.cpp. A request already under way is
    // not interrupted.
    __atomic_store_n(&g_l3vpn_data.sess.login_stop, static_cast<uint8_t>(mode == 2 ? 2 : 1),
                     __ATOMIC_RELEASE);
    return 1;
}

extern "C" int dovev_vpn_get_auth_message(const char* username, int type, const char* url,
                                          const char* token, char* random, char* out, int out_len,
                                          const char* ext1, const char* ext2, const char* ext3,
                                          int new_socket) {
    return c_boundary("dovev_vpn_get_auth_message", 0, [&] {
        return auth_message(username, type, url, token, random, out, out_len, ext1, ext2, ext3,
                            new_socket);
    });
}
