// A change of the device environment found by the posture checks, reported
// to the gateway on a copy of the logged-in session: a GET with the
// difference as its query, or a JSON POST.
#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <string.h>

#include <memory>
#include <string>

#include "dovev_vpn.h"
#include "session_copy.h"
#include "vpn_aaa.h"
#include "vpn_c_boundary.h"
#include "vpn_errors.h"
#include "vpn_http.h"
#include "vpn_log.h"
#include "vpn_request_text.h"
#include "vpn_text_copy.h"

namespace {

// Reports an environment change to the gateway and turns the reply into a result code.
// dovev_vpn_send_client_env_diff takes a session copy, checks the arguments, connects, lets
// build_request write the GET or POST, and searches the reply for the known texts. build_request
// makes the text to send and a masked one for the log in the same step. For a path containing
// "envchanged" the gateway's error text also goes into the caller's message buffer.
constexpr uint32_t kCopyFlags = VPN_FLAG_NO_AFTER_SESSION | VPN_FLAG_NO_FFFFF;
constexpr int kTypeGet = 1;
constexpr size_t kMaxContent = 0x1FDFF;  // what fits the gateway's request buffer
constexpr uint32_t kDefaultHttpsPort = 443;
constexpr char kLocalhostPrefix[] = "/prx/000/http/localhost";
constexpr char kErrorMessageKey[] = "var _QZ_str_errormsg =";
constexpr char kAppId[] = "QRTVPN";

// Values 0 to 5 are read from the gateway's reply. The other three are set on this side when there
// is no usable reply to read: no session or too much content, no message buffer, or a failed
// connection or exchange.
enum env_diff_result {
    kChangeOk = 0,
    kChangeOkReconnect = 1,
    kRelogin = 2,
    kInvalidParameter = 3,
    kChangeFailed = 4,
    kUnknownReply = 5,
    kNoSession = 6,
    kBadMessageBuffer = 103,
    kUnreachable = 105,
};

// The first text found decides, in this order.
constexpr reply_code kReplyCodes[] = {
    {"changeok_reconn||", kChangeOkReconnect}, {"changeok||", kChangeOk},
    {"302 redirect to login", kRelogin},       {"changefail_reconn||", kRelogin},
    {"changefail||", kChangeFailed},           {"invparam||", kInvalidParameter},
};

// The port of the gateway address in use, or the configured one.
uint32_t gateway_port(const vpn_session& s) {
    // A zero IPv4 address means that the IPv6 one is in use.
    uint16_t port = s.server_addr.sin_addr.s_addr != 0 ? s.server_addr.sin_port
                                                        : s.server_addr6.sin6_port;
    // The socket addresses keep the port in network order, so it is converted: the bytes 01 BB
    // give 443. The configured port is in host order already.
    return port != 0 ? ntohs(port) : s.port;
}

// Both texts come from the same pieces, so the log shows the request's shape without its session
// values. A GET's query is part of the first line and is logged as sent.
struct env_request {
    std::string text;    // as sent
    std::string logged;  // the SPA value, the cookie and a POST body as their lengths
};

env_request build_request(const session_copy& copy, int type, const char* path,
                          const char* content) {
    const vpn_session& s = copy.sess();
    uint32_t port = gateway_port(s);
    std::string host = copy.host_value(port, false);
    std::string spa = spa_session_text();
    std::string_view cookie = field_text(s.cookie);
    std::string target = std::string(kLocalhostPrefix) + "/" + path;
    std::string cookie_line = "Cookie: QZStandalone=true;SPA-Session=" + spa + ";" +
                              std::string(cookie) + "\r\n";
    std::string masked_line = "Cookie: QZStandalone=true;SPA-Session=" +
                              std::to_string(spa.size()) + ";" + std::to_string(cookie.size()) +
                              "\r\n";
    env_request r;
    if (type == kTypeGet) {
        // The content goes behind the question mark unchanged, so the caller must have it encoded
        // as a query already; "&end=1" closes it.
        std::string head = "GET " + target + "?" + content + "&end=1 HTTP/1.1\r\nHost: " + host +
                           "\r\n";
        std::string tail = std::string("appid: ") + kAppId + "\r\n\r\n";
        r.text = head + cookie_line + tail;
        r.logged = head + masked_line + tail;
        return r;
    }
    // Counted in bytes, as Content-Length requires, and equal to what is appended below. The body
    // is delimited by this count, so unlike a GET's query it may contain line breaks.
    size_t len = strlen(content);
    std::string head = "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    std::string tail = "Content-Type: application/json\r\nContent-Length: " +
                       std::to_string(len) + "\r\n\r\n";
    r.text = head + cookie_line + tail + content;
    // The gateway's own log spells the two forms differently.
    r.logged = head + masked_line + tail + (port != kDefaultHttpsPort ? "cotent_len:" : "content_len:") +
               std::to_string(len);
    return r;
}

}  // namespace

// The result is an env_diff_result or, for a bad path or content, VPN_ERR_PARAMETER. The session
// is checked first, so wrong arguments without a session give kNoSession.
extern "C" int dovev_vpn_send_client_env_diff(int type, const char* path, const char* content,
                                              char* message, int size) {
    return c_boundary(__func__, static_cast<int>(kUnreachable), [&]() -> int {
        std::unique_ptr<session_copy> copy =
            session_copy::take(kCopyFlags, session_copy::flags_mode::exactly);
        if (!copy) {
            VPN_LOG_INFO_("session is invalid, cannot send client rule diff.\n");
            return kNoSession;
        }
        if (message == nullptr) {
            VPN_LOG_INFO_("dovev_vpn_send_client_rule_diff: it seems the parameters are "
                          "invalid\n");
            return kBadMessageBuffer;
        }
        // The path, and a query, go into the request line as they are: a line
        // break there would let them write request lines of their own.
        if (path == nullptr || content == nullptr || has_control_char(path) ||
            (type == kTypeGet && has_control_char(content))) {
            VPN_LOG_ERROR_("dovev_vpn_send_client_env_diff: the path or the content is "
                           "invalid\n");
            return VPN_ERR_PARAMETER;
        }
        size_t content_len = strlen(content);
        // Content of exactly 130559 bytes still goes out; one byte more is refused before
        // connecting, with the same result as a missing session.
        if (content_len > kMaxContent) {
            VPN_LOG_INFO_("dovev_vpn_send_client_env_diff: content len=%d, url=%s, type=%d.\n",
                          static_cast<int>(content_len), path, type);
            VPN_LOG_INFO_("dovev_vpn_send_client_env_diff: content len more than request len, "
                          "send failed.\n");
            return kNoSession;
        }
        if (copy->connect() != VPN_OK) return kUnreachable;
        env_request request = build_request(*copy, type, path, content);
        VPN_LOG_INFO_("dovev_vpn_send_client_env_diff: content len=%d, url=%s, type=%d, req "
                      "sizeof=%d.\n",
                      static_cast<int>(content_len), path, type,
                      static_cast<int>(request.text.size()));
        VPN_LOG_INFO_("send client evn check start, req:[%s].\n", request.logged.c_str());
        std::string reply;
        int rc = copy->exchange(request.text, &reply);
        // The text holds the SPA session and the cookie. It is wiped before rc is looked at, so
        // the failure path leaves no copy in this buffer either.
        OPENSSL_cleanse(request.text.data(), request.text.size());
        if (rc != VPN_OK) {
            VPN_LOG_ERROR_("send client rule failed, error %d\n", rc);
            return kUnreachable;
        }
        VPN_LOG_INFO_("send client evn message successfully, resp:%s\n",
                      mask_http_message(reply).c_str());
        // A reply with none of the known texts gives kUnknownReply.
        int result = first_reply_code(reply, kReplyCodes, kUnknownReply);
        // For other paths message is never written, though it must not be null.
        if (strstr(path, "envchanged") != nullptr) {
            if (size > 0) {
                // Cleared first, so a reply without an error text leaves an empty message. The
                // length passed on is one less than size, 255 for 256, which keeps a zero at the
                // end.
                memset(message, 0, static_cast<size_t>(size));
                int len = size - 1;
                get_err_msg_from_resp(reply.c_str(), kErrorMessageKey,
                                      static_cast<int>(reply.size()), message, &len);
            }
            // With a size of 0 or less message was not filled and may lack a terminator, so an
            // empty text is logged instead.
            VPN_LOG_INFO_("dovev_vpn_send_client_env_diff: environment change message:%s.\n",
                          size > 0 ? message : "");
        }
        return result;
    });
}
