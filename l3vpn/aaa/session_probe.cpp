// Whether the gateway still takes the logged-in session: a small portal
// image fetched on a connection of its own; a redirect means it has ended.
// Also the IPv6 text conversions of the public interface.

#include <arpa/inet.h>
#include <string.h>

#include <memory>
#include <string>

#include "aaa_internal.h"
#include "vpn_c_boundary.h"
#include "vpn_conn.h"
#include "vpn_errors.h"
#include "vpn_log.h"
#include "vpn_vsite.h"

namespace {

constexpr char kProbeImage[] = "/desktop/images/pgGeneral.png";

}  // namespace

extern "C" {

int dovev_vpn_is_session_valid(void) {
    return c_boundary(__func__, VPN_ERR_NOMEM, []() -> int {
        aaa::session_copy copy = aaa::new_session_copy();
        if (!copy)
            return VPN_ERR_NOMEM;
        int rc = copy_session_data(copy.get(), nullptr);
        if (rc != VPN_OK)
            return rc;
        vpn_session* s = copy.get();
        // Every way out from here releases what the copy holds.
        std::unique_ptr<vpn_session, void (*)(vpn_session*)> held(s, free_sessoin_data);
        if (s->cookie[0] == '\0')
            return VPN_ERR_SESSION_INVALID;
        std::string name(aaa::request_host(s));
        if (!aaa::request_text_safe(name, "dovev_vpn_is_session_valid: the host"))
            return VPN_ERR_PARAMETER;
        rc = ssl_connect_try_all_methods(s);
        if (rc != VPN_OK) {
            VPN_LOG_WARNING_("connect to VPN server failed, error: %d", s->error);
            return s->error != VPN_OK ? s->error : rc;
        }
        aaa::secret_string req =
            aaa::secret_printf("GET %s%s HTTP/1.1\r\n", "/prx/000/http/localhost", kProbeImage);
        req += "Host: " + request_host_value(name, gateway_port(s)) + "\r\n";
        req += aaa::secret_printf("Cookie: QZStandalone=true;SPA-Session=%s;%s\r\n\r\n",
                                  spa_session_text().c_str(), s->cookie);
        aaa::page_ptr reply;
        rc = aaa::exchange(s, req.c_str(), &reply);
        if (rc != VPN_OK)
            return rc;
        return is_http_redirect(reply.get()) ? VPN_ERR_SESSION_INVALID : VPN_OK;
    });
}

int dovev_vpn_str_to_ipv6(const char* text, unsigned char* out) {
    if (text == nullptr || out == nullptr)
        return 0;
    in6_addr addr;
    if (inet_pton(AF_INET6, text, &addr) != 1)
        return 0;
    memcpy(out, &addr, sizeof addr);
    return 1;
}

const char* dovev_vpn_ipv6_to_str(const unsigned char* addr, char* buf, int len) {
    if (addr == nullptr || buf == nullptr || len <= 0)
        return nullptr;
    in6_addr a;
    memcpy(&a, addr, sizeof a);
    return inet_ntop(AF_INET6, &a, buf, static_cast<socklen_t>(len));
}

}  // extern "C"
