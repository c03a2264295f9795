/*
 * The SDK logger and error table.
 *
 * Library code logs through VPN_LOG, which compares the level first so that
 * dropped lines cost one comparison and never evaluate their arguments.
 */
#ifndef TERVOX_VPN_LOG_H
#define TERVOX_VPN_LOG_H

#include "vpn_types.h"

#ifdef __cplusplus
extern "C" {
#endif

enum vpn_log_level {
    VPN_LOG_DEBUG = 0,
    VPN_LOG_INFO = 1,
    VPN_LOG_WARNING = 2,
    VPN_LOG_ERROR = 3,
};

enum vpn_log_opt {
    VPN_LOG_OPT_STDOUT = 1,
    VPN_LOG_OPT_FD = 2,
    VPN_LOG_OPT_TIME = 4,
    VPN_LOG_OPT_SYSLOG = 16,
    VPN_LOG_OPT_FILE = 32,
};

typedef void (*vpn_log_cb)(int level, const char* line);

/* Longest line, line feed included. */
#define VPN_LOG_LINE_MAX 8189

extern int dovev_vpn_log_level_;
extern unsigned int log_flags;
extern int log_fd;
extern vpn_log_cb vpn_log_callback;
extern char g_chProcessName[128];
extern unsigned char debug_flags;

void dovev_vpn_logprint(int level, const char* file, unsigned line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void dovev_vpn_set_log_opt(int opt, void* arg);
unsigned char dovev_vpn_set_log_level(int level, int flags);
void set_log_level(int level);
unsigned char set_lwip_log_flags(unsigned char flags);
void dovev_vpn_set_log_callback(vpn_log_cb cb);
int get_process_name(char* buf, unsigned size);

/* 92 records: codes 0 to 90 at their own index, then {200, "no this error", ""}. */
extern const err_info err_info_array[92];
const err_info* get_error_info(int code);
const err_info* dovev_vpn_get_error_info(int code);

#ifdef __cplusplus
}  // extern "C"
#endif

/* Every thread reads the level; the application may change it at any time. */
#define vpn_log_level() __atomic_load_n(&dovev_vpn_log_level_, __ATOMIC_RELAXED)

#define VPN_LOG(level, ...)                                                  \
    do {                                                                     \
        if ((level) >= vpn_log_level())                                      \
            dovev_vpn_logprint((level), __FILE_NAME__, __LINE__, __VA_ARGS__); \
    } while (0)

#define VPN_LOG_DEBUG_(...) VPN_LOG(VPN_LOG_DEBUG, __VA_ARGS__)
#define VPN_LOG_INFO_(...) VPN_LOG(VPN_LOG_INFO, __VA_ARGS__)
#define VPN_LOG_WARNING_(...) VPN_LOG(VPN_LOG_WARNING, __VA_ARGS__)
#define VPN_LOG_ERROR_(...) VPN_LOG(VPN_LOG_ERROR, __VA_ARGS__)

#endif /* TERVOX_VPN_LOG_H */
