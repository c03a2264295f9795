// The tun device over /dev/net/tun.
#include "platform/tun_device.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/tun_offload.h"

namespace {
// Opens tun interfaces and moves packets through their non-blocking descriptors.
// tun_device_open_offload asks for frames with a vnet header and falls back to tun_device_open
// when no offload step is granted, so its caller must look at *offloads to know which layout the
// descriptor uses. On a device with the header, tun_device_write_plain takes a bare packet, while
// tun_device_write passes its buffer on as it is.
constexpr char kTunControl[] = "/dev/net/tun";

// Each step asks for less: UDP segmentation is newer than TSO, and checksum
// offload alone still spares the kernel a pass over every packet.
constexpr unsigned kOffloadSteps[] = {
    kTunOffloadCsum | kTunOffloadTso4 | kTunOffloadTso6 | kTunOffloadUso4 | kTunOffloadUso6,
    kTunOffloadCsum | kTunOffloadTso4 | kTunOffloadTso6,
    kTunOffloadCsum,
};

int open_device(short flags, char* name, size_t name_size) {
    int fd = open(kTunControl, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    ifreq ifr{};
    // No name given: the kernel takes the next free tunN.
    ifr.ifr_flags = flags;
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
        // close may change errno, and the caller needs the value from TUNSETIFF.
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    // TUNSETIFF has filled in the name it chose; a buffer too small for it gets a shortened one.
    if (name != nullptr && name_size > 0) snprintf(name, name_size, "%s", ifr.ifr_name);
    return fd;
}

}  // namespace

int tun_device_open(char* name, size_t name_size) { return open_device(IFF_TUN | IFF_NO_PI, name, name_size); }

int tun_device_open_offload(char* name, size_t name_size, unsigned* offloads) {
    *offloads = 0;
    int fd = open_device(IFF_TUN | IFF_NO_PI | IFF_VNET_HDR, name, name_size);
    if (fd >= 0) {
        int hdr_size = static_cast<int>(kVnetHdrLen);
        // The header length is settled before any offload is switched on, because the frame code
        // counts on kVnetHdrLen bytes in front of the packet.
        if (ioctl(fd, TUNSETVNETHDRSZ, &hdr_size) == 0) {
            for (unsigned step : kOffloadSteps) {
                if (ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(step)) == 0) {
                    *offloads = step;
                    return fd;
                }
            }
        }
        // A header with nothing to offload only costs: the plain device instead.
        close(fd);
    }
    return tun_device_open(name, name_size);
}

int tun_device_vnet(int fd) {
    ifreq ifr{};
    if (ioctl(fd, TUNGETIFF, &ifr) != 0) return -1;
    return (ifr.ifr_flags & IFF_VNET_HDR) != 0 ? 1 : 0;
}

int tun_device_mtu(int fd) {
    ifreq ifr{};
    if (ioctl(fd, TUNGETIFF, &ifr) != 0) return -1;
    // SIOCGIFMTU is a request to a socket, not to the tun descriptor. This one merely carries it,
    // with the interface name that TUNGETIFF put into ifr.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    int rc = ioctl(s, SIOCGIFMTU, &ifr);
    close(s);
    return rc == 0 ? ifr.ifr_mtu : -1;
}

ssize_t tun_device_read(int fd, void* buf, size_t len) {
    for (;;) {
        ssize_t n = read(fd, buf, len);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        // With 0 for "no packet waiting", a caller can read until it sees 0 and then go back to
        // polling.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

ssize_t tun_device_write(int fd, const void* buf, size_t len) {
    for (;;) {
        ssize_t n = write(fd, buf, len);
        // Unlike the read, a write that would block comes back as -1 with errno set, so the caller
        // decides about the packet.
        if (n >= 0 || errno != EINTR) return n;
    }
}

ssize_t tun_device_write_plain(int fd, const void* pkt, size_t len) {
    // A zeroed header tells the kernel that no checksum and no segmentation is left to do.
    uint8_t hdr[kVnetHdrLen] = {};
    iovec parts[2] = {{hdr, sizeof hdr}, {const_cast<void*>(pkt), len}};
    for (;;) {
        ssize_t n = writev(fd, parts, 2);
        // The header's bytes are taken off, so the caller sees a count of its own packet, as from
        // tun_device_write.
        if (n >= 0) return n < static_cast<ssize_t>(sizeof hdr) ? 0 : n - static_cast<ssize_t>(sizeof hdr);
        if (errno != EINTR) return -1;
    }
}

int tun_device_set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return -1;
    return (flags & O_NONBLOCK) != 0 ? 0 : fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int tun_device_close(int fd) { return close(fd); }
