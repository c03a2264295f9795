// The TLS connection interface: backend choice, the connection lock and the
// socket waits that happen outside it.
#include "tls_conn.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "osal.h"
#include "platform/clock.h"
#include "tls_backends.h"

struct tls_context {
    const tls_backend* ops;
    void* impl;
};

// Where a write's records end in the sealed stream, and the message's bytes
// they carry up to there.
struct sealed_mark {
    uint64_t sealed_end;
    size_t plain_end;
};

// Lock order: write_order, then lock; never the reverse.
struct tls_conn {
    const tls_backend* ops;
    void* impl;        // guarded by lock
    int fd;
    mtx_t lock;        // every backend call; never held while waiting for the socket
    mtx_t write_order; // one whole message of one writer at a time, and the socket's sends
    std::atomic<bool> cert_requested{false};
    // Records of a backend that seals in memory, in the order made, not yet
    // taken for the socket; guarded by lock. sealed_waiting: some are there.
    std::string sealed;
    uint64_t sealed_total = 0;
    std::atomic<bool> sealed_waiting{false};
    // Records taken for the socket, sent up to out_at; guarded by write_order.
    std::string out;
    size_t out_at = 0;
    uint64_t sent_total = 0;
    std::vector<sealed_mark> marks;  // the records of the slice being written
};

namespace {

// Waits are cut in slices so a stop flag set by another thread ends them soon.
constexpr int kWaitSliceMs = 100;

// A long write is sealed and sent this much at a time, which bounds the
// sealed bytes a connection holds.
constexpr size_t kSealSliceLen = 512 * 1024;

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

// With write_order held: sends what was taken for the socket, then whatever
// was sealed meanwhile, until nothing is left. The time limit counts from the
// last byte that went.
tls_status send_sealed(tls_conn* conn, const tls_wait& wait, tls_error* err) {
    int64_t deadline_ms = -1;
    for (;;) {
        if (conn->out_at == conn->out.size()) {
            conn->out.clear();
            conn->out_at = 0;
            mtx_guard guard(&conn->lock);
            conn->sealed_waiting.store(false);
            if (conn->sealed.empty()) return tls_status::ok;
            conn->out.swap(conn->sealed);
            continue;
        }
        ssize_t n = send(conn->fd, conn->out.data() + conn->out_at, conn->out.size() - conn->out_at,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            conn->out_at += static_cast<size_t>(n);
            conn->sent_total += static_cast<uint64_t>(n);
            deadline_ms = -1;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (deadline_ms < 0 && wait.timeout_ms >= 0)
                deadline_ms = platform_monotonic_ms() + wait.timeout_ms;
            tls_status ws = wait_socket(conn->fd, POLLOUT, wait, deadline_ms, err);
            if (ws != tls_status::ok) return ws;
            continue;
        }
        // What libssl reports when its own socket send fails.
        err->kind = tls_error_kind::syscall;
        err->lib_kind = SSL_ERROR_SYSCALL;
        err->sys_errno = n < 0 ? errno : EPIPE;
        return tls_status::failed;
    }
}

// Sends records a step sealed outside a write (a handshake flight, an alert,
// a reply a read made) when no writer holds the order; one that does sends
// them after its own, and looks again once it lets the order go.
tls_status offer_sealed(tls_conn* conn, const tls_wait& wait, tls_error* err) {
    while (conn->sealed_waiting.load()) {
        if (mtx_trylock(&conn->write_order) != OSAL_OK) return tls_status::ok;
        tls_status st = send_sealed(conn, wait, err);
        mtx_unlock(&conn->write_order);
        if (st != tls_status::ok) return st;
    }
    return tls_status::ok;
}

// Runs one backend step under the lock until it neither wants to read nor to
// write; the waits in between happen without the lock.
// `holds_order`: the caller holds write_order and sends what its own steps
// sealed itself, except before a wait.
template <typename Step>
tls_status run_step(tls_conn* conn, const tls_wait& wait, tls_error* err, Step step,
                    bool holds_order = false) {
    int64_t deadline_ms = wait.timeout_ms < 0 ? -1 : platform_monotonic_ms() + wait.timeout_ms;
    for (;;) {
        tls_status st;
        {
            mtx_guard guard(&conn->lock);
            st = step();
        }
        bool waits = st == tls_status::want_read || st == tls_status::want_write;
        if (conn->sealed_waiting.load() && (waits || !holds_order)) {
            // A failed step's alert goes if the socket takes it now, as a
            // backend sending itself would; a sending step's records go in full.
            tls_wait send_wait = wait;
            if (!waits && st != tls_status::ok) send_wait.timeout_ms = 0;
            tls_error send_err;
            tls_status ss = holds_order ? send_sealed(conn, send_wait, &send_err)
                                        : offer_sealed(conn, send_wait, &send_err);
            if (waits && ss != tls_status::ok) {
                *err = send_err;
                return ss;
            }
        }
        if (!waits) return st;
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

bool tls_conn_hold_sealed(tls_conn* conn, const void* data, size_t len) {
    try {
        conn->sealed.append(static_cast<const char*>(data), len);
    } catch (const std::bad_alloc&) {
        return false;
    }
    conn->sealed_total += len;
    conn->sealed_waiting.store(true);
    return true;
}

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

namespace {

// Each record is sealed under the lock, a slice's records sent under
// write_order only; `put` counts the bytes whose records all went.
tls_status write_sealed(tls_conn* conn, const uint8_t* data, size_t len, size_t* put,
                        const tls_wait& wait, tls_error* err) {
    size_t done = 0;
    tls_status st;
    {
        mtx_guard order(&conn->write_order);
        // Records an earlier write or a read left go first.
        st = send_sealed(conn, wait, err);
        while (st == tls_status::ok && done < len) {
            size_t slice_end = done + std::min(len - done, kSealSliceLen);
            size_t sealed_len = done;
            conn->marks.clear();
            while (st == tls_status::ok && sealed_len < slice_end) {
                size_t n = 0;
                uint64_t sealed_end = 0;
                st = run_step(
                    conn, wait, err,
                    [&] {
                        tls_status ws = conn->ops->write(conn->impl, data + sealed_len,
                                                         slice_end - sealed_len, &n, err);
                        sealed_end = conn->sealed_total;
                        return ws;
                    },
                    true);
                if (st != tls_status::ok) break;
                sealed_len += n;
                conn->marks.push_back({sealed_end, sealed_len});
            }
            // After a failed step what it sealed leaves with the next one.
            if (st == tls_status::ok) st = send_sealed(conn, wait, err);
            for (const sealed_mark& m : conn->marks)
                if (m.sealed_end <= conn->sent_total) done = m.plain_end;
        }
    }
    *put = done;
    // What a read sealed while this writer held the order.
    if (st == tls_status::ok) {
        tls_error ignored;
        offer_sealed(conn, wait, &ignored);
    }
    return st;
}

}  // namespace

tls_status tls_conn_write(tls_conn* conn, const void* buf, size_t len, size_t* put,
                          const tls_wait& wait, tls_error* err) {
    tls_error local;
    tls_error* e = err != nullptr ? err : &local;
    size_t done = 0;
    tls_status st = tls_status::ok;
    if (conn->ops->seals_in_memory) {
        st = write_sealed(conn, static_cast<const uint8_t*>(buf), len, &done, wait, e);
        if (put != nullptr) *put = done;
        return st;
    }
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
    if (conn->ops->seals_in_memory && conn->ops->encrypt_each != nullptr) {
        tls_status st;
        {
            mtx_guard order(&conn->write_order);
            st = send_sealed(conn, wait, e);
            if (st == tls_status::ok) {
                mtx_guard guard(&conn->lock);
                st = conn->ops->encrypt_each(conn->impl, msgs, n, e);
            }
            // Records already made leave with the next step even after a failure.
            if (st == tls_status::ok) st = send_sealed(conn, wait, e);
        }
        if (st == tls_status::ok) {
            tls_error ignored;
            offer_sealed(conn, wait, &ignored);
        }
        return st;
    }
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
    {
        mtx_guard guard(&conn->lock);
        conn->ops->shutdown(conn->impl);
    }
    if (!conn->ops->seals_in_memory) return;
    // close_notify goes after what is left, if the socket takes it now; a
    // writer holding the order sends it after its own.
    tls_wait now;
    now.timeout_ms = 0;
    tls_error ignored;
    offer_sealed(conn, now, &ignored);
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
