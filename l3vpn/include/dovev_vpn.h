/*
 * The library's public interface (`dovev_vpn_*`), plain C.
 */
#ifndef TERVOX_DOVEV_VPN_H
#define TERVOX_DOVEV_VPN_H

#include "vpn_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Login hand-over and the methods the application drives ------------- */

/* Hands credentials to a login waiting for them (mode 1; other modes take
 * nothing). Always 1. */
int dovev_vpn_set_authinfo(const auth_input* in, int mode);
/* Asks the gateway to send the SMS code (again) while the session connects:
 * 0, 1 on a refusal, 7 when the gateway's session timed out, or a read code. */
int dovev_vpn_sms_send_vcode(const char* phone);
int dovev_vpn_sms_resend(void);
/* The QR-code page at `url` (path and query) into `out`, terminated: 1, or 0. */
int dovev_vpn_get_qrcode(const char* url, const char* random, char* out, int out_len);
/* Stops a polling login, or with `mode` 2 switches it to the normal login. 1. */
int dovev_vpn_stop_qrcode_login(const char* unused1, const char* unused2, int mode);
/* One request to the authentication server behind the gateway: the length of
 * the answer's body (copied into `out`, terminated), or 0. `random` holds at
 * least 37 bytes and may be filled here. */
int dovev_vpn_get_auth_message(const char* username, int type, const char* url, const char* token,
                               char* random, char* out, int out_len, const char* ext1,
                               const char* ext2, const char* ext3, int new_socket);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif /* TERVOX_DOVEV_VPN_H */
