// The port proxy's front thread: it owns the native sockets (the entries'
// sockets and every accepted TCP client) and opens the stack sockets.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "dovev_vpn.h"
#include "proxy_io.h"
#include "sock_proxy_internal.h"
#include "sock_proxy_threads.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_local_queries.h"
#include "vpn_log.h"
#include "vpn_lwip.h"
#include "vpn_sock_proxy.h"
#include "vpn_util.h"

namespace sock_proxy {
namespace {

// Keepalive of the destination connections: idle 50 s, probes 3 s apart, 3.
constexpr int kKeepIdleS = 50;
// With the 50 s idle time, a silent dead peer is given up after about 50 + 3 * 3 = 59 s.
constexpr int kKeepIntervalS = 3;
constexpr int kKeepProbes = 3;

// Takes no lock: the client list is built, walked and emptied here on the front thread, so call
// this from that thread only.
void link_client(sock_proxy_client* c) {
    c->next = sock_proxy_client_list_head;
    c->prev_link = &sock_proxy_client_list_head;
    if (c->next != nullptr)
        c->next->prev_link = &c->next;
    sock_proxy_client_list_head = c;
}

// Ends one TCP pair: settles who closes the stack socket, closes the native socket, then unlinks
// and frees the client. Front thread only, and the caller must not use c afterwards.
void sock_proxy_free_client(sock_proxy_client* c) {
    bool backend_closes = false;
    bool close_here = false;
    {
        mtx_guard hold(table_lock());
        // The slot's kind decides who closes vfd. A tcp slot is still in the backend's use, so it
        // is marked retired and the backend is woken to close it; a tcp_ended slot is cleared and
        // closed here. Comparing nfd as well makes sure that the slot belongs to this client.
        fd_slot& s = sock_prx_fd_hash[c->vfd];
        if (s.kind == slot_kind::tcp && s.nfd == c->nfd) {
            s.kind = slot_kind::retired;
            backend_closes = true;
        } else if (s.kind == slot_kind::tcp_ended && s.nfd == c->nfd) {
            s = fd_slot{};
            close_here = true;
        }
    }
    // Both follow-ups run after the table lock is released, so neither the wake nor the close
    // holds up other users of the table.
    if (backend_closes)
        wake_backend();
    if (close_here)
        dovev_vpn_close(c->vfd);
    if (c->nfd != 0 && c->nfd != -1) {
        // A relay blocked on this client ends with the shutdown; the socket is
        // closed only once the backend no longer sends on it.
        shutdown(c->nfd, SHUT_RDWR);
        // The wait gives up the table lock while it sleeps and tests again after each wake.
        // Closing earlier would let the kernel hand the same descriptor number to a new
        // connection, and the backend's remaining bytes could reach that one.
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

// Results are ignored, as the connection also works without these options. TCP_NODELAY sends small
// writes at once; the local side has already done any gathering.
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

// own starts at 0, so a lookup that leaves it unset counts as a foreign peer. The port arrives in
// network order and is swapped for the query.
bool own_peer(int socktype, uint16_t port_net) {
    int own = 0;
    if (socktype == SOCK_STREAM)
        is_app_tcp_port(ntohs(port_net), &own);
    else
        is_app_udp_port(ntohs(port_net), &own);
    return own == 1;
}

// Takes one waiting client, connects a stack socket to the entry's destination and hands the pair
// to the backend. The caller must hold a reference to e, because the failure path takes the entry
// off the list and then still reads it.
int handle_sock_proxy_accept(sock_proxy_entry* e) {
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    // The new socket does not inherit non-blocking mode from the listening one, so reads that must
    // not wait pass MSG_DONTWAIT.
    int nfd = accept4(e->fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (nfd < 0) {
        // A client that reset before we took it costs nothing.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
            return VPN_OK;
        VPN_LOG_ERROR_("handle sock proxy accept: accept failed, error %u",
                       static_cast<unsigned>(errno));
        // Any other accept error ends the entry: it leaves the list and its local port is no
        // longer served.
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
    // One copy serves the whole accept, so an update made during the connect affects only later
    // clients.
    entry_target t = target_of(e);
    // 0 means that no destination has been set, as for an entry created without resolving. The
    // entry stays and the client is closed.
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
    // Valid only until the slot is filled below. Up to then no other thread knows these sockets,
    // so they can be closed directly, without the handshake in sock_proxy_free_client.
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
    // A failed name lookup is turned into an ordinary connect failure, so that it shares the log
    // line and clean-up below.
    if (t.srv_ip == kUnresolved) {
        rc = -1;
        errno = EHOSTUNREACH;
    } else {
        // Runs on the front thread, so other entries and clients wait until it returns. It is
        // given a stop that covers the session as well as the proxy.
        rc = stack_connect(c->vfd, to, proxy_or_session_stop());
    }
    // Tested before rc, so that a connect cut short by a stop is reported as interrupted, not as a
    // connection error.
    if (proxy_or_session_stop().raised())
        return drop(VPN_ERR_INTERRUPTED);
    if (rc != 0) {
        // Kept before the calls below can change errno.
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
        // From here the backend can find the pair by vfd. The lock covers only the slot, since the
        // client list belongs to this thread.
        mtx_guard hold(table_lock());
        sock_prx_fd_hash[c->vfd] = {slot_kind::tcp, nfd, nullptr};
    }
    link_client(c);
    // The backend may be waiting on a set of sockets without this one; the wake makes it look at
    // the table again.
    wake_backend();
    octets p = octets_of(c->cli_ip);
    octets d = octets_of(c->srv_ip);
    VPN_LOG_INFO_(
        "sock proxy accept tcp client (%d.%d.%d.%d:%u-->%d.%d.%d.%d:%u), nfd: %d, vfd: %d", p.a,
        p.b, p.c, p.d, ntohs(c->cli_port), d.a, d.b, d.c, d.d, ntohs(c->srv_port), c->nfd, c->vfd);
    return VPN_OK;
}

// Carries one read from the local client to the destination. buf must hold kReadMax bytes. On any
// failure or stop the client is freed, so c may be used afterwards only if the result is VPN_OK or
// a byte count.
int handle_sock_proxy_tcp_client(sock_proxy_client* c, char* buf) {
    ssize_t n = recv(c->nfd, buf, kReadMax, MSG_DONTWAIT);
    if (stopping()) {
        sock_proxy_free_client(c);
        return VPN_ERR_INTERRUPTED;
    }
    // Readiness reported by poll may have passed by now; the client is kept and tried again in the
    // next pass.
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
    // Returns when all n bytes are taken, on an error, or on a stop. A short count is treated as a
    // failure, because the missing bytes would leave a gap in the stream.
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

// Forwards one datagram. Each gets a stack socket and a record of its own; the record keeps the
// sender's address and port, so that an answer arriving on that socket can be matched to the
// sender.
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
    // Checked per datagram, as a UDP socket has no accept at which to test the peer once.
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
    // The record borrows the entry's socket through nfd. Its own reference keeps that socket open
    // even if the entry is closed before the record is done.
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
        // There is no stack socket to close here; the later failure path closes vfd before it
        // frees the record.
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
    // A datagram goes out whole or not at all, so any count other than n is a failure.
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
        // Filled only after the send succeeded, so the failure path above can free the record with
        // no one else knowing it. Once the lock is released the record is shared through the table
        // and is not touched here again.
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
    // The destructor releases the references on every way out, including an exception from the
    // vectors below.
    struct held_entries {
        std::vector<sock_proxy_entry*> list = hold_entries();
        ~held_entries() { release_entries(list); }
    } held;
    // The order is fixed: the notifier at 0, then the entries, then the clients. With 2 entries
    // and 3 clients the entries are at 1 and 2 and the clients at 3 to 5; the loops below rely on
    // these positions.
    std::vector<pollfd> fds;
    std::vector<sock_proxy_client*> clients;
    fds.push_back({sock_prx_front_notifier.recv_sock, POLLIN, 0});
    for (sock_proxy_entry* e : held.list)
        fds.push_back({e->fd, POLLIN, 0});
    for (sock_proxy_client* c = sock_proxy_client_list_head; c != nullptr; c = c->next) {
        fds.push_back({c->nfd, POLLIN, 0});
        clients.push_back(c);
    }
    // No timeout: a new entry, a closed one or a stop must make one of these descriptors ready,
    // which is why entry_create and entry_close call wake_front.
    int ready = poll(fds.data(), fds.size(), -1);
    // Looked at before the result, so a stop wins over any pending traffic or error.
    if (stopping()) {
        VPN_LOG_INFO_("sock proxy front thread, interrupted");
        return false;
    }
    // A signal only ends this pass; any other poll error ends the thread's loop.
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
        // Handler results are ignored: a failed accept or datagram must not end the service of the
        // other sockets.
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
    // Goes over the snapshot, not the list, because a freed client is unlinked on the way. Clients
    // accepted in this pass are not in it and are first polled in the next one.
    for (size_t i = 0; i < clients.size(); ++i) {
        if (fds[first_client + i].revents == 0)
            continue;
        handle_sock_proxy_tcp_client(clients[i], buf);
        if (stopping())
            return false;
    }
    // Takes in the wake-up; left unread, the notifier would stay readable and poll would return at
    // once each time. If reading it fails, the loop ends, as the thread could no longer be woken.
    if (fds[0].revents != 0 && sock_notifier_recv(&sock_prx_front_notifier) != 0)
        return false;
    return true;
}

}  // namespace

// Runs passes until a stop or a failure, then tears down whatever is left. arg is the starter's
// semaphore and must stay valid until it has been posted.
int sock_proxy_front_thread(void* arg) {
    set_signal_handler();
    thrd_set_name("sock_proxy_front_thread");
    sock_proxy_client_list_head = nullptr;
    // Entries are served by the run they were made in.
    take_out_all_entries();
    sema_post(static_cast<sema_t*>(arg));  // gone after this
    // The buffer and the vectors of each pass may throw bad_alloc. Caught here, it still leads to
    // the clean-up below.
    try {
        std::vector<char> buf(kReadMax);
        while (!stopping() && front_pass(buf.data())) {
        }
    } catch (const std::exception& e) {
        VPN_LOG_ERROR_("sock proxy front thread: %s", e.what());
    }
    // Entries go first, so that no new local client can connect while the existing ones are freed.
    // This runs after a normal stop and after a failed pass alike.
    take_out_all_entries();
    while (sock_proxy_client_list_head != nullptr)
        sock_proxy_free_client(sock_proxy_client_list_head);
    VPN_LOG_INFO_("sock proxy front thread end");
    // Comes last, after this thread's lists are empty.
    thread_leave(&sock_prx_front_thd);
    return 0;
}

}  // namespace sock_proxy
