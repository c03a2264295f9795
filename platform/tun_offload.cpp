// Segmentation and coalescing of tun super-packets, as the kernel's GSO and
// GRO do them.
#include "platform/tun_offload.h"

#include <string.h>

namespace {

// Cuts super-packets into ordinary packets and joins TCP segments into super-packets again.
// tun_split_frame reads the vnet header, checks it against the packet's own headers and writes
// complete packets back to back into the caller's buffer. tun_coalescer::add gathers consecutive
// segments of one flow until it returns false, and finish then puts the vnet header in front of
// the result. Both directions rest on read_l4_packet for the layout and on inet_sum, which gives
// the ones' complement sum without the final inversion.
constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;
constexpr size_t kIpv4Min = 20;
constexpr size_t kIpv6Len = 40;
constexpr size_t kTcpMin = 20;
constexpr size_t kUdpLen = 8;
// Where the checksum lies inside the TCP and the UDP header. A segmented frame that asks for a
// checksum must name the same place in csum_offset.
constexpr size_t kTcpCsumOffset = 16;
constexpr size_t kUdpCsumOffset = 6;
constexpr uint16_t kIpv4Df = 0x4000;
constexpr uint16_t kIpv4FragMask = 0x3FFF;  // MF and the offset

constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kTcpRst = 0x04;
constexpr uint8_t kTcpPsh = 0x08;
constexpr uint8_t kTcpUrg = 0x20;
constexpr uint8_t kTcpCwr = 0x80;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, static_cast<uint16_t>(v >> 16));
    put16(p + 2, static_cast<uint16_t>(v));
}
// The vnet header's fields are little-endian here, unlike the packet fields that put16 writes.
void put16_le(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Adds the carries back into the low 16 bits until none is left. One round can be too few: 0x1FFFF
// gives 0x10000 and then 1.
uint16_t fold(uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

// The IP header's part of the layer-4 checksum: addresses, protocol, length.
uint32_t pseudo_sum(const uint8_t* ip, bool v6, uint8_t proto, size_t l4_len) {
    // IPv6 keeps its two 16-byte addresses from byte 8 on, IPv4 its two 4-byte ones from byte 12.
    const uint8_t* addrs = ip + (v6 ? 8 : 12);
    size_t addr_bytes = v6 ? 32 : 8;
    uint32_t sum = static_cast<uint32_t>(proto) + static_cast<uint32_t>(l4_len >> 16) +
                   static_cast<uint32_t>(l4_len & 0xFFFF);
    return inet_sum(addrs, addr_bytes, sum);
}

// The layout of one IP packet carrying TCP or UDP, read from its own headers.
struct l4_packet {
    bool v6 = false;
    uint8_t proto = 0;
    // Both header lengths are in bytes; their sum is where the payload begins.
    size_t ip_hl = 0;
    size_t l4_hl = 0;
};

// False for anything but a whole IPv4 or IPv6 packet, without IPv6 extension
// headers, whose own length is `len` and which carries `proto`'s header.
bool read_l4_packet(const uint8_t* p, size_t len, uint8_t proto, l4_packet* out) {
    if (len < kIpv4Min) return false;
    uint8_t version = p[0] >> 4;
    if (version == 4) {
        // The field counts 32-bit words: a first byte of 0x45 gives 5 * 4 = 20.
        size_t hl = static_cast<size_t>(p[0] & 0x0F) * 4;
        // The total length must match exactly, so trailing bytes are not taken for payload.
        if (hl < kIpv4Min || hl > len || be16(p + 2) != len || p[9] != proto) return false;
        out->v6 = false;
        out->ip_hl = hl;
    } else if (version == 6) {
        // The IPv6 length field leaves out its own 40-byte header. Byte 6 is the next header, so
        // an extension header there differs from proto and is refused.
        if (len < kIpv6Len || be16(p + 4) + kIpv6Len != len || p[6] != proto) return false;
        out->v6 = true;
        out->ip_hl = kIpv6Len;
    } else {
        return false;
    }
    out->proto = proto;
    size_t left = len - out->ip_hl;
    if (proto == kProtoTcp) {
        if (left < kTcpMin) return false;
        // The upper four bits count words too: 0x80 gives 32 bytes, of which 12 are options.
        size_t thl = static_cast<size_t>(p[out->ip_hl + 12] >> 4) * 4;
        if (thl < kTcpMin || thl > left) return false;
        out->l4_hl = thl;
    } else {
        if (left < kUdpLen) return false;
        out->l4_hl = kUdpLen;
    }
    return true;
}

void set_ipv4_checksum(uint8_t* ip, size_t hl) {
    // The sum covers this field as well, so it has to be zero before the sum is taken.
    put16(ip + 10, 0);
    put16(ip + 10, static_cast<uint16_t>(~inet_sum(ip, hl)));
}

// The layer-4 checksum of a whole packet, over its pseudo-header.
void set_l4_checksum(uint8_t* pkt, size_t len, const l4_packet& l) {
    uint8_t* l4 = pkt + l.ip_hl;
    size_t l4_len = len - l.ip_hl;
    size_t at = l.proto == kProtoTcp ? kTcpCsumOffset : kUdpCsumOffset;
    put16(l4 + at, 0);
    auto c = static_cast<uint16_t>(~inet_sum(l4, l4_len, pseudo_sum(pkt, l.v6, l.proto, l4_len)));
    // A UDP checksum of 0 would mean "none".
    if (c == 0 && l.proto == kProtoUdp) c = 0xFFFF;
    put16(l4 + at, c);
}

tun_split_result copy_plain(const vnet_hdr& h, const uint8_t* pkt, size_t len, uint8_t* out,
                            size_t out_room, size_t* lens, size_t max_packets, size_t* count) {
    // In this order the subtractions cannot wrap below zero, and the last test makes sure that
    // both bytes of the checksum field lie inside the packet.
    if ((h.flags & kVnetFlagNeedsCsum) != 0 &&
        (h.csum_start > len || h.csum_offset > len - h.csum_start ||
         len - h.csum_start - h.csum_offset < 2))
        return tun_split_result::malformed;
    if (len > out_room || max_packets == 0) return tun_split_result::no_room;
    memcpy(out, pkt, len);
    if ((h.flags & kVnetFlagNeedsCsum) != 0) {
        // The field holds the pseudo-header's sum; the rest of the sum is ours.
        uint8_t* field = out + h.csum_start + h.csum_offset;
        auto c = static_cast<uint16_t>(~inet_sum(out + h.csum_start, len - h.csum_start));
        if (c == 0) c = 0xFFFF;  // as the kernel's checksum help writes it
        put16(field, c);
    }
    lens[0] = len;
    *count = 1;
    return tun_split_result::ok;
}

}  // namespace

uint16_t inet_sum(const uint8_t* p, size_t len, uint32_t initial) {
    // Native-order words add up to the byte-swapped network-order sum.
    uint64_t acc = 0;
    while (len >= 8) {
        uint64_t w;
        memcpy(&w, p, 8);
        acc += w;
        // A carry out of the 64 bits is worth 1 in ones' complement arithmetic, so it is added
        // back.
        if (acc < w) ++acc;
        p += 8;
        len -= 8;
    }
    uint64_t tail = 0;
    while (len >= 2) {
        uint16_t w;
        memcpy(&w, p, 2);
        tail += w;
        p += 2;
        len -= 2;
    }
    if (len != 0) {
        // An odd last byte is the high half of a network-order word, with a zero byte after it.
        uint8_t last[2] = {p[0], 0};
        uint16_t w;
        memcpy(&w, last, 2);
        tail += w;
    }
    uint64_t sum = (acc & 0xFFFFFFFF) + (acc >> 32) + tail;
    uint16_t native = fold(sum);
    // The bytes of the native-order sum, read in network order, are the sum.
    uint8_t bytes[2];
    // Take the bytes 00 01 f2 03 on a little-endian machine: 0x0100 + 0x03f2 = 0x04f2, which lies
    // in memory as f2 04 and reads as 0xf204, the same as 0x0001 + 0xf203.
    memcpy(bytes, &native, 2);
    uint16_t network = be16(bytes);
    return fold(static_cast<uint64_t>(network) + initial);
}

bool vnet_hdr_read(const uint8_t* p, size_t len, vnet_hdr* out) {
    if (p == nullptr || len < kVnetHdrLen) return false;
    auto le16 = [&](size_t at) { return static_cast<uint16_t>(p[at] | p[at + 1] << 8); };
    out->flags = p[0];
    out->gso_type = p[1];
    out->hdr_len = le16(2);
    out->gso_size = le16(4);
    out->csum_start = le16(6);
    out->csum_offset = le16(8);
    return true;
}

void vnet_hdr_write(const vnet_hdr& h, uint8_t* out) {
    out[0] = h.flags;
    out[1] = h.gso_type;
    put16_le(out + 2, h.hdr_len);
    put16_le(out + 4, h.gso_size);
    put16_le(out + 6, h.csum_start);
    put16_le(out + 8, h.csum_offset);
}

tun_split_result tun_split_frame(const uint8_t* frame, size_t frame_len, size_t mtu,
                                 uint8_t* out, size_t out_room, size_t* lens,
                                 size_t max_packets, size_t* count) {
    *count = 0;
    vnet_hdr h;
    if (!vnet_hdr_read(frame, frame_len, &h)) return tun_split_result::malformed;
    const uint8_t* pkt = frame + kVnetHdrLen;
    size_t len = frame_len - kVnetHdrLen;
    if (h.hdr_len > len) return tun_split_result::malformed;
    // The ECN bit only qualifies the type, so it is masked off before the comparison. The loop
    // below handles CWR from the TCP flags themselves.
    uint8_t kind = h.gso_type & static_cast<uint8_t>(~kVnetGsoEcn);
    if (kind == kVnetGsoNone) return copy_plain(h, pkt, len, out, out_room, lens, max_packets, count);

    uint8_t proto;
    if (kind == kVnetGsoTcpv4 || kind == kVnetGsoTcpv6)
        proto = kProtoTcp;
    else if (kind == kVnetGsoUdpL4)
        proto = kProtoUdp;
    else
        return tun_split_result::malformed;
    l4_packet l;
    if (h.gso_size == 0 || !read_l4_packet(pkt, len, proto, &l)) return tun_split_result::malformed;
    if ((kind == kVnetGsoTcpv4 && l.v6) || (kind == kVnetGsoTcpv6 && !l.v6))
        return tun_split_result::malformed;
    // The checksums are computed anew for each piece, so these fields serve as a cross-check:
    // values that disagree with the headers mark the frame as malformed.
    if ((h.flags & kVnetFlagNeedsCsum) != 0 &&
        (h.csum_start != l.ip_hl ||
         h.csum_offset != (proto == kProtoTcp ? kTcpCsumOffset : kUdpCsumOffset)))
        return tun_split_result::malformed;
    size_t hdrs = l.ip_hl + l.l4_hl;
    size_t payload = len - hdrs;
    size_t seg = h.gso_size;
    // The segment size is cut down when a piece would exceed the mtu: 40 bytes of headers, a
    // gso_size of 1460 and an mtu of 1400 give 1360. An mtu of 0 sets no limit.
    if (mtu != 0 && hdrs + seg > mtu) {
        if (mtu <= hdrs) return tun_split_result::malformed;
        seg = mtu - hdrs;
    }
    // Rounded up: 4000 bytes in segments of 1360 make (4000 + 1359) / 1360 = 3 pieces. A frame
    // without payload still gives one packet of headers.
    size_t pieces = payload == 0 ? 1 : (payload + seg - 1) / seg;
    // The room for the whole result is checked before anything is written. The example needs 4000
    // + 3 * 40 = 4120 bytes.
    if (pieces > max_packets || payload + pieces * hdrs > out_room) return tun_split_result::no_room;

    uint16_t id = l.v6 ? 0 : be16(pkt + 4);
    uint32_t seq = proto == kProtoTcp ? be32(pkt + l.ip_hl + 4) : 0;
    uint8_t flags = proto == kProtoTcp ? pkt[l.ip_hl + 13] : 0;
    uint8_t* at = out;
    for (size_t i = 0; i < pieces; ++i) {
        size_t from = i * seg;
        // The last piece takes what is left: in the example it starts at 2720 and carries 1280
        // bytes.
        size_t take = payload - from < seg ? payload - from : seg;
        size_t n = hdrs + take;
        memcpy(at, pkt, hdrs);
        memcpy(at + hdrs, pkt + hdrs + from, take);
        if (l.v6) {
            put16(at + 4, static_cast<uint16_t>(n - kIpv6Len));
        } else {
            put16(at + 2, static_cast<uint16_t>(n));
            // Each piece is an IP packet of its own and gets the next id, which wraps from 65535
            // to 0.
            put16(at + 4, static_cast<uint16_t>(id + i));
            // Comes after the length and the id, because the header checksum covers both.
            set_ipv4_checksum(at, l.ip_hl);
        }
        uint8_t* l4 = at + l.ip_hl;
        if (proto == kProtoTcp) {
            // Moves on by the payload of the pieces before this one, modulo 2^32 as TCP counts.
            put32(l4 + 4, seq + static_cast<uint32_t>(from));
            uint8_t f = flags;
            // FIN and PSH speak for the end of the data, so they stay on the last piece. CWR is a
            // single signal and stays on the first.
            if (i + 1 != pieces) f &= static_cast<uint8_t>(~(kTcpFin | kTcpPsh));
            if (i != 0) f &= static_cast<uint8_t>(~kTcpCwr);
            l4[13] = f;
        } else {
            put16(l4 + 4, static_cast<uint16_t>(n - l.ip_hl));
        }
        // The last edit of a piece, since this sum covers the sequence number, flags and UDP
        // length set above.
        set_l4_checksum(at, n, l);
        lens[i] = n;
        at += n;
    }
    *count = pieces;
    return tun_split_result::ok;
}

// False means that the packet was not taken and the frame is exactly as before, because the tests
// for a follower come ahead of the first change to it.
bool tun_coalescer::add(const uint8_t* pkt, size_t len) {
    uint8_t* first = frame_ + kVnetHdrLen;
    if (count_ != 0) {
        // An ip_hl_ of 0 marks a first packet that nothing may join.
        if (ip_hl_ == 0 || closed_) return false;
        l4_packet l;
        if (!read_l4_packet(pkt, len, kProtoTcp, &l) || l.ip_hl != ip_hl_ || l.l4_hl != tcp_hl_)
            return false;
        size_t hdrs = ip_hl_ + tcp_hl_;
        size_t payload = len - hdrs;
        // A segment larger than the first cannot follow, since the frame is later cut in steps of
        // seg_size_. IPv4 gets 40 bytes less room because its length field counts the IP header,
        // while the IPv6 field does not.
        if (payload == 0 || payload > seg_size_ || len_ + payload > kMaxTunPacket - (l.v6 ? 0 : kIpv6Len))
            return false;
        const uint8_t* th = pkt + ip_hl_;
        const uint8_t* fth = first + ip_hl_;
        if (l.v6) {
            // Version, traffic class, flow label; next header and hop limit; addresses.
            if (memcmp(pkt, first, 4) != 0 || memcmp(pkt + 6, first + 6, 34) != 0) return false;
        } else {
            // TOS; flags (no fragment); TTL and protocol; addresses.
            uint16_t frag = be16(pkt + 6);
            if (pkt[1] != first[1] || frag != be16(first + 6) || memcmp(pkt + 8, first + 8, 2) != 0 ||
                memcmp(pkt + 12, first + 12, 8) != 0)
                return false;
            // Without DF the id may be needed for reassembly, so it must continue the count.
            // Cutting the frame gives consecutive ids again. With DF set the id is not compared.
            if ((frag & kIpv4Df) == 0 && be16(pkt + 4) != next_id_) return false;
            // finish writes a new header checksum, which would hide a broken one in this packet.
            if (inet_sum(pkt, ip_hl_) != 0xFFFF) return false;
        }
        uint8_t flags = th[13];
        // PSH is not among these flags: a segment that has it may still join, and then closes the
        // frame below.
        if ((flags & (kTcpSyn | kTcpFin | kTcpRst | kTcpUrg | kTcpCwr)) != 0) return false;
        // Ports; then data offset and window (flags apart), the ACK and the options.
        if (memcmp(th, fth, 4) != 0 || be32(th + 4) != next_seq_ || memcmp(th + 8, fth + 8, 5) != 0 ||
            ((th[13] ^ fth[13]) & static_cast<uint8_t>(~(kTcpCwr | kTcpPsh))) != 0 ||
            memcmp(th + 14, fth + 14, 2) != 0 || memcmp(th + kTcpMin, fth + kTcpMin, tcp_hl_ - kTcpMin) != 0)
            return false;
        // Intact data sums to 0xFFFF together with its own checksum. That checksum is not kept in
        // the joined frame, so damage has to be found here.
        if (inet_sum(th, len - ip_hl_, pseudo_sum(pkt, l.v6, kProtoTcp, len - ip_hl_)) != 0xFFFF)
            return false;
        memcpy(first + len_, pkt + hdrs, payload);
        len_ += payload;
        next_seq_ += static_cast<uint32_t>(payload);
        ++next_id_;
        ++count_;
        if ((flags & kTcpPsh) != 0) {
            // The followers share the first packet's header, so the flag is recorded there.
            // Splitting the frame then gives it to the last piece, where it came from.
            frame_[kVnetHdrLen + ip_hl_ + 13] |= kTcpPsh;
            closed_ = true;
        }
        // Pieces before the last must be full. With a seg_size_ of 1400 a segment of 600 bytes may
        // join, but nothing after it.
        if (payload < seg_size_) closed_ = true;
        return true;
    }
    // The first packet of a frame: a candidate for followers only when it is a
    // TCP data segment with a valid checksum that no flag ends.
    memcpy(first, pkt, len);
    len_ = len;
    count_ = 1;
    closed_ = false;
    // Stays 0 through the early returns below, which keep the packet in the frame but shut out
    // followers.
    ip_hl_ = 0;
    l4_packet l;
    if (!read_l4_packet(pkt, len, kProtoTcp, &l)) return true;
    // A fragment, or an IPv4 header with options, stays alone.
    if (!l.v6 && (l.ip_hl != kIpv4Min || (be16(pkt + 6) & kIpv4FragMask) != 0)) return true;
    const uint8_t* th = pkt + l.ip_hl;
    size_t payload = len - l.ip_hl - l.l4_hl;
    uint8_t flags = th[13];
    if (payload == 0 || (flags & (kTcpSyn | kTcpFin | kTcpRst | kTcpUrg | kTcpPsh)) != 0) return true;
    if (!l.v6 && inet_sum(pkt, l.ip_hl) != 0xFFFF) return true;
    if (inet_sum(th, len - l.ip_hl, pseudo_sum(pkt, l.v6, kProtoTcp, len - l.ip_hl)) != 0xFFFF) return true;
    ip_hl_ = l.ip_hl;
    tcp_hl_ = l.l4_hl;
    // The first payload sets the segment size for the whole frame.
    seg_size_ = payload;
    // A follower must start exactly here: sequence 1000 with 1400 bytes of payload expects 2400
    // next.
    next_seq_ = be32(th + 4) + static_cast<uint32_t>(payload);
    next_id_ = l.v6 ? 0 : static_cast<uint16_t>(be16(pkt + 4) + 1);
    return true;
}

// The result points into the coalescer's own buffer, so it has to be used before add starts
// another frame there.
const uint8_t* tun_coalescer::finish(size_t* frame_len) {
    vnet_hdr h;
    uint8_t* pkt = frame_ + kVnetHdrLen;
    // A frame of one packet keeps that packet's headers and checksums as they came.
    if (count_ > 1) {
        bool v6 = (pkt[0] >> 4) == 6;
        h.flags = kVnetFlagNeedsCsum;
        h.gso_type = v6 ? kVnetGsoTcpv6 : kVnetGsoTcpv4;
        // The first segment may carry CWR; the ECN bit tells the kernel to keep that flag on the
        // first piece alone.
        if ((pkt[ip_hl_ + 13] & kTcpCwr) != 0) h.gso_type |= kVnetGsoEcn;
        h.hdr_len = static_cast<uint16_t>(ip_hl_ + tcp_hl_);
        // Three segments of 1400 bytes behind 40 bytes of headers end with len_ 4240, hdr_len 40
        // and gso_size 1400.
        h.gso_size = static_cast<uint16_t>(seg_size_);
        h.csum_start = static_cast<uint16_t>(ip_hl_);
        h.csum_offset = kTcpCsumOffset;
        if (v6) {
            // The IPv6 field counts what follows its 40-byte header, the IPv4 field below the
            // whole packet. The IPv4 header checksum is renewed because the length has changed.
            put16(pkt + 4, static_cast<uint16_t>(len_ - kIpv6Len));
        } else {
            put16(pkt + 2, static_cast<uint16_t>(len_));
            set_ipv4_checksum(pkt, ip_hl_);
        }
        // The kernel adds the segments' own sums to the pseudo-header's.
        put16(pkt + ip_hl_ + kTcpCsumOffset,
              fold(pseudo_sum(pkt, v6, kProtoTcp, len_ - ip_hl_)));
        // Sealed: a later add must not join a frame whose header changed.
        closed_ = true;
    }
    vnet_hdr_write(h, frame_);
    *frame_len = kVnetHdrLen + len_;
    return frame_;
}
