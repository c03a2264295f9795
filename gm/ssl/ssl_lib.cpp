// Methods, contexts and connections: settings, application data, shutdown and
// the error kinds a caller sees.
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <new>
#include <string>

#include "ssl_local.h"

namespace gmtls {
namespace {

// The last two values of a method say whether SSL_connect and SSL_accept may set the role.
// can_accept also picks the starting value of `server` in SSL_new, so a connection of kTlsMethod
// counts as a server until a state is set.
const SSL_METHOD kTlsMethod = {kAnyVersion, 0, 0, true, true};
const SSL_METHOD kTlsClientMethod = {kAnyVersion, 0, 0, true, false};
const SSL_METHOD kTlsServerMethod = {kAnyVersion, 0, 0, false, true};
// Only the version differs from a TLS 1.1 client method; flag 0x2 keeps Suite B out.
const SSL_METHOD kCntlsClientMethod = {GMTLS_VERSION, 0x2, SSL_OP_NO_TLSv1_1, true, false};

// Bounds the body of a ClientHello that arrives once the handshake is done. It is held against the
// length in the message header, so an oversized message is refused before its body has been
// collected.
constexpr size_t kMaxClientHelloLen = 131396;

// The braces zero every field, which leaves the certificate pointers null for session_free. The
// one reference belongs to the caller; null means the allocation failed, which SSL_new checks.
SSL_SESSION* session_new() {
    SSL_SESSION* sess = new (std::nothrow) SSL_SESSION{};
    if (sess != nullptr)
        sess->references = 1;
    return sess;
}

// Drops one reference. The last one out releases the certificates, each held with a reference of
// its own, and wipes the master key before the memory goes back.
void session_free(SSL_SESSION* sess) {
    // The count is atomic and the decrement yields the new value, so just one caller sees it reach
    // 0 and goes on to free.
    if (sess == nullptr || --sess->references > 0)
        return;
    X509_free(sess->peer);
    X509_free(sess->peer_ext);
    sk_X509_pop_free(sess->peer_chain, X509_free);
    // A plain memset right before the delete could be optimised away as a dead store;
    // OPENSSL_cleanse is not.
    OPENSSL_cleanse(sess->master_key, sizeof sess->master_key);
    delete sess;
}

// The controls of contexts and connections alike (a connection has no extra chain).
long settings_ctrl(uint32_t* mode, std::vector<uint16_t>* groups, CERT* c,
                   STACK_OF(X509) * *extra_certs, int cmd, long larg, void* parg) {
    switch (cmd) {
        case SSL_CTRL_MODE:
            // The answer is the whole new mode, so a `larg` of 0 reads the mode without changing
            // it.
            return *mode |= static_cast<uint32_t>(larg);
        case SSL_CTRL_CLEAR_MODE:
            return *mode &= ~static_cast<uint32_t>(larg);
        case SSL_CTRL_SET_GROUPS_LIST:
            return tls1_set_groups_list(static_cast<const char*>(parg), groups) ? 1 : 0;
        case SSL_CTRL_SET_VERIFY_CERT_STORE:
        case SSL_CTRL_SET_CHAIN_CERT_STORE:
            ssl_cert_set_cert_store(c, static_cast<X509_STORE*>(parg),
                                    cmd == SSL_CTRL_SET_CHAIN_CERT_STORE, static_cast<int>(larg));
            return 1;
        case SSL_CTRL_GET_VERIFY_CERT_STORE:
        case SSL_CTRL_GET_CHAIN_CERT_STORE:
            // A null place for the answer is refused, not written through.
            if (parg == nullptr) {
                GM_ERR("ssl3_ctrl", ERR_R_PASSED_NULL_PARAMETER);
                return 0;
            }
            return ssl_cert_get_cert_store(c, static_cast<X509_STORE**>(parg),
                                           cmd == SSL_CTRL_GET_CHAIN_CERT_STORE);
        case SSL_CTRL_CHAIN: {
            auto* chain = static_cast<STACK_OF(X509)*>(parg);
            STACK_OF(X509)* copy = nullptr;
            if (chain != nullptr) {
                // With a non-zero `larg` the caller keeps its stack and a copy with its own
                // references is stored; with 0 the stack itself passes to the CERT. The copy is
                // made before the old chain is freed, so a failed copy leaves the old chain in
                // place. A null `parg` just clears the chain.
                copy = larg ? X509_chain_up_ref(chain) : chain;
                if (copy == nullptr)
                    return 0;
            }
            sk_X509_pop_free(c->key->chain, X509_free);
            c->key->chain = copy;
            return 1;
        }
        case SSL_CTRL_EXTRA_CHAIN_CERT:
            if (extra_certs == nullptr || parg == nullptr)
                return 0;
            // The stack is created with the first extra certificate and stays null until then.
            if (*extra_certs == nullptr && (*extra_certs = sk_X509_new_null()) == nullptr)
                return 0;
            // The push stores the pointer without taking a reference: on success the context owns
            // the certificate and frees it in SSL_CTX_free, on failure it is still the caller's.
            return sk_X509_push(*extra_certs, static_cast<X509*>(parg)) > 0 ? 1 : 0;
        default:
            return 0;
    }
}

// Handshake messages after the handshake: every renegotiation attempt gets a
// no_renegotiation warning and is otherwise ignored.
int process_post_handshake(SSL* s) {
    record_layer& rl = s->rl;
    auto& msg = s->hs.msg;
    // A message may be split over records, or several may share one, so the bytes gather in
    // hs.msg. They must be copied before the record is released, since rdata points into the read
    // buffer.
    msg.insert(msg.end(), rl.rdata + rl.roff, rl.rdata + rl.rlen);
    rl_release_record(s);
    while (msg.size() >= kHandshakeHeaderLen) {
        const uint8_t type = msg[0];
        // The body length is 24 bits, high byte first: the bytes 00 01 02 give 258. The four
        // header bytes are not counted in it.
        const size_t len = (size_t{msg[1]} << 16) | (size_t{msg[2]} << 8) | msg[3];
        const uint8_t wanted = s->server == 1 ? SSL3_MT_CLIENT_HELLO : SSL3_MT_HELLO_REQUEST;
        if (type != wanted) {
            SSLfatal(s, SSL_AD_UNEXPECTED_MESSAGE, "ssl3_read_bytes", SSL_R_UNEXPECTED_MESSAGE);
            return -1;
        }
        // A HelloRequest has no body, so on a client any length above 0 is a decode error.
        const size_t max = s->server == 1 ? kMaxClientHelloLen : 0;
        if (len > max) {
            SSLfatal(s, s->server == 1 ? SSL_AD_ILLEGAL_PARAMETER : SSL_AD_DECODE_ERROR,
                     "ssl3_read_bytes",
                     s->server == 1 ? SSL_R_EXCESSIVE_MESSAGE_SIZE : SSL_R_BAD_HELLO_REQUEST);
            return -1;
        }
        // An incomplete message stays in hs.msg, and a later record's bytes are added behind it.
        // This counts as success, so the caller goes on reading.
        if (msg.size() < kHandshakeHeaderLen + len)
            break;
        // Removes exactly one message, header included: a HelloRequest takes 4 bytes away.
        // Whatever follows is then at the front for the next pass.
        msg.erase(msg.begin(), msg.begin() + static_cast<long>(kHandshakeHeaderLen + len));
        if (rl_send_alert(s, SSL3_AL_WARNING, SSL_AD_NO_RENEGOTIATION) != 1) {
            SSLfatal(s, SSL_AD_INTERNAL_ERROR, "ssl3_read_bytes", ERR_R_INTERNAL_ERROR);
            return -1;
        }
    }
    // The warning leaves when the transport takes it; a writer's flush sends it otherwise.
    rl_flush(s);
    return 1;
}

// Reads one application record's bytes; 1 with *got > 0, else <= 0.
int read_app_data(SSL* s, uint8_t* buf, size_t num, size_t* got) {
    record_layer& rl = s->rl;
    for (;;) {
        // Tested before each record, so nothing is read from the transport once the peer's side
        // has closed. The 0 is how callers see the end of the data.
        if (s->shutdown & SSL_RECEIVED_SHUTDOWN)
            return 0;
        int r = rl_read_record(s);
        if (r <= 0)
            return r;
        int done = 1;
        switch (rl.rtype) {
            case SSL3_RT_APPLICATION_DATA: {
                // A record larger than the caller's buffer is handed out in pieces. With 100 bytes
                // and `num` 60, the first call copies 60 and sets roff to 60; the next copies the
                // remaining 40, roff meets rlen and the record is released.
                size_t n = rl.rlen - rl.roff;
                if (n > num)
                    n = num;
                memcpy(buf, rl.rdata + rl.roff, n);
                rl.roff += n;
                if (rl.roff == rl.rlen)
                    rl_release_record(s);
                // Application data starts the count of warning alerts afresh.
                rl.warn_alerts = 0;
                *got = n;
                return 1;
            }
            case SSL3_RT_ALERT:
                done = ssl_process_alert(s);
                break;
            case SSL3_RT_HANDSHAKE:
                done = process_post_handshake(s);
                break;
            default:
                SSLfatal(s, SSL_AD_UNEXPECTED_MESSAGE, "ssl3_read_bytes", SSL_R_CCS_RECEIVED_EARLY);
                return -1;
        }
        if (done <= 0)
            return done;
        // An alert or handshake message was dealt with but gave no data. With auto retry the loop
        // reads on; without it the call ends with -1, and the retry flag and rwstate are set so
        // that SSL_get_error answers SSL_ERROR_WANT_READ.
        if ((s->mode & SSL_MODE_AUTO_RETRY) == 0) {
            BIO_set_retry_read(s->rbio);
            s->rwstate = SSL_READING;
            return -1;
        }
    }
}

// Comes first in handshake, read and write calls. Clearing rwstate keeps SSL_get_error from
// judging this call by an earlier one's wait, and a connection that has failed is refused here
// before any I/O.
int start_call(SSL* s) {
    s->rwstate = SSL_NOTHING;
    if (s->fatal) {
        GM_ERR("ssl3_read_bytes", SSL_R_PROTOCOL_IS_SHUTDOWN);
        return 0;
    }
    return 1;
}

// Lets reads and writes start or resume the handshake by themselves, in the role the connection
// has at that moment. A result <= 0 means it is not finished and no application data may move yet.
int ensure_handshake(SSL* s) {
    if (s->state == hs_state::ok)
        return 1;
    return ssl_statem_run(s);
}

}  // namespace

// ---- methods ----
const SSL_METHOD* TLS_method() {
    return &kTlsMethod;
}
const SSL_METHOD* TLS_client_method() {
    return &kTlsClientMethod;
}
const SSL_METHOD* TLS_server_method() {
    return &kTlsServerMethod;
}
const SSL_METHOD* CNTLS_client_method() {
    return &kCntlsClientMethod;
}
// The lower-case spelling yields the same table as CNTLS_client_method.
const SSL_METHOD* cntls_client_method() {
    return &kCntlsClientMethod;
}

// ---- contexts ----

SSL_CTX* SSL_CTX_new(const SSL_METHOD* method) {
    ensure_library_init();
    if (method == nullptr) {
        GM_ERR("SSL_CTX_new", SSL_R_NULL_SSL_METHOD_PASSED);
        return nullptr;
    }
    // Zeroed members matter for the failure path below, where SSL_CTX_free runs on a context that
    // is only partly built.
    SSL_CTX* ctx = new (std::nothrow) SSL_CTX{};
    if (ctx == nullptr)
        return nullptr;
    ctx->method = method;
    // This is the caller's reference; each connection adds one of its own.
    ctx->references = 1;
    ctx->options = SSL_OP_LEGACY_SERVER_CONNECT | SSL_OP_NO_COMPRESSION;
    ctx->mode = SSL_MODE_AUTO_RETRY;
    ctx->verify_mode = SSL_VERIFY_NONE;
    ctx->param = X509_VERIFY_PARAM_new();
    ctx->cert_store = X509_STORE_new();
    ctx->cert = ssl_cert_new();
    ctx->groups = tls1_default_groups();
    ctx->security_level = 1;
    ctx->max_cert_list = kDefaultMaxCertList;
    if (ctx->param == nullptr || ctx->cert_store == nullptr || ctx->cert == nullptr) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    ssl_store_prepare(ctx->cert_store);
    ssl_create_cipher_list("DEFAULT", &ctx->cipher_list);
    return ctx;
}

// The context outlives this call while connections still use it. With two connections the count is
// 3: freeing the context first leaves 2, and the second SSL_free destroys it.
void SSL_CTX_free(SSL_CTX* ctx) {
    if (ctx == nullptr || --ctx->references > 0)
        return;
    X509_VERIFY_PARAM_free(ctx->param);
    X509_STORE_free(ctx->cert_store);
    ssl_cert_free(ctx->cert);
    sk_X509_pop_free(ctx->extra_certs, X509_free);
    delete ctx;
}

int SSL_CTX_up_ref(SSL_CTX* ctx) {
    ++ctx->references;
    return 1;
}

uint64_t SSL_CTX_set_options(SSL_CTX* ctx, uint64_t op) {
    return ctx->options |= op;
}
uint64_t SSL_CTX_clear_options(SSL_CTX* ctx, uint64_t op) {
    return ctx->options &= ~op;
}
uint64_t SSL_CTX_get_options(const SSL_CTX* ctx) {
    return ctx->options;
}

long SSL_CTX_ctrl(SSL_CTX* ctx, int cmd, long larg, void* parg) {
    if (ctx == nullptr)
        return 0;
    return settings_ctrl(&ctx->mode, &ctx->groups, ctx->cert, &ctx->extra_certs, cmd, larg, parg);
}

// Settings such as this one are copied in SSL_new, so a change reaches only connections made
// afterwards.
int SSL_CTX_set_handshake_type(SSL_CTX* ctx, int type) {
    ctx->handshake_type = type;
    return 1;
}

// Stores the callback even when it is null, which clears an earlier one; SSL_set_verify keeps the
// earlier one instead.
void SSL_CTX_set_verify(SSL_CTX* ctx, int mode, SSL_verify_cb callback) {
    ctx->verify_mode = mode;
    ctx->verify_callback = callback;
}

void SSL_CTX_set_verify_depth(SSL_CTX* ctx, int depth) {
    X509_VERIFY_PARAM_set_depth(ctx->param, depth);
}

// At least one location is required. The file is loaded before the directory is added, so a
// failure on `ca_path` leaves the file's certificates in the store.
int SSL_CTX_load_verify_locations(SSL_CTX* ctx, const char* ca_file, const char* ca_path) {
    if (ca_file == nullptr && ca_path == nullptr)
        return 0;
    if (ca_file != nullptr && X509_STORE_load_file(ctx->cert_store, ca_file) != 1)
        return 0;
    if (ca_path != nullptr && X509_STORE_load_path(ctx->cert_store, ca_path) != 1)
        return 0;
    return 1;
}

// The pointer is borrowed: no reference is added, and it is the context that releases the store.
X509_STORE* SSL_CTX_get_cert_store(const SSL_CTX* ctx) {
    return ctx->cert_store;
}
X509_VERIFY_PARAM* SSL_CTX_get0_param(SSL_CTX* ctx) {
    return ctx->param;
}
void SSL_CTX_set_security_level(SSL_CTX* ctx, int level) {
    ctx->security_level = level;
}
int SSL_CTX_get_security_level(const SSL_CTX* ctx) {
    return ctx->security_level;
}
void SSL_CTX_set_default_passwd_cb(SSL_CTX* ctx, pem_password_cb* cb) {
    ctx->default_passwd_callback = cb;
}
void SSL_CTX_set_default_passwd_cb_userdata(SSL_CTX* ctx, void* u) {
    ctx->default_passwd_callback_userdata = u;
}
void SSL_CTX_set_client_cert_cb(SSL_CTX* ctx, int (*cb)(SSL*, X509**, EVP_PKEY**)) {
    ctx->client_cert_cb = cb;
}

// ---- connections ----

SSL* SSL_new(SSL_CTX* ctx) {
    if (ctx == nullptr) {
        GM_ERR("SSL_new", SSL_R_NULL_SSL_CTX);
        return nullptr;
    }
    SSL* s = new (std::nothrow) SSL{};
    if (s == nullptr)
        return nullptr;
    s->ctx = ctx;
    // The connection's own reference keeps `ctx` alive until SSL_free, even if the application
    // frees its handle first.
    SSL_CTX_up_ref(ctx);
    s->method = ctx->method;
    s->server = ctx->method->can_accept ? 1 : 0;
    s->version = ctx->method->version;
    s->options = ctx->options;
    s->mode = ctx->mode;
    s->verify_mode = ctx->verify_mode;
    s->verify_callback = ctx->verify_callback;
    s->verify_result = X509_V_OK;
    // The suite and group lists are copied by value, so later changes on either side do not affect
    // the other.
    s->cipher_list = ctx->cipher_list;
    s->groups = ctx->groups;
    s->max_cert_list = ctx->max_cert_list;
    s->param = X509_VERIFY_PARAM_new();
    // A private copy, so that chains and stores set through SSL_ctrl stay with this connection.
    s->cert = ssl_cert_dup(ctx->cert);
    s->session = session_new();
    s->state = hs_state::before;
    // Slot 0 is a valid index, so "none" has to be -1 and cannot be left to the zeroed struct.
    s->hs.cert_idx = s->hs.cert_sign = -1;
    // close_notify is alert 0. A zeroed field would look like a received close_notify to
    // SSL_get_error.
    s->last_alert_desc = -1;
    // Done ahead of the checks below, because SSL_free hands the record layer to rl_free on the
    // failure path too.
    rl_init(&s->rl);
    if (s->param == nullptr || s->cert == nullptr || s->session == nullptr ||
        X509_VERIFY_PARAM_inherit(s->param, ctx->param) != 1) {
        // Also gives back the context reference taken above.
        SSL_free(s);
        return nullptr;
    }
    s->handshake_type = ctx->handshake_type;
    return s;
}

// Releases all the connection owns, its BIOs included, and drops its references to the session and
// the context.
void SSL_free(SSL* s) {
    if (s == nullptr)
        return;
    ssl_handshake_clear(s);
    s->hs.msg.clear();
    rl_free(&s->rl);
    ssl_cert_free(s->cert);
    session_free(s->session);
    X509_VERIFY_PARAM_free(s->param);
    // One BIO may serve both directions on a single reference, as after SSL_set_fd, and must then
    // be freed only once.
    if (s->wbio != s->rbio)
        BIO_free_all(s->wbio);
    BIO_free_all(s->rbio);
    SSL_CTX_free(s->ctx);
    OPENSSL_cleanse(s->xtsign_user, sizeof s->xtsign_user);
    OPENSSL_cleanse(s->xtsign_imei, sizeof s->xtsign_imei);
    delete s;
}

// BIO_NOCLOSE leaves the descriptor with the caller: freeing the connection does not close the
// socket.
int SSL_set_fd(SSL* s, int fd) {
    BIO* bio = BIO_new_socket(fd, BIO_NOCLOSE);
    if (bio == nullptr) {
        GM_ERR("SSL_set_fd", ERR_R_BUF_LIB);
        return 0;
    }
    SSL_set_bio(s, bio, bio);
    return 1;
}

// Takes over the references passed in; a BIO given for both directions counts as one.
void SSL_set_bio(SSL* s, BIO* rbio, BIO* wbio) {
    // A BIO that stays in place keeps its reference; the ones left go.
    BIO* old_r = s->rbio;
    BIO* old_w = s->wbio;
    s->rbio = rbio;
    s->wbio = wbio;
    // Going from A/A to B/B, this test skips A because both old sides are equal, and the next one
    // frees it once. Going from A/B to A/C, only B is freed here and A stays.
    if (old_w != nullptr && old_w != old_r && old_w != rbio && old_w != wbio)
        BIO_free_all(old_w);
    if (old_r != nullptr && old_r != rbio && old_r != wbio)
        BIO_free_all(old_r);
}

BIO* SSL_get_rbio(const SSL* s) {
    return s->rbio;
}
BIO* SSL_get_wbio(const SSL* s) {
    return s->wbio;
}

// Putting the state back to `before` makes the next call begin a handshake. Unlike
// SSL_set_accept_state, it leaves handshake_type alone.
void SSL_set_connect_state(SSL* s) {
    s->server = 0;
    s->state = hs_state::before;
}

void SSL_set_accept_state(SSL* s) {
    // A server follows the version of the client's records.
    s->handshake_type = 0;
    s->server = 1;
    s->state = hs_state::before;
}

int SSL_set_handshake_type(SSL* s, int type) {
    s->handshake_type = type;
    return 1;
}

uint64_t SSL_set_options(SSL* s, uint64_t op) {
    return s->options |= op;
}
uint64_t SSL_clear_options(SSL* s, uint64_t op) {
    return s->options &= ~op;
}
uint64_t SSL_get_options(const SSL* s) {
    return s->options;
}

// A connection passes no place for extra certificates, so SSL_CTRL_EXTRA_CHAIN_CERT returns 0
// here.
long SSL_ctrl(SSL* s, int cmd, long larg, void* parg) {
    if (s == nullptr)
        return 0;
    return settings_ctrl(&s->mode, &s->groups, s->cert, nullptr, cmd, larg, parg);
}

// A null callback keeps the one already set, usually the context's, so the mode can be changed
// alone.
void SSL_set_verify(SSL* s, int mode, SSL_verify_cb callback) {
    s->verify_mode = mode;
    if (callback != nullptr)
        s->verify_callback = callback;
}

X509_VERIFY_PARAM* SSL_get0_param(SSL* s) {
    return s->param;
}

// Replaces the expected host names with this one; the length 0 tells the library that the name
// ends at its NUL.
int SSL_set1_host(SSL* s, const char* hostname) {
    return X509_VERIFY_PARAM_set1_host(s->param, hostname, 0);
}

int SSL_do_handshake(SSL* s) {
    if (!start_call(s))
        return -1;
    int r = ensure_handshake(s);
    return r;
}

// The role is settled only while the handshake has not begun. Later calls, such as a retry after
// "would block", skip that part and resume where the state machine stopped.
int SSL_connect(SSL* s) {
    if (s->state == hs_state::before) {
        if (!s->method->can_connect) {
            GM_ERR("SSL_connect", ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
            return 0;
        }
        SSL_set_connect_state(s);
    }
    return SSL_do_handshake(s);
}

// The server counterpart of SSL_connect: it too sets the role only before the handshake begins, so
// that a retry does not reset the progress made.
int SSL_accept(SSL* s) {
    if (s->state == hs_state::before) {
        if (!s->method->can_accept) {
            GM_ERR("SSL_accept", ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
            return 0;
        }
        SSL_set_accept_state(s);
    }
    return SSL_do_handshake(s);
}

int SSL_is_init_finished(const SSL* s) {
    return s->state == hs_state::ok ? 1 : 0;
}

int SSL_read_ex(SSL* s, void* buf, size_t num, size_t* readbytes) {
    *readbytes = 0;
    if (!start_call(s))
        return 0;
    int r = ensure_handshake(s);
    if (r <= 0)
        return 0;
    // Comes after the handshake, so a zero-length read can still drive the handshake, yet it never
    // consumes data.
    if (num == 0)
        return 0;
    return read_app_data(s, static_cast<uint8_t*>(buf), num, readbytes) > 0 ? 1 : 0;
}

// Unlike SSL_read_ex, passes the inner result on, so a caller can tell 0 for a closed connection
// from -1.
int SSL_read(SSL* s, void* buf, int num) {
    if (num < 0) {
        GM_ERR("SSL_read", SSL_R_BAD_LENGTH);
        return -1;
    }
    size_t got = 0;
    if (!start_call(s))
        return -1;
    int r = ensure_handshake(s);
    if (r <= 0)
        return r;
    if (num == 0)
        return 0;
    r = read_app_data(s, static_cast<uint8_t*>(buf), static_cast<size_t>(num), &got);
    // The cast cannot overflow, as `got` is at most `num`.
    return r > 0 ? static_cast<int>(got) : r;
}

int SSL_write_ex(SSL* s, const void* buf, size_t num, size_t* written) {
    *written = 0;
    if (!start_call(s))
        return 0;
    // Nothing may follow our close_notify, so a write is refused from the moment SSL_shutdown has
    // set the flag.
    if (s->shutdown & SSL_SENT_SHUTDOWN) {
        GM_ERR("ssl3_write_bytes", SSL_R_PROTOCOL_IS_SHUTDOWN);
        return 0;
    }
    if (ensure_handshake(s) <= 0)
        return 0;
    record_layer& rl = s->rl;
    const auto* p = static_cast<const uint8_t*>(buf);
    // Bytes of this same write that an earlier, blocked call already got out. A retry therefore
    // passes the buffer from its start again, and `num` may not be less than what is already done.
    size_t tot = rl.wnum;
    if (num < tot) {
        GM_ERR("ssl3_write_bytes", SSL_R_BAD_LENGTH);
        return 0;
    }
    // A write retried after "would block" must still cover the record it left queued.
    if (rl.wpend_app_valid && num - tot < rl.wpend_app) {
        GM_ERR("ssl3_write_pending", SSL_R_BAD_WRITE_RETRY);
        return 0;
    }
    const bool partial = (s->mode & SSL_MODE_ENABLE_PARTIAL_WRITE) != 0;
    for (;;) {
        // What is queued must leave before more is sealed. If the transport blocks, progress is
        // saved in wnum while wpend_app keeps the queued bytes, which are not yet part of `tot`.
        if (rl.wbuf_len > 0 && rl_flush(s) <= 0) {
            rl.wnum = tot;
            return 0;
        }
        // Writing 1000 bytes, the first pass queues them and sets wpend_app to 1000; the second
        // flushes, raises `tot` to 1000 and ends the loop. If that flush blocks, wnum stays 0, and
        // a retry with 999 bytes is refused while one with 1000 completes.
        if (rl.wpend_app_valid) {
            // Records queued by an earlier call have gone out (perhaps by a reader's flush).
            tot += rl.wpend_app;
            // Cleared so that the same bytes are not counted again on the next pass.
            rl.wpend_app_valid = false;
            // In partial mode the call returns after one batch, and the caller sends the rest with
            // a new write.
            if (partial)
                break;
        }
        if (tot >= num)
            break;
        // Several records at once: they are sealed side by side and sent together.
        constexpr size_t kBatch = kWriteBatchRecords * kMaxPlainLen;
        size_t n = num - tot < kBatch ? num - tot : kBatch;
        if (rl_write_bytes(s, SSL3_RT_APPLICATION_DATA, p + tot, n) != 1) {
            // A failure to seal cannot be retried: it ends the connection, and the saved progress
            // is dropped.
            SSLfatal(s, SSL_AD_INTERNAL_ERROR, "ssl3_write_bytes", ERR_R_INTERNAL_ERROR);
            rl.wnum = 0;
            return 0;
        }
        rl.wpend_app = n;
        rl.wpend_app_valid = true;
    }
    rl.wnum = 0;
    *written = tot;
    return 1;
}

// Every failure becomes -1, with SSL_get_error giving the reason. The cast back is in range, since
// no more than `num` bytes are reported.
int SSL_write(SSL* s, const void* buf, int num) {
    if (num < 0) {
        GM_ERR("SSL_write", SSL_R_BAD_LENGTH);
        return -1;
    }
    size_t written = 0;
    if (SSL_write_ex(s, buf, static_cast<size_t>(num), &written) != 1)
        return -1;
    return static_cast<int>(written);
}

// Counts only data already decrypted, without touching the transport, so 0 does not mean that the
// read buffer is empty.
int SSL_pending(const SSL* s) {
    return static_cast<int>(rl_pending_app_data(s));
}

int SSL_has_pending(const SSL* s) {
    // The bytes of records already handed on stay in rbuf until the next read.
    const record_layer& rl = s->rl;
    // Any buffered byte counts, even part of a record: with rbuf_have at 300 and rbuf_opened at
    // 200 the answer is 1, though a read may still have to wait for the rest.
    return SSL_pending(s) > 0 || rl.ropened_next < rl.ropened.size() ||
                   rl.rbuf_have > rl.rbuf_opened
               ? 1
               : 0;
}

// Stricter than SSL_has_pending: an incomplete record does not count.
int SSL_has_whole_record(const SSL* s) {
    return rl_pending_app_data(s) > 0 || rl_has_whole_record(s) ? 1 : 0;
}

// Returns 0 once our close_notify is out and the peer's is still due, 1 when both are done, and -1
// on failure or when the transport blocks.
int SSL_shutdown(SSL* s) {
    s->rwstate = SSL_NOTHING;
    // A failed connection gets past this check whatever its handshake state.
    if (s->state != hs_state::ok && !s->fatal) {
        GM_ERR("SSL_shutdown", SSL_R_SHUTDOWN_WHILE_IN_INIT);
        return -1;
    }
    bool just_sent = false;
    if ((s->shutdown & SSL_SENT_SHUTDOWN) == 0) {
        // Set before sending, so a call repeated after a blocked flush finishes the queued alert
        // instead of adding a second one.
        s->shutdown |= SSL_SENT_SHUTDOWN;
        if (rl_send_alert(s, SSL3_AL_WARNING, SSL_AD_CLOSE_NOTIFY) != 1)
            return -1;
        just_sent = true;
    }
    if (s->rl.wbuf_len > 0 && rl_flush(s) <= 0)
        return -1;
    if (s->shutdown & SSL_RECEIVED_SHUTDOWN)
        return 1;
    // The call that queued our alert does not wait for the peer, and a failed connection has no
    // answer to wait for.
    if (just_sent || s->fatal)
        return 0;
    // Second call: wait for the peer's close_notify, dropping data still in flight.
    uint8_t sink[256];
    for (;;) {
        size_t got = 0;
        int r = read_app_data(s, sink, sizeof sink, &got);
        // Checked ahead of `r`, because the read that meets the peer's close_notify returns 0 and
        // would otherwise count as a failure.
        if (s->shutdown & SSL_RECEIVED_SHUTDOWN)
            return 1;
        if (r <= 0)
            return -1;
    }
}

int SSL_get_shutdown(const SSL* s) {
    return s->shutdown;
}

// The order of the tests decides the answer: the error queue, then the fatal flag, then a wait on
// the transport, then an orderly close.
int SSL_get_error(const SSL* s, int ret_code) {
    if (ret_code > 0)
        return SSL_ERROR_NONE;
    // Peeking leaves the entry for the caller to fetch. The queue is per thread, so an entry left
    // over from earlier work also decides the result; it should be empty before the call being
    // judged.
    unsigned long l = ERR_peek_error();
    if (l != 0)
        return ERR_GET_LIB(l) == ERR_LIB_SYS ? SSL_ERROR_SYSCALL : SSL_ERROR_SSL;
    // A connection that has failed stays failed, whatever the queue now holds.
    if (s->fatal)
        return SSL_ERROR_SSL;
    // Both the last call's wait and the BIO's retry flag must agree, since a flag alone may be
    // left from another operation.
    if (s->rwstate == SSL_READING && s->rbio != nullptr && BIO_should_read(s->rbio))
        return SSL_ERROR_WANT_READ;
    if (s->rwstate == SSL_WRITING && s->wbio != nullptr && BIO_should_write(s->wbio))
        return SSL_ERROR_WANT_WRITE;
    // The shutdown flag alone is not enough: only close_notify as the last alert is reported as an
    // orderly end.
    if ((s->shutdown & SSL_RECEIVED_SHUTDOWN) && s->last_alert_desc == SSL_AD_CLOSE_NOTIFY)
        return SSL_ERROR_ZERO_RETURN;
    return SSL_ERROR_SYSCALL;
}

// A fixed-version method answers with its own version. Otherwise it is the connection's, which
// holds kAnyVersion until one is negotiated.
int SSL_version(const SSL* s) {
    return s->method->version == GMTLS_VERSION ? GMTLS_VERSION : s->version;
}

const char* SSL_get_version(const SSL* s) {
    return SSL_version(s) == kTls11Version ? "TLSv1.1" : "unknown";
}

// SSL_new starts this at X509_V_OK, so that value also shows before any verification has run and
// does not by itself mean the peer sent a certificate.
long SSL_get_verify_result(const SSL* s) {
    return s->verify_result;
}
SSL_SESSION* SSL_get_session(const SSL* s) {
    return s->session;
}

// Borrowed from the session: the caller must not free it, and it goes when the session does.
X509* SSL_get0_peer_certificate(const SSL* s) {
    return s == nullptr || s->session == nullptr ? nullptr : s->session->peer;
}

// Adds a reference, which the caller must release with X509_free; the certificate may then outlive
// the connection.
X509* SSL_get1_peer_certificate(const SSL* s) {
    X509* x = SSL_get0_peer_certificate(s);
    if (x != nullptr)
        X509_up_ref(x);
    return x;
}

STACK_OF(X509) * SSL_get_peer_cert_chain(const SSL* s) {
    return s == nullptr || s->session == nullptr ? nullptr : s->session->peer_chain;
}

X509* SSL_get0_peer_certificate_ext(const SSL* s) {
    return s == nullptr || s->session == nullptr ? nullptr : s->session->peer_ext;
}

// Takes a reference for the caller although its name has no "get1"; SSL_get0_peer_certificate_ext
// is the borrowing form.
X509* SSL_get_peer_certificate_ext(const SSL* s) {
    X509* x = SSL_get0_peer_certificate_ext(s);
    if (x != nullptr)
        X509_up_ref(x);
    return x;
}

}  // namespace gmtls
