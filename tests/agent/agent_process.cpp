/*
 * Starts child programs for the tests and builds what they run against: a fixture system root,
 * renamed copies of /bin/sleep and loopback ports. Foreground and background runs both go through
 * spawn, which merges extra variables into the test's environment and connects three descriptors
 * to the child's standard streams. run_program writes the input, then drains output and error
 * together and reaps the child, while background holds the pid until wait_exit or kill_now reaps
 * it. sys_root works through the process environment, so it must exist before a child that should
 * see it is started.
 */
#include "agent_process.h"

#include <errno.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "test_util.h"

extern char** environ;

namespace agent_test {
namespace {

// Names in extra win over inherited ones. The comparison includes the equals sign, so an extra
// HOME drops "HOME=/root" but keeps "HOMEPAGE=x".
std::vector<std::string> environment(const env_list& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        bool replaced = false;
        for (const auto& [name, value] : extra)
            replaced = replaced || entry.rfind(name + "=", 0) == 0;
        if (!replaced) env.push_back(entry);
    }
    for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
    return env;
}

// The result points into the strings of texts, so that vector must outlive it and stay unchanged.
// The closing null marks the end of the list for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

pid_t spawn(const std::string& program, std::vector<std::string> args, const env_list& extra,
            int in_fd, int out_fd, int err_fd) {
    // The program becomes argv[0]. This has to happen before pointers runs, because an insertion
    // can move the strings.
    args.insert(args.begin(), program);
    std::vector<std::string> env = environment(extra);
    std::vector<char*> argv = pointers(args), envp = pointers(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates on 0, 1 and 2 survive the exec, while the originals, opened with O_CLOEXEC,
    // close there.
    posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number directly, so the message is built from rc and not from
    // errno.
    if (rc != 0) throw std::runtime_error("cannot start " + program + ": " + strerror(rc));
    return pid;
}

int exit_status(int wstatus) { return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1; }

}  // namespace

std::string agent_program() { return TERVOX_INIT_PROGRAM; }

run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::string& input, const env_list& env) {
    int in[2], out[2], err[2];
    // Without O_CLOEXEC the child would inherit the write end of its own input pipe and never see
    // the end of its input.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    pid_t pid = spawn(program, args, env, in[0], out[1], err[1]);
    // The parent gives up the child's ends. If it kept the write ends of out and err, the reads
    // below would never reach end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // A program that never reads its input gets EPIPE, not SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    // A write may take only part of the input, so the loop advances by what was accepted. A
    // failure just ends the feeding, since a program may exit without reading everything.
    while (written < input.size()) {
        ssize_t n = write(in[1], input.data() + written, input.size() - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    // Closing the pipe is what tells the child that its input has ended.
    close(in[1]);
    run_result result;
    // Both streams are watched at once, so a child that fills one pipe isn't left blocked while
    // the parent waits on the other.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_streams = 2;
    while (open_streams > 0) {
        if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char chunk[4096];
            ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                sinks[i]->append(chunk, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                // poll ignores negative descriptors, so a finished stream drops out while the
                // other is still read.
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    result.status = exit_status(wstatus);
    return result;
}

std::string diagnose_help(const std::string& word) {
    static constexpr const char* kLines[] = {
        "-a, --all          [net][spa][time][baseinfo][ipc][service][env][conflict] diagnose all "
        "modules listed\n",
        "-n, --net          diagnose [net] module\n",
        "-p, --spa          diagnose [spa] module\n",
        "-t, --time         diagnose [time] module\n",
        "-b, --baseinfo     diagnose [baseinfo] module\n",
        "-i, --ipc          diagnose [ipc] module\n",
        "-s, --service      diagnose [service] module\n",
        "-e, --env          diagnose [env] module\n",
        "-c, --conflict     diagnose [conflict] module\n",
    };
    std::string text;
    // An empty word still leaves its separating space, so those lines start with five spaces.
    for (const char* line : kLines) text += "    " + word + " " + line;
    return text;
}

void install_copy(const std::string& source, const std::string& target) {
    std::filesystem::create_directories(std::filesystem::path(target).parent_path());
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
    // The mode is set explicitly, so the copy is executable whatever the source's permissions
    // were.
    chmod(target.c_str(), 0755);
}

background::background(const std::string& program, const std::vector<std::string>& args,
                       const env_list& env) {
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_ = spawn(program, args, env, null_fd, null_fd, null_fd);
    // The child has its own duplicates by now, so the parent's descriptor can go.
    close(null_fd);
}

background::~background() { kill_now(); }

// -1 stands for a timeout, a death by signal or a child that was already reaped. After a timeout
// the child keeps running and can be waited for again.
int background::wait_exit(int timeout_ms) {
    if (reaped_) return -1;
    int wstatus = 0;
    bool ended = eventually([&] { return waitpid(pid_, &wstatus, WNOHANG) == pid_; }, timeout_ms);
    if (!ended) return -1;
    reaped_ = true;
    return exit_status(wstatus);
}

void background::kill_now() {
    // Once reaped, the pid may belong to another process, and kill with 0 or -1 would reach far
    // more than one process.
    if (reaped_ || pid_ <= 0) return;
    kill(pid_, SIGKILL);
    // Waiting after the kill removes the zombie, so the pid is gone from process listings on
    // return.
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

std::string dummy_process::install(const std::string& name) {
    std::string path = tervox_test::root() + "/bin/" + name;
    install_copy("/bin/sleep", path);
    return path;
}

// path_ is declared before process_ and so is initialised first; the start of the process depends
// on that order. The copy sleeps for 600 seconds unless it is killed earlier.
dummy_process::dummy_process(const std::string& name)
    : path_(install(name)), process_(path_, {"600"}) {}

sys_root::sys_root() : dir_(tervox_test::root() + "/sysroot") {
    std::filesystem::create_directories(dir_);
    setenv("TERVOX_SYSROOT", dir_.c_str(), 1);
}

// Only the variable is removed; the folder and its files stay on disk.
sys_root::~sys_root() { unsetenv("TERVOX_SYSROOT"); }

// The path is appended as plain text and must begin with a slash: "/etc/hosts" lands in etc/hosts
// below dir_. Missing parent folders are created.
void sys_root::file(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(dir_ + path).parent_path());
    tervox_test::write_file(dir_ + path, content);
}

void sys_root::folder(const std::string& path) { std::filesystem::create_directories(dir_ + path); }

void sys_root::remove(const std::string& path) { std::filesystem::remove_all(dir_ + path); }

open_port::open_port(bool udp) {
    fd_ = socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, which makes bind pick a free one; getsockname then
    // reads back the number.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        throw std::runtime_error("bind");
    if (!udp) listen(fd_, 16);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
}

open_port::~open_port() { close_now(); }

void open_port::close_now() {
    if (fd_ >= 0) close(fd_);
    // Resetting to -1 makes a second call harmless: the destructor won't close a descriptor number
    // that has since been reused. port_ keeps its value, so a test can still address the closed
    // port.
    fd_ = -1;
}

}  // namespace agent_test
