// A layer-3 virtual network device, standing in for the utun kernel control:
// Linux's tun driver (/dev/net/tun) in IFF_TUN | IFF_NO_PI mode, so reads and
// writes move bare IP packets with no family prefix, one packet per call.
// The kernel picks the interface name. Descriptors are opened non-blocking.
#pragma once

#include <stddef.h>
#include <sys/types.h>

// The device's descriptor with its name in `name` (`name_size` bytes, cut to
// fit; 16 holds every name), or -1 with errno set.
int tun_device_open(char* name, size_t name_size);

// One packet into `buf`: its length; 0 when none is waiting (or the packet
// was empty); -1 with errno on failure. A packet longer than `len` is cut.
ssize_t tun_device_read(int fd, void* buf, size_t len);

// One packet: the bytes written, or -1 with errno.
ssize_t tun_device_write(int fd, const void* buf, size_t len);

// Makes reads of a descriptor opened elsewhere return 0 instead of waiting.
int tun_device_set_nonblocking(int fd);

int tun_device_close(int fd);
