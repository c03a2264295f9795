// The TLS connection interface: backend choice, the connection lock and the
// socket waits that happen outside it.
#include "tls_conn.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <time.h>

#include <atomic>
#include <new>

#include "osal.h"
#include "platform/clock.h"
#include "tls_backends.h"

struct tls_context {
    const tls_backend* ops;
    void* impl;
};

struct tls_conn {
    const tls_backend* ops;
    void* impl;        // guarded by lock
    int fd;
    mtx_t lock;        // every backend call; never held while waiting for the socket
    mtx_t write_order; // one whole message of one writer at a time
    std::atomic<bool> cert_requested{false};
};

namespace {

// Waits are cut in slices so a stop flag set by another thread ends them soon.
constexpr int kWaitSliceMs = 100;

// Set once by the GM backend's registration, read by every connect.
std::atomic<const tls_backend*> g_gm_backend{nullptr};

bool stop_requested(const tls_wait& wait) {
    return wait.stop != nullptr && __atomic_load_n(wait.stop, __ATOMIC_RELAXED) != 0;
}

// poll, not select: tunnel threads hold descriptors above FD_SETSIZE.
tls_status wait_socket(int fd, short events, const tls_wait& wait, int64_t deadline_ms,
                       tls_error* err) {
    for (;;) {
        if (stop_requested(wait)) return tls_status::stopped;
        int slice = kWaitSliceMs;
        if (deadline_ms >= 0) {
            int64_t left = deadline_ms - platform_monotonic_ms();
            if (left <= 0) return tls_status::timed_out;
            if (left < slice) slice = static_cast<int>(left);
        }
        pollfd pfd{fd, events, 0};
        int n = poll(&pfd, 1, slice);
        if (n > 0) return tls_status::ok;
        if (n < 0 && errno != EINTR) {
            if (err != nullptr) {
                err->kind = tls_error_kind::syscall;
                err->sys_errno = errno;
            }
            return tls_status::failed;
        }
    }
}

// Runs one backend step under the lock until it neither wants to read nor to
// write; the waits in between happen without the lock.
template <typename Step>
tls_status run_step(tls_conn* conn, const tls_wait& wait, tls_error* err, Step step) {
    int64_t deadline_ms = wait.timeout_ms < 0 ? -1 : platform_monotonic_ms() + wait.timeout_ms;
    for (;;) {
        tls_status st;
        {
            mtx_guard guard(&conn->lock);
            st = step();
        }
        if (st != tls_status::want_read && st != tls_status::want_write) return st;
        short events = st == tls_status::want_read ? POLLIN : POLLOUT;
        // A datagram handshake resends its last flight when no answer comes.
        int64_t until_ms = deadline_ms;
        bool timer = false;
        if (conn->ops->retransmit_in_ms != nullptr) {
            int in_ms;
            {
                mtx_guard guard(&conn->lock);
                in_ms = conn->ops->retransmit_in_ms(conn->impl);
            }
            int64_t at_ms = platform_monotonic_ms() + (in_ms < 0 ? 0 : in_ms);
            if (in_ms >= 0 && (until_ms < 0 || at_ms < until_ms)) {
                until_ms = at_ms;
                timer = true;
            }
        }
        tls_status ws = wait_socket(conn->fd, events, wait, until_ms, err);
        if (ws == tls_status::timed_out && timer) {
            mtx_guard guard(&conn->lock);
            conn->ops->retransmit(conn->impl);
            continue;
        }
        if (ws != tls_status::ok) return ws;
    }
}

}  // namespace

const tls_backend* tls_backend_find(tls_flavour flavour) {
    if (flavour == tls_flavour::dtls) return &tls_dtls_backend;
    return flavour == tls_flavour::gm ? g_gm_backend.load() : &tls_libssl_backend;
}

void tls_backend_register(const tls_backend* backend) {
    if (backend != nullptr && backend->flavour == tls_flavour::gm) g_gm_backend.store(backend);
}

tls_status tls_map_failure(int kind, int ret, int saved_errno, long verify_result,
                           tls_error* err) {
    switch (kind) {
        case SSL_ERROR_WANT_READ: return tls_status::want_read;
        case SSL_ERROR_WANT_WRITE: return tls_status::want_write;
        default: break;
    }
    err->lib_ret = ret;
    err->lib_kind = kind;
    err->sys_errno = saved_errno;
    err->lib_code = ERR_peek_error();
    err->verify_result = verify_result;
    if (kind == SSL_ERROR_ZERO_RETURN || (kind == SSL_ERROR_SYSCALL && saved_errno == 0)) {
        err->kind = tls_error_kind::closed;
        return tls_status::closed;
    }
    if (kind == SSL_ERROR_SYSCALL)
        err->kind = tls_error_kind::syscall;
    else if (verify_result != X509_V_OK)
        err->kind = tls_error_kind::verify;
    else
        err->kind = tls_error_kind::protocol;
    return tls_status::failed;
}

bool tls_verifies_peer(const tls_client_options& opts) {
    return opts.verify_peer || (opts.ca_file != nullptr && opts.ca_file[0] != '\0');
}

void tls_param_set_host(X509_VERIFY_PARAM* param, const char* host) {
    if (host == nullptr || host[0] == '\0') return;
    unsigned char addr[16];
    if (inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1)
        X509_VERIFY_PARAM_set1_ip_asc(param, host);
    else
        X509_VERIFY_PARAM_set1_host(param, host, 0);
}

tls_context* tls_context_new(tls_flavour flavour, const tls_client_options& opts,
                             tls_context_failure* why) {
    if (why != nullptr) *why = tls_context_failure::none;
    const tls_backend* ops = tls_backend_find(flavour);
    if (ops == nullptr) {
        if (why != nullptr) *why = tls_context_failure::no_memory;
        return nullptr;
    }
    void* impl = ops->context_new(opts, why);
    if (impl == nullptr) return nullptr;
    auto* ctx = new (std::nothrow) tls_context{ops, impl};
    if (ctx == nullptr) {
        ops->context_free(impl);
        if (why != nullptr) *why = tls_context_failure::no_memory;
    }
    return ctx;
}

void tls_context_free(tls_context* ctx) {
    if (ctx == nullptr) return;
    ctx->ops->context_free(ctx->impl);
    delete ctx;
}

tls_flavour tls_context_flavour(const tls_context* ctx) { return ctx->ops->flavour; }

tls_conn* tls_conn_new(tls_context* ctx, int fd, const tls_client_options& opts) {
    if (ctx == nullptr || fd < 0) return nullptr;
    auto* conn = new (std::nothrow) tls_conn;
    if (conn == nullptr) return nullptr;
    conn->ops = ctx->ops;
    conn->fd = fd;
    mtx_init(&conn->lock, MTX_PLAIN);
    mtx_init(&conn->write_order, MTX_PLAIN);
    conn->impl = ctx->ops->conn_new(ctx->impl, fd, opts, conn);
    int fl = fcntl(fd, F_GETFL);
    if (conn->impl == nullptr || fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) {
        tls_conn_free(conn);
        return nullptr;
    }
    return conn;
}

void tls_conn_free(tls_conn* conn) {
    if (conn == nullptr) return;
    if (conn->impl != nullptr) conn->ops->conn_free(conn->impl);
    mtx_destroy(&conn->write_order);
    mtx_destroy(&conn->lock);
    delete conn;
}

tls_status tls_conn_handshake(tls_conn* conn, const tls_wait& wait, tls_error* err) {
    tls_error local;
    tls_error* e = err != nullptr ? err : &local;
    return run_step(conn, wait, e, [&] { return conn->ops->handshake(conn->impl, e); });
}

tls_status tls_conn_read(tls_conn* conn, void* buf, size_t len, size_t* got,
                         const tls_wait& wait, tls_error* err) {
    tls_error local;
    tls_error* e = err != nullptr ? err : &local;
    *got = 0;
    if (len == 0) return tls_status::ok;
    return run_step(conn, wait, e, [&] { return conn->ops->read(conn->impl, buf, len, got, e); });
}

tls_status tls_conn_write(tls_conn* conn, const void* buf, size_t len, size_t* put,
                          const tls_wait& wait, tls_error* err) {
    tls_error local;
    tls_error* e = err != nullptr ? err : &local;
    size_t done = 0;
    tls_status st = tls_status::ok;
    mtx_guard order(&conn->write_order);
    while (done < len) {
        size_t n = 0;
        const auto* from = static_cast<const uint8_t*>(buf) + done;
        st = run_step(conn, wait, e,
                      [&] { return conn->ops->write(conn->impl, from, len - done, &n, e); });
        if (st != tls_status::ok) break;
        done += n;
    }
    if (put != nullptr) *put = done;
    return st;
}

tls_status tls_conn_write_each(tls_conn* conn, const tls_msg* msgs, size_t n, const tls_wait& wait,
                               tls_error* err) {
    tls_error local;
    tls_error* e = err != nullptr ? err : &local;
    if (conn->ops->encrypt_each == nullptr || conn->ops->flush == nullptr) {
        for (size_t i = 0; i < n; ++i) {
            size_t put = 0;
            tls_status st = tls_conn_write(conn, msgs[i].data, msgs[i].len, &put, wait, e);
            if (st != tls_status::ok) return st;
        }
        return tls_status::ok;
    }
    mtx_guard order(&conn->write_order);
    tls_status st;
    {
        mtx_guard guard(&conn->lock);
        st = conn->ops->encrypt_each(conn->impl, msgs, n, e);
    }
    // Records already made leave with the next step even after a failure.
    if (st != tls_status::ok) return st;
    return run_step(conn, wait, e, [&] { return conn->ops->flush(conn->impl, e); });
}

size_t tls_conn_pending(tls_conn* conn) {
    mtx_guard guard(&conn->lock);
    return conn->ops->pending(conn->impl);
}

size_t tls_conn_seal(tls_conn* conn, const void* buf, size_t len, uint8_t* out, size_t cap) {
    if (conn->ops->seal == nullptr) return 0;
    mtx_guard guard(&conn->lock);
    return conn->ops->seal(conn->impl, buf, len, out, cap);
}

tls_status tls_conn_open(tls_conn* conn, const void* datagram, size_t len, void* out, size_t cap,
                         size_t* got, tls_error* err) {
    tls_error local;
    *got = 0;
    if (conn->ops->open == nullptr) return tls_status::failed;
    mtx_guard guard(&conn->lock);
    return conn->ops->open(conn->impl, datagram, len, out, cap, got, err != nullptr ? err : &local);
}

tls_status tls_conn_open_each(tls_conn* conn, const tls_msg* datagrams, size_t n, void* out,
                              size_t cap, size_t* got, size_t* opened, tls_error* err) {
    tls_error local;
    *got = 0;
    *opened = 0;
    if (conn->ops->open == nullptr) return tls_status::failed;
    auto* to = static_cast<uint8_t*>(out);
    mtx_guard guard(&conn->lock);
    for (size_t i = 0; i < n; ++i) {
        if (i > 0 && datagrams[i].len > cap - *got) break;
        size_t n_got = 0;
        tls_status st = conn->ops->open(conn->impl, datagrams[i].data, datagrams[i].len, to + *got,
                                        cap - *got, &n_got, err != nullptr ? err : &local);
        if (st != tls_status::ok) return st;
        *got += n_got;
        ++*opened;
    }
    return tls_status::ok;
}

size_t tls_conn_seal_each(tls_conn* conn, const tls_msg* msgs, size_t n, uint8_t* const* outs,
                          size_t cap, size_t* lens) {
    if (conn->ops->seal == nullptr) return 0;
    mtx_guard guard(&conn->lock);
    for (size_t i = 0; i < n; ++i) {
        lens[i] = conn->ops->seal(conn->impl, msgs[i].data, msgs[i].len, outs[i], cap);
        if (lens[i] == 0) return i;
    }
    return n;
}

void tls_conn_shutdown(tls_conn* conn) {
    mtx_guard guard(&conn->lock);
    conn->ops->shutdown(conn->impl);
}

X509* tls_conn_peer_certificate(tls_conn* conn, int which) {
    mtx_guard guard(&conn->lock);
    return conn->ops->peer_certificate(conn->impl, which);
}

long tls_conn_verify_result(tls_conn* conn) {
    mtx_guard guard(&conn->lock);
    return conn->ops->verify_result(conn->impl);
}

tls_flavour tls_conn_flavour(const tls_conn* conn) { return conn->ops->flavour; }

int tls_conn_fd(const tls_conn* conn) { return conn->fd; }

bool tls_conn_cert_requested(const tls_conn* conn) { return conn->cert_requested.load(); }

void tls_conn_note_cert_request(tls_conn* conn) {
    if (conn != nullptr) conn->cert_requested.store(true);
}
