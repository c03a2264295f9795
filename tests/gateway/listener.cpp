// The gateway's TCP and UDP sockets, one thread per connection, and the log
// of what it saw.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "gateway_parts.h"

namespace test_gateway {
namespace {

// Opens the gateway's sockets, accepts clients and writes what each one did to a log that tests
// read or wait on. The accept loop gives each client a worker thread, which records the connection
// first and then relays its bytes, speaks TLS or takes one plain read. Workers refer to their log
// entry by index, and log_mutex_ guards each access to the log. workers_mutex_ covers the threads
// and their open descriptors, while listen_mutex_ lets the listening socket be closed and reopened
// as the loop runs. start() must succeed before clients are served, and stop() joins the threads
// before it releases what they use.
constexpr int kHelloWaitMs = 2000;
constexpr uint16_t kGmRecordVersion = 0x0101;

// An address with a ':' is IPv6 ("::1").
int bound_socket(int type, const std::string& addr, uint16_t port, uint16_t* bound_port) {
    bool v6 = addr.find(':') != std::string::npos;
    int fd = socket(v6 ? AF_INET6 : AF_INET, type, 0);
    if (fd < 0) return -1;
    int on = 1;
    // Lets set_listening bind the same port again while connections from the earlier listener are
    // still winding down.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sockaddr_in6 sa6{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa6.sin6_family = AF_INET6;
    sa6.sin6_port = htons(port);
    bool parsed = v6 ? inet_pton(AF_INET6, addr.c_str(), &sa6.sin6_addr) == 1
                     : inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) == 1;
    // Both address structs are filled in, but bind and getsockname see only the one that matches
    // the family, with its own length.
    sockaddr* any = v6 ? reinterpret_cast<sockaddr*>(&sa6) : reinterpret_cast<sockaddr*>(&sa);
    socklen_t len = v6 ? sizeof sa6 : sizeof sa;
    // getsockname overwrites the struct with the real address, so asking for port 0 reports the
    // port the system chose. *bound_port is written only on success.
    if (!parsed || bind(fd, any, len) != 0 || getsockname(fd, any, &len) != 0) {
        close(fd);
        return -1;
    }
    *bound_port = ntohs(v6 ? sa6.sin6_port : sa.sin_port);
    return fd;
}

}  // namespace

gateway::gateway(scenario sc) : sc_(std::move(sc)) {}

gateway::~gateway() { stop(); }

bool gateway::start() {
    // A client that hangs up while the gateway writes must not end the test.
    signal(SIGPIPE, SIG_IGN);
    // With a forward port the bytes are relayed as they come, so no TLS context is needed here.
    if (sc_.tls && sc_.forward_port == 0 && sc_.standard_tls) {
        server_ctx_ = make_server_ctx(sc_);
        if (server_ctx_ == nullptr) {
            fprintf(stderr, "test gateway: no TLS context\n");
            return false;
        }
    }
    if (sc_.tls && sc_.forward_port == 0 && sc_.gm_tls) {
        gm_ctx_ = make_gm_server_ctx(sc_);
        if (gm_ctx_ == nullptr) return false;
    }
    // A failure from here on leaves earlier descriptors and contexts in the members; stop(), which
    // the destructor also calls, releases them.
    listen_fd_ = bound_socket(SOCK_STREAM, sc_.bind_addr, sc_.tcp_port, &tcp_port_);
    if (listen_fd_ < 0 || listen(listen_fd_, 64) != 0) {
        fprintf(stderr, "test gateway: no TCP listener on %s port %u: %s\n", sc_.bind_addr.c_str(),
                sc_.tcp_port, strerror(errno));
        return false;
    }
    if (sc_.spa.enabled) {
        udp_fd_ = bound_socket(SOCK_DGRAM, sc_.bind_addr, sc_.spa.port, &spa_port_);
        if (udp_fd_ < 0) {
            fprintf(stderr, "test gateway: no SPA socket on %s port %u: %s\n", sc_.bind_addr.c_str(),
                    sc_.spa.port, strerror(errno));
            return false;
        }
        spa_thread_ = std::thread([this] { serve_spa(*this, udp_fd_, sc_.spa, stopping_); });
    }
    accept_thread_ = std::thread([this] { accept_loop(); });
    return true;
}

void gateway::stop() {
    // The exchange lets one caller do the teardown. A later call, such as the destructor's after
    // an explicit stop(), returns at once.
    if (stopping_.exchange(true)) return;
    // The accept thread goes first, so no worker can be added once the list is taken below.
    // joinable() covers a start() that failed before the threads existed.
    if (accept_thread_.joinable()) accept_thread_.join();
    if (spa_thread_.joinable()) spa_thread_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(workers_mutex_);
        workers.swap(workers_);
        // Workers blocked in a read end now rather than at their time-out.
        for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
    }
    // Joined without workers_mutex_, because each worker takes that mutex at the end of serve()
    // and would deadlock against a holder.
    for (std::thread& t : workers) t.join();
    {
        std::lock_guard<std::mutex> listen_lock(listen_mutex_);
        if (listen_fd_ >= 0) close(listen_fd_);
        listen_fd_ = -1;
    }
    if (udp_fd_ >= 0) close(udp_fd_);
    // The contexts are freed only after the workers are joined, since a handshake may use them
    // until then.
    free_server_ctx(server_ctx_);
    server_ctx_ = nullptr;
    free_gm_server_ctx(gm_ctx_);
    gm_ctx_ = nullptr;
}

void gateway::accept_loop() {
    while (!stopping_) {
        int fd = -1;
        bool listening = false;
        {
            // Held across one short poll: set_listening waits at most that long.
            std::lock_guard<std::mutex> listen_lock(listen_mutex_);
            listening = listen_fd_ >= 0;
            if (listening) {
                pollfd pfd{listen_fd_, POLLIN, 0};
                // The 100 ms limit also bounds how long the loop takes to notice stopping_. On a
                // time-out fd stays -1 and the loop goes round again.
                if (poll(&pfd, 1, 100) > 0) fd = accept(listen_fd_, nullptr, nullptr);
            }
        }
        if (fd < 0) {
            // A pause outside the lock lets a waiting set_listening have it.
            std::this_thread::sleep_for(std::chrono::milliseconds(listening ? 1 : 20));
            continue;
        }
        auto accepted_at = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(workers_mutex_);
        // The descriptor is listed before its worker starts, so drop_connections and stop() can
        // reach it from the outset. Finished threads stay in workers_ until stop() joins them.
        open_fds_.insert(fd);
        workers_.emplace_back([this, fd, accepted_at] { serve(fd, accepted_at); });
    }
}

// Shuts the connections down without closing them: the worker still owns its descriptor, sees the
// end of the stream and closes it itself. The listener is not touched.
void gateway::drop_connections() {
    std::lock_guard<std::mutex> lock(workers_mutex_);
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
}

bool gateway::set_listening(bool on) {
    std::lock_guard<std::mutex> listen_lock(listen_mutex_);
    if (!on) {
        if (listen_fd_ >= 0) close(listen_fd_);
        listen_fd_ = -1;
        return true;
    }
    if (listen_fd_ >= 0) return true;
    uint16_t port = 0;
    // Binds tcp_port_ and not sc_.tcp_port, so that a port the system picked at start (configured
    // as 0) stays the same for clients after a pause.
    int fd = bound_socket(SOCK_STREAM, sc_.bind_addr, tcp_port_, &port);
    if (fd < 0 || listen(fd, 64) != 0) {
        if (fd >= 0) close(fd);
        return false;
    }
    listen_fd_ = fd;
    return true;
}

void gateway::serve(int fd, std::chrono::steady_clock::time_point accepted_at) {
    connection_seen seen;
    seen.accepted_at = accepted_at;
    sniff_marked_hello(fd, &seen.marked_hello, kHelloWaitMs);
    std::string encrypted;
    bool has_session = hello_spa_session(seen.marked_hello, &encrypted);
    // Recorded before any branch, so even a client that is refused or fails its handshake appears
    // in the log.
    size_t index = record_connection(seen);
    if (sc_.spa_only && !has_session) {
        // A gateway closed by SPA says nothing to a client without a session.
    } else if (sc_.forward_port != 0) {
        relay(fd, sc_.forward_port, stopping_);
    } else if (sc_.tls) {
        serve_tls(fd, index);
    } else {
        char buf[4096];
        // MSG_DONTWAIT takes only what has already arrived, up to 4096 bytes. A client that has
        // sent nothing leaves no request in the log.
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0)
            update_connection(index, [&](connection_seen& c) {
                c.requests.emplace_back(buf, static_cast<size_t>(n));
            });
    }
    update_connection(index, [](connection_seen& c) { c.ended = true; });
    // Erasing and closing under one lock keeps drop_connections and stop() from shutting down a
    // number that the system has already given to another socket.
    std::lock_guard<std::mutex> lock(workers_mutex_);
    open_fds_.erase(fd);
    close(fd);
}

// The record version of the ClientHello picks the flavour: 0x0101 is GM TLS.
void gateway::serve_tls(int fd, size_t index) {
    client_hello_seen hello;
    peek_client_hello(fd, &hello, kHelloWaitMs);
    // Without a GM context, a hello of version 0x0101 goes to the standard context if there is
    // one.
    bool gm = hello.record_version == kGmRecordVersion && gm_ctx_ != nullptr;
    // Logged before the handshake, so the offered suites are known even when it fails.
    update_connection(index, [&](connection_seen& c) {
        c.hello_record_version = hello.record_version;
        c.offered_suites = hello.suites;
        c.gm = gm;
    });
    if (sc_.read_timeout_s > 0) {
        timeval tv{sc_.read_timeout_s, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    handshake_seen seen;
    std::unique_ptr<tls_stream> stream;
    if (gm)
        stream = accept_gm(gm_ctx_, fd, &seen);
    else if (server_ctx_ != nullptr)
        stream = accept_standard(server_ctx_, fd, &seen);
    // On a failed handshake tls_ok is not set here; serve() still marks the connection ended and
    // closes it.
    if (!stream) return;
    update_connection(index, [&](connection_seen& c) {
        c.tls_ok = true;
        c.cipher = seen.cipher;
        c.client_cert = seen.client_cert;
        c.client_sign_cert = seen.client_sign_cert;
        c.client_sent_cert = !seen.client_cert.empty() || !seen.client_sign_cert.empty();
    });
    if (sc_.echo) {
        char buf[16384];
        int n;
        while (!stopping_ && (n = stream->read(buf, sizeof buf)) > 0)
            if (stream->write(buf, n) <= 0) break;
    } else {
        serve_http(*stream, sc_, stopping_, [&](const std::string& request) {
            update_connection(index, [&](connection_seen& c) { c.requests.push_back(request); });
        });
    }
}

// The index stays good because entries are only appended here. A reference would not, as push_back
// may move the vector's contents.
size_t gateway::record_connection(connection_seen seen) {
    std::lock_guard<std::mutex> lock(log_mutex_);
    log_.connections.push_back(std::move(seen));
    log_changed_.notify_all();
    return log_.connections.size() - 1;
}

// change runs with log_mutex_ held, so it must not call log(), wait_for() or a record method: the
// mutex is not recursive.
void gateway::update_connection(size_t index, const std::function<void(connection_seen&)>& change) {
    std::lock_guard<std::mutex> lock(log_mutex_);
    change(log_.connections[index]);
    log_changed_.notify_all();
}

void gateway::record_knock(knock_seen seen) {
    std::lock_guard<std::mutex> lock(log_mutex_);
    log_.knocks.push_back(std::move(seen));
    log_changed_.notify_all();
}

// Returns a copy, which the caller can read without a lock while workers go on logging.
gateway_log gateway::log() const {
    std::lock_guard<std::mutex> lock(log_mutex_);
    return log_;
}

bool gateway::wait_for(const std::function<bool(const gateway_log&)>& pred,
                       std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(log_mutex_);
    // pred is tested at once, then after each notification, and a last time at the time-out, whose
    // result is returned. It runs under log_mutex_ and must use the log it is given, not call
    // log().
    return log_changed_.wait_for(lock, timeout, [&] { return pred(log_); });
}

silent_listener::silent_listener(const std::string& addr, uint16_t port) {
    listen_fd_ = bound_socket(SOCK_STREAM, addr, port, &port_);
    if (listen_fd_ < 0 || listen(listen_fd_, 0) != 0) return;
    // Fill the accept queue: later connects get no answer to their SYN.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, so connect returns at once even for the fillers that get no answer once
        // the queue is full.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        fillers_.push_back(fd);
    }
    // Gives the fillers' handshakes time to take their places before a test connects.
    usleep(100 * 1000);
}

silent_listener::~silent_listener() {
    for (int fd : fillers_) close(fd);
    if (listen_fd_ >= 0) close(listen_fd_);
}

// Nothing here calls accept: the kernel completes the connection from its backlog, so a client
// connects and then waits for bytes that do not come. Port 0 takes any free port.
mute_listener::mute_listener() {
    listen_fd_ = bound_socket(SOCK_STREAM, "127.0.0.1", 0, &port_);
    if (listen_fd_ >= 0 && listen(listen_fd_, 4) != 0) {
        close(listen_fd_);
        listen_fd_ = -1;
    }
}

mute_listener::~mute_listener() {
    if (listen_fd_ >= 0) close(listen_fd_);
}

}  // namespace test_gateway
