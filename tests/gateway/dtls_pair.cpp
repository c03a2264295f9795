// A DTLS 1.0 client and server of libssl's over loopback UDP.
#include "test_gateway/dtls_pair.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "test_gateway/pki.h"

namespace test_gateway {
namespace {

constexpr int kMtu = 1300;

// Builds one end on a socket that is already bound and connected. It gives null on failure with
// nothing left allocated; the socket stays the caller's in both cases.
SSL* new_end(bool server, int fd, const sockaddr_in& peer, const char* suite, bool encrypt_then_mac,
             const pki_files* pki) {
    SSL_CTX* ctx = SSL_CTX_new(server ? DTLS_server_method() : DTLS_client_method());
    if (ctx == nullptr) return nullptr;
    // DTLS 1.0 only, as gateways speak it; its signatures need level 0.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, DTLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, DTLS1_VERSION);
    bool ok = SSL_CTX_set_cipher_list(ctx, suite) == 1;
    if (server) {
        // Encrypt-then-MAC is negotiated, so it is enough that the server declines it.
        if (!encrypt_then_mac) SSL_CTX_set_options(ctx, SSL_OP_NO_ENCRYPT_THEN_MAC);
        ok = ok && SSL_CTX_use_certificate_chain_file(ctx, pki->server_cert.c_str()) == 1 &&
             SSL_CTX_use_PrivateKey_file(ctx, pki->server_key.c_str(), SSL_FILETYPE_PEM) == 1;
    }
    SSL* ssl = ok ? SSL_new(ctx) : nullptr;
    // The SSL object holds its own reference to the context, so ours can go whether or not SSL_new
    // worked.
    SSL_CTX_free(ctx);
    BIO* bio = ssl != nullptr ? BIO_new_dgram(fd, BIO_NOCLOSE) : nullptr;
    if (bio == nullptr) {
        SSL_free(ssl);
        return nullptr;
    }
    // The BIO must know that the socket is connected, and to whom, to send without naming an
    // address for each datagram.
    BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, const_cast<sockaddr_in*>(&peer));
    // One BIO serves both directions and now belongs to the SSL object, which frees it.
    SSL_set_bio(ssl, bio, bio);
    SSL_set_read_ahead(ssl, 1);
    // The MTU is fixed by hand, so libssl must not ask the kernel and replace it.
    SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
    SSL_set_mtu(ssl, kMtu);
    if (server)
        SSL_set_accept_state(ssl);
    else
        SSL_set_connect_state(ssl);
    return ssl;
}

}  // namespace

dtls_pair::~dtls_pair() {
    // The ends go before their sockets, since the BIOs use the descriptors without owning them.
    SSL_free(client);
    SSL_free(server);
    for (int fd : fds)
        if (fd >= 0) close(fd);
}

bool dtls_pair::make(const std::string& dir, const char* suite, bool encrypt_then_mac) {
    // Both sockets are bound to port 0 and their real ports read back before either connects,
    // because each needs the other's port: socket 0 connects to at[1] and socket 1 to at[0].
    sockaddr_in at[2] = {};
    for (int i = 0; i < 2; ++i) {
        fds[i] = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        at[i].sin_family = AF_INET;
        at[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof at[i];
        if (fds[i] < 0 || bind(fds[i], reinterpret_cast<sockaddr*>(&at[i]), len) != 0 ||
            getsockname(fds[i], reinterpret_cast<sockaddr*>(&at[i]), &len) != 0)
            return false;
    }
    for (int i = 0; i < 2; ++i)
        if (connect(fds[i], reinterpret_cast<sockaddr*>(&at[1 - i]), sizeof at[1 - i]) != 0) return false;
    pki_files pki = make_pki(dir);
    client = new_end(false, fds[0], at[1], suite, encrypt_then_mac, &pki);
    server = new_end(true, fds[1], at[0], suite, encrypt_then_mac, &pki);
    if (client == nullptr || server == nullptr) return false;
    dtls_handshake_watch_install(client, &client_watch);
    dtls_handshake_watch_install(server, &server_watch);
    return true;
}

bool dtls_pair::shake() {
    bool client_done = false, server_done = false;
    // One thread drives both non-blocking ends in turn, as each waits for the other's flight. A
    // result other than 1 is tried again, so a failed handshake also runs through all 20000
    // rounds, at least two seconds of sleep.
    for (int round = 0; round < 20000 && !(client_done && server_done); ++round) {
        if (!client_done) client_done = SSL_do_handshake(client) == 1;
        if (!server_done) server_done = SSL_do_handshake(server) == 1;
        if (!(client_done && server_done)) usleep(100);
    }
    return client_done && server_done;
}

}  // namespace test_gateway
