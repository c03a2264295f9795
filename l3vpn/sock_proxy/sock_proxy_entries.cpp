// The port proxy's entries: one local socket each, made, updated and closed
// by any thread (the application, the sign-on worker) and served by the
// front thread.
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dovev_vpn.h"
#include "proxy_io.h"
#include "sock_proxy_internal.h"
#include "vpn_c_boundary.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_http_proxy.h"
#include "vpn_log.h"
#include "vpn_sock_proxy.h"

namespace sock_proxy {
namespace {

constexpr int kBacklog = 128;
// One byte of the field is kept for the terminating zero, so a host of exactly kHostMax characters
// still fits whole.
constexpr size_t kHostMax = sizeof(sock_proxy_entry{}.srv_host) - 1;

// Head of a doubly linked list in which each entry's prev_link points at the pointer that leads to
// it: this head or the previous entry's next.
sock_proxy_entry* sock_proxy_bind_list_head = nullptr;  // under list_lock()

const char* proto_name(uint32_t proto) {
    return proto == SOCK_PROXY_UDP ? "udp" : "tcp";
}

// List lock held. The entry goes in at the head, and prev_link lets it be unlinked later without a
// walk or a special case for the first entry. The list takes over the reference that refs was set
// to at creation.
void link_entry(sock_proxy_entry* e) {
    e->next = sock_proxy_bind_list_head;
    e->prev_link = &sock_proxy_bind_list_head;
    if (e->next != nullptr)
        e->next->prev_link = &e->next;
    sock_proxy_bind_list_head = e;
    e->listed = true;
}

// List lock held.
void drop_ref(sock_proxy_entry* e) {
    // An entry starts with refs 1 for the list. Held by one front pass it has 2; closing it then
    // leaves 1, and the socket and memory go only when the pass releases it. Nobody may touch the
    // entry after dropping their own reference.
    if (--e->refs > 0)
        return;
    if (e->fd != 0 && e->fd != -1)
        close(e->fd);
    free(e);
}

// List lock held, and the result is good only while it stays held or a reference is taken.
// local_port is in network byte order, like sin_port.
sock_proxy_entry* find_by_local_port(uint32_t proto, uint16_t local_port) {
    for (sock_proxy_entry* e = sock_proxy_bind_list_head; e != nullptr; e = e->next)
        if (e->proto == proto && e->bind_addr.sin_port == local_port)
            return e;
    return nullptr;
}

// List lock held. The host is compared as text, not by address, so two spellings of one name count
// as two destinations.
sock_proxy_entry* find_by_destination(uint32_t proto, const char* host, uint16_t port) {
    for (sock_proxy_entry* e = sock_proxy_bind_list_head; e != nullptr; e = e->next)
        if (e->proto == proto && e->srv_port == port && strcmp(e->srv_host, host) == 0)
            return e;
    return nullptr;
}

// snprintf cuts what does not fit and always terminates; entry_create has already refused longer
// names, so nothing is cut here.
void set_host(sock_proxy_entry* e, const char* host) {
    snprintf(e->srv_host, sizeof e->srv_host, "%s", host);
}

bool tunnel_connected() {
    uint32_t status = g_l3vpn_data.sess.status;
    return status == VPN_STATUS_CONNECTED || status == VPN_STATUS_BOTH_CONNECTED;
}

// Gives the entry on local_port a new destination while its socket stays as it is, so the
// application can go on using the same local port. Clients already accepted keep the address
// copied for them.
int update_entry(uint32_t proto, const char* host, uint16_t port, uint16_t local_port) {
    {
        // A first look, so that an unknown port fails at once instead of after a name lookup. The
        // lock ends with this block.
        mtx_guard hold(list_lock());
        if (find_by_local_port(proto, local_port) == nullptr) {
            VPN_LOG_INFO_("sock proxy (%s) 127.0.0.1:%d <--> %s:%u (update host), item not found",
                          proto_name(proto), ntohs(local_port), host, ntohs(port));
            return VPN_ERR_NOT_FOUND;
        }
    }
    // Resolved without the lock: the front thread takes it at every pass,
    // and a name may take the stack's resolver seconds.
    uint32_t ip = dns_resolve_v4(host);
    mtx_guard hold(list_lock());
    // Looked up again because the entry may have been closed, and freed, while the name was being
    // resolved; a pointer kept from the first look could dangle.
    sock_proxy_entry* e = find_by_local_port(proto, local_port);
    if (e == nullptr) {
        VPN_LOG_INFO_("sock proxy (%s) 127.0.0.1:%d <--> %s:%u (update host), item not found",
                      proto_name(proto), ntohs(local_port), host, ntohs(port));
        return VPN_ERR_NOT_FOUND;
    }
    // The new host is stored even if it did not resolve. srv_ip then holds kUnresolved, so later
    // clients are refused rather than sent to the former destination.
    set_host(e, host);
    e->srv_port = port;
    e->srv_ip = ip;
    if (ip == kUnresolved) {
        VPN_LOG_ERROR_("!!! dovev_vpn_sock_proxy_entry_create, can't get ip of [%s]", e->srv_host);
        return VPN_ERR_UNKNOWN_HOST;
    }
    VPN_LOG_INFO_("sock proxy (%s) 127.0.0.1:%d <--> %s:%u (update host)", proto_name(proto),
                  ntohs(local_port), e->srv_host, ntohs(port));
    return VPN_OK;
}

// Binds the local socket first and lists the entry last. Until link_entry no other thread knows
// the entry, so each failure path just closes the socket and frees the memory. port_io carries the
// wanted port in and the bound one out.
int create_entry(uint32_t proto, const char* host, uint16_t port, uint32_t* ip_out,
                 uint16_t* port_io, int options) {
    int type = proto == SOCK_PROXY_UDP ? SOCK_DGRAM : SOCK_STREAM;
    // Non-blocking: a client that resets before its accept must not hold the
    // front thread in accept.
    int fd = socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        VPN_LOG_ERROR_("dovev_vpn_sock_proxy_entry_create: socket failed, error %u",
                       static_cast<unsigned>(errno));
        return VPN_ERR_SOCKET_CREATE;
    }
    // Lets a TCP port be bound again while old connections on it are still in TIME_WAIT.
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr = proxy_listen_addr(*port_io);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Saved at once, since logging may change errno before it is printed.
        int err = errno;
        VPN_LOG_ERROR_("dovev_vpn_sock_proxy_entry_create: bind failed, error %u: %s",
                       static_cast<unsigned>(err), strerror(err));
        close(fd);
        return VPN_ERR_SOCKET_BIND;
    }
    // Only TCP listens; a UDP socket can receive as soon as it is bound.
    if (proto == SOCK_PROXY_TCP && listen(fd, kBacklog) != 0) {
        VPN_LOG_ERROR_("dovev_vpn_sock_proxy_entry_create: listen failed, error %u",
                       static_cast<unsigned>(errno));
        close(fd);
        return VPN_ERR_SOCKET_LISTEN;
    }
    // Reads back the port really bound: when bind is given port 0 the kernel picks one, and the
    // caller must learn which.
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        VPN_LOG_ERROR_("dovev_vpn_sock_proxy_entry_create: getsockname failed, error %u",
                       static_cast<unsigned>(errno));
        close(fd);
        return VPN_ERR_SOCKET_BIND;
    }
    const uint8_t* ip = reinterpret_cast<const uint8_t*>(&addr.sin_addr.s_addr);
    VPN_LOG_INFO_("sock proxy (%s) %d.%d.%d.%d:%d <--> %s:%u", proto_name(proto), ip[0], ip[1],
                  ip[2], ip[3], ntohs(addr.sin_port), host, ntohs(port));

    // calloc leaves srv_ip at 0, which the front thread takes as "host is not set".
    auto* e = static_cast<sock_proxy_entry*>(calloc(1, sizeof(sock_proxy_entry)));
    if (e == nullptr) {
        close(fd);
        return VPN_ERR_NOMEM;
    }
    e->fd = fd;
    e->bind_addr = addr;
    e->proto = proto;
    e->srv_port = port;
    set_host(e, host);
    // This is the list's own reference, dropped by take_out_entry.
    e->refs = 1;
    // With other options the lookup is skipped and srv_ip stays 0, so clients are turned away
    // until an update supplies a destination. The lookup runs without the list lock, as in
    // update_entry.
    if (options == 0) {
        e->srv_ip = dns_resolve_v4(e->srv_host);
        if (e->srv_ip == kUnresolved) {
            VPN_LOG_ERROR_("!!! dovev_vpn_sock_proxy_entry_create, can't get ip of [%s]",
                           e->srv_host);
            close(fd);
            free(e);
            return VPN_ERR_UNKNOWN_HOST;
        }
    }
    *ip_out = htonl(INADDR_LOOPBACK);
    *port_io = addr.sin_port;
    {
        mtx_guard hold(list_lock());
        link_entry(e);
    }
    // The front thread may be in a poll that began before this entry was listed; the wake makes it
    // start a new pass that includes the socket.
    wake_front();
    return VPN_OK;
}

// Checks the request, then takes one of three ways: options 0 reuses an entry with the same
// destination or creates one, PROXY_ENTRY_UPDATE changes the entry on *port_io, and other options
// create without resolving. Ports are in network byte order.
int entry_create(const char* host, uint16_t port, int proto, uint32_t* ip_out, uint16_t* port_io,
                 int options) {
    if (ip_out == nullptr || port_io == nullptr ||
        (proto != SOCK_PROXY_TCP && proto != SOCK_PROXY_UDP))
        return VPN_ERR_PARAMETER;
    if (!tunnel_connected()) {
        VPN_LOG_ERROR_("dovev_vpn_sock_proxy_entry_create, vpn is not connected");
        return VPN_ERR_GENERIC;
    }
    if ((g_l3vpn_data.sess.flags & VPN_FLAG_PORT_PROXY) == 0) {
        VPN_LOG_ERROR_("dovev_vpn_sock_proxy_entry_create, sock proxy is not enabled");
        return VPN_ERR_GENERIC;
    }
    // A null host is treated as an empty one from here on.
    const char* text = host != nullptr ? host : "";
    if ((options & PROXY_ENTRY_ANY_HOST) && text[0] == '\0')
        text = "*";
    // A name cut to fit would resolve to another host.
    if (strlen(text) > kHostMax) {
        VPN_LOG_ERROR_("dovev_vpn_sock_proxy_entry_create, host name of %zu characters is too long",
                       strlen(text));
        return VPN_ERR_BUFFER_SMALL;
    }
    uint32_t p = static_cast<uint32_t>(proto);
    // A second plain request for the same protocol, host and port gets the first one's local port,
    // which overwrites whatever port the caller asked for. No new socket is made.
    if (options == 0) {
        mtx_guard hold(list_lock());
        if (sock_proxy_entry* e = find_by_destination(p, text, port)) {
            *ip_out = htonl(INADDR_LOOPBACK);
            *port_io = e->bind_addr.sin_port;
            VPN_LOG_INFO_("sock proxy (%s) 127.0.0.1:%d <--> %s:%u (already bind)", proto_name(p),
                          ntohs(e->bind_addr.sin_port), e->srv_host, ntohs(port));
            return VPN_OK;
        }
    }
    if (options & PROXY_ENTRY_UPDATE)
        return update_entry(p, text, port, *port_io);
    return create_entry(p, text, port, ip_out, port_io, options);
}

// The entry is found by protocol and local port alone; ip serves only the log line.
int entry_close(uint32_t ip, uint16_t local_port, int proto) {
    const uint8_t* o = reinterpret_cast<const uint8_t*>(&ip);
    VPN_LOG_INFO_("sock proxy try close %d.%d.%d.%d:%u", o[0], o[1], o[2], o[3], ntohs(local_port));
    {
        mtx_guard hold(list_lock());
        sock_proxy_entry* e = find_by_local_port(static_cast<uint32_t>(proto), local_port);
        if (e == nullptr)
            return VPN_ERR_NOT_FOUND;
        // Logged before take_out_entry, which may free the entry.
        VPN_LOG_INFO_("sock proxy close %s:%u", e->srv_host, ntohs(e->srv_port));
        take_out_entry(e);
    }
    // The front thread lets go of the socket it may be waiting on.
    wake_front();
    return VPN_OK;
}

}  // namespace

// Recursive because take_out_entry locks it again under entry_close and take_out_all_entries. The
// function-local static is built on first use.
mtx_t* list_lock() {
    static static_mtx lock(MTX_RECURSIVE);
    return lock.get();
}

// Takes a snapshot with one reference per entry, so the front thread can poll without the lock
// while others close entries. The result must go to release_entries.
std::vector<sock_proxy_entry*> hold_entries() {
    std::vector<sock_proxy_entry*> held;
    mtx_guard hold(list_lock());
    for (sock_proxy_entry* e = sock_proxy_bind_list_head; e != nullptr; e = e->next) {
        ++e->refs;
        held.push_back(e);
    }
    return held;
}

// The caller must already know that the entry is alive, through the list lock or a reference of
// its own.
void hold_entry(sock_proxy_entry* e) {
    mtx_guard hold(list_lock());
    ++e->refs;
}

void release_entry(sock_proxy_entry* e) {
    mtx_guard hold(list_lock());
    drop_ref(e);
}

void release_entries(const std::vector<sock_proxy_entry*>& held) {
    mtx_guard hold(list_lock());
    for (sock_proxy_entry* e : held)
        drop_ref(e);
}

// Unlinks the entry and drops the list's reference. A second call does nothing, provided the
// caller still holds a reference; without one, the entry may be gone on return.
void take_out_entry(sock_proxy_entry* e) {
    mtx_guard hold(list_lock());
    if (!e->listed)
        return;
    *e->prev_link = e->next;
    if (e->next != nullptr)
        e->next->prev_link = e->prev_link;
    e->next = nullptr;
    e->prev_link = nullptr;
    e->listed = false;
    // Served no more from now on, though a holder may keep the socket open a
    // little longer: the shutdown also wakes the front thread's wait.
    if (e->fd != 0 && e->fd != -1)
        shutdown(e->fd, SHUT_RDWR);
    drop_ref(e);
}

// Each call removes the current head, so the loop ends with an empty list. The lock is held
// throughout, so no entry can be added in between.
void take_out_all_entries() {
    mtx_guard hold(list_lock());
    while (sock_proxy_bind_list_head != nullptr)
        take_out_entry(sock_proxy_bind_list_head);
}

// Copies the destination under the lock, so that a concurrent update cannot give a new host with
// an old address. The copy can be out of date once the lock is released, listed included.
entry_target target_of(const sock_proxy_entry* e) {
    entry_target t;
    mtx_guard hold(list_lock());
    t.srv_ip = e->srv_ip;
    t.srv_port = e->srv_port;
    memcpy(t.srv_host, e->srv_host, sizeof t.srv_host);
    t.listed = e->listed;
    return t;
}

}  // namespace sock_proxy

extern "C" int dovev_vpn_sock_proxy_entry_create(const char* host, uint16_t port, int proto,
                                                 uint32_t* ip_out, uint16_t* port_io, int options) {
    return c_boundary("dovev_vpn_sock_proxy_entry_create", VPN_ERR_GENERIC, [&] {
        return sock_proxy::entry_create(host, port, proto, ip_out, port_io, options);
    });
}

extern "C" int dovev_vpn_sock_proxy_entry_close(uint32_t ip, uint16_t local_port, int proto) {
    return c_boundary("dovev_vpn_sock_proxy_entry_close", VPN_ERR_GENERIC,
                      [&] { return sock_proxy::entry_close(ip, local_port, proto); });
}

// Options 0 means the name is resolved now and an existing UDP entry for the same destination is
// reused.
extern "C" int dovev_vpn_udp_proxy_entry_create(const char* host, uint16_t port, uint32_t* ip,
                                                uint16_t* port_io) {
    return dovev_vpn_sock_proxy_entry_create(host, port, SOCK_PROXY_UDP, ip, port_io, 0);
}

// Port 0 counts as nothing to close and succeeds; other ports that match no entry give
// VPN_ERR_NOT_FOUND.
extern "C" int dovev_vpn_udp_proxy_entry_close(uint32_t ip, uint16_t local_port) {
    if (local_port == 0)
        return VPN_OK;
    return dovev_vpn_sock_proxy_entry_close(ip, local_port, SOCK_PROXY_UDP);
}
