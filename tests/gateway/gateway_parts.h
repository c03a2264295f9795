// The parts of the test gateway: each file plays one layer.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "test_gateway/gateway.h"
#include "test_gateway/l3_tunnel.h"

namespace test_gateway {

// The 82-byte marked ClientHello, when the stream starts with one: consumed and
// returned. Anything else stays in the stream (the TLS handshake itself).
bool sniff_marked_hello(int fd, std::string* hello, int wait_ms);

// The 16 encrypted bytes of the SPA session in a marked ClientHello, when its
// marker says FD or FE.
bool hello_spa_session(const std::string& hello, std::string* encrypted);

// What the first record of the handshake says, read without taking it from
// the stream.
struct client_hello_seen {
    uint16_t record_version = 0;
    std::vector<uint16_t> suites;
};
bool peek_client_hello(int fd, client_hello_seen* seen, int wait_ms);
// The same reading over bytes already in hand; false unless they hold one
// whole ClientHello record.
bool read_client_hello(const uint8_t* data, size_t len, client_hello_seen* seen);

// One side of an established TLS connection, whatever the flavour.
class tls_stream {
public:
    virtual ~tls_stream() = default;
    // Bytes read or written; 0 or less when the connection ended or failed.
    virtual int read(void* buf, int len) = 0;
    virtual int write(const void* buf, int len) = 0;

    // For a server that polls the connection itself (a tunnel): the socket,
    // bytes in hand (decrypted or read ahead), and reads and writes on a non-blocking socket
    // that say when they would block. A write that would block is retried
    // with the same bytes.
    enum class io { done, want_read, want_write, ended };
    virtual int fd() const = 0;
    virtual int pending() = 0;
    virtual io read_some(void* buf, int len, int* got) = 0;
    virtual io write_some(const void* buf, int len, int* put) = 0;
    // Bulk traffic follows: read records ahead, accept partial writes.
    virtual void bulk_mode() {}
};

// What a completed server handshake learnt of the client.
struct handshake_seen {
    std::string cipher;
    std::string client_cert;       // DER
    std::string client_sign_cert;  // DER, GM only
};

SSL_CTX* make_server_ctx(const scenario& sc);
void free_server_ctx(void* ctx);
// Null when the handshake failed.
std::unique_ptr<tls_stream> accept_standard(void* ctx, int fd, handshake_seen* seen);

void* make_gm_server_ctx(const scenario& sc);
void free_gm_server_ctx(void* ctx);
std::unique_ptr<tls_stream> accept_gm(void* ctx, int fd, handshake_seen* seen);

// DER bytes of a certificate, or empty.
std::string der_of(X509* cert);

// Reads requests and plays the scripted replies until a reply closes.
void serve_http(tls_stream& stream, const scenario& sc, const std::atomic<bool>& stopping,
                const std::function<void(const std::string&)>& on_request);

// Answers knocks on `udp_fd` until `stopping`.
void serve_spa(gateway& gw, int udp_fd, const spa_scenario& sc, const std::atomic<bool>& stopping);

// Plays the layer-3 tunnel on a connection whose "vpntunnel" request came.
void serve_l3_tunnel(tls_stream& stream, const scenario& sc, l3_tunnel_setup& setup,
                     const std::string& request, const std::atomic<bool>& stopping);
bool is_tunnel_open(const std::string& request);

// Copies both ways between `fd` and 127.0.0.1:port until either side closes.
void relay(int fd, uint16_t port, const std::atomic<bool>& stopping);

}  // namespace test_gateway
