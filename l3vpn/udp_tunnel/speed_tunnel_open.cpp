// The plain speed tunnel: the opener thread, its start and stop, and what
// both openers share.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "osal.h"
#include "speed_tunnel_guard.h"
#include "speed_tunnel_internal.h"
#include "vpn_errors.h"
#include "vpn_events.h"
#include "vpn_globals.h"
#include "vpn_log.h"
#include "vpn_mask.h"
#include "vpn_speed_tunnel.h"

namespace {

// A try whose send works but brings no answer costs kReplyWaitS, so five silent tries take about 5
// x 2 = 10 seconds before the opener gives up.
constexpr int kOpenTries = 5;
constexpr int kReplyWaitS = 2;
constexpr int kRetryPauseMs = 1000;
constexpr size_t kReplyMax = 1500;
constexpr char kOpenReply[] = "200 OK";
constexpr unsigned kJoinStoppingS = 3;
constexpr unsigned kJoinS = 10;
constexpr int kSliceMs = 100;
// A send never blocks longer than this on a full socket.
constexpr int kSendTimeoutS = 1;
// Used as a precision in the open request: at most 36 bytes of the client id are read, so an id
// that fills its 36 bytes needs no terminator.
constexpr size_t kClientIdLen = 36;
constexpr int kSocketBuffer = 4 << 20;

// Closes the socket the opener made when the speed tunnel did not open.
void drop_socket(l3vpn_data* data) {
    // The withdrawal waits for borrowers in flight, so the close cannot pull the descriptor from
    // under a send. Whoever withdraws first gets the descriptor; if udp_destroy was earlier,
    // nothing is left here and it is not closed twice.
    speed_tunnel_objects left = speed_tunnel_withdraw(data);
    if (left.sock > 0) close(left.sock);
}

}  // namespace

socklen_t speed_tunnel_gateway_address(l3vpn_data* data, sockaddr_storage* out) {
    udp_context& udp = data->udp;
    // Both families are cleared first, so an address from an earlier open cannot remain beside the
    // new one.
    memset(&udp.udp_addr, 0, sizeof udp.udp_addr);
    memset(&udp.udp_addr6, 0, sizeof udp.udp_addr6);
    memset(out, 0, sizeof *out);
    if (data->sess.server_addr.sin_addr.s_addr != 0) {
        udp.udp_addr.sin_family = AF_INET;
        udp.udp_addr.sin_port = htons(udp.udp_port);
        udp.udp_addr.sin_addr = data->sess.server_addr.sin_addr;
        memcpy(out, &udp.udp_addr, sizeof udp.udp_addr);
        return sizeof udp.udp_addr;
    }
    // There is no failure result: without an IPv4 address the IPv6 one is taken unchecked, and a
    // bad address shows up in connect.
    udp.udp_addr6.sin6_family = AF_INET6;
    udp.udp_addr6.sin6_port = htons(udp.udp_port);
    udp.udp_addr6.sin6_addr = data->sess.server_addr6.sin6_addr;
    // A link-local IPv6 address is ambiguous without its interface, so the scope goes along with
    // it.
    udp.udp_addr6.sin6_scope_id = data->sess.server_addr6.sin6_scope_id;
    memcpy(out, &udp.udp_addr6, sizeof udp.udp_addr6);
    return sizeof udp.udp_addr6;
}

int speed_tunnel_udp_socket(int family) {
    int sock = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (sock == 0) {
        // A process without standard input gets descriptor 0 first.
        int moved = fcntl(sock, F_DUPFD_CLOEXEC, 1);
        // close may overwrite errno, and the caller is to see why the duplication failed. `moved`
        // is -1 then and leaves through the check below.
        int err = errno;
        close(sock);
        errno = err;
        sock = moved;
    }
    if (sock < 0) return -1;
    // The gateway sends what its device gathered in one burst; the system's
    // default buffer holds fewer than a hundred full datagrams, and every
    // one dropped is a retransmission of the TCP inside. Past the system's
    // limit where the process may go there, else as far as the limit allows.
    int size = kSocketBuffer;
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (setsockopt(sock, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
        setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    return sock;
}

int speed_tunnel_socket(const sockaddr_storage& gateway, socklen_t len, bool* connect_failed) {
    *connect_failed = false;
    int sock = speed_tunnel_udp_socket(gateway.ss_family);
    if (sock < 0) return -1;
    // udp_send_internal sends without MSG_DONTWAIT while it borrows the socket. Without this limit
    // a full socket could hold that borrow, and with it a withdrawal, indefinitely.
    timeval send_timeout{kSendTimeoutS, 0};
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
    // On UDP this sends nothing: it fixes the peer and finds local errors such as a missing route.
    // Success does not mean that the gateway answers.
    if (connect(sock, reinterpret_cast<const sockaddr*>(&gateway), len) != 0) {
        int err = errno;
        close(sock);
        errno = err;
        *connect_failed = true;
        return -1;
    }
    return sock;
}

void speed_tunnel_report_socket(l3vpn_data* data, int sock) {
    int out_len = 0;
    vpncallback(&data->sess, VPN_CB_SOCKET_CREATED, 0, &sock, sizeof sock, nullptr, &out_len);
}

// The id is followed by the two numbers without separators: encryption 1 and dispatch rule 0 after
// a 36-character id give 38 characters ending in "10". Two 32-bit numbers take 11 characters each
// at most, so 36 + 11 + 11 = 58 fits the 64 bytes. The length returned leaves out the terminator.
size_t format_open_request(const char* clientid, int encryption, int dispatch_rule, char out[64]) {
    int n = snprintf(out, 64, "%.*s%d%d", static_cast<int>(kClientIdLen), clientid, encryption,
                     dispatch_rule);
    if (n < 0) return 0;
    return static_cast<size_t>(n) < 64 ? static_cast<size_t>(n) : 63;
}

size_t speed_tunnel_open_request(const l3vpn_data* data, char out[64]) {
    return format_open_request(data->sess.clientid, static_cast<int>(data->udp.udp_encrypt),
                               static_cast<int>(data->udp.dispatch_rule), out);
}

bool speed_tunnel_pause(const l3vpn_data* data, int ms) {
    // Whole slices are slept: 1000 ms makes ten, 250 ms makes three. The check before each one
    // lets a stop end the pause within about 100 ms, and the check after the loop catches a stop
    // during the last slice.
    for (int waited = 0; waited < ms; waited += kSliceMs) {
        if (speed_tunnel_run_ending(data)) return false;
        usleep(kSliceMs * 1000);
    }
    return !speed_tunnel_run_ending(data);
}

void speed_tunnel_send_keep_alive(l3vpn_data* data) {
    if (g_speed_tunnel_hooks.send_keep_alive != nullptr) g_speed_tunnel_hooks.send_keep_alive(data);
}

void speed_tunnel_switch_back(l3vpn_data* data) {
    if (g_speed_tunnel_hooks.switch_tunnel != nullptr) g_speed_tunnel_hooks.switch_tunnel(data);
}

void speed_tunnel_open_done(l3vpn_data* data) {
    thrd_t self = thrd_current();
    thrd_detach(self);
    // The field is cleared only while it still holds this thread's handle. A plain store could
    // wipe the handle of an opener started since, which could then no longer be joined.
    __atomic_compare_exchange_n(&data->speed_tunnel_open_thread, &self, thrd_t{0}, false,
                                __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

extern "C" {

// Empty until the tunnel fills them; the two wrappers above test each slot before the call.
speed_tunnel_hooks g_speed_tunnel_hooks = {nullptr, nullptr};

// Thread body. It sends the request until the gateway accepts, then sets `udp_running` and sends a
// keepalive; otherwise it takes the socket back and returns the tunnel to TLS. The result is 1
// when no socket could be made and 0 otherwise, even if the tunnel did not open.
int open_speed_tunnel(void*) {
    l3vpn_data* data = &g_l3vpn_data;
    udp_context* udp = &data->udp;
    thrd_set_name("speed tunnel open");
    VPN_LOG_INFO_("open speed tunnel\n");
    // udp_send_encrypt chooses the DTLS write by this flag, so a value left by an earlier DTLS
    // tunnel must go.
    udp->dtls = 0;
    if (data->config.speed_tunnel_encryption) {
        VPN_LOG_INFO_("speed tunnel will be encrypted. port: %d\n", udp->udp_port);
        udp->udp_encrypt = 1;
    } else {
        VPN_LOG_INFO_("speed tunnel will not be encrypted, port: %d\n", udp->udp_port);
        udp->udp_encrypt = udp->udp_encrypt_req;
    }
    sockaddr_storage gateway;
    socklen_t gateway_len = speed_tunnel_gateway_address(data, &gateway);
    char request[64];
    // Built after the encryption choice above, because the request carries `udp_encrypt` to the
    // gateway.
    size_t request_len = speed_tunnel_open_request(data, request);
    bool connect_failed = false;
    int sock = speed_tunnel_socket(gateway, gateway_len, &connect_failed);
    if (sock < 0) {
        if (connect_failed)
            VPN_LOG_ERROR_("failed to connect udp socket, error %d\n", errno);
        else
            VPN_LOG_ERROR_("failed to create udp socket\n");
        speed_tunnel_open_done(data);
        return 1;
    }
    // The send and the wait below find the socket through the record; without this both would
    // return VPN_ERR_INTERRUPTED and end the loop. From here on udp_destroy may withdraw and close
    // it.
    speed_tunnel_set_socket(udp, sock);
    speed_tunnel_report_socket(data, sock);
    VPN_LOG_INFO_("open speed tunnel: request [%s%d%d]\n", mask_secret(data->sess.clientid).text,
                  static_cast<int>(udp->udp_encrypt), static_cast<int>(udp->dispatch_rule));

    bool opened = false;
    for (int attempt = 1; attempt <= kOpenTries && !speed_tunnel_run_ending(data); ++attempt) {
        VPN_LOG_INFO_("speed tunnel: accetmp:%d\n", attempt);
        // The header goes on a copy: the request stays as it was for the next try.
        int rc = udp_send_not_encrypt(udp, request, static_cast<int>(request_len));
        VPN_LOG_INFO_("udp_send_not_encrypt send finished, ret:%d\n", rc);
        if (rc != 0) {
            // An interrupted send can mean that the socket was withdrawn, so another try would be
            // pointless.
            if (speed_tunnel_run_ending(data) || rc == VPN_ERR_INTERRUPTED) break;
            VPN_LOG_WARNING_("send speed tunnel open request failed\n");
            if (!speed_tunnel_pause(data, kRetryPauseMs)) break;
            continue;
        }
        stat_send_add(request_len);
        // One byte more than a datagram may bring: the text always ends.
        char reply[kReplyMax + 1] = {};
        int received = 0;
        // The field's address is passed, not the descriptor, so that the wait notices a withdrawal
        // between its slices.
        rc = udp_recv_not_encrypt(&udp->udp_sock, reply, static_cast<int>(kReplyMax), &received,
                                  kReplyWaitS);
        VPN_LOG_INFO_("udp_recv_not_encrypt finished, ret:%d\n", rc);
        // A timeout has already used up its two seconds, so the next request follows without a
        // further pause.
        if (rc != 0) {
            if (speed_tunnel_run_ending(data) || rc == VPN_ERR_INTERRUPTED) break;
            VPN_LOG_WARNING_("wait speed tunnel open response failed\n");
            continue;
        }
        stat_recv_add(static_cast<size_t>(received));
        VPN_LOG_INFO_("speed tunnel handshake response = [%.6s]\n", reply);
        // The text must match exactly up to its first zero byte: "200 OK" followed by a line break
        // is refused. An empty or different answer uses up the try, and the request is sent again.
        if (strcmp(reply, kOpenReply) == 0) {
            // This can still be false after a good answer, when the run ended or the socket was
            // withdrawn meanwhile; the opener then takes the failure path.
            opened = speed_tunnel_mark_running(data);
            break;
        }
    }
    if (opened) {
        VPN_LOG_INFO_("speed tunnel is ready now\n");
        speed_tunnel_send_keep_alive(data);
    } else {
        VPN_LOG_ERROR_("failed to establish speed tunnel\n");
        // Comes before the switch back, so the record is empty and the socket closed when the
        // tunnel returns to TLS.
        drop_socket(data);
        // A run that ends has no TLS connection left to switch on.
        if (!speed_tunnel_run_ending(data)) speed_tunnel_switch_back(data);
    }
    speed_tunnel_open_done(data);
    return 0;
}

// The new handle overwrites the field, so an earlier opener must have been stopped or have
// finished. A failed creation is only logged; the caller gets no result.
void start_udp_open_thread(int dtls) {
    thrd_t* handle = &g_l3vpn_data.speed_tunnel_open_thread;
    if (thrd_create(handle, dtls ? open_dtls_tunnel : open_speed_tunnel, nullptr) != OSAL_OK)
        VPN_LOG_ERROR_("create speed tunnel open thread failed.\n");
}

int stop_udp_open_thread(void) {
    l3vpn_data* data = &g_l3vpn_data;
    thrd_t* handle = &data->speed_tunnel_open_thread;
    // Zero means that no opener was started, or that it has finished and cleared the handle
    // itself.
    if (__atomic_load_n(handle, __ATOMIC_ACQUIRE) == 0) {
        VPN_LOG_INFO_("speed tunnel open thread is not running\n");
        return VPN_ERR_NOT_RUNNING;
    }
    // A stopping run is noticed within a 100 ms slice, or after a send blocked for up to a second,
    // so three seconds suffice. Otherwise the opener may still be going through its tries, hence
    // the longer limit.
    unsigned limit_s = vpn_session_stopping(&data->sess) ? kJoinStoppingS : kJoinS;
    int still_running = thrd_timedjoin(handle, limit_s);
    if (still_running != 0)
        VPN_LOG_WARNING_("join speed tunnel open thread failed, return %d\n", still_running);
    else
        VPN_LOG_INFO_("joined speed tunnel open thread\n");
    // Cleared even when the join timed out. An opener that is still running then finds a handle
    // other than its own in speed_tunnel_open_done and leaves the field alone; VPN_ERR_JOIN_THREAD
    // tells the caller of this case.
    __atomic_store_n(handle, thrd_t{0}, __ATOMIC_RELEASE);
    VPN_LOG_INFO_("stop_udp_open_thread, finished\n");
    return still_running != 0 ? VPN_ERR_JOIN_THREAD : 0;
}

int speed_tunnel_in_use(const l3vpn_data* data) {
    if (__atomic_load_n(&data->udp_running, __ATOMIC_ACQUIRE) == 1) return 1;
    thrd_t opener = __atomic_load_n(&data->speed_tunnel_open_thread, __ATOMIC_ACQUIRE);
    // An opener still trying counts as in use although `udp_running` is not set yet. A handle
    // alone is not enough, since its thread may have ended.
    return opener != 0 && thrd_is_running(opener) ? 1 : 0;
}

}  // extern "C"
