// libquil's TLS channel: the marked ClientHello with the session id, then the
// gateway connection's TLS (standard or GM) over the socket libquil opened.
#include "quil_transport.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <new>

#include "platform/clock.h"
#include "tls_conn.h"
#include "vpn_conn.h"

// Gives libquil a TLS channel as a table of functions that share one quil_tls handle. connect_tls
// optionally sends a marked ClientHello in the clear, then builds the context and the connection
// on the same socket; handshake_tls must succeed before write_tls and read_tls carry data, and
// close_tls ends the handle. Read and write outcomes pass through io_result, which turns them into
// a byte count, 0 or -1 plus an error pair.
struct quil_tls {
    tls_context* ctx = nullptr;
    tls_conn* conn = nullptr;
};

namespace {

constexpr int kHandshakeWaitMs = 15000;
constexpr int kIoWaitMs = 60000;
constexpr char kGmCiphers[] = "ECDHE-SM4-SM3:ECC-SM4-SM3";

// The connection was built from the context, so it goes first. connect_tls also comes here with
// conn, or both fields, still null.
void close_tls(quil_tls* t) {
    if (t == nullptr)
        return;
    tls_conn_free(t->conn);
    tls_context_free(t->ctx);
    delete t;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed peer
// into an error instead of a SIGPIPE that could end the process.
bool send_all(int fd, const uint8_t* data, size_t len) {
    while (len > 0) {
        ssize_t k = send(fd, data, len, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            // The 15000 ms limit applies to one wait for room, not to the whole buffer.
            if (poll(&p, 1, kHandshakeWaitMs) <= 0)
                return false;
            continue;
        }
        if (k <= 0)
            return false;
        data += k;
        len -= static_cast<size_t>(k);
    }
    return true;
}

int connect_tls(int fd, const quil_tls_settings* s, quil_tls** out) {
    *out = nullptr;
    bool gm = s->kind == QUIL_SSL_GM;
    // These bytes bypass TLS, so they must leave before the handshake puts its own on the socket.
    // Without a session id nothing is sent here.
    if (s->session_id != nullptr) {
        uint8_t hello[MARKED_CLIENT_HELLO_LEN];
        build_marked_client_hello(gm ? 1 : 0, s->session_id,
                                  static_cast<uint32_t>(platform_wall_s()), hello);
        if (!send_all(fd, hello, sizeof hello))
            return QUIL_ERR_IO;
    }
    tls_client_options opts;
    opts.cert = s->cert;
    opts.key = s->key;
    if (gm) {
        // One SM2 pair signs and encrypts.
        opts.cert_ext = s->cert;
        opts.key_ext = s->key;
        opts.cipher_list = kGmCiphers;
    }
    if (s->verify != 0) {
        if (s->ca_file == nullptr)
            return QUIL_ERR_HANDSHAKE;
        opts.ca_file = s->ca_file;
        opts.verify_peer = true;
        opts.verify_host = s->verify_host;
    }
    auto* t = new (std::nothrow) quil_tls;
    if (t == nullptr)
        return QUIL_ERR_NO_MEMORY;
    tls_context_failure why;
    t->ctx = tls_context_new(gm ? tls_flavour::gm : tls_flavour::standard, opts, &why);
    if (t->ctx == nullptr) {
        close_tls(t);
        // `why` is a local, still readable after close_tls. A CA file failure counts as a
        // handshake error, other context failures as lack of memory.
        return why == tls_context_failure::ca_file ? QUIL_ERR_HANDSHAKE : QUIL_ERR_NO_MEMORY;
    }
    t->conn = tls_conn_new(t->ctx, fd, opts);
    if (t->conn == nullptr) {
        close_tls(t);
        return QUIL_ERR_NO_MEMORY;
    }
    *out = t;
    return QUIL_OK;
}

int handshake_tls(quil_tls* t) {
    tls_wait wait;
    wait.timeout_ms = kHandshakeWaitMs;
    tls_error err;
    return tls_conn_handshake(t->conn, wait, &err) == tls_status::ok ? QUIL_OK : QUIL_ERR_HANDSHAKE;
}

void set_errors(int errors[2], int sys, int tls) {
    if (errors != nullptr) {
        errors[0] = sys;
        errors[1] = tls;
    }
}

// On ok the error pair is left untouched.
int io_result(tls_status st, const tls_error& err, size_t count, int errors[2]) {
    switch (st) {
        case tls_status::ok:
            return static_cast<int>(count);
        case tls_status::closed:
            set_errors(errors, 0, 0);
            return 0;
        case tls_status::want_read:
            set_errors(errors, 0, QUIL_TLS_WANT_READ);
            return -1;
        case tls_status::want_write:
            set_errors(errors, 0, QUIL_TLS_WANT_WRITE);
            return -1;
        case tls_status::timed_out:
            set_errors(errors, ETIMEDOUT, 0);
            return -1;
        default:
            // A lib_kind of 0 is replaced by 1, so a failure never looks like the 0, 0 pair of an
            // orderly close.
            set_errors(errors, err.sys_errno, err.lib_kind != 0 ? err.lib_kind : 1);
            return -1;
    }
}

int write_tls(quil_tls* t, const void* data, uint32_t len, int errors[2]) {
    tls_wait wait;
    wait.timeout_ms = kIoWaitMs;
    size_t put = 0;
    tls_error err;
    tls_status st = tls_conn_write(t->conn, data, len, &put, wait, &err);
    // Bytes already taken win over the status: if 1000 of 4096 went out before a timeout, the
    // result is 1000 and errors is not filled.
    if (st != tls_status::ok && put > 0)
        return static_cast<int>(put);
    return io_result(st, err, put, errors);
}

int read_tls(quil_tls* t, void* buf, uint32_t cap, int errors[2]) {
    tls_wait wait;
    wait.timeout_ms = kIoWaitMs;
    size_t got = 0;
    tls_error err;
    tls_status st = tls_conn_read(t->conn, buf, cap, &got, wait, &err);
    return io_result(st, err, got, errors);
}

// The entries are matched by position, so their order must follow the fields of quil_transport.
const quil_transport kTransport = {openssl_init, connect_tls, handshake_tls,
                                   write_tls,    read_tls,    close_tls};

}  // namespace

const quil_transport* quil_tls_transport() {
    return &kTransport;
}
