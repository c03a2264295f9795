/*
 * The library's shared records: the session record, the global session
 * context, the tunnel configuration, the session flags and status values, the
 * SDK event codes and callback, and the error-table record.
 *
 * These records cross the application interface as blocks of bytes, so their
 * layout is fixed: fields in order with the platform's natural alignment
 * (x86-64). Every size and the offset of every field an outside caller reads
 * is checked below.
 *
 * Field names, where the library's components name a field differently, follow
 * the definition of the session record:
 *   - `server_addr`/`server_addr6` (the connection code calls them addr/addr6);
 *   - `server_type` (the connection code calls it the device type; value 4,
 *     DUMMY_DEVICE, connects without a time-out, raises no socket event and
 *     counts no traffic);
 *   - `domain` (the connection code's previous or alias host);
 *   - `cert_data`/`cert_data_len` (PKCS#12 bytes in memory, the pfx data);
 *   - `ca_cert_path` (the CA file for checking the gateway, the ca path);
 *   - `cert_file`/`cert_password` are the configured certificate path(s) and
 *     password(s); `loaded_cert_file`/`loaded_cert_file_ext` record the first
 *     and second certificate files that were actually read.
 * In GM TLS `x509`/`pkey` hold the encryption pair and `x509_ext`/`pkey_ext`
 * the signing pair; in standard TLS `x509`/`pkey` are the only pair.
 */
#ifndef TERVOX_VPN_TYPES_H
#define TERVOX_VPN_TYPES_H

#include <netinet/in.h>
#include <openssl/types.h>
#include <stddef.h>
#include <stdint.h>

#include "osal_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Session flags (`flags` of the session record) ---------------------- */
enum VPN_FLAG {
    VPN_FLAG_HTTP_PROXY = 0x1,          /* local HTTP proxy and web single sign-on */
    VPN_FLAG_PORT_PROXY = 0x2,          /* port proxy */
    VPN_FLAG_LOCAL_PEERS_ONLY = 0x4,    /* proxies accept peers of this process only */
    VPN_FLAG_BIND_ALL = 0x10,           /* local listeners bind all interfaces */
    VPN_FLAG_DEVID_LOGIN = 0x20,
    VPN_FLAG_PORTAL_65200 = 0x40,       /* portal settings, bookmarks, applications */
    VPN_FLAG_0x80 = 0x80,
    VPN_FLAG_PORTAL_9090 = 0x100,
    VPN_FLAG_UTUN = 0x200,
    VPN_FLAG_REMOTE_DESKTOP = 0x400,
    VPN_FLAG_NO_AFTER_SESSION = 0x800,
    VPN_FLAG_AUTH_ONLY = 0x1000,
    VPN_FLAG_KEEP_SESSION = 0x4000,
    VPN_FLAG_L4_BESIDE_L3 = 0x8000,
    VPN_FLAG_L4_ONLY = 0x10000,
    VPN_FLAG_NO_FFFFF = 0x80000,        /* the marked ClientHello is mandatory */
    VPN_FLAG_DAEMON_L3 = 0x100000,      /* layer-3 tunnel session of the VPN daemon */
    VPN_FLAG_L4_SESSION = 0x200000,     /* remote-desktop application session (layer 4) */
    VPN_FLAG_NO_NEW_RADIUS = 0x400000,
    VPN_FLAG_VERIFY_SERVER = 0x800000,  /* check the gateway certificate against ca_cert_path */
    VPN_FLAG_IPSEC = 0x1000000,
    VPN_FLAG_KEEP_PREPARED = 0x80000000u,
};

/* ---- Session status (`status` of the session record) -------------------- */
enum vpn_status {
    VPN_STATUS_IDLE = 0,
    VPN_STATUS_CONNECTING = 1,
    VPN_STATUS_CONNECTED = 2,
    VPN_STATUS_DISCONNECTING = 3,
    VPN_STATUS_RECONNECTING = 4,
    VPN_STATUS_VX_CONNECTED = 5,
    VPN_STATUS_BOTH_CONNECTED = 6,
    VPN_STATUS_DISCONNECTED = 7,
};

/* ---- SDK event codes ---------------------------------------------------- */
enum vpn_cb_event {
    VPN_CB_CONNECTING = 1,
    VPN_CB_CONN_FAILED = 2,
    VPN_CB_CONNECTED = 3,
    VPN_CB_DISCONNECTING = 4,
    VPN_CB_DISCONNECTED = 5,
    VPN_CB_CONFIG_REQUEST = 6,
    VPN_CB_RECONNECTING = 7,
    VPN_CB_CERT_PASSWORD = 9,
    VPN_CB_GLOBAL_CV_RULES = 12,
    VPN_CB_LOGIN = 13,
    VPN_CB_CHANGE_PASSWORD = 14,
    VPN_CB_CHALLENGE = 15,
    VPN_CB_VDI_CREDENTIALS = 16,
    VPN_CB_MATRIX_PASSWORD = 17,
    VPN_CB_SMS = 19,
    VPN_CB_USER_CV_RULES = 20,
    VPN_CB_DEVICE_REGISTER = 21,
    VPN_CB_USER_APPS = 22,
    VPN_CB_SSO_COOKIES = 23,
    VPN_CB_SOCKET_CREATED = 24,
    VPN_CB_PROXY_CREDENTIALS = 25,
    VPN_CB_HARDWARE_ID = 26,
    VPN_CB_CLIENT_SECURITY = 27,
    VPN_CB_CLIENT_UPDATE = 28,
    VPN_CB_THREAD_ENDED = 31,
    VPN_CB_THREAD_ENDED2 = 33,
    VPN_CB_BOOKMARKS = 40,
    VPN_CB_SERVER_CERT = 42,
    VPN_CB_KEEPALIVE_LOST = 43,
    VPN_CB_TUNNEL_PROBE_45 = 45,
    VPN_CB_ZERO_TRUST_RULE = 46,
    VPN_CB_ACCESS_MODE = 47,
    VPN_CB_TUNNEL_PROBE_48 = 48,
    VPN_CB_SANDBOX = 51,
    VPN_CB_CLIENT_UPDATE_142 = 52,
    VPN_CB_CLIENT_UPDATE_143 = 53,
    VPN_CB_SPA_SYNC = 54,
    VPN_CB_TUNNEL_PROBE_55 = 55,
    VPN_CB_TUNNEL_PROBE_57 = 57,
    VPN_CB_SKF_CHOOSE = 115,
    VPN_CB_SKF_CHOOSE2 = 116,
    VPN_CB_MAUTH_PIN = 117,
    VPN_CB_RECONNECT_ATTEMPT = 118,
    VPN_CB_QR_STEP1 = 201,
    VPN_CB_QR_STEP2 = 202,
    VPN_CB_QR_STEP3 = 203,
    VPN_CB_ASYNC_SMS = 204,
    VPN_CB_OAUTH_SESSION = 205,
    VPN_CB_SKF_REMOVED = 301,
    VPN_CB_SKF_MONITOR = 302,
};

/*
 * The application callback. `out_len` points to the capacity of `out` on
 * entry and receives the length written; buffers an event does not use are
 * null with length 0. The result goes back to the raiser; 0 carries on.
 * (The out length is an int*, not a long: the dispatcher and every raiser
 * pass the address of an int.)
 */
typedef int (*vpn_event_cb)(int code, int error, void* in, int in_len, void* out,
                            int* out_len);

/* ---- Error table record ------------------------------------------------- */
typedef struct err_info {
    int32_t code;
    const char* message;
    const char* advice;
} err_info;

/* ---- Credential record handed to the application (event 13, 21, 25) ----- */
#pragma pack(push, 1)
typedef struct auth_input {
    char method[513];
    char user[257];
    char password[4097];
    char password2[4097];
    char password3[4097];
    char customer1[1024];
    char devid[256];
    char devname[513];
    char vscode[4097];
    char uuid[4097];
    char mobile[4097];
    char smscode[4097];
    char random[4097];
} auth_input;
#pragma pack(pop)

/* ---- Session record ----------------------------------------------------- */
typedef struct vpn_session {
    int32_t sock;                     /* gateway socket; 0 and -1 mean none */
    struct sockaddr_in server_addr;   /* a non-zero IPv4 address selects IPv4 */
    struct sockaddr_in6 server_addr6;
    void* ctx;                        /* TLS context of the connection's backend */
    void* ssl;                        /* TLS connection of the connection's backend */
    X509* x509;
    EVP_PKEY* pkey;
    uint32_t manually_stop;           /* set by other threads: read with vpn_session_stopping() */
    int32_t error;
    /* Traffic counters: written only in the global context, atomically. */
    uint64_t stat_bytes_recv;
    uint64_t stat_bytes_sent;
    uint64_t stat_recv_pkgs[3];       /* blocks >= 900, 500..899, 1..499 bytes */
    uint64_t stat_send_pkgs[3];
    uint32_t server_type;             /* 1 HVL, 2 XQ, 4 DUMMY_DEVICE */
    char host[256];
    char domain[256];
    uint32_t port;
    char cookie[4128];
    char alias[64];
    char method[513];
    char user[257];
    char password[4097];
    char password2[4097];
    char password3[4097];
    char customer1[1024];
    char valid_string[1024];
    char devid[256];
    char devname[513];
    char hardwareid[256];
    char ext1[256];
    char cert_file[256];              /* one path, or two joined by '|' */
    char cert_password[256];          /* one password, or two joined by "|!@#|" */
    unsigned char* cert_data;         /* owned copy of PKCS#12 bytes, or null */
    uint32_t cert_data_len;
    char role_data[2048];
    uint32_t status;                  /* enum vpn_status */
    thrd_t thread;                    /* the session thread; null when none runs */
    int32_t reconn_count;
    int32_t reconn_time;
    int32_t reconn_interval;
    int32_t ad_pass_index;
    char vyn_instance[256];
    char clientid[37];
    uint32_t flags;                   /* enum VPN_FLAG bits */
    vpn_event_cb callback;
    uint32_t vdi_flags;
    char vdi_user[257];
    char vdi_password[4097];
    char vdi_domain[4097];
    char session_id[16];
    char nav_cookie[512];
    char clientsec_cookie[512];
    char user_agent[256];
    uint8_t conn_timeouts[10];
    uint8_t reconn_fail_index;
    uint8_t reconn_options;
    uint8_t cached_conn_timeout;
    uint32_t reconn_step;
    uint32_t stop_flags;
    uint32_t json_config;
    STACK_OF(X509)* chain;            /* extra certificates of the client chain; owned */
    uint8_t send_devid;
    uint32_t qv_flag;
    uint8_t reconn_resolve_mode;
    uint32_t settings[4];             /* show_bookmark, cs_postlogin_enable,
                                         cs_postlogin_interval, autolaunch */
    char autolaunch_url[4096];
    char welcome_tips[1024];
    char loaded_cert_file[256];
    char loaded_cert_file_ext[256];
    char ca_cert_path[256];
    char acs_mode[4096];
    char acs_desc[4096];
    uint8_t reconn_now;
    uint8_t login_stop;
    uint8_t udp_tunnel_failed;
    char custom_dns[512];
    X509* x509_ext;
    EVP_PKEY* pkey_ext;
    char vscode[4097];
    char uuid[4097];
    char dept[256];
    char headship[256];
    char mobile[256];
    char smscode[256];
    char credivice[32];
    char perinfo[256];
    char chgpassmsg[256];
    uint8_t acs_login;
    char acs_errmsg[512];
    char random[4097];
    char mauth_username[256];
    char mauth_log_path[260];
    char mauth_pin[256];
    char sitename[256];
    char server_version[260];
    uint8_t sandbox_enable;
    uint32_t client_update_oem_on;
    uint8_t spa_sync_pass_on;
    char return_value[4096];
} vpn_session;

/* ---- Tunnel configuration record ---------------------------------------- */
typedef struct network_v4 {
    uint32_t net;   /* network order, already masked */
    uint32_t mask;  /* network order */
    uint8_t sandbox;
    char domain[256];
} network_v4;

typedef struct network_v6 {
    char net[136];
    char mask[136];
    uint8_t sandbox;
    char domain[256];
} network_v6;

typedef struct network_list {
    uint32_t v4_count;
    uint32_t v6_count;
    network_v4* v4;
    network_v6* v6;
} network_list;

typedef struct dns_list {
    uint32_t v4_count;
    uint32_t v6_count;
    uint32_t* v4;   /* network order */
    char** v6;
} dns_list;

typedef struct hostmap_v4 {
    uint32_t ip;    /* network order */
    char name[];    /* NUL-terminated, one allocation per entry */
} hostmap_v4;

typedef struct hostmap_v6 {
    char ip[136];
    char name[];
} hostmap_v6;

typedef struct hostmap_list {
    uint32_t v4_count;
    uint32_t v6_count;
    hostmap_v4** v4;
    hostmap_v6** v6;
} hostmap_list;

typedef struct command_list {
    uint32_t count;
    char** cmds;
} command_list;

typedef struct ipsec_config {
    uint32_t charon_udp_port;
    uint32_t charon_natt_port;
    char remote_addrs[256];
    char local_id[256];
    char remote_id[256];
    char local_auth[256];
    char remote_auth[256];
    char ike_secret[256];
    char ike_version[256];
    char ike_proposals[256];
    char esp_proposals[256];
    char ike_rekey_time[16];
    char child_rekey_time[16];
} ipsec_config;

typedef struct detect_v4 {
    uint32_t ip;    /* network order */
    uint16_t port;  /* host order */
} detect_v4;

typedef struct detect_v6 {
    char ip[136];
    uint16_t port;
} detect_v6;

typedef struct detect_list {
    uint32_t v4_count;
    uint32_t v6_count;
    detect_v4* v4;
    detect_v6* v6;
} detect_list;

typedef struct l3vpn_config {
    uint32_t virtual_ip;              /* network order; 0 = none */
    uint32_t netmask;
    uint32_t gateway;
    uint32_t keepalive_interval;      /* seconds, as the gateway sent it */
    char client_ipv6[136];
    char client_ipv6_mask[136];
    char ipv6_gateway[136];
    uint8_t full_tunnel;
    uint8_t pppoe;
    uint8_t allow_speed_tunnel;
    uint8_t speed_tunnel_encryption;
    network_list include_networks;
    network_list exclude_networks;
    dns_list dns_servers;
    hostmap_list hostmap;
    char* search_domains;
    uint32_t netpool_flag;
    uint32_t resource_group_flag;
    command_list launch_cmd;
    command_list disconnect_cmd;
    uint32_t inside_proxy_type;
    char* inside_proxy;
    uint8_t reserved[1545];
    char cur_acsmode[260];
    char redirect_browser[260];
    char redirect_url[1024];
    ipsec_config ipsec;
    detect_list network_detect_servers;
} l3vpn_config;

/* ---- Speed-tunnel context and the global session context ---------------- */
typedef struct udp_context {
    int32_t udp_sock;                 /* -1 none */
    uint32_t speed_tunnel;            /* 0 TCP, 1 UDP, 10 default */
    uint32_t udp_encrypt_req;
    uint32_t udp_encrypt;
    uint16_t udp_port;
    uint8_t udp_key[1500];
    uint16_t udp_key_len;
    uint32_t dispatch_rule;           /* 1 TCP to TCP, 2 TCP to UDP, 3 all UDP */
    uint8_t udp_coreid;
    struct sockaddr_in udp_addr;
    struct sockaddr_in6 udp_addr6;    /* family AF_INET6 marks it in use */
    int32_t dtls;
    void* dtls_ctx;
    void* dtls_ssl;
} udp_context;

typedef struct l3vpn_data {
    vpn_session sess;
    udp_context udp;
    l3vpn_config config;
    int32_t pipe_rd;
    int32_t pipe_wr;
    int32_t tun_fd;                   /* handed over by the application; never closed here */
    int32_t own_tun_fd;               /* opened by the library; closed at teardown */
    uint32_t udp_running;
    char* app_res;
    uint16_t tunnel_mtu;
    uint32_t ipsec_enable;
    thrd_t speed_tunnel_open_thread;
} l3vpn_data;

/* ---- Start record of dovev_vpn_start2 ----------------------------------- */
/*
 * Passed by value, packed (30,361 bytes). The product interface names some
 * fields otherwise; they are these: its `session` is `cookie`, `validcode` is
 * `valid_string`, `username` is `user`, `password1` and `password2` are
 * `password2` and `password3`, the text before the method (`text2`) is
 * `alias`, `dev_name` the device name `devname` of the start call, and the
 * USB-key fields `skf_vpn`, `dev_name`, `driver_name` (in that role) are the
 * three members of `skf_monitor_info` (stage, device name, driver file).
 */
#pragma pack(push, 1)
typedef struct vpn_start_param {
    uint8_t unused0;
    char host[256];
    char domain[256];
    uint32_t server_ip;               /* IPv4, network order */
    uint32_t server_type;
    uint32_t port;
    char alias[256];
    char method[513];
    char user[257];
    char password[4097];
    char password2[4097];
    char password3[4097];
    char customer1[1024];
    char cookie[1024];
    char valid_string[1280];
    char devid[256];
    char devname[256];
    char hardwareid[512];
    char cert_file[260];
    char cert_password[4097];
    uint8_t cert_data[2048];
    uint32_t cert_data_len;
    uint8_t speed_tunnel;
    uint8_t ignored1[2];
    uint32_t reconn_count;
    uint32_t reconn_time;
    uint32_t reconn_interval;
    char session_id[1024];
    uint32_t flags;
    vpn_event_cb callback;
    uint8_t conn_timeouts[10];
    uint8_t reconn_options;
    uint8_t cached_conn_timeout;
    uint8_t reconn_resolve_mode;
    char clientid[512];
    char ca_cert_path[260];
    char user_agent[2048];
    uint16_t tunnel_mtu;              /* not used: the session always takes 1300 */
    uint32_t ignored2;
    uint32_t ssl_protocol;
    uint8_t skf_monitor_info[260];    /* the USB-key monitor record (vpn_skf.h) */
    char role_data[1024];
    char mauth_username[64];
    char mauth_log_path[260];
    char sitename[256];
} vpn_start_param;
#pragma pack(pop)

/* The stop flag is set by other threads while connect steps and readers poll it. */
static inline int vpn_session_stopping(const vpn_session* s) {
    return __atomic_load_n(&s->manually_stop, __ATOMIC_ACQUIRE) != 0;
}
static inline void vpn_session_request_stop(vpn_session* s) {
    __atomic_store_n(&s->manually_stop, 1u, __ATOMIC_RELEASE);
}
/* A stopper on another thread reads the socket number of a record whose
 * connect sets it. */
static inline void vpn_session_set_sock(vpn_session* s, int32_t fd) {
    __atomic_store_n(&s->sock, fd, __ATOMIC_RELEASE);
}
static inline int32_t vpn_session_sock(const vpn_session* s) {
    return __atomic_load_n(&s->sock, __ATOMIC_ACQUIRE);
}

#ifdef __cplusplus
}  // extern "C"
#endif

/* ---- Layout checks ------------------------------------------------------ */
#ifdef __cplusplus
#define TERVOX_STATIC_ASSERT static_assert
#else
#define TERVOX_STATIC_ASSERT _Static_assert
#endif

TERVOX_STATIC_ASSERT(sizeof(auth_input) == 35339, "auth_input layout");
TERVOX_STATIC_ASSERT(offsetof(auth_input, user) == 513, "auth_input layout");
TERVOX_STATIC_ASSERT(offsetof(auth_input, password) == 770, "auth_input layout");
TERVOX_STATIC_ASSERT(offsetof(auth_input, password2) == 4867, "auth_input layout");
TERVOX_STATIC_ASSERT(offsetof(auth_input, customer1) == 13061, "auth_input layout");
TERVOX_STATIC_ASSERT(offsetof(auth_input, devid) == 14085, "auth_input layout");
TERVOX_STATIC_ASSERT(offsetof(auth_input, vscode) == 14854, "auth_input layout");
TERVOX_STATIC_ASSERT(offsetof(auth_input, mobile) == 23048, "auth_input layout");
TERVOX_STATIC_ASSERT(offsetof(auth_input, random) == 31242, "auth_input layout");

TERVOX_STATIC_ASSERT(sizeof(vpn_session) == 68360, "vpn_session layout");
TERVOX_STATIC_ASSERT(offsetof(vpn_session, server_addr) == 4, "vpn_session layout");
TERVOX_STATIC_ASSERT(offsetof(vpn_session, ctx) == 48, "vpn_session layout");
TERVOX_STATIC_ASSERT(offsetof(vpn_session, manually_stop) == 80, "vpn_session layout");
TERVOX_STATIC_ASSERT(offsetof(vpn_session, stat_bytes_recv) == 88, "vpn_session layout");
TERVOX_STATIC_ASSERT(offsetof(vpn_session, server_type) == 152, "vpn_session layout");
TERVOX_STATIC_ASSERT(offsetof(vpn_session, host) == 156, "vpn_session layout");
TERVOX_STATIC_ASSERT(offsetof(vpn_session, port) == 668, "vpn_session layout");
TERVOX_STATIC_ASSERT(offsetof(vpn_session, cookie) == 672, "vpn_session layout");
TERVOX_STATIC_ASSERT(offsetof(vpn_session, cert_data) == 21768, "vpn_session layout");
TERVOX_STATIC_ASSERT(offsetof(vpn_session, status) == 23828, "vpn_session layout");
TERVOX_STATIC_ASSERT(offsetof(vpn_session, thread) == 23832, "vpn_session layout");
TERVOX_STATIC_ASSERT(offsetof(vpn_session, clientid) == 24112, "vpn_session layout");
TERVOX_STATIC_ASSERT(offsetof(vpn_session, flags) == 24152, "vpn_session layout");
TERVOX_STATIC_ASSERT(offsetof(vpn_session, callback) == 24160, "vpn_session layout");
TERVOX_STATIC_ASSERT(offsetof(vpn_session, chain) == 33944, "vpn_session layout");
TERVOX_STATIC_ASSERT(offsetof(vpn_session, ca_cert_path) == 39612, "vpn_session layout");
TERVOX_STATIC_ASSERT(offsetof(vpn_session, x509_ext) == 48576, "vpn_session layout");
TERVOX_STATIC_ASSERT(offsetof(vpn_session, return_value) == 64261, "vpn_session layout");

TERVOX_STATIC_ASSERT(sizeof(l3vpn_config) == 6056, "l3vpn_config layout");
TERVOX_STATIC_ASSERT(sizeof(network_v4) == 268, "network_v4 layout");
TERVOX_STATIC_ASSERT(offsetof(network_v4, domain) == 9, "network_v4 layout");
TERVOX_STATIC_ASSERT(offsetof(l3vpn_config, client_ipv6) == 16, "l3vpn_config layout");
TERVOX_STATIC_ASSERT(offsetof(l3vpn_config, full_tunnel) == 424, "l3vpn_config layout");
TERVOX_STATIC_ASSERT(offsetof(l3vpn_config, include_networks) == 432, "l3vpn_config layout");
TERVOX_STATIC_ASSERT(offsetof(l3vpn_config, dns_servers) == 480, "l3vpn_config layout");
TERVOX_STATIC_ASSERT(offsetof(l3vpn_config, hostmap) == 504, "l3vpn_config layout");
TERVOX_STATIC_ASSERT(offsetof(l3vpn_config, reserved) == 592, "l3vpn_config layout");
TERVOX_STATIC_ASSERT(offsetof(l3vpn_config, ipsec) == 3684, "l3vpn_config layout");
TERVOX_STATIC_ASSERT(offsetof(l3vpn_config, network_detect_servers) == 6032,
                     "l3vpn_config layout");

TERVOX_STATIC_ASSERT(sizeof(vpn_start_param) == 30361, "vpn_start_param layout");
TERVOX_STATIC_ASSERT(offsetof(vpn_start_param, host) == 1, "vpn_start_param layout");
TERVOX_STATIC_ASSERT(offsetof(vpn_start_param, server_ip) == 513, "vpn_start_param layout");
TERVOX_STATIC_ASSERT(offsetof(vpn_start_param, port) == 521, "vpn_start_param layout");
TERVOX_STATIC_ASSERT(offsetof(vpn_start_param, method) == 781, "vpn_start_param layout");
TERVOX_STATIC_ASSERT(offsetof(vpn_start_param, password) == 1551, "vpn_start_param layout");
TERVOX_STATIC_ASSERT(offsetof(vpn_start_param, cookie) == 14866, "vpn_start_param layout");
TERVOX_STATIC_ASSERT(offsetof(vpn_start_param, valid_string) == 15890, "vpn_start_param layout");
TERVOX_STATIC_ASSERT(offsetof(vpn_start_param, hardwareid) == 17682, "vpn_start_param layout");
TERVOX_STATIC_ASSERT(offsetof(vpn_start_param, cert_data) == 22551, "vpn_start_param layout");
TERVOX_STATIC_ASSERT(offsetof(vpn_start_param, speed_tunnel) == 24603, "vpn_start_param layout");
TERVOX_STATIC_ASSERT(offsetof(vpn_start_param, reconn_count) == 24606, "vpn_start_param layout");
TERVOX_STATIC_ASSERT(offsetof(vpn_start_param, session_id) == 24618, "vpn_start_param layout");
TERVOX_STATIC_ASSERT(offsetof(vpn_start_param, flags) == 25642, "vpn_start_param layout");
TERVOX_STATIC_ASSERT(offsetof(vpn_start_param, callback) == 25646, "vpn_start_param layout");
TERVOX_STATIC_ASSERT(offsetof(vpn_start_param, clientid) == 25667, "vpn_start_param layout");
TERVOX_STATIC_ASSERT(offsetof(vpn_start_param, tunnel_mtu) == 28487, "vpn_start_param layout");
TERVOX_STATIC_ASSERT(offsetof(vpn_start_param, ssl_protocol) == 28493, "vpn_start_param layout");
TERVOX_STATIC_ASSERT(offsetof(vpn_start_param, skf_monitor_info) == 28497,
                     "vpn_start_param layout");
TERVOX_STATIC_ASSERT(offsetof(vpn_start_param, role_data) == 28757, "vpn_start_param layout");
TERVOX_STATIC_ASSERT(offsetof(vpn_start_param, sitename) == 30105, "vpn_start_param layout");

TERVOX_STATIC_ASSERT(sizeof(udp_context) == 1592, "udp_context layout");
TERVOX_STATIC_ASSERT(offsetof(l3vpn_data, config) == 69952, "l3vpn_data layout");
TERVOX_STATIC_ASSERT(sizeof(l3vpn_data) == 76056, "l3vpn_data layout");

#undef TERVOX_STATIC_ASSERT

#endif /* TERVOX_VPN_TYPES_H */
