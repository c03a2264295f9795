// The backends the connection interface knows by name, and what they share.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "tls_conn.h"

// Standard TLS over the system's libssl.
extern const tls_backend tls_libssl_backend;
// The speed tunnel's DTLS 1.0 over the system's libssl.
extern const tls_backend tls_dtls_backend;
// GM TLS over the gm_ssl engine.
extern const tls_backend tls_gm_backend;

// Registers the GM backend; safe to call any number of times.
void tls_gm_backend_register();

// Fills `err` for a failed backend call from the backend's error kind
// (SSL_ERROR_*, the same numbers in both libraries). Want read or write come
// back as such; a clean close or a bare end of stream as closed.
tls_status tls_map_failure(int kind, int ret, int saved_errno, long verify_result, tls_error* err);

// One step of a libssl connection (both libssl backends): the handshake, a
// read, a write, with their failures mapped. `verifying` adds the chain's
// verification result to a failure.
tls_status libssl_connect_step(SSL* ssl, bool verifying, tls_error* err);
tls_status libssl_read_step(SSL* ssl, bool verifying, void* buf, size_t len, size_t* got,
                            tls_error* err);
tls_status libssl_write_step(SSL* ssl, bool verifying, const void* buf, size_t len, size_t* put,
                             tls_error* err);

// Appends records a backend that seals in memory made to the connection's
// sealed bytes; only from inside a backend call (the connection's lock is
// held). False when there was no memory for them.
bool tls_conn_hold_sealed(tls_conn* conn, const void* data, size_t len);

// Whether a verification of the gateway's chain was asked for.
bool tls_verifies_peer(const tls_client_options& opts);

// The gateway's name or address the chain check also matches.
void tls_param_set_host(X509_VERIFY_PARAM* param, const char* host);
