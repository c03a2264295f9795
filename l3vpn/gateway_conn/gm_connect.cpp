// The GM TLS connect of a session record: the GM settings, the client
// certificate pairs, the optional check of the gateway, and the tunnel-stage
// USB-key monitors.
#include <string>

#include "conn_internal.h"
#include "tls_backends.h"
#include "vpn_conn.h"
#include "vpn_errors.h"
#include "vpn_log.h"
#include "vpn_skf.h"

namespace {

constexpr const char* kCipherList = "ECC-SM4-SM3";
// Client certificates allow the ECDHE suites, which need the client's
// encryption pair on both sides.
constexpr const char* kCipherListWithCerts = "ECDHE-SM4-SM3:ECC-SM4-SM3";

void start_monitor(const char* stage_name, const skf_monitor_info& info, int stage) {
    VPN_LOG_INFO_("thread_skf_monitor: this is %s, driver:%s, dev:%s", stage_name,
                  info.driver_name, info.dev_name);
    if (info.driver_name[0] != '\0' && info.dev_name[0] != '\0') skf_monitor_start(stage);
}

// A tunnel stage watches the USB key it was started with, and lists no keys of
// its own.
void start_tunnel_monitors(const vpn_session* sess) {
    if (!(sess->flags & (VPN_FLAG_DAEMON_L3 | VPN_FLAG_L4_SESSION))) return;
    g_skfInfo.device_count = 0;
    if (sess->flags & VPN_FLAG_L4_SESSION)
        start_monitor("L4VPN", g_skf_monitor_info_l4vpn, SKF_MONITOR_STAGE_L4VPN);
    if (sess->flags & VPN_FLAG_DAEMON_L3)
        start_monitor("L3VPN", g_skf_monitor_info_l3vpn, SKF_MONITOR_STAGE_L3VPN);
}

// The session's certificate pairs for the encryption and the signing slots:
// both pairs, or one pair in both slots. False when the session has none.
bool choose_client_pairs(const vpn_session* sess, tls_client_options* opts) {
    if (sess->x509 != nullptr && sess->pkey != nullptr && sess->x509_ext != nullptr &&
        sess->pkey_ext != nullptr) {
        opts->cert = sess->x509;
        opts->key = sess->pkey;
        opts->cert_ext = sess->x509_ext;
        opts->key_ext = sess->pkey_ext;
    } else if (sess->x509 != nullptr && sess->pkey != nullptr) {
        opts->cert = opts->cert_ext = sess->x509;
        opts->key = opts->key_ext = sess->pkey;
    } else if (sess->x509_ext != nullptr && sess->pkey_ext != nullptr) {
        opts->cert = opts->cert_ext = sess->x509_ext;
        opts->key = opts->key_ext = sess->pkey_ext;
    } else {
        return false;
    }
    return true;
}

}  // namespace

extern "C" int ssl_connect_vpn_sm2(vpn_session* sess) {
    tls_gm_backend_register();
    g_ssl_client_cert = 0;
    if (session_stopping(sess)) return conn_fail(sess, VPN_ERR_INTERRUPTED);

    int rc = open_tcp_leg(sess);
    if (rc != VPN_OK) return rc;  // the session keeps the error the TCP connect stored
    if (session_stopping(sess)) return conn_fail(sess, VPN_ERR_INTERRUPTED);

    // No marked ClientHello toward a web application (DUMMY_DEVICE).
    if (sess->server_type == kDummyDevice) {
        VPN_LOG_INFO_("sign-on connection, no specific client hello");
    } else if (sess->flags & VPN_FLAG_NO_FFFFF) {
        VPN_LOG_INFO_("ssl_connect_vpn: this is VPN_FLAG_NO_FFFFF");
        rc = send_specific_client_hello(sess, 1, 0);
        if (rc != VPN_OK) return conn_fail(sess, rc);
    } else {
        rc = send_specific_client_hello(sess, 1, 1);
        if (rc != VPN_OK) VPN_LOG_INFO_("send specific(spa) client hello failed, ret:%d", rc);
    }
    if (session_stopping(sess)) return conn_fail(sess, VPN_ERR_INTERRUPTED);

    uninit_gm_skf();
    start_tunnel_monitors(sess);

    tls_client_options opts;
    opts.cert_request_flag = &g_ssl_client_cert;
    VPN_LOG_INFO_("handshakeType is HANDSHAKE_TYPE_SM2, SSL_CTX_set_cipher_list to ECC-SM4-SM3 ");
    opts.cipher_list = kCipherList;
    int skf = ssl_connect_check_skf(sess);
    if (skf > 0) {
        VPN_LOG_INFO_("ssl_connect_check_skf finished, ret:%d, using skf or FFFFFFFF", skf);
        // The key's pairs hold public keys only: the key signs through the hook.
        if (skf_get_client_pairs(&opts.cert, &opts.key, &opts.cert_ext, &opts.key_ext) == 1)
            opts.gm_sign_hook = skf_sign_hook;
    } else {
        VPN_LOG_INFO_("skf not found, using SSL_CTX_use_certificate and SSL_CTX_use_PrivateKey: "
                      "sess->x509:%p, sess->pkey:%p, sess->x509_ext:%p, sess->pkey_ext:%p",
                      static_cast<void*>(sess->x509), static_cast<void*>(sess->pkey),
                      static_cast<void*>(sess->x509_ext), static_cast<void*>(sess->pkey_ext));
        if (choose_client_pairs(sess, &opts)) {
            VPN_LOG_INFO_("using SSL_CTX_use_certificate_ext and SSL_CTX_use_PrivateKey_ext");
            opts.cipher_list = kCipherListWithCerts;
        } else {
            VPN_LOG_INFO_("there is no certifiacte");
        }
    }
    bool checking = sess->ca_cert_path[0] != '\0' && (sess->flags & VPN_FLAG_VERIFY_SERVER);
    if (checking) {
        VPN_LOG_INFO_("the ca certificate path: %s", sess->ca_cert_path);
        opts.ca_file = sess->ca_cert_path;
        // A chain from the right CA is not enough: it must name this gateway.
        opts.verify_host = sess->host;
    }
    session_handshake hs;
    rc = run_session_handshake(sess, tls_flavour::gm, opts, &hs);
    if (rc != VPN_OK) return rc;
    auto* conn = static_cast<tls_conn*>(sess->ssl);
    std::string addr = session_addr_text(sess);
    VPN_LOG_INFO_("SSL_connect finished, ret:%d", hs.connected ? 1 : hs.err.lib_ret);
    if (checking)
        VPN_LOG_INFO_("ssl verify server ca result:%ld.", tls_conn_verify_result(conn));
    if (!hs.cert_requested) {
        if (!hs.connected) {
            log_handshake_failure(hs.err);
            return conn_fail(sess, VPN_ERR_SSL_CONNECT);
        }
        VPN_LOG_INFO_("ssl connected to %s", addr.c_str());
        sess->error = VPN_OK;
        get_cert_info_flag(conn, 1);
        return VPN_OK;
    }
    count_sent(sess, kHandshakeSent);
    count_received(sess, kHandshakeReceived);
    if (session_stopping(sess)) return conn_fail(sess, VPN_ERR_INTERRUPTED);
    if (!hs.connected) return conn_fail(sess, VPN_ERR_NEED_CLIENT_CERT);
    VPN_LOG_INFO_("ssl connected to %s", addr.c_str());
    sess->error = VPN_OK;
    return VPN_OK;
}
