// The local listeners of the layer-4 session: made, updated and closed by
// any thread, watched and accepted on by the loop. They outlive a run.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dovev_vpn.h"
#include "l4vpn_internal.h"
#include "osal.h"
#include "vpn_c_boundary.h"
#include "vpn_errors.h"
#include "vpn_log.h"

namespace {

// Keeps a linked list of loopback or all-interface TCP sockets, each paired with a remote host and
// port. Creating one binds a socket to a port the system picks, resolves the remote name where
// needed, links the entry and wakes the loop through the notifier. The loop borrows the whole list
// for one round by taking a reference on each entry, so an entry taken out meanwhile keeps its
// socket until the round ends. Ports are stored in network byte order.
constexpr uint32_t kNoAddress = 0xFFFFFFFFu;
constexpr int kListenBacklog = 128;

// sock_prx_bind_list_lock guards the list, every listener's remote side and
// its references. Recursive, made on first use.
mtx_t* sock_prx_bind_list_lock() {
    static static_mtx lock(MTX_RECURSIVE);
    return lock.get();
}

l4vpn_bind_entry* sock_proxy_bind_list_head = nullptr;

// New entries go to the front. prev_link points at whichever pointer leads to this entry, the head
// variable or the previous entry's next, so removal needs neither a search nor a special case for
// the head.
void link_entry(l4vpn_bind_entry* e) {
    e->next = sock_proxy_bind_list_head;
    e->prev_link = &sock_proxy_bind_list_head;
    if (sock_proxy_bind_list_head != nullptr)
        sock_proxy_bind_list_head->prev_link = &e->next;
    sock_proxy_bind_list_head = e;
    e->listed = true;
}

// The entry must be listed, since prev_link is null otherwise. With A, B, C listed, removing B
// sets A's next to C and C's prev_link to the address of A's next.
void unlink_entry(l4vpn_bind_entry* e) {
    *e->prev_link = e->next;
    if (e->next != nullptr)
        e->next->prev_link = e->prev_link;
    e->next = nullptr;
    e->prev_link = nullptr;
    e->listed = false;
}

// List lock held.
void drop_ref(l4vpn_bind_entry* e) {
    // The list owns one reference and a round of the loop another. Closing a watched entry goes
    // from 2 to 1 and leaves the socket open; the loop's release then reaches 0, closes it and
    // frees the entry.
    if (--e->refs > 0)
        return;
    close(e->listen_fd);
    free(e);
}

// Unlinks and drops the list's reference; list lock held.
void take_out(l4vpn_bind_entry* e) {
    // A second removal does nothing, so the list's single reference cannot be dropped twice. The
    // caller must not use the entry afterwards unless it holds a reference of its own.
    if (!e->listed)
        return;
    unlink_entry(e);
    drop_ref(e);
}

// Takes the port in network order, as bind_addr stores it. The result is valid only while the list
// lock is held, or with a reference.
l4vpn_bind_entry* find_by_local_port(uint16_t port_net) {
    for (l4vpn_bind_entry* e = sock_proxy_bind_list_head; e != nullptr; e = e->next)
        if (e->bind_addr.sin_port == port_net)
            return e;
    return nullptr;
}

l4vpn_bind_entry* find_by_target(uint16_t srv_port, const char* host) {
    for (l4vpn_bind_entry* e = sock_proxy_bind_list_head; e != nullptr; e = e->next)
        if (e->srv_port == srv_port && strcmp(e->srv_host, host) == 0)
            return e;
    return nullptr;
}

void set_host(l4vpn_bind_entry* e, const char* host) {
    snprintf(e->srv_host, sizeof e->srv_host, "%s", host);
}

int update_listener(const char* host, uint16_t port, uint16_t local_port) {
    int local = ntohs(local_port);
    {
        mtx_guard hold(sock_prx_bind_list_lock());
        // Checked first so that an unknown port costs no name lookup.
        if (find_by_local_port(local_port) == nullptr) {
            VPN_LOG_INFO_("sock proxy (tcp) 127.0.0.1:%d <--> %s:%u (update host), item not found",
                          local, host, ntohs(port));
            return VPN_ERR_NOT_FOUND;
        }
    }
    // Resolved without the lock: the loop waits for it at every round, and a
    // name may take the tunnel service seconds.
    uint32_t addr = l4vpn_dns_resovle(host);
    mtx_guard hold(sock_prx_bind_list_lock());
    // Searched again rather than kept from the first check: the entry may have been closed and
    // freed while the lock was open.
    l4vpn_bind_entry* e = find_by_local_port(local_port);
    if (e == nullptr) {
        VPN_LOG_INFO_("sock proxy (tcp) 127.0.0.1:%d <--> %s:%u (update host), item not found",
                      local, host, ntohs(port));
        return VPN_ERR_NOT_FOUND;
    }
    set_host(e, host);
    e->srv_port = port;
    e->srv_ip = addr;
    // The new host and port are already stored here, so after a failed lookup the listener stays
    // listed with kNoAddress as its remote address.
    if (addr == kNoAddress) {
        VPN_LOG_ERROR_("!!! l4vpn_proxy_create, can't get ip of [%s]", e->srv_host);
        return VPN_ERR_UNKNOWN_HOST;
    }
    VPN_LOG_INFO_("sock proxy (tcp) 127.0.0.1:%d <--> %s:%u (update host)", local, e->srv_host,
                  ntohs(port));
    return VPN_OK;
}

int create_listener(const vpn_session* sess, const char* host, uint16_t port, uint32_t* out_ip,
                    uint16_t* out_port, int flags) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        VPN_LOG_ERROR_("l4vpn_proxy_create: socket failed, error %u", static_cast<unsigned>(errno));
        return VPN_ERR_SOCKET_CREATE;
    }
    // The port stays 0, which lets the system choose a free one; getsockname below reads back the
    // choice.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl((sess->flags & VPN_FLAG_BIND_ALL) ? INADDR_ANY : INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        VPN_LOG_ERROR_("l4vpn_proxy_create: bind failed, error %u: %s",
                       static_cast<unsigned>(errno), strerror(errno));
        close(fd);
        return VPN_ERR_SOCKET_BIND;
    }
    if (listen(fd, kListenBacklog) != 0) {
        VPN_LOG_ERROR_("l4vpn_proxy_create: listen failed, error %u", static_cast<unsigned>(errno));
        close(fd);
        return VPN_ERR_SOCKET_LISTEN;
    }
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        VPN_LOG_ERROR_("l4vpn_proxy_create: getsockname failed, error %u",
                       static_cast<unsigned>(errno));
        close(fd);
        return VPN_ERR_SOCKET_BIND;
    }
    l4_octets bound = l4_octets_of(addr.sin_addr.s_addr);
    VPN_LOG_INFO_("sock proxy (tcp) %d.%d.%d.%d:%d <--> %s:%u", bound.a, bound.b, bound.c, bound.d,
                  ntohs(addr.sin_port), host, ntohs(port));
    *out_ip = htonl(INADDR_LOOPBACK);
    *out_port = addr.sin_port;

    auto* e = static_cast<l4vpn_bind_entry*>(calloc(1, sizeof(l4vpn_bind_entry)));
    if (e == nullptr) {
        close(fd);
        return VPN_ERR_NOMEM;
    }
    e->bind_addr = addr;
    e->srv_port = port;
    set_host(e, host);
    e->listen_fd = fd;
    // This is the list's reference, counted before the entry is linked.
    e->refs = 1;
    // With other flags there is no lookup and srv_ip stays 0 from calloc. The lookup runs without
    // the list lock, as no other thread can see the entry yet.
    if (flags == 0) {
        e->srv_ip = l4vpn_dns_resovle(e->srv_host);
        if (e->srv_ip == kNoAddress) {
            VPN_LOG_ERROR_("!!! l4vpn_proxy_create, can't get ip of [%s]", e->srv_host);
            close(fd);
            free(e);
            return VPN_ERR_UNKNOWN_HOST;
        }
    }
    {
        mtx_guard hold(sock_prx_bind_list_lock());
        link_entry(e);
    }
    // The loop builds its poll set once per round, so it must be woken to watch the new socket.
    l4vpn_notify();
    return VPN_OK;
}

}  // namespace

// The entries stay valid after the lock is released because each carries an extra reference. Every
// hold needs one matching release of the same vector.
std::vector<l4vpn_bind_entry*> l4vpn_listeners_hold() {
    std::vector<l4vpn_bind_entry*> held;
    mtx_guard hold(sock_prx_bind_list_lock());
    for (l4vpn_bind_entry* e = sock_proxy_bind_list_head; e != nullptr; e = e->next) {
        ++e->refs;
        held.push_back(e);
    }
    return held;
}

// Runs when the round is over, so a descriptor is not closed, and its number reused, while poll
// still watches it.
void l4vpn_listeners_release(const std::vector<l4vpn_bind_entry*>& held) {
    mtx_guard hold(sock_prx_bind_list_lock());
    for (l4vpn_bind_entry* e : held)
        drop_ref(e);
}

void l4vpn_listener_take_out(l4vpn_bind_entry* entry) {
    mtx_guard hold(sock_prx_bind_list_lock());
    take_out(entry);
}

// Copies the target under one lock, so address, port and name belong together even if an update
// runs. The caller needs a reference on the entry; listed tells whether it has been taken out
// since.
l4vpn_listener_target l4vpn_listener_target_of(const l4vpn_bind_entry* entry) {
    l4vpn_listener_target t;
    mtx_guard hold(sock_prx_bind_list_lock());
    t.srv_ip = entry->srv_ip;
    t.srv_port = entry->srv_port;
    memcpy(t.srv_host, entry->srv_host, sizeof t.srv_host);
    t.listed = entry->listed;
    return t;
}

// The port is in network order. Flag 2 updates the listener whose local port is passed in through
// out_port; it is tested before flag 1, so flags 3 also updates.
extern "C" int l4vpn_proxy_create(const char* host, uint16_t port, uint32_t* out_ip,
                                  uint16_t* out_port, int flags) {
    return c_boundary("l4vpn_proxy_create", VPN_ERR_GENERIC, [&]() -> int {
        const char* text = host != nullptr ? host : "";
        VPN_LOG_INFO_("l4vpn_proxy_create, host:%s, port:%d.", text, ntohs(port));
        if (out_ip == nullptr || out_port == nullptr)
            return VPN_ERR_PARAMETER;
        uint32_t status = 0;
        vpn_session* sess = l4vpn_current_session(&status);
        if (sess == nullptr) {
            VPN_LOG_INFO_("l4vpn_proxy_create, the l4vpn_data.sess is null, do nothing");
            *out_port = 0;
            return VPN_ERR_GENERIC;
        }
        if (status != VPN_STATUS_CONNECTED && status != VPN_STATUS_BOTH_CONNECTED) {
            VPN_LOG_INFO_("l4vpn_proxy_create, vpn(%d) is not connected, do nothing",
                          static_cast<int>(status));
            *out_port = 0;
            return VPN_ERR_GENERIC;
        }
        // Only plain requests share a listener: a second call for the same host and port gets the
        // existing local port back.
        if (flags == 0) {
            mtx_guard hold(sock_prx_bind_list_lock());
            char wanted[64];
            // Cut to 63 characters before it is compared with the stored name.
            snprintf(wanted, sizeof wanted, "%s", text);
            if (l4vpn_bind_entry* e = find_by_target(port, wanted)) {
                *out_ip = htonl(INADDR_LOOPBACK);
                *out_port = e->bind_addr.sin_port;
                VPN_LOG_INFO_("sock proxy (tcp) 127.0.0.1:%d <--> %s:%u (already bind)",
                              ntohs(e->bind_addr.sin_port), e->srv_host, ntohs(port));
                return VPN_OK;
            }
        }
        if (flags & 2)
            return update_listener(text, port, *out_port);
        if ((flags & 1) && text[0] == '\0')
            text = "*";
        return create_listener(sess, text, port, out_ip, out_port, flags);
    });
}

// Unlike in l4vpn_proxy_create, the port is in host order. The address is only logged; the local
// port alone selects the listener.
extern "C" int l4vpn_proxy_close(const char* ip, uint16_t port) {
    return c_boundary("l4vpn_proxy_close", VPN_ERR_GENERIC, [&]() -> int {
        VPN_LOG_DEBUG_("l4vpn_proxy_close, %s:%u", ip != nullptr ? ip : "", port);
        {
            mtx_guard hold(sock_prx_bind_list_lock());
            l4vpn_bind_entry* e = find_by_local_port(htons(port));
            if (e == nullptr)
                return VPN_ERR_NOT_FOUND;
            // Logged before take_out, which may free the entry.
            VPN_LOG_INFO_("sock proxy close %s:%u", e->srv_host, ntohs(e->srv_port));
            take_out(e);
        }
        // The loop lets its reference go, and with it the socket.
        l4vpn_notify();
        return VPN_OK;
    });
}

extern "C" void l4vpn_listen_cleanup(void) {
    c_boundary("l4vpn_listen_cleanup", 0, [&]() -> int {
        VPN_LOG_INFO_("l4vpn_listen_cleanup: l4vpn listen cleanup start.");
        {
            mtx_guard hold(sock_prx_bind_list_lock());
            // Each pass removes the head, so the loop ends with an empty list. Entries the loop
            // still holds survive until its release.
            while (l4vpn_bind_entry* e = sock_proxy_bind_list_head) {
                l4_octets local = l4_octets_of(e->bind_addr.sin_addr.s_addr);
                l4_octets remote = l4_octets_of(e->srv_ip);
                VPN_LOG_DEBUG_("l4vpn close listen, %d.%d.%d.%d:%u-->%d.%d.%d.%d:%u", local.a,
                               local.b, local.c, local.d, ntohs(e->bind_addr.sin_port), remote.a,
                               remote.b, remote.c, remote.d, ntohs(e->srv_port));
                take_out(e);
            }
        }
        l4vpn_notify();
        VPN_LOG_INFO_("l4vpn_listen_cleanup: l4vpn listen cleanup finished.");
        return 0;
    });
}

extern "C" uint32_t l4vpn_dns_resovle(const char* host) {
    in_addr direct{};
    if (host != nullptr && inet_pton(AF_INET, host, &direct) == 1)
        return direct.s_addr;
    uint32_t addr = kNoAddress;
    // No name, nothing to ask the gateway.
    int rc = host != nullptr && host[0] != '\0' ? dovev_vpn_resolve_host(nullptr, host, &addr)
                                                : VPN_ERR_PARAMETER;
    // Success without a usable address is treated as a failure too, which is why addr starts as
    // kNoAddress.
    if (rc != VPN_OK || addr == kNoAddress) {
        VPN_LOG_ERROR_("!!! l4vpn_dns_resovle, can't get ip of [%s]", host != nullptr ? host : "");
        return kNoAddress;
    }
    return addr;
}
