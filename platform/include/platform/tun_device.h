// A layer-3 virtual network device, standing in for the utun kernel control:
// Linux's tun driver (/dev/net/tun) in IFF_TUN | IFF_NO_PI mode, so reads and
// writes move bare IP packets with no family prefix, one packet per call.
// The kernel picks the interface name. Descriptors are opened non-blocking.
// A device opened with offloads frames every packet with a virtio_net_hdr
// (platform/tun_offload.h) and may hand over TCP and UDP super-packets.
#pragma once

#include <stddef.h>
#include <sys/types.h>

// The device's descriptor with its name in `name` (`name_size` bytes, cut to
// fit; 16 holds every name), or -1 with errno set.
int tun_device_open(char* name, size_t name_size);

// The offloads a device opened with them takes: TUN_F_* bits.
constexpr unsigned kTunOffloadCsum = 0x01;
constexpr unsigned kTunOffloadTso4 = 0x02;
constexpr unsigned kTunOffloadTso6 = 0x04;
constexpr unsigned kTunOffloadUso4 = 0x20;
constexpr unsigned kTunOffloadUso6 = 0x40;

// Like tun_device_open, with the vnet header and as many offloads as the
// kernel takes (checksum, TSO, then UDP segmentation), in `*offloads`. Where
// the kernel refuses every one, the device is opened plainly and `*offloads`
// is 0: tun_device_vnet tells which.
int tun_device_open_offload(char* name, size_t name_size, unsigned* offloads);

// 1 when the descriptor's device frames packets with the vnet header, 0 when
// not, -1 (errno set) when it is no tun device.
int tun_device_vnet(int fd);

// The device's MTU, or -1.
int tun_device_mtu(int fd);

// One packet (one frame on a vnet device) into `buf`: its length; 0 when none is waiting (or the packet
// was empty); -1 with errno on failure. A packet longer than `len` is cut.
ssize_t tun_device_read(int fd, void* buf, size_t len);

// One packet (one frame, header first, on a vnet device): the bytes written,
// or -1 with errno.
ssize_t tun_device_write(int fd, const void* buf, size_t len);

// One plain packet on a vnet device: a zeroed header, then the packet, in one
// write. The packet bytes written, or -1 with errno.
ssize_t tun_device_write_plain(int fd, const void* pkt, size_t len);

// Makes reads of a descriptor opened elsewhere return 0 instead of waiting.
int tun_device_set_nonblocking(int fd);

int tun_device_close(int fd);
