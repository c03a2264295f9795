/*
 * Private connections of a logged-in session: requests from other threads
 * run on a copy of the session record with a TLS connection of their own, so
 * the session's own connection is never disturbed.
 */
#ifndef TERVOX_VPN_VSITE_H
#define TERVOX_VPN_VSITE_H

#include <openssl/types.h>
#include <stdint.h>

#include "dovev_vpn.h"
#include "vpn_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One open private connection; the caller that opened it owns it and closes
 * it with dovev_vpn_vsite_close or dovev_vpn_tcs_close. */
struct vsite_handle {
    int32_t sock; /* -1 none */
    void* ctx;    /* TLS context of the connection's backend */
    void* ssl;    /* TLS connection of the connection's backend */
    X509* x509;
    EVP_PKEY* pkey;
};

/*
 * Copies the logged-in session (`current_session` when its host is set, else
 * the running session) into `copy`, with its stop flag cleared. With a
 * handle the copy borrows the handle's socket, TLS objects, certificate and
 * key (and is dropped without a release); without one it starts unconnected
 * with the session's client certificate loaded and references of its own,
 * which free_sessoin_data releases. 0, or 6 when no session exists.
 */
int copy_session_data(vpn_session* copy, const vsite_handle* handle);
/* Releases what a copy without a handle owns: TLS objects, certificates and
 * keys, and the socket (never descriptor 0); `sock` is -1 afterwards. */
void free_sessoin_data(vpn_session* copy);

/* 1 when the reply redirects to the gateway's login page (the session has
 * ended there), else 0. */
int is_session_invalid_response(const char* page);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif /* TERVOX_VPN_VSITE_H */
