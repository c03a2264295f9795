// What the proxy suites share: a scripted proxy on loopback, squid run from a
// configuration of the test's own, the credentials callback, session records.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"
#include "vpn_types.h"

namespace proxy_test {

// "HTTP/1.1 <status>" with the headers, a Content-Length and the body.
std::string answer(const std::string& status, const std::vector<std::string>& headers = {},
                   const std::string& body = "");

struct proxy_reply {
    std::string bytes;
    bool close_after = false;  // close once the bytes are out
};

// A proxy on 127.0.0.1 that records every request and answers as the test
// says. After an answer starting "HTTP/1.1 200" the connection becomes a
// tunnel that echoes what comes.
class scripted_proxy {
  public:
    // `conn` counts connections from 0, `nth` requests on that connection.
    using handler = std::function<proxy_reply(const std::string& request, size_t conn, size_t nth)>;

    explicit scripted_proxy(handler h);
    ~scripted_proxy();
    scripted_proxy(const scripted_proxy&) = delete;
    scripted_proxy& operator=(const scripted_proxy&) = delete;

    uint16_t port() const { return port_; }
    // Requests per connection, in order.
    std::vector<std::vector<std::string>> requests() const;
    size_t connections() const;

  private:
    void accept_loop();
    void serve(int fd, size_t conn);

    handler handler_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread accept_thread_;
    mutable std::mutex mutex_;
    std::vector<std::vector<std::string>> requests_;
    std::vector<std::thread> workers_;
};

// Child processes and port waits are the shared test utilities'.
using tervox_test::child_process;
using tervox_test::run_program;
using tervox_test::wait_for_port;

// squid on loopback with one authentication scheme, CONNECT allowed to any
// port, its configuration, logs and shared-memory names its own.
class squid_proxy {
  public:
    enum class scheme { basic, ntlm };

    squid_proxy(scheme s, std::string user, std::string password);
    ~squid_proxy();

    // False with the reason when squid is missing or does not come up.
    bool start(std::string* why);
    void stop();
    uint16_t port() const { return port_; }
    // The access log, read after the proxy was stopped (squid writes it then).
    std::string access_log() const;

  private:
    scheme scheme_;
    std::string user_;
    std::string password_;
    std::string dir_;
    std::string name_;
    uint16_t port_ = 0;
    child_process squid_;
};

// The answer the credentials callback (event 25) gives, and what it saw.
struct credentials_script {
    int result = 0;
    bool clear_size = false;  // answer with *out_len = 0
    std::string user;
    std::string password;
    std::string domain;         // goes into password2
    bool unterminated = false;  // fill user with 'a' and password with 'b', no NUL
    // Seen:
    int calls = 0;
    int event = 0;
    int in_len = 0;
    int out_capacity = 0;
    uint32_t request_type = 0;
    std::string request_addr;
};
credentials_script& credentials();
int credentials_callback(int code, int error, void* in, int in_len, void* out, int* out_len);

// A zeroed session record with the credentials callback.
std::unique_ptr<vpn_session> new_session();

// TLS over an established tunnel: handshake checking the peer against
// `ca_file` and the name "localhost", send `request`, read until the peer
// closes. The received text, or "" with the reason in *error.
std::string tls_exchange(int fd, const std::string& ca_file, const std::string& request,
                         std::string* error);

// Bytes through an echoing tunnel: what came back for `text`.
std::string echo_through(int fd, const std::string& text);

}  // namespace proxy_test
