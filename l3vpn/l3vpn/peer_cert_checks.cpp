// The gateway certificate checks: one connect each, on a temporary session
// record of their own that is freed before they return. The running session
// is never touched.
#include <arpa/inet.h>
#include <string.h>

#include <memory>
#include <new>

#include "dovev_vpn.h"
#include "vpn_c_boundary.h"
#include "vpn_cert.h"
#include "vpn_conn.h"
#include "vpn_conn_probe.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_log.h"

namespace {

constexpr int kBadArgument = -1;
constexpr int kCertProtocolSm2 = 2;
constexpr int kNoMemory = VPN_ERR_NOMEM;

// A session record is large: on the heap, zeroed, with no socket.
std::unique_ptr<vpn_session> temporary_session() {
    std::unique_ptr<vpn_session> sess(new (std::nothrow) vpn_session);
    if (sess) {
        memset(sess.get(), 0, sizeof *sess);
        sess->sock = -1;
    }
    return sess;
}

void copy_text(char* dst, size_t size, const char* src) {
    snprintf(dst, size, "%s", src != nullptr ? src : "");
}

// Frees what a connect left in the record: the TLS objects, the socket and
// any certificate it read.
void release_session(vpn_session* sess) {
    vpn_conn_release(sess);
    vpn_session_certs_release(sess);
}

void log_target(const vpn_session* sess) {
    if (sess->server_addr.sin_addr.s_addr != 0) {
        const auto* b = reinterpret_cast<const uint8_t*>(&sess->server_addr.sin_addr.s_addr);
        VPN_LOG_INFO_("connecting to %d.%d.%d.%d use %s\n", b[0], b[1], b[2], b[3],
                      ssl_version_string());
        return;
    }
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(AF_INET6, &sess->server_addr6.sin6_addr, text, sizeof text);
    VPN_LOG_INFO_("connecting to %s use %s\n", text, ssl_version_string());
}

}  // namespace

extern "C" int dovev_verify_server_cert2(const char* host, int port, const char* ca_path,
                                         int is_sm2, int is_FFFF) {
    return c_boundary("dovev_verify_server_cert2", kBadArgument, [&] {
        VPN_LOG_INFO_("dovev_verify_server_cert2: host:%s, port:%d, ca_path:%s, is_sm2:%d, "
                      "is_FFFF:%d.\n",
                      host ? host : "(null)", port, ca_path ? ca_path : "(null)", is_sm2, is_FFFF);
        if (host == nullptr) {
            VPN_LOG_INFO_("dovev_verify_server_cert2: failed due to host is invalid\n");
            return kBadArgument;
        }
        if (port < 1 || port > 65535) {
            VPN_LOG_INFO_("dovev_verify_server_cert2: failed due to port is invalid\n");
            return kBadArgument;
        }
        std::unique_ptr<vpn_session> sess = temporary_session();
        if (!sess) return static_cast<int>(CERT_VERIFY_NO_TLS);
        sess->flags = VPN_FLAG_VERIFY_SERVER | (is_FFFF != 0 ? VPN_FLAG_NO_FFFFF : 0u);
        copy_text(sess->ca_cert_path, sizeof sess->ca_cert_path, ca_path);
        copy_text(sess->host, sizeof sess->host, host);
        sess->port = static_cast<uint32_t>(port);
        openssl_init();
        // An unknown host leaves no address: the connect below then fails (98).
        set_host_ip(sess.get(), 0);
        char addr[INET6_ADDRSTRLEN] = "";
        if (sess->server_addr.sin_addr.s_addr != 0)
            inet_ntop(AF_INET, &sess->server_addr.sin_addr, addr, sizeof addr);
        else
            inet_ntop(AF_INET6, &sess->server_addr6.sin6_addr, addr, sizeof addr);
        VPN_LOG_INFO_("dovev_verify_server_cert2(sm2:%d): connect to server [%s]\n", is_sm2, addr);
        int ret = ssl_connect_vpn_cert_verify(sess.get(), is_sm2 == 1 ? 1 : 0);
        VPN_LOG_INFO_("dovev_verify_server_cert2 ,ret=%d\n", ret);
        release_session(sess.get());
        return ret;
    });
}

extern "C" int dovev_verify_server_cert(const char* host, int port, const char* ca_path) {
    return c_boundary("dovev_verify_server_cert", kNoMemory, [&] {
        std::unique_ptr<vpn_session> sess(new (std::nothrow) vpn_session);
        if (!sess) return kNoMemory;
        // The copy owns nothing of the session it was taken from.
        session_take_copy(sess.get(), 0);
        sess->flags = VPN_FLAG_VERIFY_SERVER | VPN_FLAG_NO_FFFFF;
        if (ca_path != nullptr) copy_text(sess->ca_cert_path, sizeof sess->ca_cert_path, ca_path);
        if (host != nullptr) copy_text(sess->host, sizeof sess->host, host);
        sess->port = static_cast<uint32_t>(port);
        openssl_init();
        set_host_ip(sess.get(), 0);
        int ret = ssl_connect_try_all_methods(sess.get());
        if (ret != 0)
            VPN_LOG_WARNING_("dovev_verify_server_cert: verify server failed, error: %d", ret);
        release_session(sess.get());
        return ret;
    });
}

extern "C" int dovev_get_peer_certificate_type(const char* host, int port, int cert_protocol,
                                               int pre_login, int com_flag) {
    return c_boundary("dovev_get_peer_certificate_type", 0, [&] {
        if (host == nullptr || host[0] == '\0' || port == 0) {
            if (cert_protocol == kCertProtocolSm2) {
                VPN_LOG_INFO_("dovev_get_peer_certificate_type: host is null str, return current "
                              "g_client_peer_cert_sm2_flag:%d\n",
                              g_client_peer_cert_sm2_flag);
                return g_client_peer_cert_sm2_flag;
            }
            VPN_LOG_INFO_("dovev_get_peer_certificate_type: host is null str, return current "
                          "g_client_peer_cert_rsa_flag:%d\n",
                          g_client_peer_cert_rsa_flag);
            return g_client_peer_cert_rsa_flag;
        }
        VPN_LOG_INFO_("dovev_get_peer_certificate_type: host:%s, port:%d, cert_protocol:%d, "
                      "pre_login:%d, com_flag: %d\n",
                      host, port, cert_protocol, pre_login, com_flag);
        g_client_peer_cert_rsa_flag = 0;
        g_client_peer_cert_sm2_flag = 0;
        if (com_flag != 0)
            openssl_init_for_com();
        else
            openssl_init();
        std::unique_ptr<vpn_session> sess = temporary_session();
        if (!sess) return 0;
        copy_text(sess->host, sizeof sess->host, host);
        sess->port = static_cast<uint32_t>(port);
        set_host_ip(sess.get(), 0);
        log_target(sess.get());
        int answer;
        // The connect's own result does not count: a gateway that shows its
        // certificate and then refuses the handshake has shown it.
        if (cert_protocol == kCertProtocolSm2) {
            ssl_connect_vpn_sm2(sess.get());
            answer = g_client_peer_cert_sm2_flag;
        } else {
            ssl_connect_vpn(sess.get());
            answer = g_client_peer_cert_rsa_flag;
        }
        VPN_LOG_INFO_("dovev_get_peer_certificate_type finished, ret: %d\n", answer);
        release_session(sess.get());
        return answer;
    });
}
