// The product's layer-4-only session on an existing web session, its stop and
// status, and local TCP forwarding entries.
#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <new>
#include <string>

#include "vpn_c_boundary.h"
#include "vpn_errors.h"
#include "vpn_l4vpn.h"
#include "vpn_log.h"
#include "vpn_mask.h"
#include "vpn_product.h"
#include "vpn_text_copy.h"

extern "C" {
int g_iCurrentStatus;
}

namespace {

// 0x2 port proxy, 0x8000 and 0x10000 layer 4 only, 0x80000 the marked
// ClientHello, 0x200000 the remote-desktop application session.
constexpr uint32_t kL4Flags = 0x298002;
constexpr char kL4ValidString[] = "validcode=@#brisQuelweb=0@#L4Connected=1";
constexpr uint32_t kKeepGatewaySession = 0x4000;
constexpr char kLocalHost[] = "127.0.0.1";

}  // namespace

extern "C" {

int tervox_start_l4vpn(l4vpn_para p) {
    return c_boundary(__func__, VPN_ERR_NOMEM, [&] {
        VPN_LOG_INFO_("tervox_start_l4vpn: start.\n");
        std::unique_ptr<vpn_start_param> s(new (std::nothrow) vpn_start_param);
        if (!s) return static_cast<int>(VPN_ERR_NOMEM);
        memset(s.get(), 0, sizeof *s);
        copy_field(s->host, field_text(p.host));
        copy_field(s->domain, field_text(p.host));
        s->server_type = 0;
        s->port = p.port;
        copy_field(s->cookie, field_text(p.session));
        copy_field(s->valid_string, kL4ValidString);
        s->flags = kL4Flags;
        s->ssl_protocol = p.ssl_protocol;
        // No USB key: stage 0 and empty device and driver names.
        memset(s->skf_monitor_info, 0, sizeof s->skf_monitor_info);
        s->callback = nullptr;
        VPN_LOG_INFO_("tervox_start_l4vpn: flags:0x%x, cookie len:%d, server type:%u, host:%s, "
                      "port:%u, domain:%s, valid string:%s, skf vpn:0, dev name:, driver name:.\n",
                      s->flags, static_cast<int>(strlen(s->cookie)), s->server_type, s->host,
                      s->port, s->domain, s->valid_string);
        int rc = dovev_vpn_start2(*s);
        OPENSSL_cleanse(s.get(), sizeof *s);
        OPENSSL_cleanse(p.session, sizeof p.session);
        VPN_LOG_INFO_("tervox_start_l4vpn:end, ret=%d.\n", rc);
        return rc;
    });
}

int tervox_stop_l4vpn(int logout) {
    return c_boundary(__func__, VPN_ERR_JOIN_THREAD, [&] {
        VPN_LOG_INFO_("tervox_stop_l4vpn: logout flag is %d.\n", logout);
        return logout != 0 ? dovev_vpn_stop() : dovev_vpn_stop2(kKeepGatewaySession);
    });
}

int tervox_get_l4vpn_status(void) {
    return c_boundary(__func__, 0, [] {
        int status = dovev_vpn_get_status();
        if (__atomic_exchange_n(&g_iCurrentStatus, status, __ATOMIC_ACQ_REL) != status)
            VPN_LOG_INFO_("tervox_get_l4vpn_status: current status is %d (0:idle; 1:connecting; "
                          "2:connected; 3:disconnecting; 4:reconnecting; 5:vx_connected; "
                          "6:both_connected; 7:disconnected).\n",
                          status);
        return status;
    });
}

int tervox_tcp_proxy_create(const char* host, int port) {
    return c_boundary(__func__, 0, [&] {
        if (host == nullptr) {
            VPN_LOG_INFO_("tervox_tcp_proxy_create: remote_host is invalid\n");
            return 0;
        }
        std::string address = host;
        if (is_valid_ip_address(host) == 0) {
            uint32_t resolved = 0;
            // A name the gateway cannot resolve (no answer, or all ones) gets
            // no entry: it would forward the user's connections nowhere.
            if (dovev_vpn_resolve_host(nullptr, host, &resolved) != VPN_OK || resolved == 0 ||
                resolved == INADDR_NONE) {
                VPN_LOG_WARNING_("tervox_tcp_proxy_create: %s does not resolve\n", host);
                return 0;
            }
            char text[INET_ADDRSTRLEN] = {0};
            inet_ntop(AF_INET, &resolved, text, sizeof text);
            address = text;
        }
        uint32_t local_ip = 0;
        uint16_t local_port = 0;
        int rc = dovev_vpn_tcp_proxy_entry_create(address.c_str(),
                                                  htons(static_cast<uint16_t>(port)), &local_ip,
                                                  &local_port);
        if (rc != VPN_OK) {
            VPN_LOG_WARNING_("tervox_tcp_proxy_create: no entry for %s:%d, error %d\n",
                             address.c_str(), port, rc);
            return 0;
        }
        int local = ntohs(local_port);
        VPN_LOG_INFO_("tervox_tcp_proxy_create: port is %d.\n", local);
        return local;
    });
}

int tervox_tcp_proxy_destroy(int port) {
    return c_boundary(__func__, VPN_ERR_NOT_FOUND, [&] {
        if (port <= 0 || port > 0xffff) return static_cast<int>(VPN_ERR_NOT_FOUND);
        return l4vpn_proxy_close(kLocalHost, static_cast<uint16_t>(port));
    });
}

int tcp_proxy_destroy(int port) {
    VPN_LOG_INFO_("tcp_proxy_destroy test..., port:%d\n", port);
    return tervox_tcp_proxy_destroy(port);
}

}  // extern "C"
