// What a test gateway does, set per test.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "test_gateway/pki.h"

namespace test_gateway {

enum class client_cert_mode { none, optional, required };

// Which CA signed the certificates the gateway shows.
enum class gateway_ca { main, other };

// One write on the connection: one TLS record, after a pause.
struct reply_piece {
    std::string bytes;
    int delay_ms = 0;
};

// One side of an established TLS connection (gateway_parts.h).
class tls_stream;

// Takes a connection over once its reply is out (a tunnel server): gets the
// request that asked for it; the connection closes when it returns.
using connection_taker =
    std::function<void(tls_stream& stream, const std::string& request, const std::atomic<bool>& stopping)>;

struct scripted_reply {
    std::vector<reply_piece> pieces;
    bool close_after = true;  // close the connection once the pieces are out
    connection_taker take_over = {};  // set: serves the connection after the pieces
};

struct route {
    std::string method;       // "GET", "POST"; empty matches any
    std::string path_prefix;  // matched against the request target
    scripted_reply reply;
    // When set, the reply is made from the request instead (see login_pages.h
    // for replies by call number). Called on the connection's thread.
    std::function<scripted_reply(const std::string& request)> respond = nullptr;
};

enum class spa_mode {
    ack,          // repeats the knock's header: an acknowledgement
    error,        // a 20-byte error answer with `error_code`
    garbage,      // 5 bytes that are no answer
    silence,      // no answer
    other_port,   // an acknowledgement from another port
    v1_answer,    // a 232-byte answer whose check word holds
};

struct spa_scenario {
    bool enabled = false;
    uint16_t port = 0;  // 0: any free port
    spa_mode mode = spa_mode::ack;
    uint32_t error_code = 0;
    std::string secret;    // what the client was given ("" uses the default)
    std::string password;  // the user's password, for the MAC and the password field
};

struct l3_tunnel_setup;

struct scenario {
    std::string bind_addr = "127.0.0.1";
    uint16_t tcp_port = 0;  // 0: any free port
    bool tls = true;        // false: only record what comes, then close
    client_cert_mode client_cert = client_cert_mode::none;
    int min_version = 0;    // TLS1_VERSION ... ; 0 the library's lowest
    int max_version = 0;
    pki_files pki;          // the gateway's certificate (and CA for client certificates)
    gateway_ca server_ca = gateway_ca::main;
    // Standard TLS for ClientHellos of any record version but 0x0101; without
    // it such connections are closed unanswered.
    bool standard_tls = true;
    // GM TLS for ClientHellos in records of version 0x0101, with the GM
    // certificates (and CA for client certificates) of gm_pki.
    bool gm_tls = false;
    gm_pki_files gm_pki;
    std::string gm_ciphers = "HIGH";  // HIGH holds the four GM suites
    // With no SPA session in the marked ClientHello, close without a word.
    bool spa_only = false;
    // Relay the stream (marked ClientHello stripped) to 127.0.0.1:forward_port.
    uint16_t forward_port = 0;
    // After the handshake, send back every byte that comes.
    bool echo = false;
    std::vector<route> routes;
    scripted_reply default_reply{{{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 0}}, true};
    // Consulted before the routes: true when it answered the request itself.
    std::function<bool(const std::string& request, scripted_reply* reply)> answer;
    // Seconds a TLS connection may stay silent before the gateway ends it; 0
    // waits without limit (tunnels stay quiet for long).
    int read_timeout_s = 5;
    spa_scenario spa;
    // TLS 1.3 suites the gateway accepts (empty: the library's default).
    std::string tls13_ciphersuites;
    // Serve "vpntunnel" requests with a layer-3 tunnel (test_gateway/l3_tunnel.h);
    // the test keeps its own reference to steer it and read what it saw.
    std::shared_ptr<l3_tunnel_setup> l3tunnel;
};

// "HTTP/1.1 200 OK" with a Content-Length and the body, in one piece.
scripted_reply plain_reply(const std::string& body, const std::string& status = "200 OK");

}  // namespace test_gateway
