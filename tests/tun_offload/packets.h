// TCP and UDP packets for the offload tests, built and checked with a plain
// 16-bit checksum of the tests' own, so the module's faster sum is not its
// own judge.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tun_offload_test {

using bytes = std::vector<uint8_t>;

// Sums big-endian 16-bit words into a plain 32-bit total and leaves the carries for fold16. A
// packet of 65535 bytes gives at most 32768 words, so the total cannot overflow. Calls chain
// through `sum`, but only the last range may have an odd length.
inline uint32_t add16(const uint8_t* p, size_t n, uint32_t sum = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    // An odd last byte counts as the high half of a word padded with zero: 12 34 56 sums to 0x1234
    // + 0x5600 = 0x6834.
    if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
    return sum;
}
inline uint16_t fold16(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}
inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(get16(p)) << 16 | get16(p + 2);
}
inline void set16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void set32(uint8_t* p, uint32_t v) {
    set16(p, static_cast<uint16_t>(v >> 16));
    set16(p + 2, static_cast<uint16_t>(v));
}

// IPv6 extension headers are not walked, so layer 4 must follow the fixed header directly. IPv4
// counts its header in 4-byte words: 0x45 gives 20. The packet must not be empty.
inline size_t ip_header_len(const bytes& p) { return (p[0] >> 4) == 6 ? 40 : (p[0] & 0x0F) * 4u; }

// The layer-4 pseudo-header's sum of packet `p` for `l4_len` bytes.
inline uint32_t pseudo(const bytes& p, uint8_t proto, size_t l4_len) {
    bool v6 = (p[0] >> 4) == 6;
    // Both addresses in one run: 32 bytes from offset 8 in IPv6, 8 bytes from offset 12 in IPv4.
    uint32_t sum = add16(p.data() + (v6 ? 8 : 12), v6 ? 32 : 8);
    // Left unfolded, so that it can seed add16 over the layer-4 bytes.
    return sum + proto + static_cast<uint32_t>(l4_len);
}

// Whether the IPv4 header and the TCP or UDP checksum of `p` hold.
inline bool checksums_hold(const bytes& p) {
    size_t hl = ip_header_len(p);
    bool v6 = (p[0] >> 4) == 6;
    // The stored checksum is part of the sum, so a right header folds to 0xFFFF and the field need
    // not be cleared first.
    if (!v6 && fold16(add16(p.data(), hl)) != 0xFFFF) return false;
    uint8_t proto = v6 ? p[6] : p[9];
    return fold16(add16(p.data() + hl, p.size() - hl, pseudo(p, proto, p.size() - hl))) == 0xFFFF;
}

// Call this last: the sums cover the length fields and the payload, and any later edit makes them
// stale. The layer-4 length comes from the vector's size, not from the header.
inline void fix_checksums(bytes& p) {
    size_t hl = ip_header_len(p);
    bool v6 = (p[0] >> 4) == 6;
    if (!v6) {
        // The old value would otherwise be summed into the new one.
        set16(&p[10], 0);
        set16(&p[10], static_cast<uint16_t>(~fold16(add16(p.data(), hl))));
    }
    uint8_t proto = v6 ? p[6] : p[9];
    size_t at = hl + (proto == 6 ? 16 : 6);
    set16(&p[at], 0);
    uint16_t c = static_cast<uint16_t>(~fold16(add16(p.data() + hl, p.size() - hl, pseudo(p, proto, p.size() - hl))));
    set16(&p[at], c);
}

// The defaults make a valid IPv4 ACK of 20 + 20 + 100 bytes, so a test sets only what it is about.
// `id`, `frag` and `ip_options` are ignored for IPv6.
struct tcp_spec {
    bool v6 = false;
    uint8_t tos = 0;
    uint8_t ttl = 64;
    uint16_t id = 0x1000;
    uint16_t frag = 0x4000;  // DF
    bytes ip_options;        // IPv4 only, a multiple of 4
    uint16_t sport = 40000, dport = 5001;
    uint32_t seq = 1000, ack = 7777;
    uint8_t flags = 0x10;    // ACK
    uint16_t window = 502;
    bytes options;           // a multiple of 4
    size_t payload = 100;
    uint8_t fill = 0;        // payload byte i is fill + seq offset + i
};

// NOP NOP timestamps.
inline bytes ts_option(uint32_t val, uint32_t ecr) {
    // The two NOPs put both values on 4-byte boundaries and bring the option to 12 bytes, which
    // the TCP data offset can express.
    bytes o = {1, 1, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0};
    set32(&o[4], val);
    set32(&o[8], ecr);
    return o;
}

inline bytes tcp_packet(const tcp_spec& s) {
    size_t ihl = s.v6 ? 40 : 20 + s.ip_options.size();
    size_t thl = 20 + s.options.size();
    bytes p(ihl + thl + s.payload, 0);
    if (s.v6) {
        // The traffic class straddles two bytes: 0xB8 gives 0x6B, then 0x80.
        p[0] = static_cast<uint8_t>(0x60 | s.tos >> 4);
        p[1] = static_cast<uint8_t>(s.tos << 4);
        // IPv6 counts only what follows its header, while the IPv4 total length below includes the
        // header.
        set16(&p[4], static_cast<uint16_t>(thl + s.payload));
        p[6] = 6;
        p[7] = s.ttl;
        inet_pton(AF_INET6, "fd00:9::1", &p[8]);
        inet_pton(AF_INET6, "fd00:9::2", &p[24]);
    } else {
        p[0] = static_cast<uint8_t>(0x40 | ihl / 4);
        p[1] = s.tos;
        set16(&p[2], static_cast<uint16_t>(p.size()));
        set16(&p[4], s.id);
        set16(&p[6], s.frag);
        p[8] = s.ttl;
        p[9] = 6;
        inet_pton(AF_INET, "10.9.0.1", &p[12]);
        inet_pton(AF_INET, "10.9.0.2", &p[16]);
        if (!s.ip_options.empty()) std::memcpy(&p[20], s.ip_options.data(), s.ip_options.size());
    }
    uint8_t* t = &p[ihl];
    set16(t, s.sport);
    set16(t + 2, s.dport);
    set32(t + 4, s.seq);
    set32(t + 8, s.ack);
    // The header length in 4-byte words sits in the high nibble: 32 bytes give 8, stored as 0x80.
    t[12] = static_cast<uint8_t>(thl / 4 << 4);
    t[13] = s.flags;
    set16(t + 14, s.window);
    if (!s.options.empty()) std::memcpy(t + 20, s.options.data(), s.options.size());
    // Because the sequence number is part of the pattern, a packet built with seq + k holds the
    // same bytes as this one from offset k on. Tests can thus build an expected piece directly
    // instead of slicing the super-packet.
    for (size_t i = 0; i < s.payload; ++i) t[thl + i] = static_cast<uint8_t>(s.fill + s.seq + i);
    fix_checksums(p);
    return p;
}

inline bytes udp_packet(bool v6, size_t payload) {
    tcp_spec s;
    s.v6 = v6;
    s.payload = 0;
    // Only the IP header of this TCP packet is kept. The ports, length and payload written below,
    // with the cleared checksum, replace what remains of the TCP header, and the resize drops any
    // excess.
    bytes p = tcp_packet(s);
    size_t hl = ip_header_len(p);
    p.resize(hl + 8 + payload);
    if (v6) {
        p[6] = 17;
        set16(&p[4], static_cast<uint16_t>(8 + payload));
    } else {
        p[9] = 17;
        set16(&p[2], static_cast<uint16_t>(p.size()));
    }
    uint8_t* u = &p[hl];
    set16(u, 40000);
    set16(u + 2, 5001);
    set16(u + 4, static_cast<uint16_t>(8 + payload));
    for (size_t i = 0; i < payload; ++i) u[8 + i] = static_cast<uint8_t>(i * 7);
    fix_checksums(p);
    return p;
}

// A frame: the 10-byte virtio_net_hdr, little-endian, then the packet.
inline bytes frame(uint8_t flags, uint8_t gso_type, uint16_t hdr_len, uint16_t gso_size,
                   uint16_t csum_start, uint16_t csum_offset, const bytes& pkt) {
    bytes f = {flags, gso_type};
    // Written byte by byte, so the layout does not depend on the host's byte order.
    for (uint16_t v : {hdr_len, gso_size, csum_start, csum_offset}) {
        f.push_back(static_cast<uint8_t>(v));
        f.push_back(static_cast<uint8_t>(v >> 8));
    }
    f.insert(f.end(), pkt.begin(), pkt.end());
    return f;
}

// The packet as the kernel hands it over for checksum offload: the layer-4
// checksum field holds the pseudo-header's folded sum only.
inline bytes partial_checksum(bytes p) {
    size_t hl = ip_header_len(p);
    bool v6 = (p[0] >> 4) == 6;
    uint8_t proto = v6 ? p[6] : p[9];
    // Stored without the complement, and with the length of the whole packet: a cutter must
    // account for each piece being shorter.
    set16(&p[hl + (proto == 6 ? 16 : 6)], fold16(pseudo(p, proto, p.size() - hl)));
    return p;
}

}  // namespace tun_offload_test
