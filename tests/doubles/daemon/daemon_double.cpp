#include "daemon_double.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <utility>

#include "platform/paths.h"
#include "test_util.h"

namespace tervox_test {

namespace {

constexpr size_t kDatagramMax = 65536;

int bound_udp_socket(uint16_t* port) {
    int fd = bound_loopback_udp(port);
    if (fd < 0)
        throw std::runtime_error("daemon double: socket");
    return fd;
}

}  // namespace

DaemonDouble::DaemonDouble() {
    fd_ = bound_udp_socket(&port_);
    other_fd_ = bound_udp_socket(&other_port_);
    wake_fd_ = eventfd(0, EFD_CLOEXEC);
    if (wake_fd_ < 0)
        throw std::runtime_error("daemon double: eventfd");
    thread_ = std::thread([this] { run(); });
}

DaemonDouble::~DaemonDouble() {
    uint64_t one = 1;
    ssize_t ignored = write(wake_fd_, &one, sizeof one);
    (void)ignored;
    thread_.join();
    close(fd_);
    close(other_fd_);
    close(wake_fd_);
}

void DaemonDouble::publish_port() const {
    write_file(tervox_state_file("daemon.udpport"), std::to_string(port_));
}

void DaemonDouble::answer(std::vector<Answer> answers) {
    std::lock_guard<std::mutex> guard(lock_);
    answers_ = std::move(answers);
}

void DaemonDouble::answer_with(Answerer answerer) {
    std::lock_guard<std::mutex> guard(lock_);
    answerer_ = std::move(answerer);
}

void DaemonDouble::send_to(uint16_t port, const std::string& bytes) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("daemon double: socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    close(fd);
}

std::vector<std::string> datagram_bytes(const std::vector<DaemonDouble::Datagram>& datagrams) {
    std::vector<std::string> out;
    out.reserve(datagrams.size());
    for (const auto& d : datagrams) out.push_back(d.bytes);
    return out;
}

std::vector<DaemonDouble::Datagram> DaemonDouble::wait_for(size_t count, int timeout_ms) {
    std::unique_lock<std::mutex> guard(lock_);
    arrived_.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                      [&] { return received_.size() >= count; });
    return received_;
}

std::vector<DaemonDouble::Datagram> DaemonDouble::received() {
    std::lock_guard<std::mutex> guard(lock_);
    return received_;
}

void DaemonDouble::run() {
    std::string buf(kDatagramMax, '\0');
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents != 0)
            return;
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        ssize_t n =
            recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0)
            continue;
        std::vector<Answer> answers;
        {
            std::lock_guard<std::mutex> guard(lock_);
            std::string datagram = buf.substr(0, static_cast<size_t>(n));
            if (answerer_) {
                if (std::optional<std::string> text = answerer_(datagram))
                    answers.push_back({std::move(*text), false});
            } else {
                answers = answers_;
            }
            received_.push_back({std::move(datagram), ntohs(from.sin_port)});
        }
        arrived_.notify_all();
        for (const Answer& a : answers) {
            int out = a.from_other_port ? other_fd_ : fd_;
            sendto(out, a.text.data(), a.text.size(), 0, reinterpret_cast<sockaddr*>(&from),
                   from_len);
        }
    }
}

}  // namespace tervox_test
