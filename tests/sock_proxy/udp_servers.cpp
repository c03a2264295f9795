/*
 * Runs a UDP server on the VPN stack's sockets and a UDP client on the system's own, so a test can
 * hold both ends of a proxied datagram. The server's thread waits in short slices, records each
 * datagram with its sender, then sends the configured answers. Test threads look at that record
 * through copies taken under the mutex, and reply() uses the recorded sender to answer later. The
 * thread is joined before the descriptor is closed.
 */
#include "udp_servers.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "proxy_test_env.h"
#include "stack_net.h"
#include "vpn_lwip.h"

namespace port_proxy_test {

// Upper bound of one wait, and so roughly how long the destructor waits for an idle loop to see
// stopping_.
constexpr int kSliceMs = 50;

stack_udp_server::stack_udp_server(const char* addr, uint16_t port, int replies)
    : replies_(replies) {
    // Bound to its interface, so its answers cross the wire.
    fd_ = lwip_test::bound_socket(SOCK_DGRAM, addr, port);
    // No socket, no thread: fd_ stays negative and ok() reports it.
    if (fd_ < 0)
        return;
    thread_ = std::thread([this] { loop(); });
}

// The join comes before the close, so the loop cannot use a closed descriptor.
stack_udp_server::~stack_udp_server() {
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
    if (fd_ >= 0)
        dovev_vpn_close(fd_);
}

void stack_udp_server::loop() {
    // Larger than any UDP payload over IPv4 (65507 bytes), so nothing is cut.
    char buf[65536];
    while (!stopping_) {
        if (!proxy_env::wait_stack_readable(fd_, kSliceMs))
            continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        // MSG_DONTWAIT keeps the thread from blocking here, where it would not see stopping_.
        ssize_t n = dovev_vpn_recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0)
            continue;
        std::string bytes(buf, static_cast<size_t>(n));
        {
            // Recorded before it is answered, so a client that has its answer also finds the
            // datagram in received(). The lock is released before sending.
            std::lock_guard<std::mutex> hold(mutex_);
            received_.push_back({from, bytes});
        }
        // With replies_ 2 the datagram "x" brings "r1:x" and "r2:x"; with 0 nothing is sent here.
        for (int i = 1; i <= replies_; ++i) {
            std::string answer = "r" + std::to_string(i) + ":" + bytes;
            dovev_vpn_sendto(fd_, answer.data(), answer.size(), 0,
                             reinterpret_cast<sockaddr*>(&from), sizeof from);
        }
    }
}

std::vector<stack_udp_server::datagram> stack_udp_server::received() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return received_;
}

// Looks every 5 ms. With a timeout of 0 it returns false without looking.
bool stack_udp_server::wait_received(size_t n, int timeout_ms) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (received().size() >= n)
            return true;
        usleep(5 * 1000);
    }
    return false;
}

// `i` counts from 0 in order of arrival; one not yet received gives false. Sent from fd_, so the
// answer comes from the server's own address and port.
bool stack_udp_server::reply(size_t i, const std::string& bytes) {
    std::vector<datagram> seen = received();
    if (i >= seen.size())
        return false;
    sockaddr_in to = seen[i].from;
    return dovev_vpn_sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                            sizeof to) == static_cast<ssize_t>(bytes.size());
}

native_udp_client::native_udp_client() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free one.
    bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
}

native_udp_client::~native_udp_client() {
    if (fd_ >= 0)
        close(fd_);
}

bool native_udp_client::send_to(uint16_t port, const std::string& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(bytes.size());
}

// An empty datagram counts as received and leaves `out` empty; on a timeout or an error `out`
// keeps its old value.
bool native_udp_client::receive(std::string* out, int timeout_ms) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return false;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0)
        return false;
    out->assign(buf, static_cast<size_t>(n));
    return true;
}

}  // namespace port_proxy_test
