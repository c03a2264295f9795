// The speed tunnel's DTLS backend over libssl: DTLS 1.0 only, on a UDP
// socket the caller has connected to the gateway.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string.h>

#include <new>

#include "tls_backends.h"

namespace {

// Where a record being sealed goes instead of the socket.
struct capture {
    uint8_t* out = nullptr;  // null: writes pass through to the socket
    size_t cap = 0;
    size_t len = 0;
    bool overflow = false;
};

// Where the next datagram comes from: the caller's memory while it opens
// datagrams it received itself, else the socket.
struct feed {
    bool active = false;
    const uint8_t* data = nullptr;  // null once libssl took the datagram
    size_t len = 0;
};

struct dtls_conn {
    SSL* ssl;
    capture sealing;  // under the connection's lock, as every call here
    feed opening;
};

// The write side of the connection: a filter in front of the datagram BIO
// that keeps a record being sealed and passes everything else on.
int capture_write(BIO* b, const char* data, size_t len, size_t* written) {
    auto* c = static_cast<capture*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (c->out == nullptr) {
        int ok = BIO_write_ex(BIO_next(b), data, len, written);
        BIO_copy_next_retry(b);
        return ok;
    }
    if (len > c->cap - c->len) {
        c->overflow = true;
        return 0;
    }
    memcpy(c->out + c->len, data, len);
    c->len += len;
    *written = len;
    return 1;
}

// The read side: a filter in front of the datagram BIO that hands libssl
// the datagram being opened, once, and else reads the socket.
int feed_read(BIO* b, char* out, size_t cap, size_t* got) {
    auto* f = static_cast<feed*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (!f->active) {
        int ok = BIO_read_ex(BIO_next(b), out, cap, got);
        BIO_copy_next_retry(b);
        return ok;
    }
    if (f->data == nullptr) {
        // Taken already: the next datagram is the caller's to give.
        BIO_set_retry_read(b);
        return 0;
    }
    // A datagram longer than the room is cut, as a socket would cut it.
    size_t n = f->len < cap ? f->len : cap;
    memcpy(out, f->data, n);
    f->data = nullptr;
    *got = n;
    return 1;
}

long filter_ctrl(BIO* b, int cmd, long num, void* ptr) {
    return BIO_ctrl(BIO_next(b), cmd, num, ptr);
}

int filter_create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

// A filter in front of the datagram BIO for one side (read or write);
// every control goes on to the datagram BIO.
BIO_METHOD* filter_method(const char* name, int (*read)(BIO*, char*, size_t, size_t*),
                          int (*write)(BIO*, const char*, size_t, size_t*)) {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_FILTER, name);
    if (m == nullptr) return nullptr;
    if (read != nullptr) BIO_meth_set_read_ex(m, read);
    if (write != nullptr) BIO_meth_set_write_ex(m, write);
    BIO_meth_set_ctrl(m, filter_ctrl);
    BIO_meth_set_create(m, filter_create);
    return m;
}

const BIO_METHOD* feed_method() {
    static BIO_METHOD* method = filter_method("dtls datagram feed", feed_read, nullptr);
    return method;
}

const BIO_METHOD* capture_method() {
    static BIO_METHOD* method = filter_method("dtls record capture", nullptr, capture_write);
    return method;
}

void* context_new(const tls_client_options& opts, tls_context_failure* why) {
    SSL_CTX* ctx = SSL_CTX_new(DTLS_client_method());
    if (ctx == nullptr) {
        *why = tls_context_failure::no_memory;
        return nullptr;
    }
    // Gateways speak DTLS 1.0 only, whose signatures OpenSSL 3 refuses at its
    // default security level: this context alone is relaxed.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, DTLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, DTLS1_VERSION);
    if (opts.cipher_list != nullptr) SSL_CTX_set_cipher_list(ctx, opts.cipher_list);
    return ctx;
}

void context_free(void* ctx) { SSL_CTX_free(static_cast<SSL_CTX*>(ctx)); }

void* conn_new(void* ctx, int fd, const tls_client_options& opts, tls_conn* /*owner*/) {
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx));
    if (ssl == nullptr) return nullptr;
    BIO* bio = BIO_new_dgram(fd, BIO_NOCLOSE);
    const BIO_METHOD* method = capture_method();
    BIO* writer = method != nullptr ? BIO_new(method) : nullptr;
    const BIO_METHOD* read_method = feed_method();
    BIO* reader = read_method != nullptr ? BIO_new(read_method) : nullptr;
    auto* c = new (std::nothrow) dtls_conn{ssl, {}, {}};
    if (bio == nullptr || writer == nullptr || reader == nullptr || c == nullptr ||
        BIO_up_ref(bio) != 1) {
        BIO_free(reader);
        BIO_free(writer);
        BIO_free(bio);
        SSL_free(ssl);
        delete c;
        return nullptr;
    }
    BIO_set_data(writer, &c->sealing);
    BIO_set_data(reader, &c->opening);
    // The connection reads through the feed and writes through the capture
    // in front of the datagram BIO; each holds one reference of it.
    BIO_push(writer, bio);
    BIO_push(reader, bio);
    if (opts.dtls_peer != nullptr)
        BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, const_cast<sockaddr*>(opts.dtls_peer));
    SSL_set_read_ahead(ssl, 1);
    if (opts.dtls_mtu != 0) {
        // The tunnel's MTU, not the path's: the path is not asked.
        SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
        SSL_set_mtu(ssl, opts.dtls_mtu);
        DTLS_set_link_mtu(ssl, opts.dtls_mtu);
    }
    SSL_set_mode(ssl, SSL_MODE_AUTO_RETRY);
    SSL_set_bio(ssl, reader, writer);
    SSL_set_connect_state(ssl);
    return c;
}

void conn_free(void* conn) {
    auto* c = static_cast<dtls_conn*>(conn);
    SSL_free(c->ssl);
    delete c;
}

// The gateway is checked against the TLS tunnel's certificate, not verified.
tls_status handshake(void* conn, tls_error* err) {
    return libssl_connect_step(static_cast<dtls_conn*>(conn)->ssl, false, err);
}

tls_status read(void* conn, void* buf, size_t len, size_t* got, tls_error* err) {
    return libssl_read_step(static_cast<dtls_conn*>(conn)->ssl, false, buf, len, got, err);
}

tls_status write(void* conn, const void* buf, size_t len, size_t* put, tls_error* err) {
    return libssl_write_step(static_cast<dtls_conn*>(conn)->ssl, false, buf, len, put, err);
}

// Records that read-ahead took from one datagram wait in the connection.
size_t pending(void* conn) {
    SSL* ssl = static_cast<dtls_conn*>(conn)->ssl;
    int n = SSL_pending(ssl);
    if (n > 0) return static_cast<size_t>(n);
    return SSL_has_pending(ssl) ? 1 : 0;
}

void shutdown(void* conn) {
    ERR_clear_error();
    SSL_shutdown(static_cast<dtls_conn*>(conn)->ssl);
}

X509* peer_certificate(void* conn, int which) {
    if (which != 0) return nullptr;
    return SSL_get1_peer_certificate(static_cast<dtls_conn*>(conn)->ssl);
}

long verify_result(void*) { return X509_V_OK; }

size_t seal(void* conn, const void* buf, size_t len, uint8_t* out, size_t cap) {
    auto* c = static_cast<dtls_conn*>(conn);
    c->sealing = {out, cap, 0, false};
    size_t put = 0;
    ERR_clear_error();
    bool ok = SSL_write_ex(c->ssl, buf, len, &put) == 1 && put == len && !c->sealing.overflow;
    size_t sealed = c->sealing.len;
    c->sealing = {};
    return ok ? sealed : 0;
}

tls_status open(void* conn, const void* datagram, size_t len, void* out, size_t cap, size_t* got,
                tls_error* err) {
    auto* c = static_cast<dtls_conn*>(conn);
    *got = 0;
    c->opening = {true, static_cast<const uint8_t*>(datagram), len};
    tls_status st = tls_status::ok;
    // Every record of the datagram, until libssl wants the next datagram;
    // what does not fit stays held in the connection.
    while (*got < cap) {
        size_t n = 0;
        st = libssl_read_step(c->ssl, false, static_cast<uint8_t*>(out) + *got, cap - *got, &n, err);
        if (st != tls_status::ok) break;
        *got += n;
    }
    c->opening = {};
    // A record libssl dropped (replayed, bad MAC, another epoch) or a
    // handshake message it answered leaves nothing to read: no failure.
    if (st == tls_status::want_read || st == tls_status::want_write) st = tls_status::ok;
    return st;
}

int retransmit_in_ms(void* conn) {
    timeval left{};
    if (DTLSv1_get_timeout(static_cast<dtls_conn*>(conn)->ssl, &left) != 1) return -1;
    return static_cast<int>(left.tv_sec * 1000 + left.tv_usec / 1000);
}

void retransmit(void* conn) {
    ERR_clear_error();
    DTLSv1_handle_timeout(static_cast<dtls_conn*>(conn)->ssl);
}

}  // namespace

const tls_backend tls_dtls_backend = {
    "dtls",          tls_flavour::dtls, context_new, context_free, conn_new,         conn_free,
    handshake,       read,              write,       pending,      shutdown,         peer_certificate,
    verify_result,   nullptr,           nullptr,     retransmit_in_ms, retransmit,       seal,
    open,
};
