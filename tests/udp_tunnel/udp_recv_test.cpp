// The open handshake's wait for one datagram: what came, a silent gateway, a
// gateway that is gone, and a wait that a teardown or a stop cuts short; the
// data path's reads of a plain speed tunnel, a batch of datagrams at a time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "vpn_globals.h"
#include "vpn_speed_tunnel.h"
#include "vpn_udp_tunnel.h"

namespace {

using namespace std::chrono_literals;

class UdpRecv : public ::testing::Test {
protected:
    void SetUp() override {
        memset(&g_l3vpn_data, 0, sizeof g_l3vpn_data);
        peer_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int ours = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = bound(peer_), b = bound(ours);
        ASSERT_EQ(connect(ours, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(connect(peer_, reinterpret_cast<sockaddr*>(&b), sizeof b), 0);
        g_l3vpn_data.udp.udp_sock = ours;
    }
    void TearDown() override {
        udp_destroy(&g_l3vpn_data);
        if (peer_ >= 0) close(peer_);
    }
    static sockaddr_in bound(int fd) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
        socklen_t len = sizeof at;
        getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
        return at;
    }
    int wait(int seconds, std::string* got = nullptr) {
        char buf[1501] = {};
        int received = -1;
        int rc = udp_recv_not_encrypt(&g_l3vpn_data.udp.udp_sock, buf, 1500, &received, seconds);
        if (got != nullptr) *got = std::string(buf, received > 0 ? static_cast<size_t>(received) : 0);
        return rc;
    }
    int peer_ = -1;
};

TEST_F(UdpRecv, TheDatagramThatCame) {
    ASSERT_EQ(send(peer_, "200 OK", 6, 0), 6);
    std::string got;
    EXPECT_EQ(wait(2, &got), 0);
    EXPECT_EQ(got, "200 OK");
}

// One receive takes what the socket holds; each read hands on one datagram
// as it came, and the tunnel hears there is more though the socket is empty.
TEST_F(UdpRecv, PlainDatagramsComeOneAReadFromOneReceive) {
    std::vector<std::string> sent;
    for (size_t len : {size_t{20}, size_t{1}, size_t{1400}, size_t{60}, size_t{1500}, size_t{16384}})
        sent.push_back(std::string(len, static_cast<char>('a' + sent.size())));
    for (const std::string& d : sent) ASSERT_EQ(send(peer_, d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
    udp_context* udp = &g_l3vpn_data.udp;
    EXPECT_EQ(udp_pending(udp), 0);
    std::vector<char> buf(65536);
    std::vector<std::string> got;
    for (size_t i = 0; i < sent.size(); ++i) {
        int n = udp_recv_data(udp, buf.data(), static_cast<int>(buf.size()));
        ASSERT_GT(n, 0);
        got.emplace_back(buf.data(), static_cast<size_t>(n));
        pollfd p{g_l3vpn_data.udp.udp_sock, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0) << "the first read took every datagram";
        EXPECT_EQ(udp_pending(udp), i + 1 < sent.size() ? 1 : 0);
    }
    EXPECT_EQ(got, sent);
    EXPECT_EQ(udp_recv_data(udp, buf.data(), static_cast<int>(buf.size())), 0);
    // A datagram longer than the reader's room is cut to it, as a receive cuts it.
    ASSERT_EQ(send(peer_, "0123456789", 10, 0), 10);
    ASSERT_EQ(udp_recv_data(udp, buf.data(), 4), 4);
    EXPECT_EQ(std::string(buf.data(), 4), "0123");
}

TEST_F(UdpRecv, ASilentGatewayTimesOut) {
    tervox_test::log_capture log;
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(wait(1), 29);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 950ms);
    EXPECT_TRUE(log.has(VPN_LOG_WARNING, "select timeout in udp socket.\n"));
}

TEST_F(UdpRecv, AGatewayThatIsGone) {
    tervox_test::log_capture log;
    close(peer_);
    peer_ = -1;
    // The connected socket learns of the closed port from the answer to a send.
    ASSERT_EQ(send(g_l3vpn_data.udp.udp_sock, "x", 1, 0), 1);
    EXPECT_EQ(wait(2), 47);
    EXPECT_TRUE(log.has(VPN_LOG_ERROR, "recv from udp socket failed, error [111]\n"));
}

TEST_F(UdpRecv, NoSocketATeardownOrAStopEndTheWait) {
    int32_t none = -1;
    int received = 0;
    char buf[16];
    EXPECT_EQ(udp_recv_not_encrypt(&none, buf, sizeof buf, &received, 2), 41);

    struct cut_case {
        const char* name;
        void (*cut)();
    } cases[] = {
        {"the tunnel is torn down", [] { udp_destroy(&g_l3vpn_data); }},
        {"the session stops", [] { vpn_session_request_stop(&g_l3vpn_data.sess); }},
    };
    for (const auto& c : cases) {
        auto began = std::chrono::steady_clock::now();
        std::thread cutter([&] {
            std::this_thread::sleep_for(300ms);
            c.cut();
        });
        EXPECT_EQ(wait(5), 41) << c.name;
        cutter.join();
        EXPECT_LT(std::chrono::steady_clock::now() - began, 2s) << c.name;
        TearDown();
        SetUp();
    }
}

}  // namespace
