#include "daemon_messaging.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "bridge_log.h"
#include "file_replace.h"
#include "messages.h"
#include "options.h"
#include "platform/clock.h"

namespace qhttpd {
namespace {

constexpr int kRegisterTries = 8;
constexpr int kAnswerWaitMs = 1000;

std::string endpoint_text(const sockaddr_in& addr) {
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
}

struct socket_owner {
    int fd = -1;
    ~socket_owner() {
        if (fd >= 0)
            close(fd);
    }
};

}  // namespace

std::atomic<uint16_t>& monitorPort() {
    static std::atomic<uint16_t> port{0};
    return port;
}

DaemonReply sendMsgTo(int64_t port, std::string_view data, bool waitAck, int timeout_ms) {
    DaemonReply reply;
    auto fail = [&](const char* what, std::string error) {
        logln(what, error);
        reply.failed = true;
        reply.error = std::move(error);
        return reply;
    };
    const std::string address = "127.0.0.1:" + std::to_string(port);
    if (port < 0 || port > 65535)
        return fail("send msg to , resolve address error:",
                    "address " + address + ": invalid port");
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    logln("send message to", address);

    socket_owner sock;
    sock.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock.fd < 0)
        return fail("send msg to , dial error:", "dial udp " + address + ": " + errno_text(errno));
    if (connect(sock.fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0)
        return fail("send msg to , dial error:", "dial udp " + address + ": " + errno_text(errno));
    sockaddr_in local{};
    socklen_t local_len = sizeof local;
    getsockname(sock.fd, reinterpret_cast<sockaddr*>(&local), &local_len);
    const std::string pair = endpoint_text(local) + "->" + address;

    ssize_t sent;
    do {
        sent = send(sock.fd, data.data(), data.size(), 0);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0)
        return fail("send msg to , write error:", "write udp " + pair + ": " + errno_text(errno));
    if (!waitAck)
        return reply;

    const int64_t deadline_ms = platform_monotonic_ms() + timeout_ms;
    std::vector<char> buffer(maxMsgSize);
    for (;;) {
        int64_t left_ms = deadline_ms - platform_monotonic_ms();
        if (left_ms <= 0)
            return fail("send msg to , read response error:", "read udp " + pair + ": i/o timeout");
        pollfd pfd{sock.fd, POLLIN, 0};
        int ready = poll(&pfd, 1, static_cast<int>(left_ms));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            continue;  // the deadline check above ends it
        // A refusal (nothing listens on the daemon's port) arrives here at once.
        ssize_t got = recv(sock.fd, buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail("send msg to , read response error:",
                        "read udp " + pair + ": " + errno_text(errno));
        reply.answer.assign(buffer.data(), static_cast<size_t>(got));
        return reply;
    }
}

namespace {

void register_at(int64_t vpnd_port, uint16_t port) {
    const std::string text = encode_register(port);
    for (int attempt = 0; attempt < kRegisterTries; ++attempt) {
        DaemonReply reply = sendMsgTo(vpnd_port, text, true, kAnswerWaitMs);
        if (!reply.failed)
            return;
        logln("send register msg error: ", reply.error);
    }
}

}  // namespace

void registerMonitor(uint16_t port) { register_at(settings().vpndPort, port); }

void start_register_task(uint16_t port) {
    try {
        // The settings are read here, not on the task: it runs on for seconds
        // after the caller has gone back to them.
        int64_t vpnd_port = settings().vpndPort;
        std::thread([vpnd_port, port] { register_at(vpnd_port, port); }).detach();
    } catch (const std::exception& ex) {
        logln("send register msg error: ", ex.what());
    }
}

DaemonReply vpnGetStatus(std::string_view data) {
    DaemonReply reply = sendMsgTo(settings().vpndPort, data, true, kAnswerWaitMs);
    if (reply.failed)
        logln("send get vpn status to tervoxdaemon, error: ", reply.error);
    if (!reply.answer.empty())
        logln("send get vpn status to tervoxdaemon, resp:", reply.answer);
    return reply;
}

}  // namespace qhttpd
