// Both libssl ends of one DTLS 1.0 connection over two loopback UDP sockets
// connected to each other, each end watched from its start as the speed
// tunnel watches its own: for tests, benchmarks and fuzz targets of the
// DTLS records.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "dtls_records.h"

namespace test_gateway {

struct dtls_pair {
    int fds[2] = {-1, -1};  // the client's socket, the server's
    SSL* client = nullptr;
    SSL* server = nullptr;
    dtls_handshake_watch client_watch, server_watch;

    dtls_pair() = default;
    ~dtls_pair();
    dtls_pair(const dtls_pair&) = delete;
    dtls_pair& operator=(const dtls_pair&) = delete;

    // Both ends with the one `suite`, the server's certificate from a PKI
    // made in `dir`, and encrypt-then-MAC only when the server is asked to
    // agree to it. False when something could not be made.
    bool make(const std::string& dir, const char* suite, bool encrypt_then_mac);
    // Runs both handshakes in turn: false when they did not end within a few seconds.
    bool shake();
};

}  // namespace test_gateway
