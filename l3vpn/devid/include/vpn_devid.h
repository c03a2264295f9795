/*
 * The computer's device id (derived from the platform UUID, never stored) and
 * the hardware id that another program of the product writes into the install
 * folder. The two public calls, dovev_vpn_get_devid and
 * dovev_vpn_get_hardwareid, are declared in dovev_vpn.h.
 */
#ifndef TERVOX_VPN_DEVID_H
#define TERVOX_VPN_DEVID_H

#include <stddef.h>

#include "dovev_vpn.h"

#ifdef __cplusplus
extern "C" {
#endif

/* For tests, which point one process at several platform UUIDs: drops the
 * cached device id, so the next dovev_vpn_get_devid computes it again. */
void devid_forget_cached(void);

/* Zeroes `size` bytes of `out` and stores the platform UUID text in them
 * (terminator included); empty when there is none. Returns 0. */
int get_devid(char* out, int size);

/* Standard base64 with a line break after every 64 output characters (none
 * at the end); a new text the caller frees with free(), or null. */
char* base64(const unsigned char* data, int length);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif /* TERVOX_VPN_DEVID_H */
