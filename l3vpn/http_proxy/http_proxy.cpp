// The local HTTP proxy: a native listening socket on loopback, a front thread
// that owns the native sockets and opens the stack sockets, and a backend
// thread that relays what destinations send back to their clients. The table
// `http_prx_fd_hash`, indexed by stack socket, names the client each
// registered destination relays to.
//
// The stack aborts when a socket is closed while another thread waits on it,
// and reuses the number at once, so who closes what is fixed:
//   - A registered stack socket (its slot holds the client socket) is waited
//     on by the backend and closed only by the backend: the front thread that
//     is done with it marks its slot retired, and the backend closes it
//     between two waits.
//   - When a destination ends the backend marks its slot ended (it is never
//     waited on again) and shuts the client down; the front thread then frees
//     the client and closes that socket, as it closes the ones never
//     registered.
//   - The front thread alone closes client sockets, and before it does, it
//     waits until the backend is not sending on the one it closes.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "dovev_vpn.h"
#include "http_proxy_internal.h"
#include "osal.h"
#include "proxy_io.h"
#include "vpn_c_boundary.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_http_proxy.h"
#include "vpn_local_queries.h"
#include "vpn_log.h"
#include "vpn_lwip.h"
#include "vpn_util.h"

uint32_t http_proxy_manually_stop = 0;

namespace {

constexpr uint16_t kProxyPort = 8080;
constexpr int kBacklog = 128;
constexpr size_t kClientReadMax = 8191;
constexpr size_t kDestinationReadMax = 65536;
constexpr int kStackBufferSize = 65536;
constexpr uint32_t kUnresolved = 0xFFFFFFFFu;
constexpr unsigned kWaitForever = 4294967295u;

// Under lock(): the listening socket (the stopper shuts it down while the
// front thread may close it), writes of the table, the backend's sending
// client socket.
int32_t http_proxy_fd = -1;
int32_t http_prx_fd_hash[kStackSocketSlots];
int32_t backend_sending_nfd = -1;

thrd_t http_prx_front_thrd = 0;
thrd_t http_prx_backend_thrd = 0;
// Made by a start and destroyed by the stop after both threads ended, so no
// thread wakes a notifier another one closed.
sock_notifier http_prx_backend_notifier = {{}, -1, -1, 0};
// Front thread only.
http_proxy_client* http_prx_client_list_head = nullptr;
// From a successful start to the stop, on the thread that starts and stops
// (a stop request ends the front thread, and the stop that follows must
// still find the proxy it has to finish).
bool http_proxy_started = false;

struct send_done_cnd {
    cnd_t c;
    send_done_cnd() { cnd_init(&c); }
};

mtx_t* lock() {
    static static_mtx m(MTX_RECURSIVE);
    return m.get();
}
cnd_t* backend_send_done() {
    static send_done_cnd c;
    return &c.c;
}

bool stopping() { return stop_flag_get(&http_proxy_manually_stop) != 0; }
proxy_stop_flags proxy_stop() { return {&http_proxy_manually_stop, nullptr}; }
proxy_stop_flags proxy_or_session_stop() {
    return {&http_proxy_manually_stop, &g_l3vpn_data.sess.manually_stop};
}

// Slot values besides a client socket.
constexpr int32_t kSlotFree = -1;
constexpr int32_t kSlotEnded = -2;    // destination ended; the front thread closes it
constexpr int32_t kSlotRetired = -3;  // the front thread is done; the backend closes it

// The backend reads slots without the lock to build its wait set.
int32_t slot_peek(int vfd) { return __atomic_load_n(&http_prx_fd_hash[vfd], __ATOMIC_RELAXED); }
void slot_set(int vfd, int32_t nfd) { __atomic_store_n(&http_prx_fd_hash[vfd], nfd, __ATOMIC_RELAXED); }

// Set once the first start has cleared the table.
bool table_in_use = false;

void clear_table() {
    mtx_guard hold(lock());
    for (int i = 0; i < kStackSocketSlots; ++i) slot_set(i, kSlotFree);
    table_in_use = true;
}

// Stack sockets whose slot is taken once no thread runs any more (the stop,
// a start after a failed run).
void close_leftover_stack_sockets() {
    mtx_guard hold(lock());
    if (!table_in_use) return;
    for (int i = 0; i < kStackSocketSlots; ++i)
        if (slot_peek(i) != kSlotFree) {
            if (slot_peek(i) != kSlotEnded) dovev_vpn_close(i);
            slot_set(i, kSlotFree);
        }
}

thrd_t handle_get(const thrd_t* t) { return __atomic_load_n(t, __ATOMIC_ACQUIRE); }
// A long-lived thread ends by detaching itself and clearing its handle.
void thread_leave(thrd_t* t) {
    thrd_detach(thrd_current());
    __atomic_store_n(t, thrd_t{0}, __ATOMIC_RELEASE);
}

const char* host_of(const http_proxy_client* c) { return c->dst_host == nullptr ? "" : c->dst_host; }

void send_204(const http_proxy_client* c) {
    send_http_proxy_reply(c->nfd, kHttpProxy204Reply, sizeof kHttpProxy204Reply - 1);
}

void set_destination(http_proxy_client* c, const char* host, uint16_t port) {
    free(c->dst_host);
    c->dst_host = string_copy(host);
    c->dst_port = port;
}

void wake_backend() {
    if (http_prx_backend_notifier.recv_sock >= 0) sock_notifier_notify(&http_prx_backend_notifier);
}

void register_destination(http_proxy_client* c) {
    {
        mtx_guard hold(lock());
        slot_set(c->vfd, c->nfd);
    }
    wake_backend();
}

// The client is done with its destination: a registered one goes to the
// backend to close, one that ended or never entered the table is closed here.
void drop_destination(http_proxy_client* c) {
    if (c->vfd < 0) return;
    bool backend_closes = false;
    {
        mtx_guard hold(lock());
        int32_t slot = slot_peek(c->vfd);
        if (slot == c->nfd) {
            slot_set(c->vfd, kSlotRetired);
            backend_closes = true;
        } else if (slot == kSlotEnded) {
            slot_set(c->vfd, kSlotFree);
        }
    }
    if (backend_closes)
        wake_backend();
    else
        dovev_vpn_close(c->vfd);
    c->vfd = -1;
}

void free_client(http_proxy_client* c) {
    drop_destination(c);
    if (c->nfd != 0 && c->nfd != -1) {
        // A relay blocked on this client ends with the shutdown; the socket is
        // closed only once the backend no longer sends on it.
        shutdown(c->nfd, SHUT_RDWR);
        mtx_lock(lock());
        while (backend_sending_nfd == c->nfd) cnd_wait(backend_send_done(), lock());
        mtx_unlock(lock());
        close(c->nfd);
    }
    *c->prev_link = c->next;
    if (c->next != nullptr) c->next->prev_link = c->prev_link;
    free(c->dst_host);
    free(c);
}

bool is_unresolved(uint32_t ip) { return ip == kUnresolved; }

void set_stack_options(int vfd) {
    int on = 1;
    int size = kStackBufferSize;
    dovev_vpn_setsockopt(vfd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    dovev_vpn_setsockopt(vfd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (dovev_vpn_setsockopt(vfd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) {
        // The stack sizes its send buffer itself.
        static bool logged = false;
        if (!__atomic_exchange_n(&logged, true, __ATOMIC_RELAXED))
            VPN_LOG_DEBUG_("http proxy: the stack has no send buffer option, error %d", errno);
    }
}

int connect_backend(http_proxy_client* c, const char* url) {
    int vfd = new_stack_socket(SOCK_STREAM);
    if (vfd < 0) {
        VPN_LOG_ERROR_("!!! can't create virtual socket, error %d, nfd %d, vfd %d, url [%s]", errno,
                       c->nfd, vfd, url);
        send_204(c);
        return 1;
    }
    c->vfd = vfd;
    if (vpn_session_stopping(&g_l3vpn_data.sess)) return VPN_ERR_INTERRUPTED;
    set_stack_options(vfd);
    if (c->dst_ip == 0) c->dst_ip = dns_resolve_v4(c->dst_host);
    if (vpn_session_stopping(&g_l3vpn_data.sess)) return VPN_ERR_INTERRUPTED;

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = c->dst_ip;
    to.sin_port = htons(c->dst_port);
    if (is_unresolved(c->dst_ip)) {
        errno = EHOSTUNREACH;
    } else if (stack_connect(vfd, to, proxy_or_session_stop()) == 0) {
        return VPN_OK;
    }
    if (proxy_or_session_stop().raised()) return VPN_ERR_INTERRUPTED;
    const uint8_t* ip = reinterpret_cast<const uint8_t*>(&c->dst_ip);
    int err = errno;
    VPN_LOG_ERROR_("!!! can't connect to %s(%d.%d.%d.%d), url [%s], vfd %d, nfd %d, error: %d (%s)",
                   host_of(c), ip[0], ip[1], ip[2], ip[3], url, vfd, c->nfd, err, strerror(err));
    send_204(c);
    return 1;
}

// Bytes of a request the destination must get, after its connection is up.
// `mark` registers the destination once they went.
int forward(http_proxy_client* c, const char* data, int len, bool mark) {
    ssize_t sent = c->vfd < 0 ? -1 : stack_send_all(c->vfd, data, static_cast<size_t>(len), proxy_stop());
    if (sent == len) {
        if (mark) register_destination(c);
        return VPN_OK;
    }
    int err = errno;
    VPN_LOG_ERROR_("proxy client send (host: [%s]) data (%d) to stack failed, vfd: %d, nfd: %d, "
                   "ret %d, error %u (%s)",
                   host_of(c), len, c->vfd, c->nfd, static_cast<int>(sent),
                   static_cast<unsigned>(err), strerror(err));
    free_client(c);
    return 1;
}

// A stop seen between steps frees the client; the result is then 0.
bool stopped_here(http_proxy_client* c) {
    if (!stopping()) return false;
    free_client(c);
    return true;
}

// The special requests and the web ACL's refusals are answered here, and the
// client stays for its next request unless a failure or a stop freed it: the
// result to return then, or nothing when the request goes on.
std::optional<int> answer_here(http_proxy_client* c, int type, const char* host, const char* url,
                         uint16_t port) {
    switch (handle_special_req(c, type, host, url)) {
        case 2:
            set_destination(c, host, port);
            c->first_req = 0;
            return VPN_OK;
        case 0:
            free_client(c);
            return 1;
        default:
            break;
    }
    if (stopped_here(c)) return 0;
    if (!web_acl_check(c, type, url, host)) {
        VPN_LOG_INFO_("access to [%s] is denied.", url);
        std::string reply = http_proxy_403_reply();
        send_http_proxy_reply(c->nfd, reply.data(), reply.size());
        set_destination(c, host, port);
        c->first_req = 0;
        return VPN_OK;
    }
    if (stopped_here(c)) return 0;
    return std::nullopt;
}

int handle_proxy_client_first_req(http_proxy_client* c, char* data, int len) {
    char host[HTTP_PROXY_HOST_SIZE] = {};
    char url[HTTP_PROXY_URL_SIZE] = {};
    uint16_t port = 0;
    int type = REQ_TYPE_INVALID;
    int rc = parse_and_rewrite_http_header(c, &data, &len, host, sizeof host, &port, url, &type);
    if (rc != VPN_OK) {
        VPN_LOG_ERROR_("http proxy req: failed to parse http header, error %d", rc);
        free_client(c);
        return rc;
    }
    if (stopped_here(c)) return 0;
    c->req_type = static_cast<uint32_t>(type);
    if (std::optional<int> done = answer_here(c, type, host, url, port)) return *done;
    c->dst_port = port;
    c->dst_ip = dns_resolve_v4(host);
    if (is_unresolved(c->dst_ip)) {
        VPN_LOG_ERROR_("!!!!!! http proxy req, can't get ip of [%s], nfd %d", host, c->nfd);
        send_204(c);
        free_client(c);
        return 0;
    }
    if (stopped_here(c)) return 0;
    free(c->dst_host);
    c->dst_host = string_copy(host);
    rc = connect_backend(c, url);
    if (rc != VPN_OK) {
        free_client(c);
        return rc;
    }
    if (stopped_here(c)) return 0;
    if (type == REQ_TYPE_CONNECT) {
        constexpr size_t kConnectReplyLen = sizeof kHttpProxyConnectReply - 1;
        ssize_t sent = native_send_all(c->nfd, kHttpProxyConnectReply, kConnectReplyLen, proxy_stop());
        if (sent != static_cast<ssize_t>(kConnectReplyLen)) {
            int err = errno;
            VPN_LOG_ERROR_("http proxy req, failed to send 'Connection established' to client, ret "
                           "%d, error %d (%s)",
                           static_cast<int>(sent), err, strerror(err));
            free_client(c);
            return 1;
        }
        // The CONNECT request itself is for us; what the client sent behind
        // its blank line already belongs to the tunnel.
        std::string_view chunk(data, static_cast<size_t>(len));
        size_t head_end = chunk.find("\r\n\r\n");
        size_t behind = head_end == std::string_view::npos ? chunk.size() : head_end + 4;
        data += behind;
        len -= static_cast<int>(behind);
    }
    if (len > 0) {
        ssize_t sent = stack_send_all(c->vfd, data, static_cast<size_t>(len), proxy_stop());
        if (sent != len) {
            int err = errno;
            VPN_LOG_ERROR_("http proxy req, can't send, ret %d, host [%s %s], error %d (%s)",
                           static_cast<int>(sent), host, url, err, strerror(err));
            send_204(c);
            free_client(c);
            return 1;
        }
    }
    register_destination(c);
    c->first_req = 0;
    return VPN_OK;
}

int handle_host_change(http_proxy_client* c, char* data, int len) {
    if (c->req_type == REQ_TYPE_CONNECT && c->first_req == 0) return forward(c, data, len, false);
    char host[HTTP_PROXY_HOST_SIZE] = {};
    char url[HTTP_PROXY_URL_SIZE] = {};
    uint16_t port = 0;
    int type = REQ_TYPE_INVALID;
    char* request = data;
    int request_len = len;
    int rc = parse_and_rewrite_http_header(c, &request, &request_len, host, sizeof host, &port,
                                           url, &type);
    if (rc != VPN_OK) {
        VPN_LOG_ERROR_("handle host changed: failed to parse http header, error %d", rc);
        return forward(c, data, len, false);
    }
    if (stopped_here(c)) return 0;
    if (type != REQ_TYPE_HTTP) return forward(c, data, len, false);
    c->req_type = REQ_TYPE_HTTP;
    if (std::optional<int> done = answer_here(c, type, host, url, port)) return *done;

    bool same_host = c->dst_host != nullptr && strcasecmp(host, c->dst_host) == 0;
    if (same_host && port == c->dst_port && c->vfd >= 0) {
        bool still_ours;
        {
            mtx_guard hold(lock());
            still_ours = slot_peek(c->vfd) == c->nfd;
        }
        if (still_ours) return forward(c, request, request_len, false);
        VPN_LOG_INFO_("****** handle host change, url [%s%s], nfd: %d, vfd %d closed by other thread",
                      host, url, c->nfd, c->vfd);
        drop_destination(c);
    } else {
        if (!same_host) {
            free(c->dst_host);
            c->dst_host = string_copy(host);
            c->dst_ip = dns_resolve_v4(host);
            if (is_unresolved(c->dst_ip)) {
                VPN_LOG_ERROR_("!!!!!! handle host changed: can't get ip of %s, nfd %d, url [%s]",
                               host, c->nfd, url);
                send_204(c);
                free_client(c);
                return 1;
            }
        }
        c->dst_port = port;
        drop_destination(c);
    }
    rc = connect_backend(c, url);
    if (rc != VPN_OK) {
        free_client(c);
        return rc;
    }
    return forward(c, request, request_len, true);
}

int handle_http_proxy_client(http_proxy_client* c) {
    char buf[kClientReadMax + 1];
    ssize_t n = recv(c->nfd, buf, kClientReadMax, 0);
    if (stopped_here(c)) return VPN_ERR_INTERRUPTED;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return VPN_OK;
    if (n <= 0) {
        int err = errno;
        if (n == 0 && c->dst_host != nullptr)
            VPN_LOG_INFO_("proxy client [%s] close connection, vfd: %d, nfd: %d", c->dst_host,
                          c->vfd, c->nfd);
        else if (n < 0)
            VPN_LOG_ERROR_("proxy client [%s] recv failed, vfd: %d, nfd: %d, error %u(%s)",
                           host_of(c), c->vfd, c->nfd, static_cast<unsigned>(err), strerror(err));
        free_client(c);
        return VPN_ERR_SOCKET_READ;
    }
    buf[n] = '\0';
    if (c->first_req == 1) return handle_proxy_client_first_req(c, buf, static_cast<int>(n));
    return handle_host_change(c, buf, static_cast<int>(n));
}

int handle_http_proxy_accept(int listen_fd) {
    if (stopping()) return VPN_ERR_INTERRUPTED;
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    int nfd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (nfd < 0) {
        // A client that reset before we took it costs nothing.
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) return VPN_OK;
        VPN_LOG_ERROR_("handle http proxy accept: accept failed, error %u",
                       static_cast<unsigned>(errno));
        return 1;
    }
    if (g_l3vpn_data.sess.flags & VPN_FLAG_LOCAL_PEERS_ONLY) {
        int own = 0;
        is_app_tcp_port(ntohs(peer.sin_port), &own);
        if (own != 1) {
            VPN_LOG_ERROR_("handle http proxy accept: remote peer is not current app!");
            close(nfd);
            return VPN_OK;
        }
    }
    auto* c = static_cast<http_proxy_client*>(calloc(1, sizeof(http_proxy_client)));
    if (c == nullptr) {
        close(nfd);
        return VPN_OK;
    }
    c->first_req = 1;
    c->nfd = nfd;
    c->vfd = -1;
    c->next = http_prx_client_list_head;
    c->prev_link = &http_prx_client_list_head;
    if (c->next != nullptr) c->next->prev_link = &c->next;
    http_prx_client_list_head = c;
    return VPN_OK;
}

int http_proxy_create_sock(int* out) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        VPN_LOG_ERROR_("socket failed, error %u", static_cast<unsigned>(errno));
        return VPN_ERR_SOCKET_CREATE;
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr = proxy_listen_addr(htons(kProxyPort));
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        VPN_LOG_INFO_("bind failed, error %u, try again", static_cast<unsigned>(errno));
        addr.sin_port = 0;
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            VPN_LOG_ERROR_("bind failed, error %u", static_cast<unsigned>(errno));
            close(fd);
            return VPN_ERR_SOCKET_BIND;
        }
    }
    if (listen(fd, kBacklog) != 0) {
        VPN_LOG_ERROR_("http proxy listen failed, error %u", static_cast<unsigned>(errno));
        close(fd);
        return VPN_ERR_SOCKET_LISTEN;
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    {
        mtx_guard hold(lock());
        http_proxy_fd = fd;
    }
    *out = fd;
    const uint8_t* ip = reinterpret_cast<const uint8_t*>(&addr.sin_addr.s_addr);
    VPN_LOG_INFO_("http proxy %d bind on %d.%d.%d.%d:%d", fd, ip[0], ip[1], ip[2], ip[3],
                  ntohs(addr.sin_port));
    return VPN_OK;
}

struct front_start {
    sema_t ready = 0;
    int result = 0;
};

// One pass of the front loop: the listening socket and every client, waited
// on with poll (client descriptors may be above the select limit).
bool front_pass(int listen_fd) {
    std::vector<pollfd> fds;
    std::vector<http_proxy_client*> clients;
    fds.push_back({listen_fd, POLLIN, 0});
    for (http_proxy_client* c = http_prx_client_list_head; c != nullptr; c = c->next) {
        fds.push_back({c->nfd, POLLIN, 0});
        clients.push_back(c);
    }
    int ready = poll(fds.data(), fds.size(), -1);
    if (stopping()) return false;
    if (ready < 0) {
        if (errno == EINTR) return true;
        int err = errno;
        VPN_LOG_ERROR_("http proxy front thread select failed, ret %d, error %u(%s)", ready,
                       static_cast<unsigned>(err), strerror(err));
        return false;
    }
    if (ready == 0) return true;
    if (fds[0].revents != 0) {
        int rc = handle_http_proxy_accept(listen_fd);
        if (rc != VPN_OK) {
            if (rc != VPN_ERR_INTERRUPTED)
                VPN_LOG_ERROR_("handle http proxy front thread accept failed, error %d", rc);
            stop_flag_set(&http_proxy_manually_stop, 1);
            return false;
        }
    }
    // Handling a client frees at most that client: the others stay valid.
    for (size_t i = 0; i < clients.size(); ++i) {
        if (stopping()) return false;
        if (fds[i + 1].revents != 0) handle_http_proxy_client(clients[i]);
    }
    return true;
}

int http_proxy_front_thread(void* arg) {
    auto* start = static_cast<front_start*>(arg);
    set_signal_handler();
    thrd_set_name("http_proxy_front");
    http_prx_client_list_head = nullptr;
    int listen_fd = -1;
    int rc = http_proxy_create_sock(&listen_fd);
    start->result = rc;
    sema_post(&start->ready);  // `start` is gone after this
    if (rc != VPN_OK) {
        VPN_LOG_ERROR_("failed to create socket, ret: %d", rc);
    } else {
        try {
            while (!stopping() && front_pass(listen_fd)) {
            }
        } catch (const std::exception& e) {
            VPN_LOG_ERROR_("http proxy front thread: %s", e.what());
        }
    }
    while (http_prx_client_list_head != nullptr) free_client(http_prx_client_list_head);
    {
        mtx_guard hold(lock());
        if (http_proxy_fd >= 0) close(http_proxy_fd);
        http_proxy_fd = -1;
    }
    web_acl_freeall();
    VPN_LOG_INFO_("http proxy front thread exit");
    thread_leave(&http_prx_front_thrd);
    return 0;
}

int handle_proxy_backend_socket(int vfd, char* buf) {
    mtx_lock(lock());
    int32_t nfd = slot_peek(vfd);
    if (nfd < 0) {
        mtx_unlock(lock());
        VPN_LOG_DEBUG_("handle http backend socket: nfd of vfd %d was closed or vfd isn't a http "
                       "socket",
                       vfd);
        return 1;
    }
    ssize_t n = dovev_vpn_recv(vfd, buf, kDestinationReadMax, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        mtx_unlock(lock());
        return VPN_OK;
    }
    if (n <= 0) {
        int err = errno;
        if (n == 0)
            VPN_LOG_INFO_("http backend socket close, vfd %d, nfd: %d", vfd, nfd);
        else
            VPN_LOG_ERROR_("http backend socket recv failed, vfd %d, nfd: %d, ret %d, error %u(%s)",
                           vfd, nfd, static_cast<int>(n), static_cast<unsigned>(err), strerror(err));
        // The front thread reads the end and frees the client, closing both.
        slot_set(vfd, kSlotEnded);
        shutdown(nfd, SHUT_RDWR);
        mtx_unlock(lock());
        return VPN_ERR_SOCKET_READ;
    }
    backend_sending_nfd = nfd;
    mtx_unlock(lock());

    ssize_t sent = native_send_all(nfd, buf, static_cast<size_t>(n), proxy_stop());
    int err = errno;

    mtx_guard hold(lock());
    backend_sending_nfd = -1;
    cnd_broadcast(backend_send_done());
    if (sent == n) return VPN_OK;
    VPN_LOG_ERROR_("http backend socket sent data to client failed, vfd %d, nfd %d, len %d, ret %d, "
                   "error %u(%s)",
                   vfd, nfd, static_cast<int>(n), static_cast<int>(sent), static_cast<unsigned>(err),
                   strerror(err));
    if (slot_peek(vfd) == nfd) {
        slot_set(vfd, kSlotEnded);
        shutdown(nfd, SHUT_RDWR);
    }
    return VPN_ERR_SOCKET_SEND;
}

// Between two waits nobody waits on a retired socket: close them.
void close_retired() {
    mtx_guard hold(lock());
    for (int i = 0; i < kStackSocketSlots; ++i)
        if (slot_peek(i) == kSlotRetired) {
            dovev_vpn_close(i);
            slot_set(i, kSlotFree);
        }
}

bool backend_pass(std::vector<char>& buf) {
    close_retired();
    dovev_fd_set set;
    FD_ZERO(&set);
    int wake = http_prx_backend_notifier.recv_sock;
    FD_SET(wake, &set);
    int highest = wake;
    for (int i = 0; i < kStackSocketSlots; ++i)
        if (slot_peek(i) >= 0) {
            FD_SET(i, &set);
            if (i > highest) highest = i;
        }
    int ready = dovev_vpn_select(highest + 1, &set, nullptr, nullptr, nullptr);
    if (stopping()) {
        VPN_LOG_INFO_("http proxy backend thread, interrupted.");
        return false;
    }
    if (ready < 0) {
        // A destination the front thread has just closed.
        if (errno == EBADF || errno == EINTR) return true;
        int err = errno;
        VPN_LOG_ERROR_("http proxy backend socket select failed, ret %d, error %u(%s)", ready,
                       static_cast<unsigned>(err), strerror(err));
        return false;
    }
    if (ready == 0) return true;
    for (int i = 0; i <= highest; ++i) {
        if (i == wake || !FD_ISSET(i, &set) || slot_peek(i) < 0) continue;
        handle_proxy_backend_socket(i, buf.data());
        if (stopping()) return false;
    }
    if (FD_ISSET(wake, &set) && sock_notifier_recv(&http_prx_backend_notifier) != 0) return false;
    return true;
}

int http_proxy_backend_thread(void*) {
    set_signal_handler();
    thrd_set_name("http_proxy_back");
    try {
        std::vector<char> buf(kDestinationReadMax);
        while (!stopping() && backend_pass(buf)) {
        }
    } catch (const std::exception& e) {
        VPN_LOG_ERROR_("http proxy backend thread: %s", e.what());
    }
    VPN_LOG_INFO_("http proxy backend thread exit");
    thread_leave(&http_prx_backend_thrd);
    return 0;
}

int stop_http_proxy_sock() {
    stop_flag_set(&http_proxy_manually_stop, 1);
    {
        // Closing would not wake the front thread's poll here: shut it down,
        // and the front thread closes it on its way out.
        mtx_guard hold(lock());
        if (http_proxy_fd >= 0) {
            VPN_LOG_INFO_("close http proxy socket %d", http_proxy_fd);
            shutdown(http_proxy_fd, SHUT_RDWR);
        }
    }
    wake_backend();
    return VPN_OK;
}

// Waits for a thread that clears its own handle; 0, or 1 when it did not end.
int wait_thread(thrd_t* t) { return thrd_timedjoin(t, kWaitForever); }

void destroy_notifier() {
    if (http_prx_backend_notifier.recv_sock >= 0 || http_prx_backend_notifier.send_sock >= 0)
        sock_notifier_destroy(&http_prx_backend_notifier);
}

int http_proxy_start() {
    if (!thrd_is_null(handle_get(&http_prx_front_thrd))) {
        VPN_LOG_INFO_("http proxy front thread is running, do nothing");
        return VPN_ERR_RUNNING;
    }
    if (!thrd_is_null(handle_get(&http_prx_backend_thrd))) {
        // Left from a run whose front thread failed: two backends must never
        // share one table.
        VPN_LOG_INFO_("http proxy backend thread is running, fix here");
        stop_flag_set(&http_proxy_manually_stop, 1);
        wake_backend();
        wait_thread(&http_prx_backend_thrd);
    }
    close_leftover_stack_sockets();
    destroy_notifier();
    clear_table();
    stop_flag_set(&http_proxy_manually_stop, 0);
    int rc = sock_notifier_init(&http_prx_backend_notifier, 0);
    if (rc != VPN_OK) {
        VPN_LOG_ERROR_("http proxy: failed to init notifier.");
        return rc;
    }
    if (http_prx_backend_notifier.recv_sock >= kStackSocketSlots) {
        VPN_LOG_ERROR_("http proxy: failed to init notifier.");
        destroy_notifier();
        return 1;
    }

    front_start start;
    sema_init(&start.ready, 0);
    if (thrd_create(&http_prx_front_thrd, http_proxy_front_thread, &start) != OSAL_OK) {
        VPN_LOG_ERROR_("create http proxy front thread failed.");
        sema_destroy(&start.ready);
        destroy_notifier();
        return VPN_ERR_CREATE_THREAD;
    }
    sema_wait(&start.ready);
    sema_destroy(&start.ready);
    if (start.result != VPN_OK) {
        // Nothing can be served without a listening socket: report it and
        // leave nothing running.
        wait_thread(&http_prx_front_thrd);
        destroy_notifier();
        return start.result;
    }

    if (thrd_create(&http_prx_backend_thrd, http_proxy_backend_thread, nullptr) != OSAL_OK) {
        VPN_LOG_ERROR_("create http proxy backend thread failed.");
        stop_http_proxy_sock();
        wait_thread(&http_prx_front_thrd);
        thrd_set_null(&http_prx_front_thrd);
        destroy_notifier();
        return VPN_ERR_CREATE_THREAD;
    }
    http_proxy_started = true;
    return VPN_OK;
}

int http_proxy_stop() {
    if (!http_proxy_started) {
        VPN_LOG_INFO_("http proxy thread is not running, do nothing");
        return VPN_ERR_NOT_RUNNING;
    }
    stop_http_proxy_sock();
    int rc = wait_thread(&http_prx_front_thrd);
    if (rc != 0) VPN_LOG_ERROR_("join http proxy front thread failed, return %d", rc);
    rc = wait_thread(&http_prx_backend_thrd);
    if (rc != 0) {
        VPN_LOG_ERROR_("join http proxy backend thread failed, return %d", rc);
        return VPN_ERR_JOIN_THREAD;
    }
    close_leftover_stack_sockets();
    destroy_notifier();
    http_proxy_started = false;
    return VPN_OK;
}

}  // namespace

extern "C" uint32_t dns_resolve_v4(const char* host) {
    if (host == nullptr || host[0] == '\0') return kUnresolved;
    in_addr literal{};
    if (inet_pton(AF_INET, host, &literal) == 1 && literal.s_addr != kUnresolved)
        return literal.s_addr;
    for (int attempt = 0; attempt < 2; ++attempt) {
        hostent* he = dovev_vpn_gethostbyname(host);
        if (he != nullptr && he->h_addrtype == AF_INET && he->h_addr_list != nullptr &&
            he->h_addr_list[0] != nullptr) {
            uint32_t ip = 0;
            memcpy(&ip, he->h_addr_list[0], sizeof ip);
            return ip;
        }
        if (attempt == 0) {
            VPN_LOG_INFO_("! dns_resolve_v4, can't get ip of [%s], try again", host);
            if (stopping()) return kUnresolved;
        } else {
            VPN_LOG_ERROR_("!!! dns_resolve_v4, can't get ip of [%s] again", host);
        }
    }
    return kUnresolved;
}

extern "C" int dovev_vpn_http_proxy_start(void) {
    return c_boundary("dovev_vpn_http_proxy_start", 1, [] { return http_proxy_start(); });
}

extern "C" int dovev_vpn_http_proxy_stop_prepare(void) {
    return c_boundary("dovev_vpn_http_proxy_stop_prepare", 0, [] { return stop_http_proxy_sock(); });
}

extern "C" int dovev_vpn_http_proxy_stop(void) {
    return c_boundary("dovev_vpn_http_proxy_stop", VPN_ERR_JOIN_THREAD,
                      [] { return http_proxy_stop(); });
}

extern "C" int dovev_vpn_http_proxy_get_port(uint16_t* port_out) {
    if (port_out == nullptr) return VPN_ERR_PARAMETER;
    mtx_guard hold(lock());
    if (http_proxy_fd < 0) return VPN_ERR_NOT_RUNNING;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (getsockname(http_proxy_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 1;
    *port_out = addr.sin_port;
    return VPN_OK;
}
