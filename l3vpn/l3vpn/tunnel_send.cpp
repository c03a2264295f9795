// Local side to gateway: packets from the device, gathered into one TLS write
// per wake-up, and packets the in-process stack queues; the dispatch between
// TLS and the speed tunnel; and the writes of whole messages that every
// sender of the run shares.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include "dovev_vpn.h"
#include "osal.h"
#include "tls_conn.h"
#include "tunnel_run_internal.h"
#include "vpn_errors.h"
#include "vpn_events.h"
#include "vpn_globals.h"
#include "vpn_log.h"
#include "vpn_speed_tunnel.h"
#include "vpn_tunnel_data.h"
#include "vpn_udp_tunnel.h"
#include "vpn_xtun.h"
#include "platform/tun_device.h"

namespace {

// The run's end: set once by whichever loop or sender ends it, and the
// wake-up both loops poll so they leave at once.
uint32_t g_run_ending = 0;
int g_wake_fd = -1;

// Device packets of one wake-up go out in one TLS write: up to this many
// bytes (a packet always fits the room left), or this many packets.
constexpr size_t kGatherBuffer = 256 * 1024;
constexpr size_t kPacketRoom = 65536;
constexpr size_t kGatherPackets = 128;
constexpr size_t kWakeRead = 256;
// A framed device's read may give a super-packet: room for the pieces of a
// few, so one TLS write still carries several.
constexpr size_t kGatherBufferFramed = 512 * 1024;
constexpr size_t kGatherPacketsFramed = 4 * XTUN_SPLIT_PACKETS;

// The MTU of the run's device (0: unknown), which no piece of a super-packet
// may pass.
size_t g_device_mtu = 0;

using route = packet_path;

// Over the speed tunnel: 0, or 46 after releasing it and telling the gateway.
int send_speed_tunnel(l3vpn_data* data, uint8_t* pkt, int len) {
    int rc = udp_send_data(&data->udp, pkt, len);
    if (rc == 0) {
        stat_send_add(static_cast<size_t>(len));
        return 0;
    }
    VPN_LOG_ERROR_("udp send failed, error %d", rc);
    udp_destroy(data);
    switch_tunnel(data);
    return VPN_ERR_UDP_SEND;
}

// The stack's writers and the run's end meet on the pipe's write end: a
// writer takes the number and counts itself under the queue's lock, and the
// end withdraws the number under it and closes it once no writer holds it.
struct pipe_writers {
    pipe_writers() { cnd_init(&released); }
    cnd_t released;  // broadcast when the last writer leaves
    int count = 0;   // under ssl_tunnel_write_lock
};

pipe_writers& writers() {
    static pipe_writers w;
    return w;
}

// Takes the whole queue out under its lock: the oldest entry is the last one.
ssl_data_entry* take_queue() {
    init_once();
    mtx_guard hold(&ssl_tunnel_write_lock);
    ssl_data_entry* head = lwip_to_ssl_data_list_head;
    lwip_to_ssl_data_list_head = nullptr;
    return head;
}

// The stack's packets of one wake-up that take TLS in a row go out in one
// write, each still a TLS write (a record) of its own.
constexpr size_t kStackRun = 64;

// After a TLS send toward the gateway: 0 with the packets counted, 41 on a
// stop, 3 when the write failed.
int tls_sent(l3vpn_data* data, bool ok, const tls_msg* msgs, size_t n) {
    if (vpn_session_stopping(&data->sess)) {
        tunnel_end(data, VPN_ERR_INTERRUPTED);
        return VPN_ERR_INTERRUPTED;
    }
    if (!ok) {
        VPN_LOG_ERROR_("ssl write failed, error %d, ssl error %d", errno, 0);
        return VPN_ERR_SSL_WRITE;
    }
    for (size_t i = 0; i < n; ++i) stat_send_add(msgs[i].len);
    return 0;
}

int tls_write_run(l3vpn_data* data, const tls_msg* msgs, size_t n) {
    auto* conn = static_cast<tls_conn*>(data->sess.ssl);
    bool ok = false;
    if (conn != nullptr) {
        tls_wait wait;
        wait.stop = &g_run_ending;
        wait.timeout_ms = tunnel_write_idle_ms(data);
        ok = tls_conn_write_each(conn, msgs, n, wait) == tls_status::ok;
    }
    return tls_sent(data, ok, msgs, n);
}

// Sends the queue's packets, oldest first, in their order; the first
// failure is the result and what follows it is not sent.
int send_stack_packets(l3vpn_data* data, ssl_data_entry* const* packets, size_t n) {
    tls_msg run[kStackRun];
    size_t run_len = 0;
    for (size_t i = 0; i < n; ++i) {
        const ssl_data_entry* e = packets[i];
        route r = dispatch_packet(data, e->data);
        if (r == route::tls) {
            run[run_len++] = {e->data, e->len};
            if (run_len < kStackRun) continue;
        }
        if (run_len != 0) {
            int rc = tls_write_run(data, run, run_len);
            run_len = 0;
            if (rc != 0) return rc;
        }
        if (r == route::invalid) return 1;
        if (r == route::speed_tunnel) {
            int rc = send_speed_tunnel(data, e->data, static_cast<int>(e->len));
            if (rc != 0) return rc;
        }
    }
    return run_len != 0 ? tls_write_run(data, run, run_len) : 0;
}

}  // namespace

void tunnel_run_begin() {
    __atomic_store_n(&g_run_ending, 0, __ATOMIC_RELEASE);
    g_wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void tunnel_run_finish() {
    if (g_wake_fd >= 0) close(g_wake_fd);
    g_wake_fd = -1;
}

int tunnel_wake_fd() { return g_wake_fd; }

void tunnel_device_begin(int fd) {
    g_device_mtu = 0;
    if (fd < 0) return;
    int mtu = tun_device_mtu(fd);
    if (mtu > 0) g_device_mtu = static_cast<size_t>(mtu);
    if (xtun_learn_framing(fd) == 1) VPN_LOG_INFO_("tun device %d carries offloads, mtu %d", fd, mtu);
}

void tunnel_end(l3vpn_data* data, int code) {
    // The first reason stays: the other loop's failure that follows it (a
    // write cut short by the end) is its consequence.
    int none = 0;
    __atomic_compare_exchange_n(&data->sess.error, &none, code, false, __ATOMIC_ACQ_REL,
                                __ATOMIC_ACQUIRE);
    __atomic_store_n(&g_run_ending, 1, __ATOMIC_RELEASE);
    if (g_wake_fd >= 0) {
        uint64_t one = 1;
        ssize_t ignored = write(g_wake_fd, &one, sizeof one);
        (void)ignored;
    }
}

int tunnel_error(const l3vpn_data* data) {
    return __atomic_load_n(&data->sess.error, __ATOMIC_ACQUIRE);
}

bool tunnel_finished(const l3vpn_data* data) {
    return vpn_session_stopping(&data->sess) || tunnel_error(data) != 0;
}

int tunnel_keepalive_s(const l3vpn_data* data) {
    auto k = static_cast<int32_t>(data->config.keepalive_interval);
    if (k > 60) return 60;
    return k <= 0 ? 30 : k;
}

int tunnel_write_idle_ms(const l3vpn_data* data) { return 3 * tunnel_keepalive_s(data) * 1000; }

bool tunnel_tls_write(l3vpn_data* data, const void* buf, size_t len, int idle_ms) {
    auto* conn = static_cast<tls_conn*>(data->sess.ssl);
    if (conn == nullptr) return false;
    tls_wait wait;
    // A stop request shuts the socket down, which ends this wait too.
    wait.stop = &g_run_ending;
    wait.timeout_ms = idle_ms;
    size_t put = 0;
    tls_status st = tls_conn_write(conn, buf, len, &put, wait);
    return st == tls_status::ok && put == len;
}

packet_path dispatch_packet(const l3vpn_data* data, const uint8_t* pkt) {
    if (__atomic_load_n(&data->udp_running, __ATOMIC_ACQUIRE) != 1) return route::tls;
    // TCP by the protocol field of either IP version.
    bool tcp = (pkt[0] >> 4) == 6 ? pkt[6] == 6 : pkt[9] == 6;
    switch (data->udp.dispatch_rule) {
        case 0: return route::tls;
        case 1: return tcp ? route::tls : route::speed_tunnel;
        case 2: return tcp ? route::speed_tunnel : route::tls;
        case 3: return route::speed_tunnel;
        default:
            VPN_LOG_ERROR_("fatal error, dispatch rule [%d]", static_cast<int>(data->udp.dispatch_rule));
            return route::invalid;
    }
}

extern "C" {

int handle_tun_dev(l3vpn_data* data) {
    static uint8_t buf[kGatherBufferFramed];
    struct read_packet {
        uint8_t* at;
        int len;
        route path;
    } packets[kGatherPacketsFramed];
    static size_t piece_lens[XTUN_SPLIT_PACKETS];
    bool framed = xtun_framed(data->tun_fd) != 0;
    size_t gather = framed ? kGatherBufferFramed : kGatherBuffer;
    size_t max_packets = framed ? kGatherPacketsFramed : kGatherPackets;
    size_t read_room = framed ? XTUN_SPLIT_ROOM : kPacketRoom;
    size_t read_packets = framed ? XTUN_SPLIT_PACKETS : 1;
    size_t count = 0;
    size_t used = 0;
    size_t speed_count = 0;
    int result = 0;
    while (count + read_packets <= max_packets && gather - used >= read_room) {
        size_t got = 0;
        int n = xtun_read_packets(data->tun_fd, buf + used, gather - used, piece_lens, read_packets,
                                  g_device_mtu, &got);
        if (n < 0) {
            VPN_LOG_ERROR_("failed to read tun device (fd %d), error %d", data->tun_fd, errno);
            result = VPN_ERR_SOCKET_READ;
            break;
        }
        if (n == 0) {
            if (count == 0) VPN_LOG_DEBUG_("read tun device, get 0 byte!!!");
            break;
        }
        for (size_t i = 0; i < got && result == 0; ++i) {
            route r = dispatch_packet(data, buf + used);
            if (r == route::invalid) {
                result = 1;
                break;
            }
            if (r == route::speed_tunnel) ++speed_count;
            packets[count++] = {buf + used, static_cast<int>(piece_lens[i]), r};
            used += piece_lens[i];
        }
        if (result != 0) break;
    }
    // The speed tunnel's packets of this wake go out together.
    if (speed_count != 0) {
        uint8_t* speed[kGatherPacketsFramed];
        int lens[kGatherPacketsFramed];
        size_t k = 0;
        for (size_t i = 0; i < count; ++i)
            if (packets[i].path == route::speed_tunnel) {
                speed[k] = packets[i].at;
                lens[k++] = packets[i].len;
            }
        int sent = 0;
        int rc = udp_send_batch(&data->udp, speed, lens, static_cast<int>(k), &sent);
        for (int i = 0; i < sent; ++i) stat_send_add(static_cast<size_t>(lens[i]));
        if (rc != 0) {
            VPN_LOG_ERROR_("udp send failed, error %d", rc);
            udp_destroy(data);
            switch_tunnel(data);
            if (result == 0) result = VPN_ERR_UDP_SEND;
        }
    }
    // The others as one TLS write: moved together where speed packets were between them.
    size_t tls_bytes = 0;
    for (size_t i = 0; i < count; ++i) {
        if (packets[i].path != route::tls) continue;
        if (buf + tls_bytes != packets[i].at) memmove(buf + tls_bytes, packets[i].at, static_cast<size_t>(packets[i].len));
        tls_bytes += static_cast<size_t>(packets[i].len);
    }
    if (tls_bytes != 0) {
        if (!tunnel_tls_write(data, buf, tls_bytes, tunnel_write_idle_ms(data))) {
            if (!tunnel_finished(data)) VPN_LOG_ERROR_("ssl write failed, error %d, SSL error %d", errno, 0);
            return VPN_ERR_SSL_WRITE;
        }
        for (size_t i = 0; i < count; ++i)
            if (packets[i].path == route::tls) stat_send_add(static_cast<size_t>(packets[i].len));
    }
    return result;
}

int vpn_tunnel_write(l3vpn_data* data, const void* packet, int len) {
    auto* pkt = static_cast<uint8_t*>(const_cast<void*>(packet));
    route r = dispatch_packet(data, pkt);
    if (r == route::invalid) return 1;
    if (r == route::speed_tunnel) return send_speed_tunnel(data, pkt, len);
    bool ok = tunnel_tls_write(data, pkt, static_cast<size_t>(len), tunnel_write_idle_ms(data));
    tls_msg sent = {pkt, static_cast<size_t>(len)};
    return tls_sent(data, ok, &sent, 1);
}

int write_to_vpn(void* packet, int len) {
    l3vpn_data* data = &g_l3vpn_data;
    uint32_t status = __atomic_load_n(&data->sess.status, __ATOMIC_ACQUIRE);
    if (status != VPN_STATUS_CONNECTED && status != VPN_STATUS_BOTH_CONNECTED) {
        VPN_LOG_INFO_("vpn is not connected now, drop packets!\n");
        free(packet);
        return VPN_ERR_DROPPED_NOT_CONNECTED;
    }
    auto* e = static_cast<ssl_data_entry*>(malloc(sizeof(ssl_data_entry)));
    if (e == nullptr) {
        free(packet);
        VPN_LOG_ERROR_("!!!write_to_vpn, failed to alloc memroy!!!");
        return VPN_ERR_NOMEM;
    }
    e->data = static_cast<uint8_t*>(packet);
    e->len = static_cast<uint32_t>(len);
    e->prev = nullptr;
    int fd;
    {
        init_once();
        mtx_guard hold(&ssl_tunnel_write_lock);
        e->next = lwip_to_ssl_data_list_head;
        if (e->next != nullptr) e->next->prev = e;
        lwip_to_ssl_data_list_head = e;
        // A queue that already held packets has its wake-up on the way, and
        // the tun thread takes the queue whole after reading it.
        if (e->next != nullptr) return 0;
        fd = data->pipe_wr;
        ++writers().count;
    }
    uint8_t wake = 1;
    ssize_t written = write(fd, &wake, 1);
    int err = errno;
    {
        mtx_guard hold(&ssl_tunnel_write_lock);
        if (--writers().count == 0) cnd_broadcast(&writers().released);
    }
    if (written != 1) {
        VPN_LOG_ERROR_("write_to_vpn: failed to write to pipe, error %d", err);
        return 1;
    }
    return 0;
}

int handle_lwip(l3vpn_data* data) {
    uint8_t wake[kWakeRead];
    if (read(data->pipe_rd, wake, sizeof wake) < 0) {
        VPN_LOG_ERROR_("failed to read data from pipe, error: %d", errno);
        return 1;
    }
    ssl_data_entry* oldest = take_queue();
    while (oldest != nullptr && oldest->next != nullptr) oldest = oldest->next;
    int rc = 0;
    // Oldest first, a run at a time; after a failure the rest is dropped, as
    // the tunnel ends.
    for (ssl_data_entry* e = oldest; e != nullptr;) {
        ssl_data_entry* packets[kStackRun];
        size_t n = 0;
        for (; e != nullptr && n < kStackRun; e = e->prev) packets[n++] = e;
        if (rc == 0) rc = send_stack_packets(data, packets, n);
        for (size_t i = 0; i < n; ++i) {
            free(packets[i]->data);
            free(packets[i]);
        }
    }
    return rc;
}

}  // extern "C"

void open_stack_pipe_writer(l3vpn_data* data, int fd) {
    init_once();
    mtx_guard hold(&ssl_tunnel_write_lock);
    data->pipe_wr = fd;
    // Packets the stack queued after the last run ended had no pipe to wake:
    // the new pipe starts with their wake-up, or no later packet would write one.
    if (lwip_to_ssl_data_list_head != nullptr) {
        uint8_t wake = 1;
        ssize_t ignored = write(fd, &wake, 1);  // a new pipe has room
        (void)ignored;
    }
}

void close_stack_pipe_writer(l3vpn_data* data) {
    int fd;
    {
        init_once();
        mtx_guard hold(&ssl_tunnel_write_lock);
        fd = data->pipe_wr;
        data->pipe_wr = -1;
        // The read end is closed first, so a writer waiting on a full pipe
        // comes back at once.
        while (writers().count > 0) cnd_wait(&writers().released, &ssl_tunnel_write_lock);
    }
    if (fd != 0 && fd != -1) close(fd);
}
