// Helpers every suite shares: the temporary root, files, free ports.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tervox_test {

// The temporary TERVOX_ROOT this test process runs under (made by the test main).
const std::string& root();

// Absolute path of the state folder under the root (created by the test main).
std::string state_dir();

void write_file(const std::string& path, std::string_view content);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

// A loopback port that was free a moment ago (UDP or TCP).
uint16_t free_port(bool udp);

// A UDP socket bound to 127.0.0.1 on a port the system chose (in `*port`);
// -1 when it cannot be made.
int bound_loopback_udp(uint16_t* port);

// Whether a TCP connect to 127.0.0.1:`port` succeeds now.
bool tcp_port_open(uint16_t port);

// Sends every byte on a connected socket (no SIGPIPE); false when it fails.
bool send_all(int fd, const std::string& bytes);

// A child process started from argv, output to `log_path`; stopped by pid.
class child_process {
  public:
    child_process() = default;
    ~child_process() { stop(); }
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    bool start(const std::vector<std::string>& argv, const std::string& log_path);
    // SIGTERM, then SIGKILL when it has not gone within `grace_ms`.
    void stop(int grace_ms = 5000);
    bool running();
    // Waits for the end: the exit status, or -1.
    int wait();

  private:
    pid_t pid_ = -1;
};

// The port a child printed as "ACCEPT ADDR:PORT" into `log_path` (openssl
// s_server given "-accept 127.0.0.1:0" lets the kernel pick a free port, so no
// other test can take it first); 0 when none came within `timeout_ms` or the
// child ended.
uint16_t wait_for_accept_port(child_process& child, const std::string& log_path, int timeout_ms);

// Runs a program to its end; its exit status, or -1.
int run_program(const std::vector<std::string>& argv, const std::string& log_path);

// Waits until 127.0.0.1:port accepts a connection, at most `timeout_ms`, and
// while `alive` (when given) holds.
bool wait_for_port(uint16_t port, int timeout_ms, const std::function<bool()>& alive = nullptr);

// Captures what the process writes to its standard output between start and stop.
class stdout_capture {
public:
    stdout_capture();
    ~stdout_capture();
    std::string stop();

private:
    int saved_fd_ = -1;
    std::string path_;
    bool stopped_ = false;
};

// Whether `text` matches `pattern`, in which '#' stands for one digit and
// '*' for any run of characters (std::regex trips g++ 12's warnings here).
bool like(const std::string& text, const std::string& pattern);

}  // namespace tervox_test
