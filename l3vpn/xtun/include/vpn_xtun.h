/*
 * The tunnel device layer behind xtun_* (dovev_vpn.h): one dispatch between
 * the utun form and the emulated form. On this platform the utun form is the
 * Linux tun device (platform/tun_device.h) and is always chosen; the emulated
 * device (a PPP unit with a loopback capture) is not built.
 */
#ifndef TERVOX_VPN_XTUN_H
#define TERVOX_VPN_XTUN_H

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

#ifdef __cplusplus
}  // extern "C"
#endif

#endif /* TERVOX_VPN_XTUN_H */
