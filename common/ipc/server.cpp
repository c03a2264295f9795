// The UDP server: receives the daemon's messages on 127.0.0.1 and registers
// itself with the daemon.
#include <arpa/inet.h>
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "daemon_message.h"
#include "ipc.h"
#include "ipc_log.h"
#include "loopback.h"
#include "osal.h"
#include "vpn_errors.h"

namespace VIZAvozuvov::IPC {

namespace {
constexpr int kRegisterWaitSecs = 1;
}

Server::Server(unsigned short port, bool no_publish)
    : port_(port), no_publish_(no_publish), tcp_(kDefaultDaemonPort) {}

Server::~Server() {
    // Joins rather than detaches: the receiving thread reads this object.
    Stop(true);
}

int Server::Init(int mode) {
    mode_ = mode;
    if (mode_ == 1)
        tcp_.Init();
    int rc = open_bound_socket(SOCK_DGRAM, port_, &fd_, &bind_addr_);
    if (rc != VPN_OK)
        return rc;
    port_ = ntohs(bind_addr_.sin_port);
    if (!no_publish_)
        SaveBindPort(port_, kPortKindUdp);
    return VPN_OK;
}

void Server::SetHandler(IMsgHandler* handler) {
    handler_ = handler;
    if (mode_ == 1)
        tcp_.SetHandler(handler);
}

int Server::Start() {
    if (mode_ == 1)
        tcp_.Start();
    return receiver_.Start(ReceiveLoop, this, fd_);
}

int Server::Join() {
    return receiver_.Join();
}

int Server::Stop(bool join) {
    if (mode_ == 1)
        tcp_.Stop(join);
    int fd = fd_;
    fd_ = -1;
    receiver_.Stop(fd, join);
    ResetPortFiles();
    return 0;
}

void Server::ResetPortFiles() const {
    if (no_publish_)
        return;
    SaveBindPort(kDefaultDaemonPort, kPortKindUdp);
    SaveBindPort(kDefaultDaemonPort, kPortKindTcp);
}

int Server::ReceiveLoop(void* arg) {
    auto* self = static_cast<Server*>(arg);
    thrd_set_name("ipc server");
    IPC_LOG_INFO("ipc server thread begin to run\n");
    std::unique_ptr<char[]> buf(new (std::nothrow) char[kReceiveBufferLen + 1]);
    int fd = self->receiver_.fd();
    while (buf != nullptr) {
        sockaddr_in peer{};
        socklen_t peer_len = sizeof peer;
        ssize_t n = recvfrom(fd, buf.get(), kReceiveBufferLen, 0,
                             reinterpret_cast<sockaddr*>(&peer), &peer_len);
        // An empty datagram from any local sender must not end the loop;
        // after a stop's shutdown every receive returns 0.
        if (n == 0 && !self->receiver_.Stopping())
            continue;
        if (n < 1) {
            IPC_LOG_ERROR("recvfrom return %d, error %u\n", static_cast<int>(n),
                          static_cast<unsigned>(errno));
            break;
        }
        self->peer_addr_ = peer;
        buf[n] = '\0';
        IMsgHandler* handler = self->handler_;
        if (handler != nullptr && handler->OnIpcMsg(buf.get()) == 2)
            break;
    }
    IPC_LOG_INFO("ipc server thread exit\n");
    self->receiver_.ThreadDone();
    return 0;
}

int Server::SendTo(const char* buf, size_t len, const sockaddr_in& to) {
    if (fd_ < 0)
        return VPN_ERR_SOCKET_CREATE;
    ssize_t sent = sendto(fd_, buf, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (!all_sent(sent, len)) {
        IPC_LOG_ERROR("send data to %u failed, error %u\n",
                      static_cast<unsigned>(ntohs(to.sin_port)), static_cast<unsigned>(errno));
        return VPN_ERR_SOCKET_SEND;
    }
    return VPN_OK;
}

int Server::Send(const char* buf, size_t len) {
    return SendTo(buf, len, peer_addr_);
}

int Server::Send(const std::string& text) {
    return Send(text.data(), text.size());
}

int Server::Send(const char* buf, size_t len, unsigned short port) {
    return SendTo(buf, len, loopback_addr(port));
}

int Server::Send(const std::string& text, unsigned short port) {
    return Send(text.data(), text.size(), port);
}

int Server::SendToDaemon(int action, const char* message, const char* what, int* fd_out,
                         sockaddr_in* daemon) {
    int fd = -1;
    if (open_daemon_socket(kPortKindUdp, SOCK_DGRAM, &fd, daemon) != VPN_OK) {
        return VPN_ERR_SOCKET_CREATE;
    }
    std::string text = WriteMonitorMessage(action, message, port_);
    ssize_t sent = -1;
    errno = ENOMEM;
    if (!text.empty()) {
        sent = sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(daemon),
                      sizeof *daemon);
    }
    if (!all_sent(sent, text.size())) {
        IPC_LOG_ERROR("%s failed, error %u\n", what, static_cast<unsigned>(errno));
        close(fd);
        return VPN_ERR_SOCKET_SEND;
    }
    *fd_out = fd;
    return VPN_OK;
}

int Server::Register() {
    int fd = -1;
    sockaddr_in daemon{};
    int rc = SendToDaemon(kActionRegister, "register monitor client", "register", &fd, &daemon);
    if (rc == VPN_ERR_SOCKET_CREATE)
        IPC_LOG_ERROR("register failed, socket init failed.\n");
    if (rc != VPN_OK)
        return rc;
    // The answer is not read; only that the daemon itself answered counts.
    char answer[1];
    size_t answer_len = 0;
    rc = receive_reply_from(fd, daemon, platform_monotonic_ms() + kRegisterWaitSecs * 1000, answer,
                            sizeof answer, &answer_len);
    if (rc != 0) {
        IPC_LOG_ERROR("register failed, error %u\n", static_cast<unsigned>(errno));
        close(fd);
        return VPN_ERR_SOCKET_READ;
    }
    close(fd);
    return VPN_OK;
}

int Server::UnRegister() {
    int fd = -1;
    sockaddr_in daemon{};
    int rc =
        SendToDaemon(kActionUnregister, "unregister monitor client", "unregister", &fd, &daemon);
    if (rc != VPN_OK)
        return rc;
    close(fd);
    return VPN_OK;
}

}  // namespace VIZAvozuvov::IPC
