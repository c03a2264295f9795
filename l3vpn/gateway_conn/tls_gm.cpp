// The GM TLS backend over the gm_ssl engine: record version 0x0101, the SM
// suites, and the two certificate pairs of a GM client.
#include <errno.h>
#include <openssl/err.h>

#include <new>

#include "gm_ssl/ssl.h"
#include "tls_backends.h"
#include "vpn_log.h"

namespace {

// Every version off but TLS 1.1, the framing GM records use.
constexpr uint64_t kAllVersionsOff = SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 |
                                     SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3;
constexpr const char* kDefaultCipherList = "ECC-SM4-SM3";

struct gm_conn {
    gmtls::SSL* ssl;
    tls_conn* owner;
    int* cert_request_flag;
    bool verifying;
};

// The engine's certificate callback carries no user data; it runs inside the
// handshake call, on the thread that made it, so that thread knows the
// connection.
thread_local gm_conn* t_handshaking = nullptr;

// The gateway asked for a certificate the context does not have: offer none.
int client_cert_cb(gmtls::SSL* /*ssl*/, X509** /*cert*/, EVP_PKEY** /*key*/) {
    gm_conn* c = t_handshaking;
    if (c != nullptr) {
        if (c->cert_request_flag != nullptr) *c->cert_request_flag = 1;
        tls_conn_note_cert_request(c->owner);
    }
    return 0;
}

void* context_new(const tls_client_options& opts, tls_context_failure* why) {
    gmtls::SSL_CTX* ctx = gmtls::SSL_CTX_new(gmtls::TLS_client_method());
    if (ctx == nullptr) {
        *why = tls_context_failure::no_memory;
        return nullptr;
    }
    gmtls::SSL_CTX_set_options(ctx, kAllVersionsOff);
    gmtls::SSL_CTX_clear_options(ctx, SSL_OP_NO_TLSv1_1);
    gmtls::SSL_CTX_set_handshake_type(ctx, gmtls::HANDSHAKE_TYPE_SM2);
    const char* ciphers = opts.cipher_list != nullptr ? opts.cipher_list : kDefaultCipherList;
    if (gmtls::SSL_CTX_set_cipher_list(ctx, ciphers) != 1)
        VPN_LOG_WARNING_("SSL_CTX_set_cipher_list failed");
    // The first pair is the encryption pair, the second the signing pair. The
    // loaders take references of their own; a refused pair leaves its slots
    // empty and the gateway decides.
    if (opts.cert_ext != nullptr && opts.key_ext != nullptr) {
        gmtls::SSL_CTX_use_certificate_ext(ctx, opts.cert, opts.cert_ext);
        gmtls::SSL_CTX_use_PrivateKey_ext(ctx, opts.key, opts.key_ext);
        ERR_clear_error();
    }
    if (opts.gm_sign_hook != nullptr)
        gmtls::SSL_CTX_set_sign_hook(ctx, opts.gm_sign_hook, opts.gm_sign_hook_arg);
    if (opts.ca_file != nullptr && opts.ca_file[0] != '\0' &&
        gmtls::SSL_CTX_load_verify_locations(ctx, opts.ca_file, nullptr) != 1) {
        gmtls::SSL_CTX_free(ctx);
        *why = tls_context_failure::ca_file;
        return nullptr;
    }
    if (tls_verifies_peer(opts)) gmtls::SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    gmtls::SSL_CTX_set_client_cert_cb(ctx, client_cert_cb);
    return ctx;
}

void context_free(void* ctx) { gmtls::SSL_CTX_free(static_cast<gmtls::SSL_CTX*>(ctx)); }

void* conn_new(void* ctx, int fd, const tls_client_options& opts, tls_conn* owner) {
    gmtls::SSL* ssl = gmtls::SSL_new(static_cast<gmtls::SSL_CTX*>(ctx));
    if (ssl == nullptr) return nullptr;
    auto* c = new (std::nothrow) gm_conn{ssl, owner, opts.cert_request_flag, tls_verifies_peer(opts)};
    if (c == nullptr || gmtls::SSL_set_fd(ssl, fd) != 1) {
        gmtls::SSL_free(ssl);
        delete c;
        return nullptr;
    }
    if (c->verifying) tls_param_set_host(gmtls::SSL_get0_param(ssl), opts.verify_host);
    gmtls::SSL_ctrl(ssl, SSL_CTRL_MODE,
                    SSL_MODE_AUTO_RETRY | SSL_MODE_ENABLE_PARTIAL_WRITE |
                        SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER,
                    nullptr);
    gmtls::SSL_set_connect_state(ssl);
    return c;
}

void conn_free(void* conn) {
    auto* c = static_cast<gm_conn*>(conn);
    gmtls::SSL_free(c->ssl);
    delete c;
}

tls_status map_result(gm_conn* c, int ret, tls_error* err) {
    int kind = gmtls::SSL_get_error(c->ssl, ret);
    int saved_errno = errno;
    long verify = c->verifying ? gmtls::SSL_get_verify_result(c->ssl) : X509_V_OK;
    return tls_map_failure(kind, ret, saved_errno, verify, err);
}

tls_status handshake(void* conn, tls_error* err) {
    auto* c = static_cast<gm_conn*>(conn);
    ERR_clear_error();
    errno = 0;
    t_handshaking = c;
    int ret = gmtls::SSL_connect(c->ssl);
    t_handshaking = nullptr;
    if (ret == 1) return tls_status::ok;
    return map_result(c, ret, err);
}

tls_status read(void* conn, void* buf, size_t len, size_t* got, tls_error* err) {
    auto* c = static_cast<gm_conn*>(conn);
    ERR_clear_error();
    errno = 0;
    if (gmtls::SSL_read_ex(c->ssl, buf, len, got) == 1) return tls_status::ok;
    return map_result(c, 0, err);
}

tls_status write(void* conn, const void* buf, size_t len, size_t* put, tls_error* err) {
    auto* c = static_cast<gm_conn*>(conn);
    ERR_clear_error();
    errno = 0;
    if (gmtls::SSL_write_ex(c->ssl, buf, len, put) == 1) return tls_status::ok;
    return map_result(c, 0, err);
}

size_t pending(void* conn) {
    gmtls::SSL* ssl = static_cast<gm_conn*>(conn)->ssl;
    size_t n = static_cast<size_t>(gmtls::SSL_pending(ssl));
    // A whole record read ahead behind application data: no socket wait announces it.
    if (n == 0 && gmtls::SSL_has_whole_record(ssl) == 1) n = 1;
    return n;
}

void shutdown(void* conn) {
    ERR_clear_error();
    gmtls::SSL_shutdown(static_cast<gm_conn*>(conn)->ssl);
}

// which 0: the gateway's encryption certificate; 1: its signing certificate.
X509* peer_certificate(void* conn, int which) {
    gmtls::SSL* ssl = static_cast<gm_conn*>(conn)->ssl;
    return which == 0 ? gmtls::SSL_get1_peer_certificate(ssl) : gmtls::SSL_get_peer_certificate_ext(ssl);
}

long verify_result(void* conn) {
    auto* c = static_cast<gm_conn*>(conn);
    return c->verifying ? gmtls::SSL_get_verify_result(c->ssl) : X509_V_OK;
}

}  // namespace

const tls_backend tls_gm_backend = {
    "gm_ssl",     tls_flavour::gm, context_new, context_free, conn_new, conn_free,
    handshake,    read,            write,       pending,      shutdown, peer_certificate,
    verify_result, nullptr,        nullptr,      nullptr,      nullptr,  nullptr,
    nullptr,       false,
};

void tls_gm_backend_register() { tls_backend_register(&tls_gm_backend); }
