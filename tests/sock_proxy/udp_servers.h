// UDP counterparts of the port proxy's tests: a server on an address of the
// wired pair's "ta"
// that answers each datagram a given number of times (or holds its answers
// until told), and a native client on loopback.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace port_proxy_test {

class stack_udp_server {
  public:
    // `replies` answers per datagram, each "r<n>:" and the datagram; 0 holds
    // them until reply() is called.
    stack_udp_server(const char* addr, uint16_t port, int replies);
    ~stack_udp_server();
    stack_udp_server(const stack_udp_server&) = delete;
    stack_udp_server& operator=(const stack_udp_server&) = delete;

    bool ok() const { return fd_ >= 0; }
    struct datagram {
        sockaddr_in from;
        std::string bytes;
    };
    std::vector<datagram> received() const;
    bool wait_received(size_t n, int timeout_ms) const;
    // Sends `bytes` to the sender of the i-th datagram.
    bool reply(size_t i, const std::string& bytes);

  private:
    void loop();

    int fd_ = -1;
    int replies_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<datagram> received_;  // under mutex_
};

class native_udp_client {
  public:
    native_udp_client();
    ~native_udp_client();
    bool send_to(uint16_t port, const std::string& bytes);
    // The next datagram, or nothing within the deadline.
    bool receive(std::string* out, int timeout_ms);

  private:
    int fd_ = -1;
};

}  // namespace port_proxy_test
