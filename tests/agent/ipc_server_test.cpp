// The agent's own IPC server: bound, registered with the daemon double
// (without touching the daemon's port files) and printing the daemon's
// connection events. It may bind the daemon's default port, so the suite
// holds that port's lock.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "agent_commands.h"
#include "daemon_double.h"
#include "test_util.h"

namespace {

// Standard output into a pipe while the object lives.
class stdout_pipe {
  public:
    stdout_pipe() {
        // Text printed earlier may still sit in the stdio buffer; without this flush it would end
        // up in the pipe and in got_.
        fflush(stdout);
        int fds[2];
        // On failure both descriptors stay -1: standard output is left alone, the destructor
        // restores nothing, and wait_for polls a negative descriptor, which poll ignores, until
        // its time is up.
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        read_fd_ = fds[0];
        saved_fd_ = dup(STDOUT_FILENO);
        dup2(fds[1], STDOUT_FILENO);
        // Standard output is now the only write end, so restoring it in the destructor closes the
        // pipe for writing.
        close(fds[1]);
    }
    ~stdout_pipe() {
        // Flushed while standard output is still the pipe, so captured text does not spill into
        // the real output. The read end is closed last, as a write to a pipe without a reader
        // would raise SIGPIPE.
        fflush(stdout);
        if (saved_fd_ >= 0) dup2(saved_fd_, STDOUT_FILENO);
        if (saved_fd_ >= 0) close(saved_fd_);
        if (read_fd_ >= 0) close(read_fd_);
    }
    // A copy would restore and close the same descriptors a second time.
    stdout_pipe(const stdout_pipe&) = delete;
    stdout_pipe& operator=(const stdout_pipe&) = delete;

    // What was printed, once it holds `want` or `timeout_ms` passed.
    std::string wait_for(const std::string& want, int timeout_ms) {
        // One deadline for the whole call, so text that arrives in several pieces does not extend
        // the wait.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        // got_ is kept between calls, so text that was read earlier is found without waiting
        // again.
        while (got_.find(want) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd pfd{read_fd_, POLLIN, 0};
            // On a timeout or a poll error the text gathered so far is returned, and the caller's
            // comparison then shows what did arrive.
            if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[256];
            ssize_t n = read(read_fd_, buf, sizeof buf);
            if (n <= 0) break;
            got_.append(buf, static_cast<size_t>(n));
        }
        return got_;
    }

  private:
    int read_fd_ = -1;
    int saved_fd_ = -1;
    std::string got_;
};

TEST(AgentIpcServer, RegistersAndPrintsTheDaemonsEvents) {
    tervox_test::DaemonDouble daemon;
    // The port is published before InitIPC runs, since the agent registers with the daemon during
    // that call.
    daemon.publish_port();
    daemon.answer({{"{}", false}});
    std::string port_file = tervox_test::state_dir() + "/daemon.udpport";

    stdout_pipe out;
    ASSERT_EQ(InitIPC(), 0);
    unsigned short bound = ipc_server.port();
    // The message has to name the port that was really bound, hence the lookup after the start. It
    // is compared byte for byte, including the indentation and the final newline.
    std::vector<std::string> got = tervox_test::datagram_bytes(daemon.wait_for(1, 5000));
    EXPECT_EQ(got, std::vector<std::string>{"{\n"
                                            "   \"data\" : {\n"
                                            "      \"action\" : 2,\n"
                                            "      \"port\" : " +
                                            std::to_string(bound) +
                                            "\n"
                                            "   },\n"
                                            "   \"error\" : 0,\n"
                                            "   \"message\" : \"register monitor client\"\n"
                                            "}\n"});
    EXPECT_EQ(tervox_test::read_file(port_file), std::to_string(daemon.port()))
        << "the daemon's port file stays the daemon's";

    tervox_test::DaemonDouble::send_to(bound, R"({"data":{"action":8}})");
    tervox_test::DaemonDouble::send_to(bound, R"({"data":{"action":10,"callback":3,"error":0}})");
    // The comparison covers everything captured up to that moment, so other text printed ahead of
    // this line would fail the test too.
    EXPECT_EQ(out.wait_for("VPN Connected!\n", 10000), "VPN Connected!\n");
    // Stopped while the pipe and the daemon double still exist, because both are destroyed at the
    // end of this scope.
    ipc_server.Stop(true);
}

}  // namespace
