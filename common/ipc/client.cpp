// The UDP client: one datagram to the daemon, optionally waiting for its reply.
#include <arpa/inet.h>
#include <errno.h>
#include <sys/socket.h>

#include <algorithm>
#include <vector>

#include "ipc.h"
#include "ipc_log.h"
#include "loopback.h"
#include "vpn_errors.h"

namespace VIZAvozuvov::IPC {

Client::~Client() {
    close_fd(&fd_);
}

int Client::Init() {
    int rc = open_daemon_socket(kPortKindUdp, SOCK_DGRAM, &fd_, &daemon_addr_);
    daemon_port_ = ntohs(daemon_addr_.sin_port);
    return rc;
}

int Client::Send(const char* buf, size_t len) {
    if (fd_ < 0)
        return VPN_ERR_SOCKET_CREATE;
    // Longer texts cannot travel in one IPv4 datagram.
    if (len > kMaxDatagramLen)
        return VPN_ERR_BUFFER_SMALL;
    ssize_t sent = sendto(fd_, buf, len, 0, reinterpret_cast<const sockaddr*>(&daemon_addr_),
                          sizeof daemon_addr_);
    if (!all_sent(sent, len)) {
        IPC_LOG_ERROR("send failed, error %u\n", static_cast<unsigned>(errno));
        return VPN_ERR_SOCKET_SEND;
    }
    return VPN_OK;
}

int Client::Send(const std::string& text) {
    return Send(text.data(), text.size());
}

int Client::Send(const char* buf, size_t len, char* out, size_t* outlen, int secs) {
    if (out == nullptr || outlen == nullptr)
        return VPN_ERR_PARAMETER;
    int rc = Send(buf, len);
    if (rc != VPN_OK)
        return rc;
    int64_t deadline_ms = platform_monotonic_ms() + static_cast<int64_t>(std::max(secs, 0)) * 1000;
    size_t got = 0;
    if (receive_reply_from(fd_, daemon_addr_, deadline_ms, out, *outlen, &got) != 0) {
        IPC_LOG_ERROR("recv failed, error %u\n", static_cast<unsigned>(errno));
        return VPN_ERR_SOCKET_READ;
    }
    *outlen = got;
    return VPN_OK;
}

int Client::Send(const std::string& req, std::string& resp, int secs) {
    std::vector<char> reply(kReceiveBufferLen + 1, '\0');
    size_t reply_len = kReceiveBufferLen;
    int rc = Send(req.data(), req.size(), reply.data(), &reply_len, secs);
    if (rc != VPN_OK)
        return rc;
    reply[reply_len] = '\0';
    resp.assign(reply.data());
    return VPN_OK;
}

}  // namespace VIZAvozuvov::IPC
