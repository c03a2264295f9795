// Runs of datagrams on a connected UDP socket: segmentation offload for
// equal lengths where the kernel has it, sendmmsg otherwise.
#include "platform/datagram_send.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>

namespace {

// The kernel segments at most 64 datagrams of one send, of at most 64 KiB
// together (the UDP length field).
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65000;
constexpr size_t kBatch = 64;

// Cleared once the kernel refuses segmentation on this system.
std::atomic<bool> g_segmentation{true};

bool segmentation_refused(int err) {
    return err == EINVAL || err == EIO || err == ENOPROTOOPT || err == EOPNOTSUPP;
}

// Datagrams d[0..n) as one segmented send: they all have d[0]'s length but
// the last, which may be shorter.
bool send_segmented(int fd, const datagram_ref* d, size_t n) {
    iovec iov[kMaxSegments];
    for (size_t i = 0; i < n; ++i) iov[i] = {const_cast<uint8_t*>(d[i].data), d[i].len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t segment = static_cast<uint16_t>(d[0].len);
    memcpy(CMSG_DATA(cm), &segment, sizeof segment);
    return sendmsg(fd, &msg, MSG_NOSIGNAL) >= 0;
}

// How many of d[0..n) can go as one segmented send.
size_t segment_run(const datagram_ref* d, size_t n) {
    size_t run = 1;
    size_t bytes = d[0].len;
    while (run < n && run < kMaxSegments && bytes + d[run].len <= kMaxSegmentedBytes) {
        if (d[run].len > d[0].len) break;
        bytes += d[run].len;
        // A shorter one ends the run.
        if (d[run++].len < d[0].len) break;
    }
    return run;
}

// Up to kBatch datagrams in one call: how many went, 0 on failure.
size_t send_each(int fd, const datagram_ref* d, size_t n) {
    if (n > kBatch) n = kBatch;
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    for (size_t i = 0; i < n; ++i) {
        iov[i] = {const_cast<uint8_t*>(d[i].data), d[i].len};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int sent = sendmmsg(fd, msgs, static_cast<unsigned>(n), MSG_NOSIGNAL);
    return sent > 0 ? static_cast<size_t>(sent) : 0;
}

}  // namespace

size_t datagram_send_all(int fd, const datagram_ref* datagrams, size_t count) {
    size_t done = 0;
    while (done < count) {
        const datagram_ref* d = datagrams + done;
        size_t left = count - done;
        size_t run = g_segmentation.load(std::memory_order_relaxed) ? segment_run(d, left) : 1;
        if (run >= 2) {
            if (send_segmented(fd, d, run)) {
                done += run;
                continue;
            }
            if (!segmentation_refused(errno)) return done;
            g_segmentation.store(false, std::memory_order_relaxed);
        }
        // The next datagrams of unequal lengths, several to a call.
        size_t single = 1;
        while (single < left && single < kBatch &&
               (!g_segmentation.load(std::memory_order_relaxed) || segment_run(d + single, left - single) < 2))
            ++single;
        size_t sent = send_each(fd, d, single);
        if (sent == 0) return done;
        done += sent;
    }
    return done;
}
