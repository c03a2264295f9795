// Which TLS flavour a session tries first, and the fall-back to the other.
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "conn_internal.h"
#include "vpn_conn.h"
#include "vpn_errors.h"
#include "vpn_log.h"

// Names the flavour that would be tried first now; every value other than SSL_PROTOCOL_SM2 reads
// as "tls".
extern "C" const char* ssl_version_string(void) {
    return g_current_ssl_proto == SSL_PROTOCOL_SM2 ? "sm2" : "tls";
}

// Tells SM2 by the key's curve, since the EC type covers other curves as well. A null certificate,
// a non-EC key or an unreadable group name gives 0. The key is borrowed from the certificate and
// must not be freed here.
extern "C" int cert_is_sm2(X509* cert) {
    EVP_PKEY* key = cert != nullptr ? X509_get0_pubkey(cert) : nullptr;
    // Keys decoded on this TLS library carry the SM2 type, an alias of EC.
    if (key == nullptr || !(EVP_PKEY_is_a(key, "EC") || EVP_PKEY_is_a(key, "SM2"))) {
        VPN_LOG_INFO_("cert is not sm2");
        return 0;
    }
    char group[80];
    size_t group_len = 0;
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &group_len) != 1) {
        VPN_LOG_INFO_("cert is not sm2");
        return 0;
    }
    // The group name may be an object name or a NIST name such as P-256, which the second lookup
    // resolves. If neither knows it, nid stays undefined and the answer is 0.
    int nid = OBJ_txt2nid(group);
    if (nid == NID_undef) nid = EC_curve_nist2nid(group);
    if (nid == NID_sm2) {
        VPN_LOG_INFO_("cert is sm2, EC_GROUP_get_curve_name is NID_sm2");
        return 1;
    }
    VPN_LOG_INFO_("cert is not sm2, EC_GROUP_get_curve_name: %d", nid);
    return 0;
}

// Tries the preferred flavour and, on any failure, the other one. The preference is a global, so a
// successful fall-back also decides what later calls try first; when both fail it stays as it was.
extern "C" int ssl_conn_use_method(vpn_session* sess) {
    VPN_LOG_INFO_("connecting to %s use %s", session_addr_text(sess).c_str(), ssl_version_string());
    sess->error = VPN_OK;
    int rc;
    if (g_current_ssl_proto != SSL_PROTOCOL_SM2) {
        rc = ssl_connect_vpn(sess);
        VPN_LOG_INFO_("ssl_connect_vpn finished ,ret=%d", rc);
        if (rc != VPN_OK) {
            // This overwrites the first attempt's code, so after two failures the caller learns
            // only why the second flavour failed.
            rc = ssl_connect_vpn_sm2(sess);
            if (rc == VPN_OK) g_current_ssl_proto = SSL_PROTOCOL_SM2;
            VPN_LOG_INFO_("ssl_connect_vpn_sm2 finished ,ret=%d", rc);
        }
    } else {
        rc = ssl_connect_vpn_sm2(sess);
        VPN_LOG_INFO_("ssl_connect_vpn_sm2 finished ,ret=%d", rc);
        if (rc != VPN_OK) {
            rc = ssl_connect_vpn(sess);
            if (rc == VPN_OK) g_current_ssl_proto = SSL_PROTOCOL_RSA;
            VPN_LOG_INFO_("ssl_connect_vpn finished ,ret=%d", rc);
        }
    }
    // The failure cases differ only in what they log; each goes on to store the code in the
    // session and return it.
    switch (rc) {
        case VPN_OK:
            return VPN_OK;
        case VPN_ERR_NEED_CLIENT_CERT:
            VPN_LOG_WARNING_("ssl connect to server failed, need certificate.");
            break;
        case VPN_ERR_INTERRUPTED:
            VPN_LOG_WARNING_("ssl connect to server failed, error: %d, Interrupted", rc);
            break;
        default:
            VPN_LOG_WARNING_("ssl connect to server failed, error %d", rc);
            break;
    }
    sess->error = rc;
    return rc;
}

// Sets the preferred flavour from the session's certificate before connecting. x509 takes
// precedence and x509_ext is looked at only when x509 is null. With neither, the global keeps its
// value, for instance the flavour that last succeeded as a fall-back.
extern "C" int ssl_connect_try_all_methods(vpn_session* sess) {
    if (session_uses_ipv4(sess))
        VPN_LOG_INFO_("connect to server [%s], ssl first priority proto: %s.",
                      session_addr_text(sess).c_str(), ssl_version_string());
    else
        VPN_LOG_INFO_("connect to server [%s], ssl  first priority proto: %s.",
                      session_addr_text(sess).c_str(), ssl_version_string());
    VPN_LOG_INFO_("ssl_connect_try_all_methods: g_current_ssl_proto is %d", g_current_ssl_proto);
    if (sess->x509 != nullptr) {
        if (cert_is_sm2(sess->x509)) {
            VPN_LOG_INFO_("current cert x509 is sm2, set g_current_ssl_proto to SSL_PROTOCOL_SM2");
            g_current_ssl_proto = SSL_PROTOCOL_SM2;
        } else {
            VPN_LOG_INFO_("current cert x509 is RSA, set g_current_ssl_proto to SSL_PROTOCOL_RSA");
            // Chosen for every certificate that is not SM2, so one with a P-256 key lands here
            // too.
            g_current_ssl_proto = SSL_PROTOCOL_RSA;
        }
    } else if (sess->x509_ext != nullptr) {
        if (cert_is_sm2(sess->x509_ext)) {
            VPN_LOG_INFO_("current cert x509_ext is sm2, set g_current_ssl_proto to SSL_PROTOCOL_SM2");
            g_current_ssl_proto = SSL_PROTOCOL_SM2;
        } else {
            VPN_LOG_INFO_("current cert x509_ext is RSA, set g_current_ssl_proto to SSL_PROTOCOL_RSA");
            g_current_ssl_proto = SSL_PROTOCOL_RSA;
        }
    }
    // The certificate settles only the order: the other flavour is still tried if this one fails,
    // and its success replaces the choice made above.
    int rc = ssl_conn_use_method(sess);
    VPN_LOG_INFO_("ssl_conn_use_method: ret %d", rc);
    if (rc == VPN_OK) VPN_LOG_INFO_("tunnel socket: %d", sess->sock);
    return rc;
}
