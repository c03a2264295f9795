// The test gateway: plays the gateway for the client library. It listens on
// TCP (marked ClientHello, TLS, HTTP router with scripted replies) and on UDP
// (SPA responder), and records what it saw.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_gateway/scenario.h"

namespace test_gateway {

// One knock as the responder decoded it.
struct knock_seen {
    int version = 0;        // 1 or 2; 0 when it could not be read
    bool check_ok = false;  // header check word
    bool marker_ok = false;
    bool mac_ok = false;
    uint32_t rand_value = 0;
    uint64_t sess_value = 0;     // as sent (0 asks for a new session)
    uint64_t derived_session = 0;  // the session both sides derive from it
    std::string devid;
    std::string user;
    std::string password;        // the decrypted password field
    uint16_t port_b = 0;
    uint8_t mac_kind = 0;
    std::string packet;          // the whole datagram
    std::string plaintext;
    std::string from;            // "addr:port"
};

struct connection_seen {
    std::string marked_hello;  // the 82 bytes, or empty when none came
    uint16_t hello_record_version = 0;     // of the record holding the ClientHello
    std::vector<uint16_t> offered_suites;  // the ClientHello's cipher suites, in order
    bool gm = false;                       // served in GM TLS
    bool tls_ok = false;
    std::string cipher;                    // the suite the handshake chose
    bool client_sent_cert = false;
    std::string client_cert;               // DER; in GM TLS the encryption certificate
    std::string client_sign_cert;          // DER; GM TLS only
    std::vector<std::string> requests;
    bool ended = false;                    // the gateway is done with the connection
    std::chrono::steady_clock::time_point accepted_at;
};

struct gateway_log {
    std::vector<connection_seen> connections;
    std::vector<knock_seen> knocks;
};

class gateway {
public:
    explicit gateway(scenario sc);
    ~gateway();
    gateway(const gateway&) = delete;
    gateway& operator=(const gateway&) = delete;

    // Binds and starts serving; false when a socket could not be bound.
    bool start();
    void stop();

    uint16_t tcp_port() const { return tcp_port_; }
    uint16_t spa_port() const { return spa_port_; }
    const scenario& config() const { return sc_; }

    gateway_log log() const;

    // Test controls: end every open connection now; stop listening (connects
    // are refused) or listen again on the same port.
    void drop_connections();
    bool set_listening(bool on);
    // Waits until `pred` holds for the log, at most `timeout`.
    bool wait_for(const std::function<bool(const gateway_log&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;

    // Used by the parts of the gateway.
    size_t record_connection(connection_seen seen);
    void update_connection(size_t index, const std::function<void(connection_seen&)>& change);
    void record_knock(knock_seen seen);

private:
    void accept_loop();
    void serve(int fd, std::chrono::steady_clock::time_point accepted_at);
    void serve_tls(int fd, size_t index);

    scenario sc_;
    std::mutex listen_mutex_;  // guards listen_fd_ after start()
    int listen_fd_ = -1;
    int udp_fd_ = -1;
    uint16_t tcp_port_ = 0;
    uint16_t spa_port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread accept_thread_;
    std::thread spa_thread_;
    std::mutex workers_mutex_;
    std::vector<std::thread> workers_;  // guarded by workers_mutex_
    std::set<int> open_fds_;            // guarded by workers_mutex_
    mutable std::mutex log_mutex_;
    mutable std::condition_variable log_changed_;
    gateway_log log_;
    void* server_ctx_ = nullptr;  // SSL_CTX
    void* gm_ctx_ = nullptr;      // gmtls::SSL_CTX
};

// A TCP address that never answers a connect: a listener whose queue is full.
class silent_listener {
public:
    explicit silent_listener(const std::string& addr, uint16_t port = 0);
    ~silent_listener();
    uint16_t port() const { return port_; }
    bool ok() const { return listen_fd_ >= 0; }

private:
    int listen_fd_ = -1;
    std::vector<int> fillers_;
    uint16_t port_ = 0;
};

// A TCP address that takes connections and never says a word.
class mute_listener {
public:
    mute_listener();
    ~mute_listener();
    uint16_t port() const { return port_; }
    bool ok() const { return listen_fd_ >= 0; }

private:
    int listen_fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace test_gateway
