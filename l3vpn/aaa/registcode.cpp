// The registration code of mobile authentication: asked for before any login
// on a connection of its own, without a session cookie or a certificate.
#include <arpa/inet.h>
#include <string.h>

#include <memory>
#include <string>

#include "aaa_internal.h"
#include "vpn_c_boundary.h"
#include "vpn_conn.h"
#include "vpn_errors.h"
#include "vpn_http.h"
#include "vpn_log.h"

namespace {

// Requests a registration code with one HTTP POST and copies the reply body into the caller's
// buffer. The arguments are checked first, then a fresh session record is filled with host, port
// and timeout, and the JSON body and the head are built from it. Only then is the connection
// opened, used for a single exchange and released. The reply is judged from memory afterwards, and
// wiped before it is freed.
constexpr char kRegistPath[] = "/ueba/openapi/policy/v1/registCode";
constexpr uint8_t kConnectTimeoutS = 3;
// The cap counts characters after escaping: a byte written as %XX uses three of the 63.
constexpr size_t kImeiEscapedMax = 63;

// A JSON string value: quotes, backslashes and control characters escaped.
std::string json_string(const char* text) {
    std::string out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (*p == '"' || *p == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(*p));
        } else if (*p < 0x20) {
            out += aaa::text_printf("\\u%04x", *p);
        } else {
            out.push_back(static_cast<char>(*p));
        }
    }
    return out;
}

}  // namespace

extern "C" {

int dovev_vpn_get_mauth_registcode(const char* host, int port, const char* username,
                                   const char* sms_template, const char* imei, char* out,
                                   int out_size) {
    return c_boundary(__func__, VPN_ERR_NOMEM, [&]() -> int {
        if (host == nullptr || username == nullptr || sms_template == nullptr || imei == nullptr ||
            out == nullptr) {
            VPN_LOG_ERROR_("dovev_vpn_get_mauth_registcode failed, param is invalid");
            return VPN_ERR_PARAMETER;
        }
        // The host is later placed in the request head without escaping, so it is tested before
        // anything is built from it.
        if (!aaa::request_text_safe(host, "dovev_vpn_get_mauth_registcode: the host"))
            return VPN_ERR_PARAMETER;
        aaa::session_copy rec = aaa::new_session_copy();
        if (!rec)
            return VPN_ERR_NOMEM;
        // No socket is open yet; 0 would be a valid descriptor.
        rec->sock = -1;
        rec->conn_timeouts[0] = kConnectTimeoutS;
        rec->flags = VPN_FLAG_NO_FFFFF;
        copy_field(rec->host, host);
        rec->port = static_cast<uint32_t>(port);
        VPN_LOG_INFO_("dovev_vpn_get_mauth_registcode: host %s, port %d, user %s, template %s",
                      host, port, username, sms_template);
        openssl_init();
        set_host_ip(rec.get(), 0);
        std::string spa = spa_session_text();
        std::string imei_text(aaa::url_escaped(imei).substr(0, kImeiEscapedMax));
        // User and template go into the JSON text escaped, so neither can
        // add members of its own.
        std::string body = sms_template[0] != '\0'
                               ? aaa::text_printf(
                                     "{\"username\": \"%s\", \"imei\": \"%s\", \"smsTemplate\": "
                                     "\"%s\"}",
                                     json_string(username).c_str(), imei_text.c_str(),
                                     json_string(sms_template).c_str())
                               : aaa::text_printf("{\"username\": \"%s\", \"imei\": \"%s\"}",
                                                  json_string(username).c_str(), imei_text.c_str());
        // sin_port is in network byte order. When it is 0 the caller's port is used, so a port
        // argument of 8443 then appears in the Host header.
        unsigned host_port = ntohs(rec->server_addr.sin_port);
        if (host_port == 0)
            host_port = rec->port;
        // Content-Length is taken from the finished body, so the body must not change after this
        // point.
        std::string head = aaa::text_printf(
            "POST %s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\nUser-Agent: "
            "tervox\r\nCookie: QZStandalone=true;SPA-Session=%s\r\nContent-Length: %u\r\n\r\n",
            kRegistPath, aaa::host_port(field_text(rec->host), host_port).c_str(), spa.c_str(),
            static_cast<unsigned>(body.size()));
        VPN_LOG_INFO_("dovev_vpn_get_mauth_registcode: %s", mask_http_message(head).c_str());
        int rc = ssl_connect_try_all_methods(rec.get());
        if (rc != VPN_OK) {
            VPN_LOG_ERROR_("dovev_vpn_get_mauth_registcode: connect to server failed, error: %d",
                           rc);
            return rc;
        }
        std::string req = head + body;
        char* page = nullptr;
        uint32_t len = 0;
        rc = ssl_get_page_auto_malloc_chunk_encoding(rec.get(), req.c_str(), &page, &len);
        // Ownership is taken before the result is tested, so the page is freed on the error return
        // as well.
        aaa::page_ptr reply(page);
        // The reply is already in memory and this connection serves no second request, so it is
        // let go before the reply is examined.
        vpn_conn_release(rec.get());
        aaa::cleanse(&req[0], req.size());
        if (rc != VPN_OK || !reply) {
            VPN_LOG_ERROR_(
                "dovev_vpn_get_mauth_registcode:  response is null or ret is not "
                "success");
            return rc;
        }
        // `code` points into the reply rather than to a copy, so it is valid only while `reply`
        // lives and has not been wiped.
        const char* code = aaa::reply_body(reply.get());
        if (!is_http_200(reply.get())) {
            VPN_LOG_WARNING_("dovev_vpn_get_mauth_registcode failed, response [%s]",
                             mask_http_message(reply.get()).c_str());
        } else if (code == nullptr) {
            VPN_LOG_WARNING_("dovev_vpn_get_mauth_registcode: get body failed, response [%s]",
                             mask_http_message(reply.get()).c_str());
        } else {
            VPN_LOG_INFO_("dovev_vpn_get_mauth_registcode: get regist code successfully.");
            // A size of zero or less copies nothing; cast to size_t, a negative one would become a
            // huge limit.
            if (out_size > 0) {
                // What remains after the headers is the body: with len 200 and the body at offset
                // 150, n is 50. An out_size of 33 cuts that to 32.
                size_t n = len - static_cast<size_t>(code - reply.get());
                if (n >= static_cast<size_t>(out_size))
                    n = static_cast<size_t>(out_size) - 1;
                memcpy(out, code, n);
            }
        }
        // The reply holds the registration code, so its bytes are overwritten while `reply` still
        // owns them; the copy in `out` is separate.
        aaa::cleanse(reply.get(), len);
        return rc;
    });
}

int dovev_vpn_mauth_regist(const char*, int, const char*, const char*, const char*, char*, int) {
    return VPN_OK;
}

}  // extern "C"
