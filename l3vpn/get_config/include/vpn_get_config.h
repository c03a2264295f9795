/*
 * Requests by full URL, without a logged-in session, and the client
 * configuration of the zero-trust entry. The public calls are declared in
 * dovev_vpn.h. Results are SDK codes unless a function says otherwise.
 */
#ifndef TERVOX_VPN_GET_CONFIG_H
#define TERVOX_VPN_GET_CONFIG_H

#include "dovev_vpn.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The address part between "://" and the next "/": 0, or 1 when the URL has
 * no "://", no path, or an address longer than size - 1. */
int get_url_address(const char* url, char* out, int size);
/* Everything behind the first occurrence of `address` (query included), at
 * most size - 1 characters: 0, or 1 when the address is not in the URL. */
int get_url_requrl(const char* url, const char* address, char* out, int size);
/* The text before the last ':': 0, or 1 without ':' or when it is longer
 * than size - 1. */
int get_address_host(const char* address, char* out, int size);
/* atoi of at most 7 characters behind the last ':'; 443 without one. */
int get_address_port(const char* address);
/* The Location header ("Location:", else "location:"), cut to *size - 1
 * characters and terminated: 0, or 1 without one (*size then 0). */
int get_url_location(const char* reply, char* out, int* size);

/* GETs the URL and copies the whole reply (to its first NUL), at most `size`
 * bytes; the caller's buffer holds size + 1 zeroed bytes. */
int get_url_resp(const char* url, char* out, int size);

/* The reply from its first '{' (the whole reply without one), at most `size`
 * bytes, terminated (`out` holds size + 1). 0, 1 on missing arguments. */
int get_brisquel_config_content(const char* reply, char* out, int size);
/* Reads the JSON into the record (keys in any case; missing keys leave their
 * fields): 0, or 1 for missing arguments or text that is not JSON. */
int get_brisquel_config_info(const char* json, brisquel_config* config, int options);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif /* TERVOX_VPN_GET_CONFIG_H */
