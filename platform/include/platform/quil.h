/*
 * libquil, the mobile-authentication library: an authentication object over
 * a store file that keeps the device's registration and its certificate, and
 * a network channel to the gateway that presents that certificate.
 *
 * Our own stand-in for the outside library: its calls and codes, a store
 * file of its own format (mode 0600), and a real TLS (standard or GM) or
 * plain TCP channel. The certificate is not fetched from a server: a
 * download checks that the PIN opens the PKCS#12 bundle beside the store
 * file ("<store without .store>.p12") and copies the bundle in, still sealed
 * with that PIN.
 */
#ifndef TERVOX_PLATFORM_QUIL_H
#define TERVOX_PLATFORM_QUIL_H

#include <openssl/types.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Codes ------------------------------------------------------------------- */
#define QUIL_OK 0
#define QUIL_ERR_ARGUMENT 0x0a000001
#define QUIL_ERR_SOCKET_NOT_READY 0x0a000002 /* the connect is under way: call again */
#define QUIL_ERR_FILE_NOT_READY 0x0a000003
#define QUIL_ERR_NO_MEMORY 0x0a000004
#define QUIL_ERR_CONNECT 0x0a000005   /* the TCP connect failed */
#define QUIL_ERR_HANDSHAKE 0x0a000006 /* TLS handshake or gateway check failed */
#define QUIL_ERR_CLOSED 0x0a000007    /* the gateway closed the channel */
#define QUIL_ERR_IO 0x0a000008
#define QUIL_ERR_NOT_CONNECTED 0x0a000009
#define QUIL_ERR_NOT_INITIALISED 0x0a00000b /* quil_global_init never ran */
#define QUIL_ERR_STORE 0x0a020000           /* the store file cannot be read or written */
#define QUIL_ERR_STORE_FORMAT 0x0a020001    /* the store file is not ours or is damaged */
#define QUIL_ERR_NOT_REGISTERED 0x0a030000
#define QUIL_ERR_REGISTER_REFUSED 0x0a030001 /* no registration code */
#define QUIL_ERR_CERT_MISSING 0x0a050000
#define QUIL_ERR_CERT_BUNDLE 0x0a050001 /* no bundle beside the store, or not PKCS#12 */
#define QUIL_ERR_CERT_PIN 0x0a050002    /* the PIN does not open the bundle */
#define QUIL_ERR_CERT_EXPIRED 0x0a050003

/* TLS errors of quil_net_write and quil_net_read. */
#define QUIL_TLS_WANT_READ 2
#define QUIL_TLS_WANT_WRITE 3

/* Channel kinds. */
#define QUIL_SSL_NONE 0 /* plain TCP */
#define QUIL_SSL_GM 2   /* GM TLS */
#define QUIL_SSL_STANDARD 224

typedef struct quil_mauth quil_mauth;
typedef struct quil_net quil_net;

typedef struct quil_global_config {
    const char* log_path; /* the library's log file (appended); null or empty: none */
    uint32_t flags;       /* 0 */
} quil_global_config;

typedef struct quil_socket_config {
    int fd; /* -1: the library connects */
    const char* host;
    int port;
} quil_socket_config;

typedef struct quil_ssl_config {
    int kind;                  /* QUIL_SSL_* */
    const char* ca_file;       /* the gateway's CA; a relative name is under the state folder */
    const char* ca_path;       /* not used */
    int no_verify;             /* 0: check the gateway against ca_file */
    const uint8_t* session_id; /* 32 bytes for the marked ClientHello, or null */
    int session_id_len;
} quil_ssl_config;

typedef struct quil_mauth_config {
    const char* username;
    const char* pin;
    const char* store_file;
    quil_socket_config socket;
    quil_ssl_config ssl;
    const char* appid; /* with secret_key, or both null */
    const char* secret_key;
    const char* imei;
    const char* http_header_key;
    const char* http_header_val;
} quil_mauth_config;

typedef struct quil_net_config {
    quil_socket_config socket;
    quil_ssl_config ssl;
    void* reserved; /* zero */
    quil_mauth* mauth;
    const char* pin;
} quil_net_config;

/* ---- The channel's TLS -------------------------------------------------------
 * The library does not speak TLS itself: its caller gives it a transport
 * before quil_global_init, and a TLS channel goes through it. Without one,
 * plain TCP channels still work and TLS channels fail their connect with
 * QUIL_ERR_HANDSHAKE. */
typedef struct quil_tls quil_tls; /* the transport's own channel */

typedef struct quil_tls_settings {
    int kind;                  /* QUIL_SSL_GM or QUIL_SSL_STANDARD */
    int verify;                /* 1: check the gateway (without a ca_file that fails) */
    const char* ca_file;       /* the gateway's CA */
    const char* verify_host;   /* the name its certificate must carry */
    X509* cert;                /* the certificate to present and its key, or null; */
    EVP_PKEY* key;             /* they stay the caller's */
    const uint8_t* session_id; /* 32 bytes: a marked ClientHello goes first; or null */
} quil_tls_settings;

typedef struct quil_transport {
    /* Once per quil_global_init: the TLS library's own start-up. */
    void (*init)(void);
    /* A channel over the connected socket `fd` (it stays the library's),
     * not yet handshaken: QUIL_OK and *out, QUIL_ERR_IO when the marked
     * ClientHello could not be sent, QUIL_ERR_HANDSHAKE when the gateway
     * cannot be checked (no CA file, or one that cannot be used),
     * QUIL_ERR_NO_MEMORY. */
    int (*connect)(int fd, const quil_tls_settings* settings, quil_tls** out);
    /* QUIL_OK, or QUIL_ERR_HANDSHAKE when the handshake or the gateway's
     * check failed. */
    int (*handshake)(quil_tls* tls);
    /* As quil_net_write and quil_net_read. */
    int (*write)(quil_tls* tls, const void* data, uint32_t len, int errors[2]);
    int (*read)(quil_tls* tls, void* buf, uint32_t cap, int errors[2]);
    void (*close)(quil_tls* tls);
} quil_transport;

/* The table is copied; null takes it back. Set it before quil_global_init. */
void quil_set_transport(const quil_transport* transport);

int quil_global_init(const quil_global_config* config);
const char* quil_version(void);
/* A message for any code; never null. */
const char* quil_strerror(int code);

int quil_mauth_new(const quil_mauth_config* config, quil_mauth** out);
/* 0 registered; QUIL_ERR_NOT_REGISTERED; else a store error. */
int quil_mauth_device_check_status(quil_mauth* mauth);
/* Registers this device (the config's imei) with a non-empty code. */
int quil_mauth_device_register(quil_mauth* mauth, const char* code);
/* 0 present; QUIL_ERR_CERT_MISSING or QUIL_ERR_CERT_EXPIRED; else an error. */
int quil_mauth_cert_check_status(quil_mauth* mauth);
int quil_mauth_cert_download(quil_mauth* mauth, const char* pin);

int quil_net_new(const quil_net_config* config, quil_net** out);
/* 0 connected; QUIL_ERR_SOCKET_NOT_READY while the TCP connect is under way;
 * else an error (the channel may be connected again). */
int quil_net_connect(quil_net* net);
/* Bytes written or read (> 0), or 0 / -1 with errors[0] the socket error and
 * errors[1] the TLS error (QUIL_TLS_WANT_*: call again). A read waits for the
 * gateway; a read of 0 means it closed. */
int quil_net_write(quil_net* net, const void* data, uint32_t len, int errors[2]);
int quil_net_read(quil_net* net, void* buf, uint32_t cap, int errors[2]);
void quil_net_free(quil_net* net);
void quil_mauth_free(quil_mauth* mauth);
/* Closes the library's log; objects and channels may be made again after it. */
void quil_global_cleanup(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif /* TERVOX_PLATFORM_QUIL_H */
