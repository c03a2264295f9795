// The gateway's tunnel service: a "vpntunnel" request on a connection of its
// own, then framed requests for name resolution and the single-sign-on
// credentials.
#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <memory>
#include <string>

#include "aaa_internal.h"
#include "dovev_vpn.h"
#include "tls_conn.h"
#include "tunnel_service_wire.h"
#include "vpn_c_boundary.h"
#include "vpn_conn.h"
#include "vpn_errors.h"
#include "vpn_events.h"
#include "vpn_globals.h"
#include "vpn_http.h"
#include "vpn_log.h"
#include "vpn_mask.h"
#include "vpn_spa.h"
#include "vpn_vsite.h"
#include "wire_io.h"

namespace {

// Opens a TLS connection that begins with an HTTP GET and, once the gateway answers 200, carries
// framed messages: a fixed header with a type and a big-endian length, then a payload.
// dovev_vpn_tcs_connect does this on a copy of the session and hands the link out as a handle. The
// resolve and single-sign-on calls take such a handle or open one for themselves, then send a
// request and read its answer in strict turn. Requests carry no number to match answers by, so two
// calls must not share a link at the same time.
constexpr char kServicePath[] = "/prx/000/http/localhost";
// One less than the size of the reply buffer, which leaves room for the terminating null.
constexpr uint32_t kReplyHeaderLimit = 8191;
// Sizes the request buffer in dovev_vpn_resolve_host, which is why longer names are refused before
// anything is built.
constexpr size_t kMaxNameLen = 255;
constexpr uint32_t kDynamicAclBit = 0x1000000;
// The link's stop flag is never raised: a gateway that goes silent must not
// hold a resolving caller for ever.
constexpr int kReplyWaitMs = 15000;

// Writes and exact reads on an open link.
class service_link {
  public:
    // Borrows the handle's connection, which has to outlive this object. It may be null: write
    // then returns 0, and read_exact fails for a length above 0.
    explicit service_link(vsite_handle* h) : conn_(static_cast<tls_conn*>(h->ssl)) {}

    // The bytes that went out (and were counted).
    size_t write(const uint8_t* bytes, size_t len) {
        size_t put = 0;
        // The status is dropped; put alone tells the caller how far the write came.
        if (conn_ != nullptr)
            tls_conn_write(conn_, bytes, len, &put, wait());
        stat_send_add(put);
        return put;
    }
    // Exactly `len` bytes, in as many reads as it takes.
    bool read_exact(uint8_t* buf, size_t len) {
        // The 15000 ms wait is given to each read afresh, not to the whole length. A length of 0
        // succeeds without touching the connection.
        size_t have = 0;
        while (have < len) {
            size_t got = 0;
            if (conn_ == nullptr ||
                tls_conn_read(conn_, buf + have, len - have, &got, wait()) != tls_status::ok)
                return false;
            have += got;
        }
        return true;
    }

  private:
    static tls_wait wait() {
        tls_wait w;
        w.timeout_ms = kReplyWaitMs;
        return w;
    }
    tls_conn* conn_;
};

// The link of a call: the caller's, or one of its own, closed at the end.
class link_for_call {
  public:
    explicit link_for_call(vsite_handle* given) : handle_(given) {}
    ~link_for_call() {
        if (owned_)
            dovev_vpn_tcs_close(handle_);
    }
    // A copy would close the same handle a second time.
    link_for_call(const link_for_call&) = delete;
    link_for_call& operator=(const link_for_call&) = delete;

    int open() {
        if (handle_ != nullptr)
            return VPN_OK;
        int rc = dovev_vpn_tcs_connect(&handle_);
        // Ownership starts with a successful connect, so neither a caller's handle nor a failed
        // attempt is closed by the destructor.
        owned_ = rc == VPN_OK;
        return rc;
    }
    vsite_handle* handle() const { return handle_; }

  private:
    vsite_handle* handle_;
    bool owned_ = false;
};

// Called twice with the same values: once for the wire and once for the log, where lengths stand
// in for the cookie and session text and the client id is masked. A new secret header has to be
// handled in both forms.
std::string service_request(const vpn_session* copy, const char* spa_sess, bool for_log) {
    std::string host =
        request_host_value(aaa::request_host(copy), gateway_port(copy));
    std::string cookie(field_text(copy->cookie));
    std::string clientid(field_text(copy->clientid));
    std::string cookie_line =
        for_log ? "Cookie len: " + std::to_string(cookie.size()) +
                      ";spa_sess_len:" + std::to_string(strlen(spa_sess))
                : "Cookie: " + cookie + ";QZStandalone=true;SPA-Session=" + spa_sess;
    return std::string("GET ") + kServicePath + "/vpntunnel HTTP/1.1\r\nHost: " + host + "\r\n" +
           cookie_line +
           "\r\nappid: QRTVPN\r\nclientid: " + (for_log ? mask_secret(clientid).text : clientid) +
           "\r\nAppid:Lumenfold\r\n\r\n";
}

// The request, its reply and the start messages on a connected copy: 0 or
// the failure code.
int open_service(vpn_session* copy) {
    char spa_sess[256] = {};
    dovev_get_spa_sess(spa_sess, sizeof spa_sess);
    std::string request = service_request(copy, spa_sess, false);
    VPN_LOG_INFO_("dovev_vpn_tcs_connect: %s", service_request(copy, spa_sess, true).c_str());
    OPENSSL_cleanse(spa_sess, sizeof spa_sess);

    // A handle on the stack that lends the copy's connection to service_link. Nothing closes it
    // here; the copy stays the owner.
    vsite_handle link{copy->sock, copy->ctx, copy->ssl, nullptr, nullptr};
    service_link io(&link);
    size_t put = io.write(reinterpret_cast<const uint8_t*>(request.data()), request.size());
    // The request holds the cookie and the session text, so it is wiped once written, ahead of
    // every return below.
    OPENSSL_cleanse(request.data(), request.size());
    if (put == 0)
        return VPN_ERR_SSL_WRITE;

    char reply[kReplyHeaderLimit + 1];
    uint32_t reply_len = 0;
    int rc = ssl_get_page(copy, nullptr, reply, kReplyHeaderLimit, &reply_len);
    if (rc != VPN_OK)
        return rc;
    // Clamping the index keeps the null inside the array, whose last index is 8191.
    reply[reply_len < kReplyHeaderLimit ? reply_len : kReplyHeaderLimit] = '\0';
    // The first 21 characters are compared, without regard to case. The redirect is tested before
    // the 200 check so that an ended session gets its own code and not VPN_ERR_L3VPN_GET_CONFIG.
    if (strncasecmp(reply, "HTTP/1.1 302 Redirect", 21) == 0)
        return VPN_ERR_SESSION_INVALID;
    if (strncasecmp(reply, "HTTP/1.1 200 OK", 15) != 0) {
        VPN_LOG_ERROR_("dovev_vpn_tcs_connect: response is invalid: %s",
                       mask_http_message(reply).c_str());
        return VPN_ERR_L3VPN_GET_CONFIG;
    }

    // From here on the connection carries frames. The start message is a header alone, and its
    // answer has to arrive before a handle is given out.
    uint8_t start[kTcsHeaderLen];
    tcs_build_request(TCS_MSG_START, nullptr, 0, start, sizeof start);
    if (io.write(start, sizeof start) < sizeof start)
        return VPN_ERR_SSL_WRITE;
    uint8_t answer[kTcsHeaderLen];
    tcs_msg_header h;
    if (!io.read_exact(answer, sizeof answer) ||
        !tcs_read_reply(answer, sizeof answer, TCS_MSG_START, &h)) {
        VPN_LOG_ERROR_("dovev_vpn_tcs_connect: failed to get response of start tcs");
        return VPN_ERR_SSL_READ;
    }
    return VPN_OK;
}

// One single-sign-on text: the request of `type`, its reply and payload. 0,
// 1 too long, 2, 3; `*too_small` when the caller's buffer could not hold it.
struct sso_texts {
    const char* send_failed;
    const char* reply_failed;
    const char* too_long;
    const char* data_failed;
};

// A return of VPN_OK means that the whole payload has been read, so the link stands at the next
// message. The second text of dovev_vpn_get_sso_info depends on this.
int fetch_sso_text(service_link& io, uint8_t type, const sso_texts& texts, char* out, int* out_len,
                   bool* too_small) {
    uint8_t request[kTcsHeaderLen];
    tcs_build_request(type, nullptr, 0, request, sizeof request);
    if (io.write(request, sizeof request) < sizeof request) {
        VPN_LOG_ERROR_("%s", texts.send_failed);
        return VPN_ERR_SSL_WRITE;
    }
    uint8_t answer[kTcsHeaderLen];
    tcs_msg_header h;
    if (!io.read_exact(answer, sizeof answer) || !tcs_read_reply(answer, sizeof answer, type, &h)) {
        VPN_LOG_ERROR_("%s", texts.reply_failed);
        return VPN_ERR_SSL_READ;
    }
    // The length comes from the gateway, so it is bounded before it sizes the read into payload.
    // The bound also keeps the casts to int below in range.
    if (h.length > kTcsMaxSsoText) {
        VPN_LOG_ERROR_("%s", texts.too_long);
        return VPN_ERR_GENERIC;
    }
    uint8_t payload[kTcsMaxSsoText + 1] = {};
    if (!io.read_exact(payload, h.length)) {
        VPN_LOG_ERROR_("%s", texts.data_failed);
        // A read that failed halfway may have left part of a password in the buffer.
        OPENSSL_cleanse(payload, sizeof payload);
        return VPN_ERR_SSL_READ;
    }
    // With *out_len at 8 and a text of 12 bytes, *out_len becomes 12 and nothing is copied, so
    // passing 0 asks for the size of a text. When the length suffices, a null out just skips the
    // copy.
    if (*out_len < static_cast<int>(h.length)) {
        *out_len = static_cast<int>(h.length);
        *too_small = true;
    } else if (out != nullptr) {
        memcpy(out, payload, h.length);
    }
    OPENSSL_cleanse(payload, sizeof payload);
    return VPN_OK;
}

}  // namespace

// Parses the header alone and fails on too few bytes or another type, leaving out untouched. The
// length is passed on unchecked, so a caller that reads a payload has to bound it first.
bool tcs_read_reply(const uint8_t* bytes, size_t len, uint8_t expected, tcs_msg_header* out) {
    wire_reader r(bytes, len);
    tcs_msg_header h{};
    if (!r.u8(&h.type) || !r.bytes(h.reserved1, sizeof h.reserved1) ||
        !r.bytes(h.value, sizeof h.value) || !r.bytes(h.reserved2, sizeof h.reserved2) ||
        !r.u32_be(&h.length))
        return false;
    if (h.type != expected)
        return false;
    *out = h;
    return true;
}

size_t tcs_build_request(uint8_t type, const void* payload, size_t payload_len, uint8_t* out,
                         size_t cap) {
    wire_writer w(out, cap);
    // One type byte, eleven zeros and a four-byte length make a 16-byte header. The length is
    // reserved first and filled in after the payload: a 9-byte name gives a length of 9 and 25
    // bytes in all.
    size_t at = w.u8(type).fill(0, 11).open_prefix(4);
    w.bytes(payload, payload_len).close_prefix(at, 4);
    // A result of 0 means that the message did not fit in cap.
    return w.ok() ? w.size() : 0;
}

extern "C" int dovev_vpn_tcs_connect(vsite_handle** out) {
    return c_boundary("dovev_vpn_tcs_connect", VPN_ERR_GENERIC, [&]() -> int {
        if (out == nullptr)
            return VPN_ERR_PARAMETER;
        aaa::session_copy copy = aaa::new_session_copy();
        if (!copy)
            return VPN_ERR_NOMEM;
        int rc = copy_session_data(copy.get(), nullptr);
        if (rc != VPN_OK)
            return rc;
        // Set before the connect and on the copy alone, so the global session keeps its own flags.
        copy->flags |= VPN_FLAG_NO_FFFFF;
        if (ssl_connect_try_all_methods(copy.get()) != VPN_OK) {
            VPN_LOG_WARNING_("dovev_vpn_tcs_connect: connect to VPN server failed, error: %d",
                             copy->error);
            free_sessoin_data(copy.get());
            return static_cast<int>(copy->error);
        }
        rc = open_service(copy.get());
        if (rc != VPN_OK) {
            // No handle has taken over the connection yet, so what the copy holds is released
            // here.
            free_sessoin_data(copy.get());
            return rc;
        }
        *out = aaa::handle_of_copy(copy.get());
        // On success the connection lives on in the handle, which is why the copy's resources are
        // not released here. The receiver ends it with dovev_vpn_tcs_close.
        return *out != nullptr ? VPN_OK : VPN_ERR_NOMEM;
    });
}

extern "C" int dovev_vpn_tcs_close(vsite_handle* handle) {
    return dovev_vpn_vsite_close(handle);
}

extern "C" int dovev_vpn_resolve_host(vsite_handle* handle, const char* name, uint32_t* address) {
    return c_boundary("dovev_vpn_resolve_host", VPN_ERR_GENERIC, [&]() -> int {
        if (name == nullptr || address == nullptr)
            return VPN_ERR_PARAMETER;
        size_t name_len = strlen(name);
        if (name_len > kMaxNameLen) {
            VPN_LOG_WARNING_("dovev_vpn_resolve_host: host name too long.");
            return VPN_ERR_PARAMETER;
        }
        link_for_call link(handle);
        int rc = link.open();
        if (rc != VPN_OK) {
            VPN_LOG_WARNING_("dovev_vpn_resolve_host: connect to server failed, error: %d", rc);
            return rc;
        }
        service_link io(link.handle());
        uint8_t request[kTcsHeaderLen + kMaxNameLen];
        // The name goes out without its terminating null; the length field marks its end.
        size_t request_len =
            tcs_build_request(TCS_MSG_RESOLVE, name, name_len, request, sizeof request);
        // The zero test has to come first: write would return 0 for an empty request, which is not
        // less than 0, and a request that was never built would pass as sent.
        if (request_len == 0 || io.write(request, request_len) < request_len) {
            VPN_LOG_ERROR_("dovev_vpn_resolve_host: failed to send request");
            return VPN_ERR_SSL_WRITE;
        }
        uint8_t answer[kTcsHeaderLen] = {};
        tcs_msg_header h;
        if (!io.read_exact(answer, sizeof answer) ||
            !tcs_read_reply(answer, sizeof answer, TCS_MSG_RESOLVE, &h)) {
            VPN_LOG_ERROR_("dovev_vpn_resolve_host: failed to get response");
            return VPN_ERR_SSL_READ;
        }
        memcpy(address, h.value, sizeof h.value);
        VPN_LOG_INFO_("dovev_vpn_resolve_host: %s --> %d.%d.%d.%d", name, h.value[0], h.value[1],
                      h.value[2], h.value[3]);
        return VPN_OK;
    });
}

extern "C" int dovev_vpn_get_sso_info(vsite_handle* handle, char* user, int* user_len,
                                      char* password, int* password_len) {
    return c_boundary("dovev_vpn_get_sso_info", VPN_ERR_GENERIC, [&]() -> int {
        if (user_len == nullptr || password_len == nullptr)
            return VPN_ERR_PARAMETER;
        link_for_call link(handle);
        int rc = link.open();
        if (rc != VPN_OK)
            return rc;
        service_link io(link.handle());
        struct sso_part {
            uint8_t type;
            sso_texts texts;
            char* out;
            int* out_len;
        };
        // The user name is fetched first, then the password, over one link. A failed exchange for
        // the first ends the call with the password and its length untouched.
        const sso_part parts[] = {
            {TCS_MSG_SSO_USER,
             {"dovev_vpn_get_sso_info: failed to send user name request",
              "dovev_vpn_get_sso_info: failed to get response of username",
              "dovev_vpn_get_sso_info: response of username too long",
              "dovev_vpn_get_sso_info: failed to get data of username"},
             user,
             user_len},
            {TCS_MSG_SSO_PASSWORD,
             {"dovev_vpn_get_sso_info: failed to send mima request",
              "dovev_vpn_get_sso_info: failed to get response of mima",
              "dovev_vpn_get_sso_info: response of mima too long",
              "dovev_vpn_get_sso_info: failed to get data of mima"},
             password,
             password_len},
        };
        // A user name that did not fit still lets the password be fetched.
        bool too_small = false;
        for (const sso_part& part : parts) {
            rc = fetch_sso_text(io, part.type, part.texts, part.out, part.out_len, &too_small);
            if (rc != VPN_OK)
                return rc;
        }
        // Reported after both parts, so one call with too little room updates the length of each
        // text that did not fit, while a text that did fit is already in its buffer.
        return too_small ? VPN_ERR_BUFFER_SMALL : VPN_OK;
    });
}

extern "C" int dovev_vpn_get_unresolved_flag(void) {
    VPN_LOG_INFO_("dovev_vpn_get_unresolved_flag: %d", gUnresolvedFlag);
    return gUnresolvedFlag;
}

extern "C" int dovev_vpn_dynamic_acl_get_status(int* enabled) {
    // The state is tested before the pointer, so a null pointer without a tunnel gives
    // VPN_ERR_NOT_RUNNING. VPN_STATUS_VX_CONNECTED by itself counts as not running here.
    uint32_t status = __atomic_load_n(&g_l3vpn_data.sess.status, __ATOMIC_RELAXED);
    if (status != VPN_STATUS_CONNECTED && status != VPN_STATUS_BOTH_CONNECTED)
        return VPN_ERR_NOT_RUNNING;
    if (enabled == nullptr)
        return VPN_ERR_PARAMETER;
    *enabled = (g_l3vpn_data.config.netpool_flag & kDynamicAclBit) ? 1 : 0;
    VPN_LOG_DEBUG_("dynamic acl is %s", *enabled ? "enabled" : "disabled");
    return VPN_OK;
}
