/*
 * The upstream HTTP proxy: the process-wide proxy setting, and gateway
 * connections opened through it with HTTP CONNECT, authenticated with Basic
 * or NTLM when the proxy asks. Credentials the application supplies come
 * through SDK event 25 and stay for later connections.
 *
 * The setting and the credentials are process-wide and unlocked: the session
 * thread is the only caller, and event 25 blocks it until the application
 * answers.
 */
#ifndef TERVOX_VPN_PROXY_H
#define TERVOX_VPN_PROXY_H

#include <stddef.h>
#include <stdint.h>

#include "vpn_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PROXY_TYPE_NONE 0
#define PROXY_TYPE_HTTP 1

/* Schemes of http_auth_get_info. */
#define PROXY_AUTH_BASIC 1
#define PROXY_AUTH_NTLM 2

/* Request record of the credentials event (`in` of event 25). */
#define PROXY_AUTH_REQUEST_TYPE 2
typedef struct proxy_auth_request {
    uint32_t type; /* PROXY_AUTH_REQUEST_TYPE */
    char addr[64]; /* the proxy as "%s:%d" */
} proxy_auth_request;

/* Sets (type 1) or clears (type 0, no host or port 0) the upstream proxy. The
 * host is resolved for IPv4 now; one that does not resolve is kept as
 * 0.0.0.0. User, password and domain are copied when given (256, 4096 and 256
 * characters at most). 0, or 1 for another type, which is stored but never
 * used. */
int dovev_vpn_set_proxy(uint32_t type, const char* host, uint16_t port, const char* user,
                        const char* password, const char* domain);

/* The proxy type; for type 1 also the IPv4 address (network order) and the
 * port (host order) into the pointers that are given. */
int dovev_vpn_get_proxy(uint32_t* addr, uint16_t* port);

/* Opens a socket to the proxy and asks it with CONNECT for a tunnel to
 * host:port, authenticating when the proxy demands it. 0 with the tunnel in
 * `sess->sock`; otherwise an SDK code (9, 16, 11, 12, 15, 1, 42 for a target
 * with CR, LF or blanks, 82 when the proxy refuses) and no socket is left open.
 * Raises event 24 for the first socket unless the session is a DUMMY_DEVICE. */
int proxy_connect(vpn_session* sess, const char* host, uint16_t port);

/* ---- Steps ----------------------------------------------------------------- */

/* Tries Basic with the stored credentials, then with the application's. */
int basic_auth(vpn_session* sess, const char* host, uint16_t port);
/* Tries NTLMv1 then NTLMv2, with the stored credentials, then with the
 * application's: at most four attempts. */
int ntlm_auth(vpn_session* sess, const char* host, uint16_t port);

/* Asks the application for the proxy's credentials (event 25, straight to the
 * session's callback). 0 with the credentials stored, or 60. */
int do_proxy_auth_callback(vpn_session* sess);

/* One CONNECT request text with its NUL into `buf`. The Proxy-Authorization
 * line is there only with a non-empty scheme and credentials. 0; 42 when the
 * host holds CR, LF or blanks; 23 when it does not fit (nothing written). */
int build_proxy_auth_request(char* buf, size_t size, const char* host, uint16_t port,
                             const char* scheme, const char* credentials);

/* Sends `request` (when given) with one send and reads one answer into `buf`,
 * which holds `capacity` + 1 bytes: the text is always terminated. An answer
 * longer than `capacity` fills it, the rest is read and dropped, and the
 * result is 23. 0, 23, 15 (send), 11 (read), 12 (closed), 1 (drop failed or an
 * answer body beyond any proxy page). */
int http_get_page(int sock, const char* request, char* buf, uint32_t capacity, uint32_t* len);

/* Reads and drops `count` bytes in pieces of at most 256; 0, or 1. */
int http_dummy_read(int sock, uint32_t count);

/* The status of an answer that starts "HTTP/1.", or -1. */
int http_get_status_code(const char* answer);

/* The first Basic or NTLM "Proxy-Authenticate:" header of the answer's header
 * block. For NTLM, when `token` is given, a new copy of the token after the
 * scheme word (free it with free()) and its length. 0, or 1 when there is no
 * header block, no usable scheme or no token. */
int http_auth_get_info(const char* answer, int* scheme, char** token, int* token_len);

#ifdef __cplusplus
}  // extern "C"

#include <optional>
#include <string>
#include <string_view>

// A CONNECT request sized from its content, with the Proxy-Authorization line
// when both scheme and credentials are given and the scheme is not empty;
// none for a target host with CR, LF, blanks or no text at all.
std::optional<std::string> proxy_connect_request(std::string_view host, uint16_t port,
                                                 const char* scheme, const char* credentials);

// The request as it may reach the log: the Proxy-Authorization value masked.
std::string proxy_request_for_log(std::string_view request);

// Answer framing, without I/O: the header length through the first CRLFCRLF
// (0 while it is not there), and the Content-Length of that header (0 when
// absent or unreadable; `found` tells which).
size_t proxy_answer_header_len(std::string_view received);
uint64_t proxy_answer_content_length(std::string_view header, bool* found);

// Longest answer body the reader drains; a proxy that declares more is not
// read further.
constexpr uint64_t kProxyAnswerBodyMax = 1024 * 1024;
#endif

#ifdef __cplusplus
static_assert(sizeof(proxy_auth_request) == 68, "proxy_auth_request layout");
static_assert(offsetof(proxy_auth_request, addr) == 4, "proxy_auth_request layout");
#else
_Static_assert(sizeof(proxy_auth_request) == 68, "proxy_auth_request layout");
_Static_assert(offsetof(proxy_auth_request, addr) == 4, "proxy_auth_request layout");
#endif

#endif /* TERVOX_VPN_PROXY_H */
