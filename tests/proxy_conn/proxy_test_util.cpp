/*
 * Runs the proxies the tests connect through, and the client side that checks them. The scripted
 * proxy has one accepting thread and a worker per connection, which hands each request head to the
 * test's handler and echoes bytes after a 200; a mutex guards the recorded requests and the worker
 * list. The squid wrapper keeps configuration, logs and password file in one folder under the test
 * root. The credentials callback and the tests meet in a single process-wide record, which keeps
 * its values until reset. The TLS and echo helpers use a tunnel already established and leave its
 * descriptor open.
 */
#include "proxy_test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "test_util.h"

extern char** environ;

namespace proxy_test {

namespace {

// Fixed paths: start() reports a missing one through its reason string, which lets a suite skip
// instead of fail.
constexpr const char* kSquid = "/usr/sbin/squid";
constexpr const char* kHtpasswd = "/usr/bin/htpasswd";
constexpr const char* kBasicHelper = "/usr/lib/squid/basic_ncsa_auth";
constexpr const char* kNtlmHelper = "/usr/lib/squid/ntlm_fake_auth";

using tervox_test::send_all;

}  // namespace

std::string answer(const std::string& status, const std::vector<std::string>& headers,
                   const std::string& body) {
    std::string out = "HTTP/1.1 " + status + "\r\n";
    for (const auto& h : headers)
        out += h + "\r\n";
    // The length is written even for an empty body, so a client on a kept connection knows where
    // the answer ends.
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return out;
}

// ---- scripted proxy ----------------------------------------------------------

scripted_proxy::scripted_proxy(handler h) : handler_(std::move(h)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0 here, so the kernel picks a free one at bind and getsockname reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 16) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("scripted proxy: cannot listen");
    port_ = ntohs(addr.sin_port);
    // Started last, once the socket listens and the port is known; a client that connects earlier
    // than the first accept waits in the backlog.
    accept_thread_ = std::thread([this] { accept_loop(); });
}

scripted_proxy::~scripted_proxy() {
    stopping_ = true;
    // The acceptor is joined before the workers, so none can be added while they are being
    // collected.
    accept_thread_.join();
    close(listen_fd_);
    // The list is swapped out and joined without the lock: a worker takes the same mutex to record
    // a request, and joining it with the lock held could deadlock.
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& t : workers)
        t.join();
}

std::vector<std::vector<std::string>> scripted_proxy::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

size_t scripted_proxy::connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A connection counts from its accept on, even when no request ever arrives on it.
    return requests_.size();
}

void scripted_proxy::accept_loop() {
    while (!stopping_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 50 ms limit lets the loop notice stopping_; a blocking accept would hold up the
        // destructor.
        if (poll(&p, 1, 50) <= 0)
            continue;
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0)
            continue;
        // The index is taken and its empty entry added under one lock before the worker starts, so
        // requests_[conn] exists when serve() writes to it.
        std::lock_guard<std::mutex> lock(mutex_);
        size_t conn = requests_.size();
        requests_.emplace_back();
        workers_.emplace_back([this, fd, conn] { serve(fd, conn); });
    }
}

void scripted_proxy::serve(int fd, size_t conn) {
    // A head may arrive over several reads, so bytes collect here until the blank line shows up.
    std::string pending;
    bool tunnel = false;
    char buf[4096];
    for (size_t nth = 0; !stopping_;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        // Once a tunnel, the connection bypasses the handler and the record: requests() holds only
        // what came before.
        if (tunnel) {
            if (!send_all(fd, std::string(buf, static_cast<size_t>(n))))
                break;
            continue;
        }
        pending.append(buf, static_cast<size_t>(n));
        size_t end = pending.find("\r\n\r\n");
        if (end == std::string::npos)
            continue;
        // The recorded request keeps its blank line: for "GET / HTTP/1.1" end is 14 and 18 bytes
        // are cut. Bytes after the head stay in pending.
        std::string request = pending.substr(0, end + 4);
        pending.erase(0, end + 4);
        {
            // Released before the handler runs, so a handler may call requests(). Workers run side
            // by side, so a handler with state of its own must guard it.
            std::lock_guard<std::mutex> lock(mutex_);
            requests_[conn].push_back(request);
        }
        proxy_reply reply = handler_(request, conn, nth++);
        if (!send_all(fd, reply.bytes) || reply.close_after)
            break;
        // Any other status, such as 407, keeps the connection in request mode, which a login of
        // several steps on one connection needs.
        tunnel = reply.bytes.rfind("HTTP/1.1 200", 0) == 0;
    }
    close(fd);
}


// ---- squid ------------------------------------------------------------------------

squid_proxy::squid_proxy(scheme s, std::string user, std::string password)
    : scheme_(s), user_(std::move(user)), password_(std::move(password)) {}

squid_proxy::~squid_proxy() {
    // Also runs after a test's own stop(), so stop() must bear a second call.
    stop();
}

bool squid_proxy::start(std::string* why) {
    const char* helper = scheme_ == scheme::basic ? kBasicHelper : kNtlmHelper;
    for (const char* tool : {kSquid, helper, kHtpasswd}) {
        if (access(tool, X_OK) != 0) {
            *why = std::string(tool) + " is not installed";
            return false;
        }
    }
    // Process id and scheme letter keep names apart: process 4321 with Basic gives "tervox4321b".
    // The folder, squid's -n and the shared-memory paths all derive from it.
    name_ = "tervox" + std::to_string(getpid()) + (scheme_ == scheme::basic ? "b" : "n");
    dir_ = tervox_test::root() + "/" + name_;
    std::filesystem::create_directories(dir_);
    // Started as root, squid works as the "proxy" user: it must reach its folder.
    chmod(tervox_test::root().c_str(), 0711);
    // squid's own user creates the logs and the pid file in here; chmod is not subject to the
    // umask.
    chmod(dir_.c_str(), 0777);

    std::string auth;
    if (scheme_ == scheme::basic) {
        std::string passwd = dir_ + "/passwd";
        if (run_program({kHtpasswd, "-b", "-c", passwd, user_, password_},
                        dir_ + "/htpasswd.out") != 0) {
            *why = "htpasswd failed";
            return false;
        }
        // The helper reads this file as squid's user, not as the one who wrote it.
        chmod(passwd.c_str(), 0644);
        auth = "auth_param basic program " + std::string(kBasicHelper) + " " + passwd +
               "\nauth_param basic children 1\nauth_param basic realm tervox\n";
    } else {
        auth = "auth_param ntlm program " + std::string(kNtlmHelper) +
               "\nauth_param ntlm children 1\nauth_param ntlm keep_alive on\n";
    }
    port_ = tervox_test::free_port(false);
    std::ostringstream conf;
    // Order counts in this text: the scheme in auth must precede the proxy_auth acl that relies on
    // it, and the first matching http_access rule decides, so "deny all" comes last. A
    // shutdown_lifetime of 0 keeps open tunnels from delaying the stop.
    conf << "http_port 127.0.0.1:" << port_ << "\n"
         << "pid_filename " << dir_ << "/squid.pid\n"
         << "cache_log " << dir_ << "/cache.log\n"
         << "access_log stdio:" << dir_ << "/access.log\n"
         << "coredump_dir " << dir_ << "\n"
         << "cache deny all\ncache_mem 8 MB\npinger_enable off\nnetdb_filename none\n"
         << "icp_port 0\nhtcp_port 0\nshutdown_lifetime 0 seconds\n"
         << auth << "acl authed proxy_auth REQUIRED\nhttp_access allow authed\n"
         << "http_access deny all\n";
    std::string conf_path = dir_ + "/squid.conf";
    tervox_test::write_file(conf_path, conf.str());
    chmod(conf_path.c_str(), 0644);

    // With -N squid stays in the foreground, so the child held in squid_ is squid itself and not a
    // launcher that exits.
    if (!squid_.start({kSquid, "-N", "-n", name_, "-f", conf_path}, dir_ + "/squid.out")) {
        *why = "squid could not be started";
        return false;
    }
    if (!wait_for_port(port_, 20000, [this] { return squid_.running(); })) {
        *why = "squid did not come up: " + tervox_test::read_file(dir_ + "/cache.log");
        return false;
    }
    return true;
}

void squid_proxy::stop() {
    // squid goes first, so its shared memory is not unlinked under a running process.
    squid_.stop();
    // Shared memory of a squid that had to be killed: ours by name only.
    for (const char* part : {"metadata", "queues", "readers"}) {
        std::string path = "/dev/shm/" + name_ + "-cf__" + part + ".shm";
        // The name is empty when start() was never called or found a tool missing. Otherwise the
        // path is like /dev/shm/tervox4321b-cf__queues.shm; a file that isn't there is no error.
        if (!name_.empty())
            unlink(path.c_str());
    }
}

std::string squid_proxy::access_log() const {
    return tervox_test::file_exists(dir_ + "/access.log")
               ? tervox_test::read_file(dir_ + "/access.log")
               : "";
}

// ---- credentials and sessions ---------------------------------------------------------

credentials_script& credentials() {
    // The callback gets no pointer to the test, so this one static is how it finds its script. It
    // has no lock.
    static credentials_script script;
    return script;
}

int credentials_callback(int code, int error, void* in, int in_len, void* out, int* out_len) {
    (void)error;
    credentials_script& s = credentials();
    if (code != VPN_CB_PROXY_CREDENTIALS)
        return 0;
    ++s.calls;
    s.event = code;
    s.in_len = in_len;
    // -1 tells a missing size pointer from a capacity of 0.
    s.out_capacity = out_len == nullptr ? -1 : *out_len;
    // 68 is the 4-byte type plus the 64-byte address field; strnlen keeps to the field when it has
    // no NUL.
    if (in != nullptr && in_len >= 68) {
        memcpy(&s.request_type, in, 4);
        s.request_addr.assign(static_cast<const char*>(in) + 4,
                              strnlen(static_cast<const char*>(in) + 4, 64));
    }
    if (out != nullptr) {
        auto* record = static_cast<auth_input*>(out);
        snprintf(record->user, sizeof record->user, "%s", s.user.c_str());
        snprintf(record->password, sizeof record->password, "%s", s.password.c_str());
        snprintf(record->password2, sizeof record->password2, "%s", s.domain.c_str());
        // Runs after the copies and overwrites them; password2 keeps the domain.
        if (s.unterminated) {
            memset(record->user, 'a', sizeof record->user);
            memset(record->password, 'b', sizeof record->password);
        }
    }
    // Comes after the capacity was recorded, which would otherwise read 0.
    if (s.clear_size && out_len != nullptr)
        *out_len = 0;
    return s.result;
}

std::unique_ptr<vpn_session> new_session() {
    auto sess = std::make_unique<vpn_session>();
    memset(sess.get(), 0, sizeof *sess);
    // 0 is a valid descriptor, so the zeroed record needs -1 to mean "no socket".
    sess->sock = -1;
    sess->callback = credentials_callback;
    return sess;
}

// ---- through the tunnel -------------------------------------------------------------

std::string tls_exchange(int fd, const std::string& ca_file, const std::string& request,
                         std::string* error) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = nullptr;
    std::string received;
    auto fail = [&](const std::string& why) {
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        *error = why + ": " + text;
    };
    if (ctx == nullptr || SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr) != 1) {
        fail("context");
    } else {
        // Verification makes SSL_connect itself fail on an untrusted chain, and SSL_set1_host adds
        // the name check; both must be set before the handshake.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        SSL_set1_host(ssl, "localhost");
        if (SSL_connect(ssl) != 1) {
            fail("handshake");
        } else if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) !=
                   static_cast<int>(request.size())) {
            fail("write");
        } else {
            char buf[4096];
            int n;
            // Reads until SSL_read gives 0 or less, so the request should make the peer close, or
            // this blocks.
            while ((n = SSL_read(ssl, buf, sizeof buf)) > 0)
                received.append(buf, n);
        }
    }
    // ssl is still null when the context failed; both free calls accept null, and neither closes
    // fd.
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return received;
}

std::string echo_through(int fd, const std::string& text) {
    if (!send_all(fd, text))
        return "";
    std::string back;
    char buf[256];
    while (back.size() < text.size()) {
        pollfd p{fd, POLLIN, 0};
        // The 2 seconds apply to each wait, not the whole exchange. On timeout or close the caller
        // gets the part that came back.
        if (poll(&p, 1, 2000) <= 0)
            break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        back.append(buf, static_cast<size_t>(n));
    }
    return back;
}

}  // namespace proxy_test
