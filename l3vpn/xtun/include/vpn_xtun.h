/*
 * The tunnel device layer behind xtun_* (dovev_vpn.h): one dispatch between
 * the utun form and the emulated form. On this platform the utun form is the
 * Linux tun device (platform/tun_device.h) and is always chosen; the emulated
 * device (a PPP unit with a loopback capture) is not built.
 */
#ifndef TERVOX_VPN_XTUN_H
#define TERVOX_VPN_XTUN_H

#include <stddef.h>
#include <stdint.h>

#include "dovev_vpn.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1: the utun form serves every device. */
int is_use_utun(void);

int tun_open(char* name);
int tun_close(int fd);
int tun_read(int fd, void* buf, int len);
int tun_write(int fd, const void* buf, int len);

int utun_open(char* name);
int utun_close(int fd);
int utun_read(int fd, void* buf, int len);
int utun_write(int fd, const void* buf, int len);

/*
 * Devices with the vnet header (opened by xtun_open where the kernel takes
 * offloads): xtun_read gives one packet of a super-packet per call and
 * xtun_write puts a zeroed header in front. A descriptor the application
 * opened itself is asked once, by xtun_learn_framing: 1 with the header, 0
 * without, -1 when it is no tun device (taken as plain).
 */
int xtun_learn_framing(int fd);
int xtun_framed(int fd);

/* The room and the lengths one xtun_read_packets needs at most. */
#define XTUN_SPLIT_ROOM (128 * 1024)
#define XTUN_SPLIT_PACKETS 512

/*
 * One read of the device, cut into packets of at most `mtu` bytes (0: no
 * limit) back to back in `buf` (`room` >= XTUN_SPLIT_ROOM, `max_packets` >=
 * XTUN_SPLIT_PACKETS on a framed device), their lengths in `lens` and their
 * number in `*count`. The bytes the device gave, 0 when nothing waits, -1 on
 * failure. A frame that cannot be cut is dropped: `*count` is then 0.
 */
int xtun_read_packets(int fd, uint8_t* buf, size_t room, size_t* lens, size_t max_packets,
                      size_t mtu, size_t* count);
/* One whole frame, vnet header first: its length, or -1. */
int xtun_write_frame(int fd, const void* frame, int len);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif /* TERVOX_VPN_XTUN_H */
