// A dynamic-ACL query: one datagram through the in-process stack to the
// gateway's ACL service inside the tunnel, and its answer.
#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/time.h>

#include "dovev_vpn.h"
#include "vpn_c_boundary.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_log.h"
#include "vpn_lwip.h"

namespace {

// Sends the caller's bytes as one datagram to a fixed service address and returns the answer in
// the caller's buffer. The connection state, the port proxy flag and the parameters are checked
// before a socket is opened; then come the send, an optional wait and the read. The socket belongs
// to the in-process stack, so it must be used and closed through the dovev_vpn_ calls and not the
// system's.
constexpr char kAclServiceAddr[] = "2.255.255.252";
constexpr uint16_t kAclServicePort = 1314;
// The shortest answer accepted, and also the room assumed when the caller names none.
constexpr int kMinAnswer = 4;

// Closes the stack socket on every way out.
struct stack_socket {
    // Must not be copied: the second destructor would close the same descriptor again.
    int fd;
    ~stack_socket() {
        if (fd >= 0) dovev_vpn_close(fd);
    }
};

}  // namespace

extern "C" int dovev_vpn_dynamic_acl_send(const void* message, int length, uint16_t wait_s,
                                          void* reply, int* reply_len) {
    return c_boundary(__func__, VPN_ERR_SOCKET_READ, [&]() -> int {
        int status = dovev_vpn_get_status();
        if (status != VPN_STATUS_CONNECTED && status != VPN_STATUS_BOTH_CONNECTED) {
            VPN_LOG_INFO_("dovev_vpn_dynamic_acl_send: l3vpn is not connected, status: %d\n",
                          status);
            return VPN_ERR_NOT_RUNNING;
        }
        // The port proxy runs the in-process stack that routes into the tunnel.
        if ((g_l3vpn_data.sess.flags & VPN_FLAG_PORT_PROXY) == 0) return VPN_ERR_NOT_RUNNING;
        // A length of 0 is allowed and sends an empty datagram.
        if (message == nullptr || length < 0 || reply == nullptr) {
            VPN_LOG_ERROR_("dovev_vpn_dynamic_acl_send: the parameters are invalid\n");
            return VPN_ERR_PARAMETER;
        }
        stack_socket sock{dovev_vpn_socket(AF_INET, SOCK_DGRAM, 0)};
        if (sock.fd < 0) {
            VPN_LOG_ERROR_("dovev_vpn_dynamic_acl_send: can't create socket, error %d\n", errno);
            return VPN_ERR_SOCKET_CREATE;
        }
        struct sockaddr_in to;
        memset(&to, 0, sizeof to);
        to.sin_family = AF_INET;
        to.sin_port = htons(kAclServicePort);
        inet_pton(AF_INET, kAclServiceAddr, &to.sin_addr);
        ssize_t sent = dovev_vpn_sendto(sock.fd, message, static_cast<size_t>(length), 0,
                                        reinterpret_cast<struct sockaddr*>(&to), sizeof to);
        // Both sides are signed, so a result of -1 fails here as a short send does, even for
        // length 0.
        if (sent < length) {
            VPN_LOG_ERROR_("dovev_vpn_dynamic_acl_send: send failed, error %d\n",
                           static_cast<int>(sent));
            return VPN_ERR_SOCKET_SEND;
        }
        VPN_LOG_DEBUG_("dovev_vpn_dynamic_acl_send: send successful\n");
        // With wait_s 0 the select is skipped, and the read below has no time limit from here.
        if (wait_s != 0) {
            dovev_fd_set readable;
            FD_ZERO(&readable);
            FD_SET(sock.fd, &readable);
            struct timeval timeout;
            timeout.tv_sec = wait_s;
            timeout.tv_usec = 0;
            // select takes the highest descriptor plus one. A timeout and a failed select both end
            // as VPN_ERR_SOCKET_READ.
            if (dovev_vpn_select(sock.fd + 1, &readable, nullptr, nullptr, &timeout) <= 0 ||
                !FD_ISSET(sock.fd, &readable)) {
                VPN_LOG_ERROR_("dovev_vpn_dynamic_acl_send: recv response timeout\n");
                return VPN_ERR_SOCKET_READ;
            }
        }
        // reply_len is the room on entry and the answer's size on return: 512 going in may come
        // back as 60. If it is null, 0 or negative, reply must still hold 4 bytes. A room of 1 to
        // 3 cannot succeed, as the answer would stay below kMinAnswer.
        int room = reply_len != nullptr && *reply_len > 0 ? *reply_len : kMinAnswer;
        ssize_t got = dovev_vpn_recv(sock.fd, reply, static_cast<size_t>(room), 0);
        if (got < kMinAnswer) {
            VPN_LOG_ERROR_("dovev_vpn_dynamic_acl_send: recv response failed, error %d\n",
                           static_cast<int>(got));
            return VPN_ERR_SOCKET_READ;
        }
        // Written on success alone; after an error it still holds the caller's room.
        if (reply_len != nullptr) *reply_len = static_cast<int>(got);
        return VPN_OK;
    });
}
