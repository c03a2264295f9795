/*
 * What a logged-in session asks the portal for: the WireGuard, IPsec and ACL
 * lists, and the percent-decoder of tunnel names.
 */
#ifndef TERVOX_VPN_PORTAL_H
#define TERVOX_VPN_PORTAL_H

#include "vpn_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- WireGuard, IPsec and ACL lists ------------------------------------------- */

/* On a connection of their own, with `cookie` first in the Cookie line: 0, or
 * 13 on every failure. The lists: the reply from its first "{" (else the
 * whole reply), at most size - 1 characters, terminated. */
int Session_GetWireGuardList(const char* vsite_name, const char* session_id, const char* cookie,
                             char* out, int size);
int Session_GetIPSecList(const char* cookie, char* out, int size);
/* Stores the list's text in the state file "acl_rule" (replaced whole). */
int Session_GetAclList(const char* cookie);
/* Appends `text` to the state file "acl_rule"; index 0 with an empty text is
 * refused. */
void SaveAclInfo(int index, const char* text);
/* '+' as a blank, %XX (either case) as its byte; at most out_size - 1 bytes,
 * `out` zeroed first. The bytes written, 0 on a bad escape (what was written
 * stays) or a bad argument. */
int URLDecode(const char* in, int in_len, char* out, int out_size);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif /* TERVOX_VPN_PORTAL_H */
