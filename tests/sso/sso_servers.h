// Web applications the sign-on tests log into behind the stack's TUN bridge:
// a plain HTTP recorder that keeps every byte each request brought, and
// `openssl s_server` driven through its standard input and output, which
// shows the bytes a TLS client sent exactly as the server read them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sso_test {

// TCP sockets of this thread's network namespace listening on addr (IPv4
// text) and, unless 0, on port.
int tcp_listeners(const char* addr, uint16_t port);

class http_recorder {
  public:
    // Answers each whole request (header and Content-Length body) with
    // `answer(request)`, on native sockets bound to addr:port.
    http_recorder(const char* addr, uint16_t port,
                  std::function<std::string(const std::string&)> answer);
    ~http_recorder();
    http_recorder(const http_recorder&) = delete;
    http_recorder& operator=(const http_recorder&) = delete;

    bool ok() const { return listen_fd_ >= 0; }
    std::vector<std::string> requests() const;

  private:
    void accept_loop();
    void serve(int fd);

    int listen_fd_ = -1;
    std::function<std::string(const std::string&)> answer_;
    std::atomic<bool> stopping_{false};
    std::thread accept_thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;  // under mutex_
    std::vector<std::thread> workers_;   // under mutex_
};

class tls_web_app {
  public:
    tls_web_app() = default;
    ~tls_web_app();
    tls_web_app(const tls_web_app&) = delete;
    tls_web_app& operator=(const tls_web_app&) = delete;

    // s_server on addr:port with the certificate and key, serving
    // `connections` connections one after the other; true once it listens.
    bool start(const std::string& addr, uint16_t port, const std::string& cert,
               const std::string& key, int connections);
    // Everything the clients sent so far, in order.
    std::string received() const;
    // Waits until the received bytes are at least `n` long.
    bool wait_received(size_t n, int timeout_ms) const;
    // Sends `bytes` to the connection being served.
    bool answer(const std::string& bytes);

  private:
    void read_loop();

    pid_t pid_ = -1;
    int to_server_ = -1;
    int from_server_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::string received_;  // under mutex_
};

}  // namespace sso_test
