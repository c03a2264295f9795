// The local HTTP proxy's front thread: it owns the native sockets (the
// listening socket and every client), reads and answers requests, and opens
// the stack sockets of their destinations.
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
#include "http_proxy_threads.h"
#include "osal.h"
#include "proxy_io.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_http_proxy.h"
#include "vpn_local_queries.h"
#include "vpn_log.h"
#include "vpn_lwip.h"
#include "vpn_util.h"

namespace http_proxy {
namespace {

// Runs one poll loop over the listening socket and the client list, handling ready sockets one
// after another. A client's first chunk goes through handle_proxy_client_first_req, later ones
// through handle_host_change; a request is answered locally by answer_here, or its destination is
// connected and the bytes are sent on. register_destination then hands the reply direction to the
// backend thread through the slot table, and drop_destination takes it back. Many steps free the
// client on failure, so their callers return at once and don't touch it again.
constexpr uint16_t kProxyPort = 8080;
constexpr int kBacklog = 128;
// One less than the read buffer, which keeps a byte for the terminating NUL: a full read of 8191
// bytes puts it at buf[8191].
constexpr size_t kClientReadMax = 8191;
constexpr int kStackBufferSize = 65536;

// Front thread only.
http_proxy_client* http_prx_client_list_head = nullptr;

proxy_stop_flags proxy_or_session_stop() {
    return {&http_proxy_manually_stop, &g_l3vpn_data.sess.manually_stop};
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

// The slot is written before the wake, because the backend builds its select set from the table
// and would otherwise wait again without this socket.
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
        // A slot still holding this client's nfd may be in the backend's select, so its socket is
        // left to that thread. With nfd 30 and vfd 7, slot 7 goes from 30 to kSlotRetired here,
        // and to kSlotFree once close_retired has closed 7. An ended slot is already out of the
        // select set.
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
    // First, so the backend starts no new relay to this nfd; otherwise one could begin after the
    // wait below and send on a closed or reused descriptor. The caller must not hold lock(): it is
    // recursive, and the wait would give up only one level, leaving the backend unable to clear
    // backend_sending_nfd.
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

// Opens and connects a stack socket for the client's destination. An earlier one must be dropped
// before the call, since c->vfd is overwritten. A stop returns VPN_ERR_INTERRUPTED with no reply;
// other failures send the 204 and return 1. The client is not freed here: both callers do that for
// any result but VPN_OK, and the new socket, stored in c->vfd early and not yet registered, is
// closed along with it.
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
    // The address is still 0 when the first request was answered here: set_destination kept its
    // host but resolved nothing. A second request for the same host then skips the lookup in
    // handle_host_change and is resolved at this point.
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
    // With no stack socket this counts as a failed send, so the client is freed. After any result
    // but VPN_OK the caller must not use `c`.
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

// The local answers and the web ACL come before the name lookup, and a stack socket is opened only
// for a resolved host, so a refused request costs neither. The parser gets the addresses of `data`
// and `len` and may change both; later steps use what it left. Every return either follows
// free_client or leaves first_req at 0, so this runs once per client. A result of 0 can also mean
// that the client was freed.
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
        // A chunk of 31 bytes whose blank line starts at 22 gives behind = 26, leaving 5 bytes for
        // the tunnel. With no blank line found, the whole chunk counts as header and nothing is
        // sent on.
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
    // Registered last: until now only this thread writes to the client, so a destination that
    // speaks first can't get its bytes in ahead of the 'Connection established' reply. It also
    // lets the failures above close the stack socket directly.
    register_destination(c);
    c->first_req = 0;
    return VPN_OK;
}

// Handles the chunks after the first. Tunnel data and anything that is no plain HTTP request is
// passed on as received. Otherwise, unless answered here, the rewritten request goes over the
// present connection if host, port and registration still match, or over a new one.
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
        // A chunk that is no header, such as the rest of a request body, goes to the current
        // destination from `data` and `len`, not from the pointer and length the parser was given
        // to change.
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
            // The backend sets the slot to kSlotEnded when the destination closes or fails, so an
            // idle connection may have gone since the last request; the same host and address are
            // then connected anew.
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
    // Zero means that the client closed, or that the backend ended the connection with its
    // shutdown of this nfd; both arrive here and release the client.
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
    // Any result but VPN_OK makes front_pass end the loop, so failures that concern one client,
    // here and below, return VPN_OK.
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
    // The zeroed fields matter: a null dst_host means no destination so far, and a dst_ip of 0
    // makes connect_backend look the name up.
    auto* c = static_cast<http_proxy_client*>(calloc(1, sizeof(http_proxy_client)));
    if (c == nullptr) {
        close(nfd);
        return VPN_OK;
    }
    c->first_req = 1;
    c->nfd = nfd;
    c->vfd = -1;
    c->next = http_prx_client_list_head;
    // Address of the pointer that leads to this client, either the list head or the previous
    // client's next. free_client writes through it and needs neither a walk nor a special case for
    // the head.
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
        // Port 0 lets the system pick a free one when 8080 can't be had; getsockname below reads
        // the number, and dovev_vpn_http_proxy_get_port does the same for its callers.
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

// One pass of the front loop: the listening socket and every client, waited
// on with poll (client descriptors may be above the select limit).
bool front_pass(int listen_fd) {
    std::vector<pollfd> fds;
    std::vector<http_proxy_client*> clients;
    // The listening socket takes index 0, so clients[i] belongs to fds[i + 1]. A client accepted
    // during this pass joins the list but neither vector, and is first polled in the next pass.
    fds.push_back({listen_fd, POLLIN, 0});
    for (http_proxy_client* c = http_prx_client_list_head; c != nullptr; c = c->next) {
        fds.push_back({c->nfd, POLLIN, 0});
        clients.push_back(c);
    }
    int ready = poll(fds.data(), fds.size(), -1);
    // The stop shuts the listening socket down to end this wait, so the flag is checked before any
    // event is handled.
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

}  // namespace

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
        // Closed and cleared in one locked step, so the stop and the port query never act on a
        // number already closed.
        mtx_guard hold(lock());
        if (http_proxy_fd >= 0) close(http_proxy_fd);
        http_proxy_fd = -1;
    }
    web_acl_freeall();
    VPN_LOG_INFO_("http proxy front thread exit");
    // Last, since whoever waits for the handle to clear may then destroy the notifier, which
    // free_client still needed to wake the backend.
    thread_leave(&http_prx_front_thrd);
    return 0;
}

}  // namespace http_proxy

using http_proxy::kUnresolved;
using http_proxy::stopping;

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
