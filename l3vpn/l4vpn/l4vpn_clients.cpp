// Local connections of the layer-4 session: the accept on a listener, the
// relay of local data into frames, and the frames of the gateway's side of a
// connection. The client list belongs to the loop thread alone.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "l4vpn_internal.h"
#include "vpn_errors.h"
#include "vpn_local_queries.h"
#include "vpn_log.h"
#include "vpn_util.h"

namespace {

constexpr int kClientBufferBytes = 65535;
constexpr uint32_t kNoAddress = 0xFFFFFFFFu;
// Beyond this much waiting for one client the tunnel is not read until it
// drains: more than the socket buffers of a fast sender's whole path.
constexpr size_t kClientBacklogMax = 16u << 20;
// Beyond this much waiting for all clients together the tunnel is not read
// either: four clients at their own cap, so a few slow readers pause nothing
// before one of them reaches it, while any number of local connections that
// never read hold no more than this between them.
constexpr size_t kClientsBacklogTotalMax = 64u << 20;
// Local data read in one receive: up to this many frames' worth, each laid
// out behind the room for its header, so no byte is copied before its write.
constexpr size_t kRelaySlots = 32;
constexpr size_t kRelaySlotLen = kL4FrameHeaderLen + kL4ClientChunk;

l4vpn_client* g_clients = nullptr;
uint8_t g_relay[kRelaySlots][kRelaySlotLen];
// Loop thread: what waits for all clients together (read by others for the
// record), and how many clients have more than their own cap waiting.
std::atomic<size_t> g_waiting_total{0};
size_t g_clients_over_cap = 0;

// Every change of what waits for a client comes here, with what waited before.
void account_waiting(const l4vpn_client* c, size_t before) {
    size_t after = c->waiting();
    if (after >= before)
        g_waiting_total.fetch_add(after - before, std::memory_order_relaxed);
    else
        g_waiting_total.fetch_sub(before - after, std::memory_order_relaxed);
    bool was_over = before > kClientBacklogMax;
    bool is_over = after > kClientBacklogMax;
    if (is_over && !was_over)
        ++g_clients_over_cap;
    else if (was_over && !is_over)
        --g_clients_over_cap;
}

l4vpn_client* find_client(uint16_t cli_port) {
    for (l4vpn_client* c = g_clients; c != nullptr; c = c->next)
        if (c->cli_port == cli_port)
            return c;
    return nullptr;
}

void link_client(l4vpn_client* c) {
    c->next = g_clients;
    c->prev_link = &g_clients;
    if (g_clients != nullptr)
        g_clients->prev_link = &c->next;
    g_clients = c;
}

void unlink_client(l4vpn_client* c) {
    *c->prev_link = c->next;
    if (c->next != nullptr)
        c->next->prev_link = c->prev_link;
    c->next = nullptr;
    c->prev_link = nullptr;
}

bool stopping(const struct l4vpn_data* data) {
    return vpn_session_stopping(data->sess);
}

l4vpn_frame_header header_for(const l4vpn_client* c, uint8_t action, uint32_t length) {
    l4vpn_frame_header h;
    h.action = action;
    h.srv_ip = c->srv_ip;
    h.srv_port = c->srv_port;
    h.cli_port = c->cli_port;
    h.length = length;
    return h;
}

// One data frame per chunk of `n` bytes received into the relay slots, each
// its own TLS write, their records sent together: 0, or 3 when they did not
// all go out.
int send_chunks(struct l4vpn_data* data, l4vpn_client* c, size_t n) {
    tls_msg frames[kRelaySlots];
    size_t count = 0;
    for (size_t slot = 0; n > 0; ++slot, ++count) {
        size_t chunk = n < kL4ClientChunk ? n : kL4ClientChunk;
        n -= chunk;
        uint8_t* frame = g_relay[slot];
        l4vpn_put_header(frame, header_for(c, L4VPN_DATA, static_cast<uint32_t>(chunk)));
        frames[count] = {frame, kL4FrameHeaderLen + chunk};
    }
    int sys_errno = 0;
    l4_octets cli = l4_octets_of(c->cli_ip);
    l4_octets srv = l4_octets_of(c->srv_ip);
    if (!l4vpn_write_frames(data->sess, frames, count, &sys_errno)) {
        VPN_LOG_ERROR_(
            "l4vpn client, %d.%d.%d.%d:%u --> %d.%d.%d.%d:%u, send data failed, error %d (%s)",
            L4_ADDR(cli), ntohs(c->cli_port), L4_ADDR(srv), ntohs(c->srv_port), sys_errno,
            strerror(sys_errno));
        return VPN_ERR_SSL_WRITE;
    }
    VPN_LOG_DEBUG_("l4vpn client, %d.%d.%d.%d:%u --> %d.%d.%d.%d:%u, send data in %zu frames",
                   L4_ADDR(cli), ntohs(c->cli_port), L4_ADDR(srv), ntohs(c->srv_port), count);
    return VPN_OK;
}

}  // namespace

l4vpn_client* l4vpn_clients_head() {
    return g_clients;
}

void set_client_sock_opt(int fd) {
    int on = 1;
    int size = kClientBufferBytes;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

void sock_proxy_free_client(l4vpn_client* client) {
    size_t before = client->waiting();
    client->out.clear();
    client->out_at = 0;
    account_waiting(client, before);
    if (client->fd >= 0)
        close(client->fd);
    unlink_client(client);
    delete client;
}

void l4vpn_client_flush(l4vpn_client* c) {
    size_t before = c->waiting();
    while (c->waiting() > 0) {
        ssize_t n =
            send(c->fd, c->out.data() + c->out_at, c->waiting(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c->out_at += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // What went out is given back once it is most of the buffer, its
            // memory with it: the caps count what waits, not what once did.
            if (c->out_at * 2 > c->out.size()) {
                c->out.erase(0, c->out_at);
                c->out.shrink_to_fit();
                c->out_at = 0;
            }
            account_waiting(c, before);
            return;
        }
        int e = errno;
        l4_octets cli = l4_octets_of(c->cli_ip);
        l4_octets srv = l4_octets_of(c->srv_ip);
        VPN_LOG_DEBUG_(
            "l4vpn backend %d.%d.%d.%d:%u --> %d.%d.%d.%d:%u, send to client failed, error %d (%s)",
            L4_ADDR(srv), ntohs(c->srv_port), L4_ADDR(cli), ntohs(c->cli_port), e, strerror(e));
        // The local side is gone: its read shows the end, or a closing one goes now.
        c->out.clear();
        c->out_at = 0;
        break;
    }
    std::string().swap(c->out);
    c->out_at = 0;
    account_waiting(c, before);
    if (c->closing)
        sock_proxy_free_client(c);
}

bool l4vpn_clients_backlogged() {
    return g_clients_over_cap > 0 ||
           g_waiting_total.load(std::memory_order_relaxed) > kClientsBacklogTotalMax;
}

size_t l4vpn_clients_waiting_bytes() {
    return g_waiting_total.load(std::memory_order_relaxed);
}

void l4vpn_clients_close_all() {
    while (g_clients != nullptr) {
        l4vpn_client* c = g_clients;
        l4_octets cli = l4_octets_of(c->cli_ip);
        l4_octets srv = l4_octets_of(c->srv_ip);
        VPN_LOG_DEBUG_("l4vpn close client, %d.%d.%d.%d:%u-->%d.%d.%d.%d:%u", L4_ADDR(cli),
                       ntohs(c->cli_port), L4_ADDR(srv), ntohs(c->srv_port));
        sock_proxy_free_client(c);
    }
}

void close_backend_conn(struct l4vpn_data* data, l4vpn_client* client) {
    uint8_t frame[kL4FrameHeaderLen];
    l4vpn_put_header(frame, header_for(client, L4VPN_CONN_CLOSE, 0));
    int sys_errno = 0;
    if (l4vpn_write_frame(data->sess, frame, sizeof frame, &sys_errno) < sizeof frame)
        VPN_LOG_WARNING_(
            "l4vpn proxy client, send connection close to backend failed, error %d (%s)", sys_errno,
            strerror(sys_errno));
}

int handle_l4vpn_accept(struct l4vpn_data* data, l4vpn_bind_entry* entry) {
    l4vpn_listener_target target = l4vpn_listener_target_of(entry);
    // Closed by another thread since the wait began: its socket goes with
    // the loop's reference.
    if (!target.listed)
        return VPN_OK;
    char host_port[96];
    snprintf(host_port, sizeof host_port, "%s:%d", target.srv_host, ntohs(target.srv_port));
    int host_level = get_l4vpn_host_level(host_port);

    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    int fd = accept4(entry->listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd < 0) {
        // A client that gave up between the wait and the accept is no failure
        // of the listener.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
            return VPN_OK;
        VPN_LOG_WARNING_("handle l4vpn accept: accept failed, error %u",
                         static_cast<unsigned>(errno));
        l4vpn_listener_take_out(entry);
        VPN_LOG_INFO_("l4vpn accept failed, listen on %s:%u stopped", target.srv_host,
                      ntohs(target.srv_port));
        return VPN_ERR_GENERIC;
    }
    if (stopping(data)) {
        close(fd);
        return VPN_ERR_INTERRUPTED;
    }
    // A failed update leaves all ones: no connection may be opened to that.
    if (target.srv_ip == 0 || target.srv_ip == kNoAddress) {
        VPN_LOG_INFO_("handle l4vpn accept: host is not set");
        close(fd);
        return VPN_OK;
    }
    if (host_level == 1) {
        int own = 0;
        is_app_tcp_port(ntohs(peer.sin_port), &own);
        if (own == 0) {
            VPN_LOG_WARNING_("handle l4vpn accept: remote peer is not sandbox app!");
            close(fd);
            return VPN_OK;
        }
        VPN_LOG_INFO_("handle l4vpn accept: remote peer is sandbox app!");
        if (stopping(data)) {
            close(fd);
            return VPN_ERR_INTERRUPTED;
        }
    }
    l4_octets cli = l4_octets_of(peer.sin_addr.s_addr);
    l4_octets srv = l4_octets_of(target.srv_ip);
    VPN_LOG_INFO_("l4vpn accept, %d.%d.%d.%d:%u-->%d.%d.%d.%d:%u, send connect open", L4_ADDR(cli),
                  ntohs(peer.sin_port), L4_ADDR(srv), ntohs(target.srv_port));

    l4vpn_frame_header h;
    h.action = L4VPN_CONN_OPEN;
    h.srv_ip = target.srv_ip;
    h.srv_port = target.srv_port;
    h.cli_port = peer.sin_port;
    uint8_t frame[kL4FrameHeaderLen];
    l4vpn_put_header(frame, h);
    int sys_errno = 0;
    if (l4vpn_write_frame(data->sess, frame, sizeof frame, &sys_errno) < sizeof frame) {
        VPN_LOG_ERROR_("l4vpn send connection open to backend failed, error %d (%s)", sys_errno,
                       strerror(sys_errno));
        close(fd);
        return VPN_ERR_SSL_WRITE;
    }
    auto* c = new (std::nothrow) l4vpn_client;
    if (c == nullptr) {
        // The gateway hears of the end at once; nothing is left half made.
        close(fd);
        l4vpn_client gone{};
        gone.srv_ip = target.srv_ip;
        gone.srv_port = target.srv_port;
        gone.cli_port = peer.sin_port;
        close_backend_conn(data, &gone);
        return VPN_ERR_NOMEM;
    }
    c->fd = fd;
    c->cli_ip = peer.sin_addr.s_addr;
    c->cli_port = peer.sin_port;
    c->srv_ip = target.srv_ip;
    c->srv_port = target.srv_port;
    c->poll_index = -1;
    link_client(c);
    l4vpn_notify();
    set_client_sock_opt(fd);
    return VPN_OK;
}

int handle_l4vpn_client(struct l4vpn_data* data, l4vpn_client* client) {
    iovec slots[kRelaySlots];
    for (size_t i = 0; i < kRelaySlots; ++i)
        slots[i] = {g_relay[i] + kL4FrameHeaderLen, kL4ClientChunk};
    msghdr msg{};
    msg.msg_iov = slots;
    msg.msg_iovlen = kRelaySlots;
    ssize_t n = recvmsg(client->fd, &msg, 0);
    int recv_errno = errno;
    if (stopping(data))
        return VPN_ERR_INTERRUPTED;
    if (n > 0)
        return send_chunks(data, client, static_cast<size_t>(n));

    l4_octets cli = l4_octets_of(client->cli_ip);
    l4_octets srv = l4_octets_of(client->srv_ip);
    if (n == 0)
        VPN_LOG_INFO_("l4vpn client closed,  %d.%d.%d.%d:%u --> %d.%d.%d.%d:%u, fd: %d",
                      L4_ADDR(cli), ntohs(client->cli_port), L4_ADDR(srv), ntohs(client->srv_port),
                      client->fd);
    else
        VPN_LOG_WARNING_(
            "l4vpn client recv failed, %d.%d.%d.%d:%u --> %d.%d.%d.%d:%u, fd: %d, error %u(%s)",
            L4_ADDR(cli), ntohs(client->cli_port), L4_ADDR(srv), ntohs(client->srv_port),
            client->fd, static_cast<unsigned>(recv_errno), strerror(recv_errno));
    close_backend_conn(data, client);
    sock_proxy_free_client(client);
    return VPN_ERR_SOCKET_READ;
}

int on_backend_data(const l4vpn_frame_header& h, const uint8_t* data) {
    l4vpn_client* c = find_client(h.cli_port);
    l4_octets srv = l4_octets_of(h.srv_ip);
    if (c == nullptr) {
        VPN_LOG_DEBUG_("l4vpn backend 127.0.0.1:%u --> %d.%d.%d.%d:%u client not found",
                       ntohs(h.cli_port), L4_ADDR(srv), ntohs(h.srv_port));
        return VPN_ERR_NOT_FOUND;
    }
    if (h.length == 0 || c->closing)
        return VPN_OK;
    // What the socket does not take now waits in order behind what waits already.
    size_t before = c->waiting();
    size_t sent = 0;
    if (before == 0) {
        ssize_t n;
        do {
            n = send(c->fd, data, h.length, MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            int e = errno;
            l4_octets cli = l4_octets_of(c->cli_ip);
            VPN_LOG_DEBUG_(
                "l4vpn backend %d.%d.%d.%d:%u --> %d.%d.%d.%d:%u, send to client failed, error %d "
                "(%s)",
                L4_ADDR(srv), ntohs(h.srv_port), L4_ADDR(cli), ntohs(c->cli_port), e, strerror(e));
            return VPN_OK;
        }
        sent = n > 0 ? static_cast<size_t>(n) : 0;
        if (sent == h.length)
            return VPN_OK;
        c->out.clear();
        c->out_at = 0;
    }
    c->out.append(reinterpret_cast<const char*>(data) + sent, h.length - sent);
    account_waiting(c, before);
    return VPN_OK;
}

void on_backend_conn_ready(const l4vpn_frame_header& h) {
    l4vpn_client* c = find_client(h.cli_port);
    if (c != nullptr)
        c->ready = 1;
    l4_octets srv = l4_octets_of(h.srv_ip);
    VPN_LOG_DEBUG_("l4vpn backend 127.0.0.1:%u --> %d.%d.%d.%d:%u is ready%s", ntohs(h.cli_port),
                   L4_ADDR(srv), ntohs(h.srv_port), c == nullptr ? ", client not found" : "");
}

void on_backend_conn_closed(const l4vpn_frame_header& h) {
    l4vpn_client* c = find_client(h.cli_port);
    l4_octets srv = l4_octets_of(h.srv_ip);
    VPN_LOG_DEBUG_("l4vpn backend close 127.0.0.1:%u --> %d.%d.%d.%d:%u%s", ntohs(h.cli_port),
                   L4_ADDR(srv), ntohs(h.srv_port), c == nullptr ? ", client not found" : "");
    if (c == nullptr)
        return;
    // What it was sent before the close still reaches it.
    if (c->waiting() > 0) {
        c->closing = true;
        c->ready = 0;
        return;
    }
    sock_proxy_free_client(c);
}
