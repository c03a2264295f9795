/*
 * SDK result codes: 0 success, otherwise an index of the error table
 * (get_error_info turns a code into its message and advice).
 */
#ifndef TERVOX_VPN_ERRORS_H
#define TERVOX_VPN_ERRORS_H

enum vpn_error {
    VPN_OK = 0,
    VPN_ERR_GENERIC = 1,
    VPN_ERR_SSL_READ = 2,
    VPN_ERR_SSL_WRITE = 3,            /* "ssl read failed" too, used for writes */
    VPN_ERR_SSL_CONNECT = 4,
    VPN_ERR_NEED_CLIENT_CERT = 5,
    VPN_ERR_SESSION_INVALID = 6,
    VPN_ERR_SESSION_TIMEOUT = 7,
    VPN_ERR_NOMEM = 8,
    VPN_ERR_SOCKET_CREATE = 9,
    VPN_ERR_SOCKET_ACCEPT = 10,
    VPN_ERR_SOCKET_READ = 11,
    VPN_ERR_SOCKET_CLOSE = 12,
    VPN_ERR_SOCKET_BIND = 13,
    VPN_ERR_SOCKET_LISTEN = 14,
    VPN_ERR_SOCKET_SEND = 15,
    VPN_ERR_SOCKET_CONNECT = 16,
    VPN_ERR_NOT_FOUND = 17,
    VPN_ERR_PARSE_COOKIE = 18,
    VPN_ERR_NOT_REDIRECT = 19,
    VPN_ERR_NO_LOCATION = 20,
    VPN_ERR_BIND_CONTROL = 21,
    VPN_ERR_APP_LIMIT = 22,
    VPN_ERR_BUFFER_SMALL = 23,
    VPN_ERR_UNKNOWN_HOST = 24,
    VPN_ERR_RUNNING = 25,
    VPN_ERR_NOT_RUNNING = 26,
    VPN_ERR_JOIN_THREAD = 27,
    VPN_ERR_CREATE_THREAD = 28,
    VPN_ERR_SELECT = 29,
    VPN_ERR_SERVER_CONFIG = 30,
    VPN_ERR_LOGGED_ELSEWHERE = 31,
    VPN_ERR_CERT_PASSWORD = 32,
    VPN_ERR_CERT_PARSE = 33,
    VPN_ERR_CERT_READ = 34,
    VPN_ERR_CONTROL_CONNECT = 35,
    VPN_ERR_CONTROL_SEND = 36,
    VPN_ERR_LOGIN = 37,
    VPN_ERR_AAA_METHOD = 38,
    VPN_ERR_L3VPN_CONFIG = 39,
    VPN_ERR_L3VPN_GET_CONFIG = 40,
    VPN_ERR_INTERRUPTED = 41,
    VPN_ERR_PARAMETER = 42,
    VPN_ERR_TUN_CREATE = 43,
    VPN_ERR_TUN_CONFIG = 44,
    VPN_ERR_SPEED_TUNNEL = 45,
    VPN_ERR_UDP_SEND = 46,
    VPN_ERR_UDP_RECV = 47,
    VPN_ERR_TUN_DOWN = 48,
    VPN_ERR_SERVER_UNSUPPORTED = 49,
    VPN_ERR_NO_RESPONSE = 50,
    VPN_ERR_CS_UNSUPPORTED = 51,
    VPN_ERR_TOO_MANY_METHODS = 52,
    VPN_ERR_METHOD_UNSUPPORTED = 53,
    VPN_ERR_SHUTDOWN = 54,
    VPN_ERR_HTTP_PROXY_START = 55,
    VPN_ERR_SOCK_PROXY_START = 56,
    VPN_ERR_HTTP_PROXY_STOP = 57,
    VPN_ERR_SOCK_PROXY_STOP = 58,
    VPN_ERR_PROXY_STOP = 59,
    VPN_ERR_CALLBACK = 60,
    VPN_ERR_CERT_FIRST = 67,
    VPN_ERR_CERT_LAST = 78,
    VPN_ERR_AUTHORIZATION = 80,
    VPN_ERR_CONNECT_TIMEOUT = 81,     /* the TCP connect timed out, or failed after it began */
    VPN_ERR_PROXY_REFUSED = 82,       /* the upstream proxy refused the credentials */
    VPN_ERR_FILE = 90,
};

/* Results beyond the error table: get_error_info has no record for them. */
enum vpn_result {
    VPN_ERR_SPEED_TUNNEL_SILENT = 121,   /* the speed tunnel fell silent: runs go without it */
    VPN_ERR_DROPPED_NOT_CONNECTED = 122, /* a stack packet dropped while the tunnel is not up */
    VPN_ERR_WIREGUARD_UNAVAILABLE = 134, /* WireGuard reconnecting or gone: reconnect over TLS */
    VPN_ERR_WIREGUARD_REFUSED = 135,     /* the application refused WireGuard's configuration */
};

#endif /* TERVOX_VPN_ERRORS_H */
