// Runs of the real agent program under the test's root, and processes the
// tests start under names of their own (stopped by pid).
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace agent_test {

using env_list = std::vector<std::pair<std::string, std::string>>;

struct run_result {
    std::string out;
    std::string err;
    int status = -1;  // the exit status; -1 when it did not exit normally
};

// The built TervoxInit.
std::string agent_program();

// Runs `program` with `args` and the test's environment plus `env`, `input`
// on its standard input, and waits for it.
run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::string& input = {}, const env_list& env = {});
inline run_result run_agent(const std::vector<std::string>& args, const std::string& input = {},
                            const env_list& env = {}) {
    return run_program(agent_program(), args, input, env);
}

// The nine help lines of the diagnose mode, each with `word` ("diagnose", or
// "" in diagnose mode).
std::string diagnose_help(const std::string& word);

// Copies `source` to `target` (folders made), executable.
void install_copy(const std::string& source, const std::string& target);

// A program started in the background, standard streams on /dev/null; killed
// by its pid when the object goes.
class background {
public:
    background(const std::string& program, const std::vector<std::string>& args,
               const env_list& env = {});
    ~background();
    background(const background&) = delete;
    background& operator=(const background&) = delete;

    pid_t pid() const { return pid_; }
    // Waits up to `timeout_ms` for the program to end; its exit status, or -1.
    int wait_exit(int timeout_ms);
    void kill_now();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// `/bin/sleep` copied under the root as `name` and started for a long time:
// a process whose listing lines hold `name`.
class dummy_process {
public:
    explicit dummy_process(const std::string& name);
    pid_t pid() const { return process_.pid(); }
    void kill_now() { process_.kill_now(); }
    const std::string& path() const { return path_; }

private:
    static std::string install(const std::string& name);
    std::string path_;
    background process_;
};

// A fixture system root under the test's root, in TERVOX_SYSROOT while the
// object lives.
class sys_root {
public:
    sys_root();
    ~sys_root();
    sys_root(const sys_root&) = delete;
    sys_root& operator=(const sys_root&) = delete;
    void file(const std::string& path, const std::string& content);
    void folder(const std::string& path);
    void remove(const std::string& path);
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
};

// A loopback TCP listener (or a bound UDP socket) on a port of the system's
// choice; connects complete in its queue, nothing is accepted.
class open_port {
public:
    explicit open_port(bool udp = false);
    ~open_port();
    open_port(const open_port&) = delete;
    open_port& operator=(const open_port&) = delete;
    int port() const { return port_; }
    void close_now();

private:
    int fd_ = -1;
    int port_ = 0;
};

// Waits until `pred` holds, at most `timeout_ms`.
template <typename Pred>
bool eventually(Pred&& pred, int timeout_ms = 10000);

}  // namespace agent_test

#include <chrono>
#include <thread>

template <typename Pred>
bool agent_test::eventually(Pred&& pred, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}
