/*
 * The library's public interface (dovev_vpn_*): what an application calls.
 */
#ifndef TERVOX_DOVEV_VPN_H
#define TERVOX_DOVEV_VPN_H

#include <stddef.h>
#include <stdint.h>

#include "vpn_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The answer to VPN_CB_CONFIG_REQUEST (event 6): the application configures its
 * device from the l3vpn_config record and writes the device descriptor into the
 * 4-byte out buffer. An application that could not configure the device answers
 * 1 and writes this value instead; the tunnel then ends with 39.
 */
#define DOVEV_VPN_TUN_CONFIG_FAILED 9999

/* ---- Tunnel devices ------------------------------------------------------ */

/* Opens a tunnel device and writes its name into `name` (at least 16 bytes;
 * on entry the wanted name or ""). Resets the WireGuard state to 0 whether or
 * not the open succeeds. The descriptor, or -1. */
int xtun_open(char* name);
int xtun_close(int fd);
/* One IP packet, without any device framing: its length, 0 when none was
 * waiting, -1 on failure. */
int xtun_read(int fd, void* buf, int len);
/* One IP packet: the bytes written, or -1 (0 or less on failure). */
int xtun_write(int fd, const void* buf, int len);

/* ---- IPv6 address texts ---------------------------------------------------- */

/* The prefix length of a mask text in lower-case hex groups (each 'f' counts
 * 4, 'e' 3, 'c' 2, '8' 1); -1 for null. */
int dovev_vpn_get_ipv6_prefix(const char* mask);
/* The mask text of a prefix 0..128 into `out` (136 bytes); anything else
 * leaves `out` unchanged. */
void dovev_vpn_convert_prefix_to_mask(int prefix, char* out);
/* The network text (address AND mask) and the gateway text (the address
 * groups under a non-zero mask group, then "1") of an address and a mask;
 * either output (136 bytes) may be null. A text that does not parse counts
 * as all zero. */
void dovev_vpn_get_ipv6_net(const char* addr, const char* mask, char* net_out, char* gw_out);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif /* TERVOX_DOVEV_VPN_H */
