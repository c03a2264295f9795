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
