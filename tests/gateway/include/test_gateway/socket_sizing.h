// How a client socket toward the test gateway is sized, and the running
// session's record aimed at a gateway for one test: the suites that check
// which connections leave their buffers to the kernel.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ostream>

#include "vpn_globals.h"
#include "vpn_types.h"

namespace test_gateway {

// What getsockopt reports of a buffer of 64 KiB the caller fixed.
constexpr int kFixedBufferAsReported = 2 * 65536;

// Both buffers as getsockopt reports them and the window scale the socket
// offered in its SYN (-1 where not compared).
struct buffer_sizing {
    int send_bytes = -1;
    int receive_bytes = -1;
    int receive_wscale = -1;
    bool operator==(const buffer_sizing& o) const {
        return send_bytes == o.send_bytes && receive_bytes == o.receive_bytes &&
               receive_wscale == o.receive_wscale;
    }
};

inline std::ostream& operator<<(std::ostream& os, const buffer_sizing& b) {
    return os << "{send " << b.send_bytes << ", receive " << b.receive_bytes << ", wscale "
              << b.receive_wscale << "}";
}

inline buffer_sizing sizing_of(int fd) {
    buffer_sizing b;
    socklen_t len = sizeof b.send_bytes;
    getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &b.send_bytes, &len);
    len = sizeof b.receive_bytes;
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &b.receive_bytes, &len);
    tcp_info info{};
    len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0) b.receive_wscale = info.tcpi_rcv_wscale;
    return b;
}

// The running session's record (g_l3vpn_data.sess) as a copy of `like`
// while the object lives; its socket is closed and the record put back as
// it was at the end.
class running_session_as {
  public:
    explicit running_session_as(const vpn_session& like) {
        memcpy(&saved_, &g_l3vpn_data.sess, sizeof saved_);
        memcpy(&g_l3vpn_data.sess, &like, sizeof like);
    }
    ~running_session_as() {
        if (g_l3vpn_data.sess.sock > 0) close(g_l3vpn_data.sess.sock);
        memcpy(&g_l3vpn_data.sess, &saved_, sizeof saved_);
    }
    running_session_as(const running_session_as&) = delete;
    running_session_as& operator=(const running_session_as&) = delete;
    vpn_session* get() { return &g_l3vpn_data.sess; }

  private:
    vpn_session saved_;
};

}  // namespace test_gateway
