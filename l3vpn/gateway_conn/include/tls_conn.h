// One TLS connection to the gateway, whatever the flavour.
//
// Code above this interface includes no backend header: it creates a context
// and a connection for a flavour, and from then on handshakes, reads, writes
// and closes through these calls. A session record's `ctx` points at the
// tls_context and its `ssl` at the tls_conn; both are freed by
// vpn_conn_release (vpn_conn.h).
//
// Threads: one reader and up to two writers may use one connection at once.
// Every call into the backend runs under the connection's lock; waiting for
// the socket happens outside it, with poll, in short slices so that a stop
// flag ends the wait. A backend that seals in memory leaves the socket's
// sends to this interface, which makes them without the lock, in the order
// the records were made. Writers are also serialised among themselves for one
// whole message, so records of two messages never interleave; the reader
// never takes that order lock.
#pragma once

#include <openssl/types.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

enum class tls_flavour : int {
    standard = 2,  // SSL_PROTOCOL_RSA
    gm = 6,        // SSL_PROTOCOL_SM2
    dtls = 100,    // the speed tunnel's DTLS 1.0 over a connected UDP socket
};

enum class tls_status {
    ok,
    want_read,   // backend results only: the interface waits and retries
    want_write,
    closed,      // the peer closed the connection
    failed,      // see the tls_error
    stopped,     // the caller's stop flag was set during a wait
    timed_out,
};

enum class tls_error_kind {
    none,
    closed,     // orderly close or end of stream
    syscall,    // the socket failed; sys_errno says why
    protocol,   // the TLS library refused the peer or itself failed
    verify,     // the peer's certificate did not verify
};

struct tls_error {
    tls_error_kind kind = tls_error_kind::none;
    int lib_ret = 0;             // the backend call's own result
    int lib_kind = 0;            // the backend's error kind for that result
    int sys_errno = 0;
    unsigned long lib_code = 0;  // first queued library error code
    long verify_result = 0;      // 0 when verified or not checked
};

// How long a call may wait for the socket: -1 without limit. A non-null
// `stop` that becomes non-zero ends the wait with tls_status::stopped.
struct tls_wait {
    const uint32_t* stop = nullptr;
    int timeout_ms = -1;
};

namespace gmtls {
struct SSL;
}

// GM: signs CertificateVerify for a signing pair whose key is held elsewhere
// (a USB key): `digest` is the SM3 digest of the handshake messages; the
// DER signature goes to `sig` (`*sig_len` holds its capacity on entry).
using tls_gm_sign_hook = int (*)(gmtls::SSL* ssl, void* arg, EVP_PKEY* key,
                                 const unsigned char* digest, size_t digest_len,
                                 unsigned char* sig, size_t* sig_len);

// What a gateway context needs. Certificates and keys stay the caller's: the
// backend takes references of its own.
struct tls_client_options {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    X509* cert_ext = nullptr;  // GM: the signing pair
    EVP_PKEY* key_ext = nullptr;
    STACK_OF(X509)* chain = nullptr;
    const char* ca_file = nullptr;      // verify the gateway's chain against this file
    const char* verify_host = nullptr;  // and its name or address (with ca_file)
    // Verify the chain even without ca_file (against an empty store, so it fails).
    bool verify_peer = false;
    bool cap_tls12 = false;
    const char* cipher_list = nullptr;
    // Set to 1 when the gateway asks for a certificate the connection does not have.
    int* cert_request_flag = nullptr;
    tls_gm_sign_hook gm_sign_hook = nullptr;
    void* gm_sign_hook_arg = nullptr;
    // DTLS: the MTU records are cut to (0: the library's), and the address the
    // datagram BIO names as its peer.
    uint16_t dtls_mtu = 0;
    const struct sockaddr* dtls_peer = nullptr;
};

// Why a context could not be made.
enum class tls_context_failure { none, no_memory, ca_file };

struct tls_context;
struct tls_conn;

// One message of a batch written with tls_conn_write_each.
struct tls_msg {
    const void* data;
    size_t len;
};

// One backend: a table of operations over its own objects.
struct tls_backend {
    const char* name;
    tls_flavour flavour;
    void* (*context_new)(const tls_client_options& opts, tls_context_failure* why);
    void (*context_free)(void* ctx);
    void* (*conn_new)(void* ctx, int fd, const tls_client_options& opts, tls_conn* owner);
    void (*conn_free)(void* conn);
    tls_status (*handshake)(void* conn, tls_error* err);
    tls_status (*read)(void* conn, void* buf, size_t len, size_t* got, tls_error* err);
    tls_status (*write)(void* conn, const void* buf, size_t len, size_t* put, tls_error* err);
    size_t (*pending)(void* conn);
    void (*shutdown)(void* conn);
    X509* (*peer_certificate)(void* conn, int which);  // a new reference, or null
    long (*verify_result)(void* conn);
    // Optional (null: a batch is written message by message). Encrypts each
    // message as a TLS write of its own into bytes held for the socket, with
    // no socket call; flush sends what is held (none when the backend seals in
    // memory). Every other step sends what is held before it touches the
    // socket, so records never leave out of order.
    tls_status (*encrypt_each)(void* conn, const tls_msg* msgs, size_t n, tls_error* err);
    tls_status (*flush)(void* conn, tls_error* err);
    // Datagram backends only (null otherwise): milliseconds until a lost
    // flight must be sent again (-1: no timer runs), and the resend itself.
    int (*retransmit_in_ms)(void* conn);
    void (*retransmit)(void* conn);
    // Datagram backends only: `len` bytes sealed as a record into `out`
    // (`cap` bytes) instead of being sent; the record's length, 0 on failure.
    size_t (*seal)(void* conn, const void* buf, size_t len, uint8_t* out, size_t cap);
    // Datagram backends only: one datagram the caller received itself (null
    // and 0: none, only what the connection holds), its records' data into
    // `out` (`cap` bytes, `*got` of them); what does not fit stays held.
    tls_status (*open)(void* conn, const void* datagram, size_t len, void* out, size_t cap,
                       size_t* got, tls_error* err);
    // The backend's records go to the connection's sealed bytes
    // (tls_conn_hold_sealed), never to the socket: the interface sends them
    // outside the lock, and no flush is needed.
    bool seals_in_memory;
};

// The standard and DTLS backends are always there; the GM backend registers itself.
const tls_backend* tls_backend_find(tls_flavour flavour);
void tls_backend_register(const tls_backend* backend);

tls_context* tls_context_new(tls_flavour flavour, const tls_client_options& opts,
                             tls_context_failure* why);
void tls_context_free(tls_context* ctx);
tls_flavour tls_context_flavour(const tls_context* ctx);

// Puts `fd` in non-blocking mode; the descriptor stays the caller's.
tls_conn* tls_conn_new(tls_context* ctx, int fd, const tls_client_options& opts);
void tls_conn_free(tls_conn* conn);

tls_status tls_conn_handshake(tls_conn* conn, const tls_wait& wait, tls_error* err = nullptr);
// Reads what is there, up to `len` bytes (at least one unless the result is not ok).
tls_status tls_conn_read(tls_conn* conn, void* buf, size_t len, size_t* got,
                         const tls_wait& wait, tls_error* err = nullptr);
// Writes all of `len` bytes; `put` tells how many went out before a failure.
tls_status tls_conn_write(tls_conn* conn, const void* buf, size_t len, size_t* put,
                          const tls_wait& wait, tls_error* err = nullptr);
// Writes each message as a TLS write of its own, in order, as one message of
// the writers' order; their records share socket sends. ok once all went out.
tls_status tls_conn_write_each(tls_conn* conn, const tls_msg* msgs, size_t n, const tls_wait& wait,
                               tls_error* err = nullptr);
size_t tls_conn_pending(tls_conn* conn);
// A datagram connection's record of `len` bytes, built into `out` for the
// caller to send itself (several at once): its length, 0 when the backend
// cannot seal or the record does not fit `cap`.
size_t tls_conn_seal(tls_conn* conn, const void* buf, size_t len, uint8_t* out, size_t cap);
// A datagram connection's reader: one datagram the caller received itself
// (several at once), opened from memory; its records' data, up to `cap`
// bytes, into `out` (`*got`: 0 when it held none, as for a record the
// connection dropped). What does not fit stays held: null and 0 read it.
// The connection never reads its socket while its reader opens datagrams.
tls_status tls_conn_open(tls_conn* conn, const void* datagram, size_t len, void* out, size_t cap,
                         size_t* got, tls_error* err = nullptr);
// Several datagrams opened in order under one hold of the lock, their data
// one after the other into `out`: the first always, each next one while its
// length fits the room left (a datagram's data is never longer). `*opened`
// tells how many were taken; a failure ends the run, what came before counts.
tls_status tls_conn_open_each(tls_conn* conn, const tls_msg* datagrams, size_t n, void* out,
                              size_t cap, size_t* got, size_t* opened, tls_error* err = nullptr);
// Several records sealed in order under one hold of the lock, record i into
// `outs[i]` (`cap` bytes), its length into `lens[i]`: how many were sealed
// (fewer: the next one could not be).
size_t tls_conn_seal_each(tls_conn* conn, const tls_msg* msgs, size_t n, uint8_t* const* outs,
                          size_t cap, size_t* lens);
void tls_conn_shutdown(tls_conn* conn);
// which 0: the peer's certificate (GM: its encryption certificate); 1: GM signing.
X509* tls_conn_peer_certificate(tls_conn* conn, int which);
long tls_conn_verify_result(tls_conn* conn);
tls_flavour tls_conn_flavour(const tls_conn* conn);
int tls_conn_fd(const tls_conn* conn);
// Whether the gateway asked this connection for a certificate it did not have.
bool tls_conn_cert_requested(const tls_conn* conn);
// Backends report a certificate request through this.
void tls_conn_note_cert_request(tls_conn* conn);
