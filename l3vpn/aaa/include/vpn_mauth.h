/*
 * Mobile authentication: the steps that drive libquil (set-up, the
 * authentication object, registration, the certificate, the channel, one
 * HTTP exchange over it, release), and the wrappers through which every
 * libquil call goes. mauth_load, mauth_download and mauth_free are declared
 * with the login (vpn_aaa.h).
 */
#ifndef TERVOX_VPN_MAUTH_H
#define TERVOX_VPN_MAUTH_H

#include <stddef.h>
#include <stdint.h>

#include "dovev_vpn.h"
#include "platform/quil.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The failure of a channel write or read. */
#define MAUTH_NET_FAILED 0x0a00000a

/* The process's authentication object and its channel; null when none. */
extern quil_mauth* g_mauth;
extern quil_net* g_mauth_net;

/* 0, or the library's code of the failing step; force 1 downloads the
 * certificate even when one is present. */
int mauth_load_cert(int force_download, mauth_param* param);
/* Opens the channel (kind from `protocol`): 0, or the library's code. */
int mauth_net_new(quil_mauth* mauth, const char* host, unsigned port, const char* protocol,
                  const char* pin);
/* The whole request; `written` counts what went out. 0, or 0x0a00000a. */
int mauth_net_write(quil_net* net, const char* request, int* written);
/* The reply through its Content-Length (at most 65,535 bytes) into `out`
 * (at most out_size bytes, no terminator). 0, or 0x0a00000a. */
int mauth_net_read(quil_net* net, int* total, char* out, int out_size);
/* The state folder path with its final '/', under the root prefix; no
 * terminator when it fills `size`. */
void get_temp_path(char* out, size_t size);

/* ---- The libquil wrappers: one table, which tests may replace. ------------ */
typedef struct quil_api {
    int (*global_init)(const quil_global_config*);
    const char* (*version)(void);
    const char* (*strerror)(int);
    int (*mauth_new)(const quil_mauth_config*, quil_mauth**);
    int (*mauth_device_check_status)(quil_mauth*);
    int (*mauth_device_register)(quil_mauth*, const char*);
    int (*mauth_cert_check_status)(quil_mauth*);
    int (*mauth_cert_download)(quil_mauth*, const char*);
    int (*net_new)(const quil_net_config*, quil_net**);
    int (*net_connect)(quil_net*);
    int (*net_write)(quil_net*, const void*, uint32_t, int*);
    int (*net_read)(quil_net*, void*, uint32_t, int*);
    void (*net_free)(quil_net*);
    void (*mauth_free)(quil_mauth*);
    void (*global_cleanup)(void);
} quil_api;
extern quil_api g_quil_api;
/* The table as the library fills it: libquil's own calls. */
quil_api quil_default_api(void);

int quil_global_init_lib(const quil_global_config* config);
const char* quil_version_lib(void);
const char* quil_strerror_lib(int code);
int quil_mauth_new_lib(const quil_mauth_config* config, quil_mauth** out);
int quil_mauth_device_check_status_lib(quil_mauth* mauth);
int quil_mauth_device_register_lib(quil_mauth* mauth, const char* code);
int quil_mauth_cert_check_status_lib(quil_mauth* mauth);
int quil_mauth_cert_download_lib(quil_mauth* mauth, const char* pin);
int quil_net_new_lib(const quil_net_config* config, quil_net** out);
int quil_net_connect_lib(quil_net* net);
int quil_net_write_lib(quil_net* net, const void* data, uint32_t len, int* errors);
int quil_net_read_lib(quil_net* net, void* buf, uint32_t cap, int* errors);
void quil_net_free_lib(quil_net* net);
void quil_mauth_free_lib(quil_mauth* mauth);
void quil_global_cleanup_lib(void);

#ifdef __cplusplus
}  // extern "C"

// The channel's retries: each waits `pause_ms`, and at most `tries` calls
// are made. Tests shorten them; nothing else changes them.
struct mauth_timing {
    int connect_tries = 200;
    int connect_pause_ms = 50;
    int io_tries = 200;
    int io_pause_ms = 10;
};
mauth_timing& mauth_timing_settings();
#endif

#endif /* TERVOX_VPN_MAUTH_H */
