// The WireGuard connect and disconnect request, on a copy of the logged-in
// session: the application runs the tunnel itself; the gateway only learns
// of it.
#include <openssl/crypto.h>
#include <string.h>

#include <memory>
#include <string>

#include "dovev_vpn.h"
#include "session_copy.h"
#include "vpn_c_boundary.h"
#include "vpn_errors.h"
#include "vpn_log.h"
#include "vpn_request_text.h"
#include "vpn_text_copy.h"

namespace {

// Composes a single HTTP POST by hand, sends it over a connection opened on the session copy, and
// hands the gateway's answer back as unparsed text. Null arguments or a session that cannot be
// copied end the call with VPN_ERR_GENERIC before anything is sent, while a failed connect or
// exchange gives kUnreachable.
constexpr int kActionConnect = 1;
constexpr int kUnreachable = 105;
constexpr char kConnectPath[] = "/prx/000/http/localhost:54323/wg/v1/connect";
constexpr char kDisconnectPath[] = "/prx/000/http/localhost:54323/wg/v1/disconnect";

}  // namespace

extern "C" int dovev_vpn_wg_start(int action, const char* body, char* reply, int size) {
    return c_boundary(__func__, kUnreachable, [&]() -> int {
        if (body == nullptr || reply == nullptr) {
            VPN_LOG_ERROR_("dovev_vpn_wg_start: it seems the parameters are invalid\n");
            return VPN_ERR_GENERIC;
        }
        std::unique_ptr<session_copy> copy =
            session_copy::take(VPN_FLAG_NO_FFFFF, session_copy::flags_mode::add);
        if (!copy) {
            VPN_LOG_INFO_("dovev_vpn_wg_start: session is invalid, cannot start wg\n");
            return VPN_ERR_GENERIC;
        }
        const vpn_session& s = copy->sess();
        // Any action other than 1 takes the disconnect path, so 0 and 2 both disconnect. The head
        // stops at "Cookie: " so the log line below can reuse it with placeholders for the cookie
        // and body.
        std::string head = std::string("POST ") +
                           (action == kActionConnect ? kConnectPath : kDisconnectPath) +
                           " HTTP/1.1\r\nHost: " + copy->host_value(s.port, true) +
                           "\r\nConnection: Keep-Alive\r\nUser-Agent: brisquel-wg\r\nContent-Length: " +
                           std::to_string(strlen(body)) + "\r\nCookie: ";
        std::string request = head + std::string(field_text(s.cookie)) +
                              ";QZStandalone=true;SPA-Session=" + spa_session_text() + "\r\n\r\n" +
                              body;
        VPN_LOG_INFO_("dovev_vpn_wg_start: req=%s.\n",
                      (head + "session=******;QZStandalone=true;SPA-Session=spa=***\r\n\r\n"
                              "data=******")
                          .c_str());
        if (copy->connect() != VPN_OK) return kUnreachable;
        std::string answer;
        int rc = copy->exchange(request, &answer);
        // Wiped before rc is looked at, so the failure return leaves no cookie or body in this
        // string either.
        OPENSSL_cleanse(request.data(), request.size());
        if (rc != VPN_OK) {
            VPN_LOG_ERROR_("ssl_get_page_auto_malloc failed, error %d\n", rc);
            return kUnreachable;
        }
        // The sign test comes before the cast, since a negative size would turn into a huge
        // size_t. With size 0 or less the reply stays untouched and the result is still VPN_OK.
        if (size > 0) copy_cut(reply, static_cast<size_t>(size), answer);
        return VPN_OK;
    });
}
