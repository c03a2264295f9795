/*
 * USB keys through vendor SKF drivers: the driver folder and loading, the
 * listing of keys with their applications and containers, the PIN check and
 * the open container, the choice of key before a GM handshake, and the
 * monitor that reports a key pulled out.
 *
 * The enumeration record, the choice and the monitor records cross the
 * application interface (SDK events 115, 116, 301 and 302 and the start
 * parameters), so their layouts are fixed and checked below.
 *
 * Everything here runs on the thread that connects the session, except the
 * monitor threads; what the two share is guarded inside the library.
 */
#ifndef TERVOX_VPN_SKF_H
#define TERVOX_VPN_SKF_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#include "osal_types.h"
#include "vpn_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SKF_MAX_DEVICES 8
#define SKF_MAX_APPLICATIONS 32
#define SKF_MAX_CONTAINERS 32
#define SKF_TEXT_LEN 128
#define SKF_DISPLAY_NAME_LEN 260
/* Shown as the PIN tries left before the first PIN is asked. */
#define SKF_PIN_TRIES_UNKNOWN 1000

typedef struct skf_container_info {
    char name[SKF_TEXT_LEN];
    char cert_text1[SKF_TEXT_LEN];
    char cert_text2[SKF_TEXT_LEN];
    uint32_t expired;
    uint64_t cert_value;
    double end_time;
} skf_container_info;

typedef struct skf_app_info {
    int32_t container_count;
    char name[SKF_TEXT_LEN];
    skf_container_info containers[SKF_MAX_CONTAINERS];
} skf_app_info;

typedef struct skf_device_info {
    int32_t app_count;
    char name[SKF_TEXT_LEN];
    char display_name[SKF_DISPLAY_NAME_LEN]; /* "<manufacturer>-<label>" */
    skf_app_info apps[SKF_MAX_APPLICATIONS];
} skf_device_info;

/* The listing of the keys plugged in (g_skfInfo). */
typedef struct skf_info {
    int32_t device_count;
    int32_t pin_left_count; /* 0: no tries left */
    skf_device_info devices[SKF_MAX_DEVICES];
} skf_info;

/* The application's choice (g_skf_using); the driver field is written by the library. */
typedef struct skf_using {
    char device[SKF_TEXT_LEN];
    char application[SKF_TEXT_LEN];
    char container[SKF_TEXT_LEN];
    char pin[SKF_TEXT_LEN];
    char driver[SKF_TEXT_LEN];
} skf_using;

enum skf_monitor_stage {
    SKF_MONITOR_STAGE_AAA = 0, /* login */
    SKF_MONITOR_STAGE_L3VPN = 1,
    SKF_MONITOR_STAGE_L4VPN = 2,
};

/* The parameters of one monitor. */
typedef struct skf_monitor_info {
    int32_t stage;                     /* enum skf_monitor_stage */
    char dev_name[SKF_TEXT_LEN];       /* the USB key watched */
    char driver_name[SKF_TEXT_LEN];    /* the SKF driver that sees it */
} skf_monitor_info;

/* Certificate information of one container; this system has no source for it,
 * so every getter returns it empty. */
typedef struct skf_cert_info {
    uint32_t expired;
    double end_time;
    uint64_t cert_value;
    char text1[SKF_TEXT_LEN];
    char text2[SKF_TEXT_LEN];
} skf_cert_info;

/* Which containers the listing keeps. */
enum skf_cert_flag {
    SKF_CERT_FLAG_VALID = 0,
    SKF_CERT_FLAG_ALL = 1,
    SKF_CERT_FLAG_NEWEST = 2,
};

extern skf_info g_skfInfo;
extern skf_using g_skf_using;
/* Written by their starters before a monitor starts and cleared by the monitor
 * when it ends. */
extern skf_monitor_info g_skf_monitor_info_aaa;
extern skf_monitor_info g_skf_monitor_info_l3vpn;
extern skf_monitor_info g_skf_monitor_info_l4vpn;
extern thrd_t g_skf_monitor_thread_aaa;
extern thrd_t g_skf_monitor_thread_l3vpn;
extern thrd_t g_skf_monitor_thread_l4vpn;

/* ---- Driver folder and loading ------------------------------------------ */

/* Entries of the driver folder ("." and ".." aside); -1 when it cannot be opened. */
int GetSKFDriverNum(void);
/* Writes "<folder>/<entry>" of the id-th entry (1-based) into `out` (128 bytes). */
int GetSKFDriverbyID(int id, char* out);
int getSKFDriver(const char* folder, int index, char* out);
/* 1 loaded, 0 not. A driver loaded before is released first. */
int loadskfdriver(const char* path);
/* 1 when every required entry point was resolved, else 0. */
int loadandsetgmfunc(void);
int IsSKFDriverExist(void);
int IsSKFDriverExistPerHandle(void* handle);
/* Closes what is open, unloads the driver and clears the entry points. */
void release_skf_driver(void);

/* ---- Listing, PIN check, open container ---------------------------------- */

int EnumSkfDevices(void);
int showDevice(const char* device, int index);
int showDeviceWithPwd(const char* device, const char* application, const char* pin);
int showApplication(void* dev, const char* application, const char* pin);
int skf_open(const char* device, const char* application, const char* container,
             const char* pin);
void skf_close(void);
skf_cert_info GetSkfCertTypeBaseContainer(void* app, const char* container);
skf_cert_info GetSkfCertInfo(void* container);
skf_cert_info GetCertificateInfo(const unsigned char* cert, int cert_len);
int GetSkfCertFlag(void);
int CreateCertFile(const char* path);
/* Removes every ':' in place; returns the position of the closing NUL. */
char* del_sp(char* text);

/* ---- Choice of key before the GM handshake ------------------------------- */

/*
 * Called by the GM connect before it builds its TLS context. 1: a USB key's
 * container is open and its certificates and public keys were exported
 * (skf_get_client_pairs hands them out), or the session needs no check
 * (VPN_FLAG_NO_FFFFF). 0: no key in use; the caller goes on with the
 * certificate files.
 */
int ssl_connect_check_skf(vpn_session* sess);
/*
 * The pairs the last ssl_connect_check_skf exported, for the encryption and
 * the signing slots: 1 when the signing pair is there (the encryption pair
 * may be null when the key holds none), else 0. The objects stay the
 * library's (borrowed: a context takes references of its own) until the next
 * check or release_skf_driver. Their keys hold no private part; a context
 * that holds them signs through skf_sign_hook.
 */
int skf_get_client_pairs(X509** enc_cert, EVP_PKEY** enc_key, X509** sign_cert,
                         EVP_PKEY** sign_key);
int IsUSBSKFExist(void);

/* ---- The USB-key signing method ----------------------------------------- */

/* 1. Registers the method once; it lives until uninit_gm_skf. */
int init_gm_skf(void);
/* 1. The GM connect calls it first, before it builds its TLS context. */
int uninit_gm_skf(void);

/* ---- Monitor ------------------------------------------------------------- */

/*
 * The one start point of a stage's monitor (enum skf_monitor_stage) on its
 * global record: sets the record's stage and starts the thread unless one of
 * that stage runs. 0 started, 25 one already runs, 28 the thread could not
 * be started.
 */
int skf_monitor_start(int stage);
/* The thread body; `record` is one of the three global records. */
int thread_skf_monitor(void* record);
/* Makes a waiting monitor return from its wait and end. */
void release_skf_monitor(void);
void SetSkfMonitorUsbFlag(int event);

#ifdef __cplusplus
}  // extern "C"

#include <string>

namespace gmtls {
struct SSL;
}

// The GM TLS engine's signer hook (gmtls::sign_hook_fn) for a context that
// holds the USB key's pairs: `digest` is d, the SM3 digest of the handshake
// messages; the key signs e = SM3(Z || d) through the registered method.
int skf_sign_hook(gmtls::SSL* s, void* arg, EVP_PKEY* key, const unsigned char* digest,
                  size_t digest_len, unsigned char* sig, size_t* sig_len);

// Settings of the installation, and the waits tests shorten.
struct skf_settings {
    // Tried when no folder entry sees a key; a bare name goes to the system's
    // library search.
    std::string fallback_driver;
    unsigned tunnel_monitor_delay_ms = 2000;  // before a tunnel-stage monitor reads its record
    unsigned driver_release_pause_ms = 50;    // after a driver is unloaded
    int cert_flag = SKF_CERT_FLAG_NEWEST;     // which containers a listing keeps
    int monitor_mode = 1;                     // 1 waits for device events, 2 polls the list
    unsigned monitor_poll_interval_ms = 2000; // mode 2
};
skf_settings& skf_settings_get();
#endif

static_assert(sizeof(skf_container_info) == 408, "skf_container_info layout");
static_assert(offsetof(skf_container_info, cert_text1) == 128, "skf_container_info layout");
static_assert(offsetof(skf_container_info, cert_text2) == 256, "skf_container_info layout");
static_assert(offsetof(skf_container_info, expired) == 384, "skf_container_info layout");
static_assert(offsetof(skf_container_info, cert_value) == 392, "skf_container_info layout");
static_assert(offsetof(skf_container_info, end_time) == 400, "skf_container_info layout");
static_assert(sizeof(skf_app_info) == 13192, "skf_app_info layout");
static_assert(offsetof(skf_app_info, name) == 4, "skf_app_info layout");
static_assert(offsetof(skf_app_info, containers) == 136, "skf_app_info layout");
static_assert(sizeof(skf_device_info) == 422536, "skf_device_info layout");
static_assert(offsetof(skf_device_info, name) == 4, "skf_device_info layout");
static_assert(offsetof(skf_device_info, display_name) == 132, "skf_device_info layout");
static_assert(offsetof(skf_device_info, apps) == 392, "skf_device_info layout");
static_assert(sizeof(skf_info) == 3380296, "skf_info layout");
static_assert(offsetof(skf_info, pin_left_count) == 4, "skf_info layout");
static_assert(offsetof(skf_info, devices) == 8, "skf_info layout");
static_assert(sizeof(skf_using) == 640, "skf_using layout");
static_assert(offsetof(skf_using, application) == 128, "skf_using layout");
static_assert(offsetof(skf_using, container) == 256, "skf_using layout");
static_assert(offsetof(skf_using, pin) == 384, "skf_using layout");
static_assert(offsetof(skf_using, driver) == 512, "skf_using layout");
static_assert(sizeof(skf_monitor_info) == 260, "skf_monitor_info layout");
static_assert(offsetof(skf_monitor_info, dev_name) == 4, "skf_monitor_info layout");
static_assert(offsetof(skf_monitor_info, driver_name) == 132, "skf_monitor_info layout");

#endif /* TERVOX_VPN_SKF_H */
