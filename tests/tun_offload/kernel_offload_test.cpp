// The offloads against the kernel itself. Two network namespaces joined by a
// relay of the test's own, as the tunnel joins them: a TCP stream both ways
// (timestamps, SACK after a loss, a last short segment), IPv4 and IPv6. The
// offload device's super-packets are cut by us and compared, packet for
// packet and byte for byte, with what the kernel's own software GSO makes of
// the same frame on a plain tun; the other way, the plain device's packets
// are joined by us and must reach the socket as the same byte stream, with
// a damaged packet still dropped by the kernel's checksum check.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "packets.h"
#include "platform/tun_device.h"
#include "platform/tun_offload.h"
#include "test_gateway/netdev.h"

namespace {

using namespace tun_offload_test;
using test_gateway::ipv4_net;

constexpr int kMtu = 1400;
constexpr uint16_t kPort = 5001;

bool run(const std::string& cmd) { return system(cmd.c_str()) == 0; }

void disable_ipv6(const std::string& ifname) {
    std::ofstream(("/proc/sys/net/ipv6/conf/" + ifname + "/disable_ipv6").c_str()) << "1\n";
}

// A device with its addresses, up, in the calling thread's namespace.
bool configure(const std::string& ifname, const char* v4, const char* v6) {
    return test_gateway::netdev_set_ipv4(ifname, ipv4_net(v4), ipv4_net("255.255.255.0")) &&
           test_gateway::netdev_set_mtu(ifname, kMtu) && test_gateway::netdev_set_up(ifname) &&
           run("ip -6 addr add " + std::string(v6) + "/64 dev " + ifname + " nodad");
}

// The TCP counter `name` of the calling thread's namespace.
long tcp_counter(const std::string& name) {
    std::ifstream in("/proc/thread-self/net/snmp");
    std::string names, values;
    while (std::getline(in, names)) {
        if (names.rfind("Tcp:", 0) != 0) continue;
        std::getline(in, values);
        std::istringstream n(names), v(values);
        std::string key, value;
        while (n >> key && v >> value)
            if (key == name) return std::stol(value);
    }
    return -1;
}

bool wait_readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

bool carries_payload(const bytes& p) {
    if (p.size() < 40) return false;
    bool v6 = (p[0] >> 4) == 6;
    if ((v6 ? p[6] : p[9]) != 6) return false;
    size_t hl = ip_header_len(p);
    return p.size() > hl + (p[hl + 12] >> 4) * 4u;
}

bool has_sack_block(const bytes& f) {
    bytes p(f.begin() + kVnetHdrLen, f.end());
    size_t hl = ip_header_len(p);
    size_t end = hl + (p[hl + 12] >> 4) * 4u;
    for (size_t at = hl + 20; at < end;) {
        uint8_t kind = p[at];
        if (kind == 0) break;
        if (kind == 1) {
            ++at;
            continue;
        }
        if (kind == 5) return true;
        if (at + 1 >= end || p[at + 1] < 2) break;
        at += p[at + 1];
    }
    return false;
}

// The relay between the offload device (ours, namespace one) and the plain
// device (namespace two): super-packets cut on the way in, the plain side's
// packets joined on the way back.
class relay {
public:
    relay(int offload_fd, int plain_fd) : a_(offload_fd), b_(plain_fd), thread_([this] { loop(); }) {}
    ~relay() { stop(); }
    // Read only once the relay has stopped.
    std::vector<bytes> super_frames;
    size_t cut_failures = 0;
    size_t joined_frames = 0;
    int data_packets = 0;  // of the plain side
    std::atomic<int> drop_at{-1};     // the plain side's n-th data packet is lost ...
    std::atomic<int> damage_at{-1};   // ... and another one arrives damaged
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    void loop() {
        auto frame = std::make_unique<uint8_t[]>(kMaxTunFrame);
        auto pieces = std::make_unique<uint8_t[]>(kTunSplitRoom);
        auto coalescer = std::make_unique<tun_coalescer>();
        size_t lens[kTunSplitPackets];
        uint32_t lost_seq = 0;
        int lost_left = 0;
        while (!stop_) {
            pollfd fds[2] = {{a_, POLLIN, 0}, {b_, POLLIN, 0}};
            if (poll(fds, 2, 50) <= 0) continue;
            for (int i = 0; i < 64; ++i) {
                ssize_t n = tun_device_read(a_, frame.get(), kMaxTunFrame);
                if (n <= 0) break;
                if (frame[1] != kVnetGsoNone) super_frames.emplace_back(frame.get(), frame.get() + n);
                size_t count = 0;
                if (tun_split_frame(frame.get(), static_cast<size_t>(n), kMtu, pieces.get(), kTunSplitRoom, lens,
                                    kTunSplitPackets, &count) != tun_split_result::ok) {
                    ++cut_failures;
                    continue;
                }
                size_t at = 0;
                for (size_t k = 0; k < count; ++k) {
                    tun_device_write(b_, pieces.get() + at, lens[k]);
                    at += lens[k];
                }
            }
            uint8_t pkt[kMaxTunPacket];
            for (int i = 0; i < 64; ++i) {
                ssize_t n = tun_device_read(b_, pkt, sizeof pkt);
                if (n <= 0) break;
                bytes p(pkt, pkt + n);
                if (carries_payload(p)) {
                    ++data_packets;
                    // The lost packet's first two retransmissions are lost too, so the
                    // client's SACK blocks last while it sends.
                    uint32_t seq = get32(&p[ip_header_len(p) + 4]);
                    if (data_packets == drop_at) {
                        lost_seq = seq;
                        lost_left = 2;
                        continue;
                    }
                    if (lost_left > 0 && seq == lost_seq) {
                        --lost_left;
                        continue;
                    }
                    if (data_packets == damage_at) pkt[n - 1] ^= 0x55;
                }
                if (coalescer->add(pkt, static_cast<size_t>(n))) continue;
                write_frame(*coalescer);
                coalescer->add(pkt, static_cast<size_t>(n));
            }
            if (!coalescer->empty()) write_frame(*coalescer);
        }
    }
    void write_frame(tun_coalescer& c) {
        if (c.segments() > 1) ++joined_frames;
        size_t len = 0;
        const uint8_t* f = c.finish(&len);
        tun_device_write(a_, f, len);
        c.clear();
    }

    int a_, b_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

bytes pattern(size_t n, uint8_t seed) {
    bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<uint8_t>(x >> 16);
    }
    return b;
}

// Both sockets send their bytes and read the other's to the end.
bool exchange(int c, int s, const bytes& up, const bytes& down, bytes* got_up, bytes* got_down) {
    size_t up_at = 0, down_at = 0;
    bool c_eof = false, s_eof = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    uint8_t buf[65536];
    while (!(c_eof && s_eof)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        pollfd fds[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
        if (up_at < up.size()) fds[0].events |= POLLOUT;
        if (down_at < down.size()) fds[1].events |= POLLOUT;
        poll(fds, 2, 100);
        if (fds[0].revents & POLLOUT) {
            ssize_t n = send(c, up.data() + up_at, up.size() - up_at, MSG_NOSIGNAL);
            if (n > 0 && (up_at += static_cast<size_t>(n)) == up.size()) shutdown(c, SHUT_WR);
        }
        if (fds[1].revents & POLLOUT) {
            ssize_t n = send(s, down.data() + down_at, down.size() - down_at, MSG_NOSIGNAL);
            if (n > 0 && (down_at += static_cast<size_t>(n)) == down.size()) shutdown(s, SHUT_WR);
        }
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n == 0) c_eof = true;
            if (n > 0) got_down->insert(got_down->end(), buf, buf + n);
        }
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            ssize_t n = recv(s, buf, sizeof buf, 0);
            if (n == 0) s_eof = true;
            if (n > 0) got_up->insert(got_up->end(), buf, buf + n);
        }
    }
    return true;
}

class KernelOffload : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for tun devices";
        if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is missing";
        if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "network namespaces are not available here";
        if (system("ip -V > /dev/null 2>&1") != 0) GTEST_SKIP() << "the ip command is missing";
        ASSERT_TRUE(test_gateway::netdev_set_up("lo"));
        char name[16] = "";
        unsigned offloads = 0;
        offload_fd_ = tun_device_open_offload(name, sizeof name, &offloads);
        ASSERT_GE(offload_fd_, 0) << strerror(errno);
        if ((offloads & (kTunOffloadTso4 | kTunOffloadTso6)) != (kTunOffloadTso4 | kTunOffloadTso6))
            GTEST_SKIP() << "the kernel takes no TSO on a tun device";
        ASSERT_EQ(tun_device_vnet(offload_fd_), 1);
        ASSERT_TRUE(configure(name, "10.9.1.1", "fd00:91::1"));
        // The oracle: a plain device of this namespace, no address, fed by a packet socket.
        char oracle[16] = "";
        oracle_fd_ = tun_device_open(oracle, sizeof oracle);
        ASSERT_GE(oracle_fd_, 0);
        ASSERT_EQ(tun_device_vnet(oracle_fd_), 0);
        disable_ipv6(oracle);
        ASSERT_TRUE(test_gateway::netdev_set_mtu(oracle, kMtu) && test_gateway::netdev_set_up(oracle));
        oracle_index_ = static_cast<int>(if_nametoindex(oracle));
        // The far namespace, made by a thread of its own: what it opens stays there.
        bool far_ok = false;
        std::thread([&] {
            if (unshare(CLONE_NEWNET) != 0 || !test_gateway::netdev_set_up("lo")) return;
            char plain[16] = "";
            plain_fd_ = tun_device_open(plain, sizeof plain);
            if (plain_fd_ < 0 || !configure(plain, "10.9.1.2", "fd00:91::2")) return;
            for (int family : {AF_INET, AF_INET6}) {
                int l = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
                int on = 1;
                setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
                sockaddr_storage a{};
                socklen_t alen = far_address(family, &a);
                if (bind(l, reinterpret_cast<sockaddr*>(&a), alen) != 0 || listen(l, 4) != 0) return;
                (family == AF_INET ? listen4_ : listen6_) = l;
            }
            far_ok = true;
        }).join();
        ASSERT_TRUE(far_ok) << "the far namespace could not be set up: " << strerror(errno);
    }
    void TearDown() override {
        for (int fd : {listen4_, listen6_, plain_fd_, oracle_fd_, offload_fd_})
            if (fd >= 0) close(fd);
    }

    static socklen_t far_address(int family, sockaddr_storage* out) {
        if (family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(out);
            a->sin_family = AF_INET;
            a->sin_port = htons(kPort);
            a->sin_addr.s_addr = ipv4_net("10.9.1.2");
            return sizeof *a;
        }
        auto* a = reinterpret_cast<sockaddr_in6*>(out);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(kPort);
        inet_pton(AF_INET6, "fd00:91::2", &a->sin6_addr);
        return sizeof *a;
    }

    // What the kernel's software GSO makes of `f` on the plain oracle device:
    // `expected` packets are waited for, then a moment for any more.
    std::vector<bytes> kernel_cut(const bytes& f, size_t expected) {
        // Raw: the vnet header is taken on raw packet sockets only; the tun device has no link header.
        int s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
        int on = 1;
        EXPECT_EQ(setsockopt(s, SOL_PACKET, PACKET_VNET_HDR, &on, sizeof on), 0);
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        to.sll_ifindex = oracle_index_;
        to.sll_protocol = htons((f[kVnetHdrLen] >> 4) == 6 ? ETH_P_IPV6 : ETH_P_IP);
        EXPECT_EQ(sendto(s, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(f.size()))
            << strerror(errno);
        close(s);
        std::vector<bytes> out;
        uint8_t pkt[kMaxTunPacket];
        while (wait_readable(oracle_fd_, out.size() < expected ? 2000 : 20)) {
            ssize_t n = tun_device_read(oracle_fd_, pkt, sizeof pkt);
            if (n <= 0) break;
            out.emplace_back(pkt, pkt + n);
        }
        return out;
    }

    // Our cut of `f` (each piece within the MTU, its checksums right) against
    // the kernel's, piece for piece; ours.
    std::vector<bytes> compare_with_kernel(const bytes& f, const std::string& what) {
        std::vector<uint8_t> out(kTunSplitRoom);
        size_t lens[kTunSplitPackets];
        size_t count = 0;
        EXPECT_EQ(tun_split_frame(f.data(), f.size(), kMtu, out.data(), out.size(), lens, kTunSplitPackets, &count),
                  tun_split_result::ok)
            << what;
        std::vector<bytes> ours;
        size_t at = 0;
        for (size_t k = 0; k < count; ++k) {
            ours.emplace_back(out.begin() + static_cast<long>(at), out.begin() + static_cast<long>(at + lens[k]));
            EXPECT_LE(lens[k], static_cast<size_t>(kMtu)) << what;
            EXPECT_TRUE(checksums_hold(ours.back())) << what << " piece " << k;
            at += lens[k];
        }
        std::vector<bytes> kernel = kernel_cut(f, ours.size());
        EXPECT_EQ(ours.size(), kernel.size()) << what;
        for (size_t k = 0; k < ours.size() && k < kernel.size(); ++k)
            EXPECT_TRUE(ours[k] == kernel[k]) << what << " piece " << k;
        return ours;
    }

    int offload_fd_ = -1, oracle_fd_ = -1, plain_fd_ = -1, listen4_ = -1, listen6_ = -1;
    int oracle_index_ = 0;
};

TEST_P(KernelOffload, StreamThroughCutAndJoinedPacketsIsWholeAndCutsMatchTheKernel) {
    bool v6 = GetParam();
    int family = v6 ? AF_INET6 : AF_INET;
    long csum_errors_before = tcp_counter("InCsumErrors");
    relay r(offload_fd_, plain_fd_);
    r.drop_at = 200;
    r.damage_at = 400;
    int c = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(c, 0);
    sockaddr_storage to{};
    socklen_t tolen = far_address(family, &to);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&to), tolen), 0) << strerror(errno);
    int s = accept(v6 ? listen6_ : listen4_, nullptr, nullptr);
    ASSERT_GE(s, 0);
    for (int fd : {c, s}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Odd sizes: the last segment of each way is short.
    bytes up = pattern(3'000'001, 1), down = pattern(2'000'003, 2);
    bytes got_up, got_down;
    bool done = exchange(c, s, up, down, &got_up, &got_down);
    close(c);
    close(s);
    r.stop();
    ASSERT_TRUE(done) << "the exchange did not finish";
    EXPECT_TRUE(got_up == up) << "client to server: " << got_up.size() << " of " << up.size() << " bytes";
    EXPECT_TRUE(got_down == down) << "server to client: " << got_down.size() << " of " << down.size() << " bytes";
    EXPECT_EQ(r.cut_failures, 0u);
    EXPECT_GT(r.joined_frames, 0u) << "no packets were joined";
    EXPECT_GT(tcp_counter("InCsumErrors"), csum_errors_before)
        << "the damaged packet was not refused; " << r.data_packets << " data packets came back";

    ASSERT_FALSE(r.super_frames.empty()) << "the kernel handed over no super-packet";
    bool sack_seen = false;
    size_t compared = 0;
    for (const bytes& f : r.super_frames) {
        bool sack = has_sack_block(f);
        sack_seen = sack_seen || sack;
        // The kernel's cut of every frame would take long under the sanitizers:
        // the first ones and those with SACK blocks.
        if (compared < 40 || sack) {
            compare_with_kernel(f, "frame " + std::to_string(compared));
            ++compared;
        }
    }
    EXPECT_TRUE(sack_seen) << "no super-packet carried SACK blocks of " << r.super_frames.size() << "; "
                           << r.data_packets << " data packets came back";
    // Whether the stream's own last frame ends short is the kernel's choice:
    // a real frame cut back to two segments and a short one ends so surely.
    for (const bytes& f : r.super_frames) {
        vnet_hdr h;
        ASSERT_TRUE(vnet_hdr_read(f.data(), f.size(), &h));
        bytes pkt(f.begin() + kVnetHdrLen, f.end());
        size_t hl = ip_header_len(pkt);
        size_t hdrs = hl + (pkt[hl + 12] >> 4) * 4u;
        if (pkt.size() < hdrs + 3u * h.gso_size) continue;
        pkt.resize(hdrs + 2u * h.gso_size + 101);
        if (v6) {
            set16(&pkt[4], static_cast<uint16_t>(pkt.size() - 40));
        } else {
            set16(&pkt[2], static_cast<uint16_t>(pkt.size()));
            set16(&pkt[10], 0);
            set16(&pkt[10], static_cast<uint16_t>(~fold16(add16(pkt.data(), hl))));
        }
        set16(&pkt[hl + 16], fold16(pseudo(pkt, 6, pkt.size() - hl)));
        bytes shorter(f.begin(), f.begin() + kVnetHdrLen);
        shorter.insert(shorter.end(), pkt.begin(), pkt.end());
        std::vector<bytes> ours = compare_with_kernel(shorter, "the frame cut back");
        ASSERT_EQ(ours.size(), 3u);
        EXPECT_EQ(ours[2].size(), hdrs + 101);
        return;
    }
    ADD_FAILURE() << "no super-packet of three segments or more";
}

INSTANTIATE_TEST_SUITE_P(Families, KernelOffload, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "IPv6" : "IPv4"); });

}  // namespace
