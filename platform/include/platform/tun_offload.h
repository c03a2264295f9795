// The tun driver's offloads in user space, with no I/O: a device opened with
// IFF_VNET_HDR frames every packet with a virtio_net_hdr, and with TSO hands
// over TCP (or, with USO, UDP) super-packets of up to 64 KiB. tun_split_frame
// cuts such a frame into packets of at most the link's MTU, as the kernel's
// own software GSO would; tun_coalescer joins consecutive TCP segments of one
// flow into one super-packet for the other direction, as Linux's GRO would.
#pragma once

#include <cstddef>
#include <cstdint>

// The virtio_net_hdr in front of every packet: 10 bytes, little-endian.
constexpr size_t kVnetHdrLen = 10;
constexpr uint8_t kVnetFlagNeedsCsum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
constexpr uint8_t kVnetGsoNone = 0;
constexpr uint8_t kVnetGsoTcpv4 = 1;
constexpr uint8_t kVnetGsoTcpv6 = 4;
constexpr uint8_t kVnetGsoUdpL4 = 5;
constexpr uint8_t kVnetGsoEcn = 0x80;
// The largest IP packet a frame carries: IPv6's payload length plus its header.
constexpr size_t kMaxTunPacket = 65535 + 40;
constexpr size_t kMaxTunFrame = kVnetHdrLen + kMaxTunPacket;
// Room and lengths that take the pieces of any super-packet the kernel cuts
// at an MSS of 536 or more.
constexpr size_t kTunSplitRoom = 128 * 1024;
constexpr size_t kTunSplitPackets = 512;

struct vnet_hdr {
    uint8_t flags = 0;
    uint8_t gso_type = kVnetGsoNone;
    uint16_t hdr_len = 0;
    uint16_t gso_size = 0;
    uint16_t csum_start = 0;
    uint16_t csum_offset = 0;
};

// False when fewer than 10 bytes are there.
bool vnet_hdr_read(const uint8_t* p, size_t len, vnet_hdr* out);
void vnet_hdr_write(const vnet_hdr& h, uint8_t* out);

enum class tun_split_result {
    ok,
    malformed,  // a header that does not fit the packet, or a GSO kind we do not cut
    no_room,    // the packets would not fit `out_room` bytes or `max_packets` lengths
};

// One frame the device gave (header, then the packet) into packets back to
// back in `out`, their lengths in `lens`, their number in `*count`. A plain
// packet is copied, its partial checksum completed when the header asks for
// it. A super-packet is cut at the header's gso_size, or shorter when that
// would pass `mtu` (0: no limit): each piece gets the headers, with the IPv4
// total length, an ID one above the previous and the header checksum, the
// IPv6 payload length, the TCP sequence number, FIN and PSH on the last piece
// only, CWR on the first only, and the TCP or UDP checksum. `out` must not
// overlap the frame.
tun_split_result tun_split_frame(const uint8_t* frame, size_t frame_len, size_t mtu,
                                 uint8_t* out, size_t out_room, size_t* lens,
                                 size_t max_packets, size_t* count);

// Joins the packets of one batch, in order, into frames for a vnet device.
// Consecutive TCP segments of one flow join when Linux's GRO would join them:
// same addresses, ports, TOS or traffic class, TTL or hop limit, IPv4 flags
// (and consecutive IDs unless DF is set), ACK number, window and TCP options;
// the next sequence number; none of SYN, FIN, RST or URG; CWR only on the
// first and PSH only on the last; every payload the first one's size but the
// last, which may be shorter; a valid checksum on each. A frame of one packet
// carries a zeroed header and the packet as it came.
class tun_coalescer {
public:
    // Takes the packet into the pending frame. False when the pending frame
    // cannot take it: the caller writes finish()'s frame, clears, and adds it
    // again, which an empty coalescer always takes (`len` <= kMaxTunPacket).
    bool add(const uint8_t* pkt, size_t len);
    bool empty() const { return count_ == 0; }
    // The pending frame, header first, ready for one device write; its length.
    const uint8_t* finish(size_t* frame_len);
    void clear() { count_ = 0; }
    // Segments in the pending frame.
    size_t segments() const { return count_; }

private:
    size_t count_ = 0;
    size_t len_ = 0;        // packet bytes after the header
    size_t ip_hl_ = 0;      // 0: the pending packet takes no followers
    size_t tcp_hl_ = 0;
    size_t seg_size_ = 0;   // the first segment's payload
    uint32_t next_seq_ = 0;
    uint16_t next_id_ = 0;
    bool closed_ = false;   // a short or PSH segment ended it
    alignas(8) uint8_t frame_[kMaxTunFrame];
};

// The Internet checksum's one's complement sum of `len` bytes, folded to 16
// bits and in network order as a number (not complemented).
uint16_t inet_sum(const uint8_t* p, size_t len, uint32_t initial = 0);
