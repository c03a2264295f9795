// The tunnel device calls: xtun_* over the device dispatch, and the utun form
// over the platform's tun device.
#include <errno.h>
#include <string.h>

#include <memory>

#include "platform/tun_device.h"
#include "platform/tun_offload.h"
#include "vpn_globals.h"
#include "vpn_log.h"
#include "vpn_xtun.h"

namespace {

// The name buffer of the device calls holds an interface name and its NUL.
constexpr size_t kTunNameSize = 16;
static_assert(XTUN_SPLIT_ROOM == kTunSplitRoom && XTUN_SPLIT_PACKETS == kTunSplitPackets);

// Descriptors whose device frames packets with the vnet header, as fd + 1
// (0: free). A run has one device; a few slots cover tests that open several.
constexpr int kFramedSlots = 16;
int g_framed[kFramedSlots];

void forget_framed(int fd) {
    for (int& slot : g_framed) {
        int held = fd + 1;
        __atomic_compare_exchange_n(&slot, &held, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
    }
}

void remember_framed(int fd) {
    if (xtun_framed(fd)) return;
    for (int& slot : g_framed) {
        int free_slot = 0;
        if (__atomic_compare_exchange_n(&slot, &free_slot, fd + 1, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED))
            return;
    }
}

// A framed device's read: the frame as the device gave it, and its packets
// once cut. Made on a thread's first framed read: only the reading threads
// pay for the room.
struct framed_reader {
    int fd = -1;
    size_t count = 0;  // packets cut from the last frame ...
    size_t next = 0;   // ... and the first not yet handed out
    size_t at = 0;     // where it starts in `packets`
    size_t lens[XTUN_SPLIT_PACKETS];
    uint8_t frame[kMaxTunFrame];
    uint8_t packets[XTUN_SPLIT_ROOM];
};

framed_reader& reader() {
    thread_local std::unique_ptr<framed_reader> r;
    if (!r) r = std::make_unique<framed_reader>();
    return *r;
}

// One frame from the device cut into `out`: the frame's bytes, 0 when none
// waits, -1 on failure; `*count` 0 for a frame that could not be cut.
int read_frame(int fd, uint8_t* frame, uint8_t* out, size_t room, size_t* lens, size_t max_packets,
               size_t mtu, size_t* count) {
    *count = 0;
    ssize_t n = tun_device_read(fd, frame, kMaxTunFrame);
    if (n <= 0) return static_cast<int>(n);
    tun_split_result r =
        tun_split_frame(frame, static_cast<size_t>(n), mtu, out, room, lens, max_packets, count);
    if (r != tun_split_result::ok) {
        VPN_LOG_WARNING_("tun device: dropped a frame of %d bytes that cannot be cut (%d)",
                         static_cast<int>(n), static_cast<int>(r));
        *count = 0;
    }
    return static_cast<int>(n);
}

}  // namespace

extern "C" {

int is_use_utun(void) { return 1; }

int xtun_framed(int fd) {
    if (fd < 0) return 0;
    for (const int& slot : g_framed)
        if (__atomic_load_n(&slot, __ATOMIC_ACQUIRE) == fd + 1) return 1;
    return 0;
}

int xtun_learn_framing(int fd) {
    int vnet = tun_device_vnet(fd);
    if (vnet == 1)
        remember_framed(fd);
    else
        forget_framed(fd);
    return vnet;
}

int xtun_read_packets(int fd, uint8_t* buf, size_t room, size_t* lens, size_t max_packets,
                      size_t mtu, size_t* count) {
    *count = 0;
    if (buf == nullptr || lens == nullptr || max_packets == 0) return -1;
    if (!xtun_framed(fd)) {
        ssize_t n = tun_device_read(fd, buf, room);
        if (n > 0) {
            lens[0] = static_cast<size_t>(n);
            *count = 1;
        }
        return static_cast<int>(n);
    }
    return read_frame(fd, reader().frame, buf, room, lens, max_packets, mtu, count);
}

int xtun_write_frame(int fd, const void* frame, int len) {
    if (frame == nullptr || len <= 0) return -1;
    return static_cast<int>(tun_device_write(fd, frame, static_cast<size_t>(len)));
}

int utun_open(char* name) {
    if (name == nullptr) {
        VPN_LOG_ERROR_("utun_open: parameter is invalid\n");
        return -1;
    }
    unsigned offloads = 0;
    int fd = tun_device_open_offload(name, kTunNameSize, &offloads);
    if (fd < 0) {
        VPN_LOG_ERROR_("utun_open: create socket failed, error %d\n", errno);
        return -1;
    }
    forget_framed(fd);
    if (offloads != 0) remember_framed(fd);
    VPN_LOG_INFO_("utun_open: opened %s\n", name);
    return fd;
}

int utun_close(int fd) {
    forget_framed(fd);
    return tun_device_close(fd);
}

// The Linux device carries no family prefix, so the packet bytes are the
// whole read or write; a framed device's super-packet is handed out one
// packet per read.
int utun_read(int fd, void* buf, int len) {
    if (buf == nullptr || len <= 0) return -1;
    if (!xtun_framed(fd)) return static_cast<int>(tun_device_read(fd, buf, static_cast<size_t>(len)));
    framed_reader& r = reader();
    if (r.fd != fd) r.count = r.next = 0;
    while (r.next == r.count) {
        r.fd = fd;
        r.next = r.at = 0;
        int n = read_frame(fd, r.frame, r.packets, sizeof r.packets, r.lens, XTUN_SPLIT_PACKETS, 0,
                           &r.count);
        if (n <= 0) return n;
    }
    size_t n = r.lens[r.next];
    // Cut as a read of the plain device would.
    size_t give = n < static_cast<size_t>(len) ? n : static_cast<size_t>(len);
    memcpy(buf, r.packets + r.at, give);
    r.at += n;
    ++r.next;
    return static_cast<int>(give);
}

int utun_write(int fd, const void* buf, int len) {
    if (buf == nullptr || len <= 0) return -1;
    if (xtun_framed(fd)) return static_cast<int>(tun_device_write_plain(fd, buf, static_cast<size_t>(len)));
    return static_cast<int>(tun_device_write(fd, buf, static_cast<size_t>(len)));
}

// The emulated device of old Darwin releases is not built here: is_use_utun
// always answers 1.
int tun_open(char* name) { return is_use_utun() ? utun_open(name) : -1; }
int tun_close(int fd) { return is_use_utun() ? utun_close(fd) : -1; }
int tun_read(int fd, void* buf, int len) { return is_use_utun() ? utun_read(fd, buf, len) : -1; }
int tun_write(int fd, const void* buf, int len) {
    return is_use_utun() ? utun_write(fd, buf, len) : -1;
}

int xtun_open(char* name) {
    __atomic_store_n(&g_wg_running, 0, __ATOMIC_RELAXED);
    return tun_open(name);
}

int xtun_close(int fd) { return tun_close(fd); }
int xtun_read(int fd, void* buf, int len) { return tun_read(fd, buf, len); }
int xtun_write(int fd, const void* buf, int len) { return tun_write(fd, buf, len); }

}  // extern "C"
