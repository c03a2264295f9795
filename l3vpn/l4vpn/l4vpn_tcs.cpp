// The tunnel request that turns a gateway connection into a layer-4 tunnel,
// and the start-frame exchange after it.
#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "l4vpn_internal.h"
#include "vpn_conn.h"
#include "vpn_errors.h"
#include "vpn_events.h"
#include "vpn_http.h"
#include "vpn_log.h"
#include "vpn_mask.h"
#include "vpn_request_text.h"
#include "vpn_spa.h"
#include "vpn_text_copy.h"
#include "vpn_util.h"

namespace {

constexpr char kTunnelPath[] = "/prx/000/http/localhost";
constexpr char kSessionInvalid[] = "HTTP/1.1 302 Redirect";
constexpr char kReplyOk[] = "HTTP/1.1 200 OK";
constexpr int kTunnelStartRefused = 136;

bool starts_with_nocase(const char* page, const char* prefix) {
    return strncasecmp(page, prefix, strlen(prefix)) == 0;
}

// The Host value: the domain when there is one, IPv6 literals bracketed, no
// port for 443.
std::string host_value(const vpn_session* sess) {
    std::string_view name =
        sess->domain[0] != '\0' ? field_text(sess->domain) : field_text(sess->host);
    return request_host_value(name, gateway_port(sess));
}

int refuse(vpn_session* sess) {
    vpn_conn_release(sess);
    return kTunnelStartRefused;
}

// The 16-byte start frame and its answer, which must be one start frame.
int exchange_start_frames(vpn_session* sess) {
    uint8_t frame[kL4FrameHeaderLen];
    l4vpn_frame_header h;
    h.action = L4VPN_TUNNEL_START;
    l4vpn_put_header(frame, h);
    int sys_errno = 0;
    size_t put = l4vpn_write_frame(sess, frame, sizeof frame, &sys_errno);
    if (put < sizeof frame) {
        VPN_LOG_ERROR_("l4vpn start: send request to start tcs failed");
        return refuse(sess);
    }
    stat_send_add(put);

    // The gateway may send the answer in several records: it is read whole.
    uint8_t answer[kL4FrameHeaderLen] = {};
    int got = ssl_readn(sess, answer, static_cast<int>(sizeof answer));
    if (got == static_cast<int>(sizeof answer) && answer[0] == L4VPN_TUNNEL_START)
        return VPN_OK;
    VPN_LOG_ERROR_("l4vpn start: failed to get response of start tcs, ret:%d, packet.action:%d",
                   got, answer[0]);
    return refuse(sess);
}

}  // namespace

int start_tcs(vpn_session* sess) {
    char spa_sess[256] = {};
    dovev_get_spa_sess(spa_sess, sizeof spa_sess);
    std::string cookie(field_text(sess->cookie));
    std::string host = host_value(sess);
    std::string clientid(field_text(sess->clientid));
    std::string dev_type = std::to_string(get_current_dev_type());
    // The request grows with the cookie: a cut request would be a wrong one.
    std::string request =
        std::string("GET ") + kTunnelPath + "/vpntunnel HTTP/1.1\r\nHost: " + host +
        "\r\nCookie: " + cookie + ";QZStandalone=true;SPA-Session=" + spa_sess +
        "\r\nx-devtype: " + dev_type + "\r\nclientid: " + clientid + "\r\nAppid:Lumenfold\r\n\r\n";
    VPN_LOG_INFO_(
        "l4vpn start, request: GET %s/vpntunnel HTTP/1.1\r\nHost: %s\r\nCookie len: "
        "%d;spa_sess_len:%d\r\n"
        "x-devtype: %s\r\nclientid: %s\r\nAppid:Lumenfold\r\n\r\n",
        kTunnelPath, host.c_str(), static_cast<int>(cookie.size()),
        static_cast<int>(strlen(spa_sess)), dev_type.c_str(), mask_secret(clientid).text);
    OPENSSL_cleanse(spa_sess, sizeof spa_sess);

    char* page = nullptr;
    uint32_t page_len = 0;
    int rc = ssl_get_page_auto_malloc(sess, request.c_str(), &page, &page_len);
    OPENSSL_cleanse(request.data(), request.size());
    if (rc != VPN_OK) {
        VPN_LOG_ERROR_("l4vpn start, cannot get vpntunnel page, error %d", rc);
        return rc;
    }
    if (starts_with_nocase(page, kSessionInvalid)) {
        VPN_LOG_ERROR_("l4vpn start: session invalid [%s]", mask_http_message(page).c_str());
        rc = VPN_ERR_SESSION_INVALID;
    } else if (starts_with_nocase(page, kReplyOk)) {
        rc = exchange_start_frames(sess);
    } else {
        VPN_LOG_ERROR_("l4vpn start: response is invalid:%s", mask_http_message(page).c_str());
        rc = kTunnelStartRefused;
    }
    free(page);
    return rc;
}
