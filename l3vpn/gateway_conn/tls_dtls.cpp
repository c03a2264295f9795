// The speed tunnel's DTLS backend over libssl: DTLS 1.0 only, on a UDP
// socket the caller has connected to the gateway.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include <memory>
#include <new>
#include <string>

#include "dtls_records.h"
#include "tls_backends.h"
#include "wire_io.h"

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

// The largest datagram the socket hands over.
constexpr size_t kDatagramMax = 65536;
constexpr uint8_t kAlertFatal = 2;
constexpr uint8_t kCloseNotify = 0;

struct dtls_conn {
    SSL* ssl = nullptr;
    int fd = -1;
    capture sealing;  // under the connection's lock, as every call here
    feed opening;
    // Once the handshake is done, the data records are ours where the suite
    // allows (else null: libssl keeps them).
    dtls_handshake_watch watch;
    dtls_records* records = nullptr;
    // Data of opened records the caller had no room for yet.
    std::string held;
    std::unique_ptr<uint8_t[]> wire;  // a datagram read or written, kDatagramMax bytes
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
    auto* c = new (std::nothrow) dtls_conn;
    if (bio == nullptr || writer == nullptr || reader == nullptr || c == nullptr ||
        BIO_up_ref(bio) != 1) {
        BIO_free(reader);
        BIO_free(writer);
        BIO_free(bio);
        SSL_free(ssl);
        delete c;
        return nullptr;
    }
    c->ssl = ssl;
    c->fd = fd;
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
    dtls_handshake_watch_install(ssl, &c->watch);
    return c;
}

void conn_free(void* conn) {
    auto* c = static_cast<dtls_conn*>(conn);
    dtls_records_free(c->records);
    SSL_free(c->ssl);
    delete c;
}

// The gateway is checked against the TLS tunnel's certificate, not verified.
tls_status handshake(void* conn, tls_error* err) {
    auto* c = static_cast<dtls_conn*>(conn);
    tls_status st = libssl_connect_step(c->ssl, false, err);
    // Records libssl read ahead during the handshake stay its to hand out.
    if (st == tls_status::ok && c->records == nullptr && SSL_has_pending(c->ssl) == 0) {
        c->records = dtls_records_new(c->ssl, c->watch);
        if (c->records != nullptr) c->wire.reset(new (std::nothrow) uint8_t[kDatagramMax]);
        if (c->wire == nullptr) {
            dtls_records_free(c->records);
            c->records = nullptr;
        }
    }
    return st;
}

// Held data first, as far as `cap` goes.
void take_held(dtls_conn* c, uint8_t* out, size_t cap, size_t* got) {
    size_t n = c->held.size() < cap - *got ? c->held.size() : cap - *got;
    memcpy(out + *got, c->held.data(), n);
    c->held.erase(0, n);
    *got += n;
}

// Every record of a datagram, opened by us: data into `out` and what does
// not fit held; an alert ends the connection as libssl would. A handshake
// record needs no answer: a resent Finished came after ours was answered,
// and a request to renegotiate may be ignored.
tls_status open_records(dtls_conn* c, const uint8_t* datagram, size_t len, uint8_t* out, size_t cap,
                        size_t* got, tls_error* err) {
    wire_reader in(datagram, len);
    dtls_opened_record rec;
    for (;;) {
        dtls_record_verdict v = dtls_records_open_next(c->records, &in, &rec);
        if (v == dtls_record_verdict::end) return tls_status::ok;
        if (v == dtls_record_verdict::dropped) continue;
        if (rec.type == kDtlsApplicationData) {
            size_t n = rec.len < cap - *got ? rec.len : cap - *got;
            memcpy(out + *got, rec.data, n);
            *got += n;
            c->held.append(reinterpret_cast<const char*>(rec.data) + n, rec.len - n);
        } else if (rec.type == kDtlsAlert && rec.len >= 2) {
            if (rec.data[1] == kCloseNotify) {
                SSL_set_shutdown(c->ssl, SSL_get_shutdown(c->ssl) | SSL_RECEIVED_SHUTDOWN);
                err->kind = tls_error_kind::closed;
                return tls_status::closed;
            }
            if (rec.data[0] == kAlertFatal) {
                err->kind = tls_error_kind::protocol;
                return tls_status::failed;
            }
        }
    }
}

tls_status read(void* conn, void* buf, size_t len, size_t* got, tls_error* err) {
    auto* c = static_cast<dtls_conn*>(conn);
    if (c->records == nullptr) return libssl_read_step(c->ssl, false, buf, len, got, err);
    auto* out = static_cast<uint8_t*>(buf);
    *got = 0;
    take_held(c, out, len, got);
    // Datagrams until one held data: dropped records give nothing.
    while (*got == 0) {
        ssize_t n = recv(c->fd, c->wire.get(), kDatagramMax, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return tls_status::want_read;
            err->kind = tls_error_kind::syscall;
            err->sys_errno = errno;
            return tls_status::failed;
        }
        tls_status st = open_records(c, c->wire.get(), static_cast<size_t>(n), out, len, got, err);
        if (st != tls_status::ok) return st;
    }
    return tls_status::ok;
}

// One record sent as one datagram.
tls_status send_record(dtls_conn* c, uint8_t type, const void* buf, size_t len, tls_error* err) {
    size_t sealed = dtls_records_seal(c->records, type, buf, len, c->wire.get(), kDatagramMax);
    if (sealed == 0) {
        err->kind = tls_error_kind::protocol;
        return tls_status::failed;
    }
    if (send(c->fd, c->wire.get(), sealed, MSG_NOSIGNAL) == static_cast<ssize_t>(sealed)) return tls_status::ok;
    // The record is made again on the retry, with the next sequence number.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return tls_status::want_write;
    err->kind = tls_error_kind::syscall;
    err->sys_errno = errno;
    return tls_status::failed;
}

tls_status write(void* conn, const void* buf, size_t len, size_t* put, tls_error* err) {
    auto* c = static_cast<dtls_conn*>(conn);
    if (c->records == nullptr) return libssl_write_step(c->ssl, false, buf, len, put, err);
    *put = 0;
    tls_status st = send_record(c, kDtlsApplicationData, buf, len, err);
    if (st == tls_status::ok) *put = len;
    return st;
}

// Records that read-ahead took from one datagram wait in the connection.
size_t pending(void* conn) {
    auto* c = static_cast<dtls_conn*>(conn);
    if (c->records != nullptr) return c->held.size();
    SSL* ssl = c->ssl;
    int n = SSL_pending(ssl);
    if (n > 0) return static_cast<size_t>(n);
    return SSL_has_pending(ssl) ? 1 : 0;
}

void shutdown(void* conn) {
    auto* c = static_cast<dtls_conn*>(conn);
    ERR_clear_error();
    if (c->records == nullptr) {
        SSL_shutdown(c->ssl);
        return;
    }
    // libssl's own close_notify would repeat a sequence number of ours.
    static constexpr uint8_t kWarningCloseNotify[] = {1, kCloseNotify};
    tls_error ignored;
    if ((SSL_get_shutdown(c->ssl) & SSL_SENT_SHUTDOWN) == 0 &&
        send_record(c, kDtlsAlert, kWarningCloseNotify, sizeof kWarningCloseNotify, &ignored) == tls_status::ok)
        SSL_set_shutdown(c->ssl, SSL_get_shutdown(c->ssl) | SSL_SENT_SHUTDOWN);
}

X509* peer_certificate(void* conn, int which) {
    if (which != 0) return nullptr;
    return SSL_get1_peer_certificate(static_cast<dtls_conn*>(conn)->ssl);
}

long verify_result(void*) { return X509_V_OK; }

size_t seal(void* conn, const void* buf, size_t len, uint8_t* out, size_t cap) {
    auto* c = static_cast<dtls_conn*>(conn);
    if (c->records != nullptr) return dtls_records_seal(c->records, kDtlsApplicationData, buf, len, out, cap);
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
    if (c->records != nullptr) {
        take_held(c, static_cast<uint8_t*>(out), cap, got);
        if (datagram == nullptr) return tls_status::ok;
        return open_records(c, static_cast<const uint8_t*>(datagram), len, static_cast<uint8_t*>(out), cap,
                            got, err);
    }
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
