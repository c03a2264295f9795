// Copies of the logged-in session record that connect on their own: the
// record taken whole under its lock, with references of the copy's own to
// the certificates it names.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <string.h>

#include "osal.h"
#include "vpn_cert.h"
#include "vpn_conn.h"
#include "vpn_globals.h"

extern "C" int session_take_copy(vpn_session* out, unsigned parts) {
    // Under the record's lock: the session thread rewrites the record and the
    // teardown clears the certificates it shares under it, so the copy is of
    // one session and its references are of live objects.
    mtx_guard hold(current_session_lock());
    const vpn_session* from = &current_session;
    if (from->host[0] == '\0' && (parts & SESSION_COPY_OR_RUNNING) != 0 &&
        g_l3vpn_data.sess.host[0] != '\0')
        from = &g_l3vpn_data.sess;
    copy_session_record(out, from);
    bool has_host = out->host[0] != '\0';
    const unsigned char* bytes = out->cert_data;
    uint32_t bytes_len = out->cert_data_len;
    out->cert_data = nullptr;
    out->cert_data_len = 0;
    if (has_host && (parts & SESSION_COPY_CERTS) != 0) {
        out->sock = -1;
        out->ctx = nullptr;
        out->ssl = nullptr;
        __atomic_store_n(&out->manually_stop, 0u, __ATOMIC_RELEASE);
        vpn_session_certs_take_refs(out);
    } else {
        vpn_session_forget_connection(out);
    }
    if (has_host && (parts & SESSION_COPY_CERT_BYTES) != 0 && bytes != nullptr && bytes_len > 0) {
        out->cert_data = static_cast<unsigned char*>(malloc(bytes_len));
        if (out->cert_data != nullptr) {
            memcpy(out->cert_data, bytes, bytes_len);
            out->cert_data_len = bytes_len;
        }
    }
    return has_host ? 1 : 0;
}

extern "C" int session_take_own_copy(vpn_session* out, unsigned parts) {
    if (session_take_copy(out, parts | SESSION_COPY_CERTS | SESSION_COPY_CERT_BYTES) == 0)
        return 0;
    // Loaded outside the lock: the load may ask the application for a password.
    X509_free(out->x509);
    out->x509 = nullptr;
    EVP_PKEY_free(out->pkey);
    out->pkey = nullptr;
    parse_session_cert_file(out);
    if (out->cert_data != nullptr) {
        OPENSSL_cleanse(out->cert_data, out->cert_data_len);
        free(out->cert_data);
    }
    out->cert_data = nullptr;
    out->cert_data_len = 0;
    return 1;
}
