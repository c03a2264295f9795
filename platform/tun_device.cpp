// The tun device over /dev/net/tun.
#include "platform/tun_device.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {
constexpr char kTunControl[] = "/dev/net/tun";
}

int tun_device_open(char* name, size_t name_size) {
    int fd = open(kTunControl, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    ifreq ifr{};
    // No name given: the kernel takes the next free tunN.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    if (name != nullptr && name_size > 0) snprintf(name, name_size, "%s", ifr.ifr_name);
    return fd;
}

ssize_t tun_device_read(int fd, void* buf, size_t len) {
    for (;;) {
        ssize_t n = read(fd, buf, len);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

ssize_t tun_device_write(int fd, const void* buf, size_t len) {
    for (;;) {
        ssize_t n = write(fd, buf, len);
        if (n >= 0 || errno != EINTR) return n;
    }
}

int tun_device_set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return -1;
    return (flags & O_NONBLOCK) != 0 ? 0 : fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int tun_device_close(int fd) { return close(fd); }
