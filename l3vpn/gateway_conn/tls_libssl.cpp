// The standard TLS backend over libssl.
#include <errno.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>

#include <new>
#include <string>

#include "tls_backends.h"

namespace {

struct libssl_conn {
    SSL* ssl;
    tls_conn* owner;
    int* cert_request_flag;
    bool verifying;  // the gateway's chain is checked
    int fd;
    // Records of a batch not yet on the socket, and the BIO the batch's
    // writes go to, which appends them there (kept for the next batch).
    std::string held = {};
    size_t held_at = 0;
    BIO* staging = nullptr;
};

// A sink BIO whose writes append to the connection's held records.
int held_write(BIO* b, const char* data, int len) {
    auto* c = static_cast<libssl_conn*>(BIO_get_data(b));
    if (len <= 0) return 0;
    c->held.append(data, static_cast<size_t>(len));
    return len;
}

long held_ctrl(BIO* /*b*/, int cmd, long /*num*/, void* /*ptr*/) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* held_method() {
    // Made once; a racing second call only leaks one small table.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "held records");
        if (m != nullptr) {
            BIO_meth_set_write(m, held_write);
            BIO_meth_set_ctrl(m, held_ctrl);
        }
        return m;
    }();
    return method;
}

// Sends what a batch left; every step that may write calls it first.
tls_status send_held(libssl_conn* c, tls_error* err) {
    while (c->held_at < c->held.size()) {
        ssize_t n = send(c->fd, c->held.data() + c->held_at, c->held.size() - c->held_at,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c->held_at += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return tls_status::want_write;
        err->kind = tls_error_kind::syscall;
        err->sys_errno = n < 0 ? errno : EPIPE;
        return tls_status::failed;
    }
    c->held.clear();
    c->held_at = 0;
    return tls_status::ok;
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
                                             tls_verifies_peer(opts), fd};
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
    if (SSL_set_fd(ssl, fd) != 1 || SSL_set_ex_data(ssl, owner_index(), c) != 1) {
        SSL_free(ssl);
        delete c;
        return nullptr;
    }
    SSL_set_connect_state(ssl);
    return c;
}

void conn_free(void* conn) {
    auto* c = static_cast<libssl_conn*>(conn);
    SSL_free(c->ssl);
    BIO_free(c->staging);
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
    tls_status held = send_held(c, err);
    if (held != tls_status::ok) return held;
    return libssl_connect_step(c->ssl, c->verifying, err);
}

tls_status read(void* conn, void* buf, size_t len, size_t* got, tls_error* err) {
    auto* c = static_cast<libssl_conn*>(conn);
    tls_status held = send_held(c, err);
    if (held != tls_status::ok) return held;
    return libssl_read_step(c->ssl, c->verifying, buf, len, got, err);
}

tls_status write(void* conn, const void* buf, size_t len, size_t* put, tls_error* err) {
    auto* c = static_cast<libssl_conn*>(conn);
    tls_status held = send_held(c, err);
    if (held != tls_status::ok) return held;
    return libssl_write_step(c->ssl, c->verifying, buf, len, put, err);
}

size_t pending(void* conn) {
    return static_cast<size_t>(SSL_pending(static_cast<libssl_conn*>(conn)->ssl));
}

void shutdown(void* conn) {
    auto* c = static_cast<libssl_conn*>(conn);
    tls_error ignored;
    if (send_held(c, &ignored) != tls_status::ok) return;
    ERR_clear_error();
    SSL_shutdown(c->ssl);
}

// Each message its own SSL_write, into memory: one socket send carries many
// records later.
tls_status encrypt_each(void* conn, const tls_msg* msgs, size_t n, tls_error* err) {
    auto* c = static_cast<libssl_conn*>(conn);
    if (c->staging == nullptr) {
        BIO_METHOD* method = held_method();
        c->staging = method != nullptr ? BIO_new(method) : nullptr;
        if (c->staging == nullptr) {
            err->kind = tls_error_kind::protocol;
            return tls_status::failed;
        }
        BIO_set_data(c->staging, c);
        BIO_set_init(c->staging, 1);
    }
    BIO* socket_bio = SSL_get_wbio(c->ssl);
    BIO_up_ref(socket_bio);
    BIO_up_ref(c->staging);
    SSL_set0_wbio(c->ssl, c->staging);
    tls_status st = tls_status::ok;
    ERR_clear_error();
    errno = 0;
    for (size_t i = 0; i < n && st == tls_status::ok; ++i) {
        size_t put = 0;
        if (SSL_write_ex(c->ssl, msgs[i].data, msgs[i].len, &put) != 1 || put != msgs[i].len) {
            st = map_result(c, 0, err);
            // Memory never blocks: any wish to wait is a failure here.
            if (st != tls_status::failed) {
                err->kind = tls_error_kind::protocol;
                st = tls_status::failed;
            }
        }
    }
    SSL_set0_wbio(c->ssl, socket_bio);
    return st;
}

tls_status flush(void* conn, tls_error* err) { return send_held(static_cast<libssl_conn*>(conn), err); }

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
    verify_result, encrypt_each,         flush,       nullptr,      nullptr,  nullptr,
    nullptr,
};
