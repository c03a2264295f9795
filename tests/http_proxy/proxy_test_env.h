// What the proxy suites share: web and echo servers on the in-process stack,
// a native client with deadlines, programs run to their end with their
// output, and the session values the proxy reads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace proxy_env {

// An HTTP/1.1 server on a stack address: records every request (header and
// body as received) per connection and answers each with 200 and the body
// "conn <c> req <n> <target>", keeping the connection unless the request
// says "Connection: close". With `echo`, it echoes bytes instead.
class stack_server {
  public:
    stack_server(const char* addr, uint16_t port, bool echo = false);
    ~stack_server();
    stack_server(const stack_server&) = delete;
    stack_server& operator=(const stack_server&) = delete;

    std::vector<std::vector<std::string>> requests() const;
    // Every byte each connection received (echo servers).
    std::vector<std::string> received() const;
    size_t connections() const;
    bool wait_requests(size_t total, int timeout_ms) const;
    // Answers the next request with this many body bytes instead.
    void set_big_body(size_t bytes) { big_body_ = bytes; }

  private:
    void accept_loop();
    void serve(int fd, size_t conn);

    int listen_fd_ = -1;
    bool echo_;
    std::atomic<size_t> big_body_{0};
    std::atomic<bool> stopping_{false};
    std::thread accept_thread_;
    mutable std::mutex mutex_;
    std::vector<std::vector<std::string>> requests_;  // under mutex_
    std::vector<std::string> received_;               // under mutex_
    std::vector<std::thread> workers_;                // under mutex_
};

// A native TCP connection to 127.0.0.1:port.
class native_client {
  public:
    explicit native_client(uint16_t port);
    ~native_client();
    bool connected() const { return fd_ >= 0; }
    bool send(const std::string& bytes);
    // Reads until `n` bytes came, the peer closed or the deadline passed.
    std::string read(size_t n, int timeout_ms = 10000);
    // Reads one HTTP reply (header and Content-Length body).
    std::string read_reply(int timeout_ms = 10000);
    // True when the peer closes within the deadline (no more bytes).
    bool closed_by_peer(int timeout_ms = 10000);
    int fd() const { return fd_; }

  private:
    bool fill(std::chrono::steady_clock::time_point start, int timeout_ms);
    std::string take(size_t n);

    int fd_ = -1;
    std::string pending_;
};

// Runs argv to its end (killed after `timeout_ms`): the exit status (-1 when
// killed or not run) and what it printed on standard output.
int run_capture(const std::vector<std::string>& argv, std::string* out, int timeout_ms = 30000);

// The session values the proxy reads: connected, flags, gateway host and
// address, a full tunnel.
void set_session(uint32_t flags);

int64_t ms_since(std::chrono::steady_clock::time_point start);

// Whether a native TCP connect to addr:port succeeds now.
bool tcp_open(const char* addr, uint16_t port);

// Whether a stack socket becomes readable within `ms`.
bool wait_stack_readable(int fd, int ms);

}  // namespace proxy_env
