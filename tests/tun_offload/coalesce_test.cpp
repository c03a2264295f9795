// Joining the packets of one batch into frames for a tun device with
// offloads: consecutive segments of one flow into one super-packet with its
// GSO header, everything Linux's GRO would keep apart in frames of its own.
#include <gtest/gtest.h>

#include <functional>

#include "packets.h"
#include "platform/tun_offload.h"

namespace {

using namespace tun_offload_test;

constexpr uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpPsh = 0x08, kTcpAck = 0x10,
                  kTcpUrg = 0x20, kTcpCwr = 0x80;

// The frames a batch turns into, as a device write would see them.
std::vector<bytes> coalesce(const std::vector<bytes>& packets) {
    auto c = std::make_unique<tun_coalescer>();
    std::vector<bytes> frames;
    auto take = [&] {
        size_t len = 0;
        const uint8_t* f = c->finish(&len);
        frames.emplace_back(f, f + len);
        c->clear();
    };
    for (const bytes& p : packets) {
        if (c->add(p.data(), p.size())) continue;
        take();
        EXPECT_TRUE(c->add(p.data(), p.size())) << "an empty coalescer takes any packet";
    }
    if (!c->empty()) take();
    return frames;
}

// Segments of one flow, `n` of `payload` bytes each, from `seq` on.
std::vector<bytes> run_of(tcp_spec s, size_t n) {
    std::vector<bytes> v;
    for (size_t i = 0; i < n; ++i) {
        v.push_back(tcp_packet(s));
        s.seq += static_cast<uint32_t>(s.payload);
        s.id = static_cast<uint16_t>(s.id + 1);
    }
    return v;
}

tcp_spec flow(bool v6) {
    tcp_spec s;
    s.v6 = v6;
    s.options = ts_option(500, 400);
    s.payload = 1348;
    return s;
}

// The super-packet the kernel's tun expects for `segments` of one flow:
// GSO header, headers of the first with the whole length, the pseudo-header
// sum in the TCP checksum, PSH when the last had it, payloads in order.
bytes expected_frame(const std::vector<bytes>& segments) {
    const bytes& first = segments[0];
    size_t hl = ip_header_len(first);
    size_t hdrs = hl + (first[hl + 12] >> 4) * 4u;
    bytes pkt(first.begin(), first.begin() + static_cast<long>(hdrs));
    for (const bytes& s : segments) pkt.insert(pkt.end(), s.begin() + static_cast<long>(hdrs), s.end());
    bool v6 = (first[0] >> 4) == 6;
    pkt[hl + 13] |= segments.back()[hl + 13] & kTcpPsh;
    if (v6) {
        set16(&pkt[4], static_cast<uint16_t>(pkt.size() - 40));
    } else {
        set16(&pkt[2], static_cast<uint16_t>(pkt.size()));
        fix_checksums(pkt);
    }
    set16(&pkt[hl + 16], fold16(pseudo(pkt, 6, pkt.size() - hl)));
    uint8_t gso = v6 ? 4 : 1;
    if (first[hl + 13] & kTcpCwr) gso |= 0x80;
    return frame(1, gso, static_cast<uint16_t>(hdrs), static_cast<uint16_t>(first.size() - hdrs),
                 static_cast<uint16_t>(hl), 16, pkt);
}

bytes plain_frame(const bytes& pkt) { return frame(0, 0, 0, 0, 0, 0, pkt); }

TEST(Coalesce, OneFlowBecomesOneSuperPacket) {
    for (bool v6 : {false, true}) {
        tcp_spec s = flow(v6);
        std::vector<bytes> run = run_of(s, 5);
        // The last one short and with PSH: it joins and ends the frame.
        tcp_spec last = s;
        last.seq = s.seq + static_cast<uint32_t>(5 * s.payload);
        last.id = static_cast<uint16_t>(s.id + 5);
        last.payload = 77;
        last.flags = kTcpAck | kTcpPsh;
        run.push_back(tcp_packet(last));
        std::vector<bytes> frames = coalesce(run);
        ASSERT_EQ(frames.size(), 1u) << (v6 ? "v6" : "v4");
        EXPECT_EQ(frames[0], expected_frame(run)) << (v6 ? "v6" : "v4");
    }
}

TEST(Coalesce, CwrOnlyOnTheFirstSetsTheEcnKind) {
    tcp_spec s = flow(false);
    s.flags = kTcpAck | kTcpCwr;
    std::vector<bytes> run = {tcp_packet(s)};
    s.flags = kTcpAck;
    s.seq += static_cast<uint32_t>(s.payload);
    s.id++;
    run.push_back(tcp_packet(s));
    std::vector<bytes> frames = coalesce(run);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], expected_frame(run));
    EXPECT_EQ(frames[0][1], 0x81);
}

TEST(Coalesce, SizeLimitStartsAnotherFrame) {
    tcp_spec s = flow(false);
    std::vector<bytes> run = run_of(s, 60);  // 80,880 payload bytes: more than one frame holds
    std::vector<bytes> frames = coalesce(run);
    ASSERT_EQ(frames.size(), 2u);
    size_t first_count = (65535 - 52) / 1348;
    EXPECT_EQ(frames[0], expected_frame(std::vector<bytes>(run.begin(), run.begin() + static_cast<long>(first_count))));
    EXPECT_EQ(frames[1], expected_frame(std::vector<bytes>(run.begin() + static_cast<long>(first_count), run.end())));
}

struct apart_case {
    const char* name;
    std::function<void(tcp_spec&)> first;   // applied to the first segment
    std::function<void(tcp_spec&)> second;  // applied to the one after it
    std::function<void(bytes&)> damage;     // applied to the second's bytes
};

// Each pair stays two frames, each with a zeroed header and the packet as it came.
TEST(Coalesce, WhatMustNotJoinStaysApart) {
    auto none = [](tcp_spec&) {};
    auto keep = [](bytes&) {};
    std::vector<apart_case> cases = {
        {"other_port", none, [](tcp_spec& s) { s.sport++; }, keep},
        {"gap_in_sequence", none, [](tcp_spec& s) { s.seq += 1; }, keep},
        {"sequence_repeated", none, [](tcp_spec& s) { s.seq -= static_cast<uint32_t>(s.payload); }, keep},
        {"psh_on_the_first", [](tcp_spec& s) { s.flags |= kTcpPsh; }, none, keep},
        {"short_first", [](tcp_spec& s) { s.payload = 1000; }, none, keep},
        {"longer_second", none, [](tcp_spec& s) { s.payload = 1349; }, keep},
        {"other_ttl", none, [](tcp_spec& s) { s.ttl = 63; }, keep},
        {"other_tos", none, [](tcp_spec& s) { s.tos = 0x10; }, keep},
        {"ce_mark", none, [](tcp_spec& s) { s.tos = 0x03; }, keep},
        {"other_ack", none, [](tcp_spec& s) { s.ack += 1448; }, keep},
        {"other_window", none, [](tcp_spec& s) { s.window = 503; }, keep},
        {"other_timestamp", none, [](tcp_spec& s) { s.options = ts_option(501, 400); }, keep},
        {"other_options_layout", none, [](tcp_spec& s) { s.options = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}; }, keep},
        {"ip_options", [](tcp_spec& s) { s.ip_options = {1, 1, 1, 0}; },
         [](tcp_spec& s) { s.ip_options = {1, 1, 1, 0}; }, keep},
        {"more_fragments", [](tcp_spec& s) { s.frag = 0x2000; }, [](tcp_spec& s) { s.frag = 0x2000; }, keep},
        {"df_differs", none, [](tcp_spec& s) { s.frag = 0; }, keep},
        {"id_not_next_without_df", [](tcp_spec& s) { s.frag = 0; },
         [](tcp_spec& s) { s.frag = 0; s.id += 2; }, keep},
        {"syn", none, [](tcp_spec& s) { s.flags |= kTcpSyn; }, keep},
        {"fin", none, [](tcp_spec& s) { s.flags |= kTcpFin; }, keep},
        {"rst", none, [](tcp_spec& s) { s.flags |= kTcpRst; }, keep},
        {"urg", none, [](tcp_spec& s) { s.flags |= kTcpUrg; }, keep},
        {"cwr_later", none, [](tcp_spec& s) { s.flags |= kTcpCwr; }, keep},
        {"pure_ack", none, [](tcp_spec& s) { s.payload = 0; }, keep},
        {"bad_tcp_checksum", none, none, [](bytes& p) { p[p.size() - 1] ^= 1; }},
        {"bad_ip_checksum", none, none, [](bytes& p) { p[10] ^= 1; }},
        {"ip_length_disagrees", none, none, [](bytes& p) { p.push_back(0); }},
    };
    for (const apart_case& c : cases) {
        tcp_spec s = flow(false);
        c.first(s);
        bytes a = tcp_packet(s);
        tcp_spec t = s;
        t.seq += static_cast<uint32_t>(s.payload);
        t.id = static_cast<uint16_t>(s.id + 1);
        t.ip_options.clear();
        t.frag = 0x4000;
        t.payload = 1348;
        t.flags = kTcpAck;
        if (!s.ip_options.empty()) t.ip_options = s.ip_options;
        t.frag = s.frag;
        c.second(t);
        bytes b = tcp_packet(t);
        c.damage(b);
        std::vector<bytes> frames = coalesce({a, b});
        ASSERT_EQ(frames.size(), 2u) << c.name;
        EXPECT_EQ(frames[0], plain_frame(a)) << c.name;
        EXPECT_EQ(frames[1], plain_frame(b)) << c.name;
    }
}

TEST(Coalesce, NothingFollowsAShortSegment) {
    tcp_spec s = flow(true);
    std::vector<bytes> run = run_of(s, 2);
    tcp_spec t = s;
    t.seq += static_cast<uint32_t>(2 * s.payload);
    t.payload = 100;
    run.push_back(tcp_packet(t));
    t.seq += 100;
    t.payload = 1348;
    run.push_back(tcp_packet(t));
    std::vector<bytes> frames = coalesce(run);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], expected_frame({run[0], run[1], run[2]}));
    EXPECT_EQ(frames[1], plain_frame(run[3]));
}

TEST(Coalesce, OtherPacketsGoAsTheyCame) {
    tcp_spec s = flow(false);
    std::vector<bytes> run = run_of(s, 2);
    bytes udp = udp_packet(false, 300);
    bytes v6udp = udp_packet(true, 20);
    bytes control = udp;  // the tunnel's control protocol, and anything else not TCP
    control[9] = 255;
    bytes tiny = {0x45, 0, 0, 5, 1};
    std::vector<bytes> frames = coalesce({run[0], udp, v6udp, control, tiny, run[1]});
    ASSERT_EQ(frames.size(), 6u);
    EXPECT_EQ(frames[0], plain_frame(run[0]));
    EXPECT_EQ(frames[1], plain_frame(udp));
    EXPECT_EQ(frames[2], plain_frame(v6udp));
    EXPECT_EQ(frames[3], plain_frame(control));
    EXPECT_EQ(frames[4], plain_frame(tiny));
    EXPECT_EQ(frames[5], plain_frame(run[1]));
}

}  // namespace
