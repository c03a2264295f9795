// Helpers the connection code shares: the stop flag, traffic counting, address
// texts and the timed TCP connect.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "tls_conn.h"
#include "vpn_types.h"

constexpr uint32_t kDummyDevice = 4;
// Traffic the library counts for a handshake.
constexpr size_t kHandshakeSent = 620;
constexpr size_t kHandshakeReceived = 1100;

inline bool session_stopping(const vpn_session* sess) { return vpn_session_stopping(sess); }

inline tls_wait session_wait(const vpn_session* sess) {
    tls_wait wait;
    wait.stop = &sess->manually_stop;
    return wait;
}

// The end of a failed connect: nothing stays open, and `code` is the
// session's error and the result.
int conn_fail(vpn_session* sess, int code);

// The TCP leg of a fresh connect, on the record's socket with the usual 3 s
// time-out; `ctx` and `ssl` start empty. On failure nothing stays open and
// the TCP connect's code comes back (the record keeps the error it stored).
int open_tcp_leg(vpn_session* sess);

// The TLS step every session connect shares: context and connection on the
// record's socket (kept in `ctx` and `ssl`), then the handshake under the
// session's stop flag. A code other than VPN_OK ended the connect (record
// released, error set); otherwise `out` tells how the handshake went.
struct session_handshake {
    bool connected = false;
    bool cert_requested = false;  // the gateway asked for a certificate the connection lacked
    tls_error err;
};
int run_session_handshake(vpn_session* sess, tls_flavour flavour, const tls_client_options& opts,
                          session_handshake* out);
void log_handshake_failure(const tls_error& err);

// Records whether the gateway showed a certificate (the tunnel engine's
// peer-certificate type query reads the flags).
void get_cert_info_flag(tls_conn* conn, int gm);

// Guards g_l3vpn_memory_info: the session thread's resolution fills it while
// a start or a stop empties it.
mtx_t* memory_info_lock();

// The TLS library's start-up step shared by every initialiser.
void tls_library_init();

// A dummy device counts no traffic.
void count_sent(const vpn_session* sess, size_t n);
void count_received(const vpn_session* sess, size_t n);

// "%d.%d.%d.%d" of an IPv4 address in network order.
std::string ipv4_text(uint32_t addr_net);
std::string ipv6_text(const in6_addr& addr);
// The gateway address of the record as the log lines show it (no port).
std::string session_addr_text(const vpn_session* sess);
bool session_uses_ipv4(const vpn_session* sess);

enum class connect_wait_result {
    connected,
    failed_at_once,  // connect itself failed; errno says why
    wait_failed,     // poll failed (errno kept, EINTR included)
    not_connected,   // timed out, not writable, or a socket error (errno = that error)
    no_socket_error, // SO_ERROR could not be read
    stopped,
};

// Non-blocking connect of `fd` that waits at most `wait_ms` for it to complete
// (poll in short slices, so `stop` ends it). The socket is left non-blocking.
connect_wait_result connect_with_wait(int fd, const sockaddr* address, socklen_t length,
                                      int wait_ms, const uint32_t* stop);
