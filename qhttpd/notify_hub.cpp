#include "notify_hub.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "bridge_log.h"
#include "daemon_messaging.h"
#include "file_replace.h"
#include "utf8_text.h"

namespace qhttpd {

void NotifyHub::add(std::shared_ptr<NotifyListener> listener) {
    std::unique_lock<std::shared_mutex> hold(lock_);
    listeners_.push_back(std::move(listener));
    logln("websocket notify handler: add listener, number:", listeners_.size());
}

void NotifyHub::remove(const NotifyListener* listener) {
    std::shared_ptr<NotifyListener> removed;
    {
        std::unique_lock<std::shared_mutex> hold(lock_);
        auto found = std::find_if(listeners_.begin(), listeners_.end(),
                                  [&](const auto& l) { return l.get() == listener; });
        if (found == listeners_.end())
            return;
        removed = std::move(*found);
        listeners_.erase(found);
        logln("websocket notify handler: delete listener, number:", listeners_.size());
        removed->close_queue();
    }
}

void NotifyHub::broadcast(const shared_message& message) {
    // Copied under the lock and handed out after it: a listener's own
    // removal never waits for the delivery to the others.
    std::vector<std::shared_ptr<NotifyListener>> listeners;
    {
        std::shared_lock<std::shared_mutex> hold(lock_);
        listeners = listeners_;
    }
    logln("send message to javascript, number:", listeners.size());
    for (const auto& listener : listeners)
        listener->deliver(message);
}

size_t NotifyHub::size() const {
    std::shared_lock<std::shared_mutex> hold(lock_);
    return listeners_.size();
}

bool DeliveryQueue::push(shared_message message) {
    size_t waiting = messages_.size() - (writing_ ? 1 : 0);
    if (closed_ || waiting >= kListenerQueueLimit)
        return false;
    messages_.push_back(std::move(message));
    return true;
}

shared_message DeliveryQueue::start_write() {
    if (writing_ || messages_.empty())
        return nullptr;
    writing_ = true;
    return messages_.front();
}

void DeliveryQueue::finish_write() {
    if (!writing_)
        return;
    writing_ = false;
    messages_.pop_front();
}

void vpnEventMonitor(const std::function<void(const shared_message&)>& relay) {
    logln("vpn event monitor start");
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        logln("listen error: ", "listen udp 127.0.0.1:0: " + errno_text(errno));
        return;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof local;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        logln("listen error: ", "listen udp 127.0.0.1:0: " + errno_text(errno));
        close(fd);
        return;
    }
    const uint16_t port = ntohs(local.sin_port);
    logln("vpn event monitor listen address: ", "127.0.0.1", port);
    monitorPort().store(port);
    start_register_task(port);
    std::vector<char> buffer(maxMsgSize);
    for (;;) {
        // Any local sender's datagram is taken, whole.
        ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            logln("!!!recv msg from tervoxdaemon error:", errno_text(errno));
            close(fd);
            return;
        }
        // Events go out as text frames: one that is not UTF-8 would make every
        // listening browser fail its connection, so it is dropped here.
        std::string_view event(buffer.data(), static_cast<size_t>(got));
        if (!is_valid_utf8(event)) {
            logln("drop vpn event: not valid UTF-8, length:", event.size());
            continue;
        }
        relay(std::make_shared<const std::string>(event));
    }
}

}  // namespace qhttpd
