// The standard TLS connect of a session record, and what every connect
// flavour shares: the release path and the record of the gateway certificate.
#include <errno.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <string.h>
#include <unistd.h>

#include "conn_internal.h"
#include "osal.h"
#include "vpn_conn.h"
#include "vpn_errors.h"
#include "vpn_log.h"
#include "vpn_mask.h"

extern "C" {
// Connects a session record to the gateway over standard TLS and releases what a connect leaves
// behind. ssl_connect_vpn opens the TCP leg, may send a marked ClientHello, then has
// run_session_handshake build the TLS context and connection. Socket, context and connection are
// stored in the record as soon as they exist, so conn_fail can drop them from whatever stage was
// reached. The globals are shared by the whole process and describe the latest connect, not one
// session.
int g_ssl_client_cert = 0;
int g_client_peer_cert_rsa_flag = 0;
int g_client_peer_cert_sm2_flag = 0;
int g_disable_tls_1_3_flag = 0;
}

namespace {

constexpr size_t kSessionCookieMin = 12;
// Traffic the library counts for a TCP connect.
constexpr size_t kConnectSent = 90;
constexpr size_t kConnectReceived = 45;

}  // namespace

// The code goes into the record only after the release and is also returned, so callers can end
// with "return conn_fail(...)".
int conn_fail(vpn_session* sess, int code) {
    vpn_conn_release(sess);
    sess->error = code;
    return code;
}

// Built on the first call. Being recursive, it lets a thread that already holds it call
// vpn_session_close_sock.
mtx_t* vpn_conn_sock_lock() {
    static static_mtx lock(MTX_RECURSIVE);
    return lock.get();
}

// The record gets `none` before the descriptor is closed, both under the lock, so a second caller
// finds no socket and cannot close a number the system has since reused. 0 and -1 both count as no
// socket.
extern "C" void vpn_session_close_sock(vpn_session* sess, int32_t none) {
    mtx_guard hold(vpn_conn_sock_lock());
    int32_t fd = vpn_session_sock(sess);
    vpn_session_set_sock(sess, none);
    if (fd != 0 && fd != -1) close(fd);
}

// Can be called on a partly built or already released record: the pointers are cleared and the
// free functions accept null. The connection goes before the context it was made from.
extern "C" void vpn_conn_release(vpn_session* sess) {
    vpn_session_close_sock(sess, 0);
    tls_conn_free(static_cast<tls_conn*>(sess->ssl));
    sess->ssl = nullptr;
    tls_context_free(static_cast<tls_context*>(sess->ctx));
    sess->ctx = nullptr;
}

// Closes and frees nothing. The socket, TLS objects, certificates and keys need another owner
// before this call, otherwise they leak. Clearing the stop flag keeps an earlier stop request from
// ending the next connect on this record.
extern "C" void vpn_session_forget_connection(vpn_session* sess) {
    sess->sock = -1;
    sess->ctx = nullptr;
    sess->ssl = nullptr;
    sess->x509 = nullptr;
    sess->pkey = nullptr;
    sess->x509_ext = nullptr;
    sess->pkey_ext = nullptr;
    sess->chain = nullptr;
    __atomic_store_n(&sess->manually_stop, 0u, __ATOMIC_RELEASE);
}

// The null test must come before strlen. The order of the marks is not checked: "QZsession=a_b+c"
// (15 characters) passes, while "QZsession=ab" has the minimum 12 but fails for lack of '+' and
// '_'.
extern "C" int cookie_has_session_form(const char* cookie) {
    return cookie != nullptr && strlen(cookie) >= kSessionCookieMin &&
           strstr(cookie, "QZsession") != nullptr && strchr(cookie, '=') != nullptr &&
           strchr(cookie, '+') != nullptr && strchr(cookie, '_') != nullptr;
}

// Leaves 0 in the chosen flag when the gateway showed no certificate, otherwise 2 for GM and 1 for
// standard. The reset comes first so that a value from an earlier connection does not survive.
void get_cert_info_flag(tls_conn* conn, int gm) {
    int& flag = gm ? g_client_peer_cert_sm2_flag : g_client_peer_cert_rsa_flag;
    flag = 0;
    X509* cert = tls_conn_peer_certificate(conn, 0);
    if (cert == nullptr) {
        VPN_LOG_INFO_("There is no client peer certificate");
        return;
    }
    VPN_LOG_INFO_("There is a client peer certificate(RSA)");
    flag = gm ? 2 : 1;
    // With a null buffer OpenSSL allocates the text, so it has to go back through OPENSSL_free,
    // which accepts null.
    char* subject = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0);
    if (subject == nullptr) {
        VPN_LOG_INFO_("There is no certificate subject name");
    } else {
        VPN_LOG_INFO_("X509_get_subject_name: %s", subject);
        char* issuer = X509_NAME_oneline(X509_get_issuer_name(cert), nullptr, 0);
        if (issuer == nullptr)
            VPN_LOG_INFO_("There is no certificate issuer name");
        else
            VPN_LOG_INFO_("X509_get_issuer_name: %s", issuer);
        OPENSSL_free(issuer);
    }
    OPENSSL_free(subject);
    X509_free(cert);
}

// Needs a connected socket in sess->sock. VPN_OK means only that the handshake ran to an end: the
// caller must look at out->connected, and on a failure at out->err. On any other return the record
// has already been released.
int run_session_handshake(vpn_session* sess, tls_flavour flavour, const tls_client_options& opts,
                          session_handshake* out) {
    tls_context_failure why;
    tls_context* ctx = tls_context_new(flavour, opts, &why);
    if (ctx == nullptr) {
        if (why == tls_context_failure::ca_file)
            VPN_LOG_INFO_("SSL_CTX_load_verify_server_cert_locations failure");
        else
            VPN_LOG_ERROR_("cannot connect to vpn server, ssl error :%u",
                           static_cast<unsigned>(ERR_peek_error()));
        return conn_fail(sess, VPN_ERR_NOMEM);
    }
    // Stored before the connection is made, so that conn_fail frees the context if tls_conn_new
    // fails.
    sess->ctx = ctx;
    tls_conn* conn = tls_conn_new(ctx, sess->sock, opts);
    if (conn == nullptr) {
        VPN_LOG_ERROR_("cannot connect to vpn server, ssl error :%u",
                       static_cast<unsigned>(ERR_peek_error()));
        return conn_fail(sess, VPN_ERR_NOMEM);
    }
    sess->ssl = conn;
    VPN_LOG_INFO_("ssl connecting to %s", session_addr_text(sess).c_str());
    tls_status st = tls_conn_handshake(conn, session_wait(sess), &out->err);
    // Only a stop request ends here; a timeout or a TLS failure goes back to the caller, which
    // also weighs whether a client certificate was requested.
    if (st == tls_status::stopped) return conn_fail(sess, VPN_ERR_INTERRUPTED);
    out->connected = st == tls_status::ok;
    out->cert_requested = tls_conn_cert_requested(conn);
    return VPN_OK;
}

void log_handshake_failure(const tls_error& err) {
    VPN_LOG_ERROR_("ssl connect failed, error: %d, %d, %d(%s)", err.lib_ret, err.lib_kind,
                   err.sys_errno, strerror(err.sys_errno));
    // 0 is X509_V_OK, so the second line appears only when the chain check left an error.
    if (err.verify_result != 0)
        VPN_LOG_INFO_("SSL_get_verify_result failed, verify_result:%ld, error:%s",
                      err.verify_result, X509_verify_cert_error_string(err.verify_result));
}

// The stop flag is looked at between the stages, since each of them can block. On success the
// record keeps the socket, context and connection.
extern "C" int ssl_connect_vpn(vpn_session* sess) {
    bool hello_is_fatal = false;
    if (sess->flags & VPN_FLAG_NO_FFFFF) {
        VPN_LOG_INFO_("ssl_connect_vpn: this is VPN_FLAG_NO_FFFFF");
        hello_is_fatal = true;
    } else if (cookie_has_session_form(sess->cookie)) {
        VPN_LOG_INFO_("ssl_connect_vpn: this is session");
        hello_is_fatal = true;
    }
    // Cleared before the handshake, which gets its address in the options, so a request from an
    // earlier connect is not taken for this one.
    g_ssl_client_cert = 0;
    if (session_stopping(sess)) return conn_fail(sess, VPN_ERR_INTERRUPTED);

    int rc = open_tcp_leg(sess);
    if (rc != VPN_OK) {
        VPN_LOG_INFO_("sock_connect failed, ret: %d", rc);
        // open_tcp_leg has already released the record, so conn_fail is not needed. The record
        // gets the general code while the caller gets the precise one.
        sess->error = VPN_ERR_SSL_CONNECT;
        return rc;
    }
    count_sent(sess, kConnectSent);
    count_received(sess, kConnectReceived);
    if (session_stopping(sess)) return conn_fail(sess, VPN_ERR_INTERRUPTED);

    // A web application behind a sign-on connection (DUMMY_DEVICE) would
    // fail its handshake on the marked ClientHello.
    if (sess->server_type == kDummyDevice) {
        VPN_LOG_INFO_("sign-on connection, no specific client hello");
    } else if (hello_is_fatal) {
        rc = send_specific_client_hello(sess, 0, 0);
        // Here a failed hello ends the connect; in the branch below it is only logged and the
        // handshake goes on.
        if (rc != VPN_OK) return conn_fail(sess, rc);
        VPN_LOG_INFO_("send specific client hello successfully");
    } else {
        rc = send_specific_client_hello(sess, 0, 1);
        if (rc != VPN_OK)
            VPN_LOG_INFO_("send specific(spa) client hello failed, ret:%d", rc);
        else
            VPN_LOG_INFO_("send specific(spa) client hello successfully");
    }
    if (session_stopping(sess)) return conn_fail(sess, VPN_ERR_INTERRUPTED);

    tls_client_options opts;
    opts.cert = sess->x509;
    opts.key = sess->pkey;
    opts.chain = sess->chain;
    opts.cap_tls12 = g_disable_tls_1_3_flag == 1;
    opts.cert_request_flag = &g_ssl_client_cert;
    // Checked like the GM connect does: a CA file and the check flag.
    if (sess->ca_cert_path[0] != '\0' && (sess->flags & VPN_FLAG_VERIFY_SERVER)) {
        VPN_LOG_INFO_("the ca certificate path: %s", sess->ca_cert_path);
        // A non-empty CA file is what makes tls_verifies_peer report that the chain is to be
        // checked.
        opts.ca_file = sess->ca_cert_path;
        opts.verify_host = sess->host;
    }
    if (sess->x509 != nullptr && sess->pkey != nullptr)
        VPN_LOG_INFO_("certificate type is rsa or ecc, start SSL_use_certificate and SSL_use_PrivateKey");
    session_handshake hs;
    rc = run_session_handshake(sess, tls_flavour::standard, opts, &hs);
    if (rc != VPN_OK) return rc;
    auto* conn = static_cast<tls_conn*>(sess->ssl);
    std::string addr = session_addr_text(sess);
    // A handshake that failed after the gateway asked for a client certificate is not treated as a
    // plain failure: it passes on to the traffic counts and ends as VPN_ERR_NEED_CLIENT_CERT.
    if (!hs.connected && !hs.cert_requested) {
        log_handshake_failure(hs.err);
        return conn_fail(sess, VPN_ERR_SSL_CONNECT);
    }
    if (hs.connected && !hs.cert_requested) {
        VPN_LOG_INFO_("ssl connected to %s", addr.c_str());
        sess->error = VPN_OK;
        get_cert_info_flag(conn, 0);
    }
    // Fixed amounts, not measured ones, counted also for a handshake that ended on a certificate
    // request.
    count_sent(sess, kHandshakeSent);
    count_received(sess, kHandshakeReceived);
    if (session_stopping(sess)) return conn_fail(sess, VPN_ERR_INTERRUPTED);
    VPN_LOG_INFO_("ssl connect test: g_ssl_client_cert=%d, send_specific_id=%d.",
                  g_ssl_client_cert, hello_is_fatal ? 1 : 0);
    if (g_printlogtraffic)
        VPN_LOG_INFO_("ssl connect test: cookie=%s.", mask_secret(sess->cookie).text);
    if (!hs.connected) return conn_fail(sess, VPN_ERR_NEED_CLIENT_CERT);
    VPN_LOG_INFO_("ssl connected to %s", addr.c_str());
    sess->error = VPN_OK;
    return VPN_OK;
}
