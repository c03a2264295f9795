// Cutting the frames a tun device with offloads gives: super-packets into
// packets of the link's MTU, partial checksums completed, and frames whose
// header does not fit their packet refused without a read past them.
#include <gtest/gtest.h>

#include "packets.h"
#include "platform/tun_offload.h"

namespace {

using namespace tun_offload_test;

constexpr uint8_t kTcpFin = 0x01, kTcpPsh = 0x08, kTcpAck = 0x10, kTcpCwr = 0x80;

// `packets` is filled only when `result` is ok.
struct split_out {
    tun_split_result result;
    std::vector<bytes> packets;
};

// Runs the cutter and takes its output apart. The default room and packet limit are ample for the
// frames here, so no_room appears only where a test shrinks one of them.
split_out split(const bytes& f, size_t mtu, size_t room = 1 << 20, size_t max_packets = 1024) {
    std::vector<uint8_t> out(room);
    std::vector<size_t> lens(max_packets);
    // Starts nonzero so that the check below proves a refused frame resets the count.
    size_t count = 99;
    split_out r;
    r.result = tun_split_frame(f.data(), f.size(), mtu, out.data(), room, lens.data(), max_packets, &count);
    size_t at = 0;
    if (r.result == tun_split_result::ok)
        for (size_t i = 0; i < count; ++i) {
            // The pieces lie back to back in `out`, so each start is the sum of the lengths before
            // it.
            r.packets.emplace_back(out.begin() + at, out.begin() + at + lens[i]);
            at += lens[i];
        }
    else
        EXPECT_EQ(count, 0u);
    return r;
}

struct tso_case {
    const char* name;
    bool v6;
    size_t payload;
    uint16_t gso_size;
    size_t mtu;
    uint8_t flags;
    // The smaller of gso_size and what the MTU leaves after the headers, which are 52 bytes for
    // IPv4 and 72 for IPv6 with timestamps. At MTU 1280 IPv6 leaves 1208, so a gso_size of 1500 is
    // cut down. An mtu of 0 sets no limit.
    size_t piece;  // the payload each piece but the last carries
};

// GoogleTest finds this overload by argument lookup and prints the case's name in place of the raw
// bytes of the struct.
void PrintTo(const tso_case& c, std::ostream* os) { *os << c.name; }

class SuperPacket : public ::testing::TestWithParam<tso_case> {};

// Each piece as the kernel's GSO builds it: the headers of the super-packet
// with their own length, ID, sequence number, flags and checksums.
TEST_P(SuperPacket, CutsIntoWholePackets) {
    const tso_case& c = GetParam();
    tcp_spec s;
    s.v6 = c.v6;
    s.options = ts_option(0x01020304, 0x0A0B0C0D);
    s.payload = c.payload;
    s.flags = c.flags;
    s.seq = 0xFFFFF000;  // the sequence numbers wrap inside the super-packet
    bytes super = partial_checksum(tcp_packet(s));
    size_t hl = ip_header_len(super);
    // The header length is the IP header plus 32: 20 bytes of TCP and 12 of timestamps. The
    // checksum starts at the TCP header, with its field 16 bytes in.
    bytes f = frame(1, c.v6 ? 4 : 1, static_cast<uint16_t>(hl + 32), c.gso_size, static_cast<uint16_t>(hl), 16, super);
    split_out r = split(f, c.mtu);
    ASSERT_EQ(r.result, tun_split_result::ok);
    // Rounded up: 5000 bytes in pieces of 1348 make 4, the last with 5000 - 4044 = 956. An exact
    // multiple must not yield an empty extra piece.
    size_t pieces = (c.payload + c.piece - 1) / c.piece;
    ASSERT_EQ(r.packets.size(), pieces);
    for (size_t i = 0; i < pieces; ++i) {
        tcp_spec p = s;
        p.seq = s.seq + static_cast<uint32_t>(i * c.piece);
        p.payload = i + 1 == pieces ? c.payload - i * c.piece : c.piece;
        // Each IPv4 piece takes the next ID, starting from the super-packet's own. IPv6 has no
        // such field, and tcp_packet ignores it there.
        p.id = static_cast<uint16_t>(s.id + i);
        p.flags = c.flags;
        // FIN and PSH belong to the end of the data, so only the last piece keeps them. CWR stays
        // on the first alone. A single piece is both first and last and keeps all its flags.
        if (i + 1 != pieces) p.flags &= static_cast<uint8_t>(~(kTcpFin | kTcpPsh));
        if (i != 0) p.flags &= static_cast<uint8_t>(~kTcpCwr);
        // Compares whole packets, so headers, checksums and payload are all covered. The payload
        // matches because tcp_packet derives it from the sequence number.
        EXPECT_EQ(r.packets[i], tcp_packet(p)) << "piece " << i;
        if (c.mtu != 0) {
            EXPECT_LE(r.packets[i].size(), c.mtu);
        }
    }
}

// The largest case fills the 16-bit IPv4 total length exactly: 65483 bytes of payload and 52 of
// headers make 65535, cut into 49 pieces.
INSTANTIATE_TEST_SUITE_P(
    Tso, SuperPacket,
    ::testing::Values(tso_case{"v4_short_last", false, 5000, 1348, 1400, kTcpAck | kTcpPsh, 1348},
                      tso_case{"v4_even", false, 4 * 1348, 1348, 0, kTcpAck | kTcpFin | kTcpPsh, 1348},
                      tso_case{"v4_cwr_first_only", false, 3000, 1000, 1400, kTcpAck | kTcpCwr, 1000},
                      tso_case{"v4_mtu_below_gso_size", false, 6000, 1448, 1400, kTcpAck, 1348},
                      tso_case{"v6_short_last", true, 5000, 1328, 1400, kTcpAck | kTcpPsh, 1328},
                      tso_case{"v6_mtu_below_gso_size", true, 4000, 1500, 1280, kTcpAck, 1208},
                      tso_case{"one_piece", false, 900, 1348, 1400, kTcpAck | kTcpPsh, 1348},
                      tso_case{"largest", false, 65535 - 52, 1348, 1400, kTcpAck, 1348}),
    [](const auto& info) { return std::string(info.param.name); });

// UDP segmentation: each piece a datagram of its own, with its own length.
TEST(UdpSuperPacket, CutsIntoDatagrams) {
    for (bool v6 : {false, true}) {
        // 2500 bytes at a segment size of 1000 give datagrams of 1000, 1000 and 500.
        bytes super = partial_checksum(udp_packet(v6, 2500));
        size_t hl = ip_header_len(super);
        split_out r = split(frame(1, 5, static_cast<uint16_t>(hl + 8), 1000, static_cast<uint16_t>(hl), 6, super), 1400);
        ASSERT_EQ(r.result, tun_split_result::ok);
        ASSERT_EQ(r.packets.size(), 3u);
        bytes whole = udp_packet(v6, 2500);
        for (size_t i = 0; i < 3; ++i) {
            size_t take = i == 2 ? 500 : 1000;
            // The UDP payload pattern does not follow a sequence number, so the expected piece is
            // assembled from the headers and a slice of the whole datagram.
            bytes expect(whole.begin(), whole.begin() + static_cast<long>(hl + 8));
            expect.insert(expect.end(), whole.begin() + static_cast<long>(hl + 8 + i * 1000),
                          whole.begin() + static_cast<long>(hl + 8 + i * 1000 + take));
            if (v6) {
                set16(&expect[4], static_cast<uint16_t>(8 + take));
            } else {
                set16(&expect[2], static_cast<uint16_t>(expect.size()));
                set16(&expect[4], static_cast<uint16_t>(get16(&whole[4]) + i));
            }
            // The UDP length counts its own 8 bytes: 1008, 1008 and 508. It must be set before the
            // checksums are redone.
            set16(&expect[hl + 4], static_cast<uint16_t>(8 + take));
            fix_checksums(expect);
            EXPECT_EQ(r.packets[i], expect) << (v6 ? "v6" : "v4") << " piece " << i;
        }
    }
}

// A plain packet whose checksum the kernel left to us comes out whole.
TEST(PlainPacket, PartialChecksumIsCompleted) {
    tcp_spec s;
    s.payload = 333;  // odd: the last byte is summed alone
    for (const bytes& whole : {tcp_packet(s), udp_packet(false, 61), udp_packet(true, 1000)}) {
        bytes partial = partial_checksum(whole);
        size_t hl = ip_header_len(whole);
        bool tcp = ((whole[0] >> 4) == 6 ? whole[6] : whole[9]) == 6;
        // With no segmentation type, zero hdr_len and gso_size are valid; only the checksum
        // position matters.
        split_out r = split(frame(1, 0, 0, 0, static_cast<uint16_t>(hl), tcp ? 16 : 6, partial), 1400);
        ASSERT_EQ(r.result, tun_split_result::ok);
        ASSERT_EQ(r.packets.size(), 1u);
        EXPECT_EQ(r.packets[0], whole);
    }
}

TEST(PlainPacket, WithoutFlagsIsCopiedAsItCame) {
    bytes pkt = udp_packet(false, 10);
    // Byte 30 is the third payload byte, after 20 bytes of IPv4 and 8 of UDP header.
    pkt[30] ^= 0xFF;  // a wrong checksum stays wrong: the kernel judges it
    split_out r = split(frame(0, 0, 0, 0, 0, 0, pkt), 1400);
    ASSERT_EQ(r.result, tun_split_result::ok);
    ASSERT_EQ(r.packets.size(), 1u);
    EXPECT_EQ(r.packets[0], pkt);
}

struct bad_case {
    const char* name;
    bytes frame;
    tun_split_result result;
};

// Most cases bend one thing in a valid frame: a 3040-byte TCP packet with 40 bytes of headers,
// gso_size 1000 and its checksum at 20 + 16. The last entry leaves the frame valid, as the MTU the
// test passes is what is wrong.
std::vector<bad_case> bad_frames() {
    tcp_spec s;
    s.payload = 3000;
    bytes super = partial_checksum(tcp_packet(s));
    bytes short_ip = super;
    set16(&short_ip[2], 2000);  // the packet is longer than its IPv4 length says
    bytes tiny = bytes(super.begin(), super.begin() + 30);  // no room for the TCP header
    // The IPv4 length is made to agree, so the TCP header cut off after 10 bytes is what remains
    // wrong.
    set16(&tiny[2], 30);
    bytes udp = partial_checksum(udp_packet(false, 100));
    // The checksum cases sit on the boundary: 20 + 3019 is 3039, the last byte, so the second byte
    // of the field would fall outside, and 20 + 3020 is the first position past the packet.
    std::vector<bad_case> v = {
        {"no_header", bytes{1, 1, 0, 0}, tun_split_result::malformed},
        {"gso_size_0", frame(1, 1, 40, 0, 20, 16, super), tun_split_result::malformed},
        {"hdr_len_past_packet", frame(1, 1, 4000, 1000, 20, 16, super), tun_split_result::malformed},
        {"csum_start_past_packet", frame(1, 0, 0, 0, 3100, 16, super), tun_split_result::malformed},
        {"csum_field_on_last_byte", frame(1, 0, 0, 0, 20, 3019, super), tun_split_result::malformed},
        {"csum_field_past_packet", frame(1, 0, 0, 0, 20, 3020, super), tun_split_result::malformed},
        {"csum_start_not_tcp", frame(1, 1, 40, 1000, 24, 16, super), tun_split_result::malformed},
        {"unknown_gso_type", frame(1, 3, 40, 1000, 20, 16, super), tun_split_result::malformed},
        {"tcpv6_kind_on_ipv4", frame(1, 4, 40, 1000, 20, 16, super), tun_split_result::malformed},
        {"udp_kind_on_tcp", frame(1, 5, 28, 1000, 20, 6, super), tun_split_result::malformed},
        {"tcp_kind_on_udp", frame(1, 1, 40, 50, 20, 16, udp), tun_split_result::malformed},
        {"ip_length_disagrees", frame(1, 1, 40, 1000, 20, 16, short_ip), tun_split_result::malformed},
        {"tcp_header_past_packet", frame(1, 1, 20, 5, 20, 16, tiny), tun_split_result::malformed},
        {"mtu_below_headers", frame(1, 1, 40, 1000, 20, 16, super), tun_split_result::malformed},
    };
    return v;
}

TEST(BadFrame, IsRefused) {
    for (const bad_case& c : bad_frames()) {
        // The frame alone in a buffer of its own size: a read past it is a fault ASan sees.
        auto* exact = new uint8_t[c.frame.size()];
        std::memcpy(exact, c.frame.data(), c.frame.size());
        uint8_t out[70000];
        size_t lens[64];
        size_t count = 5;
        // 40 bytes hold just the IPv4 and TCP headers and leave no payload to carry. The case is
        // picked by its name, so renaming it in the table would give it the ordinary MTU.
        size_t mtu = std::string(c.name) == "mtu_below_headers" ? 40 : 1400;
        EXPECT_EQ(tun_split_frame(exact, c.frame.size(), mtu, out, sizeof out, lens, 64, &count), c.result)
            << c.name;
        EXPECT_EQ(count, 0u) << c.name;
        delete[] exact;
    }
}

TEST(BadFrame, TooLittleRoomIsNoRoom) {
    tcp_spec s;
    s.payload = 3000;
    bytes f = frame(1, 1, 40, 1000, 20, 16, partial_checksum(tcp_packet(s)));
    // Three pieces need 3000 bytes of payload and three 40-byte headers, 3120 in all. One byte
    // less, or two length slots, is refused, while the exact fit passes, so the cutter may demand
    // no slack.
    EXPECT_EQ(split(f, 1400, 3000 + 3 * 40 - 1).result, tun_split_result::no_room);
    EXPECT_EQ(split(f, 1400, 1 << 20, 2).result, tun_split_result::no_room);
    EXPECT_EQ(split(f, 1400, 3000 + 3 * 40, 3).result, tun_split_result::ok);
}

TEST(VnetHeader, ReadsAndWritesLittleEndian) {
    vnet_hdr h;
    h.flags = 1;
    // The ECN bit is carried alongside the type: 4 with 0x80 gives the 0x84 expected below.
    h.gso_type = kVnetGsoTcpv6 | kVnetGsoEcn;
    // The bytes of the four 16-bit fields all differ, so a swapped byte or field shows up.
    h.hdr_len = 0x0102;
    h.gso_size = 0x0304;
    h.csum_start = 0x0506;
    h.csum_offset = 0x0708;
    uint8_t b[kVnetHdrLen];
    vnet_hdr_write(h, b);
    EXPECT_EQ(bytes(b, b + sizeof b), (bytes{1, 0x84, 2, 1, 4, 3, 6, 5, 8, 7}));
    vnet_hdr back;
    ASSERT_TRUE(vnet_hdr_read(b, sizeof b, &back));
    EXPECT_EQ(back.hdr_len, 0x0102);
    EXPECT_EQ(back.csum_offset, 0x0708);
    // One byte short of a full header must be refused.
    EXPECT_FALSE(vnet_hdr_read(b, sizeof b - 1, &back));
}

TEST(InetSum, AgreesWithThePlainSum) {
    bytes data(3001);
    // The odd factor makes the bytes run through all 256 values before they repeat.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 151 + 7);
    for (size_t len : {0u, 1u, 2u, 7u, 8u, 9u, 63u, 64u, 1499u, 3001u})
        for (uint32_t initial : {0u, 0xFFFFu, 0x1FFFEu})
            EXPECT_EQ(inet_sum(data.data(), len, initial), fold16(add16(data.data(), len, initial)))
                << len << " " << initial;
    // Fifty words of 0xFFFF sum to 0x31FFCE, which folds to 0xFFCE + 0x31 = 0xFFFF. The result
    // must stay in that form and not turn into 0, its equal in one's complement.
    bytes ones(100, 0xFF);
    EXPECT_EQ(inet_sum(ones.data(), ones.size()), 0xFFFF);
}

}  // namespace
