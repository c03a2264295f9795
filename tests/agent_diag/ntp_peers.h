// NTP peers of the time tests on loopback: chronyd from Debian as the real
// server, and a small UDP double for the answers chrony will not give.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace agent_diag_test {

// chronyd serving its own clock (local stratum 8) on 127.0.0.1 at a port
// chosen at run time. It never touches the clock (-x) nor the system's
// chrony files, and opens no command socket.
class chrony_server {
public:
    chrony_server() = default;
    ~chrony_server() { stop(); }
    chrony_server(const chrony_server&) = delete;
    chrony_server& operator=(const chrony_server&) = delete;

    // false with the reason when chronyd is missing or does not answer.
    bool start(std::string* why);
    void stop() { chronyd_.stop(); }
    uint16_t port() const { return port_; }

private:
    tervox_test::child_process chronyd_;
    uint16_t port_ = 0;
};

// Answers every request as told, recording each request datagram.
class ntp_double {
public:
    enum class mode {
        ahead_120s,    // a well-formed answer whose clock is 120 s ahead
        short_47,      // the first 47 bytes of a well-formed answer
        zero_seconds,  // transmit timestamp seconds 0
        foreign_first, // a datagram from another port, then a well-formed answer
        silent,        // never answers
    };

    explicit ntp_double(mode m);
    ~ntp_double();
    ntp_double(const ntp_double&) = delete;
    ntp_double& operator=(const ntp_double&) = delete;

    bool ok() const { return fd_ >= 0; }
    uint16_t port() const { return port_; }
    std::vector<std::string> requests() const;
    // The server time (100-ns units since 1970) of the last good answer sent.
    uint64_t last_answer_time() const { return last_answer_time_; }
    // The time the foreign datagram carried.
    static constexpr uint64_t kForeignOffsetS = 1000;

private:
    void serve();
    void answer(const std::string& request, const void* to, unsigned to_len);

    mode mode_;
    int fd_ = -1;
    int other_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;  // guarded by mutex_
    std::atomic<uint64_t> last_answer_time_{0};
};

}  // namespace agent_diag_test
