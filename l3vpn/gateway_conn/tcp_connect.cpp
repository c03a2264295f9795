// The gateway TCP connection and its socket options.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "conn_internal.h"
#include "vpn_conn.h"
#include "vpn_errors.h"
#include "vpn_events.h"
#include "vpn_globals.h"
#include "vpn_log.h"
#include "vpn_proxy.h"

namespace {

// Opens the TCP connection that a session's TLS runs on. open_tcp_leg calls sock_connect, which
// either hands over to the upstream proxy or creates a socket, sets its options and connects it
// through sock_connect_timeout. The descriptor is kept in the session record from creation on, and
// a failed connect leaves it there for open_tcp_leg to release. errno carries the cause of a
// failure between these steps, so it has to survive the cleanup in between.
constexpr int kSocketBuffer = 65536;
constexpr int kZeroDescriptorRetries = 10;

// Blocks for as long as the system lets connect run and does not look at the stop flag. errno
// stays as connect left it.
int plain_connect(int fd, const sockaddr* address, socklen_t length) {
    return connect(fd, address, length) == 0 ? VPN_OK : VPN_ERR_SOCKET_CONNECT;
}

// The zero-trust values of every connect attempt: our address and the gateway's.
void save_connect_values(const vpn_session* sess) {
    std::string local;
    std::string vsite;
    char text[300];
    if (session_uses_ipv4(sess)) {
        sockaddr_in me{};
        socklen_t len = sizeof me;
        local = getsockname(sess->sock, reinterpret_cast<sockaddr*>(&me), &len) == 0
                    ? ipv4_text(me.sin_addr.s_addr)
                    : "0.0.0.0";
        snprintf(text, sizeof text, "%s:%d", ipv4_text(sess->server_addr.sin_addr.s_addr).c_str(),
                 ntohs(sess->server_addr.sin_port));
    } else {
        sockaddr_in6 me{};
        socklen_t len = sizeof me;
        if (getsockname(sess->sock, reinterpret_cast<sockaddr*>(&me), &len) == 0)
            local = ipv6_text(me.sin6_addr);
        snprintf(text, sizeof text, "[%s]:%d", ipv6_text(sess->server_addr6.sin6_addr).c_str(),
                 ntohs(sess->server_addr6.sin6_port));
    }
    vsite = text;
    VPN_LOG_INFO_("sock_connect: SaveZeroTrustInfo:%s, vsite_info:%s", local.c_str(),
                  vsite.c_str());
    if (!local.empty() && local != "0.0.0.0") SaveZeroTrustInfo("csip", local.data());
    // Saved even when the connect failed, since the gateway address comes from the record and not
    // from the socket.
    SaveZeroTrustInfo("vsite_ip", vsite.data());
}

// Small writes leave at once instead of waiting for earlier data to be acknowledged. A failure is
// ignored, as the connection works without the option.
void set_no_delay(int fd) {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// The running session's connection carries the tunnel after its login:
// fixed buffers would cap it at one window per round trip (64 KiB over
// 20 ms is about 26 Mbit/s), so the kernel sizes them as the path needs.
// The requests on copies of the record keep the fixed size.
void set_connection_options(const vpn_session* sess, int fd) {
    // Compared by address: a copy with the same contents still counts as another session.
    if (sess == &g_l3vpn_data.sess)
        set_no_delay(fd);
    else
        vpn_sock_set_options(fd);
}

}  // namespace

extern "C" void vpn_sock_set_options(int fd) {
    int size = kSocketBuffer;
    set_no_delay(fd);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// Returns 0 on success, VPN_ERR_PARAMETER for a negative descriptor and 1 when fcntl fails. The
// flags are read first so that only O_NONBLOCK changes.
extern "C" int sock_set_block(int fd, int block) {
    if (fd < 0) return VPN_ERR_PARAMETER;
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0) return 1;
    fl = block ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK);
    return fcntl(fd, F_SETFL, fl) == 0 ? 0 : 1;
}

// A sign-on connection or a timeout of 0 takes the plain blocking connect. Otherwise the wait is
// limited, can be ended through manually_stop, and its result is turned into a VPN code.
extern "C" int sock_connect_timeout(vpn_session* sess, int fd, const sockaddr* address,
                                    socklen_t length, int seconds) {
    if (sess->server_type == kDummyDevice) {
        VPN_LOG_INFO_("sock_connect_timeout: dev type is DUMMY_DEVICE");
        return plain_connect(fd, address, length);
    }
    // Only the low eight bits count: 3 stays 3, 256 becomes 0 and so selects the plain connect.
    // The largest value, 255, gives 255000 ms below.
    int timeout_s = static_cast<uint8_t>(seconds);
    VPN_LOG_INFO_("sock_connect_timeout: connect timeout is %d seconds", timeout_s);
    if (timeout_s == 0) return plain_connect(fd, address, length);

    // The family decides how the address is read, and whatever is not AF_INET is taken as IPv6.
    if (address->sa_family == AF_INET) {
        const auto* in4 = reinterpret_cast<const sockaddr_in*>(address);
        VPN_LOG_INFO_("tcp connecting to %s, port:%d, timeout %d",
                      ipv4_text(in4->sin_addr.s_addr).c_str(), ntohs(in4->sin_port), timeout_s);
    } else {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        VPN_LOG_INFO_("tcp connecting to %s, port:%d, timeout %d",
                      ipv6_text(in6->sin6_addr).c_str(), ntohs(in6->sin6_port), timeout_s);
    }
    int rc = VPN_OK;
    switch (connect_with_wait(fd, address, length, timeout_s * 1000, &sess->manually_stop)) {
        case connect_wait_result::connected:
            VPN_LOG_INFO_("tcp connect success");
            break;
        case connect_wait_result::failed_at_once:
            VPN_LOG_INFO_("tcp connect failed, error:%d", errno);
            VPN_LOG_INFO_("tcp connect failed, vpnd will exit, winreterr:%d", errno);
            rc = VPN_ERR_SOCKET_CONNECT;
            break;
        case connect_wait_result::wait_failed:
        case connect_wait_result::no_socket_error:
            rc = VPN_ERR_SOCKET_CONNECT;
            break;
        case connect_wait_result::not_connected:
            // An ordinary timeout is not logged here. Other causes are, but they return the same
            // VPN_ERR_CONNECT_TIMEOUT, so only errno tells them apart.
            if (errno != ETIMEDOUT) VPN_LOG_INFO_("connect timeout failed %d - %s", errno, strerror(errno));
            rc = VPN_ERR_CONNECT_TIMEOUT;
            break;
        case connect_wait_result::stopped:
            rc = VPN_ERR_INTERRUPTED;
            break;
    }
    // The fcntl calls in sock_set_block may overwrite errno, which sock_connect reads to log the
    // cause and to recognise EINTR.
    int saved_errno = errno;
    // The socket is handed back blocking whatever the result; tls_conn_new makes it non-blocking
    // again for TLS.
    sock_set_block(fd, 1);
    errno = saved_errno;
    return rc;
}

namespace {

// Through an upstream proxy the socket is already tunnelled to the gateway:
// no socket event and no zero-trust values, the proxy is the peer.
int connect_through_proxy(vpn_session* sess) {
    // Starting from -1 shows afterwards whether proxy_connect really stored a socket.
    vpn_session_set_sock(sess, -1);
    int rc = proxy_connect(sess, sess->host, static_cast<uint16_t>(sess->port));
    if (rc == 0 && sess->sock != -1) {
        set_connection_options(sess, sess->sock);
        VPN_LOG_INFO_("create socket %d to proxy server", sess->sock);
        return 0;
    }
    VPN_LOG_ERROR_("cannot create socket to proxy server");
    // A success without a socket becomes VPN_ERR_SOCKET_CREATE, so that the caller never gets 0
    // without a connection.
    rc = rc != 0 ? rc : VPN_ERR_SOCKET_CREATE;
    sess->error = rc;
    return rc;
}

}  // namespace

// A failure is both returned and stored in sess->error; a success leaves sess->error untouched.
// The timeout does not reach the proxy path. A caller other than open_tcp_leg has to release the
// socket of a failed connect itself.
extern "C" int sock_connect(vpn_session* sess, int seconds) {
    VPN_LOG_INFO_("sock_connect enter with seconds:%d", seconds);
    // A sign-on connection (DUMMY_DEVICE) goes to a local port entry that
    // leads to a web application: never through the upstream proxy, and its
    // addresses are not the gateway's zero-trust values.
    bool to_gateway = sess->server_type != kDummyDevice;
    if (to_gateway && dovev_vpn_get_proxy(nullptr, nullptr) == PROXY_TYPE_HTTP)
        return connect_through_proxy(sess);
    bool v4 = session_uses_ipv4(sess);
    int fd = socket(v4 ? AF_INET : AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    vpn_session_set_sock(sess, fd);
    if (fd == -1) {
        VPN_LOG_ERROR_("cannot create socket to vpn server");
        sess->error = VPN_ERR_SOCKET_CREATE;
        return VPN_ERR_SOCKET_CREATE;
    }
    VPN_LOG_INFO_("SDK: connect to server: socket %d", fd);
    // A process started with its standard input closed gets descriptor 0 first;
    // that one stays open and unused.
    for (int i = 0; i < kZeroDescriptorRetries && fd == 0; ++i) {
        // vpn_session_close_sock takes 0 for no socket, so a connection on it would never be
        // closed. While 0 stays occupied the next socket gets a higher number, so one retry is
        // normally enough.
        fd = socket(v4 ? AF_INET : AF_INET6, SOCK_STREAM, IPPROTO_TCP);
        VPN_LOG_INFO_("connect to device: socket %d", fd);
    }
    // Stored again because the loop may have replaced the descriptor, or ended with -1.
    vpn_session_set_sock(sess, fd);
    if (fd < 0) {
        VPN_LOG_ERROR_("cannot create socket to vpn server");
        sess->error = VPN_ERR_SOCKET_CREATE;
        return VPN_ERR_SOCKET_CREATE;
    }
    // Raised before the connect, so the handler sees the socket before any traffic. The descriptor
    // itself travels in the pointer argument, not its address.
    if (sess->server_type != kDummyDevice)
        vpncallback(sess, VPN_CB_SOCKET_CREATED, 0, reinterpret_cast<void*>(static_cast<intptr_t>(fd)),
                    0, nullptr, nullptr);
    // Must come before the connect: the receive buffer influences the window scale, which TCP
    // settles while connecting.
    set_connection_options(sess, fd);

    int rc;
    if (v4) {
        VPN_LOG_INFO_("tcp connecting to %s, port:%d", session_addr_text(sess).c_str(),
                      ntohs(sess->server_addr.sin_port));
        rc = sock_connect_timeout(sess, fd, reinterpret_cast<const sockaddr*>(&sess->server_addr),
                                  sizeof(sockaddr_in), seconds);
    } else {
        VPN_LOG_INFO_("tcp connecting to %s, port:%d", session_addr_text(sess).c_str(),
                      ntohs(sess->server_addr6.sin6_port));
        rc = sock_connect_timeout(sess, fd, reinterpret_cast<const sockaddr*>(&sess->server_addr6),
                                  sizeof(sockaddr_in6), seconds);
    }
    if (rc != VPN_OK) {
        // Taken before the logging, which could change errno.
        int err = errno;
        VPN_LOG_ERROR_("cannot connect to server, error: %d(%s)", err, strerror(err));
        // An interrupted connect is reported as a stop, not as a connection failure.
        if (err == EINTR) rc = VPN_ERR_INTERRUPTED;
        sess->error = rc;
    } else {
        VPN_LOG_INFO_("connect to server successfully");
    }
    if (to_gateway) save_connect_values(sess);
    return rc;
}

// The TLS pointers are cleared without being freed, so an earlier connection must have been
// released before. The release after a failure then finds only the socket, and sess->error from
// sock_connect survives it.
int open_tcp_leg(vpn_session* sess) {
    sess->ctx = nullptr;
    sess->ssl = nullptr;
    int rc = sock_connect(sess, 3);
    if (rc != VPN_OK) vpn_conn_release(sess);
    return rc;
}
