// Private copies of the logged-in session and the private connection handle:
// requests from other threads run on connections of their own.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>

#include "aaa_internal.h"
#include "tls_conn.h"
#include "vpn_c_boundary.h"
#include "vpn_cert.h"
#include "vpn_conn.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_log.h"
#include "vpn_vsite.h"

// Gives a caller a gateway connection apart from the session's own. dovev_vpn_vsite_connect copies
// the session, connects the copy and moves the socket, TLS objects and certificates into a heap
// handle, which dovev_vpn_vsite_close later frees. Given such a handle, copy_session_data lends
// its five members to a new copy without taking ownership, so that copy must not go through
// free_sessoin_data while the handle is in use.
extern "C" int copy_session_data(vpn_session* copy, const vsite_handle* handle) {
    // Without a handle the copy loads its own certificates, so its pointers
    // and bytes are its own and loading and releasing them never touches the
    // session's.
    int has_host = handle == nullptr ? session_take_own_copy(copy, SESSION_COPY_OR_RUNNING)
                                     : session_take_copy(copy, SESSION_COPY_OR_RUNNING);
    if (has_host == 0) {
        VPN_LOG_INFO_("session is invalid, cannot get session data");
        return VPN_ERR_SESSION_INVALID;
    }
    if (handle != nullptr) {
        copy->sock = handle->sock;
        copy->ctx = handle->ctx;
        copy->ssl = handle->ssl;
        copy->x509 = handle->x509;
        copy->pkey = handle->pkey;
    }
    return VPN_OK;
}

// Releases what the copy holds, not the structure itself; the socket is set to -1 so that its old
// number is not used again.
extern "C" void free_sessoin_data(vpn_session* copy) {
    if (copy == nullptr)
        return;
    vpn_conn_release(copy);
    copy->sock = -1;
    vpn_session_certs_release(copy);
}

namespace aaa {

// Moves ownership from the copy to the handle. The five members are emptied first, so
// free_sessoin_data releases only what is left. If calloc fails they stay in the copy, are
// released with it, and the caller gets null.
vsite_handle* handle_of_copy(vpn_session* copy) {
    auto* handle = static_cast<vsite_handle*>(calloc(1, sizeof(vsite_handle)));
    if (handle != nullptr) {
        *handle = {copy->sock, copy->ctx, copy->ssl, copy->x509, copy->pkey};
        copy->sock = -1;
        copy->ctx = nullptr;
        copy->ssl = nullptr;
        copy->x509 = nullptr;
        copy->pkey = nullptr;
    }
    free_sessoin_data(copy);
    return handle;
}

}  // namespace aaa

extern "C" int dovev_vpn_vsite_connect(vsite_handle** out) {
    return c_boundary(__func__, VPN_ERR_NOMEM, [&]() -> int {
        if (out == nullptr)
            return VPN_ERR_PARAMETER;
        *out = nullptr;
        aaa::session_copy copy = aaa::new_session_copy();
        if (!copy)
            return VPN_ERR_NOMEM;
        int rc = copy_session_data(copy.get(), nullptr);
        if (rc != VPN_OK)
            return rc;
        rc = ssl_connect_try_all_methods(copy.get());
        if (rc != VPN_OK) {
            VPN_LOG_WARNING_("connect to VPN server failed, error: %d", copy->error);
            // The copy's own error is preferred when it is set, and is read before the copy is
            // released.
            rc = copy->error != VPN_OK ? copy->error : rc;
            free_sessoin_data(copy.get());
            return rc;
        }
        *out = aaa::handle_of_copy(copy.get());
        return *out != nullptr ? VPN_OK : VPN_ERR_NOMEM;
    });
}

// Null is accepted; otherwise the handle is gone afterwards and must not be closed twice. The TLS
// connection is freed before its context, and the socket is closed after both.
extern "C" int dovev_vpn_vsite_close(vsite_handle* handle) {
    if (handle == nullptr)
        return VPN_OK;
    tls_conn_free(static_cast<tls_conn*>(handle->ssl));
    tls_context_free(static_cast<tls_context*>(handle->ctx));
    EVP_PKEY_free(handle->pkey);
    X509_free(handle->x509);
    // A socket of 0 counts as none, like -1, so descriptor 0 is never closed here.
    if (handle->sock != -1 && handle->sock != 0)
        close(handle->sock);
    free(handle);
    return VPN_OK;
}
