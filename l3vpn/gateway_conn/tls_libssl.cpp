// The standard TLS backend over libssl.
#include <errno.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <new>

#include "tls_backends.h"

namespace {

struct libssl_conn {
    SSL* ssl;
    tls_conn* owner;
    int* cert_request_flag;
    bool verifying;  // the gateway's chain is checked
};

// The SSL's write side: every record it makes goes to the connection's sealed
// bytes, which the interface sends without the connection's lock.
int sealed_write(BIO* b, const char* data, int len) {
    auto* c = static_cast<libssl_conn*>(BIO_get_data(b));
    if (len <= 0) return 0;
    return tls_conn_hold_sealed(c->owner, data, static_cast<size_t>(len)) ? len : -1;
}

long sealed_ctrl(BIO* /*b*/, int cmd, long /*num*/, void* /*ptr*/) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* sealed_method() {
    // Made once; a racing second call only leaks one small table.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "sealed records");
        if (m != nullptr) {
            BIO_meth_set_write(m, sealed_write);
            BIO_meth_set_ctrl(m, sealed_ctrl);
        }
        return m;
    }();
    return method;
}

int g_owner_index = -1;

int owner_index() {
    // Initialised once by the first context; a second racing call only wastes an index.
    if (g_owner_index < 0) g_owner_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return g_owner_index;
}

// The gateway asked for a certificate that was not set on the connection:
// offer none, so the handshake answers with an empty certificate list.
int client_cert_cb(SSL* ssl, X509** /*cert*/, EVP_PKEY** /*key*/) {
    auto* c = static_cast<libssl_conn*>(SSL_get_ex_data(ssl, owner_index()));
    if (c != nullptr) {
        if (c->cert_request_flag != nullptr) *c->cert_request_flag = 1;
        tls_conn_note_cert_request(c->owner);
    }
    return 0;
}

void* context_new(const tls_client_options& opts, tls_context_failure* why) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        *why = tls_context_failure::no_memory;
        return nullptr;
    }
    if (opts.cipher_list != nullptr) SSL_CTX_set_cipher_list(ctx, opts.cipher_list);
    // Gateways still speak TLS 1.0 with old keys; the system policy of TLS 1.2
    // and level 2 would refuse them. Only the gateway's contexts are relaxed.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, opts.cap_tls12 ? TLS1_2_VERSION : 0);
    // A gateway that drops the TCP connection without close_notify has closed it.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_client_cert_cb(ctx, client_cert_cb);
    if (opts.ca_file != nullptr && opts.ca_file[0] != '\0' &&
        SSL_CTX_load_verify_locations(ctx, opts.ca_file, nullptr) != 1) {
        SSL_CTX_free(ctx);
        *why = tls_context_failure::ca_file;
        return nullptr;
    }
    if (tls_verifies_peer(opts)) SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return ctx;
}

void context_free(void* ctx) { SSL_CTX_free(static_cast<SSL_CTX*>(ctx)); }

void* conn_new(void* ctx, int fd, const tls_client_options& opts, tls_conn* owner) {
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx));
    if (ssl == nullptr) return nullptr;
    auto* c = new (std::nothrow) libssl_conn{ssl, owner, opts.cert_request_flag,
                                             tls_verifies_peer(opts)};
    if (c == nullptr) {
        SSL_free(ssl);
        return nullptr;
    }
    if (opts.cert != nullptr && opts.key != nullptr) {
        SSL_use_certificate(ssl, opts.cert);
        SSL_use_PrivateKey(ssl, opts.key);
    }
    if (opts.chain != nullptr) SSL_set1_chain(ssl, opts.chain);
    if (c->verifying) tls_param_set_host(SSL_get0_param(ssl), opts.verify_host);
    SSL_set_mode(ssl, SSL_MODE_AUTO_RETRY | SSL_MODE_ENABLE_PARTIAL_WRITE |
                          SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    BIO_METHOD* method = sealed_method();
    BIO* sealed = method != nullptr ? BIO_new(method) : nullptr;
    if (sealed != nullptr) {
        BIO_set_data(sealed, c);
        BIO_set_init(sealed, 1);
    }
    if (sealed == nullptr || SSL_set_rfd(ssl, fd) != 1 ||
        SSL_set_ex_data(ssl, owner_index(), c) != 1) {
        BIO_free(sealed);
        SSL_free(ssl);
        delete c;
        return nullptr;
    }
    SSL_set0_wbio(ssl, sealed);
    SSL_set_connect_state(ssl);
    return c;
}

void conn_free(void* conn) {
    auto* c = static_cast<libssl_conn*>(conn);
    SSL_free(c->ssl);
    delete c;
}

// Maps a failed libssl call onto the interface's results.
tls_status map_result(SSL* ssl, bool verifying, int ret, tls_error* err) {
    int kind = SSL_get_error(ssl, ret);
    int saved_errno = errno;
    // Without a check the library still records why the chain would fail.
    long verify = verifying ? SSL_get_verify_result(ssl) : X509_V_OK;
    return tls_map_failure(kind, ret, saved_errno, verify, err);
}

tls_status map_result(libssl_conn* c, int ret, tls_error* err) {
    return map_result(c->ssl, c->verifying, ret, err);
}

tls_status handshake(void* conn, tls_error* err) {
    auto* c = static_cast<libssl_conn*>(conn);
    return libssl_connect_step(c->ssl, c->verifying, err);
}

tls_status read(void* conn, void* buf, size_t len, size_t* got, tls_error* err) {
    auto* c = static_cast<libssl_conn*>(conn);
    return libssl_read_step(c->ssl, c->verifying, buf, len, got, err);
}

tls_status write(void* conn, const void* buf, size_t len, size_t* put, tls_error* err) {
    auto* c = static_cast<libssl_conn*>(conn);
    return libssl_write_step(c->ssl, c->verifying, buf, len, put, err);
}

size_t pending(void* conn) {
    return static_cast<size_t>(SSL_pending(static_cast<libssl_conn*>(conn)->ssl));
}

void shutdown(void* conn) {
    ERR_clear_error();
    SSL_shutdown(static_cast<libssl_conn*>(conn)->ssl);
}

// Each message its own SSL_write: one socket send carries many records later.
tls_status encrypt_each(void* conn, const tls_msg* msgs, size_t n, tls_error* err) {
    auto* c = static_cast<libssl_conn*>(conn);
    ERR_clear_error();
    errno = 0;
    for (size_t i = 0; i < n; ++i) {
        size_t put = 0;
        if (SSL_write_ex(c->ssl, msgs[i].data, msgs[i].len, &put) != 1 || put != msgs[i].len) {
            tls_status st = map_result(c, 0, err);
            // Memory never blocks: any wish to wait is a failure here.
            if (st != tls_status::failed) err->kind = tls_error_kind::protocol;
            return tls_status::failed;
        }
    }
    return tls_status::ok;
}

X509* peer_certificate(void* conn, int which) {
    if (which != 0) return nullptr;
    return SSL_get1_peer_certificate(static_cast<libssl_conn*>(conn)->ssl);
}

long verify_result(void* conn) {
    auto* c = static_cast<libssl_conn*>(conn);
    return c->verifying ? SSL_get_verify_result(c->ssl) : X509_V_OK;
}

}  // namespace

tls_status libssl_connect_step(SSL* ssl, bool verifying, tls_error* err) {
    ERR_clear_error();
    errno = 0;
    int ret = SSL_connect(ssl);
    if (ret == 1) return tls_status::ok;
    return map_result(ssl, verifying, ret, err);
}

tls_status libssl_read_step(SSL* ssl, bool verifying, void* buf, size_t len, size_t* got,
                            tls_error* err) {
    ERR_clear_error();
    errno = 0;
    if (SSL_read_ex(ssl, buf, len, got) == 1) return tls_status::ok;
    return map_result(ssl, verifying, 0, err);
}

tls_status libssl_write_step(SSL* ssl, bool verifying, const void* buf, size_t len, size_t* put,
                             tls_error* err) {
    ERR_clear_error();
    errno = 0;
    if (SSL_write_ex(ssl, buf, len, put) == 1) return tls_status::ok;
    return map_result(ssl, verifying, 0, err);
}

const tls_backend tls_libssl_backend = {
    "libssl",     tls_flavour::standard, context_new, context_free, conn_new, conn_free,
    handshake,    read,                  write,       pending,      shutdown, peer_certificate,
    verify_result, encrypt_each,         nullptr,     nullptr,      nullptr,  nullptr,
    nullptr,       true,
};
