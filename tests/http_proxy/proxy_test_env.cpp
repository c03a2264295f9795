/*
 * Supplies both ends for the proxy tests: servers on dovev_vpn_* stack sockets, and clients and
 * child programs on the kernel's sockets. A stack_server has one accept thread and a worker for
 * each accepted connection; the workers write their records under mutex_, and the test thread
 * reads copies. Idle server threads wait in short slices so that they notice stopping_. A
 * native_client keeps bytes beyond the ones asked for and hands them out on the next read.
 * set_session fills only part of g_l3vpn_data, so it has to follow the clearing of that structure.
 */
#include "proxy_test_env.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vpn_globals.h"
#include "vpn_lwip.h"

namespace proxy_env {
namespace {

// An idle server thread looks at stopping_ about this often, which bounds how long the destructor
// waits for it.
constexpr int kPollSliceMs = 100;

// One send may take only part of the bytes, so the loop goes on from the offset reached. A result
// of zero or less gives up, and part of the data may be out by then.
bool stack_send_all(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = dovev_vpn_send(fd, bytes.data() + off, bytes.size() - off, 0);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Returns 0 without the header, which callers take as no body. The leading line break in the
// pattern pins the match to the start of a header line.
size_t content_length(const std::string& head) {
    size_t at = strcasestr(head.c_str(), "\r\nContent-Length:") == nullptr
                    ? std::string::npos
                    : static_cast<size_t>(strcasestr(head.c_str(), "\r\nContent-Length:") -
                                          head.c_str());
    if (at == std::string::npos) return 0;
    // 17 is the length of the pattern: 2 for the line break, 14 for the name and 1 for the colon.
    // strtoul skips the space that follows.
    return strtoul(head.c_str() + at + 17, nullptr, 10);
}

// For "GET /a/b HTTP/1.1" the spaces are at 3 and 8, so 4 characters from position 4 are taken:
// /a/b. Fewer than two spaces give an empty string.
std::string target_of(const std::string& request) {
    size_t a = request.find(' ');
    size_t b = request.find(' ', a + 1);
    return a == std::string::npos || b == std::string::npos ? "" : request.substr(a + 1, b - a - 1);
}

}  // namespace

// Binding and listening are done before the constructor returns, so a client may connect right
// after it. On failure listen_fd_ is -1 and no thread runs; the object can still be destroyed, but
// records nothing.
stack_server::stack_server(const char* addr, uint16_t port, bool echo) : echo_(echo) {
    listen_fd_ = dovev_vpn_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    inet_pton(AF_INET, addr, &sin.sin_addr);
    int on = 1;
    dovev_vpn_setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (dovev_vpn_bind(listen_fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
        dovev_vpn_listen(listen_fd_, 16) != 0) {
        dovev_vpn_close(listen_fd_);
        listen_fd_ = -1;
        return;
    }
    accept_thread_ = std::thread([this] { accept_loop(); });
}

// The accept thread is joined first, so that no new worker can appear. The workers are then moved
// out and joined without the lock, because serve takes mutex_ and would deadlock against a joiner
// holding it. The listening socket outlives the loop that uses it.
stack_server::~stack_server() {
    stopping_ = true;
    if (accept_thread_.joinable()) accept_thread_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    if (listen_fd_ >= 0) dovev_vpn_close(listen_fd_);
}

void stack_server::accept_loop() {
    while (!stopping_) {
        // Waiting with a limit keeps the loop from sitting in accept, where it wouldn't see
        // stopping_.
        if (!wait_stack_readable(listen_fd_, kPollSliceMs)) continue;
        int fd = dovev_vpn_accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> hold(mutex_);
        // requests_ and received_ grow together under the lock, so one index fits both and equals
        // the order of acceptance, starting at 0.
        size_t conn = requests_.size();
        requests_.emplace_back();
        received_.emplace_back();
        workers_.emplace_back([this, fd, conn] { serve(fd, conn); });
    }
}

// The worker keeps an index and not a reference, because a later connection can make the outer
// vectors reallocate.
void stack_server::serve(int fd, size_t conn) {
    std::string buf;
    char chunk[65536];
    size_t served = 0;
    bool open = true;
    while (open && !stopping_) {
        if (!wait_stack_readable(fd, kPollSliceMs)) continue;
        ssize_t n = dovev_vpn_recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        if (echo_) {
            {
                // The bytes are recorded before they are echoed, so a client that has its echo
                // back will find them in received(). The lock is released before the send, which
                // may block.
                std::lock_guard<std::mutex> hold(mutex_);
                received_[conn].append(chunk, static_cast<size_t>(n));
            }
            if (!stack_send_all(fd, std::string(chunk, static_cast<size_t>(n)))) break;
            continue;
        }
        buf.append(chunk, static_cast<size_t>(n));
        // One read can bring several requests or only part of one. Complete ones are answered in
        // turn, and a rest stays in buf for the next read.
        for (;;) {
            size_t head_end = buf.find("\r\n\r\n");
            if (head_end == std::string::npos) break;
            // For "POST /form HTTP/1.1" with "Content-Length: 5" the header ends at 38, so the
            // total is 38 + 4 + 5 = 47. With only the 42 header bytes in hand the loop waits for
            // more.
            size_t total = head_end + 4 + content_length(buf.substr(0, head_end + 2));
            if (buf.size() < total) break;
            std::string request = buf.substr(0, total);
            buf.erase(0, total);
            {
                std::lock_guard<std::mutex> hold(mutex_);
                // Recorded before the reply goes out, so a test that has read the reply can look
                // at requests() without waiting.
                requests_[conn].push_back(request);
            }
            std::string body = "conn " + std::to_string(conn) + " req " + std::to_string(served++) +
                               " " + target_of(request);
            // The exchange takes the size and clears it in one step, so a single request gets the
            // big body even with several workers.
            size_t big = big_body_.exchange(0);
            if (big != 0) body.assign(big, 'x');
            std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
            // Only the header part is searched, so a body containing the same words can't end the
            // connection. The break leaves just the inner loop; `open` ends the outer one.
            if (!stack_send_all(fd, reply) ||
                strcasestr(request.substr(0, head_end).c_str(), "\r\nConnection: close") != nullptr) {
                open = false;
                break;
            }
        }
    }
    dovev_vpn_close(fd);
}

std::vector<std::vector<std::string>> stack_server::requests() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return requests_;
}

std::vector<std::string> stack_server::received() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return received_;
}

// Counts accepted connections, including those that never sent a request.
size_t stack_server::connections() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return requests_.size();
}

// Counts over all connections together and looks again every 10 ms. A timeout of 0 returns false
// without looking.
bool stack_server::wait_requests(size_t total, int timeout_ms) const {
    auto start = std::chrono::steady_clock::now();
    while (ms_since(start) < timeout_ms) {
        size_t seen = 0;
        for (const auto& conn : requests()) seen += conn.size();
        if (seen >= total) return true;
        usleep(10 * 1000);
    }
    return false;
}

native_client::native_client(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

native_client::~native_client() {
    if (fd_ >= 0) close(fd_);
}

// Makes a single send and reports false if not all bytes were taken. MSG_NOSIGNAL turns a closed
// peer into a false result where SIGPIPE would end the test program.
bool native_client::send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

// Does at most one receive. Time is counted from the caller's `start`, so repeated calls share one
// deadline. Timeout, close and error all look the same to the caller.
bool native_client::fill(std::chrono::steady_clock::time_point start, int timeout_ms) {
    int left = timeout_ms - static_cast<int>(ms_since(start));
    if (left <= 0) return false;
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) return false;
    char buf[65536];
    ssize_t got = recv(fd_, buf, sizeof buf, 0);
    if (got <= 0) return false;
    pending_.append(buf, static_cast<size_t>(got));
    return true;
}

std::string native_client::take(size_t n) {
    std::string out = pending_.substr(0, n);
    pending_.erase(0, out.size());
    return out;
}

// Returns fewer bytes than asked when fill gives up, so callers see a short string and no error.
std::string native_client::read(size_t n, int timeout_ms) {
    auto start = std::chrono::steady_clock::now();
    while (pending_.size() < n && fill(start, timeout_ms)) {
    }
    return take(n);
}

std::string native_client::read_reply(int timeout_ms) {
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        size_t head_end = pending_.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            // A reply with a 17 byte body has its header end at 35, so 35 + 4 + 17 = 56 bytes are
            // taken and anything after them stays pending.
            size_t total = head_end + 4 + content_length(pending_.substr(0, head_end + 2));
            while (pending_.size() < total && fill(start, timeout_ms)) {
            }
            return take(total);
        }
        // Without a full header, whatever came is returned, so a failed comparison shows it.
        if (!fill(start, timeout_ms)) return take(pending_.size());
    }
}

// Looks at the socket only, not at pending_. A reset counts as closed too, since the kernel may
// send one when a peer closes with unread data.
bool native_client::closed_by_peer(int timeout_ms) {
    auto start = std::chrono::steady_clock::now();
    while (ms_since(start) < timeout_ms) {
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, kPollSliceMs) <= 0) continue;
        char c;
        ssize_t n = recv(fd_, &c, 1, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        if (n > 0) return false;
    }
    return false;
}

int run_capture(const std::vector<std::string>& argv, std::string* out, int timeout_ms) {
    int pipe_fds[2];
    // Close-on-exec removes both pipe ends from the new program. The copy made by dup2 lacks the
    // flag, so standard output stays connected.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, STDIN_FILENO);
        dup2(null_fd, STDERR_FILENO);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when execvp fails; the caller then sees status 127. _exit avoids running
        // the parent's exit handlers in the child.
        _exit(127);
    }
    // While the parent held this end open, the read below would never see the end of the output.
    close(pipe_fds[1]);
    auto start = std::chrono::steady_clock::now();
    bool killed = false;
    for (;;) {
        int left = timeout_ms - static_cast<int>(ms_since(start));
        if (left <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        struct pollfd p = {pipe_fds[0], POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check above.
        if (poll(&p, 1, left) <= 0) continue;
        char buf[65536];
        ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
        if (n <= 0) break;
        // Output is drained even when nobody wants it, since a full pipe would block the program.
        if (out != nullptr) out->append(buf, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (killed || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

void set_session(uint32_t flags) {
    vpn_session& s = g_l3vpn_data.sess;
    s.flags = flags;
    s.status = VPN_STATUS_CONNECTED;
    s.manually_stop = 0;
    // The PAC script sends this host and the address below DIRECT, so both appear in it.
    snprintf(s.host, sizeof s.host, "gw.test");
    inet_pton(AF_INET, "192.0.2.1", &s.server_addr.sin_addr);
    g_l3vpn_data.config.full_tunnel = 1;
}

bool wait_stack_readable(int fd, int ms) {
    dovev_fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    // 100 ms becomes 0 seconds and 100000 microseconds.
    struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
    return dovev_vpn_select(fd + 1, &set, nullptr, nullptr, &tv) > 0;
}

bool tcp_open(const char* addr, uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    inet_pton(AF_INET, addr, &sin.sin_addr);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
    close(fd);
    return ok;
}

int64_t ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

}  // namespace proxy_env
