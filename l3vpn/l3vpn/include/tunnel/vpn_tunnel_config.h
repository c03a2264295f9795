/*
 * The tunnel configuration record's ownership: every array, entry and text
 * its pointers reach is allocated with the malloc family by the configuration
 * readers and freed here, in one place. Its public copy,
 * dovev_vpn_get_l3vpn_config, is declared in dovev_vpn.h.
 */
#ifndef TERVOX_VPN_TUNNEL_CONFIG_H
#define TERVOX_VPN_TUNNEL_CONFIG_H

#include "dovev_vpn.h"
#include "vpn_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Frees every list and text the record owns and zeroes the whole record:
 * afterwards every count is 0 and every pointer null. A null record is
 * ignored. */
void l3vpn_config_free(l3vpn_config* cfg);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif /* TERVOX_VPN_TUNNEL_CONFIG_H */
