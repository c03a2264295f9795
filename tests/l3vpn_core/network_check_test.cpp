// The network round-trip check: the echo packet and its reader, TCP and
// handshake probes against loopback listeners and the test gateway, the
// codes of its failures, a host of two addresses, and a real echo.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "dovev_vpn.h"
#include "test_gateway/client_helpers.h"
#include "test_gateway/gateway.h"
#include "test_gateway/pki.h"
#include "test_util.h"
#include "vpn_conn.h"
#include "vpn_network_check.h"

namespace {

// Builds the request the tests start from. Zeroing the whole struct first leaves the proxy fields
// at 0 or empty, and setting flag_GetRTT makes the check send probes; RequestIsNormalised clears
// it again to get resolution alone. A host longer than p.Host is cut by snprintf, still
// terminated.
NetworkCheckPara request(const char* host, int port, int protocol, int probes = 1,
                         int timeout_s = 2) {
    NetworkCheckPara p;
    memset(&p, 0, sizeof p);
    snprintf(p.Host, sizeof p.Host, "%s", host);
    p.Port = port;
    p.Protocol = protocol;
    p.PackageNum = probes;
    p.Timeout = timeout_s;
    p.flag_GetRTT = 1;
    return p;
}

// Runs one check and ties its two ways of reporting together: the returned code must equal
// r.ErrorCode. The result is filled with 0xee first, so a field the call leaves unwritten cannot
// pass for a zero. EXPECT_EQ takes its operands by reference, so r.ErrorCode is read after the
// call has filled it.
NetworkCheckResult check(NetworkCheckPara p) {
    NetworkCheckResult r;
    memset(&r, 0xee, sizeof r);
    EXPECT_EQ(DovevGetNetworkInfo(&p, &r, nullptr), r.ErrorCode);
    return r;
}

// A loopback TCP listener (on `address`) that never accepts; the kernel
// completes connects on its own.
class listener {
public:
    // With port 0 the kernel picks a free port, which getsockname reads back below for port().
    // SOCK_NONBLOCK matters to was_connected: its accept returns at once when no connection is
    // waiting instead of hanging the test.
    explicit listener(const char* address = "127.0.0.1", uint16_t port = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        inet_pton(AF_INET, address, &sa.sin_addr);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        // Probes stay in this queue, as only was_connected takes any out. The backlog therefore
        // has to hold every connect a test makes; the largest use is ten, in
        // ChecksOfTwoThreadsTakeTurns.
        listen(fd_, 16);
        socklen_t len = sizeof sa;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
    }
    ~listener() { close(fd_); }
    uint16_t port() const { return port_; }
    // Takes one finished connection off the queue and closes it, so a second call answers for the
    // next connection, not the same one.
    bool was_connected() const {
        int fd = accept(fd_, nullptr, nullptr);
        if (fd < 0) return false;
        close(fd);
        return true;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

TEST(EchoPacket, BytesAndChecksumForAFixedTime) {
    uint8_t packet[kEchoRequestLen];
    build_echo_request(packet, 0x1234, 1, 1700000000.5);
    // All header fields are big-endian, so identifier 0x1234 is sent as 12 34. The time is the raw
    // little-endian double 0x41d954fc40200000. The checksum 0x794c comes from the 16-bit words
    // adding up to 0x586ae, folded to 0x86b3 and inverted.
    const uint8_t expected[kEchoRequestLen] = {
        0x08, 0x00, 0x79, 0x4c, 0x12, 0x34, 0x00, 0x01,                   // header
        0x00, 0x00, 0x20, 0x40, 0xfc, 0x54, 0xd9, 0x41,                   // the time
        'r', 't', 't', 'p', 'r', 'o', 'b', 'e', '-', 'p', 'a', 'y', 'l', 'o',
        'a', 'd', '-', '0', '1', 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(packet, expected, sizeof expected), 0);
    // Summing a packet that already holds its checksum gives 0xffff, which inverts to 0; a
    // receiver can verify a message this way.
    EXPECT_EQ(calculate_checksum(packet, sizeof packet), 0);
    const uint8_t rfc1071[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    // The words 0001, f203, f4f5 and f6f7 add up to 0x2ddf0; folding the carry gives 0xddf2, and
    // inverting that gives 0x220d.
    EXPECT_EQ(calculate_checksum(rfc1071, sizeof rfc1071), 0x220d);
    const uint8_t odd[] = {0x01};
    // A last odd byte is the high half of a word padded with zero: 0x0100 inverts to 0xfeff.
    EXPECT_EQ(calculate_checksum(odd, 1), 0xfeff);
}

// An IPv4 datagram of `header_len` bytes of header around an echo message.
std::string datagram(size_t header_len, uint8_t type, uint16_t id, uint16_t seq, double sent) {
    std::string d(header_len, '\0');
    // The low four bits count the header in 4-byte words: 20 bytes give 0x45, 24 give 0x46, and
    // the too short 16 give 0x44.
    d[0] = static_cast<char>(0x40 | (header_len / 4));
    uint8_t icmp[kEchoRequestLen];
    build_echo_request(icmp, id, seq, sent);
    // The type is changed after the checksum was computed, so a reply made here still carries the
    // sum for type 8. The reader has to accept it all the same for the first two cases to pass.
    icmp[0] = type;
    d.append(reinterpret_cast<char*>(icmp), sizeof icmp);
    return d;
}

TEST(EchoPacket, OnlyOurReplyCounts) {
    // The rejected rows depart from the first one in the type, identifier, sequence, length or
    // first byte. The cut one keeps 35 bytes: 20 of header and 15 of message, one less than the 8
    // header bytes and 8 time bytes need.
    const struct {
        const char* name;
        std::string bytes;
        bool ours;
    } cases[] = {
        {"our reply", datagram(20, 0, 77, 1, 12.25), true},
        {"our reply after header options", datagram(24, 0, 77, 1, 12.25), true},
        {"our own request", datagram(20, 8, 77, 1, 12.25), false},
        {"another identifier", datagram(20, 0, 78, 1, 12.25), false},
        {"another sequence", datagram(20, 0, 77, 2, 12.25), false},
        {"cut short", datagram(20, 0, 77, 1, 12.25).substr(0, 35), false},
        {"a header length below 20", datagram(16, 0, 77, 1, 12.25), false},
        {"not IPv4", "\x60" + datagram(20, 0, 77, 1, 12.25).substr(1), false},
    };
    for (const auto& c : cases) {
        double sent = 0;
        EXPECT_EQ(read_echo_reply(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(),
                                  77, 1, &sent),
                  c.ours)
            << c.name;
        // The send time is checked only for accepted replies. 12.25 is exact in binary, so plain
        // equality holds after the trip through the packet.
        if (c.ours) {
            EXPECT_EQ(sent, 12.25) << c.name;
        }
    }
}

TEST(NetworkCheck, OneTcpProbe) {
    listener l;
    NetworkCheckResult r = check(request("127.0.0.1", l.port(), NETWORK_CHECK_TCP));
    EXPECT_EQ(r.ErrorCode, 0);
    EXPECT_EQ(r.IPNumber, 1);
    const NetworkCheckAddress& a = r.Address[0];
    EXPECT_STREQ(a.IP, "127.0.0.1");
    EXPECT_EQ(a.detail.Sent, 1);
    EXPECT_EQ(a.detail.Recv, 1);
    EXPECT_EQ(a.detail.Lost, 0);
    EXPECT_EQ(a.summary.Lost, 0);
    // A received probe reports at least 1 however quick the loopback is, which keeps it apart from
    // the 0 that stands in RTTMin when nothing came back.
    EXPECT_GE(a.summary.RTT, 1);
    // With a single sample the minimum, maximum and average are all that sample, and there is no
    // second one to give a jitter.
    EXPECT_EQ(a.detail.RTTMin, a.summary.RTT);
    EXPECT_EQ(a.detail.RTTMax, a.summary.RTT);
    EXPECT_EQ(a.detail.RTTAverage, a.summary.RTT);
    EXPECT_EQ(a.summary.Jitter, 0);
    EXPECT_EQ(a.detail.JitterMax, 0);
    EXPECT_EQ(a.summary.TTL, 1);
    // The unused slots must be zero although check() filled them with 0xee, so the call has to
    // clear the entire address array and not just the entries it uses.
    for (int i = 1; i < NETWORK_CHECK_MAX_ADDRESSES; ++i) {
        static const NetworkCheckAddress kEmpty{};
        EXPECT_EQ(memcmp(&r.Address[i], &kEmpty, sizeof kEmpty), 0);
    }
    // A series of three.
    r = check(request("127.0.0.1", l.port(), NETWORK_CHECK_TCP, 3));
    EXPECT_EQ(r.Address[0].detail.Sent, 3);
    EXPECT_EQ(r.Address[0].detail.Recv, 3);
    EXPECT_EQ(r.Address[0].summary.TTL, 1);
}

TEST(NetworkCheck, FailureCodes) {
    // Refused, and never answered: both are "not done in time or with an error".
    uint16_t closed = tervox_test::free_port(false);
    NetworkCheckResult r = check(request("127.0.0.1", closed, NETWORK_CHECK_TCP, 2));
    EXPECT_EQ(r.ErrorCode, NETWORK_CHECK_TIMEOUT);
    // A refused connect does not end a TCP series: both probes are sent and both count as lost.
    // Handshake probes differ, see HandshakeProbes.
    EXPECT_EQ(r.Address[0].detail.Sent, 2);
    EXPECT_EQ(r.Address[0].detail.Recv, 0);
    EXPECT_EQ(r.Address[0].summary.Lost, 2);
    EXPECT_EQ(r.Address[0].detail.RTTMin, 0);
    test_gateway::silent_listener silent("127.0.0.1");
    ASSERT_TRUE(silent.ok());
    EXPECT_EQ(check(request("127.0.0.1", silent.port(), NETWORK_CHECK_TCP, 1, 1)).ErrorCode,
              NETWORK_CHECK_TIMEOUT);

    NetworkCheckPara p = request("127.0.0.1", 1, NETWORK_CHECK_TCP);
    NetworkCheckResult untouched;
    // The pattern shows whether the result is touched: with a null request the call must return
    // its code without writing ErrorCode.
    memset(&untouched, 0x5a, sizeof untouched);
    EXPECT_EQ(DovevGetNetworkInfo(nullptr, &untouched, nullptr), NETWORK_CHECK_NULL_ARGUMENT);
    EXPECT_EQ(DovevGetNetworkInfo(&p, nullptr, nullptr), NETWORK_CHECK_NULL_ARGUMENT);
    EXPECT_EQ(untouched.ErrorCode, 0x5a5a5a5a);

    // The IPv6 literal is a valid address yet counts as none, because the check works with IPv4
    // addresses only.
    for (const char* host : {"no-such-host.invalid", "::1", ""}) {
        r = check(request(host, 80, NETWORK_CHECK_TCP));
        EXPECT_EQ(r.ErrorCode, NETWORK_CHECK_NO_ADDRESS) << host;
        EXPECT_EQ(r.IPNumber, 0) << host;
    }
}

TEST(NetworkCheck, HandshakeProbes) {
    test_gateway::scenario plain;
    plain.tls = false;  // takes the connection and closes it
    test_gateway::gateway no_tls(plain);
    ASSERT_TRUE(no_tls.start());
    NetworkCheckResult r = check(request("127.0.0.1", no_tls.tcp_port(), NETWORK_CHECK_TCP_TLS, 3));
    // The TCP connect succeeds here and the failure comes afterwards, so the code is the handshake
    // one and not NETWORK_CHECK_TIMEOUT.
    EXPECT_EQ(r.ErrorCode, NETWORK_CHECK_HANDSHAKE);
    EXPECT_EQ(r.Address[0].detail.Sent, 1);  // the series ends with the first failure
    EXPECT_EQ(r.Address[0].detail.Recv, 0);

    test_gateway::scenario tls;
    tls.gm_tls = true;
    tls.pki = test_gateway::make_pki(tervox_test::root() + "/pki");
    tls.gm_pki = test_gateway::make_gm_pki(tervox_test::root() + "/gm_pki");
    // One gateway on one port answers both kinds of handshake, so the protocol in the request
    // alone decides which is tried.
    test_gateway::gateway gw(tls);
    ASSERT_TRUE(gw.start());
    openssl_init();
    EXPECT_EQ(check(request("127.0.0.1", gw.tcp_port(), NETWORK_CHECK_TCP_TLS)).ErrorCode, 0);
    EXPECT_EQ(check(request("127.0.0.1", gw.tcp_port(), NETWORK_CHECK_TCP_GM_TLS)).ErrorCode, 0);
}

TEST(NetworkCheck, RequestIsNormalised) {
    NetworkCheckPara p = request("127.0.0.1", 1, NETWORK_CHECK_TCP, 0, 0);
    p.ProxyPort = 0;
    snprintf(p.ProxyPassword, sizeof p.ProxyPassword, "secret");
    // The normalised copy lands in the global g_netPara, where the test reads it. Zero timeout and
    // probe count become 1000 and 3, zero proxy options become 1, and with ProxyPort 0 the
    // password is not carried over.
    CNetworkCheck_Init(&p);
    EXPECT_EQ(g_netPara.Timeout, 1000);
    EXPECT_EQ(g_netPara.PackageNum, 3);
    EXPECT_EQ(g_netPara.ProxyOpt1, 1);
    EXPECT_EQ(g_netPara.ProxyOpt2, 1);
    EXPECT_STREQ(g_netPara.ProxyPassword, "");
    p.Timeout = 20000;
    p.PackageNum = 500;
    CNetworkCheck_Init(&p);
    // Values that are too large are lowered to the limit, not refused: 20000 becomes 10000 and 500
    // probes become 100.
    EXPECT_EQ(g_netPara.Timeout, 10000);
    EXPECT_EQ(g_netPara.PackageNum, 100);

    // Resolution only: no probe is sent.
    listener l;
    p = request("127.0.0.1", l.port(), NETWORK_CHECK_TCP);
    p.flag_GetRTT = 0;
    NetworkCheckResult r = check(p);
    EXPECT_EQ(r.ErrorCode, 0);
    EXPECT_EQ(r.IPNumber, 1);
    EXPECT_STREQ(r.Address[0].IP, "127.0.0.1");
    EXPECT_EQ(r.Address[0].detail.Sent, 0);
    EXPECT_FALSE(l.was_connected());
}

TEST(NetworkCheck, TwoAddressesOneRefused) {
    // Both names have the same two addresses in opposite order, so the refusing address is listed
    // first once and second once.
    test_gateway::private_hosts_file hosts(
        "127.0.0.2 refused-first.test\n127.0.0.1 refused-first.test\n"
        "127.0.0.1 refused-second.test\n127.0.0.2 refused-second.test\n",
        tervox_test::root());
    if (!hosts)
        GTEST_SKIP() << "needs root and mount namespaces for a private hosts file";
    listener l("127.0.0.1");
    for (const char* host : {"refused-first.test", "refused-second.test"}) {
        NetworkCheckResult r = check(request(host, l.port(), NETWORK_CHECK_TCP));
        EXPECT_EQ(r.IPNumber, 2) << host;
        // One address that answers is enough for success, whatever the order, and
        // tervox_is_internal_network judges by the same rule.
        EXPECT_EQ(r.ErrorCode, 0) << host;
        EXPECT_EQ(tervox_is_internal_network(host, l.port()), 1) << host;
    }
    EXPECT_EQ(tervox_is_internal_network("127.0.0.2", l.port()), 0);
    EXPECT_EQ(tervox_is_internal_network("127.0.0.1", l.port()), 1);
}

TEST(NetworkCheck, ChecksOfTwoThreadsTakeTurns) {
    listener open_port;
    uint16_t closed = tervox_test::free_port(false);
    // Both threads count mismatches here, hence the atomic. The parameters of a check live in one
    // global, so overlapping checks could probe the other thread's port and return its code.
    std::atomic<int> wrong{0};
    auto run = [&](uint16_t port, int expected) {
        for (int i = 0; i < 10; ++i) {
            NetworkCheckResult r = check(request("127.0.0.1", port, NETWORK_CHECK_TCP));
            if (r.ErrorCode != expected || r.Address[0].detail.Sent != 1) ++wrong;
        }
    };
    std::thread a(run, open_port.port(), 0), b(run, closed, NETWORK_CHECK_TIMEOUT);
    // Both joins come before the count is read and before the locals captured by reference go
    // away.
    a.join();
    b.join();
    EXPECT_EQ(wrong, 0);
}

TEST(NetworkCheck, RealEchoFromTheLoopback) {
    // Opened only to learn whether raw sockets are permitted; without them the test is skipped,
    // not failed.
    int probe = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (probe < 0) GTEST_SKIP() << "raw ICMP sockets need root: " << strerror(errno);
    close(probe);
    // ICMP has no ports, so the port is left at 0.
    NetworkCheckResult r = check(request("127.0.0.1", 0, NETWORK_CHECK_ICMP, 2));
    EXPECT_EQ(r.ErrorCode, 0);
    EXPECT_EQ(r.Address[0].detail.Sent, 2);
    EXPECT_EQ(r.Address[0].detail.Recv, 2);
    EXPECT_GE(r.Address[0].summary.RTT, 1);
    EXPECT_EQ(r.Address[0].summary.TTL, 1);
}

}  // namespace
