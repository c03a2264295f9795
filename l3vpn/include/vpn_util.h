/*
 * Small services shared by the library: the loopback notifier that wakes a
 * select loop, text and URL helpers, the client UUID and random texts,
 * one-line file writers, the certificate fingerprint, the functions that
 * stand for features of other platforms, and the client information getters.
 */
#ifndef TERVOX_VPN_UTIL_H
#define TERVOX_VPN_UTIL_H

#include <assert.h>
#include <netinet/in.h>
#include <openssl/types.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Loopback notifier --------------------------------------------------- */

/*
 * Two UDP sockets on 127.0.0.1: another thread sends one byte to `addr`, the
 * owner of a select loop watches `recv_sock` and drains one byte per wake-up.
 * With `native` 0 both are sockets of the in-process stack, so a loop that
 * selects over stack sockets can be woken too.
 */
typedef struct sock_notifier {
    struct sockaddr_in addr; /* 127.0.0.1 and the port of recv_sock */
    int32_t recv_sock;       /* -1 when closed */
    int32_t send_sock;       /* -1 when closed */
    int32_t native;          /* non-zero: system sockets; 0: stack sockets */
} sock_notifier;

/* Each returns 42 for a null record; otherwise 0, or 1 on failure (logged). */
int sock_notifier_init(sock_notifier* n, int native);
int sock_notifier_notify(sock_notifier* n);
int sock_notifier_recv(sock_notifier* n);
int sock_notifier_destroy(sock_notifier* n);

/* The socket calls a notifier makes, for system sockets or for sockets of the
 * in-process stack. */
typedef struct notifier_socket_ops {
    int (*udp_socket)(void);
    int (*bind)(int fd, const struct sockaddr* addr, socklen_t len);
    int (*getsockname)(int fd, struct sockaddr* addr, socklen_t* len);
    ssize_t (*sendto)(int fd, const void* data, size_t len, int flags,
                      const struct sockaddr* to, socklen_t to_len);
    ssize_t (*recv)(int fd, void* buf, size_t len, int flags);
    int (*close)(int fd);
} notifier_socket_ops;
/* The stack's calls, set before main by the stack above (lwiplib); while
 * null, no stack notifier can be made, as when the stack does not run. */
extern const notifier_socket_ops* g_notifier_stack_ops;

/* ---- Texts ----------------------------------------------------------------- */

/* The first `find` that starts and ends within the first `slen` characters of
 * `s`; `s` itself for an empty `find`; null when none. */
char* strnstr(const char* s, const char* find, size_t slen);
/* Heap copies the caller frees; null for null (string_copy: also for ""). */
char* string_copy(const char* s);
char* string_ncopy(const char* s, unsigned n);
/* Removes every `ch` from `s` in place; the new length. */
int delchar(char* s, int ch);
/* Decodes %XX and '+' from at most `srclen` characters of `src` into `dst`
 * (`size` bytes, always terminated); the bytes written, 0 on a bad escape or
 * a bad argument. `dst` may be `src` itself. */
int url_decode(const char* src, int srclen, char* dst, int size);
int is_unreserved(int ch);
/* 1 when the first `len` bytes of `s` are UTF-8 sequences, else 0. */
int StringisUtf8(const char* s, int len);
/* `str` without leading blanks and without trailing blanks, line feeds, blanks
 * (in that order) into `dest`, which holds at least strlen(str) + 1 bytes and
 * may be `str`. Returns `dest`. */
char* trim_string(const char* str, char* dest);

/* ---- Identifiers and random texts ------------------------------------------ */

/* The client UUID: the first line of the state file "uuid_value" (at most 36
 * characters), else a fresh upper-case random UUID that is not stored.
 * 23 when `len` is 36 or less, else 0. */
int generate_uuid(char* buf, size_t len);
/* `len` - 1 characters of A-Z a-z 0-9 from the CSPRNG, then NUL (an
 * empty text when it gives no bytes). */
void get_random_str(char* buf, unsigned len);

/* ---- Files and descriptors -------------------------------------------------- */

/* Writes `text` to `path` opened with the fopen `mode`: 0 (a short write is
 * logged), or -1 when it cannot be opened (logged). */
int write_text_file(const char* path, const char* mode, const char* text);
/* Replaces `path` whole: a new file beside it with `mode`, renamed over the
 * old one (a link at `path` is replaced, never followed): 0, or -1 (logged). */
int replace_file_whole(const char* path, const char* text, unsigned mode);
/* Appends `text` to `path` (created when missing): 0, or -1 when it cannot be
 * opened. */
int save_message_to_maclinux(const char* path, const char* text);
/* Truncates an existing file to 0 bytes: the close result, -1 when missing
 * or a symbolic link (never followed). */
int delete_message_from_maclinux(const char* path);
int pipe_read(int fd, void* buf, size_t len);
int pipe_write(int fd, const void* buf, size_t len);
/* The seconds left when a signal cut the sleep short. */
unsigned sleep_sec(unsigned s);

/* ---- Certificates and the TLS library --------------------------------------- */

/* SHA-1 of the certificate's DER form into `out`: 0, or -1. */
int get_cert_fingerprint(X509* cert, unsigned char out[20]);
/* The TLS library's lock table (one recursive lock): 1, or 0. */
int openssl_thread_setup(void);
int openssl_thread_cleanup(void);

/* ---- Features of other platforms: fixed answers here ------------------------ */

int GetAdapterType(void);
int GetTunnelType(void);
int IsEnabledCAPIEngine(void);
int IsDisabledZeroTrust(void);
int IsEnabledPPPOE(void);
int get_l4vpn_host_level(const char* host);
int get_disable_tls_1_3_flag(void);
int launch_vpnhwidtool(void);
int GetStopRemainSessionFlag(void);
int GetSSTPDialFailedFlag(void);
int SetSSTPDialFailedFlag(int flag);
int GetSSTPRedirectToVNICFlag(void);
void SetSSTPRedirectToVNICFlag(int flag);
int GetSSTPSessionReuseFlag(void);
int get_sstp_invalid_value(void);
void set_sstp_invalid_value(int value);
int GetWindowsVersion10orAboveFlag(void);
int GetWindowsVersion11orAboveFlag(void);
/* The adapter check of the layer-3 loop: off here. */
int GetCheckAdapterStatusFromReg(void);
void SetWinTUNUDPRunning(int running);
void EncodePassword(const char* in, char* out);
void DecodePassword(const char* in, char* out);
void save_user_mobile(const char* mobile);
int Utf82GB2312(const char* in, char* out);
char* GB23122Utf8(char* text);
int EmptyDirectory(const char* path);

/* ---- Client information ----------------------------------------------------- */

int get_current_dev_type(void);
int get_current_dev_type_linux_update(void);
int dovev_vpn_get_current_dev_type(void);
/* "Mac_OS_X_<version>" from the state file "osinfo": 0, or 1 when the file
 * cannot be opened (`out` untouched). Not terminated when it fills `size`. */
int dovev_vpn_get_current_os_version(char* out, unsigned size);
/* The client SDK version, bounded by `size` like strncpy: 0. */
int dovev_vpn_get_current_qv_version(char* out, unsigned size);
/* The flag of g_zt_info: 1 when the current login runs in zero-trust mode. */
int dovev_vpn_is_zero_trust(void);

#ifdef __cplusplus
}  // extern "C"
#endif

/* <assert.h> gives C11 its static_assert; C++ has it built in. */
static_assert(sizeof(sock_notifier) == 28, "sock_notifier layout");
static_assert(offsetof(sock_notifier, addr) == 0, "sock_notifier layout");
static_assert(offsetof(sock_notifier, recv_sock) == 16, "sock_notifier layout");
static_assert(offsetof(sock_notifier, send_sock) == 20, "sock_notifier layout");
static_assert(offsetof(sock_notifier, native) == 24, "sock_notifier layout");

#endif /* TERVOX_VPN_UTIL_H */
