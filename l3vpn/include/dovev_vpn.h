/*
 * The library's public interface: the `dovev_vpn_*` calls, the product's
 * `tervox_*` calls, and the records they take. Plain C; every record that
 * crosses it has a fixed layout, checked at the end.
 */
#ifndef TERVOX_DOVEV_VPN_H
#define TERVOX_DOVEV_VPN_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Network round-trip check ------------------------------------------------ */

/* Probe protocols of `NetworkCheckPara.Protocol`; any other value probes with
 * an ICMP echo. */
#define NETWORK_CHECK_ICMP 1
#define NETWORK_CHECK_TCP 2
#define NETWORK_CHECK_TCP_TLS 3
#define NETWORK_CHECK_TCP_GM_TLS 4

/* Result codes of the check (not SDK error codes). */
#define NETWORK_CHECK_OK 0
#define NETWORK_CHECK_CONNECT_FAILED (-1) /* the TCP connect failed at once */
#define NETWORK_CHECK_NO_SOCKET 213       /* no probe socket, a failed wait, no worker */
#define NETWORK_CHECK_TIMEOUT 226         /* TCP connect not done in time, or refused */
#define NETWORK_CHECK_NULL_ARGUMENT 227
#define NETWORK_CHECK_NO_ADDRESS 228      /* the host has no IPv4 address */
#define NETWORK_CHECK_HANDSHAKE 231       /* TLS or GM TLS handshake failed */
#define NETWORK_CHECK_NO_ECHO_REPLY 232

#define NETWORK_CHECK_MAX_ADDRESSES 3

typedef struct NetworkCheckPara {
    char Host[256];
    char Url[256];
    int32_t Port;
    int32_t Timeout;    /* seconds per wait: 0 or less means 1000, at most 10000 */
    int32_t PackageLen;
    int32_t PackageNum; /* probes per address: 0 or less means 3, at most 100 */
    int32_t MaxMetric;
    int32_t flag_GetMetric;
    int32_t flag_GetRTT; /* 0: resolve only */
    int32_t ICMPType;
    int32_t Protocol;
    int32_t ProxyOpt1;
    int32_t ProxyOpt2;
    char ProxyHost[260];
    int32_t ProxyPort;
    char ProxyUser[260];
    char ProxyPassword[260];
    char ProxyDomain[260];
} NetworkCheckPara;

typedef struct NetworkCheckSummary {
    int32_t RTT; /* milliseconds */
    int32_t Lost;
    int32_t Jitter;
    int32_t TTL;
} NetworkCheckSummary;

typedef struct NetworkCheckDetail {
    int32_t Sent;
    int32_t Recv;
    int32_t Lost;
    int32_t RTTMin;
    int32_t RTTMax;
    int32_t RTTAverage;
    int32_t JitterMin;
    int32_t JitterMax;
    int32_t JitterAverage;
} NetworkCheckDetail;

/* The figures of one address; a slot without an address stays all zero. */
typedef struct NetworkCheckAddress {
    NetworkCheckSummary summary;
    char IP[128];
    NetworkCheckDetail detail;
    int32_t reserved[1021];
    int32_t ConnTCP;
    int32_t ConnSSL;
} NetworkCheckAddress;

typedef struct NetworkCheckResult {
    int32_t IPNumber;
    int32_t ErrorCode;
    NetworkCheckAddress Address[NETWORK_CHECK_MAX_ADDRESSES];
} NetworkCheckResult;

/* Resolves `para->Host` to at most three IPv4 addresses and probes each; the
 * figures go to `result`. Returns `result->ErrorCode`; 227 for a null record.
 * One check runs at a time in a process; `reserved` is not read. */
int DovevGetNetworkInfo(NetworkCheckPara* para, NetworkCheckResult* result, void* reserved);

/* ---- Gateway certificate checks ------------------------------------------------ */

/* One connect to host:port that checks the gateway's certificate against the
 * CA file (GM TLS "ECC-SM4-SM3" with `is_sm2` 1). 0 verified; -1 for a null
 * host or a port outside 1-65535; else the TLS library's verification code,
 * 1 (handshake failed), 96 (no TLS objects), 97 (CA file not loaded) or 98
 * (TCP connect failed). */
int dovev_verify_server_cert2(const char* host, int port, const char* ca_path, int is_sm2,
                              int is_FFFF);
/* The same check against the logged-in session's gateway (host, when given,
 * replaces its host): 0, or the connect's SDK error code. */
int dovev_verify_server_cert(const char* host, int port, const char* ca_path);
/* Whether the gateway shows a certificate: 1 on standard TLS, 2 on GM TLS
 * (`cert_protocol` 2), 0 none. A null or empty host or port 0 answers the
 * last answer of that flavour without connecting. */
int dovev_get_peer_certificate_type(const char* host, int port, int cert_protocol, int pre_login,
                                    int com_flag);

/* ---- Product interface ------------------------------------------------------------ */

/* The SPA start record: fields in order without gaps, texts NUL-terminated
 * within their field. */
typedef struct spa_para {
    char vpn_host[256];
    uint16_t vpn_port;
    char spa_host[256];
    uint16_t spa_port;
    char enc_key[256];
    char username[256];
    char userpass[256];
    uint32_t timeout; /* seconds per answer */
    uint32_t retry;   /* rounds */
} spa_para;

/* The SPA knock with this computer's device id: the knock's result (above 9
 * accepted; 1 to 9 the gateway's reason, 0 and -2 failures). */
int tervox_start_spa(spa_para p);

/* 1 when `host` answers a TCP connect on `port` within 2 seconds, else 0. */
int tervox_is_internal_network(const char* host, int port);

#ifdef __cplusplus
}  // extern "C"
#endif

static_assert(sizeof(NetworkCheckPara) == 1600, "NetworkCheckPara layout");
static_assert(offsetof(NetworkCheckPara, Port) == 512, "NetworkCheckPara layout");
static_assert(offsetof(NetworkCheckPara, ProxyHost) == 556, "NetworkCheckPara layout");
static_assert(offsetof(NetworkCheckPara, ProxyPort) == 816, "NetworkCheckPara layout");
static_assert(offsetof(NetworkCheckPara, ProxyPassword) == 1080, "NetworkCheckPara layout");
static_assert(sizeof(NetworkCheckAddress) == 4272, "NetworkCheckAddress layout");
static_assert(offsetof(NetworkCheckAddress, IP) == 16, "NetworkCheckAddress layout");
static_assert(offsetof(NetworkCheckAddress, detail) == 144, "NetworkCheckAddress layout");
static_assert(offsetof(NetworkCheckAddress, ConnTCP) == 4264, "NetworkCheckAddress layout");
static_assert(sizeof(NetworkCheckResult) == 12824, "NetworkCheckResult layout");
static_assert(offsetof(NetworkCheckResult, Address) == 8, "NetworkCheckResult layout");
static_assert(sizeof(spa_para) == 1292, "spa_para layout");
static_assert(offsetof(spa_para, vpn_port) == 256, "spa_para layout");
static_assert(offsetof(spa_para, spa_host) == 258, "spa_para layout");
static_assert(offsetof(spa_para, spa_port) == 514, "spa_para layout");
static_assert(offsetof(spa_para, enc_key) == 516, "spa_para layout");
static_assert(offsetof(spa_para, username) == 772, "spa_para layout");
static_assert(offsetof(spa_para, userpass) == 1028, "spa_para layout");
static_assert(offsetof(spa_para, timeout) == 1284, "spa_para layout");
static_assert(offsetof(spa_para, retry) == 1288, "spa_para layout");

#endif /* TERVOX_DOVEV_VPN_H */
