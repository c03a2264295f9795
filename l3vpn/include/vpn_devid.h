/*
 * The computer's device id (derived from the platform UUID, never stored) and
 * the hardware id that another program of the product writes into the install
 * folder.
 */
#ifndef TERVOX_VPN_DEVID_H
#define TERVOX_VPN_DEVID_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The device id: at most 43 characters of A-Z and 0-9. At most `size` bytes
 * are copied, NUL-terminated when the id is shorter. 0, or 1 when the
 * platform UUID cannot be read or encoded. */
int dovev_vpn_get_devid(char* out, int size);

/* For tests, which point one process at several platform UUIDs: drops the
 * cached device id, so the next dovev_vpn_get_devid computes it again. */
void devid_forget_cached(void);

/* Zeroes `size` bytes of `out` and stores the platform UUID text in them
 * (terminator included); empty when there is none. Returns 0. */
int get_devid(char* out, int size);

/* Standard base64 with a line break after every 64 output characters (none
 * at the end); a new text the caller frees with free(), or null. */
char* base64(const unsigned char* data, int length);

/* The hardware id: the part of the hardware id file's last line before its
 * first '|', copied into `out` with the rest of `size` zero-filled. A missing,
 * unreadable or empty file gives an empty id. Returns 0. */
int dovev_vpn_get_hardwareid(char* out, int size);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif /* TERVOX_VPN_DEVID_H */
