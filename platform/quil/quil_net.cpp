// The channel of libquil: a TCP connection to the gateway, then TLS
// (standard or GM) through the caller's transport, which checks the gateway
// against the CA file and presents the stored certificate; or plain TCP. The
// connect is taken in steps, so a caller can pause between them.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>
#include <string>

#include "platform/paths.h"
#include "quil_internal.h"

namespace {

// Drives a channel through the states idle, connecting and connected. quil_net_connect is meant to
// be called repeatedly: from idle it starts a non-blocking TCP connect, then it polls the socket
// without waiting, and once that is ready it runs finish_connect, which does the TLS work through
// the transport's functions. Reads and writes need the connected state and go to that transport
// or, on a plain channel, to plain_io. A connect that fails once the socket is open goes through
// close_channel, which leads back to idle, so the next call starts over.
constexpr int kSessionIdLen = 32;
constexpr int kIoWaitMs = 60000;

enum class net_state { idle, connecting, connected };

}  // namespace

struct quil_net {
    std::string host;
    int port = 0;
    int kind = QUIL_SSL_NONE;
    std::string ca_file;  // resolved; empty for none
    bool verify = true;
    bool has_session_id = false;
    uint8_t session_id[kSessionIdLen] = {0};
    // Has to stay alive for as long as the channel may connect, because finish_connect reads the
    // bundle through it.
    quil_mauth* mauth = nullptr;  // not owned
    std::string pin;
    net_state state = net_state::idle;
    int fd = -1;
    // The copy is taken at connect time, so a later quil_set_transport cannot pair `tls` with
    // another transport's functions.
    quil_transport tls_ops{};  // the transport that made `tls`
    quil_tls* tls = nullptr;
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
};

namespace {

// Can run in any state, and more than once, since each handle is reset after its release.
void close_channel(quil_net* n) {
    // TLS is closed first, while the descriptor it was given is still open.
    if (n->tls != nullptr)
        n->tls_ops.close(n->tls);
    n->tls = nullptr;
    X509_free(n->cert);
    n->cert = nullptr;
    EVP_PKEY_free(n->key);
    n->key = nullptr;
    if (n->fd >= 0)
        close(n->fd);
    n->fd = -1;
    n->state = net_state::idle;
}

// A relative CA name lives in the state folder.
std::string resolve_ca(const char* name) {
    if (name == nullptr || name[0] == '\0')
        return {};
    if (name[0] == '/')
        return name;
    return tervox_state_file(name);
}

int fail(quil_net* n, int code) {
    close_channel(n);
    return code;
}

// Starts the non-blocking TCP connect.
int start_connect(quil_net* n) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string port = std::to_string(n->port);
    // The name lookup is synchronous, so this step can block although the connect after it does
    // not.
    if (getaddrinfo(n->host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr)
        return QUIL_ERR_CONNECT;
    int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int rc = fd < 0 ? -1 : connect(fd, found->ai_addr, found->ai_addrlen);
    // freeaddrinfo may change errno, and the EINPROGRESS test below needs the value that connect
    // left.
    int saved = errno;
    freeaddrinfo(found);
    if (fd < 0)
        return QUIL_ERR_CONNECT;
    n->fd = fd;
    // EINPROGRESS is the usual answer of a non-blocking connect. An immediate success also enters
    // the connecting state, and the poll in quil_net_connect then finds the socket ready at once.
    if (rc != 0 && saved != EINPROGRESS)
        return fail(n, QUIL_ERR_CONNECT);
    n->state = net_state::connecting;
    return QUIL_OK;
}

// The TCP leg is up: TLS through the transport (the marked ClientHello first).
int finish_connect(quil_net* n) {
    if (n->kind == QUIL_SSL_NONE) {
        n->state = net_state::connected;
        return QUIL_OK;
    }
    n->tls_ops = quil::transport();
    const quil_transport& ops = n->tls_ops;
    // These are the slots that the channel calls; init belongs to quil_global_init and may be
    // null.
    if (ops.connect == nullptr || ops.handshake == nullptr || ops.write == nullptr ||
        ops.read == nullptr || ops.close == nullptr)
        return fail(n, QUIL_ERR_HANDSHAKE);
    quil_tls_settings settings{};
    settings.kind = n->kind;
    settings.verify = n->verify ? 1 : 0;
    if (n->has_session_id)
        settings.session_id = n->session_id;
    // Without an object, or when the bundle does not open, the settings keep a null certificate
    // and key. Otherwise n holds both references until close_channel.
    if (n->mauth != nullptr && quil::open_bundle(n->mauth, n->pin.c_str(), &n->cert, &n->key)) {
        settings.cert = n->cert;
        settings.key = n->key;
    }
    if (n->verify && !n->ca_file.empty()) {
        settings.ca_file = n->ca_file.c_str();
        // The right CA is not enough: the certificate must name this gateway.
        settings.verify_host = n->host.c_str();
    }
    int rc = ops.connect(n->fd, &settings, &n->tls);
    if (rc != QUIL_OK) {
        // The transport failed to make an object, so a null here keeps close_channel from handing
        // a leftover pointer to its close function.
        n->tls = nullptr;
        return fail(n, rc);
    }
    if (ops.handshake(n->tls) != QUIL_OK) {
        quil::log_line("handshake with %s:%d failed", n->host.c_str(), n->port);
        return fail(n, QUIL_ERR_HANDSHAKE);
    }
    n->state = net_state::connected;
    quil::log_line("channel connected to %s:%d", n->host.c_str(), n->port);
    return QUIL_OK;
}

// The first slot takes a system errno and the second a TLS code. A caller that wants neither
// passes null.
void set_errors(int errors[2], int sys, int tls) {
    if (errors != nullptr) {
        errors[0] = sys;
        errors[1] = tls;
    }
}

// Plain TCP: one read or write that waits for the socket.
int plain_io(quil_net* n, void* buf, uint32_t len, bool writing, int errors[2]) {
    pollfd p{n->fd, static_cast<short>(writing ? POLLOUT : POLLIN), 0};
    int ready = poll(&p, 1, kIoWaitMs);
    if (ready <= 0) {
        // poll sets no errno when the time runs out, so ETIMEDOUT is supplied for that case.
        set_errors(errors, ready == 0 ? ETIMEDOUT : errno, 0);
        return -1;
    }
    // MSG_NOSIGNAL turns a broken connection into an EPIPE error where a SIGPIPE could end the
    // process. The count may be less than len, and 0 from recv for a non-zero len means that the
    // peer has closed.
    ssize_t k = writing ? send(n->fd, buf, len, MSG_NOSIGNAL) : recv(n->fd, buf, len, 0);
    if (k < 0) {
        // The socket is non-blocking, so it can still answer EAGAIN after poll. The want codes let
        // a caller handle a retry on a plain channel as on a TLS one.
        bool again = errno == EAGAIN || errno == EINTR;
        set_errors(errors, errno, again ? (writing ? QUIL_TLS_WANT_WRITE : QUIL_TLS_WANT_READ) : 0);
        return -1;
    }
    return static_cast<int>(k);
}

}  // namespace

extern "C" {

int quil_net_new(const quil_net_config* config, quil_net** out) {
    if (config == nullptr || out == nullptr || config->socket.host == nullptr ||
        config->socket.host[0] == '\0' || config->socket.port <= 0 || config->socket.port > 65535)
        return QUIL_ERR_ARGUMENT;
    if (!quil::initialised())
        return QUIL_ERR_NOT_INITIALISED;
    *out = nullptr;
    auto* n = new (std::nothrow) quil_net;
    if (n == nullptr)
        return QUIL_ERR_NO_MEMORY;
    n->host = config->socket.host;
    n->port = config->socket.port;
    n->kind = config->ssl.kind == QUIL_SSL_GM || config->ssl.kind == QUIL_SSL_STANDARD
                  ? config->ssl.kind
                  : QUIL_SSL_NONE;
    n->ca_file = resolve_ca(config->ssl.ca_file);
    n->verify = config->ssl.no_verify == 0;
    // An id of any other length is ignored, not cut or padded.
    if (config->ssl.session_id != nullptr && config->ssl.session_id_len == kSessionIdLen) {
        memcpy(n->session_id, config->ssl.session_id, kSessionIdLen);
        n->has_session_id = true;
    }
    n->mauth = config->mauth;
    n->pin = config->pin != nullptr ? config->pin : "";
    *out = n;
    return QUIL_OK;
}

int quil_net_connect(quil_net* n) {
    if (n == nullptr)
        return QUIL_ERR_ARGUMENT;
    if (n->state == net_state::connected)
        return QUIL_OK;
    if (n->state == net_state::idle) {
        int rc = start_connect(n);
        if (rc != QUIL_OK)
            return rc;
    }
    // The zero timeout asks without waiting. A socket that is not ready leaves the state at
    // connecting, so the caller can pause and call again.
    pollfd p{n->fd, POLLOUT, 0};
    int ready = poll(&p, 1, 0);
    if (ready == 0)
        return QUIL_ERR_SOCKET_NOT_READY;
    int so_error = 0;
    socklen_t len = sizeof so_error;
    // A writable socket is not yet a connected one: a refused connect also wakes poll, and
    // SO_ERROR tells which it was.
    if (ready < 0 || getsockopt(n->fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0 ||
        so_error != 0) {
        quil::log_line("connect to %s:%d failed", n->host.c_str(), n->port);
        return fail(n, QUIL_ERR_CONNECT);
    }
    return finish_connect(n);
}

int quil_net_write(quil_net* n, const void* data, uint32_t len, int errors[2]) {
    set_errors(errors, 0, 0);
    if (n == nullptr || data == nullptr || n->state != net_state::connected) {
        set_errors(errors, ENOTCONN, 0);
        return -1;
    }
    if (n->kind == QUIL_SSL_NONE)
        return plain_io(n, const_cast<void*>(data), len, true, errors);
    return n->tls_ops.write(n->tls, data, len, errors);
}

int quil_net_read(quil_net* n, void* buf, uint32_t cap, int errors[2]) {
    set_errors(errors, 0, 0);
    if (n == nullptr || buf == nullptr || n->state != net_state::connected) {
        set_errors(errors, ENOTCONN, 0);
        return -1;
    }
    if (n->kind == QUIL_SSL_NONE)
        return plain_io(n, buf, cap, false, errors);
    return n->tls_ops.read(n->tls, buf, cap, errors);
}

void quil_net_free(quil_net* n) {
    if (n == nullptr)
        return;
    close_channel(n);
    // The PIN is overwritten before its memory is freed. The mauth object is left to its owner.
    quil::wipe(n->pin);
    delete n;
}

}  // extern "C"
