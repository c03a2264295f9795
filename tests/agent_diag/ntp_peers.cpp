/*
 * Provides two NTP servers on loopback for the tests: a real chronyd and a double that answers in
 * a chosen, partly faulty way. The daemon is written a configuration, started, and then polled
 * with the client under test until it replies. The double runs a thread that waits on its socket
 * and on a pipe, records each request under a mutex and builds the reply from the request and its
 * mode. Its destructor writes to the pipe and joins the thread before it closes the descriptors.
 */
#include "ntp_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "ntp_client.h"

namespace agent_diag_test {

namespace {

constexpr const char* kChronyd = "/usr/sbin/chronyd";

}  // namespace

// On failure `why` holds a reason that callers can show when they skip. Success means that chronyd
// has answered a request, not merely that the process was started.
bool chrony_server::start(std::string* why) {
    if (access(kChronyd, X_OK) != 0) {
        *why = "chronyd is not installed";
        return false;
    }
    if (geteuid() != 0) {
        *why = "chronyd -u root needs root";
        return false;
    }
    std::string dir = tervox_test::root() + "/chrony";
    std::filesystem::create_directories(dir);
    port_ = tervox_test::free_port(true);
    std::string conf = dir + "/chrony.conf";
    // "local stratum 8" lets chronyd serve the machine's clock without a source of its own.
    // "cmdport 0" and "bindcmdaddress /" turn off its command sockets, so it cannot collide with a
    // chronyd already running on the system.
    tervox_test::write_file(conf, "port " + std::to_string(port_) +
                                      "\n"
                                      "bindaddress 127.0.0.1\n"
                                      "allow 127.0.0.1\n"
                                      "local stratum 8\n"
                                      "cmdport 0\n"
                                      "bindcmdaddress /\n"
                                      "pidfile " + dir + "/chronyd.pid\n"
                                      "driftfile " + dir + "/chrony.drift\n");
    // With -x it leaves the system clock alone, and with -d it stays in the foreground, where it
    // can be watched and its messages go to the log.
    if (!chronyd_.start({kChronyd, "-x", "-d", "-u", "root", "-f", conf}, dir + "/chronyd.log")) {
        *why = "chronyd could not be started";
        return false;
    }
    // It answers once it has bound its port.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        // Checked before each probe so that a daemon that has ended is reported at once with its
        // log, not after the full 20 seconds.
        if (!chronyd_.running()) {
            *why = "chronyd ended: " + tervox_test::read_file(dir + "/chronyd.log");
            return false;
        }
        if (ntpcli_get_time("127.0.0.1", port_, 200) != XTIME_INVALID_VNSEC)
            return true;
    }
    *why = "chronyd does not answer: " + tervox_test::read_file(dir + "/chronyd.log");
    return false;
}

// When a socket or the pipe is missing, fd_ ends as -1 and no thread is started. The thread comes
// last because serve() uses all of these from its first step.
ntp_double::ntp_double(mode m) : mode_(m) {
    uint16_t other_port = 0;
    fd_ = tervox_test::bound_loopback_udp(&port_);
    other_fd_ = tervox_test::bound_loopback_udp(&other_port);
    if (fd_ < 0 || other_fd_ < 0 || pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
        return;
    }
    thread_ = std::thread([this] { serve(); });
}

// The byte wakes poll(), which waits without a time limit. Closing the descriptors before the join
// would leave the thread polling numbers that may already belong to something else.
ntp_double::~ntp_double() {
    if (thread_.joinable()) {
        char byte = 0;
        (void)!write(stop_pipe_[1], &byte, 1);
        thread_.join();
    }
    for (int fd : {fd_, other_fd_, stop_pipe_[0], stop_pipe_[1]})
        if (fd >= 0)
            close(fd);
}

std::vector<std::string> ntp_double::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void ntp_double::serve() {
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
            continue;
        // Stopping goes before a waiting request, which is then neither recorded nor answered.
        if (fds[1].revents != 0)
            return;
        char buf[512];
        sockaddr_in from {};
        socklen_t from_len = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from),
                             &from_len);
        if (n < 0)
            continue;
        std::string request(buf, static_cast<size_t>(n));
        {
            // The request is stored before the reply goes out, so a test that has its answer finds
            // the request in requests(). The lock is released before sending.
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
        }
        if (mode_ != mode::silent)
            answer(request, &from, from_len);
    }
}

void ntp_double::answer(const std::string& request, const void* to, unsigned to_len) {
    xntp_pack_t asked;
    ntp_ntoh_packet(reinterpret_cast<const uint8_t*>(request.data()), request.size(), &asked);
    uint64_t offset_s = mode_ == mode::ahead_120s ? 120 : 0;
    uint64_t now = time_vnsec() + offset_s * kVnsecPerSecond;

    auto build = [&](uint64_t server_time) {
        xntp_pack_t reply;
        // The byte is 0x1c: leap 0, version 3, mode 4.
        reply.li_vn_mode = (0 << 6) | (3 << 3) | 4;  // version 3, server
        reply.stratum = 8;
        reply.poll = asked.poll;
        reply.precision = -20;
        // The request's transmit time goes back as originate, as NTP requires, so that a client
        // can match the reply to its request.
        reply.originate = asked.transmit;
        // Receive and transmit are equal, so the server seems to take no time and the offset is
        // the one the mode asks for.
        reply.reference = ntp_timestamp_from_vnsec(server_time);
        reply.receive = ntp_timestamp_from_vnsec(server_time);
        reply.transmit = ntp_timestamp_from_vnsec(server_time);
        if (mode_ == mode::zero_seconds)
            reply.transmit.seconds = 0;
        uint8_t wire[kNtpPacketLen];
        ntp_hton_packet(reply, wire, sizeof wire);
        return std::string(reinterpret_cast<char*>(wire), sizeof wire);
    };
    const auto* addr = static_cast<const sockaddr*>(to);
    // This reply is well formed and differs in its source port and its time. It must leave before
    // the real one, or the client would be done without having seen it.
    if (mode_ == mode::foreign_first) {
        std::string foreign = build(now + kForeignOffsetS * kVnsecPerSecond);
        sendto(other_fd_, foreign.data(), foreign.size(), 0, addr, to_len);
    }
    std::string reply = build(now);
    // Cut after building, so the bytes that remain are those of a good reply and its length is the
    // only thing wrong.
    if (mode_ == mode::short_47)
        reply.resize(47);
    last_answer_time_ = now;
    sendto(fd_, reply.data(), reply.size(), 0, addr, to_len);
}

}  // namespace agent_diag_test
