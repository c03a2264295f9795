/*
 * Plays the web servers for sign-on tests and keeps what they were sent. The plain recorder
 * accepts on one thread and serves each connection on its own, cutting the byte stream into whole
 * requests that it stores and then answers. The TLS server is a child process: a reader thread
 * collects its standard output, and answers are written to its standard input. Stored data is
 * shared with the test thread under a mutex and handed out as copies. Both destructors first make
 * their threads end, then join them, and only then close the descriptors those threads use.
 */
#include "sso_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "test_util.h"

namespace sso_test {
namespace {

// Longest single poll, so a blocked thread sees stopping_ within about 50 ms.
constexpr int kSliceMs = 50;

// The length of the first whole request in `buf`, or 0.
size_t request_length(const std::string& buf) {
    size_t head_end = buf.find("\r\n\r\n");
    if (head_end == std::string::npos)
        return 0;
    // The two extra bytes keep the last header line's own line end, while the body stays out of
    // the search.
    std::string head = buf.substr(0, head_end + 2);
    size_t body = 0;
    // The leading line break makes the name match only at the start of a line, in any case. It is
    // 17 characters long with the colon; strtoul skips the space after it and stops at the line
    // end.
    if (const char* at = strcasestr(head.c_str(), "\r\nContent-Length:"))
        body = strtoul(at + 17, nullptr, 10);
    // With the blank line found at 100 and a Content-Length of 10, the request is 100 + 4 + 10 =
    // 114 bytes.
    size_t total = head_end + 4 + body;
    return buf.size() >= total ? total : 0;
}

}  // namespace

int tcp_listeners(const char* addr, uint16_t port) {
    in_addr want{};
    inet_pton(AF_INET, addr, &want);
    // Network namespaces belong to threads, so the calling thread's own table is read; /proc/self
    // would show the main thread's.
    FILE* f = fopen("/proc/thread-self/net/tcp", "r");
    if (f == nullptr)
        return -1;
    char line[512];
    int count = 0;
    fgets(line, sizeof line, f);  // the column names
    while (fgets(line, sizeof line, f) != nullptr) {
        unsigned slot = 0, local_addr = 0, local_port = 0, state = 0;
        if (sscanf(line, " %u: %8X:%4X %*8X:%*4X %2X", &slot, &local_addr, &local_port, &state) !=
            4)
            continue;
        // The kernel prints the address as the number it stores.
        constexpr unsigned kListen = 0x0A;
        if (state == kListen && local_addr == want.s_addr && (port == 0 || local_port == port))
            ++count;
    }
    fclose(f);
    return count;
}

http_recorder::http_recorder(const char* addr, uint16_t port,
                             std::function<std::string(const std::string&)> answer)
    : answer_(std::move(answer)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // Lets the port be bound again while connections of an earlier server linger in TIME_WAIT.
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    inet_pton(AF_INET, addr, &sin.sin_addr);
    // On failure listen_fd_ is -1, no thread starts and ok() is false.
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
        listen(listen_fd_, 16) != 0) {
        close(listen_fd_);
        listen_fd_ = -1;
        return;
    }
    accept_thread_ = std::thread([this] { accept_loop(); });
}

http_recorder::~http_recorder() {
    stopping_ = true;
    // The accept thread goes first: after this join no new worker can be added.
    if (accept_thread_.joinable())
        accept_thread_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // The workers are joined outside the lock, because serve() needs the same mutex to store a
        // request and would otherwise never finish.
        workers.swap(workers_);
    }
    for (auto& t : workers)
        t.join();
    if (listen_fd_ >= 0)
        close(listen_fd_);
}

std::vector<std::string> http_recorder::requests() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return requests_;
}

void http_recorder::accept_loop() {
    while (!stopping_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, kSliceMs) <= 0)
            continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard<std::mutex> hold(mutex_);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void http_recorder::serve(int fd) {
    // Holds bytes that do not make a whole request yet; one recv may bring half a request or
    // several.
    std::string pending;
    char buf[65536];
    while (!stopping_) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kSliceMs) <= 0)
            continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        pending.append(buf, static_cast<size_t>(n));
        while (size_t len = request_length(pending)) {
            std::string request = pending.substr(0, len);
            pending.erase(0, len);
            {
                // Stored before it is answered, so whoever has the answer also finds the request
                // in requests().
                std::lock_guard<std::mutex> hold(mutex_);
                requests_.push_back(request);
            }
            if (!tervox_test::send_all(fd, answer_(request)))
                break;
        }
    }
    close(fd);
}

tls_web_app::~tls_web_app() {
    // The check matters: kill with a pid of -1 would signal every process it may reach.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    if (to_server_ >= 0)
        close(to_server_);
    // The reader ends when the child's exit closes the last write end of the pipe, so the child
    // must be gone before this join.
    if (reader_.joinable())
        reader_.join();
    if (from_server_ >= 0)
        close(from_server_);
}

bool tls_web_app::start(const std::string& addr, uint16_t port, const std::string& cert,
                        const std::string& key, int connections) {
    int in[2];
    int out[2];
    // O_CLOEXEC drops the original pipe ends at exec. The copies dup2 makes do not carry the flag
    // and stay open in the child.
    if (pipe2(in, O_CLOEXEC) != 0)
        return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return false;
    }
    // "-quiet" keeps session details out of the output, where they would mix with the client's
    // bytes. "-naccept" ends the server after that many connections.
    std::vector<std::string> argv = {"/usr/bin/openssl",
                                     "s_server",
                                     "-accept",
                                     addr + ":" + std::to_string(port),
                                     "-cert",
                                     cert,
                                     "-key",
                                     key,
                                     "-quiet",
                                     "-naccept",
                                     std::to_string(connections)};
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDERR_FILENO);
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        execv(args[0], args.data());
        // _exit skips the parent's exit handlers and buffered output, which the child has copies
        // of.
        _exit(127);
    }
    // The parent drops the child's ends. Were out[1] left open here, read_loop() would never see
    // the end of the output.
    close(in[0]);
    close(out[1]);
    to_server_ = in[1];
    from_server_ = out[0];
    // Checked after the pipe ends are stored, so the destructor closes them even when fork failed.
    if (pid_ < 0)
        return false;
    reader_ = std::thread([this] { read_loop(); });
    // A probing connect would count as one of its connections: look instead.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (tcp_listeners(addr.c_str(), port) < 1) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        usleep(10 * 1000);
    }
    return true;
}

void tls_web_app::read_loop() {
    char buf[65536];
    for (;;) {
        ssize_t n = read(from_server_, buf, sizeof buf);
        if (n <= 0)
            break;
        std::lock_guard<std::mutex> hold(mutex_);
        received_.append(buf, static_cast<size_t>(n));
    }
}

std::string tls_web_app::received() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return received_;
}

// Counts all bytes since the start, over all connections, so a second request is awaited with the
// sum of both lengths.
bool tls_web_app::wait_received(size_t n, int timeout_ms) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (received().size() >= n)
            return true;
        usleep(5 * 1000);
    }
    return false;
}

bool tls_web_app::answer(const std::string& bytes) {
    // A pipe may take only part of the bytes, so the rest is written in further rounds.
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = write(to_server_, bytes.data() + off, bytes.size() - off);
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace sso_test
