/*
 * Prepares the programs and settings the bridge works with, runs the bridge as a child process and
 * watches it from outside. A double is installed under each program's name below the test root;
 * its plans are written, and its recorded calls read back, as files named after the program. A
 * test prepares the root first, then starts a bridge and polls its exit, port or log. All waits
 * share one polling loop, and the objects that start a child kill and reap it unless a wait
 * already has.
 */
#include "bridge_test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "options.h"
#include "platform/paths.h"
#include "test_util.h"

extern char** environ;

namespace qhttpd_test {
namespace fs = std::filesystem;
using tervox_test::read_file;
using tervox_test::root;

namespace {

// Hard links where the build and the root share a file system: the bridge's
// sanitizer build is large, and removing a link leaves the build alone.
void link_or_copy(const std::string& from, const std::string& to) {
    fs::create_directories(fs::path(to).parent_path());
    std::error_code ec;
    // link() fails on an existing target, and copying over an old hard link would write into the
    // build's own file. The error code is ignored, as the target may not exist.
    fs::remove(to, ec);
    if (link(from.c_str(), to.c_str()) != 0)
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

bool wait_until(int timeout_ms, const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Checked before the deadline, so a timeout of 0 still gives the condition one try.
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

pid_t spawn(const std::string& path, const std::vector<std::string>& args,
            const std::vector<std::string>& env, const std::string& out, const std::string& err) {
    // The pointers borrow from the caller's strings, which outlive the posix_spawn call; the child
    // then has its own copy. argv[0] is the full path.
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e)
        envp.push_back(*e);
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With /dev/null as input the child sees end of file instead of reading the test's terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.empty() ? "/dev/null" : out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.empty() ? "/dev/null" : err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error code directly; pid has no meaning unless it is 0.
    if (rc != 0)
        throw std::runtime_error("cannot start " + path);
    return pid;
}

}  // namespace

sockaddr_in loopback_addr(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

std::string prepare_actions(uint16_t vpnd_port) {
    // Writing to a pipe or socket whose reader is gone then returns an error instead of ending the
    // test process.
    signal(SIGPIPE, SIG_IGN);
    install_programs();
    use_default_settings(vpnd_port);
    std::string tmp = root() + "/tmp";
    fs::create_directories(tmp);
    // Children inherit the environment as it is when they are spawned, so this has to run before a
    // bridge is started.
    setenv("TMPDIR", tmp.c_str(), 1);
    return tmp;
}

std::string install_dir() {
    return root() + std::string(kTervoxInstallDir);
}
std::string desktop_app() {
    return root() + "/Applications/Tervox.app/Contents/MacOS/Tervox";
}

void install_double_at(const std::string& path) {
    link_or_copy(QHTTPD_PROGRAM_DOUBLE, path);
}

void install_programs(bool with_desktop_app) {
    fs::create_directories(root() + "/doubles");
    for (const char* name : {"TervoxInit", "TervoxAgent", "vpn_cmdline"})
        install_double_at(install_dir() + "/" + name);
    if (with_desktop_app) {
        install_double_at(desktop_app());
        set_plan("Tervox", nlohmann::json::array({{{"hold_ms", -1}}}));
    }
}

void set_plan(const std::string& program, const nlohmann::json& rules) {
    fs::create_directories(root() + "/doubles");
    tervox_test::write_file(root() + "/doubles/" + program + ".plan", rules.dump());
}

std::vector<Call> calls(const std::string& program) {
    std::vector<Call> found;
    std::istringstream lines(read_file(root() + "/doubles/" + program + ".calls"));
    std::string line;
    while (std::getline(lines, line)) {
        // Parsed without exceptions: a line still being written is skipped, and a later poll can
        // pick it up whole.
        nlohmann::json call = nlohmann::json::parse(line, nullptr, false);
        if (call.is_discarded())
            continue;
        // A line that does parse must hold all three keys with these types, or get() throws.
        found.push_back({call["argv"].get<std::vector<std::string>>(),
                         call["stdin"].get<std::string>(), call["pid"].get<int>()});
    }
    return found;
}

std::vector<Call> wait_calls(const std::string& program, size_t count, int timeout_ms) {
    std::vector<Call> found;
    // The result of the wait is dropped: after a timeout the caller gets the calls found so far
    // and must check the count.
    wait_until(timeout_ms, [&] {
        found = calls(program);
        return found.size() >= count;
    });
    return found;
}

void use_default_settings(uint16_t vpnd_port) {
    qhttpd::Settings& s = qhttpd::settings();
    // Everything goes back to defaults first, so no value set by an earlier test in this process
    // survives.
    s = qhttpd::Settings{};
    s.vpnAppPath = tervox_path(kTervoxInstallDir) + "/";
    s.vpndPort = vpnd_port;
}

HeldProgram::HeldProgram(const std::string& path) {
    pid_ = spawn(path, {}, {}, "", "");
}

HeldProgram::~HeldProgram() {
    // Once reaped, the pid may belong to another process, so it must not be signalled again.
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::optional<int> HeldProgram::wait_signal(int timeout_ms) {
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child runs, which keeps the poll going.
    bool ended = wait_until(timeout_ms, [&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!ended)
        return std::nullopt;
    reaped_ = true;
    // A child ended by SIGTERM gives 15; one that exited by itself gives 0, whatever its exit
    // code.
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

LogCapture::LogCapture() {
    std::string tmpl = root() + "/log-capture-XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd < 0)
        throw std::runtime_error("mkstemp");
    // Copied only now, because mkstemp replaces the X's in tmpl with the real name.
    path_ = tmpl;
    saved_fd_ = dup(STDERR_FILENO);
    // Redirects descriptor 2 for the whole process, so output from other threads lands in the file
    // too. The duplicate in saved_fd_ is the way back.
    dup2(fd, STDERR_FILENO);
    close(fd);
}

std::string LogCapture::text() const {
    return read_file(path_);
}

std::string LogCapture::stop() {
    // -1 marks a finished capture: the destructor after an explicit stop() does nothing, and a
    // second stop() returns an empty string.
    if (saved_fd_ < 0)
        return {};
    dup2(saved_fd_, STDERR_FILENO);
    close(saved_fd_);
    saved_fd_ = -1;
    std::string text = read_file(path_);
    unlink(path_.c_str());
    return text;
}

LogCapture::~LogCapture() {
    stop();
}

std::string BridgeProcess::executable() {
    return install_dir() + "/TervoxHttpd";
}

BridgeProcess::BridgeProcess(const std::vector<std::string>& args,
                             const std::vector<std::string>& extra_env) {
    link_or_copy(QHTTPD_BINARY, executable());
    static int serial = 0;
    // The serial keeps the output of several bridges in one test process apart, as in
    // bridge-4321-1.stderr and bridge-4321-2.stderr.
    std::string tag = std::to_string(getpid()) + "-" + std::to_string(++serial);
    log_path_ = root() + "/bridge-" + tag + ".stderr";
    out_path_ = root() + "/bridge-" + tag + ".stdout";
    pid_ = spawn(executable(), args, extra_env, out_path_, log_path_);
}

BridgeProcess::~BridgeProcess() {
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::optional<int> BridgeProcess::wait_exit(int timeout_ms) {
    // A child can be reaped only once, so later calls answer from the stored status.
    if (status_)
        return status_;
    int status = 0;
    if (!wait_until(timeout_ms, [&] { return waitpid(pid_, &status, WNOHANG) == pid_; }))
        return std::nullopt;
    // Exit codes stay as they are and signals turn negative: exit(3) gives 3, SIGKILL gives -9.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return status_;
}

bool BridgeProcess::wait_listening(uint16_t port, int timeout_ms) {
    return wait_until(timeout_ms, [&] { return tervox_test::tcp_port_open(port); });
}

bool BridgeProcess::wait_log(const std::string& text, int timeout_ms) {
    // Each try reads the log from its start, so text written before this call counts as well.
    return wait_until(timeout_ms, [&] { return log().find(text) != std::string::npos; });
}

std::string BridgeProcess::log() const {
    return read_file(log_path_);
}
std::string BridgeProcess::output() const {
    return read_file(out_path_);
}

}  // namespace qhttpd_test
