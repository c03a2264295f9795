// The port proxy's threads: a front thread that owns the native sockets (the
// entries' sockets and every accepted TCP client) and opens the stack
// sockets, and a backend thread that relays what destinations send back. The
// table `sock_prx_fd_hash`, indexed by stack socket, names the client each
// registered destination answers.
//
// The stack aborts when a socket is closed while another thread waits on it,
// so who closes a registered stack socket is fixed:
//   - The backend waits on every registered socket and closes it only between
//     two waits: a TCP client the front thread is done with is marked
//     retired, and each UDP socket goes after its one reply or its age.
//   - When a TCP destination ends, the backend marks its slot ended (it is
//     never waited on again) and shuts the client down; the front thread then
//     frees the client and closes that socket, since it may be sending on it.
//   - The front thread alone closes client sockets, and before it does, it
//     waits until the backend is not sending on the one it closes.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "dovev_vpn.h"
#include "proxy_io.h"
#include "sock_proxy_internal.h"
#include "vpn_c_boundary.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_local_queries.h"
#include "vpn_log.h"
#include "vpn_lwip.h"
#include "vpn_session_calls.h"
#include "vpn_sock_proxy.h"
#include "vpn_util.h"

namespace sock_proxy {
namespace {

constexpr size_t kReadMax = 65536;
constexpr long kBackendWaitS = 150;
constexpr time_t kUdpMaxAgeS = 300;
constexpr time_t kAgingIntervalS = 300;
constexpr unsigned kWaitForever = 4294967295u;
// Keepalive of the destination connections: idle 50 s, probes 3 s apart, 3.
constexpr int kKeepIdleS = 50;
constexpr int kKeepIntervalS = 3;
constexpr int kKeepProbes = 3;

// TCP: one per accepted connection, in the front thread's list. UDP: one per
// datagram sent on, owned by the table.
struct sock_proxy_client {
    sock_proxy_client* next;
    sock_proxy_client** prev_link;
    uint32_t proto;  // 2 UDP, 0 TCP
    int32_t nfd;     // TCP: the accepted socket; UDP: the entry's socket
    int32_t vfd;
    uint32_t cli_ip;
    uint32_t srv_ip;
    uint16_t cli_port;        // network order
    uint16_t srv_port;        // network order
    time_t last_use;          // UDP: when it was made
    sock_proxy_entry* entry;  // UDP: the entry it answers through, held
};

uint32_t sock_proxy_manually_stop = 0;
thrd_t sock_prx_front_thd = 0;
thrd_t sock_prx_backend_thrd = 0;
// Made by a start and destroyed by the stop once both threads ended, each
// under the list lock, which every wake-up takes.
sock_notifier sock_prx_front_notifier = {{}, -1, -1, 1};
sock_notifier sock_prx_backend_notifier = {{}, -1, -1, 0};
sock_proxy_client* sock_proxy_client_list_head = nullptr;  // front thread only
// From a successful start to its stop (a stop request ends the front thread,
// and the stop that follows must still find the backend it has to wait for).
bool sock_proxy_started = false;

enum class slot_kind : uint8_t {
    free,
    tcp,        // a TCP client's destination; `nfd` names the client
    tcp_ended,  // the destination ended; the front thread closes it
    retired,    // the front thread is done with it; the backend closes it
    udp,        // a UDP client waiting for its reply; `udp` is the record
};
struct fd_slot {
    slot_kind kind = slot_kind::free;
    int32_t nfd = -1;
    sock_proxy_client* udp = nullptr;
};

// Under table_lock(): the table and the client socket the backend sends on.
fd_slot sock_prx_fd_hash[kStackSocketSlots];
int32_t backend_sending_nfd = -1;

mtx_t* table_lock() {
    static static_mtx m(MTX_RECURSIVE);
    return m.get();
}

struct send_done_cnd {
    cnd_t c;
    send_done_cnd() { cnd_init(&c); }
};
cnd_t* backend_send_done() {
    static send_done_cnd c;
    return &c.c;
}

bool stopping() {
    return stop_flag_get(&sock_proxy_manually_stop) != 0;
}
proxy_stop_flags proxy_stop() {
    return {&sock_proxy_manually_stop, nullptr};
}
proxy_stop_flags proxy_or_session_stop() {
    return {&sock_proxy_manually_stop, &g_l3vpn_data.sess.manually_stop};
}

time_t monotonic_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}
time_t now_s() {
    return sock_proxy_clock_settings().now_s();
}

thrd_t handle_get(const thrd_t* t) {
    return __atomic_load_n(t, __ATOMIC_ACQUIRE);
}
// A long-lived thread ends by detaching itself and clearing its handle.
void thread_leave(thrd_t* t) {
    thrd_detach(thrd_current());
    __atomic_store_n(t, thrd_t{0}, __ATOMIC_RELEASE);
}

void wake(sock_notifier* n) {
    mtx_guard hold(list_lock());
    if (n->recv_sock >= 0)
        sock_notifier_notify(n);
}
void wake_backend() {
    wake(&sock_prx_backend_notifier);
}

struct octets {
    int a, b, c, d;
};
octets octets_of(uint32_t ip) {
    const uint8_t* o = reinterpret_cast<const uint8_t*>(&ip);
    return {o[0], o[1], o[2], o[3]};
}

void free_udp_record(sock_proxy_client* rec) {
    if (rec->entry != nullptr)
        release_entry(rec->entry);
    free(rec);
}

// ---- Front thread --------------------------------------------------------

void link_client(sock_proxy_client* c) {
    c->next = sock_proxy_client_list_head;
    c->prev_link = &sock_proxy_client_list_head;
    if (c->next != nullptr)
        c->next->prev_link = &c->next;
    sock_proxy_client_list_head = c;
}

void sock_proxy_free_client(sock_proxy_client* c) {
    bool backend_closes = false;
    bool close_here = false;
    {
        mtx_guard hold(table_lock());
        fd_slot& s = sock_prx_fd_hash[c->vfd];
        if (s.kind == slot_kind::tcp && s.nfd == c->nfd) {
            s.kind = slot_kind::retired;
            backend_closes = true;
        } else if (s.kind == slot_kind::tcp_ended && s.nfd == c->nfd) {
            s = fd_slot{};
            close_here = true;
        }
    }
    if (backend_closes)
        wake_backend();
    if (close_here)
        dovev_vpn_close(c->vfd);
    if (c->nfd != 0 && c->nfd != -1) {
        // A relay blocked on this client ends with the shutdown; the socket is
        // closed only once the backend no longer sends on it.
        shutdown(c->nfd, SHUT_RDWR);
        mtx_lock(table_lock());
        while (backend_sending_nfd == c->nfd)
            cnd_wait(backend_send_done(), table_lock());
        mtx_unlock(table_lock());
        close(c->nfd);
    }
    *c->prev_link = c->next;
    if (c->next != nullptr)
        c->next->prev_link = c->prev_link;
    free(c);
}

void set_destination_options(int vfd) {
    int on = 1;
    int idle = kKeepIdleS;
    int interval = kKeepIntervalS;
    int probes = kKeepProbes;
    dovev_vpn_setsockopt(vfd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    dovev_vpn_setsockopt(vfd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    dovev_vpn_setsockopt(vfd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    dovev_vpn_setsockopt(vfd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    dovev_vpn_setsockopt(vfd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

bool own_peer(int socktype, uint16_t port_net) {
    int own = 0;
    if (socktype == SOCK_STREAM)
        is_app_tcp_port(ntohs(port_net), &own);
    else
        is_app_udp_port(ntohs(port_net), &own);
    return own == 1;
}

int handle_sock_proxy_accept(sock_proxy_entry* e) {
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    int nfd = accept4(e->fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (nfd < 0) {
        // A client that reset before we took it costs nothing.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
            return VPN_OK;
        VPN_LOG_ERROR_("handle sock proxy accept: accept failed, error %u",
                       static_cast<unsigned>(errno));
        entry_target t = target_of(e);
        take_out_entry(e);
        VPN_LOG_INFO_("%s proxy %s:%u stop", e->proto == SOCK_PROXY_UDP ? "udp" : "tcp", t.srv_host,
                      ntohs(t.srv_port));
        return 1;
    }
    if (stopping()) {
        close(nfd);
        return VPN_ERR_INTERRUPTED;
    }
    entry_target t = target_of(e);
    if (t.srv_ip == 0) {
        VPN_LOG_INFO_("handle sock proxy accept: host is not set");
        close(nfd);
        return VPN_OK;
    }
    if ((g_l3vpn_data.sess.flags & VPN_FLAG_LOCAL_PEERS_ONLY) &&
        !own_peer(SOCK_STREAM, peer.sin_port)) {
        VPN_LOG_ERROR_("handle sock proxy accept: remote peer is not current app!");
        close(nfd);
        return VPN_OK;
    }
    auto* c = static_cast<sock_proxy_client*>(calloc(1, sizeof(sock_proxy_client)));
    if (c == nullptr) {
        close(nfd);
        return VPN_ERR_NOMEM;
    }
    c->nfd = nfd;
    c->vfd = new_stack_socket(SOCK_STREAM);
    auto drop = [&](int rc) {
        if (c->vfd >= 0)
            dovev_vpn_close(c->vfd);
        close(nfd);
        free(c);
        return rc;
    };
    if (c->vfd < 0) {
        VPN_LOG_ERROR_("!!!!!! tcp proxy client accept, can't create socket, error %d, host [%s]",
                       errno, t.srv_host);
        return drop(1);
    }
    if (stopping())
        return drop(VPN_ERR_INTERRUPTED);
    set_destination_options(c->vfd);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = t.srv_ip;
    to.sin_port = t.srv_port;
    int rc = 0;
    if (t.srv_ip == kUnresolved) {
        rc = -1;
        errno = EHOSTUNREACH;
    } else {
        rc = stack_connect(c->vfd, to, proxy_or_session_stop());
    }
    if (proxy_or_session_stop().raised())
        return drop(VPN_ERR_INTERRUPTED);
    if (rc != 0) {
        int err = errno;
        octets d = octets_of(t.srv_ip);
        octets p = octets_of(peer.sin_addr.s_addr);
        VPN_LOG_ERROR_(
            "!!!!!! sock proxy accept, can't connect to %d.%d.%d.%d:%u, host "
            "[%d.%d.%d.%d:%d], error: %d (%s), lport %u",
            d.a, d.b, d.c, d.d, ntohs(t.srv_port), p.a, p.b, p.c, p.d, ntohs(peer.sin_port), err,
            strerror(err), ntohs(e->bind_addr.sin_port));
        return drop(VPN_ERR_SOCKET_CONNECT);
    }
    c->srv_ip = t.srv_ip;
    c->srv_port = t.srv_port;
    c->cli_ip = peer.sin_addr.s_addr;
    c->cli_port = peer.sin_port;
    {
        mtx_guard hold(table_lock());
        sock_prx_fd_hash[c->vfd] = {slot_kind::tcp, nfd, nullptr};
    }
    link_client(c);
    wake_backend();
    octets p = octets_of(c->cli_ip);
    octets d = octets_of(c->srv_ip);
    VPN_LOG_INFO_(
        "sock proxy accept tcp client (%d.%d.%d.%d:%u-->%d.%d.%d.%d:%u), nfd: %d, vfd: %d", p.a,
        p.b, p.c, p.d, ntohs(c->cli_port), d.a, d.b, d.c, d.d, ntohs(c->srv_port), c->nfd, c->vfd);
    return VPN_OK;
}

int handle_sock_proxy_tcp_client(sock_proxy_client* c, char* buf) {
    ssize_t n = recv(c->nfd, buf, kReadMax, MSG_DONTWAIT);
    if (stopping()) {
        sock_proxy_free_client(c);
        return VPN_ERR_INTERRUPTED;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return VPN_OK;
    if (n <= 0) {
        if (n == 0)
            VPN_LOG_INFO_("sock proxy tcp client closed");
        else
            VPN_LOG_ERROR_("sock proxy tcp client recv failed");
        sock_proxy_free_client(c);
        return VPN_ERR_SOCKET_READ;
    }
    ssize_t sent = stack_send_all(c->vfd, buf, static_cast<size_t>(n), proxy_stop());
    int err = errno;
    if (stopping()) {
        sock_proxy_free_client(c);
        return VPN_ERR_INTERRUPTED;
    }
    if (sent == n)
        return static_cast<int>(n);
    VPN_LOG_ERROR_(
        "sock proxy tcp client send data (%d) failed, vfd: %d, nfd: %d, ret %d, error %u "
        "(%s)",
        static_cast<int>(n), c->vfd, c->nfd, static_cast<int>(sent), static_cast<unsigned>(err),
        strerror(err));
    sock_proxy_free_client(c);
    return VPN_ERR_SOCKET_SEND;
}

int handle_sock_proxy_udp_client(sock_proxy_entry* e, char* buf) {
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n =
        recvfrom(e->fd, buf, kReadMax, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (stopping())
        return VPN_ERR_INTERRUPTED;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return VPN_OK;
    if (n <= 0) {
        VPN_LOG_ERROR_("handle sock proxy udp client: recv failed, error %u",
                       static_cast<unsigned>(n < 0 ? errno : 0));
        return 1;
    }
    if ((g_l3vpn_data.sess.flags & VPN_FLAG_LOCAL_PEERS_ONLY) &&
        !own_peer(SOCK_DGRAM, from.sin_port)) {
        VPN_LOG_ERROR_("handle sock proxy udp client: remote peer is not current app!");
        return 1;
    }
    entry_target t = target_of(e);
    // A datagram to no address would leave through the tunnel as garbage.
    if (t.srv_ip == 0 || t.srv_ip == kUnresolved) {
        VPN_LOG_INFO_("handle sock proxy udp client: host is not set");
        return 1;
    }
    auto* rec = static_cast<sock_proxy_client*>(calloc(1, sizeof(sock_proxy_client)));
    if (rec == nullptr)
        return VPN_ERR_NOMEM;
    hold_entry(e);
    rec->entry = e;
    rec->proto = e->proto;
    rec->nfd = e->fd;
    rec->cli_ip = from.sin_addr.s_addr;
    rec->cli_port = from.sin_port;
    rec->srv_ip = t.srv_ip;
    rec->srv_port = t.srv_port;
    rec->last_use = now_s();
    rec->vfd = new_stack_socket(SOCK_DGRAM);
    if (rec->vfd < 0) {
        VPN_LOG_ERROR_(
            "!!!!!! handle sock proxy udp client, can't create socket, error %d, host [%s]", errno,
            t.srv_host);
        free_udp_record(rec);
        return 1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = rec->srv_ip;
    to.sin_port = rec->srv_port;
    ssize_t sent = dovev_vpn_sendto(rec->vfd, buf, static_cast<size_t>(n), 0,
                                    reinterpret_cast<sockaddr*>(&to), sizeof to);
    int err = errno;
    if (stopping() || sent != n) {
        if (!stopping()) {
            octets d = octets_of(rec->srv_ip);
            octets p = octets_of(rec->cli_ip);
            VPN_LOG_ERROR_(
                "!!!!!! sock proxy udp client , can't send to %d.%d.%d.%d:%u, host "
                "[%d.%d.%d.%d:%d], error: %d (%s), lport %u",
                d.a, d.b, d.c, d.d, ntohs(rec->srv_port), p.a, p.b, p.c, p.d, ntohs(rec->cli_port),
                err, strerror(err), ntohs(e->bind_addr.sin_port));
        }
        dovev_vpn_close(rec->vfd);
        free_udp_record(rec);
        return stopping() ? VPN_ERR_INTERRUPTED : VPN_ERR_SOCKET_SEND;
    }
    {
        mtx_guard hold(table_lock());
        sock_prx_fd_hash[rec->vfd] = {slot_kind::udp, -1, rec};
    }
    wake_backend();
    return VPN_OK;
}

// One pass of the front loop over the front notifier, every entry and every
// TCP client, waited on with poll (client descriptors may be above the
// select limit). The entries stay held while the pass may use their sockets.
bool front_pass(char* buf) {
    struct held_entries {
        std::vector<sock_proxy_entry*> list = hold_entries();
        ~held_entries() { release_entries(list); }
    } held;
    std::vector<pollfd> fds;
    std::vector<sock_proxy_client*> clients;
    fds.push_back({sock_prx_front_notifier.recv_sock, POLLIN, 0});
    for (sock_proxy_entry* e : held.list)
        fds.push_back({e->fd, POLLIN, 0});
    for (sock_proxy_client* c = sock_proxy_client_list_head; c != nullptr; c = c->next) {
        fds.push_back({c->nfd, POLLIN, 0});
        clients.push_back(c);
    }
    int ready = poll(fds.data(), fds.size(), -1);
    if (stopping()) {
        VPN_LOG_INFO_("sock proxy front thread, interrupted");
        return false;
    }
    if (ready < 0) {
        if (errno == EINTR)
            return true;
        int err = errno;
        VPN_LOG_ERROR_("sock proxy thread select failed, ret %d, error %u(%s)", ready,
                       static_cast<unsigned>(err), strerror(err));
        return false;
    }
    if (ready == 0)
        return true;
    for (size_t i = 0; i < held.list.size(); ++i) {
        sock_proxy_entry* e = held.list[i];
        // One closed meanwhile is served no more.
        if (fds[i + 1].revents == 0 || !target_of(e).listed)
            continue;
        if (e->proto == SOCK_PROXY_TCP)
            handle_sock_proxy_accept(e);
        else
            handle_sock_proxy_udp_client(e, buf);
        if (stopping())
            return false;
    }
    // Handling a client frees at most that client: the others stay valid.
    size_t first_client = held.list.size() + 1;
    for (size_t i = 0; i < clients.size(); ++i) {
        if (fds[first_client + i].revents == 0)
            continue;
        handle_sock_proxy_tcp_client(clients[i], buf);
        if (stopping())
            return false;
    }
    if (fds[0].revents != 0 && sock_notifier_recv(&sock_prx_front_notifier) != 0)
        return false;
    return true;
}

int sock_proxy_front_thread(void* arg) {
    set_signal_handler();
    thrd_set_name("sock_proxy_front_thread");
    sock_proxy_client_list_head = nullptr;
    // Entries are served by the run they were made in.
    take_out_all_entries();
    sema_post(static_cast<sema_t*>(arg));  // gone after this
    try {
        std::vector<char> buf(kReadMax);
        while (!stopping() && front_pass(buf.data())) {
        }
    } catch (const std::exception& e) {
        VPN_LOG_ERROR_("sock proxy front thread: %s", e.what());
    }
    take_out_all_entries();
    while (sock_proxy_client_list_head != nullptr)
        sock_proxy_free_client(sock_proxy_client_list_head);
    VPN_LOG_INFO_("sock proxy front thread end");
    thread_leave(&sock_prx_front_thd);
    return 0;
}

// ---- Backend thread ------------------------------------------------------

int handle_sock_proxy_tcp_backend(int vfd, char* buf) {
    int32_t nfd = -1;
    {
        mtx_guard hold(table_lock());
        const fd_slot& s = sock_prx_fd_hash[vfd];
        if (s.kind != slot_kind::tcp) {
            VPN_LOG_DEBUG_(
                "sock proxy tcp backend: nfd of vfd %d was closed or vfd isn't a tcp "
                "proxy socket",
                vfd);
            return VPN_OK;
        }
        nfd = s.nfd;
    }
    ssize_t n = dovev_vpn_recv(vfd, buf, kReadMax, MSG_DONTWAIT);
    if (stopping())
        return VPN_ERR_INTERRUPTED;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return VPN_OK;
    int rc = VPN_OK;
    if (n <= 0) {
        int err = errno;
        if (n == 0)
            VPN_LOG_INFO_("sock proxy tcp backend connection close, vfd %d, nfd: %d", vfd, nfd);
        else
            VPN_LOG_ERROR_(
                "sock proxy tcp backend recv failed, vfd %d, nfd: %d, ret %d, error "
                "%u(%s)",
                vfd, nfd, static_cast<int>(n), static_cast<unsigned>(err), strerror(err));
        rc = VPN_ERR_SOCKET_READ;
    } else {
        {
            mtx_guard hold(table_lock());
            const fd_slot& s = sock_prx_fd_hash[vfd];
            if (s.kind != slot_kind::tcp || s.nfd != nfd) {
                VPN_LOG_ERROR_("sock proxy tcp backend, cannot find native fd of virtual fd %d",
                               vfd);
                return 1;
            }
            backend_sending_nfd = nfd;
        }
        ssize_t sent = native_send_all(nfd, buf, static_cast<size_t>(n), proxy_stop());
        int err = errno;
        {
            mtx_guard hold(table_lock());
            backend_sending_nfd = -1;
            cnd_broadcast(backend_send_done());
        }
        if (stopping())
            return VPN_ERR_INTERRUPTED;
        if (sent == n)
            return VPN_OK;
        VPN_LOG_ERROR_(
            "sock proxy tcp backend, sent data to client failed, vfd %d, nfd %d, len %d, "
            "ret %d, error %u(%s)",
            vfd, nfd, static_cast<int>(n), static_cast<int>(sent), static_cast<unsigned>(err),
            strerror(err));
        rc = VPN_ERR_SOCKET_SEND;
    }
    // The front thread reads the end, frees the client and closes both.
    mtx_guard hold(table_lock());
    fd_slot& s = sock_prx_fd_hash[vfd];
    if (s.kind == slot_kind::tcp && s.nfd == nfd) {
        s.kind = slot_kind::tcp_ended;
        shutdown(nfd, SHUT_RDWR);
    }
    return rc;
}

// Takes the UDP record out of its slot; the caller closes the socket.
sock_proxy_client* take_udp_slot(int vfd, const sock_proxy_client* expected) {
    mtx_guard hold(table_lock());
    fd_slot& s = sock_prx_fd_hash[vfd];
    if (s.kind != slot_kind::udp || (expected != nullptr && s.udp != expected))
        return nullptr;
    sock_proxy_client* rec = s.udp;
    s = fd_slot{};
    return rec;
}

int handle_sock_proxy_udp_backend(int vfd, char* buf) {
    sock_proxy_client* rec = nullptr;
    {
        mtx_guard hold(table_lock());
        const fd_slot& s = sock_prx_fd_hash[vfd];
        if (s.kind != slot_kind::udp) {
            VPN_LOG_DEBUG_("sock proxy udp backend: vfd %d isn't a sock proxy socket", vfd);
            return VPN_OK;
        }
        rec = s.udp;
    }
    ssize_t n = dovev_vpn_recvfrom(vfd, buf, kReadMax, MSG_DONTWAIT, nullptr, nullptr);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && !stopping())
        return VPN_OK;
    int rc = VPN_OK;
    if (stopping()) {
        rc = VPN_ERR_INTERRUPTED;
    } else if (n <= 0) {
        int err = errno;
        if (n == 0)
            VPN_LOG_INFO_("sock proxy udp backend connection close, vfd %d", vfd);
        else
            VPN_LOG_ERROR_("sock proxy udp backend recv failed, vfd %d, ret %d, error %u(%s)", vfd,
                           static_cast<int>(n), static_cast<unsigned>(err), strerror(err));
        rc = VPN_ERR_SOCKET_READ;
    } else {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = rec->cli_ip;
        to.sin_port = rec->cli_port;
        ssize_t sent = native_sendto_all(rec->nfd, buf, static_cast<size_t>(n), to, proxy_stop());
        int err = errno;
        if (stopping()) {
            rc = VPN_ERR_INTERRUPTED;
        } else if (sent != n) {
            VPN_LOG_ERROR_(
                "sock proxy udp backend, sent data to client failed, vfd %d, len %d, ret "
                "%d, error %u(%s)",
                vfd, static_cast<int>(n), static_cast<int>(sent), static_cast<unsigned>(err),
                strerror(err));
            rc = VPN_ERR_SOCKET_SEND;
        }
    }
    // One reply per datagram: a later one finds the socket gone.
    if (take_udp_slot(vfd, rec) == rec) {
        dovev_vpn_close(vfd);
        free_udp_record(rec);
    }
    return rc;
}

void check_udp_client_entry(int count) {
    time_t now = now_s();
    for (int vfd = 0; vfd < count && vfd < kStackSocketSlots; ++vfd) {
        sock_proxy_client* rec = nullptr;
        {
            mtx_guard hold(table_lock());
            const fd_slot& s = sock_prx_fd_hash[vfd];
            if (s.kind != slot_kind::udp || now - s.udp->last_use <= kUdpMaxAgeS)
                continue;
            VPN_LOG_INFO_("a udp entry is time out, release it");
            rec = take_udp_slot(vfd, s.udp);
        }
        if (rec == nullptr)
            continue;
        dovev_vpn_close(vfd);
        free_udp_record(rec);
    }
}

// Between two waits nobody waits on a retired socket: close them.
void close_retired() {
    mtx_guard hold(table_lock());
    for (int i = 0; i < kStackSocketSlots; ++i)
        if (sock_prx_fd_hash[i].kind == slot_kind::retired) {
            dovev_vpn_close(i);
            sock_prx_fd_hash[i] = fd_slot{};
        }
}

// The first aging is counted from the start, whenever the thread runs.
time_t backend_started_at = 0;

struct backend_state {
    std::vector<char> buf = std::vector<char>(kReadMax);
    time_t last_aging = backend_started_at;
};

bool backend_pass(backend_state& st) {
    close_retired();
    dovev_fd_set set;
    FD_ZERO(&set);
    int wake_fd = sock_prx_backend_notifier.recv_sock;
    FD_SET(wake_fd, &set);
    int highest = wake_fd;
    {
        mtx_guard hold(table_lock());
        for (int i = 0; i < kStackSocketSlots; ++i) {
            slot_kind k = sock_prx_fd_hash[i].kind;
            if (k != slot_kind::tcp && k != slot_kind::udp)
                continue;
            FD_SET(i, &set);
            if (i > highest)
                highest = i;
        }
    }
    timeval wait = {kBackendWaitS, 0};
    int ready = dovev_vpn_select(highest + 1, &set, nullptr, nullptr, &wait);
    if (stopping())
        return false;
    if (ready < 0) {
        if (errno == EBADF || errno == EINTR)
            return true;
        int err = errno;
        VPN_LOG_ERROR_("virtual socket thread select failed, ret %d, error %u(%s)", ready,
                       static_cast<unsigned>(err), strerror(err));
        return false;
    }
    time_t now = now_s();
    if (now - st.last_aging > kAgingIntervalS) {
        st.last_aging = now;
        check_udp_client_entry(highest + 1);
    }
    if (ready == 0)
        return true;
    for (int i = 0; i <= highest; ++i) {
        if (i == wake_fd || !FD_ISSET(i, &set))
            continue;
        slot_kind k;
        {
            mtx_guard hold(table_lock());
            k = sock_prx_fd_hash[i].kind;
        }
        if (k == slot_kind::tcp)
            handle_sock_proxy_tcp_backend(i, st.buf.data());
        else if (k == slot_kind::udp)
            handle_sock_proxy_udp_backend(i, st.buf.data());
        if (stopping())
            return false;
    }
    if (FD_ISSET(wake_fd, &set) && sock_notifier_recv(&sock_prx_backend_notifier) != 0)
        return false;
    return true;
}

// The stack sockets nobody else uses any more: the UDP ones and the retired
// ones at the backend's end; all of them once both threads ended.
void close_stack_sockets(bool all) {
    std::vector<sock_proxy_client*> records;
    {
        mtx_guard hold(table_lock());
        for (int i = 0; i < kStackSocketSlots; ++i) {
            fd_slot& s = sock_prx_fd_hash[i];
            if (s.kind == slot_kind::free)
                continue;
            if (!all && s.kind != slot_kind::udp && s.kind != slot_kind::retired)
                continue;
            if (s.kind == slot_kind::udp)
                records.push_back(s.udp);
            dovev_vpn_close(i);
            s = fd_slot{};
        }
    }
    for (sock_proxy_client* rec : records)
        free_udp_record(rec);
}

int sock_proxy_backend_thread(void*) {
    set_signal_handler();
    thrd_set_name("sock_proxy_backend_thread");
    try {
        backend_state st;
        while (!stopping() && backend_pass(st)) {
        }
    } catch (const std::exception& e) {
        VPN_LOG_ERROR_("sock proxy backend thread: %s", e.what());
    }
    close_stack_sockets(false);
    VPN_LOG_INFO_("sock proxy backend thread end");
    thread_leave(&sock_prx_backend_thrd);
    return 0;
}

// ---- Start and stop ------------------------------------------------------

void destroy_notifiers() {
    mtx_guard hold(list_lock());
    for (sock_notifier* n : {&sock_prx_front_notifier, &sock_prx_backend_notifier})
        if (n->recv_sock >= 0 || n->send_sock >= 0)
            sock_notifier_destroy(n);
}

int make_notifiers() {
    mtx_guard hold(list_lock());
    int rc = sock_notifier_init(&sock_prx_front_notifier, 1);
    if (rc != VPN_OK) {
        VPN_LOG_ERROR_("sock proxy: failed to init front notifier.");
        return rc;
    }
    rc = sock_notifier_init(&sock_prx_backend_notifier, 0);
    if (rc == VPN_OK && sock_prx_backend_notifier.recv_sock >= kStackSocketSlots)
        rc = 1;
    if (rc != VPN_OK) {
        VPN_LOG_ERROR_("sock proxy: failed to init backend notifier.");
        destroy_notifiers();
        return rc;
    }
    return VPN_OK;
}

void raise_stop() {
    stop_flag_set(&sock_proxy_manually_stop, 1);
    wake(&sock_prx_front_notifier);
    wake_backend();
}

// Waits for a thread that clears its own handle; 0, or 1 when it did not end.
int wait_thread(thrd_t* t) {
    return thrd_timedjoin(t, kWaitForever);
}

// What a run leaves once both its threads ended.
void finish_run() {
    close_stack_sockets(true);
    destroy_notifiers();
    sock_proxy_started = false;
}

int sock_proxy_start() {
    if (!thrd_is_null(handle_get(&sock_prx_front_thd))) {
        VPN_LOG_INFO_("sock proxy front thread is running, do nothing");
        return VPN_ERR_RUNNING;
    }
    if (!thrd_is_null(handle_get(&sock_prx_backend_thrd))) {
        // Left from a run whose front thread ended: two backends must never
        // share one table.
        VPN_LOG_INFO_("sock proxy front thread is running, fix here");
        raise_stop();
        wait_thread(&sock_prx_backend_thrd);
    }
    finish_run();
    stop_flag_set(&sock_proxy_manually_stop, 0);
    int rc = make_notifiers();
    if (rc != VPN_OK)
        return rc;

    sema_t ready = 0;
    sema_init(&ready, 0);
    if (thrd_create(&sock_prx_front_thd, sock_proxy_front_thread, &ready) != OSAL_OK) {
        VPN_LOG_ERROR_("create sock proxy thread failed.");
        sema_destroy(&ready);
        destroy_notifiers();
        return VPN_ERR_CREATE_THREAD;
    }
    sema_wait(&ready);
    sema_destroy(&ready);

    backend_started_at = now_s();
    if (thrd_create(&sock_prx_backend_thrd, sock_proxy_backend_thread, nullptr) != OSAL_OK) {
        VPN_LOG_ERROR_("create sock proxy backend thread failed.");
        raise_stop();
        wait_thread(&sock_prx_front_thd);
        thrd_set_null(&sock_prx_front_thd);
        finish_run();
        return VPN_ERR_CREATE_THREAD;
    }
    sock_proxy_started = true;
    return VPN_OK;
}

int sock_proxy_stop() {
    if (!sock_proxy_started) {
        VPN_LOG_INFO_("sock proxy thread is not running, do nothing");
        return VPN_ERR_NOT_RUNNING;
    }
    raise_stop();
    int rc = wait_thread(&sock_prx_front_thd);
    if (rc != 0)
        VPN_LOG_ERROR_("join sock proxy front thread failed, return %d", rc);
    rc = wait_thread(&sock_prx_backend_thrd);
    if (rc != 0) {
        VPN_LOG_ERROR_("join sock proxy backend thread failed, return %d", rc);
        return VPN_ERR_JOIN_THREAD;
    }
    finish_run();
    return VPN_OK;
}

}  // namespace

void wake_front() {
    wake(&sock_prx_front_notifier);
}

}  // namespace sock_proxy

sock_proxy_clock& sock_proxy_clock_settings() {
    static sock_proxy_clock clock{sock_proxy::monotonic_now};
    return clock;
}

extern "C" int dovev_vpn_sock_proxy_start(void) {
    return c_boundary("dovev_vpn_sock_proxy_start", VPN_ERR_CREATE_THREAD,
                      [] { return sock_proxy::sock_proxy_start(); });
}

extern "C" int dovev_vpn_sock_proxy_stop_prepare(void) {
    return c_boundary("dovev_vpn_sock_proxy_stop_prepare", VPN_OK, [] {
        sock_proxy::raise_stop();
        return VPN_OK;
    });
}

extern "C" int dovev_vpn_sock_proxy_stop(void) {
    return c_boundary("dovev_vpn_sock_proxy_stop", VPN_ERR_JOIN_THREAD,
                      [] { return sock_proxy::sock_proxy_stop(); });
}
