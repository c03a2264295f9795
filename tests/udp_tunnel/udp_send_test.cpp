// The speed tunnel's send paths against a UDP socket of the test: whole
// datagrams, the 4-byte header over the payload as sent, the scrambling in
// the caller's buffer, and the payloads no datagram can carry.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "vpn_speed_tunnel.h"
#include "vpn_udp_tunnel.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes pattern(size_t n, uint8_t seed) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// A payload of `len` bytes sent with the core id and the encryption.
struct payload_case {
    const char* name;
    uint8_t core;
    uint32_t encrypt;
    size_t len;
};

// The record's socket connected to a receiver of the test.
class UdpSend : public ::testing::Test {
protected:
    void SetUp() override {
        data_ = std::make_unique<l3vpn_data>();
        rx_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(rx_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        socklen_t len = sizeof at;
        getsockname(rx_, reinterpret_cast<sockaddr*>(&at), &len);
        int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(tx, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        data_->udp.udp_sock = tx;
        for (size_t i = 0; i < sizeof data_->udp.udp_key; ++i)
            data_->udp.udp_key[i] = static_cast<uint8_t>(0xA5 ^ (i * 31));
        data_->udp.udp_key_len = 1500;
    }
    void TearDown() override {
        udp_destroy(data_.get());
        close(rx_);
    }
    // The next datagram, or empty when none comes within 200 ms.
    bytes datagram() {
        pollfd p{rx_, POLLIN, 0};
        if (poll(&p, 1, 200) != 1) return {};
        bytes b(4096);
        ssize_t n = recv(rx_, b.data(), b.size(), 0);
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return b;
    }
    bytes scrambled(bytes b) {
        for (size_t i = 0; i < b.size() && i < 1500; ++i) b[i] ^= data_->udp.udp_key[i];
        return b;
    }
    static bytes header(uint8_t core, const bytes& sent) {
        uint8_t b1 = static_cast<uint8_t>((sent.size() + 12) / 8);
        uint8_t b2 = sent[0] ^ sent[3];
        return {core, b1, b2, static_cast<uint8_t>(b1 ^ b2)};
    }
    static bytes cat(bytes a, const bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    std::unique_ptr<l3vpn_data> data_;
    int rx_ = -1;
};

TEST_F(UdpSend, DatagramsWithAndWithoutTheHeader) {
    payload_case cases[] = {
        {"core id 0, plain: the payload alone", 0, 0, 100},
        {"core id 7, plain: the header in front", 7, 0, 100},
        {"(2,036 + 12) / 8 = 256: byte 1 is 0", 7, 0, 2036},
        {"the largest payload a header leaves room for", 9, 0, 2044},
        {"scrambled: byte 2 over the scrambled payload", 7, 1, 100},
        {"scrambled, as long as the key", 3, 1, 1500},
        {"scrambled without a header", 0, 1, 60},
    };
    for (const auto& c : cases) {
        data_->udp.udp_coreid = c.core;
        data_->udp.udp_encrypt = c.encrypt;
        bytes payload = pattern(c.len, static_cast<uint8_t>(c.len));
        bytes buffer = payload;
        ASSERT_EQ(udp_send_data(&data_->udp, buffer.data(), static_cast<int>(buffer.size())), 0) << c.name;
        bytes sent = c.encrypt ? scrambled(payload) : payload;
        EXPECT_EQ(buffer, sent) << c.name << ": scrambling happens in the caller's buffer";
        bytes expected = c.core != 0 ? cat(header(c.core, sent), sent) : sent;
        EXPECT_EQ(datagram(), expected) << c.name;
    }
    // The edge case written out: 100 bytes with core id 7 are 104 bytes on the wire.
    data_->udp.udp_coreid = 7;
    data_->udp.udp_encrypt = 0;
    bytes p = pattern(100, 1);
    ASSERT_EQ(udp_send_not_encrypt(&data_->udp, p.data(), 100), 0);
    bytes d = datagram();
    ASSERT_EQ(d.size(), 104u);
    EXPECT_EQ(d[0], 0x07);
    EXPECT_EQ(d[1], 0x0E);
    EXPECT_EQ(d[2], p[0] ^ p[3]);
    EXPECT_EQ(d[3], 0x0E ^ (p[0] ^ p[3]));
}

TEST_F(UdpSend, ABurstArrivesAsTheSameDatagramsInOrder) {
    data_->udp.udp_coreid = 7;
    data_->udp.udp_encrypt = 1;
    // Equal lengths (sent segmented where the kernel can), then mixed ones,
    // more than one run holds.
    std::vector<size_t> sizes(70, 1000);
    for (size_t i = 40; i < sizes.size(); ++i) sizes[i] = 60 + i * 17;
    sizes[39] = 400;  // a shorter one ends a run
    std::vector<bytes> payloads, buffers;
    for (size_t i = 0; i < sizes.size(); ++i) payloads.push_back(pattern(sizes[i], static_cast<uint8_t>(i)));
    buffers = payloads;
    std::vector<uint8_t*> ptrs;
    std::vector<int> lens;
    for (bytes& b : buffers) {
        ptrs.push_back(b.data());
        lens.push_back(static_cast<int>(b.size()));
    }
    int sent = -1;
    ASSERT_EQ(udp_send_batch(&data_->udp, ptrs.data(), lens.data(), static_cast<int>(ptrs.size()), &sent), 0);
    EXPECT_EQ(sent, 70);
    for (size_t i = 0; i < payloads.size(); ++i) {
        bytes wire = scrambled(payloads[i]);
        EXPECT_EQ(buffers[i], wire) << i << ": scrambled in the caller's buffer";
        EXPECT_EQ(datagram(), cat(header(7, wire), wire)) << i;
    }
    EXPECT_TRUE(datagram().empty());

    // A payload the datagram cannot carry stops the burst there.
    bytes ok = pattern(100, 1), too_long = pattern(1501, 2);
    uint8_t* two[] = {ok.data(), too_long.data()};
    int two_lens[] = {100, 1501};
    EXPECT_EQ(udp_send_batch(&data_->udp, two, two_lens, 2, &sent), 15);
    EXPECT_EQ(datagram().size(), 104u) << "what came before it went out";
}

TEST_F(UdpSend, PayloadsNoDatagramCarriesAreNotSent) {
    payload_case cases[] = {
        {"over 2,044 bytes behind a header", 7, 0, 2045},
        {"under 4 bytes behind a header", 7, 0, 3},
        {"scrambled over the 1,500 key bytes", 0, 1, 1501},
        {"scrambled under 4 bytes behind a header", 7, 1, 2},
    };
    for (const auto& c : cases) {
        data_->udp.udp_coreid = c.core;
        data_->udp.udp_encrypt = c.encrypt;
        bytes payload = pattern(c.len, 9);
        bytes buffer = payload;
        EXPECT_EQ(udp_send_data(&data_->udp, buffer.data(), static_cast<int>(buffer.size())), 15) << c.name;
        EXPECT_EQ(buffer, payload) << c.name << ": the caller's buffer is left as it was";
        EXPECT_TRUE(datagram().empty()) << c.name;
    }
}

TEST_F(UdpSend, AReleasedTunnelSendsNothingAndASendFailureIsFifteen) {
    bytes p = pattern(40, 2);
    // The receiver went away: the connected socket learns it from the ICMP answer.
    close(rx_);
    rx_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(udp_send_not_encrypt(&data_->udp, p.data(), 40), 0);
    int rc = 0;
    for (int i = 0; i < 50 && rc == 0; ++i) {
        usleep(10 * 1000);
        rc = udp_send_not_encrypt(&data_->udp, p.data(), 40);
    }
    EXPECT_EQ(rc, 15);
    udp_destroy(data_.get());
    EXPECT_EQ(udp_send_data(&data_->udp, p.data(), 40), 41) << "no socket any more";
}

}  // namespace
