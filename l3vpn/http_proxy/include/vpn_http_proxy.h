/*
 * The local HTTP proxy's inner parts: the request parser and rewrite, the
 * answers it gives itself (PAC script, application-resource XML, 204, 403,
 * CONNECT), the web ACL, and name resolution through the tunnel. The parser
 * and the builders do no I/O.
 */
#ifndef TERVOX_VPN_HTTP_PROXY_H
#define TERVOX_VPN_HTTP_PROXY_H

#include <stddef.h>
#include <stdint.h>

#include "vpn_types.h"

#ifdef __cplusplus
extern "C" {
#endif

enum http_proxy_req_type {
    REQ_TYPE_INVALID = 0,
    REQ_TYPE_HTTP = 1,
    REQ_TYPE_CONNECT = 2,
    REQ_TYPE_PAC = 3,
};

/* Caller buffers of the parser: host text and URL, each with its NUL. */
#define HTTP_PROXY_HOST_SIZE 256
#define HTTP_PROXY_URL_SIZE 2048

/* One accepted client connection; created, changed and freed by the front
 * thread only. */
typedef struct http_proxy_client {
    struct http_proxy_client* next;
    struct http_proxy_client** prev_link;
    uint32_t req_type;
    uint32_t first_req;
    uint32_t dst_ip;   /* network order; 0 not resolved; all ones failed */
    uint16_t dst_port; /* host order */
    int32_t nfd;       /* native client socket */
    int32_t vfd;       /* stack socket of the destination; -1 none */
    char* dst_host;    /* owned; null when none */
} http_proxy_client;

/*
 * Classifies one chunk a client sent (`*len` bytes at `*data`, NUL-terminated
 * at `(*data)[*len]`), and fills the host (at most host_size - 1 characters),
 * the port (host order), the URL (HTTP_PROXY_URL_SIZE bytes) and the type.
 * An absolute-form request is rewritten in place into origin form: `*data`
 * then points at it and `*len` counts it. 0, or 23 for a host text over 255
 * characters (or a CONNECT line without a blank after its authority). The
 * caller zeroes host and url first; `client` is not used.
 */
int parse_and_rewrite_http_header(http_proxy_client* client, char** data, int* len, char* host,
                                  int host_size, uint16_t* port, char* url, int* type);
/* The in-place rewrite of an absolute-form request; sets url. */
void rewrite_http_header(http_proxy_client* client, char* data, int len, char** data_out,
                         int* len_out, char* url);

/* Answers the PAC, XML, invalid and "0.0.0.0" requests on the client's socket:
 * 2 answered here, 1 not a special request, 0 no memory for the XML reply. */
int handle_special_req(http_proxy_client* client, int type, const char* host, const char* url);
/* Bytes sent; 15 on a short send; 8 when the script cannot be built. */
int send_proxy_pac_file(int nfd);

/* The web ACL, an allow list of URL wildcard patterns (no lock: filled before
 * the proxy starts, read and emptied by its front thread). */
void web_acl_add(const char* pattern);
/* 1 allowed, 0 denied. */
int web_acl_check(http_proxy_client* client, int type, const char* url, const char* host);
void web_acl_freeall(void);

/* IPv4 of a host (network order) through the stack's resolver; all ones on
 * failure. Asks twice unless the HTTP proxy is stopping. */
uint32_t dns_resolve_v4(const char* host);

#ifdef __cplusplus
}  // extern "C"

#include <string>

// The fixed answers, byte for byte.
inline constexpr char kHttpProxy204Reply[] =
    "HTTP/1.1 204 No Content\r\nContent-Type: text/html\r\nContent-Length: 0\r\n"
    "Connection: close\r\n\r\n";
inline constexpr char kHttpProxyConnectReply[] = "HTTP/1.1 200 Connection established\r\n\r\n";
std::string http_proxy_403_reply();          // 411 bytes
// "200 OK" with the application-resource XML (empty without one).
std::string http_proxy_xml_reply(const char* app_res);
// The PAC script answer for the gateway host and address (network order)
// and the proxy's port (host order).
std::string http_proxy_pac_reply(const char* gateway_host, uint32_t gateway_ip,
                                 const l3vpn_config& config, uint16_t port);
#endif

#endif /* TERVOX_VPN_HTTP_PROXY_H */
