// What the bridge's suites share: the program doubles installed under the
// test's root, their recorded calls, the bridge run as a process, and the
// bridge's log captured.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "test_util.h"

namespace qhttpd_test {

using tervox_test::like;

// 127.0.0.1:`port`.
sockaddr_in loopback_addr(uint16_t port);

// What the suites that run actions need: SIGPIPE ignored (as the bridge does),
// the programs installed, the settings, and TMPDIR in the root; returns TMPDIR.
std::string prepare_actions(uint16_t vpnd_port = 1);

// "<root>/usr/local/Tervox".
std::string install_dir();
// The desktop application's executable under the root.
std::string desktop_app();

// The program double as TervoxInit, TervoxAgent and vpn_cmdline, and (when
// asked) as the desktop application.
void install_programs(bool with_desktop_app = true);
// Installs the program double at `path` (any name, any folder).
void install_double_at(const std::string& path);

// The rules the double named `program` answers by (see program_double.cpp).
void set_plan(const std::string& program, const nlohmann::json& rules);

struct Call {
    std::vector<std::string> argv;
    std::string stdin_text;
    int pid = 0;
};
std::vector<Call> calls(const std::string& program);
std::vector<Call> wait_calls(const std::string& program, size_t count, int timeout_ms);

// The bridge's settings as start-up makes them, under the test's root;
// `vpnd_port` is the daemon's UDP port.
void use_default_settings(uint16_t vpnd_port = 1);

// A started program double by its path; stopped (by pid) when destroyed.
class HeldProgram {
  public:
    explicit HeldProgram(const std::string& path);
    ~HeldProgram();
    HeldProgram(const HeldProgram&) = delete;
    HeldProgram& operator=(const HeldProgram&) = delete;
    pid_t pid() const { return pid_; }
    // Whether it ended (reaped) within `timeout_ms`, and by which signal.
    std::optional<int> wait_signal(int timeout_ms);

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Captures what the process writes to standard error (the bridge's log).
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    std::string text() const;
    std::string stop();

  private:
    int saved_fd_ = -1;
    std::string path_;
};

// The bridge binary, linked (or copied) into the install folder and run from
// there, since it may remove its own executable.
class BridgeProcess {
  public:
    BridgeProcess(const std::vector<std::string>& args,
                  const std::vector<std::string>& extra_env = {});
    ~BridgeProcess();
    BridgeProcess(const BridgeProcess&) = delete;
    BridgeProcess& operator=(const BridgeProcess&) = delete;

    static std::string executable();  // where it is installed and run from
    pid_t pid() const { return pid_; }
    // The exit status once it ended within `timeout_ms`; -signal when killed.
    std::optional<int> wait_exit(int timeout_ms);
    bool wait_listening(uint16_t port, int timeout_ms);
    bool wait_log(const std::string& text, int timeout_ms);
    std::string log() const;     // its standard error so far
    std::string output() const;  // its standard output so far

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string log_path_;
    std::string out_path_;
};

}  // namespace qhttpd_test
