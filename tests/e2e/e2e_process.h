// Child processes of the end-to-end tests: started in a network namespace
// with "ip netns exec", fed on standard input, read line by line from
// standard output, and stopped by their pid.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace e2e {

class child {
public:
    child() = default;
    child(const child&) = delete;
    child& operator=(const child&) = delete;
    ~child() { stop(); }

    // Runs argv (in namespace `ns` when not empty); false when it cannot start.
    bool start(const std::string& ns, std::vector<std::string> argv, bool quiet_stderr = true) {
        if (!ns.empty()) argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            if (quiet_stderr) {
                int null = open("/dev/null", O_WRONLY);
                dup2(null, 2);
            }
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
        return pid_ > 0;
    }

    // The next whole line of output, or false at the time limit or the end.
    bool read_line(std::string* line, std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            size_t eol = buffered_.find('\n');
            if (eol != std::string::npos) {
                *line = buffered_.substr(0, eol);
                buffered_.erase(0, eol + 1);
                return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char buf[512];
            ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) return false;
            buffered_.append(buf, static_cast<size_t>(n));
        }
    }

    // Reads lines until one starts with `prefix`; that line, or empty.
    std::string wait_line(const std::string& prefix, std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        std::string line;
        while (read_line(&line, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    until - std::chrono::steady_clock::now())))
            if (line.rfind(prefix, 0) == 0) return line;
        return "";
    }

    void say(const std::string& text) {
        if (in_ >= 0) {
            ssize_t ignored = write(in_, text.data(), text.size());
            (void)ignored;
        }
    }

    // Closes standard input and waits for the end; SIGKILL after `grace`.
    int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000)) {
        if (in_ >= 0) close(in_);
        in_ = -1;
        if (pid_ <= 0) return status_;
        auto until = std::chrono::steady_clock::now() + grace;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            usleep(20 * 1000);
        }
        pid_ = -1;
        if (out_ >= 0) close(out_);
        out_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int status_ = -1;
    std::string buffered_;
};

inline std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

// Runs argv to its end: the exit status, or -1 (killed at the time limit).
inline int run(const std::string& ns, const std::vector<std::string>& argv,
               std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
    child c;
    if (!c.start(ns, argv)) return -1;
    auto until = std::chrono::steady_clock::now() + limit;
    std::string line;
    while (c.read_line(&line, left_until(until))) {
    }
    return c.stop(left_until(until));
}

}  // namespace e2e
